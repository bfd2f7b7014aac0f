// The daemon's background loops, each driven cycle by cycle through its pause, and the choice of
// the orphaned model servers to reap.
#include "server/daemon_threads.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/daemon_constants.hpp"
#include "engine/engine_fixture.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"
#include "platform/job_control.hpp"
#include "platform/session_dirs.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::daemon {
namespace {

using test_support::EngineTest;
using test_support::eventually;
using test_support::StderrCapture;

// Lets a loop run `cycles` waits and records how long each was meant to be; `before` runs at
// each wait, before the loop goes on.
class Pacer {
 public:
  explicit Pacer(int cycles, std::function<void(double)> before = nullptr)
      : left_(cycles), before_(std::move(before)) {}
  Pause pause() {
    return [this](double seconds) {
      waits_.push_back(seconds);
      if (left_-- <= 0) return false;
      if (before_) before_(seconds);
      return true;
    };
  }
  const std::vector<double>& waits() const { return waits_; }

 private:
  int left_;
  std::function<void(double)> before_;
  std::vector<double> waits_;
};

// An engine whose consolidation of all roots is scripted.
class ConsolidatingEngine : public test_support::TestEngine {
 public:
  using TestEngine::TestEngine;
  std::atomic<int> passes{0};
  std::atomic<bool> fail{false};
  Json consolidate_all(const std::optional<timeutil::DateTime>& = std::nullopt) override {
    ++passes;
    if (fail) throw std::runtime_error("disk gone");
    return Json{{"scopes", 2}, {"merged", 0}, {"pruned", 1}, {"reinforced", 3}, {"decayed", 0},
                {"insights", 0}};
  }
};

class LoopTest : public EngineTest {
 protected:
  LoopTest() { session_dirs::reload_load_time_values(); }
  void TearDown() override {
    // This test's engine, like the fixture's, may still be finishing a background start.
    for (const auto& [role, rec] : engine._models.copy()) {
      EXPECT_TRUE(eventually([&rec = rec] { return !rec->get().loading; })) << role;
    }
    EngineTest::TearDown();
  }
  ConsolidatingEngine engine{std::nullopt, test_support::seams_for(machine_)};
};

TEST_F(LoopTest, ConsolidationWaitsItsIntervalAndSkipsWithoutSeenRoots) {
  Pacer pacer(2);
  StderrCapture err;
  _consolidation_loop(engine, pacer.pause());
  EXPECT_EQ(engine.passes, 0);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(pacer.waits(), (std::vector<double>{1800, 1800, 1800}));
}

TEST_F(LoopTest, ConsolidationLogsItsCountsAndOutlivesAFailedCycle) {
  engine._seen_roots.add(tmp_.path());
  int cycle = 0;
  Pacer pacer(3, [&](double) { engine.fail = (++cycle == 2); });
  StderrCapture err;
  _consolidation_loop(engine, pacer.pause());
  EXPECT_EQ(engine.passes, 3);
  const std::string line =
      "talvoreen-memory: consolidated {'scopes': 2, 'merged': 0, 'pruned': 1, 'reinforced': 3, "
      "'decayed': 0, 'insights': 0}\n";
  EXPECT_EQ(err.take(), line + line) << "no line for the failed cycle";
}

TEST_F(LoopTest, TheMasterSwitchWatchShutsDownOnceMemoryIsOff) {
  int shutdowns = 0;
  int cycle = 0;
  Pacer pacer(4, [&](double) {
    if (++cycle == 2) env_.set("TALVOREEN_MEMORY_DISABLED", "1");
  });
  DaemonContext ctx{&engine, [&] {
                      ++shutdowns;
                      if (shutdowns == 1) throw std::runtime_error("kill failed");
                    },
                    [] {}, pacer.pause()};
  StderrCapture err;
  _disabled_watch(ctx);
  EXPECT_EQ(shutdowns, 3) << "a failing handler is run again on the next cycle";
  EXPECT_EQ(pacer.waits(), (std::vector<double>{20, 20, 20, 20, 20}));
  EXPECT_EQ(test_support::count_of(
                err.take(),
                "talvoreen-memory: master switch off \u2014 freeing model servers + exiting\n"),
            3u);
}

TEST_F(LoopTest, TheWarmKeeperAsksOftenUntilBothModelsAnswer) {
  use_embed_files();
  // Each wait lets the background starts finish and moves the engine clock on by its length.
  Pacer pacer(40, [&](double seconds) {
    for (const char* role : {"embed", "rerank"}) {
      if (engine._models.get(role)) {
        const auto rec = engine._model_state(role);
        eventually([&] { return !rec->get().loading; });
      }
    }
    machine_->advance(seconds);
  });
  DaemonContext ctx{&engine, [] {}, [] {}, [&](double s) {
                      const bool go = pacer.pause()(s);
                      return go && s != 30.0;  // stop at the first long wait
                    }};
  _warm_retrieval(ctx);
  ASSERT_FALSE(pacer.waits().empty());
  EXPECT_EQ(pacer.waits().back(), 30.0);
  EXPECT_GT(pacer.waits().size(), 1u);
  for (size_t i = 0; i + 1 < pacer.waits().size(); ++i) EXPECT_EQ(pacer.waits()[i], 5.0);
  EXPECT_TRUE(engine._ensure_embedder(true));
  EXPECT_TRUE(engine._ensure_reranker(true));
}

TEST_F(LoopTest, TheWarmKeeperStopsTheModelsWhileMemoryIsOff) {
  env_.set("TALVOREEN_MEMORY_DISABLED", "1");
  use_embed_files();
  int kills = 0;
  Pacer pacer(1);
  DaemonContext ctx{&engine, [] {}, [&] { ++kills; }, pacer.pause()};
  _warm_retrieval(ctx);
  EXPECT_EQ(kills, 2);
  EXPECT_EQ(pacer.waits(), (std::vector<double>{30, 30}));
  EXPECT_TRUE(starts().empty());
}

TEST_F(LoopTest, TheWarmUpLoadsNothingWhileMemoryIsOff) {
  use_embed_files();
  env_.set("TALVOREEN_MEMORY_DISABLED", "1");
  _warm(DaemonContext{&engine, [] {}, [] {}, sleep_seconds});
  EXPECT_FALSE(engine._models.get("embed").has_value());

  env_.unset("TALVOREEN_MEMORY_DISABLED");
  _warm(DaemonContext{&engine, [] {}, [] {}, sleep_seconds});
  ASSERT_TRUE(engine._models.get("embed").has_value());
  const auto rec = engine._model_state("embed");
  ASSERT_TRUE(eventually([&] { return !rec->get().loading; }));
  EXPECT_TRUE(engine._ensure_embedder(true));
}

TEST_F(LoopTest, TheIdleLoopUnloadsAnExtractorIdleForItsSpan) {
  env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  ASSERT_TRUE(engine._extractor_url(true));
  std::vector<double> advances{EXTRACTOR_IDLE_SEC - 1.0, 1.0};
  size_t cycle = 0;
  std::vector<bool> loaded;
  Pacer pacer(2, [&](double) {
    if (cycle > 0) loaded.push_back(engine._extractor.load() != nullptr);
    machine_->advance(advances[cycle++]);
  });
  StderrCapture err;
  _extractor_idle_loop(engine, pacer.pause());
  loaded.push_back(engine._extractor.load() != nullptr);
  EXPECT_EQ(loaded, (std::vector<bool>{true, false}));
  EXPECT_EQ(pacer.waits(), (std::vector<double>{60, 60, 60}));
  EXPECT_NE(err.take().find("extractor unloaded (idle)"), std::string::npos);
}

// ---- background embedding ----

// The background embedding on a thread of its own, as the daemon runs it, over a project whose
// entries have no vectors; the embedder counts what it was given and when (engine clock).
class BackgroundEmbedding : public LoopTest {
 protected:
  BackgroundEmbedding() {
    for (int i = 0; i < kEntries; ++i) add("note " + std::to_string(i));
    engine._embedder.store(std::make_shared<const Embedder>([this](const std::vector<std::string>& texts) {
      std::lock_guard lock(mu_);
      calls_at_.push_back(machine_->now.load());
      texts_ += texts.size();
      return std::optional(std::vector<model_runtime::Embedding>(texts.size(), model_runtime::Embedding{1.0, 0.0}));
    }));
  }
  void TearDown() override {
    stop();
    LoopTest::TearDown();
  }

  void add(const std::string& text) {
    ASSERT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(dir_), fact_vault::new_entry(text)));
  }
  // Runs the loop; `pause` sees each wait before the loop goes on, or stops it once stop() ran.
  void run(std::function<void(double)> pause = nullptr) {
    DaemonContext ctx{&engine, [] {}, [] {}, [this, pause](double seconds) {
                        ++pauses_;
                        if (stopping_) return false;
                        if (pause) pause(seconds);
                        return true;
                      }};
    loop_ = std::thread([ctx] { _embed_in_background(ctx); });
  }
  void stop() {
    if (!loop_.joinable()) return;
    stopping_ = true;
    engine._want_vectors();  // ends its wait for a wake
    loop_.join();
  }
  size_t stored() const {
    const auto map = embedding_shelf::_load_embed_cache(dir_);
    return map ? map->size() : 0;
  }
  size_t texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  static constexpr int kEntries = 20;
  const std::string root_ = tmp_.path("proj");
  const std::string dir_ = fact_vault::project_memory_dir(root_);
  std::mutex mu_;  // guards calls_at_ and texts_
  std::vector<double> calls_at_;
  size_t texts_ = 0;
  std::atomic<int> pauses_{0};
  std::atomic<bool> stopping_{false};
  std::thread loop_;
};

TEST_F(BackgroundEmbedding, FinishesTheMissingVectorsOfASeenRootAndThenWaitsForAWake) {
  run();
  // As the dispatcher does for a root it sees for the first time.
  engine._seen_roots.add(root_);
  engine._want_vectors();
  ASSERT_TRUE(eventually([&] { return stored() == kEntries; }));
  // Nothing is left: the loop waits for a wake and does nothing meanwhile, no pause included.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int pauses = pauses_.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pauses_.load(), pauses) << "the loop goes on without a wake";
  EXPECT_EQ(texts(), static_cast<size_t>(kEntries));
  // An entry added later is embedded once something wakes the loop.
  add("a later note");
  engine._want_vectors();
  EXPECT_TRUE(eventually([&] { return stored() == kEntries + 1; }));
  stop();
  EXPECT_EQ(texts(), static_cast<size_t>(kEntries) + 1);
}

// The background's batches are short and take the lane's turns after a request's: a query that
// comes while it embeds waits for the batch at the server at most.
TEST_F(BackgroundEmbedding, AQueryWaitsForOneBackgroundBatchAtMost) {
  for (int i = 0; i < 200; ++i) add("more " + std::to_string(i));
  std::mutex order_mu;
  std::vector<std::string> order;  // the first text of each batch
  engine._embedder.store(std::make_shared<const Embedder>([&](const std::vector<std::string>& texts) {
    {
      std::lock_guard lock(order_mu);
      order.push_back(texts.front());
    }
    machine_->advance(0.01 * static_cast<double>(texts.size()));  // ten texts to a batch
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::optional(std::vector<model_runtime::Embedding>(texts.size(), model_runtime::Embedding{1.0, 0.0}));
  }));
  engine._seen_roots.add(root_);
  run();
  engine._want_vectors();
  const auto batches = [&] {
    std::lock_guard lock(order_mu);
    return order.size();
  };
  ASSERT_TRUE(eventually([&] { return batches() >= 3; }));
  const size_t before = batches();
  const auto qv = engine._embed_query(engine._ensure_embedder(), "Query: where", 60.0);
  ASSERT_TRUE(qv);
  stop();
  std::lock_guard lock(order_mu);
  const auto at = std::find(order.begin(), order.end(), "Query: where");
  ASSERT_NE(at, order.end());
  EXPECT_LE(static_cast<size_t>(at - order.begin()), before + 1) << "the query waited for more than one batch";
}

// A store that refused the vectors is left alone until its back-off ends, wakes or not: its texts
// are not embedded round after round, nor the rest of them once the first batch was refused. Once
// writable and past its back-off it takes them.
TEST_F(BackgroundEmbedding, AStoreThatRefusedIsTriedAgainOnlyAfterItsBackOff) {
  const std::string outside = tmp_.path("outside");
  talvoreen::testing::write_file(outside, "");
  const std::string ids = embedding_shelf::_embed_ids_path(dir_);
  std::filesystem::create_symlink(outside, ids);
  engine._seen_roots.add(root_);
  run();
  engine._want_vectors();
  ASSERT_TRUE(eventually([&] { return std::isfinite(engine._backlog_later()); }));
  const size_t refused = texts();
  EXPECT_LT(refused, static_cast<size_t>(kEntries)) << "texts embedded only to be refused";
  for (int i = 0; i < 5; ++i) {
    engine._want_vectors();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(texts(), refused) << "embedded again within the back-off";
  std::filesystem::remove(ids);
  machine_->advance(MemoryEngine::_UNWRITABLE_FIRST_BACKOFF);
  engine._want_vectors();
  EXPECT_TRUE(eventually([&] { return stored() == kEntries; }));
  stop();
  EXPECT_EQ(texts(), refused + kEntries);
}

// A store repaired after its back-off began leaves no back-off record behind once it takes
// vectors or misses none: the background neither spins through rounds while another store's
// back-off runs, nor doubles the repaired store's next one.
TEST_F(BackgroundEmbedding, ARepairedStoreLeavesNoBackOffBehindAndTheLoopDoesNotSpin) {
  const std::string other_root = tmp_.path("other");
  const std::string other_dir = fact_vault::project_memory_dir(other_root);
  ASSERT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(other_dir), fact_vault::new_entry("other note")));
  const std::string outside = tmp_.path("outside");
  talvoreen::testing::write_file(outside, "");
  for (const std::string& d : {dir_, other_dir}) {
    std::filesystem::create_symlink(outside, embedding_shelf::_embed_ids_path(d));
  }
  engine._seen_roots.add(root_);
  engine._seen_roots.add(other_root);
  // Both refuse: each gets a back-off.
  ASSERT_EQ(engine._embed_backlog([] { return true; }), MemoryEngine::Backlog::later);
  // The first is repaired, and a request asks for its vectors; then the back-offs end, and the
  // other store refuses again.
  std::filesystem::remove(embedding_shelf::_embed_ids_path(dir_));
  engine._stored_vectors(engine._ensure_embedder(), *engine._current_cached("self", dir_), 0, 60.0);
  machine_->advance(MemoryEngine::_UNWRITABLE_FIRST_BACKOFF);
  run();
  engine._want_vectors();
  ASSERT_TRUE(eventually([&] { return stored() == kEntries; }));
  // The other's back-off runs: the loop waits for it instead of going round and round.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop();
  EXPECT_LT(pauses_.load(), 50) << "the loop spun";
  EXPECT_GT(engine._backlog_later(), MemoryEngine::_UNWRITABLE_FIRST_BACKOFF) << "the other store's back-off";
}

TEST_F(BackgroundEmbedding, EmbedsNothingWhileMemoryIsOff) {
  env_.set("TALVOREEN_MEMORY_DISABLED", "1");
  engine._seen_roots.add(root_);
  run();
  engine._want_vectors();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop();
  EXPECT_EQ(texts(), 0u);
}

// ---- orphaned model servers ----

using job_control::MarkedProcess;
using model_runtime::Owner;
using model_runtime::render_owner;

TEST(OrphanedServers, AreTheMarkedServersOfAnEndedDaemonOfThisScopeOnly) {
  const std::string scope = "/run/user/1000/m.sock";
  const Owner me{900, "5000", scope};
  const Owner ended{800, "4000", scope};
  const Owner other_live{700, "3000", scope};
  // An earlier daemon whose pid this daemon has been given again.
  const Owner same_pid_earlier{900, "1000", scope};
  auto alive = [&](const Owner& o) { return o == me || o == other_live; };
  const std::vector<MarkedProcess> marked{
      {10, render_owner(ended)},
      {11, render_owner(same_pid_earlier)},
      {12, render_owner(me)},                            // this daemon's own
      {13, render_owner(other_live)},                    // a live daemon's
      {14, render_owner({800, "4000", "/other.sock"})},  // a daemon of another endpoint
      {15, "not a mark"},
      {16, render_owner({800, "4000", ""})},  // started by a process that serves no endpoint
      {900, render_owner(ended)},             // this daemon itself, with an inherited mark
      {1, render_owner(ended)},
      {17, render_owner(ended)},
  };
  EXPECT_EQ(_orphaned_llm_pids(marked, me, alive), (std::vector<pid_t>{10, 11, 17}));
  // Without a scope of its own a process reaps nothing.
  EXPECT_TRUE(_orphaned_llm_pids(marked, Owner{900, "5000", ""}, alive).empty());
}

// The reaper as the daemon runs it, over this machine's real process table. Its scope is a path
// of this test's own, so the only processes it can ever match are the ones started here.
class OrphanReaper : public ::testing::Test {
 protected:
  OrphanReaper() { model_runtime::set_owner_scope(scope_); }
  ~OrphanReaper() override {
    model_runtime::set_owner_scope("");
    for (const auto& c : children_) {
      if (c->running()) c->kill();
      c->wait();
    }
  }
  // A long sleep standing in for a model server: what the program is called does not matter.
  std::shared_ptr<process::Child> server(const std::optional<Owner>& owner) {
    process::SpawnOptions opts;
    if (owner) opts.env = {{std::string(model_runtime::kOwnerVar), render_owner(*owner)}};
    auto r = process::spawn({"sleep", "600"}, opts);
    if (!r) throw std::runtime_error("cannot start sleep");
    children_.push_back(r.child);
    return r.child;
  }
  // The identity of a process that has ended.
  Owner ended_owner() {
    auto r = process::spawn({"sleep", "600"});
    if (!r) throw std::runtime_error("cannot start sleep");
    const auto since = job_control::running_since(r.child->pid());
    r.child->kill();
    r.child->wait();
    return Owner{r.child->pid(), since.value_or(""), scope_};
  }

  const talvoreen::testing::ScopedTempDir tmp_{"orphan-reaper"};
  const std::string scope_ = tmp_.path("m.sock");
  std::vector<std::shared_ptr<process::Child>> children_;
};

TEST_F(OrphanReaper, StopsOnlyTheServersOfAnEndedDaemonOfItsScope) {
  const Owner gone = ended_owner();
  ASSERT_FALSE(gone.started.empty());
  const auto orphan = server(gone);
  const auto own = server(model_runtime::this_owner());
  Owner elsewhere = gone;
  elsewhere.scope = tmp_.path("other.sock");
  const auto other_scope = server(elsewhere);
  const auto unmarked = server(std::nullopt);
  // The marks show once each process runs its own program.
  auto marked = [](pid_t pid) {
    for (const MarkedProcess& p : job_control::processes_marked(model_runtime::kOwnerVar, ::geteuid()))
      if (p.pid == pid) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    return marked(orphan->pid()) && marked(own->pid()) && marked(other_scope->pid());
  }));

  _reap_orphaned_llm();
  const auto status = orphan->wait_for(60);
  ASSERT_TRUE(status) << "the orphan was not stopped";
  EXPECT_EQ(status->signal, SIGTERM);
  for (const auto& left : {own, other_scope, unmarked}) EXPECT_TRUE(left->running());
}

}  // namespace
}  // namespace talvoreen::daemon
