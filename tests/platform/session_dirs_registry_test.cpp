// The external session registry: records, display names, liveness, host kinds and clean-ups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/session_dirs_test_env.hpp"

namespace talvoreen::session_dirs {
namespace {

using namespace testing;

// Drives the calls that register, touch and drop an external session with hand-made payloads, and
// checks what they leave in the `ext__` folders under the data root. The fixture swaps process
// lookup, the liveness check and sleeping for lambdas, so results depend on a test's arguments and
// not on the machine; two vectors keep what those lambdas were given. A typical test plants a
// record with `put_record`, calls the module, then reads the record back. The closing test does
// without the fixture and asks about real processes.
class RegistryTest : public SessionDirsTest {
 protected:
  // Probes for a hook whose parent (400) was started by a Claude Code process (500) running
  // `command`; liveness answers `alive`, and waits are recorded instead of slept.
  RegistryProbes probes(const std::string& command, bool alive = false, long long claude = 500) {
    RegistryProbes p;
    p.platform = Platform::other;
    p.host.parent_pid = [] { return 400LL; };
    // A reply is the parent's id followed by the command line: 400 answers "500 node hook.js" and
    // 500 answers "1 " plus `command`. Other ids, 1 among them, get no answer.
    p.host.ps = [command, claude](long long pid) -> OptText {
      if (pid == 400) return std::to_string(claude) + " node hook.js\n";
      if (pid == claude) return "1 " + command + "\n";
      return std::nullopt;
    };
    // The lambda writes into the fixture through `this`, so the probes must not outlive the test
    // that made them.
    p.pid_alive = [this, alive](const Json& pid) {
      liveness_asked.push_back(pid);
      return alive;
    };
    p.sleep = [this](double seconds) { waits.push_back(seconds); };
    return p;
  }
  // The extension folder in this path is what makes the session register as kind "panel"; the path
  // in `cli()` makes it "cli".
  RegistryProbes panel(bool alive = false, long long claude = 500) {
    return probes("/home/d/.vscode/extensions/anthropic.claude-code-2.0/claude", alive, claude);
  }
  RegistryProbes cli() { return probes("/usr/local/bin/claude"); }

  static Json payload(const std::string& sid) { return {{"session_id", sid}, {"cwd", "/srv/one"}}; }
  // Matches the cwd in `payload()`: /srv/one is stored under the folder -srv-one. Change one and
  // the other must follow.
  std::string agents() const { return root_ + "/-srv-one/agents"; }
  std::string meta(const std::string& sid) const { return agents() + "/ext__" + sid + "/meta.json"; }
  // The parse result is dereferenced unchecked, so call this only where the record is expected to
  // exist and hold valid JSON.
  Json record(const std::string& sid) const { return *json::parse(read_file(meta(sid))); }
  void put_record(const std::string& sid, const std::string& text) const {
    write_file(meta(sid), text);
  }
  // Sets both file times to 1000 seconds after the epoch, so a renewal shows up as a time above
  // 1000 without any sleeping.
  void age(const std::string& path) const {
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  }
  // A missing file gives -1, which also fails the tests' "greater than 1000" check.
  static long mtime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
  }

  // Holds the ids just as the module passed them, so a test can tell the string "12" from the
  // number 12.
  std::vector<Json> liveness_asked;
  std::vector<double> waits;
};

TEST_F(RegistryTest, FirstPanelSessionIsRecordedInOneLine) {
  note_external_session({{"session_id", "s1"}, {"cwd", "/srv/caf\xc3\xa9"}}, panel());
  const std::string path = root_ + "/-srv-caf-/agents/ext__s1/meta.json";
  EXPECT_EQ(read_file(path),
            "{\"sessionId\": \"s1\", \"cwd\": \"/srv/caf\\u00e9\", \"pid\": 500, \"kind\": \"panel\", "
            "\"ancestors\": [400, 500], \"name\": \"External Agent 1\"}");
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST_F(RegistryTest, CwdFallsBackToTheProcessWorkingDirectory) {
  note_external_session(Json{{"session_id", "s1"}}, panel());
  // Without a cwd in the payload the record goes to the `_global` folder, although its cwd member
  // names the real working directory.
  const Json rec = *json::parse(read_file(root_ + "/_global/agents/ext__s1/meta.json"));
  EXPECT_EQ(rec["cwd"], std::filesystem::current_path().string());
}

TEST_F(RegistryTest, RefusedPayloadsCreateNothing) {
  // One character over the accepted length: 65. The calls after it cover a space, a slash, a
  // payload that is no object, and an empty id.
  note_external_session(payload(std::string(65, 'a')), panel());
  note_external_session(payload("a b"), panel());
  note_external_session(payload("a/b"), panel());
  note_external_session(Json::array({"s1"}), panel());
  touch_external_session(payload(""));
  drop_external_session(payload("a/b"));
  {
    ScopedEnv env;
    // With both ids set, even the well-formed payload "s1" is refused by all three calls.
    env.set("TALVOREEN_WORKSPACE_ID", "w").set("TALVOREEN_AGENT_ID", "a");
    note_external_session(payload("s1"), panel());
    touch_external_session(payload("s1"));
    drop_external_session(payload("s1"));
  }
  EXPECT_FALSE(exists(root_));
}

TEST_F(RegistryTest, NumbersFollowTheHighestInUse) {
  // Records a and b give 2 and 7, the extra spaces in b being tolerated. The others add nothing,
  // so the next number is 7 + 1 = 8.
  put_record("a", R"({"name": "External Agent 2"})");
  put_record("b", R"({"name": "External Agent  7 "})");
  put_record("c", R"({"name": "External Agent x9"})");
  put_record("d", R"({"name": "Agent 40"})");
  put_record("e", R"({"name": 99})");
  put_record("f", "not json");
  put_record("g", R"(["External Agent 50"])");
  // This is the largest signed 64-bit value; one more would overflow, so the name must not count
  // as the highest.
  put_record("h", R"({"name": "External Agent 9223372036854775807"})");
  // A folder without the `ext__` prefix is no external session, so its 30 is ignored.
  write_file(agents() + "/ws__ag/meta.json", R"({"name": "External Agent 30"})");
  EXPECT_EQ(_next_external_name(agents()), "External Agent 8");
  EXPECT_EQ(_next_external_name(tmp_ + "/missing"), "External Agent 1");
  note_external_session(payload("z"), panel());
  EXPECT_EQ(record("z")["name"], "External Agent 8");
}

TEST_F(RegistryTest, CliSessionIsKeptOnlyUnderVscode) {
  note_external_session(payload("s1"), cli());
  EXPECT_FALSE(exists(agents() + "/ext__s1"));
  ScopedEnv env;
  env.set("TERM_PROGRAM", "vscode");
  note_external_session(payload("s1"), cli());
  EXPECT_EQ(record("s1")["kind"], "cli");
}

TEST_F(RegistryTest, RecordedCliSessionOutsideVscodeIsRemovedAtOnce) {
  put_record("s1", R"({"sessionId": "s1", "kind": "cli", "pid": 500, "name": "External Agent 1"})");
  // The recorded kind decides, not the panel the probes would find. The empty `liveness_asked`
  // shows that removal comes before any liveness question, even though the answer would be
  // "alive".
  note_external_session(payload("s1"), panel(true));
  EXPECT_FALSE(exists(agents() + "/ext__s1"));
  EXPECT_TRUE(liveness_asked.empty());
}

TEST_F(RegistryTest, LiveSessionOnlyRenewsTheRecordTime) {
  const std::string text = R"({"sessionId": "s1", "kind": "panel", "pid": 777, "name": "Mine"})";
  put_record("s1", text);
  age(meta("s1"));
  // The walk would find 500, but the question is about the recorded 777; once that is alive, no
  // member is rewritten.
  note_external_session(payload("s1"), panel(true));
  EXPECT_EQ(read_file(meta("s1")), text);
  EXPECT_GT(mtime(meta("s1")), 1000);
  EXPECT_EQ(liveness_asked, std::vector<Json>{777});
}

TEST_F(RegistryTest, DeadSessionIsRefreshedKeepingNameAndCarriedMembers) {
  put_record("s1", R"({"beep": false, "pid": "12", "name": "External Agent 4", "kind": "panel",
                       "pulse": {"rate": 2}, "muted": true, "extra": 1})");
  // The walk finds no Claude Code process: the recorded kind stands.
  note_external_session(payload("s1"), probes("/usr/bin/node"));
  // The record is built anew, not merged: `muted`, `pulse` and `beep` are carried over after the
  // name in a fixed order, while `extra` is lost. The pid is null because the walk met no matching
  // process.
  EXPECT_EQ(read_file(meta("s1")),
            "{\"sessionId\": \"s1\", \"cwd\": \"/srv/one\", \"pid\": null, \"kind\": \"panel\", "
            "\"ancestors\": [400, 500], \"name\": \"External Agent 4\", \"muted\": true, "
            "\"pulse\": {\"rate\": 2}, \"beep\": false}");
  EXPECT_EQ(liveness_asked, std::vector<Json>{"12"});
}

TEST_F(RegistryTest, UnusableRecordsCountAsNoRecord) {
  for (const std::string text : {"null", "[1, 2]", "{broken", "\"text\""}) {
    // Overwrites the good record left by the previous round, so each text is met afresh.
    put_record("s1", text);
    EXPECT_NO_THROW(note_external_session(payload("s1"), panel())) << text;
    EXPECT_EQ(record("s1")["name"], "External Agent 1") << text;
    EXPECT_EQ(record("s1")["pid"], 500) << text;
  }
}

TEST_F(RegistryTest, SecondSessionOfTheSameProcessReplacesTheFirst) {
  note_external_session(payload("s1"), panel());
  put_record("other", R"({"pid": 501, "name": "Custom"})");
  // Both sessions resolve to pid 500, so s1 goes and the record with 501 stays. The new name is 2,
  // not 1, because s1's name still counted when the number was chosen.
  note_external_session(payload("s2"), panel());
  EXPECT_FALSE(exists(agents() + "/ext__s1"));
  EXPECT_TRUE(exists(agents() + "/ext__other"));
  EXPECT_EQ(record("s2")["name"], "External Agent 2");
}

TEST_F(RegistryTest, NameClashRenamesOnlyTheLaterSortingSession) {
  put_record("a", R"({"pid": 111, "kind": "panel", "name": "External Agent 3"})");
  put_record("b", R"({"pid": 222, "kind": "panel", "name": "External Agent 3"})");
  // Pid 333 matches neither record, which keeps the same-process clean-up out of this test. The
  // highest number in use is 3, so b becomes 4.
  note_external_session(payload("b"), panel(false, 333));
  EXPECT_EQ(record("a")["name"], "External Agent 3");
  EXPECT_EQ(record("b")["name"], "External Agent 4");
  EXPECT_EQ(record("b")["pid"], 333);
  // The earlier-sorting session keeps its clashing name when it registers.
  put_record("b", R"({"pid": 222, "kind": "panel", "name": "External Agent 3"})");
  note_external_session(payload("a"), panel(false, 444));
  EXPECT_EQ(record("a")["name"], "External Agent 3");
}

TEST_F(RegistryTest, FailedWritesAreTriedThreeTimesWithAWaitAfterEach) {
  // Puts a non-empty folder where the temporary file belongs, so opening it for writing fails on
  // every attempt.
  ASSERT_TRUE(files::make_dirs(meta("s1") + ".tmp/blocker"));
  EXPECT_NO_THROW(note_external_session(payload("s1"), panel()));
  EXPECT_EQ(waits, (std::vector<double>{0.05, 0.05, 0.05}));
  EXPECT_FALSE(exists(meta("s1")));
}

TEST_F(RegistryTest, TouchRenewsAnExistingRecordOrLeavesAnEmptyDirectory) {
  // With no record yet, touching makes the folder but writes no meta.json.
  touch_external_session(payload("s1"));
  EXPECT_TRUE(files::is_dir(agents() + "/ext__s1"));
  EXPECT_EQ(names_in(agents() + "/ext__s1"), std::vector<std::string>{});
  put_record("s1", "{}");
  age(meta("s1"));
  touch_external_session(payload("s1"));
  EXPECT_GT(mtime(meta("s1")), 1000);
  EXPECT_EQ(read_file(meta("s1")), "{}");
}

TEST_F(RegistryTest, DropRemovesTheSessionAndNeverCreatesIt) {
  drop_external_session(payload("s1"));
  EXPECT_FALSE(exists(agents()));
  note_external_session(payload("s1"), panel());
  set_agent_working(std::nullopt, "/srv/one", "s1");
  drop_external_session(payload("s1"));
  EXPECT_FALSE(exists(agents() + "/ext__s1"));
  // No record is left after the drop, so numbering starts again at 1.
  note_external_session(payload("s1"), panel());
  EXPECT_EQ(record("s1")["name"], "External Agent 1");
}

TEST(StoredPidAliveTest, ChecksTheRecordedProcess) {
  const pid_t child = ::fork();
  // `_exit` ends the child without running the test program's exit handlers a second time.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an ended child keeps its process id; waiting here makes that id a dead
  // one.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const long long me = ::getpid();
  // Strings may carry spaces around the number, and a fraction is cut off: the own id plus 0.7
  // still means this process.
  const std::pair<Json, bool> cases[] = {
      {me, true},
      {std::to_string(me), true},
      {" " + std::to_string(me) + " ", true},
      {static_cast<double>(me) + 0.7, true},
      {static_cast<long long>(child), false},
      {std::to_string(child), false},
      // Ids that would probe process groups, and ids no process can have.
      {0, false},
      {"0", false},
      {-1, false},
      {"-1", false},
      {-5.5, false},
      {1LL << 40, false},
      // No whole number in the record: nothing says the process has gone.
      {"abc", true},
      {"12.5", true},
      {Json::array({1}), true},
  };
  for (const auto& [pid, alive] : cases) {
    EXPECT_EQ(_stored_pid_alive(pid, Platform::other), alive) << pid.dump();
  }
  EXPECT_TRUE(_stored_pid_alive("abc", Platform::windows));
}

}  // namespace
}  // namespace talvoreen::session_dirs
