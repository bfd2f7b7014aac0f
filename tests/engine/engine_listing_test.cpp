// Listing the current entries of a project and the user, the search filters, and ranked search
// by word overlap and by a scripted embedder, with fact-graph bonuses.
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "engine/entry_ops_fixture.hpp"
#include "journal/fact_links.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using Filters = MemoryEngine::SearchFilters;
using test_support::ids_of;

// Overload for JSON replies beside the one from test_support. It keeps the reply's order, so
// comparing ids also checks the ranking.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e["id"]);
  return out;
}

// Six entries in two directories, one of them forgotten again. The first letter of an id tells its
// directory, p for project and u for user, and the tests derive the expected labels from it.
class Listing : public EntryOpsTest {
 protected:
  Listing() {
    store(proj_dir_, "p-old", {{"valid_from", "2025-01-01T00:00:00+00:00"}});
    // Shares its date with u-same, so the listing has to settle a tie, and the project entry comes
    // first.
    store(proj_dir_, "p-same", {{"valid_from", "2025-03-01T00:00:00+00:00"}});
    store(user_dir_, "u-same", {{"valid_from", "2025-03-01T00:00:00+00:00"}});
    // An empty valid_from falls back to created_at, which puts this entry between the March and
    // January ones.
    store(user_dir_, "u-created", {{"valid_from", ""}, {"created_at", "2025-02-01T00:00:00+00:00"}});
    // With neither date the entry is still listed, at the very end.
    store(user_dir_, "u-undated", {{"valid_from", nullptr}, {"created_at", nullptr}});
    store(proj_dir_, "p-gone");
    // A forgotten entry must not show up in any listing, so five of the six remain.
    engine_->forget("ws", root_, "p-gone");
  }
};

TEST_F(Listing, ScopesSelectSourcesNewestFirst) {
  // An empty scope means the same as none. The names self, channel and project all select the
  // project's entries, and the unmatched name agent yields an empty list instead of everything.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {std::nullopt, {"p-same", "u-same", "u-created", "p-old", "u-undated"}},
      {"", {"p-same", "u-same", "u-created", "p-old", "u-undated"}},
      {"user", {"u-same", "u-created", "u-undated"}},
      {"self", {"p-same", "p-old"}},
      {"channel", {"p-same", "p-old"}},
      {"project", {"p-same", "p-old"}},
      {"agent", {}},
  };
  for (const auto& [scope, want] : cases) {
    EXPECT_EQ(ids_of(engine_->list_entries("ws", root_, scope)), want) << scope.value_or("<none>");
  }
}

TEST_F(Listing, EntriesCarryTheirSourceLabel) {
  const Json listed = engine_->list_entries("ws", root_);
  ASSERT_EQ(listed.size(), 5u);
  std::set<std::string> labels;
  for (const Json& e : listed) {
    const std::string id = e["id"];
    // Here project entries are labelled "self", whereas all_memory calls the same source
    // "project".
    EXPECT_EQ(e["_scope"], id[0] == 'p' ? "self" : "user") << id;
    labels.insert(e["_scope"].get<std::string>());
  }
  EXPECT_EQ(labels, (std::set<std::string>{"self", "user"}));
}

TEST_F(Listing, AllMemoryTagsSourceAndKind) {
  const Json all = engine_->all_memory(root_);
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"p-same", "u-same", "u-created", "p-old",
                                                    "u-undated"}));
  for (const Json& e : all) {
    const std::string want = e["id"].get<std::string>()[0] == 'p' ? "project" : "user";
    // Both tags carry the same value for these entries.
    EXPECT_EQ(e["_source"], want);
    EXPECT_EQ(e["_kind"], want);
  }
}

TEST_F(Listing, EmptyMemoryListsNothing) {
  const std::string other = tmp_.path("nowhere");
  // The self scope keeps the user's entries out, which would otherwise be listed for this
  // directory too. The reply is an empty array, not null.
  EXPECT_EQ(engine_->list_entries("ws", other, "self"), Json::array());
}

// ---- filters

fact_vault::EntryPtr entry(const std::string& id, const Json& fields) {
  // Starts with just an id and a text, so a filter meets truly absent fields unless a case sets
  // them.
  Json e = {{"id", id}, {"text", "t"}};
  for (const auto& [k, v] : fields.items()) e[k] = v;
  return std::make_shared<const Json>(e);
}

TEST(SearchFilters, EachFilterKeepsWhatItShould) {
  const fact_vault::EntryList entries = {
      entry("none", Json::object()),
      entry("sem", {{"type", "semantic"}, {"tags", {"AUTH"}}, {"_scope", "self"}}),
      entry("proc", {{"type", "procedural"}, {"tags", {"db", "x"}}, {"_scope", "user"},
                     {"polarity", "avoid"}, {"files", {"./src/auth.py"}}}),
      entry("empty-type", {{"type", ""}, {"files", {"SRC/Auth.PY"}}, {"_scope", "self"}}),
      entry("oauth", {{"type", "entity"}, {"tags", {7}}, {"files", {"src/oauth.py", "lib/x.c"}}}),
  };
  struct Case {
    std::string name;
    Filters f;
    std::vector<std::string> want;
  };
  // An absent or empty type counts as semantic. Tags ignore case and a number matches its text,
  // but polarity is case-sensitive. The scope "project" selects entries labelled "self". Files
  // match on part of the path without regard to case, so "auth.py" also finds src/oauth.py, while
  // the absolute path ends in src/auth.py and so leaves oauth out. Empty filter values filter
  // nothing, and two filters must both hold.
  const std::vector<Case> cases = {
      {"nothing", {}, {"none", "sem", "proc", "empty-type", "oauth"}},
      {"empty values", {.kind = "", .polarity = "", .scope = "", .file = ""},
       {"none", "sem", "proc", "empty-type", "oauth"}},
      {"semantic", {.kind = "semantic"}, {"none", "sem", "empty-type"}},
      {"procedural", {.kind = "procedural"}, {"proc"}},
      {"tags", {.tags = {"Auth", "db"}}, {"sem", "proc"}},
      {"number tag", {.tags = {"7"}}, {"oauth"}},
      {"polarity", {.polarity = "avoid"}, {"proc"}},
      {"polarity case", {.polarity = "Avoid"}, {}},
      {"scope user", {.scope = "user"}, {"proc"}},
      {"scope project", {.scope = "project"}, {"sem", "empty-type"}},
      {"file name", {.file = "auth.py"}, {"proc", "empty-type", "oauth"}},
      {"absolute file", {.file = "/home/u/proj/src/auth.py"}, {"proc", "empty-type"}},
      {"folder", {.file = "src/"}, {"proc", "empty-type", "oauth"}},
      {"two filters", {.kind = "semantic", .file = "auth.py"}, {"empty-type"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(MemoryEngine::_apply_search_filters(entries, c.f)), c.want) << c.name;
  }
}

// ---- search

// Scripted vectors: texts with "alpha" point one way, "beta" 0.9 of the way, the rest across.
std::vector<model_runtime::Embedding> scripted_vectors(const std::vector<std::string>& texts) {
  std::vector<model_runtime::Embedding> out;
  for (const std::string& t : texts) {
    // Checked before "alpha", so a text with both words takes the beta direction.
    if (t.find("beta") != std::string::npos) {
      // The second part makes the length 1, as 0.81 + 0.19 = 1, so the cosine with the alpha
      // direction is exactly the 0.9 intended.
      out.push_back({0.9, std::sqrt(1 - 0.81)});
    } else if (t.find("alpha") != std::string::npos) {
      out.push_back({1.0, 0.0});
    } else {
      out.push_back({0.0, 1.0});
    }
  }
  return out;
}

class Search : public EntryOpsTest {
 protected:
  Json search(const std::string& query, int64_t limit = 10, const Filters& f = {}) {
    return engine_->search("ws", root_, query, limit, std::nullopt, f);
  }
  void use_scripted_embedder() {
    // The wrapper counts calls so that a test can tell whether a search used the embedder or did
    // without it.
    engine_->_embedder.store(std::make_shared<const Embedder>(
        [this](const std::vector<std::string>& texts) {
          ++embed_calls_;
          return std::optional(scripted_vectors(texts));
        }));
  }
  void link_in_graph(const std::string& dir, const std::string& node, const std::string& id) {
    // The edge ties a node name to the entry with this id. A query that contains the node's name
    // then gives that entry the graph bonus.
    ASSERT_TRUE(fact_links::append_edge(fact_links::graph_path(dir),
                                        fact_links::new_edge(node, "uses", "thing", id)));
  }
  // Atomic, so the count stays right if the embedder is called from another thread.
  std::atomic<int> embed_calls_{0};
};

TEST_F(Search, EmptyQueryRanksByPinsSalienceAndRecency) {
  store(proj_dir_, "low", {{"salience", 0.2}});
  store(proj_dir_, "high", {{"salience", 0.9}});
  store(user_dir_, "pinned", {{"salience", 0.1}, {"pinned", true}});
  use_scripted_embedder();
  const Json found = search("");
  // An empty query has nothing to compare, so no text may be embedded although an embedder is
  // present.
  EXPECT_EQ(embed_calls_, 0);
  EXPECT_EQ(ids_of(found), (std::vector<std::string>{"pinned", "high", "low"}));
  // The pin lifts the score above 1000, which is how a salience of 0.1 comes out ahead of 0.9.
  EXPECT_GT(found[0]["score"].get<double>(), 1000.0);
  for (const Json& e : found) {
    const double s = e["score"];
    // A number with three decimals is rarely exact in binary, so its thousandfold is compared with
    // the nearest whole number within a small tolerance.
    EXPECT_NEAR(s * 1000, std::round(s * 1000), 1e-6) << "rounded to 3 places";
    EXPECT_TRUE(e.contains("_dir"));
    EXPECT_TRUE(e.contains("_scope"));
  }
}

// A reply entry is the stored entry with the scope and directory it was loaded under set (a
// stored `_scope` or `_dir` keeps its place and takes the loader's value), then the score.
TEST_F(Search, RepliesShowTheScopeAndDirectoryEachEntryWasLoadedUnder) {
  store(proj_dir_, "p-plain", {{"salience", 0.9}});
  // The stored scope and directory are deliberately wrong. The scope filter must go by the
  // loader's label, so searching for "other" finds nothing.
  store(proj_dir_, "p-stray", {{"salience", 0.8}, {"_dir", "/elsewhere"}, {"_scope", "other"}});
  store(user_dir_, "u-plain", {{"salience", 0.7}});
  struct Case {
    std::optional<std::string> scope;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{std::nullopt, {"p-plain", "p-stray", "u-plain"}},
                        Case{"user", {"u-plain"}}, Case{"project", {"p-plain", "p-stray"}},
                        Case{"other", {}}}) {
    const Json found = search("", 10, {.scope = c.scope});
    ASSERT_EQ(ids_of(found), c.want) << c.scope.value_or("<none>");
    for (const Json& got : found) {
      const std::string id = got["id"];
      const bool user = id[0] == 'u';
      Json want = read_back(user ? user_dir_ : proj_dir_, id);
      want["_scope"] = user ? "user" : "self";
      want["_dir"] = user ? user_dir_ : proj_dir_;
      // The score is copied from the reply because this test is about the remaining fields and
      // their order.
      want["score"] = got["score"];
      // Comparing rendered text makes key order part of the check, which is why scope, directory
      // and score are set in this order above.
      EXPECT_EQ(json::render(got), json::render(want)) << id;
    }
  }
}

TEST_F(Search, LimitsKeepTheHeadOrDropTheTail) {
  // Salience rises from 0.1 to 0.5, so e4 ranks first and e0 last.
  for (int i = 0; i < 5; ++i) store(proj_dir_, "e" + std::to_string(i), {{"salience", 0.1 * (i + 1)}});
  // Zero means no results, not unlimited ones.
  EXPECT_EQ(search("", 0), Json::array());
  EXPECT_EQ(search("", 2).size(), 2u);
  EXPECT_EQ(search("", 50).size(), 5u);
  // A negative limit drops that many from the end: 5 - 2 leaves the best three. Dropping nine of
  // five leaves an empty array.
  EXPECT_EQ(ids_of(search("", -2)), (std::vector<std::string>{"e4", "e3", "e2"}));
  EXPECT_EQ(search("", -9), Json::array());
}

TEST_F(Search, WordOverlapWithoutAnEmbedderAndGraphBonus) {
  store(proj_dir_, "plain", {}, "postgres stores the orders");
  // The same text as "plain", so the graph edge alone can separate the two.
  store(proj_dir_, "linked", {}, "postgres stores the orders");
  store(proj_dir_, "other", {}, "redis caches sessions");
  link_in_graph(proj_dir_, "postgres", "linked");
  const Json found = search("postgres orders");
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"linked", "plain", "other"}));
  // The near bonus is 0.15 of similarity, weighted 0.62 in the score.
  EXPECT_NEAR(found[0]["score"].get<double>() - found[1]["score"].get<double>(), 0.62 * 0.15,
              0.0011);
}

TEST_F(Search, GraphBonusIsCappedAndFilteredEntriesStayOut) {
  store(proj_dir_, "beta-linked", {{"type", "semantic"}}, "beta fact");
  store(proj_dir_, "alpha", {{"type", "semantic"}}, "alpha fact");
  // Matches the query and has a graph link as well, so the kind filter alone keeps it out.
  store(proj_dir_, "alpha-proc", {{"type", "procedural"}}, "alpha procedure");
  // No entry text mentions "gamma"; the word reaches its entries through the graph only.
  link_in_graph(proj_dir_, "gamma", "beta-linked");
  link_in_graph(proj_dir_, "gamma", "alpha-proc");
  use_scripted_embedder();
  const Json found = search("alpha gamma", 10, {.kind = "semantic"});
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"beta-linked", "alpha"}));
  // 0.9 + 0.15 is capped at 1.0, the similarity of the unlinked alpha entry.
  EXPECT_EQ(found[0]["score"], found[1]["score"]);
  // Confirms that the ranking came from vectors and not from word overlap.
  EXPECT_GT(embed_calls_, 0);
}

TEST_F(Search, EntriesWithoutAVectorStillTakeTheGraphBonus) {
  // Shares "alpha" with the query and would lead on word overlap, so finding it second shows that
  // the graph bonus decided.
  store(proj_dir_, "plain", {}, "alpha fact");
  store(proj_dir_, "linked", {}, "other fact");
  link_in_graph(proj_dir_, "gamma", "linked");
  // The query gets a vector, the entries none: every entry's similarity is 0.0 before the bonus.
  engine_->_embedder.store(std::make_shared<const Embedder>(
      [](const std::vector<std::string>& texts) -> std::optional<std::vector<model_runtime::Embedding>> {
        // The query is recognised as a single text with the query prefix, which _e5_query returns
        // for an empty string. Requests for other texts get no vectors.
        if (texts.size() == 1 && texts[0].starts_with(model_runtime::_e5_query(""))) return scripted_vectors(texts);
        return std::nullopt;
      }));
  // The second round checks that the missing entry vectors leave a repeated search with the same
  // ranking.
  for (int round = 0; round < 2; ++round) {
    const Json found = search("alpha gamma");
    ASSERT_EQ(ids_of(found), (std::vector<std::string>{"linked", "plain"})) << round;
    // The gap is 0.093. Each score is rounded to three places and can be off by 0.0005, so the
    // difference can be off by 0.001, just inside the tolerance.
    EXPECT_NEAR(found[0]["score"].get<double>() - found[1]["score"].get<double>(), 0.62 * 0.15, 0.0011);
  }
}

// A stored salience that is no finite number (NaN or an infinity, as a number or as text, as a
// hand-edited or shared log may hold) reads as absent, on the entry-by-entry ranking and on the
// array ranking alike: it neither lifts its entry nor pushes the best entries out.
class NonFiniteSalience : public Search, public ::testing::WithParamInterface<int> {};

// Text and date are the same for every entry and the query is that text, so salience alone can
// order them.
TEST_P(NonFiniteSalience, ReadsAsAbsentInSearchAndRetrieval) {
  const int n = GetParam();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Json> odd = {"nan", std::nan(""), "inf", inf, "-inf", -inf, "Infinity"};
  // Short words only: the query has no token long enough for the lexical supplement.
  const std::string text = "fox owl cat";
  // Three digits keep ids equally long for both sizes tested.
  const auto id_at = [](int i) { return fmt::format("e{:03}", i); };
  // The expected groups, each in the order stored: salience 0.9, the odd values, and 0.1.
  std::vector<std::string> high, odd_ids, low;
  for (int i = 0; i < n; ++i) {
    Json sal = 0.9;
    // The first two entries are low, the next seven take one odd value each and the rest keep 0.9.
    // For n = 100 that is e000 and e001, e002 to e008, and 91 high entries from e009 on.
    if (i < 2) sal = 0.1;
    else if (i - 2 < static_cast<int>(odd.size())) sal = odd[static_cast<size_t>(i - 2)];
    (i < 2 ? low : sal.is_number_float() && sal == 0.9 ? high : odd_ids).push_back(id_at(i));
    store(proj_dir_, id_at(i), {{"salience", sal}, {"valid_from", "2025-01-01T00:00:00+00:00"}}, text);
  }
  // The reference for an absent salience: each odd entry has to reach exactly this score.
  store(proj_dir_, "no-salience", {{"salience", nullptr}, {"valid_from", "2025-01-01T00:00:00+00:00"}}, text);

  const std::vector<std::string> best3(high.begin(), high.begin() + 3);
  EXPECT_EQ(ids_of(search(text, 3)), best3);
  // One more than n, to make room for the extra entry without a salience.
  const Json all = search(text, n + 1);
  std::vector<std::string> want = high;
  // An absent salience ranks between 0.9 and 0.1, so the odd entries and the reference sit between
  // the high and the low group.
  want.insert(want.end(), odd_ids.begin(), odd_ids.end());
  want.push_back("no-salience");
  want.insert(want.end(), low.begin(), low.end());
  EXPECT_EQ(ids_of(all), want);
  // The reference follows the high and odd groups, so for n = 100 it is at index 91 + 7 = 98.
  const double absent = all[high.size() + odd_ids.size()]["score"];
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(std::isfinite(all[i]["score"].get<double>())) << all[i]["id"];
    if (i >= high.size() && i <= high.size() + odd_ids.size()) {
      EXPECT_EQ(all[i]["score"], absent) << all[i]["id"];
    }
  }

  // The shared text has neither scripted word, so all entries get the same vector as well and
  // similarity cannot reorder them during retrieval.
  use_scripted_embedder();
  const std::string block = engine_->retrieve("ws", root_, text, 100000);
  std::vector<std::string> shown;
  for (size_t at = block.find("[m:"); at != std::string::npos; at = block.find("[m:", at + 1)) {
    // Takes the id out of a mark such as [m:e009]: skipping three characters and stopping at the
    // bracket leaves e009.
    shown.push_back(block.substr(at + 3, block.find(']', at) - at - 3));
  }
  ASSERT_GE(shown.size(), 3u) << block;
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3), best3) << block;
  // The block may hold more than three entries, but none from the odd or low groups.
  for (const std::string& id : shown) EXPECT_NE(std::find(high.begin(), high.end(), id), high.end()) << id;
}

// Below and above the size at which the ranking takes whole arrays.
INSTANTIATE_TEST_SUITE_P(BothRankingPaths, NonFiniteSalience, ::testing::Values(100, 300));

TEST_F(Search, LeavesTheCachedEntriesUntouched) {
  store(proj_dir_, "a", {}, "alpha");
  // The score is added to the reply, so the search has to work on copies of the loaded entries.
  const Json first = search("alpha");
  ASSERT_EQ(first.size(), 1u);
  // Loads the same entries again after the search. A score found here would mean the search had
  // written into shared entries.
  const LoadedMemory loaded = engine_->_load_all(root_, "project");
  ASSERT_EQ(loaded.entries->size(), 1u);
  EXPECT_FALSE(loaded.entries->front()->contains("score"));
}

}  // namespace
}  // namespace talvoreen::daemon
