/*
 * Checks how the daemon's settings follow from flag files, environment variables and defaults, and
 * how it sorts timestamps, notes and entries. The fixture points the data root at a temporary
 * folder, so a test writes a flag and sees the next call answer to it. The extraction parallelism
 * is the exception: it is read once per process, so a value for it is tried in a child. The
 * timestamp test replaces the shared clock and must put it back.
 */
#include "engine/daemon_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/clock.hpp"
#include "platform/session_dirs.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::daemon {
namespace {

using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;

// A data root of its own, with flag files written by the test.
class DaemonSettings : public ::testing::Test {
 protected:
  // Overwrites any earlier flag of that name. The stream is a temporary that closes at the end of
  // the statement, so the bytes are in the file before the next setting is read.
  void flag(const std::string& name, const std::string& body) {
    std::ofstream(tmp_.path(name), std::ios::binary) << body;
  }

  DaemonSettings() {
    env_.set("TALVOREEN_DATA_DIR", tmp_.path());
    // Clears what the surrounding shell may have set, since these variables would change the
    // expected defaults.
    env_.unset("TALVOREEN_EXTRACT_PARALLEL");
    env_.unset("TALVOREEN_MEMORY_CONTEXT");
  }

  // Declared before env_, so it is destroyed after it and the folder outlasts the environment that
  // names it.
  ScopedTempDir tmp_{"daemon-settings"};
  ScopedEnv env_;
};

TEST_F(DaemonSettings, PowerLevelReadsTheFlagOfItsKind) {
  EXPECT_EQ(_power_level(), "balanced");
  EXPECT_EQ(_power_level("backfill"), "balanced");
  EXPECT_EQ(_power_parallel(), 2);
  EXPECT_EQ(_spawn_slots(), 2);

  flag("memory-power", "  FAST \n");
  EXPECT_EQ(_power_level(), "fast");
  // A kind without a flag of its own takes the memory flag's level.
  EXPECT_EQ(_power_level("other"), "fast");
  EXPECT_EQ(_power_parallel("memory"), 4);

  flag("memory-backfill-power", "quiet");
  EXPECT_EQ(_power_parallel("backfill"), 1);
  // The slots follow the larger of the two levels: fast memory gives 4 and quiet backfill 1, so 4.
  // Swapping the levels below gives 4 again.
  EXPECT_EQ(_spawn_slots(), 4);

  flag("memory-power", "quiet");
  flag("memory-backfill-power", "fast");
  EXPECT_EQ(_spawn_slots(), 4);
}

TEST_F(DaemonSettings, UnknownOrUnreadablePowerIsBalanced) {
  // "fast fast" shows that the whole body must be a level, not just begin with one; the last body
  // is not valid UTF-8.
  for (const std::string body : {"turbo", "", "fast fast", "\xff\xfe"}) {
    flag("memory-power", body);
    EXPECT_EQ(_power_level(), "balanced") << body;
  }
  std::filesystem::remove(tmp_.path("memory-power"));
  std::filesystem::create_directory(tmp_.path("memory-power"));
  EXPECT_EQ(_power_level(), "balanced");
  std::filesystem::remove(tmp_.path("memory-power"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(tmp_.path("memory-power").c_str(), 0600), 0);
  EXPECT_EQ(_power_level(), "balanced") << "a FIFO is read as no flag, without waiting on it";
}

TEST_F(DaemonSettings, ContextSizeTable) {
  EXPECT_EQ(_context_k("compact"), 6);
  EXPECT_EQ(_context_k(" Rich "), 24);
  EXPECT_EQ(_context_k("huge"), 12);
  EXPECT_EQ(_context_k(), 12);
  // Sizes are chosen by name: a number or a boolean gets the default 12, never its own value.
  EXPECT_EQ(_context_k(0), 12);
  EXPECT_EQ(_context_k(5), 12);
  EXPECT_EQ(_context_k(true), 12);
  {
    ScopedEnv env("TALVOREEN_MEMORY_CONTEXT", "compact");
    EXPECT_EQ(_context_k(), 6);
    EXPECT_EQ(_context_k(0), 6);          // zero counts as no context
    EXPECT_EQ(_context_k("bogus"), 12);   // a context given never falls back to the variable
  }
  // The numbers passed change the outcome: compact alone gives 6 and rich 24, but here they give 4
  // and 30.
  EXPECT_EQ(_context_k_for("compact", 2, 30), 4);
  EXPECT_EQ(_context_k_for("rich", 20, 30), 30);
}

TEST_F(DaemonSettings, LiveCaptureFlags) {
  EXPECT_TRUE(_live_capture_on());
  flag("memory-extraction-mode", "OFF\n");
  EXPECT_FALSE(_live_capture_on());
  for (const std::string mode : {"local", "agent", ""}) {
    flag("memory-extraction-mode", mode);
    EXPECT_TRUE(_live_capture_on()) << mode;
  }
  // The file's presence is enough, whatever its body. The mode flag is empty by now, which leaves
  // capture on, so this file alone turns it off.
  flag("memory-disabled", "");
  EXPECT_FALSE(_live_capture_on());
}

TEST_F(DaemonSettings, ParallelismFixedByTheEnvironmentAtStart) {
  // By themselves these flags give 1 and 4, so a 3 everywhere in the child can only come from the
  // variable.
  flag("memory-power", "quiet");
  flag("memory-backfill-power", "fast");
  // EXTRACT_PARALLEL is read once per process: a fresh child reads it.
  talvoreen::testing::ChildProcess child([] {
    ::setenv("TALVOREEN_EXTRACT_PARALLEL", "3", 1);
    const bool ok = _power_parallel() == 3 && _power_parallel("backfill") == 3 &&
                    _power_parallel("other") == 3 && _spawn_slots() == 3;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code(), 0);
  // An empty variable counts as unset, and the flags decide again.
  ScopedEnv empty("TALVOREEN_EXTRACT_PARALLEL", "");
  EXPECT_EQ(_power_parallel(), 1);
  EXPECT_EQ(_power_parallel("backfill"), 4);
}

TEST(LiveRecent, WindowOfFortyFiveMinutes) {
  const auto fixed = timeutil::parse_iso("2024-05-01T10:00:00+00:00")->utc();
  timeutil::set_clock([fixed] { return fixed; });
  struct Case {
    // Json and not a string, so that null and a number can be passed; both must give false without
    // throwing.
    Json ts;
    bool recent;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T09:16:00Z", true},           // 44 minutes
      {"2024-05-01T09:14:00Z", false},          // 46 minutes
      {"2024-05-01T09:15:00+00:00", true},      // exactly 2700 s
      {"2024-05-01T09:15:00", true},            // no offset: UTC
      {"2024-05-01T11:15:00+02:00", true},      // the same instant
      {"2024-05-01T10:10:00Z", true},           // the future
      {"2024-05-01T09:00:00Z", false},
      {"yesterday", false},
      {"", false},
      {nullptr, false},
      {12345, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_live_recent(c.ts), c.recent) << c.ts.dump();
  // The clock is shared by the whole process, and later tests would otherwise stay at 10:00.
  timeutil::reset_clock();
}

TEST(ScaffoldNote, RecognisesThrowAwayScaffolding) {
  EXPECT_TRUE(_is_scaffold_note("wrote a debug script in /tmp/ to check the parser"));
  // Words worth keeping outweigh scaffolding words: "debug script" alone would match, but "root
  // cause" keeps the note.
  EXPECT_FALSE(_is_scaffold_note("the root cause was found with a debug script"));
  EXPECT_FALSE(_is_scaffold_note("Session summary: used a repro script"));
  EXPECT_TRUE(_is_scaffold_note("reproduce_issue.py prints the stack"));
  EXPECT_FALSE(_is_scaffold_note("reproduce_issue.pyc"));
  EXPECT_FALSE(_is_scaffold_note(std::nullopt));
}

TEST(SessionSummaryEntry, SubjectOrTag) {
  EXPECT_TRUE(_is_session_summary_entry({{"subject", "session:2024-05-01:abc"}}));
  EXPECT_TRUE(_is_session_summary_entry(
      {{"subject", "deploy"}, {"tags", {"x", "session-summary"}}}));
  // The colon matters: "session:" marks a summary, while "sessions" merely starts alike.
  EXPECT_FALSE(_is_session_summary_entry({{"subject", "sessions"}}));
  EXPECT_FALSE(_is_session_summary_entry({{"subject", nullptr}, {"tags", Json::array()}}));
}

TEST(Monotonic, NeverGoesBack) {
  const double a = _monotonic();
  const double b = _monotonic();
  // Two quick readings may be equal, so only a step back fails.
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace talvoreen::daemon
