// Agent host detection (VS Code environment, the Claude Code process above a hook) and the choice
// of orphaned speech processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/session_dirs_test_env.hpp"

namespace talvoreen::session_dirs {
namespace {

using namespace testing;

// Fixture text feeds both halves of these tests: the process tree becomes a table for the ancestor
// walk, and the orphan listing goes unparsed to the picker. Only the data of the read result is
// used, so an unreadable fixture shows up through the expectations that follow.
std::string fixture(const std::string& name) {
  return files::read_all(std::string(TALVOREEN_FIXTURES) + "/session_dirs/" + name).data;
}

// A process table: pid -> "ppid command", as `ps -o ppid=,command= -p PID` prints it.
using Table = std::map<long long, std::string>;

// The first space separates the pid from the rest, so "50 1 bash" becomes table[50] = "1 bash".
// Blank lines and lines starting with "#" are skipped, and std::stoll throws on a pid that is not
// a number.
Table table_from_fixture(const std::string& name) {
  Table table;
  // Held in a named local so that the string_views in the loop cannot outlive the text.
  const std::string text = fixture(name);
  for (std::string_view line : files::split_lines_lf(text)) {
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find(' ');
    table[std::stoll(std::string(line.substr(0, space)))] = std::string(line.substr(space + 1));
  }
  return table;
}

// Replaces the parent lookup and the ps call with a fixed table, so a walk is repeatable. If asked
// is given, it receives each pid queried, including missing ones, and must outlive the probe
// because only the pointer is captured.
HostProbe ps_probe(long long parent, Table table, std::vector<long long>* asked = nullptr) {
  HostProbe probe;
  probe.parent_pid = [parent] { return parent; };
  probe.ps = [table = std::move(table), asked](long long pid) -> OptText {
    if (asked) asked->push_back(pid);
    const auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;  // ps exits non-zero for a missing process
    // The padding and the line break imitate real ps output, so the parser has to cope with both.
    return "  " + it->second + "\n";
  };
  return probe;
}

class HostedInVscodeTest : public SessionDirsTest {};

// Either TERM_PROGRAM is exactly "vscode", or some variable name starts with "VSCODE_", whatever
// its value, even an empty one. The name "VSCODE" without the underscore does not count.
// Lower-case names count only for Platform::windows.
TEST_F(HostedInVscodeTest, ReadsTermProgramAndVscodeVariables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    Platform platform;
    bool hosted;
  };
  const Case cases[] = {
      {{}, Platform::other, false},
      {{{"TERM_PROGRAM", "vscode"}}, Platform::other, true},
      {{{"TERM_PROGRAM", "VSCode"}}, Platform::other, false},
      {{{"TERM_PROGRAM", "vscode-insiders"}}, Platform::other, false},
      {{{"TERM_PROGRAM", "iTerm.app"}, {"VSCODE_PID", "1"}}, Platform::other, true},
      {{{"VSCODE_GIT_IPC_HANDLE", ""}}, Platform::macos, true},
      {{{"vscode_pid", "1"}}, Platform::other, false},
      {{{"vscode_pid", "1"}}, Platform::windows, true},
      {{{"VSCODE", "1"}}, Platform::other, false},
  };
  for (const Case& c : cases) {
    // The first case sets nothing and expects false, so it holds only while the surrounding
    // environment carries none of these variables.
    ScopedEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    EXPECT_EQ(hosted_in_vscode(c.platform), c.hosted) << (c.vars.empty() ? "" : c.vars[0].first);
  }
}

TEST(ClaudeAncestorTest, NearestClaudeProcessWinsAndTheWalkGoesOnToTheTop) {
  const Table tree = table_from_fixture("process_tree.txt");
  // Both 4000 and 3900 match, and the one nearer to the hook decides pid and kind. The chain still
  // runs on to 3700, because it records the whole walk and not just the way to the match.
  const AncestorWalk from_hook = _claude_ancestor(Platform::other, ps_probe(4100, tree));
  EXPECT_EQ(from_hook.pid, 4000);
  EXPECT_EQ(from_hook.kind, "cli");
  EXPECT_EQ(from_hook.chain, (std::vector<long long>{4100, 4000, 3900, 3800, 3700}));

  // The starting process is itself a candidate: a walk begun at 3900 matches at once.
  const AncestorWalk from_panel = _claude_ancestor(Platform::other, ps_probe(3900, tree));
  EXPECT_EQ(from_panel.pid, 3900);
  EXPECT_EQ(from_panel.kind, "panel");
  EXPECT_EQ(from_panel.chain, (std::vector<long long>{3900, 3800, 3700}));
}

// The command line is lower-cased before matching. An extension path such as ".vscode/extensions"
// or "anthropic.claude-code" gives "panel", and any other command containing "claude" gives "cli",
// so "/opt/claudette/run" counts too.
TEST(ClaudeAncestorTest, KindFromTheLowerCasedCommandLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/Users/Dev/.VSCode/Extensions/x.y-1/bin/Claude", "panel"},
      {"node /opt/Anthropic.Claude-Code/dist/cli.js", "panel"},
      {"/usr/bin/CLAUDE", "cli"},
      {"/opt/claudette/run", "cli"},
      {"/home/dev/.vscode\\extensions\\claude", "cli"},  // the Windows spelling elsewhere
      {"/usr/bin/node server.js", std::nullopt},
      {"/usr/bin/\xff\xfe claude", "cli"},  // bytes that are no UTF-8 do not stop the test
  };
  for (const auto& [command, kind] : cases) {
    // The parent is pid 1, which is not walked, so the chain holds just 50 whether or not the
    // command matches.
    const AncestorWalk walk = _claude_ancestor(Platform::other, ps_probe(50, {{50, "1 " + command}}));
    EXPECT_EQ(walk.kind, kind) << command;
    EXPECT_EQ(walk.pid, kind ? std::optional<long long>(50) : std::nullopt) << command;
    EXPECT_EQ(walk.chain, std::vector<long long>{50});
  }
}

// An id enters the chain before ps is asked about it, which is why 61 is listed even when it has
// gone. An unreadable parent such as "x12" ends the walk, but the command beside it is still
// matched, while "+61" is read as 61. A start at 1 or 0 gives an empty chain.
TEST(ClaudeAncestorTest, WalkEndsOnEveryFault) {
  struct Case {
    long long start;
    Table table;
    std::vector<long long> chain;
    std::optional<long long> pid;
  };
  const Case cases[] = {
      // Only a parent id: nothing to match, but the walk goes on.
      {60, {{60, "61"}, {61, "1 claude"}}, {60, 61}, 61},
      // A process that has gone still ends the chain.
      {60, {{60, "61 bash"}}, {60, 61}, std::nullopt},
      {60, {{60, "   "}}, {60}, std::nullopt},
      {60, {{60, "x12 claude"}}, {60}, 60},
      {60, {{60, "+61 bash"}, {61, "0 claude"}}, {60, 61}, 61},
      {1, {{1, "0 claude"}}, {}, std::nullopt},
      {0, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const AncestorWalk walk = _claude_ancestor(Platform::other, ps_probe(c.start, c.table));
    EXPECT_EQ(walk.chain, c.chain) << c.start;
    EXPECT_EQ(walk.pid, c.pid) << c.start;
  }
}

TEST(ClaudeAncestorTest, ChainHoldsAtMostFifteenIds) {
  Table table;
  // Forty processes, each the child of the next pid and none matching, so only the length limit
  // can stop the walk.
  for (long long pid = 100; pid < 140; ++pid) table[pid] = std::to_string(pid + 1) + " bash";
  std::vector<long long> asked;
  const AncestorWalk walk = _claude_ancestor(Platform::other, ps_probe(100, table, &asked));
  EXPECT_EQ(walk.chain.size(), 15u);
  // Starting at 100, the fifteenth id is 100 + 14 = 114. The count of queries below shows that ps
  // is not asked about a sixteenth process.
  EXPECT_EQ(walk.chain.back(), 114);
  EXPECT_EQ(asked.size(), 15u);
}

// Uses the default probe and so the real ps. The parent of the test process must not be pid 1,
// since a walk starting there yields an empty chain and fails the first assertion.
TEST(ClaudeAncestorTest, RealPsWalksUpFromThisProcess) {
  const AncestorWalk walk = _claude_ancestor();
  ASSERT_FALSE(walk.chain.empty());
  EXPECT_EQ(walk.chain.front(), ::getppid());
  EXPECT_LE(walk.chain.size(), 15u);
  for (long long pid : walk.chain) EXPECT_GT(pid, 1);
}

// A process table for the Windows road; a pid listed in `fail_cmdline` refuses its command line.
class FakeInspector : public ProcessInspector {
 public:
  // Empty args make the walk fall back to exe, and an empty parent ends the walk after this
  // process.
  struct Proc {
    std::vector<std::string> args;
    std::string exe;
    std::optional<long long> parent;
  };
  // The default of -1 matches no pid in the tables used here, so no command line is refused unless
  // a test asks for it.
  FakeInspector(std::map<long long, Proc> procs, long long fail_cmdline = -1)
      : procs_(std::move(procs)), fail_cmdline_(fail_cmdline) {}
  // The looked-up entry is discarded; what matters is that an unknown pid throws already at this
  // step.
  void open(long long pid) override { at(pid); }
  std::vector<std::string> cmdline(long long pid) override {
    if (pid == fail_cmdline_) throw std::runtime_error("access denied");
    return at(pid).args;
  }
  std::string exe_name(long long pid) override { return at(pid).exe; }
  std::optional<long long> parent(long long pid) override { return at(pid).parent; }

 private:
  // The reference points into procs_, which does not change after construction, so it stays valid
  // as long as the inspector.
  const Proc& at(long long pid) {
    const auto it = procs_.find(pid);
    if (it == procs_.end()) throw std::runtime_error("no such process");
    return it->second;
  }
  std::map<long long, Proc> procs_;
  long long fail_cmdline_;
};

HostProbe windows_probe(long long parent, std::map<long long, FakeInspector::Proc> procs,
                        long long fail_cmdline = -1) {
  HostProbe probe;
  probe.parent_pid = [parent] { return parent; };
  // The table is captured by value, so each load builds a fresh inspector that does not depend on
  // the caller's map.
  probe.load_inspector = [procs, fail_cmdline] {
    return std::unique_ptr<ProcessInspector>(new FakeInspector(procs, fail_cmdline));
  };
  return probe;
}

TEST(ClaudeAncestorTest, WindowsWalkReadsCommandLinesThroughTheInspector) {
  const std::map<long long, FakeInspector::Proc> procs = {
      {10, {{"cmd.exe", "/c", "hook.exe"}, "cmd.exe", 20}},
      {20, {{}, "Claude.exe", 30}},
      {30, {{"C:\\Users\\d\\.vscode\\extensions\\x\\claude.exe"}, "claude.exe", 0}},
      {0, {{}, "System Idle Process", std::nullopt}},
  };
  // The process at 10 does not match and 20 has no arguments, so its name "Claude.exe" is matched
  // in lower case. 30 would be "panel", but 20 is nearer. Pid 0 joins this chain, unlike on the ps
  // road, and ends it by having no parent.
  const AncestorWalk cli = _claude_ancestor(Platform::windows, windows_probe(10, procs));
  EXPECT_EQ(cli.pid, 20);
  EXPECT_EQ(cli.kind, "cli") << "the executable name stands in for an empty command line";
  EXPECT_EQ(cli.chain, (std::vector<long long>{10, 20, 30, 0}));

  // The backslash spelling of the extensions folder means "panel" here, while the same spelling
  // gives "cli" for Platform::other.
  const AncestorWalk panel = _claude_ancestor(Platform::windows, windows_probe(30, procs));
  EXPECT_EQ(panel.kind, "panel");

  // The refusal comes after 10 has joined the chain and ends the walk there, so the match at 20 is
  // never reached.
  const AncestorWalk refused = _claude_ancestor(Platform::windows, windows_probe(10, procs, 10));
  EXPECT_EQ(refused.chain, std::vector<long long>{10});
  EXPECT_EQ(refused.pid, std::nullopt);

  // A process that cannot be opened does not join the chain at all, whereas the ps road lists a
  // process that has gone.
  const AncestorWalk gone = _claude_ancestor(Platform::windows, windows_probe(99, procs));
  EXPECT_TRUE(gone.chain.empty());
}

TEST(ClaudeAncestorTest, WindowsWithoutTheFacilityFindsNothing) {
  HostProbe missing = windows_probe(10, {});
  // A null inspector and a loader that throws must both end in an empty result, not in an
  // exception for the caller.
  missing.load_inspector = [] { return std::unique_ptr<ProcessInspector>(); };
  const AncestorWalk walk = _claude_ancestor(Platform::windows, missing);
  EXPECT_EQ(walk.pid, std::nullopt);
  EXPECT_EQ(walk.kind, std::nullopt);
  EXPECT_TRUE(walk.chain.empty());
  missing.load_inspector = []() -> std::unique_ptr<ProcessInspector> { throw std::runtime_error("no"); };
  EXPECT_TRUE(_claude_ancestor(Platform::windows, missing).chain.empty());
  EXPECT_TRUE(_claude_ancestor(Platform::windows).chain.empty()) << "this build has no facility";
}

// ---- orphans -------------------------------------------------------------------------------------

TEST(OrphanTest, PicksTheProductsOwnOrphanedSpeechPrograms) {
  const std::string listing = fixture("orphans_listing.txt");
  // Results keep the order of the listing and are not made unique, so 210 appears twice.
  EXPECT_EQ(orphan_pids_to_reap(listing, 999, 501), (std::vector<long long>{210, 211, 212, 223, 210}));
  // The second argument is the caller's own pid, which is left out of the result: 223 drops out
  // here.
  EXPECT_EQ(orphan_pids_to_reap(listing, 223, 501), (std::vector<long long>{210, 211, 212, 210}));
  // The third argument selects the user whose processes are considered.
  EXPECT_EQ(orphan_pids_to_reap(listing, 999, 502), std::vector<long long>{220});
  EXPECT_EQ(orphan_pids_to_reap(listing, 999, 7), std::vector<long long>{});
}

TEST(OrphanTest, LineShapes) {
  // The calls below give no user id, so the rows carry the effective user of this process to match
  // the default.
  const std::string me = std::to_string(::geteuid());
  const std::string prog = " /opt/talvoreen/bin/whisper-cli -f a.wav";
  // Each row reads user, pid, parent, command, and the parent must be 1 as a number, so "+1" and
  // "01" pass. For interpreters the script behind flags and assignments is what counts, not text
  // inside a -c argument. Vertical tab, U+0085 and U+2028 separate rows just as line feeds do.
  const std::pair<std::string, std::vector<long long>> cases[] = {
      {me + " 40 1" + prog, {40}},
      {"   " + me + "\t 40  \t 1   /opt/talvoreen/bin/whisper-cli   -f  a.wav  ", {40}},
      {me + " 40 1", {}},
      {me + " 40 +1" + prog, {40}},
      {me + " 40 01" + prog, {40}},
      {me + " 4.0 1" + prog, {}},
      {me + " 40 1 env python3 -u /opt/talvoreen/speech-host", {40}},
      {me + " 40 1 /opt/talvoreen/speech-host.py", {40}},
      {me + " 40 1 /usr/bin/env TTS_VOICE=af python3 /opt/talvoreen/speech-host", {40}},
      {me + " 40 1 /usr/bin/python3 -u", {}},
      {me + " 40 1 /opt/talvoreen/bin/whisper-server-helper", {}},
      {me + " 40 1 python3 -c print('talvoreen whisper-cli')", {}},
      {me + " 40 1" + prog + "\r\n" + me + " 41 1" + prog + "\x0b" + me + " 42 1" + prog, {40, 41, 42}},
      {me + " 40 1" + prog + "\xe2\x80\xa8" + me + " 41 1" + prog + "\xc2\x85" + me + " 42 1" + prog,
       {40, 41, 42}},
      {me + " 40 1 /opt/talvoreen/bin/whisper-cli \xff\xfe", {40}},
  };
  for (const auto& [listing, expected] : cases) {
    // Passing 1 as the own pid excludes none of 40, 41 and 42.
    EXPECT_EQ(orphan_pids_to_reap(listing, 1), expected) << listing;
  }
  EXPECT_TRUE(orphan_pids_to_reap(std::nullopt, 1).empty());
  EXPECT_TRUE(orphan_pids_to_reap("", 1).empty());
}

TEST(OrphanTest, RealListingCarriesThisProcess) {
  const OptText listing = orphan_listing();
  ASSERT_TRUE(listing.has_value());
  const std::string mine = std::to_string(::getpid());
  bool found = false;
  for (std::string_view line : files::split_lines_lf(*listing)) {
    std::vector<std::string> fields;
    std::string word;
    std::istringstream in{std::string(line)};
    while (fields.size() < 3 && in >> word) fields.push_back(word);
    // Only the first three words are read, since the command may hold any number of spaces. The
    // size check must come first, because a short line has no fields[1].
    if (fields.size() == 3 && fields[1] == mine) {
      found = true;
      EXPECT_EQ(fields[0], std::to_string(::geteuid()));
      EXPECT_EQ(fields[2], std::to_string(::getppid()));
    }
  }
  // Without this check the test would pass when no row matched, as the expectations in the loop
  // would never run.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace talvoreen::session_dirs
