// The daemon's background loops, each driven cycle by cycle through its pause, and the reading of
// the process listing that finds orphaned model servers.
#include "server/daemon_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "engine/daemon_constants.hpp"
#include "engine/engine_fixture.hpp"
#include "platform/session_dirs.hpp"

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

// ---- the process listing ----

TEST(ProcessListing, RowsSkipTheHeaderAndMalformedLines) {
  const std::string listing =
      "    PID    PPID   UID COMMAND\n"
      "      1       0     0 /sbin/init splash\n"
      "   4242       1  1000 /opt/bin/talvoreen-llm -m /models/embed/model.gguf --port 0\n"
      "abc 1 1000 x\n"
      "   12 1\n"
      "   77      1    1000   spaced   command  \n";
  const auto rows = _parse_process_listing(listing);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 1);
  EXPECT_EQ(rows[1].pid, 4242);
  EXPECT_EQ(rows[1].ppid, 1);
  EXPECT_EQ(rows[1].uid, 1000u);
  EXPECT_EQ(rows[1].command, "/opt/bin/talvoreen-llm -m /models/embed/model.gguf --port 0");
  EXPECT_EQ(rows[2].command, "spaced   command  ");
}

TEST(ProcessListing, OrphansAreThisUsersModelServersAdoptedByInitOrAnAncestor) {
  // 500 is a subreaper above the daemon 900 (whose parent is 600); 700 is another live daemon.
  const std::vector<ProcessRow> rows{
      {1, 0, 0, "/sbin/init"},
      {500, 1, 1000, "systemd --user"},
      {600, 500, 1000, "agent-host"},
      {900, 600, 1000, "recall_daemon /run/m.sock"},
      {700, 600, 1000, "recall_daemon /other.sock"},
      {10, 1, 1000, "/bin/talvoreen-llm-server -m a.gguf"},          // adopted by init
      {11, 500, 1000, "/usr/bin/llama-server -m /x/talvoreen-llm/e"},  // adopted by the subreaper
      {12, 900, 1000, "/bin/talvoreen-llm-server -m b.gguf"},          // this daemon's own
      {13, 700, 1000, "/bin/talvoreen-llm-server -m c.gguf"},          // a live daemon's
      {14, 1, 0, "/bin/talvoreen-llm-server -m d.gguf"},               // another user's
      {15, 1, 1000, "/usr/bin/other-server"},                          // not a model server
      {16, 600, 1000, "/bin/talvoreen-llm-server -m e.gguf"},          // adopted by the parent
  };
  EXPECT_EQ(_orphaned_llm_pids(rows, 900, 1000), (std::vector<pid_t>{10, 11, 16}));
}

}  // namespace
}  // namespace talvoreen::daemon
