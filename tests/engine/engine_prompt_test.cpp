// Prompt retrieval over small hand-made memories and journals: the cut to the context size, the
// lexical supplement, the present-state filter, the journal digests and activity block, the
// budget of the prepended evidence, and the records left behind.
#include <gtest/gtest.h>

#include "engine/daemon_settings.hpp"
#include "engine/ledger_digests.hpp"
#include "engine/prompt_fixture.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_search.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Each test stores a few short entries in the project's and the user's memory, sometimes puts a
// journal beside them, and checks the text that retrieve returns. use_words sets the vocabulary of
// the embedder, so a test decides which entries the ranking can tell apart; identifiers left out
// of it, such as kappa_word, are there for the search by shared words. Evidence from the journal
// stands before the block of memories, and ring() shows what a retrieval has recorded. The last
// test calls the extraction of identifiers directly, without any memory.
constexpr const char* kActivity = "## Relevant recorded activity";

// The journal is in place and the question asks for a cause, so the empty result shows that
// recorded events alone give no context here while no memory is stored.
TEST_F(PromptTest, NothingStoredGivesNothingAndRecordsNothing) {
  use_words({"alpha"});
  use_journal("ledger_digests/causal.jsonl");
  EXPECT_EQ(retrieve("what fixed the npm test"), "");
  EXPECT_TRUE(ring().empty());
}

// The question shares a vocabulary word with the first entry only, yet all three entries come
// back: with so few, the ranking sets the order and drops none. The core leads as plain text,
// without bullet, date or id.
TEST_F(PromptTest, GoldenBlockWithItsRecords) {
  use_words({"deploy", "cache"});
  write_core(project_dir(), "Project core: a web shop.");
  const std::string deploy = add(project_dir(), "deploy runs make ship");
  const std::string cache = add(project_dir(), "the cache is redis");
  const std::string user = add(user_dir(), "user likes short answers");
  EXPECT_EQ(retrieve("how do we deploy"),
            "Project core: a web shop.\n"
            "\u2022 [June 1, 2025] deploy runs make ship [m:" + deploy + "]\n"
            "\u2022 [June 1, 2025] the cache is redis [m:" + cache + "]\n"
            "\u2022 [June 1, 2025] user likes short answers [m:" + user + "]");
  const auto records = ring();
  // One retrieval leaves one record. It holds three ids for the four lines shown, because the core
  // has none, and the best match is at index 0.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ws"], "ws");
  EXPECT_EQ(records[0]["ids"].size(), 3u);
  EXPECT_EQ(records[0]["ids"][0], deploy);
  EXPECT_FALSE(file_lines(fact_vault::jsonl_path(project_dir())).empty());
}

// Without a ranking (no embedder, or an empty query) the plain selection's order and budget
// serve, written in the lines of a ranked block: each ends with its id, as the prompt hook's
// header tells the agent, and shows the change note that the header explains. Nothing is recorded.
TEST_F(PromptTest, WithoutARankingThePlainSelectionComesInRankedLinesUnrecorded) {
  write_core(project_dir(), "core");
  const std::string deploy = add(project_dir(), "deploy runs make ship", {{"type", "procedural"}});
  // Two fields change this line: the polarity puts the warning sign and AVOID before the text, and
  // code_changed adds the request to verify between the text and the id.
  const std::string avoid =
      add(project_dir(), "never force-push main", {{"polarity", "avoid"}, {"code_changed", true}});
  // Pinning moves this entry to the front, ahead of the project's entries, although it was stored
  // last and belongs to the user.
  const std::string pinned = add(user_dir(), "user likes short answers", {{"pinned", true}});
  const std::string want =
      "core\n"
      "\u2022 [June 1, 2025] user likes short answers [m:" + pinned + "]\n"
      "\u2022 [June 1, 2025] \u26a0\ufe0f AVOID: never force-push main (code changed since \u2014 verify) [m:" +
      avoid + "]\n"
      "\u25b8 [June 1, 2025] deploy runs make ship [m:" + deploy + "]";
  EXPECT_EQ(retrieve("deploy", 300), want);
  // The call above ran with no embedder. From here on there is one, so the empty query alone keeps
  // the ranking out, and the same text must come back.
  use_words({"deploy"});
  EXPECT_EQ(retrieve("", 300), want);
  // The budget counts the lines as shown: exactly enough for the first two leaves out the third.
  const std::string head = want.substr(0, want.find("\n\u25b8"));
  EXPECT_EQ(retrieve("", static_cast<int64_t>(text::length(head)) + 1), head);
  EXPECT_TRUE(ring().empty());
}

// What bounds the block, as the README tells it: with a vector for the prompt, 12 ranked entries
// and up to 6 that share its words; without one, only the character budget, however many
// entries that holds.
TEST_F(PromptTest, TheBlockIsBoundedByCountWithAVectorAndByTheBudgetAlone) {
  // Each entry holds alpha for the ranking and kappa_word for the search by words, so with 200 of
  // them neither way runs out of candidates before it reaches its limit.
  for (int i = 0; i < 200; ++i) add(project_dir(), "alpha note number " + std::to_string(i) + " kappa_word");
  const auto lines = [](const std::string& block) { return count_of(block, "\u2022 ["); };
  const std::string unranked = retrieve("", fact_vault::DEFAULT_BUDGET);
  EXPECT_GT(lines(unranked), 18u);
  EXPECT_LE(text::length(unranked), static_cast<size_t>(fact_vault::DEFAULT_BUDGET));
  // The lower bound shows that the budget ended the block and not some count: less than 80 may be
  // left unused.
  EXPECT_GT(text::length(unranked), static_cast<size_t>(fact_vault::DEFAULT_BUDGET) - 80);
  use_words({"alpha"});
  // The budget is the one that held more than 18 lines above, so here the counts end the block
  // first: 12 ranked and 6 by words make 18.
  EXPECT_EQ(lines(retrieve("alpha kappa_word", fact_vault::DEFAULT_BUDGET)), 18u);
}

TEST_F(PromptTest, LexicalMatchesLeadTheCompactPool) {
  use_words({"alpha"});
  // Hits of the query's words, not "alpha": gamma_one, delta_two, omega/path.py; "which" and
  // "file" are stop words and "abc" is too short.
  const std::vector<std::pair<std::string, int>> lexical = {
      {"one gamma_one here", 1},           {"gamma_one and delta_two", 2},
      {"which file abc", 0},               {"delta_two gamma_one omega/path.py", 3},
      {"delta_two only", 1},               {"gamma_one again", 1},
      {"GAMMA_ONE shouted", 1},            {"gamma_one late", 1},
      {"omega/path.py alone", 1},          {"delta_two with omega/path.py", 2},
  };
  // The order of storing matters because it settles ties. Of the two texts with two hits, the one
  // with gamma_one and delta_two was stored first and so must be shown first.
  for (const auto& [text, hits] : lexical) add(project_dir(), text);
  // Eight entries are two more than the six ranked places of the compact pool, so the count at the
  // end tests a real cut.
  for (int i = 0; i < 8; ++i) add(project_dir(), "alpha ranked " + std::to_string(i));
  const std::string out =
      retrieve("alpha gamma_one delta_two omega/path.py which file abc", 6000, "compact");
  // Most hits first, ties in the entries' order; only six; then the six ranked entries.
  const std::vector<std::string> order = {"delta_two gamma_one omega/path.py", "gamma_one and delta_two",
                                          "delta_two with omega/path.py",      "one gamma_one here",
                                          "delta_two only",                    "gamma_one again"};
  // Starting from 0 with a strict comparison works because each line opens with its bullet and
  // date, so no entry's text can stand at position 0.
  size_t last = 0;
  for (const auto& text : order) {
    const size_t pos = at(out, text);
    // A missing text gives npos, the largest size_t, which would pass the comparison below; hence
    // the check that stops the test first.
    ASSERT_NE(pos, std::string::npos) << text;
    EXPECT_GT(pos, last) << text;
    last = pos;
  }
  // One text with three hits and two with two hits take three of the six places. The other three
  // go to the first one-hit texts in stored order, and this one is the fourth of those.
  EXPECT_EQ(at(out, "GAMMA_ONE shouted"), std::string::npos) << "the seventh match is left out";
  EXPECT_EQ(at(out, "which file abc"), std::string::npos);
  // npos would pass here as well; the count on the next line proves that the ranked entries are
  // present.
  EXPECT_GT(at(out, "alpha ranked"), last);
  EXPECT_EQ(count_of(out, "alpha ranked"), 6u);
  EXPECT_EQ(count_of(out, "\u2022 ["), 12u);
}

TEST_F(PromptTest, LexicalMatchesFollowTheStoredEntries) {
  use_words({"alpha"});
  // These entries fill the six ranked places of the compact pool, so an entry without alpha has to
  // come in by its words.
  for (int i = 0; i < 8; ++i) add(project_dir(), "alpha ranked " + std::to_string(i));
  add(project_dir(), "kappa_word early");
  const std::string before = retrieve("alpha kappa_word", 6000, "compact");
  EXPECT_NE(at(before, "kappa_word early"), std::string::npos);
  // An entry stored after a retrieval is searched by the next one.
  add(project_dir(), "KAPPA_WORD late");
  // The entry is in capitals and the query is not, so this also needs a match that ignores case.
  EXPECT_NE(at(retrieve("alpha kappa_word", 6000, "compact"), "KAPPA_WORD late"), std::string::npos);
}

TEST_F(PromptTest, LexicalMatchesStayWithinOneTextAndFollowNewEntries) {
  use_words({"zed"});  // too short to be a query word: only the ranking sees it
  // This entry and the next are stored one after the other on purpose: if the texts were joined
  // without a border, kappa and _cfg would together read as the query word kappa_cfg, and both
  // entries would be matched wrongly.
  add(project_dir(), "this one ends with kappa");
  add(project_dir(), "_cfg begins this one");
  // Lowercasing the first letter can change the length of the text. A search that found a position
  // in lowercase text and mapped it back by the original lengths could then name the wrong entry.
  add(project_dir(), "\u0130STANBUL \u00c9T\u00c9 first, then LAMBDA_CFG");
  for (int i = 0; i < 8; ++i) add(project_dir(), "zed ranked " + std::to_string(i));
  const std::string query = "zed kappa_cfg lambda_cfg";
  const std::string before = retrieve(query, 6000, "compact");
  EXPECT_EQ(at(before, "ends with kappa"), std::string::npos);
  EXPECT_EQ(at(before, "_cfg begins"), std::string::npos);
  // A missing entry gives npos, which is less than nothing, so this check proves both that the
  // match is shown and that it stands before the ranked entries.
  EXPECT_LT(at(before, "then LAMBDA_CFG"), at(before, "zed ranked"));
  // The texts searched are those of the current entries, not of the first prompt's.
  add(project_dir(), "a new kappa_cfg fact");
  const std::string after = retrieve(query, 6000, "compact");
  EXPECT_LT(at(after, "a new kappa_cfg fact"), at(after, "zed ranked")) << after;
  EXPECT_LT(at(after, "then LAMBDA_CFG"), at(after, "zed ranked"));
}

// The entry is found in two ways, by alpha in the ranking and by zeta_cfg among the query's words,
// and the two finds must become one line.
TEST_F(PromptTest, RankedEntryIsNeverAddedTwice) {
  use_words({"alpha"});
  add(project_dir(), "alpha zeta_cfg ranked and lexical");
  EXPECT_EQ(count_of(retrieve("alpha zeta_cfg"), "alpha zeta_cfg ranked and lexical"), 1u);
}

TEST_F(PromptTest, PresentStateQuestionsShowNoSessionSummary) {
  use_words({"alpha"});
  // Either mark alone makes a session summary: the subject, or the tag.
  const Json by_subject = {{"subject", "session:ws:2025-05-30"}};
  const Json by_tag = {{"subject", "deploy"}, {"tags", {"session-summary"}}};
  add(project_dir(), "alpha session summary ranked by subject", by_subject);
  add(project_dir(), "alpha session summary ranked by tag", by_tag);
  // These two lack alpha and are meant for the search by words, so that the filter is tested on
  // both ways into the block.
  add(project_dir(), "widget_cfg session summary lexical by subject", by_subject);
  add(project_dir(), "widget_cfg session summary lexical by tag", by_tag);
  // A near miss on both marks: the subject starts with session but has no colon after it, and the
  // tag is only a part of session-summary. A looser test would drop this plain fact.
  add(project_dir(), "alpha plain fact", {{"subject", "sessions"}, {"tags", {"session"}}});
  const std::string now = retrieve("what is the current state of alpha widget_cfg");
  EXPECT_EQ(at(now, "session summary"), std::string::npos) << now;
  EXPECT_NE(at(now, "alpha plain fact"), std::string::npos);
  // The same entries are asked for with a question about the past. Their return proves that the
  // question kept them out above, and not a lack of matches.
  const std::string then = retrieve("what happened to alpha widget_cfg");
  for (const char* text : {"alpha session summary ranked by subject", "alpha session summary ranked by tag",
                           "widget_cfg session summary lexical by subject",
                           "widget_cfg session summary lexical by tag"}) {
    EXPECT_NE(at(then, text), std::string::npos) << text << "\n" << then;
  }
}

// ---- Journal evidence ---------------------------------------------------------------------------

TEST_F(PromptTest, DigestChosenByTheQuestion) {
  use_words({"foo"});
  add(project_dir(), "foo fact");
  use_journal("ledger_digests/state.jsonl");
  const std::string dir = project_dir();
  // The bare file name expects the digest made with false, the questions about a step or the
  // current state the one made with true. An empty digest means that no state digest may lead the
  // answer: step12 without a space does not count as naming a step.
  const struct {
    std::string q;
    std::string digest;
  } cases[] = {
      {"foo.py", _ledger_state_digest(dir, "foo.py", false)},
      {"what did foo contain at step 12", _ledger_state_digest(dir, "what did foo contain at step 12", true)},
      {"what is the current state of foo", _ledger_state_digest(dir, "what is the current state of foo", true)},
      {"what did foo contain at step12", ""},
      {"tell me about foo", ""},
  };
  for (const auto& c : cases) {
    const std::string out = retrieve(c.q);
    if (c.digest.empty()) {
      // rfind from position 0 can match only at the very start, so this gives npos unless the
      // answer opens with STATE.
      EXPECT_EQ(out.rfind("STATE", 0), std::string::npos) << c.q;
      continue;
    }
    // The 2 stands for the blank line between the digest and the memories.
    EXPECT_EQ(out.substr(0, c.digest.size() + 2), c.digest + "\n\n") << c.q;
  }
  EXPECT_NE(_ledger_state_digest(dir, "foo.py", false), _ledger_state_digest(dir, "foo.py", true))
      << "the cases must tell verbose from terse";
}

TEST_F(PromptTest, CausalAndFirstSeenDigestsJoinAndKeepTheStateDigestOut) {
  use_words({"npm"});
  add(project_dir(), "npm test is the suite");
  use_journal("prompt/causal_seen.jsonl");
  const std::string q = "what fixed the npm test failure first shown as token_expired";
  // The expected text comes from the digest functions themselves, so the test pins which digests
  // are chosen and how they are joined, not their wording.
  const std::string causal = _ledger_causal_digest(project_dir(), q);
  const std::string seen =
      event_journal::render_first_seen(event_journal::first_seen(project_dir(), q));
  // Both digests need some text, or the prefix compared below would not show two of them joined in
  // order.
  ASSERT_FALSE(causal.empty());
  ASSERT_FALSE(seen.empty());
  const std::string out = retrieve(q);
  // The 4 is two separators of two newlines each: one between the digests and one before the
  // memories.
  EXPECT_EQ(out.substr(0, causal.size() + seen.size() + 4), causal + "\n\n" + seen + "\n\n");
  EXPECT_EQ(at(out, "STATE AS OF"), std::string::npos);
  EXPECT_NE(at(out, "npm test is the suite"), std::string::npos);
}

TEST_F(PromptTest, EvidenceAndBlockAreCutToTheBudgetInCodePoints) {
  use_words({"foo"});
  // The accented letters take two bytes each in UTF-8, so a count of bytes would give another
  // length than a count of code points. Pinning makes the block longer than the budget, which
  // gives the cut something to remove.
  for (int i = 0; i < 4; ++i) add(project_dir(), "foo pinned \u00e9l\u00e8ve " + std::to_string(i), {{"pinned", true}});
  use_journal("ledger_digests/state.jsonl");
  const std::string q = "foo.py";
  const std::string digest = _ledger_state_digest(project_dir(), q, false);
  const int64_t budget = 40;
  const std::string out = retrieve(q, budget);
  // The sum is the digest, 2 for the blank line and 40 for the block. The digest is thus not paid
  // for out of the budget; only the memories after it are cut.
  EXPECT_EQ(text::length(out), text::length(digest) + 2 + budget) << "pinned entries pass the budget";
  EXPECT_EQ(out.rfind(digest + "\n\n", 0), 0u);
  // Without evidence the block is returned whole.
  const std::string plain = retrieve("foo pinned", budget);
  EXPECT_GT(text::length(plain), static_cast<size_t>(budget));
}

TEST_F(PromptTest, ActivityBlockOnlyWhenEventRecallIsOn) {
  use_words({"npm", "test"});
  add(project_dir(), "npm test is the suite");
  use_journal("ledger_digests/causal.jsonl");
  EXPECT_EQ(at(retrieve("npm test handler"), kActivity), std::string::npos);
  // Another value than 1 must leave the recall off, even one that reads as consent.
  env_.set("TALVOREEN_EVENT_RECALL", "yes");
  EXPECT_EQ(at(retrieve("npm test handler"), kActivity), std::string::npos);
  env_.set("TALVOREEN_EVENT_RECALL", "1");
  const std::string out = retrieve("npm test handler");
  EXPECT_EQ(out.rfind(kActivity, 0), 0u);
  EXPECT_NE(at(out, "npm test is the suite"), std::string::npos);
  EXPECT_FALSE(file_lines(event_search::index_path(project_dir())).empty())
      << "the journal's events were indexed for the search by meaning";
}

TEST_F(PromptTest, SemanticEventsAddAtMostFiveNewOnes) {
  use_words({"zzz"});
  add(project_dir(), "zzz fact");
  std::string journal;
  // The counter is also the last digit of the time, which stays valid only while it has a single
  // digit.
  for (int i = 1; i <= 8; ++i) {
    journal += Json{{"ev", "command"}, {"at", "2025-04-02T09:00:0" + std::to_string(i)},
                    {"tool", "Bash"}, {"ok", true}, {"tid", "t" + std::to_string(i)},
                    {"cmd", "echo zzz " + std::to_string(i)}, {"step", i}}
                   .dump() +
               "\n";
  }
  talvoreen::testing::write_file(event_journal::ledger_path(project_dir()), journal);
  env_.set("TALVOREEN_EVENT_RECALL", "1");
  // "qqqq" is in no event: nothing is relevant by its words, and every event is as near by meaning.
  use_words({"qqqq", "zzz"});
  const std::string out = retrieve("qqqq");
  EXPECT_EQ(out.rfind(kActivity, 0), 0u);
  // Eight events are equally near, so five shows a limit and not a lack of events. The stored
  // entry has no echo in its text and cannot add to the count.
  EXPECT_EQ(count_of(out, "echo zzz"), 5u);
}

TEST_F(PromptTest, BrokenJournalCostsOnlyTheEvidence) {
  use_words({"foo"});
  add(project_dir(), "foo fact");
  // A directory stands where the journal file belongs, so the path exists but cannot be read as a
  // file. The question asks for the current state and the recall is on, so both kinds of evidence
  // are wanted.
  std::filesystem::create_directories(event_journal::ledger_path(project_dir()));  // unreadable
  env_.set("TALVOREEN_EVENT_RECALL", "1");
  const std::string out = retrieve("what is the current state of foo.py");
  // The bullet must be the very first thing: no heading or blank line of the failed evidence may
  // remain before it.
  EXPECT_EQ(out.rfind("\u2022 [June 1, 2025] foo fact", 0), 0u);
  EXPECT_EQ(ring().size(), 1u);
}

// ---- Missing identifiers --------------------------------------------------------------------------

TEST(MissingQueryIds, TokensLessStopWordsNotInTheContext) {
  // The cases fix what a token is. It starts at a letter, so 123abcd gives abcd, and four
  // characters are enough while abc and the ab of 12ab are too short. Slash, dot and underscore
  // stay inside a token, but a hyphen ends it. Results are in lowercase, and the context is
  // compared without regard to case; with no context, nothing is taken away.
  const struct {
    const char* query;
    std::optional<std::string_view> ctx;
    std::set<std::string> want;
  } cases[] = {
      {"which file holds ZETA_cfg and alpha.py?", "nothing here", {"zeta_cfg", "alpha.py", "holds"}},
      {"which file holds ZETA_cfg", "the ZETA_CFG setting HOLDS", {}},
      {"which test file is used", "x", {}},
      {"abc de 12345", std::nullopt, {}},
      {"123abcd and 12ab", std::nullopt, {"abcd"}},
      {"src/app/main.py-runner", "", {"src/app/main.py", "runner"}},
      {"beta_mod", std::nullopt, {"beta_mod"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryEngine::_missing_query_ids(c.query, c.ctx), c.want) << c.query;
}

}  // namespace
}  // namespace talvoreen::daemon
