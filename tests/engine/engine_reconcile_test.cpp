// Reconciliation of candidate facts with close stored facts: which pairs reach the extractor (the
// stand-in, scripted), how its decisions are read, and what they change.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "engine/engine_extraction_support.hpp"
#include "engine/engine_memory_fixture.hpp"
#include "models/llm_templates.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using model_runtime::Embedding;

// The last axis, 7, is taken by the remainder in near(), so entries and candidates placed with
// axis() have to stay on axes 0 to 6.
constexpr size_t kDims = 8;

// A unit vector along axis `axis`.
Embedding axis(size_t axis) {
  Embedding v(kDims, 0.0);
  v[axis] = 1.0;
  return v;
}

// A vector whose cosine with axis `toward` is `sim`, the rest along the last axis, which no
// stored entry uses.
Embedding near(size_t toward, double sim) {
  // For sim 0.7 this gives 0.7 on `toward` and sqrt(1 - 0.49), about 0.714, on the last axis, so
  // the length is 1 and the cosine is exactly what was asked for. `toward` must not be the last
  // axis, or the second assignment overwrites the first, and sim has to lie within -1 and 1, or
  // the root is NaN.
  Embedding v(kDims, 0.0);
  v[toward] = sim;
  v[kDims - 1] = std::sqrt(1.0 - sim * sim);
  return v;
}

// Replaces the engine's embedder with a lookup in a table keyed by text, so a test picks the
// similarity of two texts by the vectors it registers and the wording plays no part.
class EngineReconcile : public WithScriptedExtractor<MemoryEngineTest> {
 protected:
  EngineReconcile() {
    engine_->_embedder.store(std::make_shared<const Embedder>(
        [this](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
          std::lock_guard lock(mu_);
          std::vector<Embedding> out;
          for (const auto& t : texts) {
            // One failing text fails the whole batch, including the texts embedded before it.
            if (failing_.contains(t)) return std::nullopt;
            const auto it = table_.find(t);
            // A text nobody registered gets the zero vector, whose dot product with every other
            // vector is 0, rather than an error.
            out.push_back(it == table_.end() ? Embedding(kDims, 0.0) : it->second);
          }
          return out;
        }));
  }

  // Stores a current entry of the project with its vector; returns its id.
  std::string stored(const std::string& id, const std::string& text, const Embedding& vec,
                     const Json& extra = Json::object()) {
    Json e = fact_vault::new_entry(text);
    e["id"] = id;
    // Entries start without a salience so that tests can reach the default for an absent one.
    // `extra` is merged afterwards and can put a salience back.
    e.erase("salience");
    e.update(extra);
    EXPECT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(proj_dir_), e));
    // The vector belongs to the text, not to the id: two entries with the same text would share
    // the vector registered last.
    vector_of(text, vec);
    return id;
  }
  Json candidate(const std::string& text, const Embedding& vec, const Json& extra = Json::object()) {
    vector_of(text, vec);
    Json c = {{"text", text}, {"type", "semantic"}};
    // Merged last, so `extra` can replace the type as well as add fields such as `supersedes` or
    // `salience`.
    c.update(extra);
    return c;
  }
  void vector_of(const std::string& text, const Embedding& vec) {
    std::lock_guard lock(mu_);
    table_[text] = vec;
  }
  // Any embedding call that holds `text` fails.
  void fail_embedding_of(const std::string& text) {
    std::lock_guard lock(mu_);
    failing_.insert(text);
  }

  // Reconciles with a running extractor that answers `reply`.
  int64_t reconcile(std::vector<Json>& candidates, const std::string& reply) {
    script({{"default", reply}});
    warm();
    // The candidates are edited in place. The result counts confirms: the tests below get 1 and 2
    // for confirmed pairs and 0 for updates.
    return engine_->_reconcile_candidates("ws", root_, candidates);
  }
  // Reconciliation that leaves the candidates exactly as given and asks no model.
  void expect_untouched(std::vector<Json> cands, const std::string& reply) {
    const auto before = cands;
    EXPECT_EQ(reconcile(cands, reply), 0);
    EXPECT_EQ(cands, before);
    EXPECT_TRUE(chats().empty());
  }
  std::vector<Json> salience_lines() {
    std::vector<Json> out;
    // Reads the raw log, because a raised salience is appended as a line of its own; entry_now()
    // shows the same change merged into the entry.
    for (const Json& l : json_lines(fact_vault::jsonl_path(proj_dir_))) {
      if (l.contains("set_salience")) out.push_back(l);
    }
    return out;
  }
  Json entry_now(const std::string& id) {
    const fact_vault::EntryListPtr entries =
        fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_));
    for (const auto& e : *entries) {
      // Returns a copy, so the result stays valid after the loaded list is released. An id that is
      // not found gives a null Json.
      if ((*e)["id"] == id) return *e;
    }
    return nullptr;
  }

  std::mutex mu_;  // guards the embedder's table and counts
  std::map<std::string, Embedding> table_;
  std::set<std::string> failing_;
};

TEST_F(EngineReconcile, WithoutStoredFactsTheCandidatesStayAsTheyAre) {
  expect_untouched({}, "[]");
  // The reply would confirm pair 0, but with no stored fact there is no pair 0, and the model is
  // not even asked.
  expect_untouched({candidate("Builds use make.", axis(0))}, R"([{"i": 0, "op": "confirm"}])");
}

TEST_F(EngineReconcile, WithoutAnEmbedderOrARunningExtractorNothingIsCompared) {
  stored("e-make", "Builds use make.", axis(0));
  // At 0.7 this pair would be sent to the extractor, as the later tests show, so an unchanged
  // candidate means that the comparison was skipped.
  std::vector<Json> cands = {candidate("Builds use GNU make.", near(0, 0.7))};
  const auto before = cands;

  // The extractor is not running, and reconciliation never starts it.
  EXPECT_EQ(engine_->_reconcile_candidates("ws", root_, cands), 0);
  EXPECT_EQ(cands, before);
  EXPECT_EQ(machine_->spawns.load(), 0);

  // No embedder: its server starts loading in the background.
  warm();
  // The extractor is running by now, which leaves the missing embedder as the one thing that stops
  // the comparison.
  engine_->_embedder.store(nullptr);
  use_embed_files();
  EXPECT_EQ(engine_->_reconcile_candidates("ws", root_, cands), 0);
  EXPECT_EQ(cands, before);
  EXPECT_TRUE(settled("embed"));
  EXPECT_TRUE(engine_->_model_state("embed")->get().proc);
  EXPECT_TRUE(chats().empty());
}

TEST_F(EngineReconcile, AFailedCandidateEmbeddingComparesNothing) {
  stored("e-make", "Builds use make.", axis(0));
  fail_embedding_of("Builds use GNU make.");
  expect_untouched({candidate("Builds use GNU make.", near(0, 0.7))}, R"([{"i": 0, "op": "confirm"}])");
}

TEST_F(EngineReconcile, OnlyCloseButNotDuplicateMatchesArePairedInOnePrompt) {
  stored("e-make", "Builds use make.", axis(0));
  stored("e-ci", "CI runs on every push.", axis(1));
  // Exact similarities: 3/5 = 0.6 and 43/50 = 0.86 (the vectors' lengths are whole numbers).
  std::vector<Json> cands = {
      candidate("at 0.6", {3, 0, 0, 0, 0, 4, 0, 0}),
      candidate("at 0.86", {43, 0, 0, 0, 0, 25, 5, 1}),
      candidate("at 0.59", near(0, 0.59)),
      candidate("at 0.7 but decided", near(1, 0.7), {{"supersedes", "e-other"}}),
      candidate("at 0.7", near(1, 0.7)),
  };
  // Two of the five qualify. The lower bound of 0.6 is inclusive, 0.86 already counts as a
  // duplicate, 0.59 is too far away, and the candidate that has a `supersedes` needs no further
  // decision.
  const auto before = cands;
  EXPECT_EQ(reconcile(cands, "These facts look related, but I cannot say more."), 0);
  EXPECT_EQ(cands, before);  // prose decides nothing: every pair is separate
  EXPECT_TRUE(salience_lines().empty());

  const auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  // The numbers count pairs, not candidates: "at 0.7" is the fifth candidate but pair 1. An "i" in
  // the reply therefore has to be mapped back through the list of pairs.
  EXPECT_EQ(prompt_of(sent[0]), std::string(llm_templates::RECONCILE_PROMPT) +
                                    "\n\n0. NEW: at 0.6\n   EXISTING: Builds use make.\n"
                                    "1. NEW: at 0.7\n   EXISTING: CI runs on every push.");
  EXPECT_EQ(sent[0]["max_tokens"], 800);
}

TEST_F(EngineReconcile, AConfirmRaisesTheStoredSalienceAndDropsTheCandidate) {
  stored("e-make", "Builds use make.", axis(0));
  std::vector<Json> cands = {candidate("Builds use GNU make.", near(0, 0.7)),
                             candidate("Something unrelated.", axis(5))};
  // The array is found behind leading prose, and the op is read without regard to case or
  // surrounding spaces.
  EXPECT_EQ(reconcile(cands, R"(Decisions: [{"i": 0, "op": "  Confirm "}])"), 1);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0]["text"], "Something unrelated.");
  const auto lines = salience_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["set_salience"], "e-make");
  EXPECT_DOUBLE_EQ(lines[0]["value"].get<double>(), 0.58);  // 0.5 when absent, plus 0.08
  // The appended line takes effect when the entries are loaded.
  EXPECT_DOUBLE_EQ(entry_now("e-make")["salience"].get<double>(), 0.58);
}

TEST_F(EngineReconcile, TwoConfirmsOfOneEntryEachStartFromItsStoredSalience) {
  stored("e-make", "Builds use make.", axis(0), {{"salience", 0.95}});
  std::vector<Json> cands = {candidate("Builds use GNU make.", near(0, 0.7)),
                             candidate("make builds it.", near(0, 0.65))};
  // 0.95 + 0.08 = 1.03, so both lines hold the cap. Confirms of one entry are not merged: each
  // drops its own candidate, counts once and writes a line.
  EXPECT_EQ(reconcile(cands, R"([{"i": 0, "op": "confirm"}, {"i": 1, "op": "confirm"}])"), 2);
  EXPECT_TRUE(cands.empty());
  const auto lines = salience_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const Json& l : lines) EXPECT_DOUBLE_EQ(l["value"].get<double>(), 1.0);  // capped
}

TEST_F(EngineReconcile, AConfirmOfAnEntryWithAnUnreadableSalienceStillCounts) {
  stored("e-make", "Builds use make.", axis(0), {{"salience", "high"}});
  std::vector<Json> cands = {candidate("Builds use GNU make.", near(0, 0.7))};
  // There is no number to add 0.08 to, so no salience line is written, yet the candidate is
  // dropped and counted.
  EXPECT_EQ(reconcile(cands, R"([{"i": 0, "op": "confirm"}])"), 1);
  EXPECT_TRUE(cands.empty());
  EXPECT_TRUE(salience_lines().empty());
}

TEST_F(EngineReconcile, OnlyIntegerPairNumbersCountAndTheLastDecisionWins) {
  stored("e-a", "Fact A.", axis(0));
  stored("e-b", "Fact B.", axis(1));
  stored("e-c", "Fact C.", axis(2));
  std::vector<Json> cands = {candidate("Near A.", near(0, 0.7)), candidate("Near B.", near(1, 0.7)),
                             candidate("Near C.", near(2, 0.7))};
  // Pair 0 is named only by a string, a float and a boolean, so it stays undecided. Pair 1 is
  // confirmed, then made separate. Numbers 3 and -1 match no pair, one item has no number and one
  // is not an object. Pair 2 gets an update, then an item without an op, which makes it separate
  // again.
  const std::string reply = R"([{"i": "0", "op": "confirm"}, {"i": 0.0, "op": "confirm"},
      {"i": true, "op": "confirm"}, {"i": 1, "op": "confirm"}, {"i": 1, "op": "SEPARATE"},
      {"i": 3, "op": "confirm"}, {"i": -1, "op": "confirm"}, {"op": "confirm"}, "confirm",
      {"i": 2, "op": "update"}, {"i": 2}])";
  EXPECT_EQ(reconcile(cands, reply), 0);
  ASSERT_EQ(cands.size(), 3u);
  for (const Json& c : cands) EXPECT_FALSE(c.contains("supersedes")) << c;  // {"i": 2} came last
  EXPECT_TRUE(salience_lines().empty());
}

TEST_F(EngineReconcile, AnUpdateSupersedesAndBorrowsSalienceFromARecentUse) {
  stored("e-recent", "Used two hours ago.", axis(0));
  stored("e-recent2", "Also used two hours ago.", axis(1));
  stored("e-old", "Used three days ago.", axis(2));
  stored("e-never", "Never used.", axis(3));
  stored("e-odd", "Used recently too.", axis(4));
  const std::string log = fact_vault::jsonl_path(proj_dir_);
  // The clock is moved before each group of uses, since a use line is stamped with the current
  // time: e-old ends up three days old and the others two hours old at the final setting.
  set_now(utc(2025, 5, 29, 12));
  fact_vault::append_use(log, "e-old");
  set_now(utc(2025, 6, 1, 10));
  for (const char* id : {"e-recent", "e-recent2", "e-odd"}) fact_vault::append_use(log, id);
  set_now(utc(2025, 6, 1, 12));

  std::vector<Json> cands = {
      candidate("Update of the recent one.", near(0, 0.7)),
      candidate("Update with a high salience.", near(1, 0.7), {{"salience", 0.95}}),
      candidate("Update of the old one.", near(2, 0.7), {{"salience", 0.6}}),
      candidate("Update of the unused one.", near(3, 0.7)),
      candidate("Update with a wordy salience.", near(4, 0.7), {{"salience", "quite high"}}),
  };
  std::string reply = "[";
  // fmt turns doubled braces into single ones, so i = 0 gives {"i": 0, "op": "update"}.
  for (int i = 0; i < 5; ++i) reply += (i ? ", " : "") + fmt::format(R"({{"i": {}, "op": "update"}})", i);
  EXPECT_EQ(reconcile(cands, reply + "]"), 0);
  ASSERT_EQ(cands.size(), 5u);
  const std::vector<std::string> ids = {"e-recent", "e-recent2", "e-old", "e-never", "e-odd"};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(cands[i]["supersedes"], ids[i]);
  EXPECT_DOUBLE_EQ(cands[0]["salience"].get<double>(), 0.7);  // 0.6 when absent, plus 0.1
  // 0.95 + 0.1 = 1.05, capped at 1.0.
  EXPECT_DOUBLE_EQ(cands[1]["salience"].get<double>(), 1.0);
  // A use three days back lends nothing, so the candidate keeps its own 0.6.
  EXPECT_EQ(cands[2]["salience"], 0.6);
  EXPECT_FALSE(cands[3].contains("salience"));
  // A salience that is not a number is left as it stands even though the entry was used recently;
  // the update itself still applies.
  EXPECT_EQ(cands[4]["salience"], "quite high");
  EXPECT_TRUE(salience_lines().empty());
}

TEST_F(EngineReconcile, ARecurringEpisodeIsKeptBesideTheEarlierOne) {
  stored("e-standup-old", "Standup moved to 10:00 today.", axis(0),
         {{"type", "episodic"}, {"valid_from", "2025-05-20T09:00:00+00:00"}});
  stored("e-standup-new", "Standup moved to 11:00 today.", axis(1),
         {{"type", "episodic"}, {"valid_from", "2025-05-31T09:00:00+00:00"}});
  std::vector<Json> cands = {
      candidate("Standup moved to 9:30 today.", near(0, 0.7), {{"type", "episodic"}}),
      candidate("Standup moved to 9:45 today.", near(1, 0.7), {{"type", "episodic"}})};
  // Both pairs have the same similarity and the same decision, so the differing results come from
  // the dates of the stored episodes.
  EXPECT_EQ(reconcile(cands, R"([{"i": 0, "op": "update"}, {"i": 1, "op": "update"}])"), 0);
  EXPECT_FALSE(cands[0].contains("supersedes"));  // twelve days apart: a new episode
  // 31 May 09:00 is 27 hours before the fixture's clock of 1 June 12:00, near enough to be the
  // same episode corrected.
  EXPECT_EQ(cands[1]["supersedes"], "e-standup-new");
}

}  // namespace
}  // namespace talvoreen::daemon
