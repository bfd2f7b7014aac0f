// Ingestion's duplicate test by meaning, with a scripted embedder and with the stand-in
// embedding server as a child process.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "common/crash_points.hpp"

#include "engine/engine_memory_fixture.hpp"
#include "engine/retrieval_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

class EngineIngestSemantic : public MemoryEngineTest {
 protected:
  EngineIngestSemantic() {
    use_embedder(words_.callable());
    engine_->_embed_lane->set_seconds_per_unit(0.0);  // a fast server, measured: one request a call
  }

  void use_embedder(Embedder e) {
    engine_->_embedder.store(std::make_shared<const Embedder>(std::move(e)));
  }
  // An embedding server is set up, at an address where nothing answers.
  void embedding_server_down() {
    engine_->_embedder.store(nullptr);
    env_.set("TALVOREEN_EMBED_URL", "http://127.0.0.1:1");
  }
  Json ingest(std::vector<Json> candidates,
              const std::optional<timeutil::DateTime>& now = std::nullopt) {
    return engine_->ingest_candidates("ws", root_, candidates, now);
  }
  std::string seed(const std::string& text, const Json& fields = Json::object()) {
    Json e = fact_vault::new_entry(text);
    for (const auto& [k, v] : fields.items()) e[k] = v;
    fact_vault::append_entry(fact_vault::jsonl_path(proj_dir_), e);
    return e["id"];
  }
  size_t current_count() const {
    return fact_vault::current_entries(
               *fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_)))
        .size();
  }

  // "cache" and "redis" carry the meaning; the other words are noise to the embedder.
  WordEmbedder words_{{"cache", "redis", "port", "deploy", "staging"}};
};

Json added_skipped(const Json& stats) {
  return {{"added", stats["added"]}, {"skipped", stats["skipped"]}};
}
Json added_skipped(int added, int skipped) { return {{"added", added}, {"skipped", skipped}}; }

TEST_F(EngineIngestSemantic, AStoredFactOfTheSameMeaningIsADuplicateWhateverTheWords) {
  seed("cache uses redis");
  // Few shared words, the same meaning: skipped; the other way round: added.
  EXPECT_EQ(added_skipped(ingest({Json{{"text", "Redis backs the whole cache layer here"}}})),
            added_skipped(0, 1));
  EXPECT_EQ(added_skipped(ingest({Json{{"text", "cache uses redis port"}}})), added_skipped(1, 0));
}

TEST_F(EngineIngestSemantic, AFactOfOneSubjectIsNoRepeatOfAnotherSubjectsFactByMeaning) {
  seed("cache uses redis", {{"subject", "cache one"}});
  EXPECT_EQ(added_skipped(ingest({Json{{"text", "Redis backs the whole cache layer here"}, {"subject", "cache two"}}})),
            added_skipped(1, 0));
  // Within one call too, and with no subject it is the repeat it always was.
  EXPECT_EQ(added_skipped(ingest({Json{{"text", "redis for the cache"}, {"subject", "cache three"}},
                                  Json{{"text", "the cache is redis"}, {"subject", "cache four"}},
                                  Json{{"text", "the redis cache"}}})),
            added_skipped(2, 1));
  EXPECT_EQ(current_count(), 4u);
}

TEST_F(EngineIngestSemantic, CandidatesAreEmbeddedInOneRequestAndEachTextOnce) {
  seed("the port is fixed");
  ingest({Json{{"text", "deploy to staging"}}, Json{{"text", "  "}},
          Json{{"text", "cache in redis"}}});
  const auto batches = words_.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"deploy to staging", "cache in redis"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"the port is fixed"}));
  // The added entries keep the vectors they were compared by: later calls embed only their own
  // candidates.
  ingest({Json{{"text", "port and cache"}}});
  ingest({Json{{"text", "redis port"}}});
  ASSERT_EQ(words_.batches().size(), 4u);
  EXPECT_EQ(words_.batches()[2], (std::vector<std::string>{"port and cache"}));
  EXPECT_EQ(words_.batches()[3], (std::vector<std::string>{"redis port"}));
}

// A correction is as near in meaning to the fact it replaces as a restatement: compared by
// meaning, it still replaces that fact, in a later call or in the same one, while a near fact that
// it does not replace keeps it out.
TEST_F(EngineIngestSemantic, ACorrectionReplacesTheFactItIsNearInMeaning) {
  seed("the cache uses redis on port 6379", {{"subject", "cache"}});
  Json stats = ingest({Json{{"text", "the cache uses redis on port 6380"}, {"subject", "Cache"}}});
  EXPECT_EQ(added_skipped(stats), added_skipped(1, 0));
  EXPECT_EQ(stats["superseded"], 1);
  EXPECT_EQ(current_count(), 1u);

  stats = ingest({Json{{"text", "deploy to staging on friday"}, {"subject", "deploy day"}},
                  Json{{"text", "deploy to staging on monday"}, {"subject", "deploy day"}}});
  EXPECT_EQ(added_skipped(stats), added_skipped(2, 0));
  EXPECT_EQ(stats["superseded"], 1);
  EXPECT_EQ(current_count(), 2u);

  // Near a fact it does not replace: it replaces its own line all the same, and the consolidation's
  // merge joins the two near facts later.
  stats = ingest({Json{{"text", "redis cache port"}, {"subject", "deploy day"}}});
  EXPECT_EQ(added_skipped(stats), added_skipped(1, 0));
  EXPECT_EQ(stats["superseded"], 1);
  // The same text again: skipped.
  stats = ingest({Json{{"text", "redis  cache port."}, {"subject", "deploy day"}}});
  EXPECT_EQ(added_skipped(stats), added_skipped(0, 1));
  EXPECT_EQ(current_count(), 2u);
}

// Two writers of one directory (two requests, or two daemons): the one whose embedding is still
// running when the other stores a new version judges what is current once its vectors are in, not
// what it read before. It replaces the version the other stored meanwhile, and the line keeps one
// current version.
TEST_F(EngineIngestSemantic, AWriterJudgesWhatIsCurrentOnceItsVectorsAreIn) {
  const std::string first = seed("the cache uses redis on port 6379", {{"subject", "cache"}});
  // The second writer's embedder holds its candidate until the first writer is done.
  std::promise<void> embedding;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  TestEngine slow(std::nullopt, seams_for(machine_));
  slow._embed_lane->set_seconds_per_unit(0.0);
  slow._embedder.store(std::make_shared<const Embedder>(
      [&, once = std::make_shared<std::once_flag>()](const std::vector<std::string>& texts) {
        std::call_once(*once, [&] {
          embedding.set_value();
          released.wait();
        });
        std::vector<model_runtime::Embedding> out;
        for (const std::string& t : texts) out.push_back(words_.vector_of(t));
        return std::optional(out);
      }));
  std::future<Json> late = std::async(std::launch::async, [&] {
    std::vector<Json> c = {Json{{"text", "the cache uses redis on port 6381"}, {"subject", "cache"}}};
    return slow.ingest_candidates("ws", root_, c);
  });
  embedding.get_future().wait();
  const Json meanwhile = ingest({Json{{"text", "the cache uses redis on port 6380"}, {"subject", "cache"}}});
  EXPECT_EQ(meanwhile["superseded"], 1);
  go_on.set_value();
  const Json stats = late.get();
  EXPECT_EQ(added_skipped(stats), added_skipped(1, 0));
  EXPECT_EQ(stats["superseded"], 1);

  const auto entries = fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_));
  const auto cur = fact_vault::current_entries(*entries);
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ((*cur[0])["text"], "the cache uses redis on port 6381");
  // It names the version current when it was written, not the one current before its embedding.
  EXPECT_EQ((*cur[0])["supersedes"], new_id(meanwhile));
  EXPECT_NE((*cur[0])["supersedes"], first);
}

// Writers that wait for the directory together take one turn, in the order they came: each sees
// the writes of those before it in the round, the same fact twice is stored once, and two updates
// of one subject leave one current version.
TEST_F(EngineIngestSemantic, WritersOfOneRoundEachSeeTheWritesBeforeThem) {
  seed("the cache uses redis on port 6379", {{"subject", "cache"}});
  std::optional<fact_vault::WriteHold> held(fact_vault::WriteHold::take(proj_dir_));
  std::vector<std::future<Json>> writers;
  const auto write = [&](Json c) {
    writers.push_back(std::async(std::launch::async, [this, c] { return ingest({c}); }));
  };
  // The first takes a round of its own and waits for the directory; the next four wait together.
  write(Json{{"text", "deploy to staging on friday"}});
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(proj_dir_).writing; }));
  write(Json{{"text", "the redis port is fixed"}});
  write(Json{{"text", "The redis port  is fixed."}});
  write(Json{{"text", "the cache uses redis on port 6380"}, {"subject", "cache"}});
  write(Json{{"text", "the cache uses redis on port 6381"}, {"subject", "cache"}});
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(proj_dir_).waiting == 4; }));
  held.reset();
  std::vector<Json> stats;
  for (auto& w : writers) stats.push_back(w.get());
  // Whichever of the two came first is stored, and the other is its repeat.
  EXPECT_EQ(stats[1]["added"].get<int>() + stats[2]["added"].get<int>(), 1);
  EXPECT_EQ(stats[1]["skipped"].get<int>() + stats[2]["skipped"].get<int>(), 1);
  // Each update retired the version current at its turn: the line keeps one.
  EXPECT_EQ(stats[3]["superseded"], 1);
  EXPECT_EQ(stats[4]["superseded"], 1);
  const auto cur = fact_vault::current_entries(*fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_)));
  std::vector<std::string> texts;
  for (const auto& e : cur) texts.push_back((*e)["text"]);
  ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "deploy to staging on friday");
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("the cache"); }), 1);
}

TEST_F(EngineIngestSemantic, TheSameFactTwiceInOneCallIsAddedOnce) {
  EXPECT_EQ(added_skipped(ingest({Json{{"text", "Deploy goes to staging first"}},
                                  Json{{"text", "the staging deploy target"}}})),
            added_skipped(1, 1));
}

TEST_F(EngineIngestSemantic, EpisodicRecurrenceHoldsForStoredFactsOnly) {
  seed("deploy to staging", {{"type", "episodic"}, {"valid_from", "2025-05-20T10:00:00+00:00"}});
  const Json epi = {{"type", "episodic"}, {"text", "Staging deploy done"}};
  EXPECT_EQ(added_skipped(ingest({epi, epi})), added_skipped(1, 1));
  EXPECT_EQ(current_count(), 2u);
}

TEST_F(EngineIngestSemantic, AnEntryRetiredInTheCallStillCountsAsStored) {
  seed("cache uses redis", {{"subject", "cache"}});
  const Json stats = ingest({Json{{"text", "port 8080"}, {"subject", "cache"}},
                             Json{{"text", "the redis cache"}}});
  EXPECT_EQ(stats["superseded"], 1);
  EXPECT_EQ(added_skipped(stats), added_skipped(1, 1));
}

// An embedder that is set up but gives no vectors (it failed, or answered short) loses no fact:
// only the same text said again is a repeat; a fact that shares most of its words with a stored
// one is stored without a vector, which the background makes.
TEST_F(EngineIngestSemantic, WithoutVectorsInTimeOnlyTheSameTextIsARepeat) {
  const std::vector<std::function<void()>> broken = {
      [&] { use_embedder([](const std::vector<std::string>&) { return std::nullopt; }); },
      [&] {
        use_embedder([](const std::vector<std::string>&) {
          return std::optional<std::vector<model_runtime::Embedding>>(std::vector<model_runtime::Embedding>{});
        });
      },
      [&] { embedding_server_down(); }};
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    std::filesystem::remove_all(proj_dir_);
    std::filesystem::create_directories(proj_dir_);
    broken[i]();
    seed("The zeta web service listens on port 8080.");
    uint64_t wakes = 0;
    {
      std::lock_guard lock(engine_->_backlog_mu);
      wakes = engine_->_backlog_wakes;
    }
    EXPECT_EQ(added_skipped(ingest({Json{{"text", "The zeta admin service listens on port 8080."}},
                                    Json{{"text", "The zeta web  service listens on port 8080"}}})),
              added_skipped(1, 1));
    // Twenty facts a word apart: each its own.
    std::vector<Json> batch;
    for (int k = 0; k < 20; ++k) {
      batch.push_back({{"text", "The build of module m" + std::to_string(k) + " runs on the shared ninja pool"}});
    }
    EXPECT_EQ(added_skipped(ingest(batch)), added_skipped(20, 0));
    EXPECT_EQ(current_count(), 22u);
    std::lock_guard lock(engine_->_backlog_mu);
    EXPECT_GT(engine_->_backlog_wakes, wakes);
  }
}

// The merge step of a consolidation pass does not compare by words while an embedder that is set
// up gives no vectors: the facts wait, the marker with them, and a pass with the embedder back
// merges what is near in meaning and keeps what only shares words.
TEST_F(EngineIngestSemantic, MergingWaitsForTheEmbedderRatherThanComparingWords) {
  WordEmbedder meaning({"web", "admin", "ninja"});
  embedding_server_down();
  const std::vector<std::string> texts = {"The zeta web service listens on port 8080.",
                                          "The zeta admin service listens on port 8080.",
                                          "zeta web service on port 8080"};
  for (const std::string& t : texts) seed(t);
  Json stats = engine_->_consolidate_dir(proj_dir_, std::nullopt, true);
  EXPECT_EQ(stats["merged"], 0);
  EXPECT_EQ(current_count(), 3u);

  use_embedder(meaning.callable());
  stats = engine_->_consolidate_dir(proj_dir_, std::nullopt, true);
  EXPECT_EQ(stats["merged"], 1);
  std::vector<std::string> left;
  for (const auto& e : fact_vault::current_entries(*fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_)))) {
    left.push_back((*e)["text"]);
  }
  EXPECT_EQ(left.size(), 2u);
  EXPECT_NE(std::find(left.begin(), left.end(), texts[1]), left.end());
  EXPECT_TRUE(files::exists(proj_dir_ + "/.merged-at"));
}

class EngineIngestStandin : public MemoryEngineTest {};

TEST_F(EngineIngestStandin, RepeatsAreFoundThroughTheEmbeddingServer) {
  use_embed_files();
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(engine_->_ensure_embedder()); }));
  engine_->_embed_lane->set_seconds_per_unit(0.0);  // a fast server, measured: one request a call
  std::vector<Json> first = {Json{{"text", "The build runs ninja with three jobs"}},
                             Json{{"text", "the build runs NINJA with three jobs."}},
                             Json{{"text", "Releases are tagged on the main branch"}}};
  const Json stats = engine_->ingest_candidates("ws", root_, first);
  EXPECT_EQ(added_skipped(stats), added_skipped(2, 1));
  std::vector<Json> again = {Json{{"text", "Releases are tagged on the main branch!"}}};
  EXPECT_EQ(added_skipped(engine_->ingest_candidates("ws", root_, again)), added_skipped(0, 1));
  // One request for the candidates of a call; the added entries kept the vectors they were
  // compared by, so the second call's pool needs none.
  size_t embeds = 0;
  for (const Json& r : log_events(log_, "request")) embeds += r["path"] == "/v1/embeddings";
  EXPECT_EQ(embeds, 2u);
  EXPECT_TRUE(files::exists(proj_dir_ + "/embeddings.f32"));
}

TEST_F(EngineIngestStandin, AnOverLongCandidateDoesNotCostTheCallItsComparisonByMeaning) {
  use_embed_files();
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(engine_->_ensure_embedder()); }));
  std::vector<Json> first = {Json{{"text", "Releases are tagged on the main branch"}}};
  engine_->ingest_candidates("ws", root_, first);
  // Far beyond the server's context: uncut, it would fail the whole request of the call.
  std::string long_text = "the release notes list";
  for (int i = 0; i < 3000; ++i) long_text += " change";
  std::vector<Json> second = {Json{{"text", long_text}},
                              Json{{"text", "Releases are tagged on the main branch!"}}};
  EXPECT_EQ(added_skipped(engine_->ingest_candidates("ws", root_, second)), added_skipped(1, 1));
  // The stored entry's vector is only needed, and so only stored, for a comparison by meaning.
  EXPECT_TRUE(files::exists(proj_dir_ + "/embeddings.f32"));
}

// The vectors of one writer's additions are stored, and taken off their way to the store, right
// after another writer in the next round read the store: that writer compares those additions by
// meaning all the same. The steps are staged through the writers' named points.
std::mutex g_stage_mu;
std::condition_variable g_stage_cv;
bool g_store_read = false;
bool g_vectors_stored = false;
void stage_vector_handover(std::string_view step) {
  std::unique_lock lock(g_stage_mu);
  const auto wait_for = [&](const bool& flag) {
    EXPECT_TRUE(g_stage_cv.wait_for(lock, std::chrono::seconds(60), [&] { return flag; })) << step;
  };
  if (step == "ingest:storing-vectors") {
    wait_for(g_store_read);
  } else if (step == "ingest:store-read") {
    g_store_read = true;
    g_stage_cv.notify_all();
    wait_for(g_vectors_stored);
  } else if (step == "ingest:vectors-stored") {
    g_vectors_stored = true;
    g_stage_cv.notify_all();
  }
}

TEST_F(EngineIngestSemantic, AnAdditionWhoseVectorIsStoredWhileAnotherWriterReadsIsComparedByMeaning) {
  seed("the deploy goes to staging");
  g_store_read = g_vectors_stored = false;
  // The first writer takes its round and waits for the directory; the second, near it in meaning
  // in other words, has looked at the directory before the first wrote and waits for the next.
  std::optional<fact_vault::WriteHold> held(fact_vault::WriteHold::take(proj_dir_));
  std::future<Json> first = std::async(std::launch::async, [&] { return ingest({Json{{"text", "cache uses redis"}}}); });
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(proj_dir_).writing; }));
  std::future<Json> second =
      std::async(std::launch::async, [&] { return ingest({Json{{"text", "Redis backs the whole cache layer here"}}}); });
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(proj_dir_).waiting == 1; }));
  crash_points::set_hook(stage_vector_handover);
  held.reset();
  const Json added = first.get();
  const Json repeat = second.get();
  crash_points::set_hook(nullptr);
  EXPECT_TRUE(g_store_read && g_vectors_stored) << "the steps were not staged";
  EXPECT_EQ(added_skipped(added), added_skipped(1, 0));
  EXPECT_EQ(added_skipped(repeat), added_skipped(0, 1));
  EXPECT_EQ(current_count(), 2u);
}

}  // namespace
}  // namespace talvoreen::daemon
