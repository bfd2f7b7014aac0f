// The engine's caches follow a memory in use: after appends, operation lines, rewrites and
// removals, what a warm engine extended from its earlier lists equals what an engine with no
// cache builds from the same files (same entries, vectors, similarities, ranking, word counts, id
// lookups, key hashes of the logs and entry details, ties and order included).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "engine/entry_origin.hpp"
#include "engine/entry_positions.hpp"
#include "engine/lexical_index.hpp"
#include "engine/retrieval_fixture.hpp"
#include "engine/retrieval_matrix.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {
namespace {

using fact_vault::EntryList;
using test_support::RetrievalTest;
using test_support::WordEmbedder;

const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "socket", "daemon", "deploy", "token"};

class CacheGrowthTest : public RetrievalTest {
 protected:
  void SetUp() override {
    RetrievalTest::SetUp();
    use_embedder(words_.callable());
  }

  std::string random_text() {
    std::string t;
    for (int k = 0, n = 2 + static_cast<int>(rng_() % 4); k < n; ++k) t += kWords[rng_() % kWords.size()] + " ";
    return t + "w" + std::to_string(rng_() % 50);  // a word shared by a few entries only
  }
  std::string some_id(const std::string& dir) {
    const auto list = fact_vault::load_entries(fact_vault::jsonl_path(dir));
    if (list->empty()) return "none";
    return json::get(*(*list)[rng_() % list->size()], "id").get<std::string>();
  }
  std::string random_dir() { return rng_() % 5 == 0 ? user_dir() : project_dir(); }

  // One change of the kinds a memory in use sees.
  void change(int step) {
    const std::string dir = random_dir();
    const std::string log = fact_vault::jsonl_path(dir);
    switch (rng_() % 10) {
      case 0:
      case 1:
      case 2:
        for (int k = 0, n = 1 + static_cast<int>(rng_() % 5); k < n; ++k) add(dir, random_text());
        break;
      case 3: {
        RememberArgs fact;
        fact.text = random_text() + " remembered " + std::to_string(step);
        fact.scope = dir == user_dir() ? "user" : "project";
        const Json reply = engine_->remember("", root_, fact);
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
        break;
      }
      case 4:
        // The same id again: its entry is put in place of the earlier one. Some name an entry as
        // the version they replace.
        if (const std::string id = some_id(dir); id != "none") {
          Json e = fact_vault::new_entry(random_text());
          e["id"] = id;
          if (rng_() % 2 == 0) e["supersedes"] = some_id(dir);
          ASSERT_TRUE(fact_vault::append_entry(log, e));
        }
        break;
      case 5:
        fact_vault::append_salience(log, some_id(dir), static_cast<double>(rng_() % 100) / 100.0);
        fact_vault::append_pin(log, some_id(dir), rng_() % 2 == 0);
        fact_vault::append_use(log, some_id(dir));
        break;
      case 6:
        fact_vault::append_invalidation(log, some_id(dir), "prune");
        break;
      case 7:
        // Many entries at once: more than an extension takes.
        if (rng_() % 3 == 0) {
          for (int k = 0; k < 150; ++k) add(dir, random_text());
        }
        break;
      default: {
        // A rewrite, as compaction and erase make one: some entries left out (with their
        // vectors), one changed.
        const fact_vault::WriteHold hold = fact_vault::WriteHold::take(files::dirname(log), true);
        const fact_vault::LogSnapshot read = fact_vault::load_for_rewrite(log, hold);
        EntryList kept;
        std::vector<std::string> dropped;
        const fact_vault::EntryListPtr listed = fact_vault::load_entries(log);
        for (const auto& e : *listed) {
          if (rng_() % 25 == 0) {
            dropped.push_back(json::get(*e, "id").get<std::string>());
            continue;
          }
          if (rng_() % 40 == 0) {
            Json changed = *e;
            changed["text"] = random_text();
            kept.push_back(std::make_shared<const Json>(std::move(changed)));
          } else {
            kept.push_back(e);
          }
        }
        ASSERT_TRUE(fact_vault::rewrite_log(log, kept, read, hold));
        for (const std::string& id : dropped) embedding_shelf::_remove_embed_vector(dir, id);
      }
    }
  }

  // What `engine` makes of the memory now, every cache of the path of a retrieval taken.
  struct Seen {
    std::vector<std::string> entries;  // dump, scope and directory of each
    std::vector<std::string> vectors;  // per entry: its vector, or "none"
    std::vector<std::string> sims;     // per entry: its similarity, or "none"
    std::vector<std::pair<std::string, double>> ranked, head;
    std::vector<std::vector<uint32_t>> counts;
    std::vector<std::string> by_id;
    std::vector<std::vector<uint32_t>> key_hashes;  // of each directory's log list: ids, supersedes
    std::vector<std::string> details;               // the entry detail of each id asked for
    bool grown_words = false;
    bool grown_keys = false;
  };
  Seen seen_by(MemoryEngine& engine, const std::string& query, const std::vector<std::string>& ids) {
    Seen s;
    const LoadedMemory m = engine._load_all(root_, "project");
    const EntryList& entries = *m.entries;
    for (const auto& e : entries) {
      s.entries.push_back(e->dump() + " " + entry_scope(e).dump() + " " + entry_dir(e).dump());
    }
    const Embedder emb = words_.callable();
    const auto vecs = engine._entry_vectors_shared(emb, entries, kWords.size());
    const auto qv = words_.vector_of(query);
    const SimMap sims = engine._bulk_sims(qv, entries, *vecs);
    for (const auto& e : entries) {
      const std::string id = json::get(*e, "id").get<std::string>();
      const auto v = vecs->find(id);
      s.vectors.push_back(v ? Json(*v).dump() : "none");
      const auto sim = sims.get(id);
      s.sims.push_back(sim ? Json(*sim).dump() : "none");
    }
    for (const auto& [e, score] : engine._rank_fast(entries, sims, kNow)) s.ranked.emplace_back(e->dump(), score);
    for (const auto& [e, score] : engine._rank_fast(entries, sims, kNow, 10)) s.head.emplace_back(e->dump(), score);
    const auto index = engine._lexical_index_of(entries);
    s.grown_words = index->whole_size > 0 && !index->recent_positions.empty();
    for (const std::set<std::string>& tokens :
         {std::set<std::string>{"alpha"}, std::set<std::string>{"socket", "w7"}, std::set<std::string>{"w3", "beta", "token"}}) {
      s.counts.push_back(token_counts(*index, tokens));
    }
    const auto positions = entry_id_positions(engine._entry_id_positions, entries);
    for (const std::string& id : ids) {
      const fact_vault::EntryPtr* e = entry_by_id(*positions, entries, id);
      s.by_id.push_back(e != nullptr ? (*e)->dump() : "none");
      s.details.push_back(engine.get_entry("", root_, id).dump());
    }
    for (const std::string& dir : {project_dir(), user_dir()}) {
      const auto keys = engine._key_hashes_of(fact_vault::load_entries(fact_vault::jsonl_path(dir)));
      s.key_hashes.push_back(keys->id);
      s.key_hashes.push_back(keys->supersedes);
      s.grown_keys = s.grown_keys || keys->taken > 0;
    }
    return s;
  }

  // ---- a store's own map holding others, or in another order --------------------------------

  // The orders in which other writers may leave the vectors of a log's entries in the store.
  enum class Order { kLog, kReversed, kInterleaved, kShuffledOneByOne };

  // Stores the vectors the embedder gives `pairs`' texts, in `order`.
  void store_in(const std::string& dir, std::vector<std::pair<std::string, std::string>> pairs, Order order) {
    const auto append = [&](auto first, auto last) {
      embedding_shelf::IdVectors batch;
      for (auto it = first; it != last; ++it) batch.emplace_back(it->first, words_.vector_of(it->second));
      if (!batch.empty()) embedding_shelf::_append_embed_vectors(dir, batch);
    };
    switch (order) {
      case Order::kLog:
        append(pairs.begin(), pairs.end());
        break;
      case Order::kReversed:
        append(pairs.rbegin(), pairs.rend());
        break;
      case Order::kInterleaved: {
        // Every other one in one append, the rest in the next.
        std::vector<std::pair<std::string, std::string>> odd, even;
        for (size_t i = 0; i < pairs.size(); ++i) (i % 2 ? odd : even).push_back(pairs[i]);
        append(odd.begin(), odd.end());
        append(even.begin(), even.end());
        break;
      }
      case Order::kShuffledOneByOne:
        std::shuffle(pairs.begin(), pairs.end(), rng_);
        for (auto it = pairs.begin(); it != pairs.end(); ++it) append(it, it + 1);
        break;
    }
  }
  // Stores, in `order`, the vectors of the current entries of `dir` that the store lacks.
  void store_missing(const std::string& dir, Order order) {
    const auto stored = embedding_shelf::_load_embed_cache(dir);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> seen;
    for (const auto& e : fact_vault::current_entries(*fact_vault::load_entries(fact_vault::jsonl_path(dir)))) {
      const std::string id = json::get(*e, "id").get<std::string>();
      if (stored->contains(id) || !seen.insert(id).second) continue;
      pairs.emplace_back(id, json::get(*e, "text").get<std::string>());
    }
    store_in(dir, std::move(pairs), order);
  }

  // Which states of the store the warm engine's scoring met, so a test knows it reached them.
  struct Reach {
    int store_map = 0;     // the store's own map was handed to the product
    int others = 0;        // ... holding vectors of entries the list lacks
    int out_of_order = 0;  // ... holding the list's vectors in another order than the list's
    int gathered = 0;      // a matrix picked its rows out of a store's block
    int own = 0;           // a matrix of its own, though the store's map was handed out
  };

  static std::vector<std::pair<std::string, double>> contents(const SimMap& s) {
    std::vector<std::pair<std::string, double>> out;
    for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s.id_at(i), s.value_at(i));
    return out;
  }
  static std::vector<std::pair<std::string, embedding_shelf::Vector>> pairs_of(const embedding_shelf::VectorMap& m) {
    std::vector<std::pair<std::string, embedding_shelf::Vector>> out;
    for (const auto& [id, ref] : m) out.emplace_back(id, ref.values());
    return out;
  }

  // `entries`, a list of the warm engine's, scored as retrieval scores them (the vectors of
  // `_stored_vectors`, which may be the store's own map, then `_bulk_sims`) give what an engine
  // with no cache gives with a plain map of the list's vectors: the same similarity map (ids,
  // their order and values), the same most similar entry (ties included) and the same ranking.
  // `_entry_vectors_shared` gives exactly the list's vectors, in list order. `dir`: the one
  // directory of the entries, "" for several.
  void expect_like_fresh(const EntryList& entries, const std::string& dir, Reach& reach) {
    const Embedder emb = words_.callable();
    const size_t dim = kWords.size();
    const auto stored = engine_->_stored_vectors(emb, entries, dim);
    const embedding_shelf::SharedMap store = dir.empty() ? nullptr : embedding_shelf::_load_embed_cache(dir);
    const auto listed = engine_->_entry_vectors_shared(emb, entries, dim);

    test_support::TestEngine cold(std::nullopt, test_support::seams_for(machine_));
    embedding_shelf::VectorMap plain;  // the same floats, each a vector of its own
    for (const auto& [id, ref] : cold._entry_vectors(emb, entries, dim)) plain.set(id, ref.values());
    std::vector<std::string> want;  // the list's ids, each once, in list order
    for (const auto& e : entries) {
      const std::string id = json::get(*e, "id").get<std::string>();
      if (std::find(want.begin(), want.end(), id) == want.end()) want.push_back(id);
    }
    const auto listed_pairs = pairs_of(*listed);
    std::vector<std::string> listed_ids;
    for (const auto& [id, vec] : listed_pairs) listed_ids.push_back(id);
    ASSERT_EQ(listed_ids, want);
    ASSERT_EQ(listed_pairs, pairs_of(plain));

    for (const char* query : {"socket daemon w7", "alpha", "beta gamma beta", "token deploy"}) {
      SCOPED_TRACE(query);
      const auto q = words_.vector_of(query);
      const SimMap warm = engine_->_bulk_sims(q, entries, *stored);
      const SimMap again = engine_->_bulk_sims(q, entries, *stored);  // the kept layout
      const SimMap fresh = cold._bulk_sims(q, entries, plain);
      ASSERT_EQ(contents(warm), contents(fresh));
      ASSERT_EQ(contents(again), contents(fresh));
      ASSERT_EQ(engine_->_most_similar(entries, warm), cold._most_similar(entries, fresh));
      ASSERT_EQ(engine_->_rank_fast(entries, warm, kNow, 10), cold._rank_fast(entries, fresh, kNow, 10));
    }

    if (!store || stored != store) return;
    ++reach.store_map;
    reach.others += stored->size() > listed->size() ? 1 : 0;
    size_t last = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const size_t at = stored->position(want[i]);
      if (i > 0 && at < last) {
        ++reach.out_of_order;
        break;
      }
      last = at;
    }
    if (const auto layout = kept_for(engine_->_sim_layouts, entries)) {
      for (const auto& g : layout->groups) {
        reach.gathered += g.record->gathered() ? 1 : 0;
        reach.own += g.record->block ? 0 : 1;
      }
    }
  }

  const timeutil::DateTime kNow = *timeutil::parse_iso("2025-06-01T12:00:00+00:00");
  WordEmbedder words_{kWords};
  std::mt19937 rng_{5};
};

TEST_F(CacheGrowthTest, ExtendedCachesEqualCachesBuiltFromScratch) {
  // Above the size at which ranking keeps whole arrays and selects its head.
  for (int i = 0; i < 300; ++i) add(project_dir(), random_text());
  for (int i = 0; i < 30; ++i) add(user_dir(), random_text());
  const std::string query = "socket daemon w7";
  int grown = 0, grown_keys = 0;
  for (int step = 0; step < 60; ++step) {
    ASSERT_NO_FATAL_FAILURE(change(step));
    std::vector<std::string> ids = {"none", some_id(project_dir()), some_id(user_dir())};
    const Seen warm = seen_by(*engine_, query, ids);
    test_support::TestEngine cold(std::nullopt, test_support::seams_for(machine_));
    cold._embedder.store(std::make_shared<const Embedder>(words_.callable()));
    const Seen scratch = seen_by(cold, query, ids);
    ASSERT_EQ(warm.entries, scratch.entries) << "step " << step;
    ASSERT_EQ(warm.vectors, scratch.vectors) << "step " << step;
    ASSERT_EQ(warm.sims, scratch.sims) << "step " << step;
    ASSERT_EQ(warm.ranked, scratch.ranked) << "step " << step;
    ASSERT_EQ(warm.head, scratch.head) << "step " << step;
    ASSERT_EQ(warm.counts, scratch.counts) << "step " << step;
    ASSERT_EQ(warm.by_id, scratch.by_id) << "step " << step;
    ASSERT_EQ(warm.key_hashes, scratch.key_hashes) << "step " << step;
    ASSERT_EQ(warm.details, scratch.details) << "step " << step;
    grown += warm.grown_words ? 1 : 0;
    grown_keys += warm.grown_keys ? 1 : 0;
  }
  // The warm engine took the extending paths, not only rebuilds.
  EXPECT_GT(grown, 0);
  EXPECT_GT(grown_keys, 0);
}

// Other writers leave a store's vectors in an order of their own and keep vectors of entries a
// list does not have; the store's own map serves the list all the same. Each case: a warm engine
// scores a memory of 40 entries, the memory changes, and it scores the lists named and then the
// current one, twice.
TEST_F(CacheGrowthTest, ListsServedByTheStoresOwnMapScoreAsWithAPlainMap) {
  const auto seed_text = [](int i) { return kWords[i % 8] + " " + kWords[(i * 3 + 1) % 8]; };  // many tie
  const auto log_of = [](const std::string& dir) { return fact_vault::jsonl_path(dir); };
  const auto id_at = [](const fact_vault::EntryListPtr& list, size_t i) { return json::get(*(*list)[i], "id").get<std::string>(); };
  using Score = std::function<void(const EntryList&)>;
  struct Case {
    const char* name;
    Order first;  // how the vectors of the first 40 entries are stored
    std::function<void(const std::string& dir, const fact_vault::EntryListPtr& before, const Score& score)> change;
    bool others;        // a list scored lacks entries whose vectors the store holds
    bool out_of_order;  // a list scored has its vectors stored in another order
  };
  const Embedder emb = words_.callable();
  const std::vector<Case> cases = {
      {"stored in reverse, then more in reverse", Order::kReversed,
       [&](const std::string& dir, const fact_vault::EntryListPtr&, const Score&) {
         for (int i = 40; i < 45; ++i) add(dir, seed_text(i));
         store_missing(dir, Order::kReversed);
       },
       false, true},
      {"stored interleaved, then more one by one out of order", Order::kInterleaved,
       [&](const std::string& dir, const fact_vault::EntryListPtr&, const Score&) {
         for (int i = 40; i < 46; ++i) add(dir, seed_text(i));
         store_missing(dir, Order::kShuffledOneByOne);
       },
       false, true},
      {"a new entry embedded through another list", Order::kLog,
       [&](const std::string& dir, const fact_vault::EntryListPtr& before, const Score& score) {
         add(dir, "socket daemon");
         engine_->_stored_vectors(emb, *engine_->_current_cached("self", dir), kWords.size());
         score(*before);
       },
       true, false},
      {"vectors stored before their entries are logged, in the other order", Order::kLog,
       [&](const std::string& dir, const fact_vault::EntryListPtr& before, const Score& score) {
         const Json y = fact_vault::new_entry("socket daemon"), z = fact_vault::new_entry("alpha token");
         store_in(dir, {{z["id"], "alpha token"}, {y["id"], "socket daemon"}}, Order::kLog);
         score(*before);
         ASSERT_TRUE(fact_vault::append_entry(log_of(dir), y));
         score(*engine_->_current_cached("self", dir));
         ASSERT_TRUE(fact_vault::append_entry(log_of(dir), z));
       },
       true, true},
      {"a superseded entry keeps its vector", Order::kReversed,
       [&](const std::string& dir, const fact_vault::EntryListPtr& before, const Score&) {
         const std::string by = add(dir, seed_text(3));
         ASSERT_TRUE(fact_vault::append_invalidation(log_of(dir), id_at(before, 3), by));
         store_missing(dir, Order::kLog);
       },
       true, true},
      {"entries rewritten away keep their vectors", Order::kShuffledOneByOne,
       [&](const std::string& dir, const fact_vault::EntryListPtr&, const Score&) {
         const fact_vault::WriteHold hold = fact_vault::WriteHold::take(files::dirname(log_of(dir)), true);
         const fact_vault::LogSnapshot read = fact_vault::load_for_rewrite(log_of(dir), hold);
         const auto all = fact_vault::load_entries(log_of(dir));
         EntryList kept;
         for (size_t i = 0; i < all->size(); ++i) {
           if (i != 0 && i != 10 && i != 39) kept.push_back((*all)[i]);
         }
         ASSERT_TRUE(fact_vault::rewrite_log(log_of(dir), kept, read, hold));
       },
       true, true},
      {"removed vectors are stored again after the others", Order::kLog,
       [&](const std::string& dir, const fact_vault::EntryListPtr& before, const Score&) {
         embedding_shelf::_remove_embed_vector(dir, id_at(before, 2));
         embedding_shelf::_remove_embed_vector(dir, id_at(before, 5));
       },
       false, true},
      {"far more vectors of other entries than the list has", Order::kReversed,
       [&](const std::string& dir, const fact_vault::EntryListPtr&, const Score&) {
         std::vector<std::pair<std::string, std::string>> gone;
         for (int i = 0; i < 1100; ++i) gone.emplace_back("gone" + std::to_string(i), seed_text(i));
         store_in(dir, std::move(gone), Order::kLog);
         for (int i = 40; i < 42; ++i) add(dir, seed_text(i));
         store_missing(dir, Order::kReversed);
       },
       true, true},
  };
  Reach all;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // A memory of its own and an engine that has seen nothing else.
    const std::string dir = fact_vault::project_memory_dir(tmp_.path("case" + std::to_string(k)));
    engine_ = std::make_unique<test_support::TestEngine>(std::nullopt, test_support::seams_for(machine_));
    for (int i = 0; i < 40; ++i) add(dir, seed_text(i));
    store_missing(dir, c.first);
    Reach reach;
    const Score score = [&](const EntryList& list) { expect_like_fresh(list, dir, reach); };
    const auto before = engine_->_current_cached("self", dir);
    score(*before);
    ASSERT_FALSE(HasFatalFailure());
    c.change(dir, before, score);
    ASSERT_FALSE(HasFatalFailure());
    // Twice: vectors the first scoring embedded are the store's the second time.
    for (int again = 0; again < 2; ++again) score(*engine_->_current_cached("self", dir));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(reach.others > 0, c.others);
    EXPECT_EQ(reach.out_of_order > 0, c.out_of_order);
    all.gathered += reach.gathered;
    all.own += reach.own;
  }
  // Both kinds of matrix were met with the store's map handed out.
  EXPECT_GT(all.gathered, 0);
  EXPECT_GT(all.own, 0);
}

// Rounds of the changes of a memory in use, with other writers storing vectors in orders of their
// own, vectors stored before their entries are logged and entries rewritten away with their
// vectors kept: after each round the warm engine scores its project list and its joined list as
// an engine with no cache does with plain maps.
TEST_F(CacheGrowthTest, RoundsOfOutOfOrderStoresScoreAsPlainMaps) {
  for (int i = 0; i < 300; ++i) add(project_dir(), random_text());
  for (int i = 0; i < 30; ++i) add(user_dir(), random_text());
  store_missing(project_dir(), Order::kInterleaved);
  store_missing(user_dir(), Order::kReversed);
  std::vector<Json> unlogged;  // entries whose vectors are stored and whose lines are not yet
  Reach reach;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_NO_FATAL_FAILURE(change(step));
    const std::string dir = random_dir();
    switch (rng_() % 6) {
      case 0:
        store_missing(dir, Order::kReversed);
        break;
      case 1:
        store_missing(dir, Order::kInterleaved);
        break;
      case 2:
        store_missing(dir, Order::kShuffledOneByOne);
        break;
      case 3: {
        // A vector stored now, its entry logged some rounds later.
        Json e = fact_vault::new_entry(random_text());
        store_in(project_dir(), {{e["id"], e["text"]}}, Order::kLog);
        unlogged.push_back(std::move(e));
        break;
      }
      case 4: {
        // A rewrite that leaves entries out and their vectors in the store.
        const std::string log = fact_vault::jsonl_path(dir);
        const fact_vault::WriteHold hold = fact_vault::WriteHold::take(files::dirname(log), true);
        const fact_vault::LogSnapshot read = fact_vault::load_for_rewrite(log, hold);
        EntryList kept;
        const fact_vault::EntryListPtr listed = fact_vault::load_entries(log);
        for (const auto& e : *listed) {
          if (rng_() % 30 != 0) kept.push_back(e);
        }
        ASSERT_TRUE(fact_vault::rewrite_log(log, kept, read, hold));
        break;
      }
      default:
        break;  // left to the engine, which embeds them in the list's order
    }
    if (!unlogged.empty() && rng_() % 3 == 0) {
      ASSERT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(project_dir()), unlogged.front()));
      unlogged.erase(unlogged.begin());
    }
    ASSERT_NO_FATAL_FAILURE(expect_like_fresh(*engine_->_current_cached("self", project_dir()), project_dir(), reach));
    ASSERT_NO_FATAL_FAILURE(expect_like_fresh(*engine_->_load_all(root_, "project").entries, "", reach));
  }
  EXPECT_GT(reach.store_map, 0);
  EXPECT_GT(reach.others, 0);
  EXPECT_GT(reach.out_of_order, 0);
  EXPECT_GT(reach.gathered, 0);
}

// Every list the engine makes from an earlier one notes how it follows from it, and a record
// kept for the earlier list takes that note as its match. Whatever the memory went through, each
// position that a match (noted, or found by a walk) takes from the earlier list holds the very
// entry the earlier list held there, for each directory's list and the joined list alike; and a
// list found the same holds the very same entries.
TEST_F(CacheGrowthTest, MatchesOfListsNameTheVerySameEntries) {
  for (int i = 0; i < 100; ++i) add(project_dir(), random_text());
  for (int i = 0; i < 10; ++i) add(user_dir(), random_text());
  // The lists retrieval loads: each source's, then the joined one.
  const auto lists = [&] {
    std::vector<fact_vault::EntryListPtr> out;
    for (const auto& [label, dir] : fact_vault::resolve_sources(root_, "project")) {
      out.push_back(engine_->_current_cached(label, dir));
    }
    out.push_back(engine_->_load_all(root_, "project").entries);
    return out;
  };
  std::vector<fact_vault::EntryListPtr> before = lists();
  ASSERT_EQ(before.size(), 3u);
  int noted = 0;
  for (int step = 0; step < 40; ++step) {
    ASSERT_NO_FATAL_FAILURE(change(step));
    const std::vector<fact_vault::EntryListPtr> now = lists();
    for (size_t k = 0; k < now.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(step) + ", list " + std::to_string(k));
      const EntryList& was = *before[k];
      const EntryList& is = *now[k];
      const ListIdentity earlier(was);
      if (earlier.same(is)) {
        for (size_t i = 0; i < is.size(); ++i) ASSERT_EQ(is[i].get(), was[i].get()) << i;
      }
      const auto m = earlier.match(is);
      if (!m) continue;
      const auto line = ListLineage::global().of(is);
      noted += line && line->match == m ? 1 : 0;
      ASSERT_EQ(m->from.size(), is.size());
      ASSERT_EQ(m->earlier_size, was.size());
      for (size_t i = 0; i < is.size(); ++i) {
        if (m->from[i] == ListMatch::kFresh) continue;
        ASSERT_LT(m->from[i], was.size()) << i;
        ASSERT_EQ(is[i].get(), was[m->from[i]].get()) << i;
      }
    }
    before = now;
  }
  // Matches were read from the notes, not only found by walks.
  EXPECT_GT(noted, 0);
}

}  // namespace
}  // namespace talvoreen::daemon
