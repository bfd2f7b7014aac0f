// Facts stated by agents: the candidate built from reasons, subjects, session gists, polarity and
// provenance; pins of the entries a call added; batches and their salience rule.
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "engine/entry_ops_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using Fact = MemoryEngine::RememberArgs;

class Remember : public EntryOpsTest {
 protected:
  // Remembers the fact and returns the entry it wrote (null when none).
  Json remembered(const Fact& f, const std::string& ws = "ws") {
    const Json stats = engine_->remember(ws, root_, f);
    if (!stats.contains("_new_ids")) return nullptr;
    const std::string dir = f.scope == "user" ? user_dir_ : proj_dir_;
    return read_back(dir, stats["_new_ids"][0]);
  }
};

TEST_F(Remember, ReasonsJoinTheText) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"Use the pool. ", " it is faster.. ", "Use the pool — because it is faster"},
      {"Keep logs short\n", "disk", "Keep logs short\n — because disk"},
      {"Plain text.", "", "Plain text."},
      {"No reason.", std::nullopt, "No reason."},
  };
  for (const auto& [text, why, want] : cases) {
    Fact f{.text = text};
    f.why = why;
    const Json e = remembered(f);
    ASSERT_FALSE(e.is_null()) << text;
    EXPECT_EQ(e["text"], want);
  }
}

TEST_F(Remember, CandidateFieldsAndProvenance) {
  Fact f{.text = "the build runs on ninja", .kind = "procedural", .tags = {"build"},
         .salience = 0.9};
  f.polarity = "avoid";
  f.detail = "see CMakeLists";
  f.command = "cmake --build build";
  f.subject = "Build tool";
  f.model = std::string(80, 'm');
  const Json e = remembered(f, "ws-7");
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["type"], "procedural");
  EXPECT_EQ(e["tags"][0], "build");
  EXPECT_DOUBLE_EQ(e["salience"].get<double>(), 0.9);
  EXPECT_EQ(e["polarity"], "avoid");
  EXPECT_EQ(e["detail"], "see CMakeLists");
  EXPECT_EQ(e["command"], "cmake --build build");
  EXPECT_EQ(e["subject"], "Build tool");
  const Json& p = e["provenance"];
  EXPECT_EQ(p["source"], "agent-tool");
  EXPECT_EQ(p["domain"], "dev");
  EXPECT_EQ(p["model"], std::string(64, 'm'));
  EXPECT_EQ(p["channel"], "ws-7");
}

TEST_F(Remember, UserScopeGoesToTheUserDirectoryWithoutChannel) {
  Fact f{.text = "I prefer tabs", .scope = "user"};
  f.polarity = "AVOID";
  const Json e = remembered(f, "ws-7");
  ASSERT_FALSE(e.is_null());
  EXPECT_FALSE(e["provenance"].contains("channel"));
  EXPECT_FALSE(e.contains("polarity"));
  EXPECT_FALSE(std::filesystem::exists(fact_vault::jsonl_path(proj_dir_)));
}

TEST_F(Remember, SessionGistsBecomeDatedEpisodes) {
  Fact f{.text = "we fixed the flaky test", .tags = {"session-summary", "ci"}};
  f.subject = "  Session-GIST ";
  f.model = "m";
  const Json e = remembered(f, "");
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["type"], "episodic");
  EXPECT_EQ(e["subject"], "session:na:2025-06-01");
  const Json& tags = e["tags"];
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Json("session-summary")), 1);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Json("ci")), 1);
  EXPECT_FALSE(e["provenance"].contains("channel"));
}

TEST_F(Remember, EmptyTextIsSkippedByTheIngestion) {
  const Json stats = engine_->remember("ws", root_, Fact{.text = ""});
  EXPECT_EQ(stats["skipped"], 1);
  EXPECT_EQ(stats["added"], 0);
  EXPECT_FALSE(stats.contains("_new_ids"));
}

TEST_F(Remember, PinsTheNewEntryButNeverADuplicate) {
  const Json first = remembered(Fact{.text = "deploys go through the staging cluster",
                                     .pinned = true});
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["pinned"], true);
  const Json again = engine_->remember(
      "ws", root_, Fact{.text = "deploys go through the staging cluster", .pinned = true});
  EXPECT_EQ(again["added"], 0);
  EXPECT_EQ(ops(proj_dir_, "pin").size(), 1u);
}

TEST_F(Remember, ConcurrentCallsPinOnlyTheirOwnEntries) {
  const int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool pinned = t % 2 == 0;
        // Words of their own, so no fact is taken for a repeat of another.
        std::string text = pinned ? "pinned" : "loose";
        for (const char* w : {"ka", "lo", "mu", "ne", "po"}) {
          text += " " + std::string(w) + std::to_string(t) + "q" + std::to_string(i);
        }
        const Json stats = engine_->remember("ws", root_, Fact{.text = text, .pinned = pinned});
        EXPECT_EQ(stats["added"], 1) << text;
      }
    });
  }
  for (auto& th : threads) th.join();
  int pinned = 0;
  const fact_vault::EntryListPtr entries =
      fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_));
  for (const auto& e : *entries) {
    const bool want = (*e)["text"].get<std::string>().starts_with("pinned");
    EXPECT_EQ((*e)["pinned"] == true, want) << (*e)["text"];
    pinned += want;
  }
  EXPECT_EQ(pinned, kThreads / 2 * kEach);
}

TEST(FactSalience, RequestedValuesAreDefaultedAndClamped) {
  const std::vector<std::pair<Json, double>> cases = {
      {nullptr, 0.7}, {0, 0.7},     {"", 0.7},     {"high", 0.7},
      {5, 1.0},       {0.01, 0.1},  {"0.4", 0.4},  {std::numeric_limits<double>::quiet_NaN(), 1.0},
      {-3, 0.1},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_DOUBLE_EQ(MemoryEngine::_fact_salience(given), want) << given.dump();
  }
}

class RememberBatch : public Remember {};

TEST_F(RememberBatch, ItemsThatAreNoFactsAreSkippedInPlace) {
  const Json facts = Json::array({
      {{"text", "the api listens on port 8080"}},
      "a plain string",
      {{"text", "   "}},
      {{"text", "the cache expires hourly"}, {"salience", "a word"}, {"source", "elsewhere"}},
  });
  const Json out = engine_->remember_batch("ws", root_, facts);
  ASSERT_EQ(out["ids"].size(), 4u);
  EXPECT_TRUE(out["ids"][0].is_string());
  EXPECT_TRUE(out["ids"][1].is_null());
  EXPECT_TRUE(out["ids"][2].is_null());
  EXPECT_EQ(out["added"], 2);
  EXPECT_EQ(out["skipped"], 2);
  EXPECT_EQ(out["ok"], true);
  const Json e = read_back(proj_dir_, out["ids"][3]);
  EXPECT_DOUBLE_EQ(e["salience"].get<double>(), 0.7);
  EXPECT_EQ(e["provenance"]["source"], "agent-tool");
}

TEST_F(RememberBatch, ItemScopesOverrideTheBatchScope) {
  const Json facts = Json::array({
      {{"text", "user fact one about editors"}},
      {{"text", "project fact about the schema"}, {"scope", "project"}},
  });
  const Json out = engine_->remember_batch("ws", root_, facts, "user");
  EXPECT_FALSE(read_back(user_dir_, out["ids"][0]).is_null());
  EXPECT_FALSE(read_back(proj_dir_, out["ids"][1]).is_null());
}

TEST_F(RememberBatch, ASecondEqualFactIsADuplicate) {
  const Json facts = Json::array({{{"text", "tests run with ctest"}}, {{"text", "tests run with ctest"}}});
  const Json out = engine_->remember_batch("ws", root_, facts);
  EXPECT_TRUE(out["ids"][0].is_string());
  EXPECT_TRUE(out["ids"][1].is_null());
  EXPECT_EQ(out["added"], 1);
}

TEST_F(RememberBatch, ATextOfTheWrongKindEndsTheRequestKeepingEarlierItems) {
  const Json facts = Json::array({{{"text", "first fact is kept"}}, {{"text", 42}}});
  EXPECT_THROW(engine_->remember_batch("ws", root_, facts), std::exception);
  EXPECT_EQ(log_lines(proj_dir_).size(), 1u);
}

TEST_F(RememberBatch, AFailedWriteEndsTheRequestWithTheError) {
  store(proj_dir_, "existing");
  const FileSizeCap limit(1);
  EXPECT_THROW(engine_->remember_batch("ws", root_, Json::array({{{"text", "new fact"}}})),
               std::system_error);
  EXPECT_EQ(log_lines(proj_dir_).size(), 1u);
}

}  // namespace
}  // namespace talvoreen::daemon
