// The engine's similarity of a query vector to many entries, its per-directory matrix cache, and
// the hybrid ranking with whole arrays against the scoring module's entry-by-entry ranking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <random>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "common/clock.hpp"
#include "engine/engine_fixture.hpp"
#include "engine/entry_positions.hpp"
#include "engine/retrieval_matrix.hpp"
#include "store/embedding_shelf.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {
namespace {

using embedding_shelf::Vector;
using embedding_shelf::VectorMap;
using fact_vault::EntryList;
using test_support::EngineTest;

fact_vault::EntryPtr entry(const std::string& id, const std::string& dir = "", Json extra = Json::object()) {
  Json e = {{"id", id}, {"type", "semantic"}, {"text", "t " + id}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  if (!dir.empty()) e["_dir"] = dir;
  return std::make_shared<const Json>(std::move(e));
}

std::span<const float> span_of(const Vector& v) { return {v.data(), v.size()}; }

class SimilarityTest : public EngineTest {
 protected:
  SimMap sims(const model_runtime::Embedding& q, const EntryList& es, const VectorMap& vecs) {
    return engine_->_bulk_sims(q, es, vecs);
  }
};

// A map made over a layout's index never adds its ids to that index, even once it holds the last
// reference: another thread may have read the index just before letting it go.
TEST(SimMapTest, AnIdAddedToAMapNeverChangesTheIndexItWasGiven) {
  auto index = std::make_shared<IdIndex>();
  index->add("a");
  index->add("b");
  const std::weak_ptr<const IdIndex> given = index;
  SimMap sims(std::shared_ptr<const IdIndex>(index), {0.5, 0.25});
  index.reset();  // the map is now the index's one holder
  sims.set("c", 0.75);
  sims.set("a", 0.125);
  if (const auto still = given.lock()) {
    EXPECT_EQ(still->size(), 2u);
  }
  EXPECT_EQ(sims.size(), 3u);
  EXPECT_EQ(*sims.get("a"), 0.125);
  EXPECT_EQ(*sims.get("c"), 0.75);
  EXPECT_EQ(sims.id_at(2), "c");
  // A map's own index is grown in place: a second new id copies nothing.
  const IdIndex* own = sims.index().get();
  sims.set("d", 1.0);
  EXPECT_EQ(sims.index().get(), own);
}

TEST_F(SimilarityTest, CosinesClampedBelowAtZeroForEntriesWithVectors) {
  const std::string d = tmp_.path("mem");
  const EntryList es = {entry("a", d), entry("b", d), entry("c", d), entry("d", d), entry("e", d),
                        entry("f", d), entry("g", d)};
  VectorMap vecs;
  vecs.set("a", Vector{1, 0, 0});
  vecs.set("b", Vector{1, 1, 0});
  vecs.set("c", Vector{-1, 0, 0});  // opposite: negative cosine
  vecs.set("d", Vector{0, 0, 0});   // all zeros: no division by zero
  // Values that are no finite number (a damaged vector file) give no similarity at all.
  vecs.set("f", Vector{std::nanf(""), 1, 0});
  vecs.set("g", Vector{std::numeric_limits<float>::infinity(), 1, 0});
  const model_runtime::Embedding q = {2, 0, 0};
  const SimMap s = sims(q, es, vecs);

  EXPECT_EQ(s.size(), 6u);
  EXPECT_FALSE(s.contains("e"));  // no stored vector: no key
  EXPECT_NEAR(*s.get("a"), 1.0, 1e-6);
  EXPECT_NEAR(*s.get("b"), std::sqrt(0.5), 1e-6);
  EXPECT_EQ(*s.get("c"), 0.0);
  EXPECT_EQ(*s.get("d"), 0.0);
  EXPECT_EQ(*s.get("f"), 0.0);
  EXPECT_EQ(*s.get("g"), 0.0);
  // The order of first setting is the entries' order.
  std::vector<std::string> ids;
  for (size_t i = 0; i < s.size(); ++i) ids.push_back(s.id_at(i));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
}

TEST_F(SimilarityTest, AgreesWithTheEntryByEntryCosine) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  EntryList es;
  VectorMap vecs;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "id" + std::to_string(i);
    // Entries of three directories, interleaved, and some without a directory.
    es.push_back(entry(id, i % 4 == 3 ? "" : tmp_.path("dir" + std::to_string(i % 3))));
    Vector v(32);
    for (float& x : v) x = g(rng);
    vecs.set(id, v);
  }
  model_runtime::Embedding q(32);
  for (double& x : q) x = g(rng);
  const SimMap s = sims(q, es, vecs);
  const Vector qf(q.begin(), q.end());
  for (const auto& e : es) {
    const std::string id = json::get(*e, "id");
    const double want = std::max(0.0, scoring::_cosine(span_of(qf), span_of(*vecs.find(id))));
    EXPECT_NEAR(*s.get(id), want, 1e-5) << id;
  }
  EXPECT_EQ(engine_->_matcache.size(), 4u);  // three directories and ""
}

TEST_F(SimilarityTest, ZeroQueryGivesZeroForEveryEntryWithAVector) {
  const EntryList es = {entry("a", "x"), entry("b", "x"), entry("c", "x")};
  VectorMap vecs;
  vecs.set("a", Vector{1, 2});
  vecs.set("b", Vector{3, 4});
  for (const model_runtime::Embedding& q : {model_runtime::Embedding{0, 0}, model_runtime::Embedding{}}) {
    const SimMap s = sims(q, es, vecs);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(*s.get("a"), 0.0);
    EXPECT_EQ(*s.get("b"), 0.0);
  }
}

// After the embedding model changes, stored vectors of the old length must neither break the
// product nor be mixed into it.
TEST_F(SimilarityTest, VectorsOfAnotherLengthScoreZeroAndStayOutOfTheProduct) {
  const std::string d = tmp_.path("mem");
  const EntryList es = {entry("old1", d), entry("new1", d), entry("old2", d), entry("new2", d)};
  VectorMap vecs;
  vecs.set("old1", Vector{1, 0});
  vecs.set("new1", Vector{1, 0, 0});
  vecs.set("old2", Vector{0, 1});
  vecs.set("new2", Vector{0, 1, 0});
  const SimMap s = sims({1, 0, 0}, es, vecs);
  EXPECT_EQ(*s.get("old1"), 0.0);
  EXPECT_EQ(*s.get("old2"), 0.0);
  EXPECT_NEAR(*s.get("new1"), 1.0, 1e-6);
  EXPECT_EQ(*s.get("new2"), 0.0);
  const auto rec = engine_->_matcache.get(d);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->ids, (std::vector<std::string>{"new1", "new2"}));
  EXPECT_EQ((*rec)->matrix().cols(), 3);
}

TEST_F(SimilarityTest, RepeatedEntriesRepeatTheirRow) {
  const EntryList es = {entry("a", "x"), entry("b", "x"), entry("a", "x")};
  VectorMap vecs;
  vecs.set("a", Vector{1, 0});
  vecs.set("b", Vector{0, 1});
  const SimMap s = sims({1, 0}, es, vecs);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ((*engine_->_matcache.get("x"))->ids, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(SimilarityTest, MatrixRowsHaveLengthOneAndZeroRowsStayZero) {
  VectorMap vecs;
  vecs.set("a", Vector{3, 4});
  vecs.set("z", Vector{0, 0});
  const std::vector<std::string_view> ids = {"a", "z"};
  const auto record = engine_->_dir_matrix("", ids, vecs);
  const auto m = record->matrix();
  EXPECT_NEAR(m(0, 0), 0.6f, 1e-7);
  EXPECT_NEAR(m(0, 1), 0.8f, 1e-7);
  EXPECT_EQ(m(1, 0), 0.0f);
  EXPECT_EQ(m(1, 1), 0.0f);
}

TEST_F(SimilarityTest, MatrixIsCachedWhileTheVectorFileAndIdsStayTheSame) {
  const std::string d = tmp_.path("mem");
  embedding_shelf::_append_embed_vectors(d, {{"a", {1, 0}}, {"b", {0, 1}}});
  VectorMap vecs;
  vecs.set("a", Vector{1, 0});
  vecs.set("b", Vector{0, 1});
  const std::vector<std::string_view> ab = {"a", "b"}, ba = {"b", "a"};

  const auto first = engine_->_dir_matrix(d, ab, vecs);
  EXPECT_EQ(engine_->_dir_matrix(d, ab, vecs), first);  // the very same matrix
  const auto reordered = engine_->_dir_matrix(d, ba, vecs);
  EXPECT_NE(reordered, first);
  EXPECT_EQ(reordered->matrix()(0, 1), 1.0f);
  // A matrix handed out stays as it was after its record is replaced.
  EXPECT_EQ(first->matrix()(0, 0), 1.0f);

  const auto again = engine_->_dir_matrix(d, ba, vecs);
  EXPECT_EQ(again, reordered);
  // A new modification time of embeddings.f32 rebuilds it.
  const std::string f32 = embedding_shelf::_embed_cache_path(d);
  const auto id = files::ident(f32);
  ASSERT_TRUE(id);
  const timespec times[2] = {{0, UTIME_OMIT}, {id->mtime_ns / 1000000000 + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f32.c_str(), times, 0), 0);
  EXPECT_NE(engine_->_dir_matrix(d, ba, vecs), reordered);
  EXPECT_DOUBLE_EQ((*engine_->_matcache.get(d))->mtime, static_cast<double>(id->mtime_ns / 1000000000 + 5));
}

TEST_F(SimilarityTest, RepeatedCallsFollowTheQueryTheEntriesTheVectorsAndTheFile) {
  const std::string d = tmp_.path("mem");
  embedding_shelf::_append_embed_vectors(d, {{"a", {1, 0}}, {"b", {0, 1}}});
  const EntryList es = {entry("a", d), entry("b", d)};
  const auto vecs = *embedding_shelf::_load_embed_cache(d);
  SimMap first = sims({1, 0}, es, vecs);
  const SimMap second = sims({0, 1}, es, vecs);  // the same entries and vectors: a new product
  EXPECT_EQ(*first.get("a"), 1.0);
  EXPECT_EQ(*second.get("a"), 0.0);
  EXPECT_EQ(*second.get("b"), 1.0);
  // Maps of one layout share their ids, but an id set in one appears in no other.
  first.set("z", 0.5);
  EXPECT_FALSE(second.contains("z"));
  EXPECT_FALSE(sims({1, 0}, es, vecs).contains("z"));
  EXPECT_EQ(first.size(), 3u);

  // The same first entry with one more after it.
  const EntryList more = {es[0], es[1], entry("c", d)};
  VectorMap with_c = vecs;
  with_c.set("c", Vector{1, 1});
  EXPECT_NEAR(*sims({1, 0}, more, with_c).get("c"), std::sqrt(0.5), 1e-6);
  // A vector of another length in the same layout position scores 0.0.
  VectorMap short_c = vecs;
  short_c.set("c", Vector{1});
  EXPECT_EQ(*sims({1, 0}, more, short_c).get("c"), 0.0);

  // New vectors written to the directory's file are used at once.
  embedding_shelf::_append_embed_vectors(d, {{"a", {0, 1}}});
  const std::string f32 = embedding_shelf::_embed_cache_path(d);
  const auto id = files::ident(f32);
  ASSERT_TRUE(id);
  const timespec times[2] = {{0, UTIME_OMIT}, {id->mtime_ns / 1000000000 + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f32.c_str(), times, 0), 0);
  EXPECT_EQ(*sims({0, 1}, es, *embedding_shelf::_load_embed_cache(d)).get("a"), 1.0);
}

TEST_F(SimilarityTest, KeptLayoutsHoldNoEntryAliveAndGoWithTheirEntries) {
  const std::string d = tmp_.path("mem");
  VectorMap vecs;
  vecs.set("a", Vector{1, 0});
  vecs.set("b", Vector{0, 1});
  std::weak_ptr<const Json> gone;
  {
    const EntryList es = {entry("a", d)};
    gone = es[0];
    EXPECT_EQ(*sims({1, 0}, es, vecs).get("a"), 1.0);
    engine_->_rank_fast(es, SimMap{});
    EXPECT_EQ(engine_->_sim_layouts.size(), 1u);
  }
  EXPECT_TRUE(gone.expired());
  // A new entry at the old one's address is not taken for it.
  const EntryList next = {entry("b", d)};
  EXPECT_EQ(*sims({1, 0}, next, vecs).get("b"), 0.0);
  EXPECT_EQ(engine_->_sim_layouts.size(), 1u);
}

TEST_F(SimilarityTest, EntriesWithoutADirectoryShareTheEmptyDirectoryAtTimeZero) {
  const EntryList es = {entry("a"), entry("b")};
  VectorMap vecs;
  vecs.set("a", Vector{1, 0});
  vecs.set("b", Vector{0, 1});
  sims({1, 0}, es, vecs);
  const auto rec = engine_->_matcache.get("");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->mtime, 0.0);
  EXPECT_EQ((*rec)->ids.size(), 2u);
}

TEST_F(SimilarityTest, SimilarityOfTwoTextsByEmbeddingElseByWords) {
  EXPECT_DOUBLE_EQ(engine_->_similarity("alpha beta gamma", "alpha beta delta"),
                   scoring::text_sim("alpha beta gamma", "alpha beta delta"));
  engine_->_embedder.store(std::make_shared<const Embedder>([](const std::vector<std::string>& t) {
    return std::optional(std::vector<model_runtime::Embedding>{
        t[0] == "a" ? model_runtime::Embedding{1, 0} : model_runtime::Embedding{-1, 0.5}});
  }));
  EXPECT_EQ(engine_->_similarity("a", "b"), 0.0);  // negative cosine
  EXPECT_DOUBLE_EQ(engine_->_similarity("a", "a"), 1.0);
}

// ---- ranking ------------------------------------------------------------------------------------

timeutil::DateTime at(const char* iso) { return *timeutil::parse_iso(iso); }

// Entries covering every term of the hybrid score: saliences absent, null, zero and set; known,
// unknown and missing types; pins; timestamps in valid_from or only in created_at, unreadable,
// naive, with an offset, in the future; and look-alike entries whose scores tie.
EntryList varied_entries(size_t n) {
  const std::vector<Json> saliences = {nullptr, 0, 0.0, 0.3, 0.9, "0.7", 1};
  const std::vector<Json> types = {"semantic", "procedural", "entity", "episodic", "other", nullptr};
  const std::vector<std::pair<Json, Json>> stamps = {
      {"2025-05-01T10:00:00+00:00", nullptr},
      {nullptr, "2025-03-10T08:30:00+00:00"},
      {"", "2025-04-01T00:00:00Z"},
      {"not a time", "2025-04-01T00:00:00+00:00"},  // valid_from chosen and unreadable
      {"2025-05-30T12:00:00", nullptr},              // naive: UTC
      {"2025-05-30T12:00:00+02:00", nullptr},
      {"2030-01-01T00:00:00+00:00", nullptr},        // future
      {nullptr, nullptr},
      {"2024-12-24", nullptr}};
  EntryList out;
  for (size_t i = 0; i < n; ++i) {
    Json e = {{"id", "e" + std::to_string(i)}};
    if (i % 11 != 5) e["type"] = types[i % types.size()];
    if (i % 13 != 4) e["salience"] = saliences[i % saliences.size()];
    if (i % 17 == 0) e["pinned"] = true;
    if (i % 19 == 1) e["pinned"] = false;
    const auto& [vf, ca] = stamps[i % stamps.size()];
    if (!vf.is_null()) e["valid_from"] = vf;
    if (!ca.is_null()) e["created_at"] = ca;
    if (i % 10 == 9) {  // a look-alike of the previous entry: equal score, input order kept
      Json twin = *out.back();
      twin["id"] = e["id"];
      e = twin;
    }
    out.push_back(std::make_shared<const Json>(std::move(e)));
  }
  return out;
}

SimMap varied_sims(const EntryList& es) {
  SimMap s;
  for (size_t i = 0; i < es.size(); ++i) {
    if (i % 7 == 3) continue;  // no similarity: 0.0
    const double v = i % 10 == 9 ? s.value_or("e" + std::to_string(i - 1), 0.0) : std::fmod(i * 0.137, 1.0);
    s.set("e" + std::to_string(i), v);
  }
  return s;
}

void expect_same_ranking(const scoring::Ranked& got, const scoring::Ranked& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "position " << i;
    EXPECT_EQ(got[i].second, want[i].second) << "position " << i;  // the very same double
  }
}

TEST_F(SimilarityTest, RanksBothSidesOfTheThresholdLikeRankEntries) {
  const auto now = at("2025-06-01T00:00:00+00:00");
  const EntryList all = varied_entries(256);
  for (size_t n : {255u, 256u}) {
    const EntryList es(all.begin(), all.begin() + static_cast<long>(n));
    const SimMap s = varied_sims(es);
    const auto want = scoring::rank_entries(es, s.as_semantic(), now);
    expect_same_ranking(engine_->_rank_fast(es, s, now), want);
    // Only the array path keeps timestamps.
    EXPECT_EQ(engine_->_ts_epochs.size(), n == 255 ? 0u : 256u) << n;
  }
  // A second ranking of the same entries takes the timestamps from the cache.
  const SimMap s = varied_sims(all);
  expect_same_ranking(engine_->_rank_fast(all, s, now), scoring::rank_entries(all, s.as_semantic(), now));
}

TEST_F(SimilarityTest, ArrayRankingOfALargeListMatchesRankEntries) {
  const auto now = at("2025-06-01T00:00:00+00:00");
  const EntryList es = varied_entries(3000);
  const SimMap s = varied_sims(es);
  expect_same_ranking(engine_->_rank_fast(es, s, now), scoring::rank_entries(es, s.as_semantic(), now));
}

// Selecting the best few gives the head of the whole ranking, ties (the look-alike twins) in
// input order, on both paths and for cuts of none, some, all and more than all.
TEST_F(SimilarityTest, SelectingTheBestFewKeepsTheHeadOfTheWholeRanking) {
  const auto now = at("2025-06-01T00:00:00+00:00");
  for (size_t n : {200u, 3000u}) {
    const EntryList es = varied_entries(n);
    const SimMap s = varied_sims(es);
    const auto whole = scoring::rank_entries(es, s.as_semantic(), now);
    for (size_t keep : {size_t{0}, size_t{1}, size_t{10}, size_t{30}, n - 1, n, n + 5}) {
      const scoring::Ranked head(whole.begin(), whole.begin() + static_cast<long>(std::min(keep, n)));
      SCOPED_TRACE(std::to_string(n) + " entries, best " + std::to_string(keep));
      expect_same_ranking(engine_->_rank_fast(es, s, now, keep), head);
    }
  }
}

// The same entries ranked again with a similarity map that has since gained ids, or with a copy
// that shares its ids but not its values, score by the map as it is now.
TEST_F(SimilarityTest, RankingAgainReadsTheSimilaritiesAsTheyAreNow) {
  const auto now = at("2025-06-01T00:00:00+00:00");
  const EntryList es = varied_entries(400);
  SimMap s = varied_sims(es);
  expect_same_ranking(engine_->_rank_fast(es, s, now), scoring::rank_entries(es, s.as_semantic(), now));
  s.set("e3", 0.99);  // an id the map lacked (every seventh from 3 has no similarity)
  expect_same_ranking(engine_->_rank_fast(es, s, now), scoring::rank_entries(es, s.as_semantic(), now));
  SimMap copy = s;
  copy.set("e11", 0.5);  // a value changed, the ids shared
  expect_same_ranking(engine_->_rank_fast(es, copy, now), scoring::rank_entries(es, copy.as_semantic(), now));
}

TEST_F(SimilarityTest, ArrayRankingTermsByCase) {
  const auto now = at("2025-06-01T00:00:00+00:00");
  // Padding of 300 plain entries puts the ranking on the array path.
  EntryList es;
  for (int i = 0; i < 300; ++i) es.push_back(entry("pad" + std::to_string(i), "", {{"salience", 0.0}}));
  struct Case {
    const char* id;
    Json fields;
    double want;  // recency, salience and prior terms only; no similarity
  };
  const double w_rec = 0.13, w_sal = 0.15, w_pri = 0.1;
  const std::vector<Case> cases = {
      {"no-salience", {{"type", "semantic"}}, w_sal * 0.5 + w_pri * 1.0},
      {"null-salience", {{"salience", nullptr}, {"type", "entity"}}, w_pri * 0.7},
      {"zero-salience", {{"salience", 0}}, w_pri * 1.0},
      {"unknown-type", {{"salience", 0}, {"type", "odd"}}, w_pri * 0.5},
      {"no-type", {{"salience", 0}, {"type", nullptr}}, w_pri * 0.5},
      {"future", {{"salience", 0}, {"valid_from", "2026-01-01T00:00:00+00:00"}}, w_rec + w_pri},
      {"naive-now", {{"salience", 0}, {"valid_from", "2025-06-01T00:00:00"}}, w_rec + w_pri},
      {"half-life", {{"salience", 0}, {"valid_from", "2025-05-02T00:00:00+00:00"}}, w_rec * 0.5 + w_pri},
      {"bad-valid-from", {{"salience", 0}, {"valid_from", "soon"}, {"created_at", "2025-06-01T00:00:00+00:00"}}, w_pri},
      {"created-only", {{"salience", 0}, {"created_at", "2025-06-01T00:00:00+00:00"}}, w_rec + w_pri},
      {"pinned", {{"salience", 0}, {"pinned", true}}, scoring::PINNED_BOOST + w_pri},
  };
  for (const Case& c : cases) {
    Json e = c.fields;
    e["id"] = c.id;
    if (!e.contains("type")) e["type"] = "semantic";
    es.push_back(std::make_shared<const Json>(e));
  }
  std::unordered_map<std::string, double> got;
  for (const auto& [e, score] : engine_->_rank_fast(es, SimMap{}, now)) got[json::get(*e, "id")] = score;
  for (const Case& c : cases) EXPECT_NEAR(got[c.id], c.want, 1e-9) << c.id;
}

TEST_F(SimilarityTest, ConcurrentCallersShareTheCachesSafely) {
  const std::string d = tmp_.path("mem");
  EntryList es;
  VectorMap vecs;
  for (int i = 0; i < 400; ++i) {
    const std::string id = "c" + std::to_string(i);
    es.push_back(entry(id, i % 2 ? d : tmp_.path("other"), {{"created_at", "2025-01-01T00:00:00+00:00"}}));
    vecs.set(id, Vector{static_cast<float>(i % 5), 1.0f, static_cast<float>(i % 3)});
  }
  const auto now = at("2025-06-01T00:00:00+00:00");
  const SimMap base = sims({1, 1, 1}, es, vecs);
  const auto want = engine_->_rank_fast(es, base, now);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 30; ++k) {
        // Different id lists per thread keep replacing the directory's record.
        EntryList mine(es.begin() + (t + k) % 3, es.end());
        const SimMap s = engine_->_bulk_sims({1, 1, 1}, mine, vecs);
        for (const auto& e : mine) {
          const std::string id = json::get(*e, "id");
          if (std::abs(*s.get(id) - *base.get(id)) > 1e-6) ++wrong;
        }
        if (engine_->_rank_fast(es, base, now).front().first != want.front().first) ++wrong;
        engine_->_ts_epochs.store_all({{"t" + std::to_string(t) + "-" + std::to_string(k), 0}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace talvoreen::daemon

namespace talvoreen::daemon {
namespace {

// Vectors read from the store are held once: the directory's matrix is the store's own packed
// block, and the similarities are the very doubles a matrix built from the same floats gives.
TEST_F(SimilarityTest, StoredVectorsServeAsTheMatrixWithTheSameSimilarities) {
  for (const size_t dim : {3u, 64u, 770u}) {
    const std::string d = tmp_.path("mem" + std::to_string(dim));
    std::mt19937 gen(static_cast<unsigned>(dim));
    std::normal_distribution<double> g;
    embedding_shelf::IdVectors first, later;
    EntryList es;
    for (int i = 0; i < 41; ++i) {
      std::vector<double> v(dim);
      for (double& x : v) x = g(gen);
      if (i == 5) std::fill(v.begin(), v.end(), 0.0);
      (i < 30 ? first : later).emplace_back("e" + std::to_string(i), std::move(v));
      es.push_back(entry("e" + std::to_string(i), d));
    }
    embedding_shelf::_append_embed_vectors(d, first);
    embedding_shelf::_load_embed_cache(d);  // remembered, then extended by the next append
    embedding_shelf::_append_embed_vectors(d, later);
    const embedding_shelf::SharedMap stored = embedding_shelf::_load_embed_cache(d);
    ASSERT_EQ(stored->size(), es.size());
    VectorMap own;  // the same floats, each a vector of its own
    for (const auto& [id, ref] : *stored) own.set(id, ref.values());

    model_runtime::Embedding q(dim);
    for (double& x : q) x = g(gen);
    const SimMap from_store = sims(q, es, *stored);
    const auto held = *engine_->_matcache.get(d);
    const RowMatrix matrix = held->matrix();
    EXPECT_EQ(held->matrix().data(), stored->begin()->second.block->unit().data()) << dim;
    MemoryEngine apart;
    const SimMap from_own = apart._bulk_sims(q, es, own);
    for (const auto& e : es) {
      const std::string id = json::get(*e, "id").get<std::string>();
      EXPECT_EQ(std::bit_cast<uint64_t>(*from_store.get(id)), std::bit_cast<uint64_t>(*from_own.get(id)))
          << id << " of " << dim;
    }
    const auto record = *apart._matcache.get(d);
    const auto built = record->matrix();
    EXPECT_EQ(std::memcmp(built.data(), matrix.data(), sizeof(float) * static_cast<size_t>(built.size())), 0);
  }
}

// A directory's matrix built from vectors of their own (vectors the engine computed, say) gives
// way to the store's block once the store holds the same vectors packed.
TEST_F(SimilarityTest, AMatrixOfItsOwnGivesWayToTheStoresBlock) {
  const std::string d = tmp_.path("mem");
  embedding_shelf::_append_embed_vectors(d, {{"a", {1, 2, 3}}, {"b", {0, 0, 0}}, {"c", {-4, 5, 0.5}}});
  const embedding_shelf::SharedMap stored = embedding_shelf::_load_embed_cache(d);
  VectorMap own;
  for (const auto& [id, ref] : *stored) own.set(id, ref.values());
  const std::vector<std::string_view> ids = {"a", "b", "c"};

  const auto copied = engine_->_dir_matrix(d, ids, own);
  const auto& block = stored->begin()->second.block;
  ASSERT_TRUE(block);
  EXPECT_NE(copied->matrix().data(), block->unit().data());
  const auto shared = engine_->_dir_matrix(d, ids, *stored);
  EXPECT_EQ(shared->matrix().data(), block->unit().data());
  EXPECT_EQ(std::memcmp(shared->matrix().data(), copied->matrix().data(), sizeof(float) * 9), 0);
  EXPECT_EQ(engine_->_dir_matrix(d, ids, *stored), shared);
}

}  // namespace
}  // namespace talvoreen::daemon

namespace talvoreen::daemon {
namespace {

std::vector<std::pair<std::string, double>> contents_of(const SimMap& s) {
  std::vector<std::pair<std::string, double>> out;
  for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s.id_at(i), s.value_at(i));
  return out;
}

// A list that follows from an earlier one takes the earlier layout, grown, exactly when a layout
// built afresh would be that one with new ids at the end of its last group; else it is built
// afresh. Either way its similarities are those the layout built afresh gives. The earlier list
// is a, b of one directory and x of another (the last group); one map holds every vector.
TEST_F(SimilarityTest, ALayoutGrowsWhereTheFreshOneWouldBeItsExtension) {
  const std::string d = tmp_.path("mem"), o = tmp_.path("other");
  VectorMap vecs;
  for (const auto& [id, v] : std::vector<std::pair<std::string, Vector>>{
           {"a", {1, 0}}, {"b", {0, 1}}, {"x", {1, 1}}, {"y", {2, 1}}, {"z", {1, 2}}, {"s", {1, 0, 0}}}) {
    vecs.set(id, v);
  }
  struct Case {
    const char* what;
    // The later list, from the earlier one's entries.
    std::function<EntryList(const EntryList&)> later;
    bool grows;
  };
  const std::vector<Case> cases = {
      {"an entry appended to the last group", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2], entry("z", o)}; }, true},
      {"an entry appended without a vector", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2], entry("none", o)}; }, true},
      {"an entry in place of one with its id", [&](const EntryList& e) { return EntryList{entry("a", d), e[1], e[2]}; }, true},
      {"the same entries", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2]}; }, true},
      {"an entry appended to another group", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2], entry("y", d)}; }, false},
      {"an entry of a directory with no group", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2], entry("z", tmp_.path("third"))}; }, false},
      {"an entry whose vector has another length", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2], entry("s", o)}; }, false},
      {"an id appended twice", [&](const EntryList& e) { return EntryList{e[0], e[1], e[2], entry("z", o), entry("z", o)}; }, false},
      {"an entry dropped", [&](const EntryList& e) { return EntryList{e[0], e[2]}; }, false},
      {"two entries swapped", [&](const EntryList& e) { return EntryList{e[1], e[0], e[2]}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_->_sim_layouts.clear();
    engine_->_matcache.clear();
    const EntryList earlier = {entry("a", d), entry("b", d), entry("x", o)};
    sims({1, 0}, earlier, vecs);
    const auto first = kept_for(engine_->_sim_layouts, earlier);
    ASSERT_TRUE(first);
    const EntryList later = c.later(earlier);
    const SimMap warm = sims({1, 0}, later, vecs);
    const auto layout = kept_for(engine_->_sim_layouts, later);
    ASSERT_TRUE(layout);
    // A grown layout's index keeps the places of the earlier one's; one built afresh is new.
    EXPECT_EQ(layout->index->keeps_places_of(first->index->line(), first->index->size()), c.grows);
    engine_->_sim_layouts.clear();
    engine_->_matcache.clear();
    EXPECT_EQ(contents_of(warm), contents_of(sims({1, 0}, later, vecs)));
  }
}

// The positions of a list's ids in a similarity index are kept while the index holds the same
// ids at the same places, and found again in any other: one with the ids elsewhere, one with
// more of them, or none.
TEST(SimPositionsTest, PositionsFollowTheIndexAskedFor) {
  const auto index_of = [](std::initializer_list<const char*> ids, std::shared_ptr<const IdIndex> from = nullptr) {
    auto index = from ? std::make_shared<IdIndex>(*from) : std::make_shared<IdIndex>();
    for (const char* id : ids) index->add(id);
    return std::shared_ptr<const IdIndex>(std::move(index));
  };
  const EntryList three = {entry("a"), entry("b"), entry("c")};
  const EntryList four = {three[0], three[1], three[2], entry("z")};
  const std::vector<std::string_view> ids3 = {"a", "b", "c"}, ids4 = {"a", "b", "c", "z"};
  const auto abc = index_of({"a", "b", "c"});
  const auto cab = index_of({"c", "a", "b"});
  const auto cabz = index_of({"z"}, cab);
  constexpr size_t npos = IdIndex::npos;

  SimPositionsSlot slot;
  const auto first = slot.of(three, ids3, abc);
  EXPECT_EQ(first->pos, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(slot.of(three, ids3, abc), first);  // the same list and index: kept
  EXPECT_EQ(slot.of(three, ids3, cab)->pos, (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(slot.of(four, ids4, cab)->pos, (std::vector<size_t>{1, 2, 0, npos}));
  EXPECT_EQ(slot.of(four, ids4, cabz)->pos, (std::vector<size_t>{1, 2, 0, 3}));
  EXPECT_EQ(slot.of(four, ids4, nullptr)->pos, (std::vector<size_t>(4, npos)));
  EXPECT_EQ(slot.of(four, ids4, cabz)->pos, (std::vector<size_t>{1, 2, 0, 3}));
}

}  // namespace
}  // namespace talvoreen::daemon
