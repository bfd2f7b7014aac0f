// First-seen evidence: question terms, candidates, earliest events and the discovery moment.
#include <gtest/gtest.h>

#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::DigestTest;
using testing::ev;

using Terms = std::vector<std::string>;

// Checks how a question is turned into search terms and how those are located in a journal. _terms
// splits the question and _FS_STOP removes common words; first_seen then combines quoted phrases
// with the remaining terms and finds the earliest event for each, the earliest output, and the
// first event showing enough of them together. render_first_seen turns that result into text. The
// tests write a journal, query it through a directory path, and inspect either the entries or the
// exact rendered block.
TEST(Terms, LowerCasedRunsOfPathCharactersInFirstOrder) {
  EXPECT_EQ(_terms("Fix ./src/App.py now"), (Terms{"fix", "./src/app.py", "now"}));
  // The hyphen separates words, and "ab", "cd" and "x" are too short to be terms. The accented
  // word gives none, and the repeated ab_c is kept once.
  EXPECT_EQ(_terms("ab cd-efg ab_c ab_c ÉTÉ x"), (Terms{"efg", "ab_c"}));
  EXPECT_TRUE(_terms("").empty());
}

TEST(Terms, StopWordsAreTheFullList) {
  // The exact size makes an added or removed stop word fail here, even one that the samples below
  // don't name.
  EXPECT_EQ(_FS_STOP.size(), 74u);
  for (const char* w : {"which", "trajectory", "the", "understanding", "message", "onto"}) {
    EXPECT_TRUE(_FS_STOP.contains(w)) << w;
  }
  EXPECT_FALSE(_FS_STOP.contains("error"));
}

class FirstSeenTest : public DigestTest {
 protected:
  // A record where the question's words show up at different depths.
  std::string cache_story() {
    // By number of events, eviction_limit is in 2 (steps 0 and 2), memory in 3 and spike in 4,
    // which fixes their order of rarity. Step 0 holds both "memory" and "spike", but in separate
    // fields and not side by side, so the phrase starts at step 1.
    return journal({
        ev(0, "file_edit",
           {{"tool", "Edit"}, {"path", "./src/cache.py"},
            {"old", "EVICTION_LIMIT = 32  # spike"}, {"new", "# memory cap\nEVICTION_LIMIT = 64"}}),
        ev(1, "file_view", {{"tool", "Read"}, {"path", "./src/cache.py"},
                            {"result", "memory spike noted"}}),
        ev(2, "command", {{"cmd", "python bench.py"}, {"result", "memory spike at eviction_limit"}}),
        ev(3, "test_run", {{"cmd", "pytest -q"}, {"result", "spike gone"}}),
    });
  }
};

TEST_F(FirstSeenTest, GoldenBlockWithRarestTermsPhrasesAndDiscovery) {
  const std::string dir = cache_story();
  // "spike" is the commonest term and falls outside k = 3 (one phrase, two terms).
  const FirstSeen found =
      first_seen(dir, "When did the agent first see the 'memory spike' near eviction_limit?", 3);
  // Step 1 is a file view, whose result is not an output, so "memory" and the phrase are first
  // observed at step 2. The discovery moment is step 0 because two of the three candidates,
  // eviction_limit and memory, are enough.
  EXPECT_EQ(render_first_seen(found),
            "## First evidence in the record (earliest step showing each term):\n"
            "· 'eviction_limit' first appears at [step 0] file_edit: ./src/cache.py — first "
            "OBSERVED in an output at [step 2]\n"
            "· 'memory' first appears at [step 0] file_edit: ./src/cache.py — first OBSERVED in "
            "an output at [step 2]\n"
            "· 'memory spike' first appears at [step 1] file_view: ./src/cache.py — first "
            "OBSERVED in an output at [step 2]\n"
            "· FIRST event showing these together (the discovery moment): [step 0] file_edit: "
            "./src/cache.py");
}

TEST_F(FirstSeenTest, DefaultKTakesTheCommonestTermToo) {
  // Without an explicit k there is room for the phrase and all three terms. The two words inside
  // the phrase still count as terms of their own.
  const FirstSeen found = first_seen(cache_story(), "the 'memory spike' near eviction_limit");
  std::vector<std::string> cands;
  for (const FirstSeenEntry& e : found.out) cands.push_back(e.candidate);
  EXPECT_EQ(cands, (Terms{"eviction_limit", "memory", "spike", "memory spike"}));
}

TEST_F(FirstSeenTest, NothingToLookForGivesNothing) {
  const std::string dir = cache_story();
  // These cover a question of stop words, an empty one, a null one, and a quoted phrase that is
  // too short. For each, the entries are empty, co is null and the rendering is an empty string
  // with no heading.
  for (const std::optional<std::string>& q : std::vector<std::optional<std::string>>{
           "what did the agent do first", "", std::nullopt, "'abc' then x"}) {
    const FirstSeen found = first_seen(dir, q);
    EXPECT_TRUE(found.out.empty());
    EXPECT_EQ(found.co, nullptr);
    EXPECT_EQ(render_first_seen(found), "");
  }
  EXPECT_EQ(render_first_seen(first_seen(empty_dir(), "eviction_limit")), "");

  // Stop words are no evidence even where the record holds them.
  const std::string wordy = journal({ev(0, "command", {{"cmd", "echo first agent output"}})});
  EXPECT_TRUE(first_seen(wordy, "What did the agent output first?").out.empty());
}

TEST_F(FirstSeenTest, ReasoningTurnsAreSkippedScaffoldingIsNot) {
  const std::string dir = journal({
      ev(0, "tool", {{"tool", "think"}, {"result", "maybe the flakiness is a deadlock"}}),
      ev(1, "file_edit", {{"tool", "Edit"}, {"path", "./dbg_tmp.py"}, {"old", "x"},
                          {"new", "print('scaffoldmark')"}, {"scaffold", 1}}),
  });
  // "deadlock" stands only in the think event, so skipping that event leaves no evidence.
  EXPECT_TRUE(first_seen(dir, "why the deadlock?").out.empty());
  // The edit is flagged with scaffold = 1 and is still found through its new text.
  const FirstSeen found = first_seen(dir, "where is scaffoldmark?");
  ASSERT_EQ(found.out.size(), 1u);
  EXPECT_EQ((*found.out[0].first)["step"], 1);
}

TEST_F(FirstSeenTest, OutputsCountOnlyForCommandsTestsAndTools) {
  const std::string dir = journal({
      ev(4, "inspect", {{"tool", "Grep"}, {"cmd", "grep"}, {"result", "segfault_here"}}),
      ev(5, "file_view", {{"tool", "Read"}, {"path", "./a.c"}, {"result", "segfault_here"}}),
      ev(6, "command", {{"cmd", "./run"}, {"result", "own_output_term"}}),
      ev(7, "tool", {{"tool", "Other"}, {"result", "segfault_here own_output_term"}}),
  });
  // The results of the inspect and file_view events are searched for a first appearance but not
  // taken as outputs. So segfault_here starts at step 4 and is first output at step 7, while
  // own_output_term has both at step 6. Two candidates must both be present, which first happens
  // at step 7.
  const FirstSeen found = first_seen(dir, "segfault_here own_output_term");
  ASSERT_EQ(found.out.size(), 2u);
  EXPECT_EQ(found.out[0].candidate, "segfault_here");
  EXPECT_EQ((*found.out[0].first)["step"], 4);
  EXPECT_EQ((*found.out[0].first_out)["step"], 7);
  EXPECT_EQ(found.out[1].candidate, "own_output_term");
  EXPECT_EQ((*found.out[1].first_out)["step"], 6);
  // Its first event is its first output: no OBSERVED suffix.
  EXPECT_EQ(render_first_seen(found),
            "## First evidence in the record (earliest step showing each term):\n"
            "· 'segfault_here' first appears at [step 4] inspect: grep — first OBSERVED in an "
            "output at [step 7]\n"
            "· 'own_output_term' first appears at [step 6] command: ./run\n"
            "· FIRST event showing these together (the discovery moment): [step 7] tool: Other");

  const std::string views_only = journal({
      ev(1, "file_view", {{"tool", "Read"}, {"path", "./a.c"}, {"result", "segfault_here"}}),
  });
  const FirstSeen viewed = first_seen(views_only, "segfault_here");
  ASSERT_EQ(viewed.out.size(), 1u);
  // A term seen only in a file view keeps its first event, but first_out stays null; callers must
  // check it before dereferencing.
  EXPECT_EQ(viewed.out[0].first_out, nullptr);
}

TEST_F(FirstSeenTest, EarliestStepWinsOverJournalOrder) {
  // Journal order follows "at"; the evidence follows the step numbers.
  const std::string dir = journal({
      ev(9, "command", {{"at", "2025-01-01T00:00:01"}, {"cmd", "echo needle_term"}}),
      ev(3, "command", {{"at", "2025-01-01T00:00:02"}, {"cmd", "cat needle_term"}}),
  });
  const FirstSeen found = first_seen(dir, "needle_term");
  ASSERT_EQ(found.out.size(), 1u);
  // Step 9 is earlier by timestamp and comes first in the file, yet step 3 is reported, both for
  // the term and for co.
  EXPECT_EQ((*found.out[0].first)["step"], 3);
  EXPECT_EQ((*found.co)["step"], 3);
}

TEST_F(FirstSeenTest, PhrasesRepeatAndRaiseTheNumberNeededTogether) {
  const std::string dir = journal({
      ev(0, "command", {{"cmd", "echo alpha beta"}}),
      ev(1, "command", {{"cmd", "echo alpha beta gamma"}}),
      ev(2, "command", {{"cmd", "echo alpha beta gamma delta"}}),
  });
  // Five phrases with k = 4: all five stay, no term is added, three are needed together (step
  // 0 shows only two of them).
  const FirstSeen five =
      first_seen(dir, "'alpha' 'beta' 'gamma' 'delta' 'gamma delta' epsilon_term echo_term");
  EXPECT_EQ(five.out.size(), 5u);
  // Step 1 shows alpha, beta and gamma, which makes the three needed of five.
  EXPECT_EQ((*five.co)["step"], 1);

  // A phrase quoted twice is two entries and counts twice: step 1 shows 'gamma' alone, which
  // already makes the two needed of three candidates.
  const FirstSeen twice = first_seen(dir, "'gamma' or ‘gamma’ with \"delta\"", 3);
  ASSERT_EQ(twice.out.size(), 3u);
  EXPECT_EQ(twice.out[0].candidate, "gamma");
  EXPECT_EQ(twice.out[1].candidate, "gamma");
  EXPECT_EQ(twice.out[2].candidate, "delta");
  EXPECT_EQ((*twice.co)["step"], 1);

  // One candidate: it alone is enough.
  const FirstSeen one = first_seen(dir, "where is delta?");
  // "where" is a stop word, which leaves delta as the only candidate; it first appears at step 2.
  ASSERT_EQ(one.out.size(), 1u);
  EXPECT_EQ((*one.co)["step"], 2);
}

TEST_F(FirstSeenTest, PhraseQuotesAndLengths) {
  // Hyphens make no question term, so only the phrase can find them.
  const std::string dir = journal({
      ev(0, "command", {{"cmd", "echo abc abcd " + std::string(81, '-')}}),
  });
  struct Case {
    std::string q;
    size_t entries;
  };
  // A phrase needs 4 to 80 characters, both ends included. The opening and closing quotes need not
  // be of the same kind, and ABCD matches abcd. The unquoted route adds nothing for abc although
  // the record holds it, and abcd gives one entry, not a second one as a term.
  const Case cases[] = {
      {"'abc'", 0},
      {"'abcd'", 1},
      {"'abcd\u2019", 1},
      {"\u2018ABCD\"", 1},
      {"'" + std::string(81, '-') + "'", 0},
      {"'" + std::string(80, '-') + "'", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(first_seen(dir, c.q).out.size(), c.entries) << c.q;
}

TEST_F(FirstSeenTest, OnlyTheLatest4000EventsAreRead) {
  // With 4001 events in the journal, the marker at step 0 falls just outside the window of 4000.
  std::vector<Json> lines{ev(0, "command", {{"cmd", "echo ancient_marker"}})};
  for (int i = 1; i <= 4000; ++i) lines.push_back(ev(i, "command", {{"cmd", "echo filler"}}));
  EXPECT_TRUE(first_seen(journal(lines), "ancient_marker").out.empty());
}

TEST(RenderFirstSeen, ListFormCutsAndMissingOutputs) {
  // Events are held as shared pointers to const Json, so the hand-made ones are wrapped the same
  // way.
  const auto e = [](Json fields) { return std::make_shared<const Json>(std::move(fields)); };
  const std::string long_cmd(130, 'c');
  // Neither entry gets an OBSERVED suffix: the first has no output, and the second has its output
  // at the same step 3. Those two events are separate objects, so the comparison has to go by step
  // and not by pointer.
  const std::vector<FirstSeenEntry> pairs{
      {"one", e({{"step", 2}, {"ev", "command"}, {"cmd", long_cmd}}), nullptr},
      {"two", e({{"step", 3}, {"ev", "file_view"}, {"path", "./p"}}),
       e({{"step", 3}, {"ev", "command"}})},
  };
  // The 130-character command is cut to 100 in an entry line, while the discovery line below
  // allows 120.
  EXPECT_EQ(render_first_seen(pairs),
            "## First evidence in the record (earliest step showing each term):\n"
            "· 'one' first appears at [step 2] command: " + std::string(100, 'c') + "\n"
            "· 'two' first appears at [step 3] file_view: ./p");
  // With no entries but a co event, the heading and the discovery line are still printed.
  EXPECT_EQ(render_first_seen(FirstSeen{{}, e({{"step", 5}, {"ev", "command"}, {"cmd", long_cmd}})}),
            "## First evidence in the record (earliest step showing each term):\n"
            "· FIRST event showing these together (the discovery moment): [step 5] command: " +
                std::string(120, 'c'));
  EXPECT_EQ(render_first_seen(std::vector<FirstSeenEntry>{}), "");
}

}  // namespace
}  // namespace talvoreen::event_journal
