// The engine's caches follow a memory in use: after appends, operation lines, rewrites and
// removals, what a warm engine extended from its earlier lists equals what an engine with no
// cache builds from the same files (same entries, vectors, similarities, ranking, word counts and
// id lookups, ties and order included).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/entry_origin.hpp"
#include "engine/entry_positions.hpp"
#include "engine/lexical_index.hpp"
#include "engine/retrieval_fixture.hpp"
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
        // The same id again: its entry is put in place of the earlier one.
        if (const std::string id = some_id(dir); id != "none") {
          Json e = fact_vault::new_entry(random_text());
          e["id"] = id;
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
        const fact_vault::LogSnapshot read = fact_vault::load_for_rewrite(log);
        EntryList kept;
        std::vector<std::string> dropped;
        for (const auto& e : *fact_vault::load_entries(log)) {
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
        ASSERT_TRUE(fact_vault::rewrite_log(log, kept, read));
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
    bool grown_words = false;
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
    }
    return s;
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
  int grown = 0;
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
    grown += warm.grown_words ? 1 : 0;
  }
  // The warm engine took the extending paths, not only rebuilds.
  EXPECT_GT(grown, 0);
}

}  // namespace
}  // namespace talvoreen::daemon
