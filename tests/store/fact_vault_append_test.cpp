/*
 * Runs the store's append calls against real files and compares the bytes they leave on disk.
 * Pins, invalidations, salience, flags and entries go to the log, while use lines go to uses.jsonl
 * in the same folder. Failure comes back in two ways: an OS error gives false, and a record that
 * cannot be rendered throws before the log is created. The threaded tests at the end check that
 * lines from two writers stay whole and that an append waits while another holder has the
 * WriteHold on the log's folder.
 */
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

using AppendTest = StoreTest;

TEST_F(AppendTest, OperationLinesHaveTheirExactForm) {
  const std::string at = std::string("\"at\": \"") + kNow + "\"";
  const std::vector<std::pair<std::function<bool(const std::string&)>, std::string>> cases = {
      {[](auto& p) { return append_pin(p, "abc"); },
       "{\"pin\": \"abc\", \"value\": true, " + at + "}"},
      {[](auto& p) { return append_pin(p, "abc", false); },
       "{\"pin\": \"abc\", \"value\": false, " + at + "}"},
      {[](auto& p) { return append_invalidation(p, "abc"); },
       "{\"invalidate\": \"abc\", " + at + ", \"by\": null}"},
      {[](auto& p) { return append_invalidation(p, "abc", "merge:def"); },
       "{\"invalidate\": \"abc\", " + at + ", \"by\": \"merge:def\"}"},
      {[](auto& p) { return append_salience(p, "abc", 1); },
       "{\"set_salience\": \"abc\", \"value\": 1.0, " + at + "}"},
      {[](auto& p) { return append_salience(p, "abc", 0.55); },
       "{\"set_salience\": \"abc\", \"value\": 0.55, " + at + "}"},
      {[](auto& p) { return append_flag(p, "abc", "code_changed"); },
       "{\"flag\": \"abc\", \"key\": \"code_changed\", \"value\": true, " + at + "}"},
      {[](auto& p) { return append_flag(p, "abc", "file_state", Json({{"a.py", "f1"}})); },
       "{\"flag\": \"abc\", \"key\": \"file_state\", \"value\": {\"a.py\": \"f1\"}, " + at + "}"},
      {[](auto& p) {
         // Keys come out in insertion order, and _uses_recent is written like any other key:
         // append_entry does not strip it.
         return append_entry(p, Json({{"id", "x"}, {"text", "t"}, {"_uses_recent", 2}}));
       },
       "{\"id\": \"x\", \"text\": \"t\", \"_uses_recent\": 2}"},
  };
  std::string want;
  for (const auto& [append, line] : cases) {
    // All cases share one log, so a call that overwrote or reordered earlier lines would break the
    // final comparison.
    EXPECT_TRUE(append(log()));
    want += line + "\n";
  }
  // In call order, nothing truncated, one line each.
  EXPECT_EQ(read_file(log()), want);
}

TEST_F(AppendTest, CreatesDirectoriesAndFileWithModeLessUmask) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which would
  // return from the test and leave it changed.
  const mode_t old = ::umask(027);
  const std::string p = path("a/b/c/memory.jsonl");
  const bool ok = append_pin(p, "x");
  ::umask(old);
  ASSERT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // 0666 less 027 is 0640; the 0777 mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AppendTest, TextIsEscapedOntoOneLine) {
  // Newline, tab and quotes are escaped, while é and U+2028 stay as raw UTF-8, so a reader must
  // not split lines at U+2028.
  ASSERT_TRUE(append_entry(log(), Json({{"id", "x"}, {"text", "a\nb\t\"c\" \u00e9\u2028"}})));
  EXPECT_EQ(read_file(log()), "{\"id\": \"x\", \"text\": \"a\\nb\\t\\\"c\\\" \u00e9\u2028\"}\n");
}

TEST_F(AppendTest, UseLinesGoBesideTheLog) {
  ASSERT_TRUE(append_use(log(), "abc"));
  EXPECT_EQ(read_file(path("mem/uses.jsonl")),
            std::string("{\"use\": \"abc\", \"at\": \"") + kNow + "\"}\n");
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(AppendTest, ABatchOfUseLinesStartsOnAFreshLine) {
  // The torn line has no newline, so the batch must first write one or its first record would be
  // lost in the fragment. The empty batch that follows succeeds and adds nothing.
  write_file(path("mem/uses.jsonl"), "{\"use\": \"torn");
  ASSERT_TRUE(append_uses(log(), {"a", "b"}));
  ASSERT_TRUE(append_uses(log(), {}));
  const std::string at = std::string("\"at\": \"") + kNow + "\"}\n";
  EXPECT_EQ(read_file(path("mem/uses.jsonl")),
            "{\"use\": \"torn\n{\"use\": \"a\", " + at + "{\"use\": \"b\", " + at);
  write_file(path("blocker"), "a file where a folder should be");
  EXPECT_FALSE(append_uses(path("blocker/memory.jsonl"), {"x"}));
}

TEST_F(AppendTest, OsErrorsGiveFalse) {
  write_file(path("blocker"), "a file where a folder should be");
  EXPECT_FALSE(append_pin(path("blocker/memory.jsonl"), "x"));
  std::filesystem::create_directories(path("adir"));
  EXPECT_FALSE(append_pin(path("adir"), "x"));  // the log path is a folder
}

TEST_F(AppendTest, BadRecordsReachTheCallerBeforeTheFileIsOpened) {
  EXPECT_THROW(_append_raw(log(), Json::array({1, 2})), TypeError);
  EXPECT_THROW(append_entry(log(), Json({{"id", "x"}, {"text", std::string("\xff\xfe")}})),
               DecodeError);
  // No file exists afterwards, which shows that rendering comes before opening.
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(AppendTest, ConcurrentAppendsLeaveWholeLines) {
  constexpr int kPerThread = 1000;
  auto writer = [&](const std::string& who) {
    for (int i = 0; i < kPerThread; ++i) {
      append_entry(log(), Json({{"id", who + std::to_string(i)}, {"text", std::string(200, 'x')}}));
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  const auto lines = lines_of(read_file(log()));
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  // Counts start at 0 for each writer: after a0, b0, a1 the next ids due are a2 and b1.
  std::map<char, int> next;
  for (const std::string& line : lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    const std::string id = (*v)["id"];
    // Each writer's lines stand in its own order.
    EXPECT_EQ(id.substr(1), std::to_string(next[id[0]]++));
  }
}

// An append to the log waits for the memory's hold, which every writer that judges the log keeps
// from its read through its last line.
TEST_F(AppendTest, AppendWaitsForTheMemorysHold) {
  std::atomic<bool> done{false};
  // Declared outside the block so that the join comes after the hold is released; joining inside
  // would deadlock, as the append waits for that hold.
  std::thread t;
  {
    const WriteHold hold = WriteHold::take(files::dirname(log()), true);
    t = std::thread([&] {
      append_pin(log(), "x");
      done = true;
    });
    // Gives the append time to get through if nothing held it back; a slow thread start cannot
    // make the checks below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(read_file(log()).empty());
  }
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(lines_of(read_file(log())).size(), 1u);
}

}  // namespace
}  // namespace talvoreen::fact_vault
