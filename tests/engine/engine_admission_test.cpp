// Admission through the RAM gate, eviction of idle servers and the reader's idle unloading, with
// the stand-in model server as every role's process.
#include "engine/engine_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using model_runtime::test_support::spawn_standin;

// Gives tests running servers with chosen last-use times, while machine_ hands out the RAM
// verdicts they queue up. An eviction then shows in the child process exiting, in the pauses
// machine_ recorded and in the roles it was asked about.
class EngineAdmission : public EngineTest {
 protected:
  EngineAdmission() { env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_); }

  // A running reader server recorded as the engine's, last used at `last_use`.
  std::shared_ptr<const LlmServer> run_reader(double last_use) {
    // Spawned directly and stored, so bringing the reader up asks the gate nothing: the lists
    // compared with machine_->asked() never name it.
    auto server = std::make_shared<const LlmServer>(spawn_standin(reader_gguf_, {"-c", "32768"}));
    engine_->_reader.store(server);
    engine_->_reader_last_use = last_use;
    return server;
  }
  std::shared_ptr<const LlmServer> run_extractor(double last_use) {
    EXPECT_TRUE(engine_->_extractor_url(true));
    // Set after the start, so the test's time stands over whatever the start itself recorded.
    engine_->_extractor_last_use = last_use;
    return engine_->_extractor.load();
  }
  // Brings a role's own server up through its ensure call.
  ModelServerState run_role(const std::string& role) {
    auto ensure = [&] {
      return role == "embed" ? bool(engine_->_ensure_embedder()) : bool(engine_->_ensure_reranker());
    };
    // The first call starts the server and returns false, as nothing is up yet; once the start has
    // settled, a second call finds it running.
    EXPECT_FALSE(ensure());
    EXPECT_TRUE(settled(role));
    EXPECT_TRUE(ensure());
    return engine_->_model_state(role)->get();
  }
  static bool gone(const std::shared_ptr<process::Child>& proc) {
    return eventually([&] { return !proc->running(); });
  }
};

TEST_F(EngineAdmission, RefusedRerankDisplacesAnIdleReaderAndAsksAgain) {
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  const auto reader = run_reader(machine_->now.load() - 50.0);
  machine_->refuse("rerank skipped: needs ~2.5 GB free (model + headroom)");
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_reranker());  // admitted after the eviction: starting
  // The whole output is compared: a refusal that an eviction cures prints no line of its own.
  EXPECT_EQ(err.take(), "talvoreen-memory: evicting idle reader to make room for rerank\n");
  EXPECT_TRUE(gone(reader->proc));
  EXPECT_FALSE(engine_->_reader.load());
  // One eviction brings one half-second pause before the gate is asked again, hence the two
  // questions for "rerank".
  EXPECT_EQ(machine_->paused(), std::vector<double>{0.5});
  EXPECT_EQ(machine_->asked(), (std::vector<std::string>{"rerank", "rerank"}));
  EXPECT_TRUE(settled("rerank"));
}

TEST_F(EngineAdmission, TheLeastRecentlyUsedIdleServerGoes) {
  const double now = machine_->now.load();
  const auto extractor = run_extractor(now - 100.0);
  const auto reader = run_reader(now - 10.0);
  StderrCapture err;
  EXPECT_TRUE(engine_->_evict_idle_lru("rerank"));
  const std::string log = err.take();
  EXPECT_EQ(count_of(log, "evicting idle extractor to make room for rerank\n"), 1u);
  EXPECT_EQ(count_of(log, "extractor unloaded (idle)\n"), 1u);
  EXPECT_TRUE(gone(extractor->proc));
  EXPECT_TRUE(reader->proc->running());
}

TEST_F(EngineAdmission, EqualLastUseTakesTheReaderFirst) {
  const double now = machine_->now.load();
  const auto extractor = run_extractor(now - 10.0);
  const auto reader = run_reader(now - 10.0);
  // Both servers are candidates when "embed" asks, and with their last uses equal the reader is
  // chosen.
  EXPECT_TRUE(engine_->_evict_idle_lru("embed"));
  EXPECT_TRUE(gone(reader->proc));
  EXPECT_TRUE(extractor->proc->running());
}

TEST_F(EngineAdmission, BusyExitedOrInUseServersAreNoCandidates) {
  const double now = machine_->now.load();
  const auto reader = run_reader(now - 10.0);
  ++engine_->_reader_busy;
  ASSERT_TRUE(engine_->_extractor_url(true, true));  // the extractor has a use in flight
  EXPECT_FALSE(engine_->_evict_idle_lru("rerank"));
  --engine_->_reader_busy;
  // The busy count is zero again, so the exit alone must now rule the reader out. The wait below
  // matters: a process still seen as running would be a candidate.
  reader->proc->kill();
  ASSERT_TRUE(gone(reader->proc));
  EXPECT_FALSE(engine_->_evict_idle_lru("rerank"));

  // With no candidate the admission ends at once: no pause, one verdict.
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  const std::string reason = "rerank skipped: needs ~2.5 GB free (model + headroom)";
  // One refusal is enough: with nothing to evict, the gate is not asked a second time.
  machine_->refuse(reason);
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_reranker());
  EXPECT_EQ(err.take(), "talvoreen-memory: " + reason + "\n");
  EXPECT_TRUE(machine_->paused().empty());
  EXPECT_EQ(machine_->asked(), (std::vector<std::string>{"extractor", "rerank"}));
}

TEST_F(EngineAdmission, WhoMayDisplaceWhom) {
  use_embed_files();
  const auto embed = run_role("embed");
  const auto rerank = run_role("rerank");
  // Nothing outranks the embedding server, and no role below the four displaces anything.
  for (const std::string role : {"extractor", "reader", "whisper"}) {
    EXPECT_FALSE(engine_->_evict_idle_lru(role)) << role;
  }
  EXPECT_FALSE(engine_->_evict_idle_lru("rerank"));
  EXPECT_TRUE(embed.proc->running());
  EXPECT_TRUE(rerank.proc->running());
  // The embedding role displaces the rerank server, which then comes back without back-off and
  // without a "died" line.
  EXPECT_TRUE(engine_->_evict_idle_lru("embed"));
  EXPECT_TRUE(gone(rerank.proc));
  // Eviction wipes the role's state. With no process left to find dead and no next time to wait
  // for, the ensure call below starts a new server at once.
  const auto cleared = engine_->_model_state("rerank")->get();
  EXPECT_FALSE(cleared.proc);
  EXPECT_FALSE(cleared.url || cleared.next || cleared.hnext);
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_reranker());
  EXPECT_TRUE(settled("rerank"));
  EXPECT_EQ(count_of(err.take(), "died"), 0u);
  EXPECT_TRUE(engine_->_ensure_reranker());
  EXPECT_TRUE(embed.proc->running());
}

TEST_F(EngineAdmission, AtMostTwoEvictionsThenRefused) {
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  const double now = machine_->now.load();
  const auto reader = run_reader(now - 20.0);
  const auto extractor = run_extractor(now - 10.0);
  // Three refusals cover the first question and the one after each of the two evictions. The third
  // ends the admission, and the reason is printed once.
  machine_->refuse("no room", 3);
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_reranker());
  const std::string log = err.take();
  EXPECT_EQ(count_of(log, "evicting idle "), 2u);
  EXPECT_EQ(count_of(log, "talvoreen-memory: no room\n"), 1u);
  EXPECT_EQ(machine_->paused(), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(machine_->asked(),
            (std::vector<std::string>{"extractor", "rerank", "rerank", "rerank"}));
  EXPECT_TRUE(gone(reader->proc));
  EXPECT_TRUE(gone(extractor->proc));
  // The refusal puts the next attempt 15 seconds ahead on the test's clock.
  EXPECT_EQ(engine_->_model_state("rerank")->get().next, machine_->now.load() + 15.0);
}

TEST_F(EngineAdmission, AVerdictThatTurnsAllowedEndsTheEvictions) {
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  const double now = machine_->now.load();
  run_reader(now - 20.0);
  const auto extractor = run_extractor(now - 10.0);
  // The verdicts are used in order: refused, then allowed once the reader, idle for 20 seconds,
  // has gone. The extractor, idle for 10, need not go as well.
  machine_->refuse("no room");
  machine_->allow();
  EXPECT_FALSE(engine_->_ensure_reranker());
  EXPECT_EQ(machine_->paused(), std::vector<double>{0.5});
  EXPECT_TRUE(extractor->proc->running());
  EXPECT_TRUE(settled("rerank"));
  EXPECT_EQ(engine_->_model_state("rerank")->get().gate_reason, "");
}

TEST_F(EngineAdmission, RefusalLinesOnlyForNewReasons) {
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  // One admission attempt, after which the role is put back to having no server, so that the next
  // attempt asks the gate again.
  auto attempt = [&](bool allowed) {
    allowed ? machine_->allow() : machine_->refuse("same reason");
    engine_->_ensure_reranker();
    settled("rerank");
    engine_->_model_state("rerank")->update([](ModelServerState& s) {
      if (s.proc) s.proc->kill();
      s.proc = nullptr;
      // A refusal sets a next-attempt time, which would hold back the following attempt if it
      // stayed. gate_reason is left as the attempt set it, so a repeated reason can be recognised.
      s.next.reset();
    });
  };
  StderrCapture err;
  attempt(false);
  attempt(false);
  EXPECT_EQ(count_of(err.take(), "same reason"), 1u);
  StderrCapture err2;
  attempt(true);
  // The admission in between makes the same reason count as new, so it is printed again.
  attempt(false);
  EXPECT_EQ(count_of(err2.take(), "same reason"), 1u);
}

TEST_F(EngineAdmission, ReaderIdleUnloadingFollowsTheRamSpan) {
  machine_->idle_spans = {{"reader", 900.0}};
  // 899 seconds idle is one short of the span of 900. Advancing the clock by 1 reaches it exactly,
  // and that is enough to unload.
  const auto reader = run_reader(machine_->now.load() - 899.0);
  StderrCapture quiet;
  engine_->_unload_models_if_idle();
  EXPECT_EQ(quiet.take(), "");
  EXPECT_TRUE(engine_->_reader.load());
  machine_->advance(1.0);
  StderrCapture err;
  engine_->_unload_models_if_idle();
  EXPECT_EQ(err.take(), "talvoreen-memory: reader idle-unloaded (respawns on demand)\n");
  EXPECT_FALSE(engine_->_reader.load());
  EXPECT_TRUE(gone(reader->proc));
}

TEST_F(EngineAdmission, ReaderSpanFallsBackToFiveMinutes) {
  // With no span to be had the limit is 300 seconds: 299 keeps the reader, 300 unloads it.
  machine_->spans_throw = true;
  run_reader(machine_->now.load() - 299.0);
  engine_->_unload_models_if_idle();
  EXPECT_TRUE(engine_->_reader.load());
  machine_->advance(1.0);
  engine_->_unload_models_if_idle();
  EXPECT_FALSE(engine_->_reader.load());
}

TEST_F(EngineAdmission, BusyReaderAndNoReaderStayUntouched) {
  StderrCapture err;
  engine_->_unload_models_if_idle();  // before any question
  // Idle far past the spans the other tests use, so the busy count is what keeps the reader.
  const auto reader = run_reader(machine_->now.load() - 5000.0);
  ++engine_->_reader_busy;
  engine_->_unload_models_if_idle();
  EXPECT_TRUE(engine_->_reader.load());
  EXPECT_EQ(err.take(), "");
  --engine_->_reader_busy;
}

}  // namespace
}  // namespace talvoreen::daemon
