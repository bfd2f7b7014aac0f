// The facts the fact graph links to a query's words (near and far), through a cache of each
// root's graph, and the co-retrieval boost through a cache of pair counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/retrieval_fixture.hpp"
#include "journal/fact_links.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {
namespace {

using fact_links::NameSet;
using test_support::RetrievalTest;

class GraphTest : public RetrievalTest {
 protected:
  void edge(const std::string& dir, const std::string& src, const std::string& dst,
            const Json& fact_id, bool ended = false) {
    Json e = fact_links::new_edge(src, "related_to", dst, fact_id);
    if (ended) e["valid_to"] = "2025-01-01T00:00:00+00:00";
    ASSERT_TRUE(fact_links::append_edge(fact_links::graph_path(dir), e));
  }
  GraphNeighbours related(const std::string& query) {
    return engine_->_graph_related_ids(root_, "project", query);
  }
};

TEST_F(GraphTest, NearIsOneHopAroundASeedAndFarTheSecond) {
  edge(project_dir(), "Seed Node", "A", "f1");
  edge(project_dir(), "A", "B", "f2");
  edge(project_dir(), "B", "C", "f3");
  edge(project_dir(), "C", "D", "f4");
  const auto r = related("what about the seed?");
  EXPECT_EQ(r.near, (NameSet{"f1", "f2"}));
  EXPECT_EQ(r.far, (NameSet{"f3"}));
}

TEST_F(GraphTest, SeedsByCase) {
  edge(project_dir(), "deploy-script", "staging host", "f1");
  edge(project_dir(), "io", "x", "f2");  // too short to share a word
  edge(project_dir(), "old name", "y", "f3", true);  // ended: neither seed nor fact
  edge(project_dir(), "the config", "z", nullptr);   // no fact id
  struct Case {
    const char* query;
    NameSet near;
  };
  for (const Case& c : {Case{"", {}}, Case{"io", {}}, Case{"DEPLOY now", {"f1"}},
                        Case{"the script", {"f1"}}, Case{"old", {}}, Case{"config", {}},
                        Case{"Staging!", {"f1"}}}) {
    const auto r = related(c.query);
    EXPECT_EQ(r.near, c.near) << c.query;
    EXPECT_TRUE(r.far.empty()) << c.query;
  }
}

TEST_F(GraphTest, NoGraphGivesNothing) {
  const auto r = related("anything at all");
  EXPECT_TRUE(r.near.empty());
  EXPECT_TRUE(r.far.empty());
}

TEST_F(GraphTest, GraphIsReadAgainOnlyWhenAFileChanges) {
  edge(project_dir(), "alpha", "beta", "f1");
  edge(user_dir(), "gamma", "alpha", "f2");
  const auto first = engine_->_load_graph_cached(root_, "project");
  EXPECT_EQ(engine_->_load_graph_cached(root_, "project"), first);
  // The project's edges come before the user's.
  ASSERT_EQ(first->edges.size(), 2u);
  EXPECT_EQ(json::get(*first->edges[0], "fact_id"), "f1");
  std::vector<std::string> names;
  for (const auto& [name, words] : first->seeds) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  edge(project_dir(), "delta", "epsilon", "f3");
  const auto second = engine_->_load_graph_cached(root_, "project");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->edges.size(), 3u);
  EXPECT_EQ(first->edges.size(), 2u);  // a record handed out never changes
  EXPECT_EQ(related("epsilon").near, NameSet{"f3"});
}

// ---- co-retrieval -------------------------------------------------------------------------------

class AssocTest : public RetrievalTest {
 protected:
  void co(const std::string& dir, const std::vector<std::string>& ids, int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(fact_vault::append_assoc(fact_vault::assoc_path(dir), ids));
  }
  SimMap sims(std::initializer_list<std::pair<const char*, double>> values) {
    SimMap s;
    for (const auto& [id, v] : values) s.set(id, v);
    return s;
  }
  SimMap boost(SimMap s) { return engine_->_assoc_boost(root_, "project", s); }
};

TEST_F(AssocTest, PartnerOfASeedGainsByCountUpToTheFullBonus) {
  const double bonus = scoring::ASSOC_BONUS;
  for (int n = 1; n <= 4; ++n) {
    std::filesystem::remove_all(project_dir());
    co(project_dir(), {"seed", "p"}, n);
    const SimMap s = boost(sims({{"seed", 0.9}, {"p", 0.2}}));
    EXPECT_NEAR(*s.get("p"), 0.2 + bonus * std::min(n / 3.0, 1.0), 1e-12) << n;
  }
  co(project_dir(), {"seed", "top"}, 3);
  EXPECT_EQ(*boost(sims({{"seed", 0.9}, {"top", 0.99}})).get("top"), 1.0);  // capped
}

TEST_F(AssocTest, CountsOfProjectAndUserAddUp) {
  co(project_dir(), {"seed", "p"}, 2);
  co(user_dir(), {"p", "seed"}, 1);
  EXPECT_NEAR(*boost(sims({{"seed", 0.9}, {"p", 0.2}})).get("p"), 0.2 + scoring::ASSOC_BONUS, 1e-12);
}

TEST_F(AssocTest, APartnerIsBoostedOnceByTheFirstPair) {
  // (b, p) is met first, though (a, p) sorts first and holds the better seed and the higher count.
  co(project_dir(), {"p", "b"}, 1);
  co(project_dir(), {"a", "p"}, 5);
  EXPECT_NEAR(*boost(sims({{"a", 0.9}, {"b", 0.8}, {"p", 0.1}})).get("p"), 0.1 + scoring::ASSOC_BONUS / 3, 1e-12);
  // Across sources the project's pairs come first; the user's (a, q) is met only after (b, q).
  co(user_dir(), {"a", "q"}, 3);
  co(project_dir(), {"q", "b"}, 1);
  EXPECT_NEAR(*boost(sims({{"a", 0.9}, {"b", 0.8}, {"q", 0.1}})).get("q"), 0.1 + scoring::ASSOC_BONUS / 3, 1e-12);
}

TEST_F(AssocTest, OnlyTheThreeBestAreSeeds) {
  co(project_dir(), {"d", "p"}, 3);
  const SimMap s = boost(sims({{"a", 0.9}, {"b", 0.8}, {"c", 0.7}, {"d", 0.6}, {"p", 0.1}}));
  EXPECT_EQ(*s.get("p"), 0.1);
  // Equal scores: the earlier id in the map is the seed.
  const SimMap t = boost(sims({{"a", 0.9}, {"b", 0.9}, {"c", 0.9}, {"d", 0.9}, {"p", 0.1}}));
  EXPECT_EQ(*t.get("p"), 0.1);
  const SimMap u = boost(sims({{"d", 0.9}, {"b", 0.9}, {"c", 0.9}, {"a", 0.9}, {"p", 0.1}}));
  EXPECT_GT(*u.get("p"), 0.1);
}

TEST_F(AssocTest, NothingChangesWithoutAPartnerInTheMap) {
  co(project_dir(), {"seed", "absent"}, 3);
  co(project_dir(), {"seed", "seed"}, 3);
  const SimMap s = boost(sims({{"seed", 0.5}}));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(*s.get("seed"), 0.5);
  EXPECT_TRUE(boost(SimMap{}).empty());
}

TEST_F(AssocTest, CountsAreReadAgainAfterAChangeAndTheCacheIsBounded) {
  const std::string path = fact_vault::assoc_path(project_dir());
  EXPECT_TRUE(engine_->_load_assoc_cached(path)->empty());
  EXPECT_EQ(engine_->_assoc_cache.size(), 0u);  // a missing file is not cached
  co(project_dir(), {"a", "b"});
  const auto first = engine_->_load_assoc_cached(path);
  EXPECT_EQ(engine_->_load_assoc_cached(path), first);
  co(project_dir(), {"a", "b"});
  EXPECT_EQ(engine_->_load_assoc_cached(path)->at({"a", "b"}), 2);

  engine_->_assoc_cache.clear();
  for (int i = 0; i < 17; ++i) {
    const std::string dir = tmp_.path("m" + std::to_string(i));
    co(dir, {"x", "y"});
    engine_->_load_assoc_cached(fact_vault::assoc_path(dir));
  }
  const auto kept = engine_->_assoc_cache.copy();
  ASSERT_EQ(kept.size(), 1u);  // emptied when the 17th path came
  EXPECT_EQ(kept.count(fact_vault::assoc_path(tmp_.path("m16"))), 1u);
}

TEST_F(AssocTest, CachedCountsFollowAnotherWriterATornTailAndARewrite) {
  const std::string path = fact_vault::assoc_path(project_dir());
  co(project_dir(), {"a", "b"});
  EXPECT_EQ(engine_->_load_assoc_cached(path)->at({"a", "b"}), 1);
  // Another writer's line, torn: it counts once it is whole.
  testing::append_file(path, R"({"co": ["a", "b"])");
  EXPECT_EQ(engine_->_load_assoc_cached(path)->at({"a", "b"}), 1);
  testing::append_file(path, "}\n");
  EXPECT_EQ(engine_->_load_assoc_cached(path)->at({"a", "b"}), 2);
  co(project_dir(), {"b", "a"});
  EXPECT_EQ(engine_->_load_assoc_cached(path)->at({"a", "b"}), 3);
  // A rewrite (as erase makes one) replaces the file: the cached lines are not carried on.
  testing::write_file(path + ".tmp", R"({"co": ["c", "d"]})" "\n");
  std::filesystem::rename(path + ".tmp", path);
  const auto rewritten = engine_->_load_assoc_cached(path);
  EXPECT_EQ(rewritten->at({"a", "b"}), 0);
  EXPECT_EQ(rewritten->at({"c", "d"}), 1);
  EXPECT_NEAR(*boost(sims({{"c", 0.9}, {"d", 0.1}, {"a", 0.5}, {"b", 0.1}})).get("d"),
              0.1 + scoring::ASSOC_BONUS / 3, 1e-12);
  EXPECT_EQ(*boost(sims({{"a", 0.9}, {"b", 0.1}})).get("b"), 0.1);
}

}  // namespace
}  // namespace talvoreen::daemon
