// A query's candidates: loading, the time window, graph and file-name ids, similarity with its
// boosts, the hybrid ranking cut to the rerank pool, the rerank gate and rescoring, and the spread
// across sources.
#include <gtest/gtest.h>

#include <map>

#include "common/clock.hpp"
#include "engine/retrieval_fixture.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {
namespace {

using test_support::ids_of;
using test_support::RetrievalTest;
using test_support::WordEmbedder;

// The same instant goes to the engine and to the expected hybrid_score calls, so age affects both
// sides equally and the results do not drift with the wall clock.
const timeutil::DateTime kNow = *timeutil::parse_iso("2025-06-15T12:00:00+00:00");

// Vectors given per text; the query's vector is {1, 0}, every other text {0, 1}.
class ScriptedEmbedder {
 public:
  void set(const std::string& text, model_runtime::Embedding v) { vectors_[text] = std::move(v); }
  // A passage whose cosine with the query is `sim`.
  void similar(const std::string& text, double sim) { set(text, {sim, std::sqrt(1.0 - sim * sim)}); }
  // The returned function keeps a pointer to this object, so the object must outlive its use.
  // Vectors scripted after the call are still seen.
  Embedder callable() {
    return [this](const std::vector<std::string>& texts) {
      ++calls;
      std::vector<model_runtime::Embedding> out;
      for (const auto& t : texts) {
        const auto it = vectors_.find(t);
        // The instruction prefix marks a text as the query. It is tested first, so a query gets
        // {1, 0} even if a vector was scripted for the same text.
        out.push_back(t.rfind(model_runtime::_EMBED_INSTRUCT, 0) == 0 ? model_runtime::Embedding{1, 0}
                      : it != vectors_.end()                            ? it->second
                                                                        : model_runtime::Embedding{0, 1});
      }
      return std::optional(out);
    };
  }
  // Counts batches, not texts: one call with five passages adds one.
  int calls = 0;

 private:
  std::map<std::string, model_runtime::Embedding> vectors_;
};

// Scores handed out in order, one per pair unless told otherwise; records the pairs it got.
struct ScriptedReranker {
  std::function<std::vector<double>(size_t n)> scores = [](size_t n) { return std::vector<double>(n, 0.5); };
  std::vector<std::vector<model_runtime::RerankPair>> seen;
  // Reads `scores` at the moment of the call, so a test may swap the answer before or after
  // installing the reranker.
  Reranker callable() {
    return [this](const std::vector<model_runtime::RerankPair>& pairs) {
      seen.push_back(pairs);
      return scores(pairs.size());
    };
  }
};

class CandidatesTest : public RetrievalTest {
 protected:
  Candidates run(const std::string& query) { return engine_->_candidates_for_query("ws", root_, query, kNow); }
  // The reference points into an entry reached through `c.entries`, so `c` must stay alive while
  // it is used.
  const Json& entry_by_id(const Candidates& c, const std::string& id) {
    for (const auto& e : *c.entries)
      if (json::get(*e, "id") == id) return *e;
    throw std::runtime_error("no entry " + id);
  }
  // Needs `c.ranking` to be set. Keying by id drops the rank order, so tests about order read the
  // ranking itself.
  std::map<std::string, double> scores(const Candidates& c) {
    std::map<std::string, double> out;
    for (const auto& [e, s] : *c.ranking) out[json::get(*e, "id")] = s;
    return out;
  }
  // A fixed time for every entry, so recency does not tell them apart.
  std::string add_at(const std::string& text, Json fields = Json::object()) {
    // Fills in the time only when the key is absent, so a test that passes its own valid_from
    // keeps it.
    if (!fields.contains("valid_from")) fields["valid_from"] = "2025-06-01T00:00:00+00:00";
    return add(project_dir(), text, fields);
  }
  ScriptedEmbedder embed_;
  ScriptedReranker rerank_;
};

TEST_F(CandidatesTest, EmptyMemoryWithoutCoreAsksNoModel) {
  // An embedder is installed on purpose: the zero call count below then shows it was left alone,
  // not that there was none to ask.
  use_embedder(embed_.callable());
  const Candidates c = run("anything about parser.py");
  EXPECT_TRUE(c.entries->empty());
  EXPECT_EQ(c.core, "");
  EXPECT_FALSE(c.ranking);
  EXPECT_TRUE(c.boost_ids.empty());
  EXPECT_EQ(embed_.calls, 0);
}

TEST_F(CandidatesTest, CoreTextAloneGivesAnEmptyRanking) {
  use_embedder(embed_.callable());
  write_core(project_dir(), "the core");
  const Candidates c = run("anything");
  EXPECT_EQ(c.core, "the core");
  // Here the ranking exists and is empty, unlike the case with neither core nor entries, where it
  // is not set at all.
  ASSERT_TRUE(c.ranking);
  EXPECT_TRUE(c.ranking->empty());
}

TEST_F(CandidatesTest, NoRankingWithoutEmbedderOrQueryOrQueryVector) {
  const std::string id = add_at("parser notes", {{"files", {"src/parser.py"}}});
  // No embedder: the boost ids are still found.
  Candidates c = run("look at parser.py");
  EXPECT_FALSE(c.ranking);
  EXPECT_EQ(c.boost_ids, std::unordered_set<std::string>{id});
  // A query embedding that fails.
  use_embedder([](const std::vector<std::string>&) { return std::optional<std::vector<model_runtime::Embedding>>(); });
  EXPECT_FALSE(run("look at parser.py").ranking);
  // An answer that arrives but holds no vectors must count like a failed one, not lead to reading
  // a first element that is not there.
  use_embedder([](const std::vector<std::string>&) { return std::optional(std::vector<model_runtime::Embedding>{}); });
  EXPECT_FALSE(run("look at parser.py").ranking);
}

TEST_F(CandidatesTest, EmptyQueryStillStartsTheEmbedder) {
  use_embed_files();
  add_at("something");
  const Candidates c = run("");
  EXPECT_FALSE(c.ranking);
  EXPECT_TRUE(c.boost_ids.empty());
  EXPECT_EQ(c.entries->size(), 1u);
  EXPECT_TRUE(settled("embed"));
  EXPECT_EQ(machine_->spawns.load(), 1);
}

TEST_F(CandidatesTest, TimeWindowKeepsItsEntriesAndThePinnedOnes) {
  const std::string query = "what changed last week";
  // Parsed with the same query and time as the engine will use, so the window's exact end can be
  // given to an entry below.
  const auto window = scoring::_parse_time_window(query, kNow);
  ASSERT_TRUE(window);
  const std::string inside = add_at("inside", {{"valid_from", "2025-06-10T00:00:00+00:00"}});
  const std::string old = add_at("old", {{"valid_from", "2025-01-01T00:00:00+00:00"}});
  // An empty valid_from falls back to created_at, which lies inside the window.
  const std::string created = add(project_dir(), "created only", {{"valid_from", ""}, {"created_at", "2025-06-12T00:00:00+00:00"}});
  // Far outside the window but kept because it is pinned. A pinned entry does not count as a hit,
  // though: the March query below still returns all six entries.
  const std::string pinned = add_at("pinned", {{"valid_from", "2024-01-01T00:00:00+00:00"}, {"pinned", true}});
  // Sits exactly on the end bound, which belongs to the window.
  const std::string at_end = add_at("at end", {{"valid_from", window->second}});
  // With neither time there is nothing to place in the window, so this entry drops out when the
  // window applies.
  const std::string no_time = add(project_dir(), "no time", {{"valid_from", nullptr}, {"created_at", nullptr}});
  EXPECT_EQ(ids_of(*run(query).entries), (std::vector<std::string>{inside, created, pinned, at_end}));
  // A window holding no entry is ignored.
  EXPECT_EQ(run("what did we do in march").entries->size(), 6u);
  (void)old;
  (void)no_time;
}

TEST_F(CandidatesTest, GraphAndFileNameBoostsRaiseSimilarityUpToOne) {
  const std::string near = add_at("near text", {{"id", "n00000000001"}, {"files", {"lib/widget/PARSER.py"}}});
  const std::string far = add_at("far text", {{"id", "f00000000001"}});
  const std::string plain = add_at("plain text", {{"id", "p00000000001"}});
  const std::string no_vec = add_at("unembedded", {{"id", "u00000000001"}, {"files", {"parser.py"}}});
  const std::string graph = fact_links::graph_path(project_dir());
  // The edges form a chain, widget to hub to leaf to tail, and the query names only widget.
  // Reaching the last edge's entry therefore means following the chain through hub and leaf.
  ASSERT_TRUE(fact_links::append_edge(graph, fact_links::new_edge("widget", "uses", "hub", near)));
  // No entry with this id is stored, yet it still appears in the boost ids, and the walk goes on
  // past it.
  ASSERT_TRUE(fact_links::append_edge(graph, fact_links::new_edge("hub", "uses", "leaf", "m00000000001")));
  ASSERT_TRUE(fact_links::append_edge(graph, fact_links::new_edge("leaf", "uses", "tail", far)));
  embed_.similar("near text", 0.9);
  embed_.similar("far text", 0.4);
  embed_.similar("plain text", 0.4);
  Embedder base = embed_.callable();
  // The unembedded entry's passage fails on its own, so it has no similarity.
  use_embedder([base](const std::vector<std::string>& t) {
    // Any batch holding this text fails whole, so the other three entries can get their vectors
    // only from calls that leave it out.
    if (std::find(t.begin(), t.end(), "unembedded") != t.end())
      return std::optional<std::vector<model_runtime::Embedding>>();
    return base(t);
  });
  test_support::StderrCapture err;
  const Candidates c = run("widget crash in src/parser.py");
  err.take();
  EXPECT_EQ(c.boost_ids, (std::unordered_set<std::string>{near, "m00000000001", far, no_vec}));
  const auto got = scores(c);
  // The cosine is 0.9, and the 0.075 that the far entry gains would give only 0.975. This entry
  // gets a larger boost, and the sum stops at 1.0.
  EXPECT_NEAR(got.at(near), scoring::hybrid_score(entry_by_id(c, near), 1.0, kNow), 1e-6);
  // 0.4 plus a boost of 0.075 for an entry found at the end of the chain.
  EXPECT_NEAR(got.at(far), scoring::hybrid_score(entry_by_id(c, far), 0.475, kNow), 1e-6);
  EXPECT_NEAR(got.at(plain), scoring::hybrid_score(entry_by_id(c, plain), 0.4, kNow), 1e-6);
  // Being in the boost ids does not help an entry without a vector: its similarity stays 0.0 with
  // no boost added.
  EXPECT_EQ(got.at(no_vec), scoring::hybrid_score(entry_by_id(c, no_vec), 0.0, kNow));
}

TEST_F(CandidatesTest, RankingIsCutToTheRerankPool) {
  WordEmbedder we({"alpha"});
  use_embedder(we.callable());
  // Salience climbs from 0.00 to 0.39 to separate the otherwise similar texts, so the last one
  // added should lead.
  for (int i = 0; i < 40; ++i) add_at("alpha " + std::to_string(i), {{"salience", i / 100.0}});
  const Candidates c = run("alpha");
  ASSERT_TRUE(c.ranking);
  EXPECT_EQ(c.ranking->size(), 30u);
  EXPECT_EQ(c.entries->size(), 40u);
  EXPECT_EQ(json::get(*c.ranking->front().first, "text"), "alpha 39");
}

TEST_F(CandidatesTest, ClearLeaderSkipsTheRerank) {
  // Cosines of 1.0 and 0.0 leave a gap wide enough for the gate to skip the reranker.
  embed_.similar("best", 1.0);
  embed_.similar("second", 0.0);
  use_embedder(embed_.callable());
  use_reranker(rerank_.callable());
  add_at("best");
  add_at("second");
  const Candidates c = run("query");
  EXPECT_TRUE(rerank_.seen.empty());
  EXPECT_EQ(json::get(*c.ranking->front().first, "text"), "best");
}

TEST_F(CandidatesTest, CloseScoresAreRescoredByTheRerankMix) {
  embed_.similar("first", 0.50);
  embed_.similar("second", 0.49);
  embed_.similar("third", 0.48);
  use_embedder(embed_.callable());
  // The scores run against the hybrid order. Mixed half and half with the cosines they give 0.25,
  // 0.495 and 0.74, which turns the order round.
  rerank_.scores = [](size_t) { return std::vector<double>{0.0, 0.5, 1.0}; };
  use_reranker(rerank_.callable());
  const std::string a = add_at("first"), b = add_at("second"), c3 = add_at("third");
  const Candidates c = run("which one");
  ASSERT_EQ(rerank_.seen.size(), 1u);
  // Scores are matched to pairs by position, so the pairs must arrive in hybrid order for the mix
  // to reach the right entries.
  const std::vector<model_runtime::RerankPair> want = {
      {"which one", "first"}, {"which one", "second"}, {"which one", "third"}};
  EXPECT_EQ(rerank_.seen[0], want);
  EXPECT_EQ(ids_of([&] {
              fact_vault::EntryList l;
              for (const auto& [e, s] : *c.ranking) l.push_back(e);
              return l;
            }()),
            (std::vector<std::string>{c3, b, a}));
  EXPECT_NEAR(scores(c).at(c3), scoring::hybrid_score(entry_by_id(c, c3), 0.5 * 1.0 + 0.5 * 0.48, kNow), 1e-6);
  EXPECT_NEAR(scores(c).at(a), scoring::hybrid_score(entry_by_id(c, a), 0.5 * 0.0 + 0.5 * 0.50, kNow), 1e-6);
}

TEST_F(CandidatesTest, ASingleCandidateIsReranked) {
  embed_.similar("only", 0.6);
  use_embedder(embed_.callable());
  rerank_.scores = [](size_t) { return std::vector<double>{1.0}; };
  use_reranker(rerank_.callable());
  const std::string id = add_at("only");
  const Candidates c = run("q");
  ASSERT_EQ(rerank_.seen.size(), 1u);
  // 0.5 * 1.0 + 0.5 * 0.6 = 0.8. With no runner-up there is no lead to measure, and the gate lets
  // the rerank happen.
  EXPECT_NEAR(scores(c).at(id), scoring::hybrid_score(entry_by_id(c, id), 0.8, kNow), 1e-6);
}

TEST_F(CandidatesTest, RerankerFailureOrWrongLengthKeepsTheHybridRanking) {
  WordEmbedder we({"alpha"});
  use_embedder(we.callable());
  for (int i = 0; i < 35; ++i) add_at("alpha " + std::to_string(i));
  // Taken before any reranker is installed, and copied so that it outlives the temporary result.
  const auto hybrid = *run("alpha").ranking;
  // Two unusable answers for 30 pairs: 29 scores, then none.
  for (auto answer : {std::function<std::vector<double>(size_t)>([](size_t n) { return std::vector<double>(n - 1, 1.0); }),
                      std::function<std::vector<double>(size_t)>([](size_t) { return std::vector<double>{}; })}) {
    rerank_.scores = answer;
    use_reranker(rerank_.callable());
    const auto got = *run("alpha").ranking;
    ASSERT_EQ(got.size(), hybrid.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, hybrid[i].first);
      // Compared exactly, without a tolerance, because the fallback must hand back the hybrid
      // scores untouched, not partly mixed.
      EXPECT_EQ(got[i].second, hybrid[i].second);
    }
  }
  EXPECT_EQ(rerank_.seen.size(), 2u);
  // Only the pool of 30 out of 35 entries is sent to the reranker.
  EXPECT_EQ(rerank_.seen[0].size(), 30u);
}

TEST_F(CandidatesTest, HeadIsSpreadAcrossSources) {
  embed_.similar("a1", 0.9);
  embed_.similar("a2", 0.8);
  embed_.similar("a3", 0.7);
  embed_.similar("b1", 0.1);
  use_embedder(embed_.callable());
  for (const char* t : {"a1", "a2", "a3"}) add_at(t, {{"provenance", {{"source", "x"}, {"channel", "A"}}}});
  // The source is the same and only the channel differs, so the channel is enough to tell two
  // origins apart.
  add_at("b1", {{"provenance", {{"source", "x"}, {"channel", "B"}}}});
  const Candidates c = run("q");
  std::vector<std::string> texts;
  for (const auto& [e, s] : *c.ranking) texts.push_back(json::get(*e, "text"));
  // By score alone b1 would come last. After two entries from channel A it moves ahead of a3.
  EXPECT_EQ(texts, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
}

TEST_F(CandidatesTest, CoRetrievalBoostJoinsBeforeTheRanking) {
  embed_.similar("seed", 0.9);
  embed_.similar("partner", 0.3);
  use_embedder(embed_.callable());
  const std::string seed = add_at("seed");
  const std::string partner = add_at("partner");
  // Recorded once and before the query. The seed ranks high by its own cosine, and that lifts the
  // partner.
  ASSERT_TRUE(fact_vault::append_assoc(fact_vault::assoc_path(project_dir()), Json{seed, partner}));
  const Candidates c = run("q");
  // The bonus is added to the cosine of 0.3 before hybrid_score is applied, not to the finished
  // score. One recorded pair earns a third of ASSOC_BONUS.
  EXPECT_NEAR(scores(c).at(partner),
              scoring::hybrid_score(entry_by_id(c, partner), 0.3 + scoring::ASSOC_BONUS / 3, kNow), 1e-6);
}

}  // namespace
}  // namespace talvoreen::daemon

namespace talvoreen::daemon {
namespace {

// After the embedding model changes, vectors of the old length are embedded again by the next
// query instead of failing it.
TEST_F(CandidatesTest, VectorsOfAnOlderModelAreReplacedByTheNextQuery) {
  const std::string a = add_at("match");
  const std::string b = add_at("other");
  // Three numbers per vector, while the scripted embedder returns two, so these cannot be compared
  // with the query's vector.
  embedding_shelf::_append_embed_vectors(project_dir(), {{a, {1, 0, 0}}, {b, {0, 1, 0}}});
  embed_.similar("match", 1.0);
  use_embedder(embed_.callable());
  const Candidates c = run("q");
  ASSERT_TRUE(c.ranking);
  EXPECT_EQ(json::get(*c.ranking->front().first, "id"), a);
  EXPECT_NEAR(scores(c).at(a), scoring::hybrid_score(entry_by_id(c, a), 1.0, kNow), 1e-6);
  // The old {1, 0, 0} also points along the query in its first two places, so the score alone
  // would not prove the replacement. The stored length does.
  EXPECT_EQ(embedding_shelf::_embed_dim(project_dir()), 2);
}

}  // namespace
}  // namespace talvoreen::daemon
