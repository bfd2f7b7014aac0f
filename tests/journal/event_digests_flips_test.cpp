// Run signatures, stdin one-offs, outcome flips and their rendering.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::as_events;
using testing::DigestTest;
using testing::ev;

// Checks how test and command runs are reduced to signatures and how changes of outcome are
// derived from them. norm_run_sig maps different spellings of one run to the same key, and
// flips_over_events compares pass and fail within each key as it walks the events in order. flips
// does the same for a journal on disk, with an optional file filter and limit, and also returns
// the coverage. render_flips prints the changes, or uses the coverage to say that none were seen.
struct SigCase {
  const char* cmd;
  const char* sig;
};

TEST(RunSignature, NormalisesHowTheSameRunIsWritten) {
  // A recognised test runner yields "test:runner|targets", and other commands yield "cmd:" with
  // the command text. Environment settings, sudo, npx and the runner's own path are dropped.
  // Targets lose their trailing slash and "::" part, then are sorted and made unique, so "b/ a/
  // b/" becomes "a,b". The values of -k and -p are not targets, even when they look like paths. A
  // pipe or redirect ends the command text. Just one leading cd is removed, and a lone "cd x" is
  // kept because nothing else would remain.
  const SigCase cases[] = {
      {"pytest tests/test_api.py -k login", "test:pytest|tests/test_api.py"},
      // a leading "cd x &&" on the only line: the line drop falls back, then the prefix goes
      {"cd repo && pytest tests/test_a.py::test_x -k login", "test:pytest|tests/test_a.py"},
      {"python -m pytest", "test:pytest|"},
      {"CI=1 py.test tests/", "test:pytest|tests"},
      {"npx vitest run src/a.test.ts", "test:vitest|src/a.test.ts"},
      {"go test ./...", "test:go test|./..."},
      {"pytest b/ a/ b/", "test:pytest|a,b"},
      {"sudo env /usr/bin/pytest -p no:cache x/t.py", "test:pytest|x/t.py"},
      {"cargo test --release", "test:cargo test|"},
      {"pytest -k name.py -p plug/in --tb=short tests/", "test:pytest|tests"},
      {"cargo build", "cmd:cargo build"},
      {"ls   -la | head -3", "cmd:ls -la"},
      {"make test > out.log", "cmd:make test"},
      {"cd x\npytest tests/", "test:pytest|tests"},
      {"cd x", "cmd:cd x"},
      {"cd a; cd b && make", "cmd:cd b && make"},
      {"  ", "cmd:"},
      {"", "cmd:"},
  };
  for (const SigCase& c : cases) EXPECT_EQ(norm_run_sig(c.cmd), c.sig) << c.cmd;
}

TEST(RunSignature, LongCommandsAreCutAndHashedByCodePoints) {
  // The prefix "echo " is 5 characters, so with 135 x's the command is 140 long and is still kept
  // whole.
  const std::string exact = "echo " + std::string(135, 'x');  // 140 characters
  EXPECT_EQ(norm_run_sig(exact), "cmd:" + exact);

  std::string accented = "echo";
  for (int i = 0; i < 150; ++i) accented += i == 0 ? " \u00e9" : "\u00e9";  // 155 characters
  const std::string sig = norm_run_sig(accented);
  // The length is 4 for "cmd:", 120 for the kept text, 1 for "~" and 8 for the hash. The accented
  // letters take two bytes each in UTF-8, so counting or cutting by bytes would give another
  // result.
  EXPECT_EQ(text::length(sig), 133u);
  EXPECT_EQ(sig, "cmd:" + text::head(accented, 120) + "~793cd4cb");
}

TEST(RunSignature, StdinOneOffs) {
  // A one-off feeds its program through standard input: a heredoc, a bare shell, or an interpreter
  // given "-". A cd prefix, a version suffix or a pipe afterwards doesn't hide it. A script file
  // or -c argument rules it out, matching is case-sensitive, and "catalog" must not pass as cat.
  const std::pair<const char*, bool> cases[] = {
      {"cat > notes.txt <<EOF", true},
      {"bash", true},
      {"python3 - <<'EOF'\nprint(1)\nEOF", true},
      {"cd /repo && python3.11 -", true},
      {"node | tee x", true},
      {"python3 script.py", false},
      {"bash -c 'make'", false},
      {"Python3 -", false},
      {"catalog", false},
  };
  for (const auto& [cmd, oneoff] : cases) EXPECT_EQ(_oneoff_stdin(cmd), oneoff) << cmd;
}

// The step doubles as the minute of the timestamp and is padded to two digits, so text order and
// step order agree. ok is Json so that a run can also carry null, meaning no known outcome.
Json run(int64_t step, const char* cmd, Json ok, Json extra = Json::object()) {
  extra["cmd"] = cmd;
  extra["ok"] = std::move(ok);
  extra["at"] = "2025-03-02T10:" + std::string(step < 10 ? "0" : "") + std::to_string(step) + ":00";
  return ev(step, "test_run", std::move(extra));
}

TEST(FlipsOverEvents, RecordsEachChangeAgainstTheLatestRunOfTheOtherOutcome) {
  // Run 3 flips against run 2, the latest pass, and not run 1. Run 4 repeats the failure and
  // records nothing, but it moves the latest failure forward, so the flip at run 5 counts from
  // step 4.
  const std::vector<Json> flips = flips_over_events(as_events({
      run(1, "pytest tests/", true),
      run(2, "cd repo && pytest tests//", true),  // same signature
      run(3, "pytest tests/", false),
      run(4, "pytest tests/", false),
      run(5, "pytest tests/", true),
  }));
  ASSERT_EQ(flips.size(), 2u);
  // Comparing the whole object also catches an extra or missing key, which checks on single fields
  // would let through.
  EXPECT_EQ(flips[0], (Json{{"at", "2025-03-02T10:03:00"},
                            {"cmd", "test:pytest|tests"},
                            {"from", "pass"},
                            {"to", "fail"},
                            {"since", "2025-03-02T10:02:00"},
                            {"step", 3},
                            {"since_step", 2}}));
  EXPECT_EQ(flips[1]["from"], "fail");
  EXPECT_EQ(flips[1]["to"], "pass");
  EXPECT_EQ(flips[1]["since_step"], 4);
  EXPECT_EQ(flips[1]["step"], 5);
}

TEST(FlipsOverEvents, UncountedRunsNeitherFlipNorMoveTheSeries) {
  // Runs 1 and 9 both pass, so a failure counted between them in the same series would give two
  // flips. Runs 2 to 4 failed without running tests, as their result or obs text shows. Run 5 has
  // no outcome, run 6 has no command, event 7 is an edit, and run 8 is a stdin one-off.
  const std::vector<Json> flips = flips_over_events(as_events({
      run(1, "pytest -q", true),
      run(2, "pytest -q", false, {{"result", "collected 0 items / 1 error"}}),
      run(3, "pytest -q", false, {{"result", ""}, {"obs", "ERROR: no tests ran in 0.01s"}}),
      run(4, "pytest -q", false, {{"result", "Usage: pytest [options]"}}),
      run(5, "pytest -q", nullptr),
      run(6, "", false),
      ev(7, "file_edit", {{"cmd", "pytest -q"}, {"ok", false}}),
      run(8, "python3 - <<'EOF'", false),
      run(9, "pytest -q", true),
  }));
  EXPECT_TRUE(flips.empty());
}

TEST(FlipsOverEvents, NeverRanTextOnlyMattersForFailures) {
  Json undated = ev(3, "command", {{"cmd", "pytest -q"}, {"ok", false}, {"result", "boom"}});
  // The ev helper fills in an empty "at", so the key has to be erased to get an event that lacks
  // it.
  undated.erase("at");
  // The text "no tests ran" would discount a failure, but run 2 passed and therefore counts. That
  // gives fail to pass at step 2, then pass to fail at step 3.
  const std::vector<Json> flips = flips_over_events(as_events({
      run(1, "pytest -q", false, {{"result", "1 failed"}}),
      run(2, "pytest -q", true, {{"result", "no tests ran"}}),
      undated,
  }));
  ASSERT_EQ(flips.size(), 2u);
  EXPECT_EQ(flips[0]["to"], "pass");
  EXPECT_EQ(flips[1]["to"], "fail");  // commands and test runs share a series
  EXPECT_EQ(flips[1]["at"], nullptr);  // no "at" on that event
}

TEST(RenderFlips, GoldenLines) {
  // The second flip has a null "at" and an empty "since"; they are rendered differently, as "[]"
  // and "?".
  const std::vector<Json> flips = {
      Json{{"at", "2025-03-02T10:15:09"}, {"cmd", "test:pytest|tests/test_api.py"},
           {"from", "pass"}, {"to", "fail"}, {"since", "2025-03-02T09:58:41"},
           {"step", 7}, {"since_step", 3}},
      Json{{"at", nullptr}, {"cmd", "cmd:make"}, {"from", "fail"}, {"to", "pass"},
           {"since", ""}, {"step", 9}, {"since_step", 7}},
  };
  // Times are shortened to the minute, with a space in place of the T. The coverage passed in
  // leaves no trace in the text when there are flips.
  EXPECT_EQ(render_flips(flips, Json{{"n", 3}}),
            "## Outcome transitions (exact — when things broke or got fixed)\n"
            "· [2025-03-02 10:15] BROKE: `test:pytest|tests/test_api.py` (pass → fail; previous "
            "state since 2025-03-02 09:58)\n"
            "· [] FIXED: `cmd:make` (fail → pass; previous state since ?)");
}

TEST(RenderFlips, NoneSeenLineNamesTheCoverage) {
  // Missing bounds are printed as None, while bounds that are present appear in full, with seconds
  // and the T.
  EXPECT_EQ(render_flips({}, Json{{"n", 0}}),
            "(no outcome transitions in captured activity None → None — capture may have gaps, "
            "so this is 'none seen', not 'none happened')");
  EXPECT_EQ(render_flips({}, Json{{"n", 2},
                                  {"observed_from", "2025-01-01T00:00:00"},
                                  {"observed_to", "2025-01-02T00:00:00"}}),
            "(no outcome transitions in captured activity 2025-01-01T00:00:00 → "
            "2025-01-02T00:00:00 — capture may have gaps, so this is 'none seen', not 'none "
            "happened')");
}

class FlipsTest : public DigestTest {};

TEST_F(FlipsTest, FileFilterNarrowsTheRunsBeforeComparing) {
  // The test_a runs go pass, fail, pass at steps 0, 2 and 3, which makes two flips. The failing
  // test_b run between them belongs to another series and doesn't disturb them.
  const std::string dir = journal({
      run(0, "pytest tests/test_a.py", true),
      run(1, "pytest tests/test_b.py", false),
      run(2, "pytest tests/test_a.py", false),
      run(3, "pytest tests/test_a.py", true),
      ev(4, "file_edit", {{"path", "./tests/test_a.py"}, {"ok", false}}),
  });
  const FlipsResult all = flips(dir);
  EXPECT_EQ(all.flips.size(), 2u);
  // Coverage counts the file edit as well, so it is 5 although just four of the events are runs.
  EXPECT_EQ(all.coverage["n"], 5);

  // A null filter keeps the runs of all files, and the limit of 1 keeps the newest flip, at step
  // 3, not the one at step 2.
  const FlipsResult last = flips(dir, nullptr, 1);
  ASSERT_EQ(last.flips.size(), 1u);
  EXPECT_EQ(last.flips[0]["step"], 3);

  // Only test_b's run survives the filter: a lone run never flips.
  EXPECT_TRUE(flips(dir, "test_b.py").flips.empty());
}

TEST_F(FlipsTest, MissingJournalHasNoFlipsAndTheEmptyCoverage) {
  const FlipsResult r = flips(empty_dir());
  EXPECT_TRUE(r.flips.empty());
  // The coverage holds n alone, without the observed_from and observed_to keys, which is the case
  // render_flips prints as None.
  EXPECT_EQ(r.coverage, (Json{{"n", 0}}));
}

}  // namespace
}  // namespace talvoreen::event_journal
