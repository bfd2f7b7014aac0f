// Capped text files and the debug-log switch.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "platform/session_dirs_test_env.hpp"
#include "support/planted.hpp"

namespace talvoreen::session_dirs {
namespace {

using namespace testing;

// Checks how text lines are appended to a capped file and when debug logging is on at all. Tests
// seed the log with write_file, append through append_capped or debug_append, and compare the
// whole file. The log lies in folders that do not exist at first, so the append has to make them.
class CappedFileTest : public SessionDirsTest {
 protected:
  std::string log() const { return tmp_ + "/logs/deep/debug.log"; }
  static std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }
};

TEST_F(CappedFileTest, AppendCreatesFolderAndFile) {
  append_capped(log(), "first");
  EXPECT_EQ(read_file(log()), "first\n");
  append_capped(log(), "second");
  EXPECT_EQ(read_file(log()), "first\nsecond\n");
}

TEST_F(CappedFileTest, KeepsTheNewestEntriesUpToTheCap) {
  write_file(log(), numbered(1, 10));
  append_capped(log(), "line 11");
  EXPECT_EQ(read_file(log()), numbered(2, 11));
  append_capped(log(), "line 12", 3);
  EXPECT_EQ(read_file(log()), numbered(10, 12));
}

TEST_F(CappedFileTest, DebugAppendKeepsAHundredByDefault) {
  write_file(log(), numbered(1, 100));
  // Neither cap nor build kind is passed, so this also needs logging to be on by default.
  debug_append(log(), "line 101");
  EXPECT_EQ(read_file(log()), numbered(2, 101));
}

TEST_F(CappedFileTest, LineBreaksAreReadInEveryConventionAndWrittenAsLf) {
  struct Case {
    std::string before, line, after;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "c", "a\nb\nc\n"},
      {"a\rb\r", "c", "a\nb\nc\n"},
      {"a\n\n\nb\n\n", "c", "a\nb\nc\n"},   // blank lines vanish
      {"a\nb", "c", "a\nb\nc\n"},           // a last line without its break
      {"a\n", "", "a\n\n"},                 // an empty entry is written ...
      {"a\n\n", "b", "a\nb\n"},             // ... and vanishes at the next append
      {"", "x\ny", "x\ny\n"},
  };
  for (const Case& c : cases) {
    write_file(log(), c.before);
    append_capped(log(), c.line);
    EXPECT_EQ(read_file(log()), c.after) << c.before;
  }
}

TEST_F(CappedFileTest, AnEntryWithLineBreaksCountsOnceThenAsItsLines) {
  write_file(log(), "a\nb\n");
  // The new entry counts as one, so a cap of 3 leaves room for two old lines and the file ends up
  // with five. The next append sees five separate lines, keeps "y" and "z" and adds "w".
  append_capped(log(), "x\ny\nz", 3);
  EXPECT_EQ(read_file(log()), "a\nb\nx\ny\nz\n") << "more lines than the cap, briefly";
  append_capped(log(), "w", 3);
  EXPECT_EQ(read_file(log()), "y\nz\nw\n");
}

// Caps of 0 and -4 act like 1: the old lines all go and the new entry stays.
TEST_F(CappedFileTest, ACapBelowOneStillKeepsTheNewEntry) {
  write_file(log(), "a\nb\n");
  append_capped(log(), "c", 0);
  EXPECT_EQ(read_file(log()), "c\n");
  append_capped(log(), "d", -4);
  EXPECT_EQ(read_file(log()), "d\n");
}

// Bad text in the file or in the new line is reported before anything is written, unlike file
// system errors, which are swallowed.
TEST_F(CappedFileTest, UndecodableFileOrLineFailsAndLeavesTheFile) {
  write_file(log(), "ok\n\xff\xfe broken\n");
  EXPECT_THROW(append_capped(log(), "next"), DecodeError);
  EXPECT_EQ(read_file(log()), "ok\n\xff\xfe broken\n");
  write_file(log(), "ok\n");
  EXPECT_THROW(append_capped(log(), "bad \xc3"), DecodeError);
  EXPECT_EQ(read_file(log()), "ok\n");
}

TEST_F(CappedFileTest, OperatingSystemFailuresEndTheCallQuietly) {
  write_file(tmp_ + "/blocked", "a file where a folder is needed");
  EXPECT_NO_THROW(append_capped(tmp_ + "/blocked/x.log", "line"));
  ASSERT_TRUE(files::make_dirs(tmp_ + "/dir.log"));
  EXPECT_NO_THROW(append_capped(tmp_ + "/dir.log", "line"));
  EXPECT_TRUE(files::is_dir(tmp_ + "/dir.log"));
}

TEST_F(CappedFileTest, ALinkOrAFifoAtTheLogIsNeitherWrittenThroughNorWaitedOn) {
  for (const auto kind : talvoreen::testing::kPlantedKinds) {
    SCOPED_TRACE(talvoreen::testing::planted_name(kind));
    talvoreen::testing::plant(kind, log());
    EXPECT_NO_THROW(append_capped(log(), "line"));
    talvoreen::testing::expect_planted_intact(kind, log());
  }
}

TEST_F(CappedFileTest, SwitchNeedsExactlyOneOrTheFlagOrAnOrdinaryBuild) {
  constexpr auto single = BuildKind::single_executable;
  // With neither the variable nor the flag, a single executable stays silent, while any other
  // build logs regardless.
  EXPECT_FALSE(debug_logging_enabled(single));
  EXPECT_TRUE(debug_logging_enabled(BuildKind::other));
  for (const std::string value : {"true", "yes", "0", " 1", "1 ", ""}) {
    ScopedEnv env;
    env.set("TALVOREEN_DEBUG_LOGS", value);
    EXPECT_FALSE(debug_logging_enabled(single)) << value;
  }
  {
    // The inner block ends this setting before the flag is tested, so the folder alone has to turn
    // logging on below.
    ScopedEnv env;
    env.set("TALVOREEN_DEBUG_LOGS", "1");
    EXPECT_TRUE(debug_logging_enabled(single));
  }
  ASSERT_TRUE(files::make_dirs(root_ + "/.debug-logging"));
  EXPECT_TRUE(debug_logging_enabled(single)) << "a folder counts as the flag";
}

TEST_F(CappedFileTest, DebugAppendWhileOffCreatesNothing) {
  debug_append(log(), "line", 100, BuildKind::single_executable);
  EXPECT_FALSE(exists(tmp_ + "/logs"));
  // An empty flag file is enough, and it takes effect on the next call without a reload.
  write_file(root_ + "/.debug-logging", "");
  debug_append(log(), "line", 100, BuildKind::single_executable);
  EXPECT_EQ(read_file(log()), "line\n");
}

}  // namespace
}  // namespace talvoreen::session_dirs
