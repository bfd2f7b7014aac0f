// Facts stated by agents: the candidate built from reasons, subjects, session gists, polarity and
// provenance; pins of the entries a call added; batches and their salience rule.
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "engine/entry_ops_fixture.hpp"
#include "engine/retrieval_fixture.hpp"
#include "store/embedding_shelf.hpp"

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
    return read_back(dir, new_id(stats));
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
  // Pinned in the entry's own line; the repeat writes nothing.
  EXPECT_TRUE(ops(proj_dir_, "pin").empty());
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

// The request ends at an item whose text is of the wrong kind, once the items before it are
// written: its error names the item and what became of those before it, with their ids.
TEST_F(RememberBatch, ATextOfTheWrongKindEndsTheRequestKeepingEarlierItems) {
  const Json facts = Json::array({{{"text", "first fact is kept"}}, {{"why", "no text"}},
                                  {{"text", 42}}, {{"text", "never read"}}});
  const Json reply = engine_->remember_batch("ws", root_, facts);
  EXPECT_EQ(log_lines(proj_dir_).size(), 1u);
  EXPECT_FALSE(reply.contains("ok")) << reply;
  EXPECT_EQ(reply["index"], 2) << reply;
  ASSERT_EQ(reply["ids"].size(), 2u) << reply;
  EXPECT_TRUE(reply["ids"][0].is_string());
  EXPECT_TRUE(reply["ids"][1].is_null());
  EXPECT_EQ(reply["error"], "fact 2 (counted from 0) ended the request: \"text\" must be a text; 1 of the 2 facts "
                            "before it was stored (their ids are in \"ids\"), and none after it was read");
  EXPECT_EQ(reply["errors"], Json::parse(R"([{"index": 1, "error": "\"text\" is required"}])"));
}

TEST_F(RememberBatch, AFailedWriteEndsTheRequestWithTheError) {
  store(proj_dir_, "existing");
  const FileSizeCap limit(1);
  EXPECT_THROW(engine_->remember_batch("ws", root_, Json::array({{{"text", "new fact"}}})),
               std::system_error);
  EXPECT_EQ(log_lines(proj_dir_).size(), 1u);
}

// ---- one embedding per fact ----

// Counts the engine's embedding calls. Each text is a direction of its own (the same text, the
// same direction), so no two different facts are taken for repeats of each other.
class CountingEmbedder {
 public:
  using Calls = std::vector<std::vector<std::string>>;
  Embedder callable() {
    return [this](const std::vector<std::string>& texts) {
      std::lock_guard lock(mu_);
      calls_.push_back(texts);
      std::vector<model_runtime::Embedding> out;
      for (const std::string& t : texts) {
        model_runtime::Embedding v(kDim, 0.0);
        v[directions_.try_emplace(t, directions_.size()).first->second % kDim] = 1.0;
        out.push_back(std::move(v));
      }
      return std::optional(std::move(out));
    };
  }
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr size_t kDim = 128;
  mutable std::mutex mu_;  // guards the rest
  Calls calls_;
  std::map<std::string, size_t> directions_;
};

class RememberEmbedding : public Remember {
 protected:
  using Calls = CountingEmbedder::Calls;
  RememberEmbedding() {
    engine_->_embedder.store(std::make_shared<const Embedder>(embedder_.callable()));
    engine_->_embed_lane->set_seconds_per_unit(0.0);  // a fast server, measured
  }
  static size_t stored(const std::string& dir) { return embedding_shelf::_load_embed_cache(dir)->size(); }
  static bool has_vector(const std::string& dir, const Json& id) {
    return id.is_string() && embedding_shelf::_load_embed_cache(dir)->contains(id.get<std::string>());
  }
  CountingEmbedder embedder_;
};

TEST_F(RememberEmbedding, AFactIsEmbeddedOnceAndALaterRetrievalEmbedsOnlyItsQuery) {
  const std::string text = "deploys go through the staging cluster";
  const Json stats = engine_->remember("ws", root_, Fact{.text = text});
  ASSERT_EQ(stats["added"], 1);
  EXPECT_EQ(embedder_.calls(), (Calls{{text}}));
  EXPECT_TRUE(has_vector(proj_dir_, new_id(stats)));
  engine_->retrieve("ws", root_, "where do deploys go");
  EXPECT_EQ(embedder_.calls(), (Calls{{text}, {model_runtime::_e5_query("where do deploys go")}}));
}

TEST_F(RememberEmbedding, ABatchOfFiftyFactsIsEmbeddedInOneCall) {
  Json facts = Json::array();
  for (int i = 0; i < 50; ++i) facts.push_back({{"text", "fact " + std::to_string(i) + " of the batch"}});
  const Json out = engine_->remember_batch("ws", root_, facts);
  EXPECT_EQ(out["added"], 50);
  const Calls calls = embedder_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 50u);
  for (const Json& id : out["ids"]) EXPECT_TRUE(has_vector(proj_dir_, id)) << id;
  // The facts stated together are stored as if one by one: no co-retrieval group.
  EXPECT_FALSE(std::filesystem::exists(fact_vault::assoc_path(proj_dir_)));
  engine_->retrieve("ws", root_, "which fact");
  EXPECT_EQ(embedder_.calls(), (Calls{calls[0], {model_runtime::_e5_query("which fact")}}));
}

// 160 facts, 20 topics stated 8 ways each: the statements of a topic share its word and little
// else, so only a comparison by meaning finds the repeats.
Json topic_facts() {
  const std::vector<std::string> ways = {"we noted that {} matters",     "remember {} for later",
                                         "{} came up in review",          "the team agreed on {}",
                                         "do not forget {} again",        "{} is how it works here",
                                         "a note about {} from today",    "keep {} in mind"};
  Json facts = Json::array();
  for (const std::string& way : ways) {
    for (int t = 0; t < 20; ++t) {
      std::string text = way;
      text.replace(text.find("{}"), 2, "topic" + std::to_string(t));
      facts.push_back({{"text", text}});
    }
  }
  return facts;
}

std::vector<std::string> topic_words() {
  std::vector<std::string> words;
  for (int t = 0; t < 20; ++t) words.push_back("topic" + std::to_string(t));
  return words;
}

// A slow embedder answers each request within its time limit only when it is short: the batch is
// embedded in turns sized by the measured speed, and keeps the same facts as with a fast one, each
// with its vector.
TEST_F(Remember, ABatchKeepsTheSameFactsWhateverTheEmbeddersSpeed) {
  WordEmbedder words(topic_words());
  std::set<std::string> kept[2];
  for (const int slow : {0, 1}) {
    engine_ = std::make_unique<TestEngine>(std::nullopt, seams_for(machine_));
    const std::string root = tmp_.path("proj-" + std::to_string(slow));
    const std::string dir = fact_vault::project_memory_dir(root);
    const Embedder plain = words.callable();
    std::vector<size_t> sizes;
    // Slow: the batch's texts take most of a write's embedding time, but not all of it.
    const double per_text = 0.6 * MemoryEngine::_WRITE_EMBED_SECONDS / static_cast<double>(topic_facts().size());
    engine_->_embedder.store(std::make_shared<const Embedder>(Embedder::telling([&](const std::vector<std::string>& texts) {
      sizes.push_back(texts.size());
      const double takes = slow ? per_text * static_cast<double>(texts.size()) : 0.0;
      if (takes > 15.0) {  // the request's time limit
        machine_->advance(15.0);
        return model_runtime::EmbedOutcome{std::nullopt, model_runtime::CallFailure{0, "Timeout was reached", "", true}};
      }
      machine_->advance(takes);
      return model_runtime::EmbedOutcome{plain(texts), std::nullopt};
    })));
    const Json out = engine_->remember_batch("ws", root, topic_facts());
    EXPECT_EQ(out["added"], 20) << (slow ? "slow" : "fast");
    EXPECT_EQ(out["skipped"], 140);
    for (const Json& id : out["ids"]) {
      if (!id.is_string()) continue;
      EXPECT_TRUE(embedding_shelf::_load_embed_cache(dir)->contains(id.get<std::string>())) << id;
    }
    for (const Json& id : out["ids"]) {
      if (id.is_string()) kept[slow].insert(read_back(dir, id)["text"].get<std::string>());
    }
    if (slow) {
      for (size_t i = 1; i < sizes.size(); ++i) {
        EXPECT_LE(per_text * static_cast<double>(sizes[i]), MemoryEngine::_EMBED_TURN_SECONDS + 1e-9) << "turn " << i;
      }
    }
  }
  EXPECT_EQ(kept[0], kept[1]);
}

// A turn the embedder fails leaves only its own facts without a vector, each a repeat only of the
// same text: the others are still compared by meaning, and a later fact that repeats, word for
// word, one added without a vector is a repeat all the same. What was added without a vector
// wakes the background.
TEST_F(Remember, AFailedTurnLeavesOnlyItsOwnFactsWithoutAVector) {
  engine_->_embed_lane->set_seconds_per_unit(0.1);  // five texts a turn
  WordEmbedder words(topic_words());
  const Embedder plain = words.callable();
  engine_->_embedder.store(std::make_shared<const Embedder>([&](const std::vector<std::string>& texts) -> Embedder::Vectors {
    machine_->advance(0.1 * static_cast<double>(texts.size()));
    if (std::find(texts.begin(), texts.end(), "poison pill here") != texts.end()) return std::nullopt;
    return plain(texts);
  }));
  const Json facts = Json::array({
      // Turn 1, by meaning: the second repeats the first.
      {{"text", "the topic1 decision is final"}}, {{"text", "we revisited topic1 yesterday"}},
      {{"text", "keep topic2 in mind"}}, {{"text", "alpha note"}}, {{"text", "beta entry"}},
      // Turn 2, failed: only the same text is a repeat, so the second statement of topic3 is
      // added too.
      {{"text", "poison pill here"}}, {{"text", "remember topic3 for later"}},
      {{"text", "topic3 came up in review"}}, {{"text", "gamma record"}}, {{"text", "delta line"}},
      // Turn 3, by meaning: a word-for-word repeat of a fact added without a vector is skipped.
      {{"text", "remember topic3 for later"}}, {{"text", "keep topic2 in mind today"}},
  });
  uint64_t wakes = 0;
  {
    std::lock_guard lock(engine_->_backlog_mu);
    wakes = engine_->_backlog_wakes;
  }
  const Json out = engine_->remember_batch("ws", root_, facts);
  const std::vector<bool> added_want = {true, false, true, true, true, true, true, true, true, true, false, false};
  ASSERT_EQ(out["ids"].size(), added_want.size());
  for (size_t i = 0; i < added_want.size(); ++i) EXPECT_EQ(out["ids"][i].is_string(), added_want[i]) << i;
  std::lock_guard lock(engine_->_backlog_mu);
  EXPECT_GT(engine_->_backlog_wakes, wakes);
}

// Only an entry written as current keeps the vector it was compared by: a repeat stores none, a
// fact that replaces another stores its own, and one imported as already replaced none.
TEST_F(RememberEmbedding, OnlyAFactWrittenAsCurrentStoresItsVector) {
  Fact redis{.text = "the cache is redis"};
  redis.subject = "cache";
  const Json first = engine_->remember("ws", root_, redis);
  ASSERT_EQ(first["added"], 1);
  EXPECT_EQ(stored(proj_dir_), 1u);

  EXPECT_EQ(engine_->remember("ws", root_, redis)["added"], 0);
  EXPECT_EQ(stored(proj_dir_), 1u);

  Fact memcached{.text = "the cache is memcached"};
  memcached.subject = "cache";
  const Json replacing = engine_->remember("ws", root_, memcached);
  EXPECT_EQ(replacing["superseded"], 1);
  EXPECT_TRUE(has_vector(proj_dir_, new_id(replacing)));
  EXPECT_EQ(stored(proj_dir_), 2u);

  std::vector<Json> older{Json{{"text", "the cache was in memory"}, {"subject", "cache"}}};
  const Json imported = engine_->ingest_candidates("ws", root_, older, timeutil::parse_iso("2020-01-01T00:00:00+00:00"));
  ASSERT_EQ(imported["added"], 1);
  EXPECT_FALSE(read_back(proj_dir_, new_id(imported))["valid_to"].is_null());
  EXPECT_EQ(stored(proj_dir_), 2u);
}

TEST_F(RememberEmbedding, AFactWhoseWriteFailedStoresNoVector) {
  const Json facts = Json::array({{{"text", "a short fact"}}, {{"text", "long " + std::string(3000, 'x')}}});
  {
    const FileSizeCap cap(1500);  // room for the first entry's line and its vector, not the second's
    EXPECT_THROW(engine_->remember_batch("ws", root_, facts), std::system_error);
  }
  const std::vector<Json> lines = log_lines(proj_dir_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has_vector(proj_dir_, lines[0]["id"]));
  EXPECT_EQ(stored(proj_dir_), 1u);
}

}  // namespace
}  // namespace talvoreen::daemon
