// Current-state and causal digests over small hand-made journals, checked byte for byte.
#include "engine/ledger_digests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "store/scoring.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::daemon {
namespace {

using talvoreen::testing::read_file;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Writes small journals into a temporary memory directory, puts questions to the digest functions
// and compares most answers as whole strings, so a changed dash, space or line order fails.
// use_journal has to run before state() or causal(), which pass the same directory on with the
// question. A step number in the question leads to the as-of-step text, and its absence to the
// latest-state text. The two question classifiers are tested without a journal. Many expected
// steps come from shared fixture journals, so editing state.jsonl or causal.jsonl affects several
// tests at once.
std::string fixture(const std::string& name) {
  return read_file(std::string(TALVOREEN_FIXTURES) + "/ledger_digests/" + name);
}

// A project memory directory whose journal holds the given lines.
class DigestTest : public ::testing::Test {
 protected:
  void use_journal(const std::string& lines) { write_file(mem_dir_ + "/ledger.jsonl", lines); }
  // Verbose is the default here; tests of the terse form pass false, which drops the "now
  // contains" text and the test verdict lines from the latest state.
  std::string state(std::string_view q, bool verbose = true) const {
    return _ledger_state_digest(mem_dir_, q, verbose);
  }
  std::string causal(std::string_view q) const { return _ledger_causal_digest(mem_dir_, q); }

  // Has to stay declared before mem_dir_, whose initializer calls tmp_.path(): members are
  // initialized in declaration order.
  ScopedTempDir tmp_{"ledger_digests"};
  std::string mem_dir_ = tmp_.path("proj/.talvoreen/memory");
};

TEST(CurrentStateQuery, RecognisesQuestionsAboutThePresentState) {
  // Letter case does not matter. The two "retries" questions both end in "now", but only the one
  // with few words between "value of" and "now" counts as current.
  const struct {
    const char* q;
    bool want;
  } cases[] = {
      {"what is the current state of the config", true},
      {"Is it STILL FAILING?", true},
      {"what is the value of retries in that file now", true},
      {"What was the timeout now", true},
      {"show the latest change to foo.py", true},
      {"what did it look like as of step 12", true},
      {"what was the state before the change", false},
      {"what is the value of the retries setting in the main config file right now", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_current_state_query(c.q), c.want) << c.q;
}

// ---- As of a step -----------------------------------------------------------------------------

TEST_F(DigestTest, FileAsOfAStepWithItsLaterBranch) {
  use_journal(fixture("state.jsonl"));
  // foo.py is edited at steps 9, 14 and 20. For step 12 the last edit not after it is 9, and 14
  // and 20 form the BRANCH list. The printed path is the recorded one, not the question's short
  // name, and line breaks in the contents show as ⏎.
  EXPECT_EQ(state("what did foo.py contain at step 12?"),
            "STATE AS OF STEP 12 (exact, replayed from the event record):\n"
            "· as of step 12 — last edit to ./src/foo.py was at step 9\n"
            "  BRANCH: ./src/foo.py was modified again later at steps 14,20 — the state shown "
            "above is the literal as-of-step-12 value, not the final one.\n"
            "  ./src/foo.py at step 12 contains: def run():⏎    return 2⏎");
  EXPECT_EQ(state("foo.py at steps 15 to 19"),
            "STATE AS OF STEP 15 (exact, replayed from the event record):\n"
            "· as of step 15 — last edit to ./src/foo.py was at step 14\n"
            "  BRANCH: ./src/foo.py was modified again later at step 20 — the state shown above "
            "is the literal as-of-step-15 value, not the final one.\n"
            "  ./src/foo.py at step 15 contains: def run():⏎    return 3⏎")
      << "only the first step number counts, and one later edit says \"step\"";
}

TEST_F(DigestTest, FilesNotYetEditedAtTheStep) {
  use_journal(fixture("state.jsonl"));
  // Lines follow the order of the files in the question. late.py has a later edit at step 17 to
  // point to; baz.py has none, so its line ends without a first edit.
  EXPECT_EQ(state("was late.py there at step 12, and baz.py?"),
            "STATE AS OF STEP 12 (exact, replayed from the event record):\n"
            "· late.py was NOT yet modified as of step 12 (first edit at step 17)\n"
            "· baz.py was NOT yet modified as of step 12");
}

TEST_F(DigestTest, StepQuestionWithoutFileTakesTheLastEditOfAnyFile) {
  use_journal(fixture("state.jsonl"));
  // bar.py at step 11 wins over foo.py at step 9 because the highest step up to 12 counts across
  // files.
  EXPECT_EQ(state("what was the state at step 12", false),
            "STATE AS OF STEP 12 (exact, replayed from the event record):\n"
            "· as of step 12 — last edit to ./src/bar.py was at step 11\n"
            "  ./src/bar.py at step 12 contains: a = 2");
}

TEST_F(DigestTest, StepQuestionOverAnEmptyJournal) {
  // No journal was written in this test. A named file still gets a line, since "not yet modified"
  // can be said without any record.
  EXPECT_EQ(state("what was in foo.py at step 3"),
            "STATE AS OF STEP 3 (exact, replayed from the event record):\n"
            "· foo.py was NOT yet modified as of step 3");
  EXPECT_EQ(state("what was the state at step 3"), "") << "verbose, but nothing recorded";
  // With no step this is a latest-state question. Neither the quoted term nor the file is found,
  // and the header is not printed alone.
  EXPECT_EQ(state("is 'parse_config' still there, foo.py?"), "");
}

TEST_F(DigestTest, ContentsAreCutByVerbosity) {
  const std::string body(300, 'x');
  // The body is spliced into the JSON text without escaping, which works only because it is all
  // x's; quotes or backslashes in it would break the record.
  use_journal(
      R"({"ev": "file_create", "at": "2025-01-01T00:00:01", "tid": "a", "path": "./big.py", "new": ")" +
      body + R"(", "step": 1})" + "\n");
  const std::string head =
      "STATE AS OF STEP 2 (exact, replayed from the event record):\n"
      "· as of step 2 — last edit to ./big.py was at step 1\n"
      "  ./big.py at step 2 contains: ";
  // Terse output keeps the first 220 of the 300 characters and drops the other 80 without an
  // ellipsis. The verbose check below only shows that its limit is not under 300.
  EXPECT_EQ(state("big.py at step 2", false), head + std::string(220, 'x'));
  EXPECT_EQ(state("big.py at step 2", true), head + body);
}

TEST_F(DigestTest, StepGluedToItsWordIsNoStep) {
  use_journal(fixture("state.jsonl"));
  // Without a space before 12 no step is read, so the answer is the latest state: the last two
  // edits of foo.py, with step 9 left out.
  EXPECT_EQ(state("foo.py at step12", false),
            "LATEST STATE (exact, from the event record):\n"
            "· last edit to ./src/foo.py at step 14\n"
            "· last edit to ./src/foo.py at step 20");
}

// ---- Latest state -----------------------------------------------------------------------------

TEST_F(DigestTest, LatestStateOfNamedFilesWithVerdictChanges) {
  use_journal(fixture("state.jsonl"));
  // "Now contains" gives the new text of that edit, "return 3", whereas the as-of-step digest
  // gives the whole replayed file. Only the last two verdict changes appear; the one at step 10 is
  // left out.
  EXPECT_EQ(state("what is the current state of foo.py"),
            "LATEST STATE (exact, from the event record):\n"
            "· last edit to ./src/foo.py at step 14 — now contains: return 3\n"
            "· last edit to ./src/foo.py at step 20 — now contains: return 4\n"
            "· tests: `test:pytest|tests/test_foo.py` went pass→fail at step 15\n"
            "· tests: `test:pytest|tests/test_foo.py` went fail→pass at step 21");
}

TEST_F(DigestTest, LatestStateOfQuotedTermsAndLastEdits) {
  use_journal(fixture("state.jsonl"));
  // With no file named, the last three edits of any file are listed, so bar.py at step 11 falls
  // out. The command at step 16 also contains "cfg", so searching for that short term would have
  // added a line.
  EXPECT_EQ(state("where is 'parse_config' used, and \"cfg\"?"),
            "LATEST STATE (exact, from the event record):\n"
            "· `parse_config` last seen: command grep -n parse_config src/cfg.py at step 16\n"
            "· last edit: ./src/foo.py at step 14\n"
            "· last edit: ./src/late.py at step 17\n"
            "· last edit: ./src/foo.py at step 20\n"
            "· tests: `test:pytest|tests/test_foo.py` went pass→fail at step 15\n"
            "· tests: `test:pytest|tests/test_foo.py` went fail→pass at step 21")
      << "a quoted term of three characters is ignored";
}

TEST_F(DigestTest, LatestStateNeverExceedsSixLines) {
  use_journal(fixture("state.jsonl"));
  // Quoted terms come before files: two hits for each of two terms make four lines, foo.py adds
  // two, and bar.py is cut although it has an edit at step 11.
  const std::string out = state("'pytest' and 'test_foo' in foo.py and bar.py", false);
  EXPECT_EQ(out,
            "LATEST STATE (exact, from the event record):\n"
            "· `pytest` last seen: test_run pytest tests/test_foo.py at step 15\n"
            "· `pytest` last seen: test_run pytest tests/test_foo.py at step 21\n"
            "· `test_foo` last seen: test_run pytest tests/test_foo.py at step 15\n"
            "· `test_foo` last seen: test_run pytest tests/test_foo.py at step 21\n"
            "· last edit to ./src/foo.py at step 14\n"
            "· last edit to ./src/foo.py at step 20");
}

TEST_F(DigestTest, TerseQuestionWithNothingNamedSaysNothing) {
  use_journal(fixture("state.jsonl"));
  // A verbose question that names nothing still lists recent edits. The terse form leaves those
  // out, so no line remains and the header goes too.
  EXPECT_EQ(state("how is the project going", false), "");
  EXPECT_EQ(state("what about README.md", false), "") << "not a listed extension";
}

TEST_F(DigestTest, FileNamedTwiceIsReportedTwice) {
  use_journal(fixture("state.jsonl"));
  const std::string once =
      "· as of step 12 — last edit to ./src/foo.py was at step 9\n"
      "  BRANCH: ./src/foo.py was modified again later at steps 14,20 — the state shown above is "
      "the literal as-of-step-12 value, not the final one.\n"
      "  ./src/foo.py at step 12 contains: def run():⏎    return 2⏎";
  // Repeated names are not merged, but the header appears once. Terse output still carries the
  // BRANCH line.
  EXPECT_EQ(state("foo.py, I mean foo.py, at step 12", false),
            "STATE AS OF STEP 12 (exact, replayed from the event record):\n" + once + "\n" + once);
}

TEST_F(DigestTest, UnfollowableRecordGivesTheEmptyText) {
  // The last edit before the step has no path and the question names no file.
  use_journal(
      R"({"ev": "file_edit", "at": "2025-01-01T00:00:01", "tid": "a", "new": "x", "step": 1})"
      "\n");
  EXPECT_EQ(state("what was the state at step 2"), "");
}

// ---- Causal evidence --------------------------------------------------------------------------

TEST_F(DigestTest, CausalDigestShowsTheLastThreeChangesWithTheirEdits) {
  use_journal(fixture("state.jsonl"));
  // Each change is paired with the nearest edit before it, whatever the file: 10 with 9, 15 with
  // 14 rather than 11, 21 with 20 rather than 17. The text after the dash is the edit's new text,
  // not the file.
  const std::string want =
      "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
      "· FIXED at step 10: `test:pytest|tests/test_foo.py` went fail→pass\n"
      "  ↳ last durable edit before it: [step 9] ./src/foo.py — return 2\n"
      "· BROKE at step 15: `test:pytest|tests/test_foo.py` went pass→fail\n"
      "  ↳ last durable edit before it: [step 14] ./src/foo.py — return 3\n"
      "· FIXED at step 21: `test:pytest|tests/test_foo.py` went fail→pass\n"
      "  ↳ last durable edit before it: [step 20] ./src/foo.py — return 4";
  EXPECT_EQ(causal("what fixed the failing test?"), want);
  EXPECT_EQ(causal("what fixed tests/test_api.py?"), want)
      << "a named file whose runs never changed falls back to every run";
}

TEST_F(DigestTest, CausalDigestWithoutEarlierEdits) {
  use_journal(fixture("causal.jsonl"));
  // Changes happen at steps 4, 5, 6 and 8, and the last three are kept. The only edit is at step
  // 7, so steps 5 and 6 get no edit line.
  EXPECT_EQ(causal("which change caused the regression"),
            "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
            "· FIXED at step 5: `cmd:npm test` went fail→pass\n"
            "· BROKE at step 6: `cmd:npm test` went pass→fail\n"
            "· FIXED at step 8: `cmd:npm test` went fail→pass\n"
            "  ↳ last durable edit before it: [step 7] handler — if (x && y) {⏎  retry();⏎}");
}

TEST_F(DigestTest, CausalDigestNeedsAVerdictChange) {
  use_journal(
      R"({"ev": "file_edit", "at": "2025-01-01T00:00:01", "tid": "a", "path": "./a.py", "old": "x", "new": "y", "step": 1})"
      "\n");
  // The journal holds an edit but no run, so no verdict can change, and the edit alone does not
  // produce a header.
  EXPECT_EQ(causal("what fixed it"), "");
  EXPECT_EQ(causal(""), "");
}

TEST_F(DigestTest, DigestsFollowTheJournalAsItGrowsAndIsReplaced) {
  const std::string all = fixture("causal.jsonl");
  // Splits the journal at its first edit record. The search relies on the fixture writing "ev" as
  // the first key with exactly this spacing.
  const size_t cut = all.find("{\"ev\": \"file_edit\"");
  // Must stop the test here: with npos, the later all.substr(cut) would throw.
  ASSERT_NE(cut, std::string::npos);
  use_journal(all.substr(0, cut));
  const std::string early = causal("which change caused the regression");
  EXPECT_EQ(early,
            "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n"
            "· BROKE at step 4: `cmd:npm test` went pass→fail\n"
            "· FIXED at step 5: `cmd:npm test` went fail→pass\n"
            "· BROKE at step 6: `cmd:npm test` went pass→fail");
  EXPECT_EQ(state("what is the current state of things").find("last edit"), std::string::npos);

  // Another writer appends the edit and the run after it.
  ASSERT_TRUE(files::append_locked(mem_dir_ + "/ledger.jsonl", all.substr(cut)));
  // No digest has read this directory before, so nothing kept from the shorter journal could
  // influence its answer.
  const std::string fresh_dir = tmp_.path("fresh/.talvoreen/memory");
  write_file(fresh_dir + "/ledger.jsonl", all);
  const std::string grown = causal("which change caused the regression");
  // The needle spans the line break, so the edit has to stand directly below the change it belongs
  // to.
  EXPECT_NE(grown.find("· FIXED at step 8: `cmd:npm test` went fail→pass\n  ↳ last durable edit before it: [step 7]"),
            std::string::npos);
  EXPECT_EQ(grown, _ledger_causal_digest(fresh_dir, "which change caused the regression"))
      << "the grown journal reads as the same journal read afresh";
  EXPECT_NE(state("what is the current state of things").find("· last edit: ? at step 7"),
            std::string::npos);

  // A journal put in its place whole: nothing of the one before is left.
  const std::string lpath = mem_dir_ + "/ledger.jsonl";
  ASSERT_TRUE(files::replace_atomically(lpath, all.substr(cut), files::unique_tmp_path(lpath), 0644));
  // Only the edit at step 7 and the run at step 8 are left. A single verdict has nothing to differ
  // from; had the earlier runs lingered, FIXED at step 8 would still appear.
  EXPECT_EQ(causal("which change caused the regression"), "");
}

// ---- Intent -----------------------------------------------------------------------------------

TEST(QueryIntent, FourSignalsInOrder) {
  // A fixed time makes "yesterday" mean the same day on every run.
  const auto now = timeutil::parse_iso("2025-03-07T12:00:00+00:00");
  const std::string q = "what broke src/app.py yesterday";
  // The expected window comes from the time parser itself, so the test checks that the classifier
  // passes it on unchanged, not which dates it holds.
  const auto window = scoring::_parse_time_window(q, now);
  ASSERT_TRUE(window);
  const Json intent = classify_query_intent(q, now);
  // Comparing dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(intent.dump(), Json({{"temporal", {window->first, window->second}},
                                 {"state", "historical"},
                                 {"causal", true},
                                 {"files", {"src/app.py"}}})
                               .dump());
  // "Which" alone is not causal: it takes wording such as "which change caused". Likewise "what
  // broke" above is causal while "still broken" is not. Historical is the answer when nothing
  // points to the present, even for an empty question.
  const struct {
    const char* q;
    const char* state;
    bool causal;
  } cases[] = {
      {"", "historical", false},
      {"What fixed the failing test", "historical", true},
      {"WHICH CHANGE CAUSED the regression", "historical", true},
      {"what is the root cause", "historical", true},
      {"which step ran the tests", "historical", false},
      {"which file was changed", "historical", false},
      {"is the build still broken", "current", false},
  };
  for (const auto& c : cases) {
    const Json got = classify_query_intent(c.q, now);
    EXPECT_EQ(got["state"], c.state) << c.q;
    EXPECT_EQ(got["causal"], c.causal) << c.q;
  }
  // Absent signals keep their keys: no time window gives null and no files an empty array, so a
  // reader finds all four keys.
  EXPECT_EQ(classify_query_intent("", now).dump(),
            R"({"temporal":null,"state":"historical","causal":false,"files":[]})");
}

}  // namespace
}  // namespace talvoreen::daemon
