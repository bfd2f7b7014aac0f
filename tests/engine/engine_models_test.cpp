// The embedding and rerank roles against the stand-in model server run as a real child process.
#include <signal.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "engine/engine_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using model_runtime::test_support::CannedServer;

size_t health_requests(const std::string& log) {
  size_t n = 0;
  for (const auto& e : log_events(log, "request")) n += e["path"] == "/health" ? 1 : 0;
  return n;
}

// Brings the embedding server up and returns its state.
ModelServerState ready_embedder(MemoryEngine& engine) {
  EXPECT_FALSE(engine._ensure_embedder());
  const auto rec = engine._model_state("embed");
  EXPECT_TRUE(eventually([&] { return !rec->get().loading; }));
  EXPECT_TRUE(engine._ensure_embedder());
  return rec->get();
}

using EngineModels = EngineTest;

TEST_F(EngineModels, EmbedderStartsInTheBackgroundThenServes) {
  use_embed_files();
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_embedder());
  EXPECT_TRUE(engine_->_model_state("embed")->get().loading);
  ASSERT_TRUE(settled("embed"));
  const auto embed = engine_->_ensure_embedder();
  ASSERT_TRUE(embed);
  const auto vectors = embed({"alpha beta", "gamma"});
  ASSERT_TRUE(vectors);
  EXPECT_EQ(vectors->size(), 2u);

  const auto s = engine_->_model_state("embed")->get();
  EXPECT_EQ(err.take(), "talvoreen-memory: embed server ready on " + *s.url + "\n");
  const auto all = starts();
  ASSERT_EQ(all.size(), 1u);
  const auto argv = all[0]["argv"].get<std::vector<std::string>>();
  const std::vector<std::string> tail(argv.end() - 7, argv.end());
  const std::string threads =
      std::to_string(model_runtime::_server_threads("embed", model_runtime::available_cores()));
  EXPECT_EQ(tail, (std::vector<std::string>{"--embeddings", "--pooling", "last", "-c", "2048", "-t", threads}));
  EXPECT_EQ(s.last_use, machine_->now.load());
}

TEST_F(EngineModels, ManyConcurrentFirstCallsGiveExactlyOneStart) {
  use_embed_files();
  // The start is held until every caller has asked, so every one of them is a first call.
  machine_->hold_spawns = true;
  constexpr int kCallers = 16;
  std::latch go(kCallers);
  std::atomic<int> handed_out{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      go.arrive_and_wait();
      if (engine_->_ensure_embedder()) ++handed_out;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(handed_out, 0);
  machine_->hold_spawns = false;
  ASSERT_TRUE(settled("embed"));
  EXPECT_TRUE(engine_->_ensure_embedder());
  EXPECT_EQ(machine_->spawns.load(), 1);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(EngineModels, MissingProgramOrModelGivesNothingAndNoBackoff) {
  struct Case {
    std::optional<std::string> bin, gguf;
  };
  const std::vector<Case> cases = {
      {std::nullopt, embed_gguf_},
      {standin_program(), std::nullopt},
      {"sh", embed_gguf_},  // a program on PATH, but no existing path
      {standin_program(), tmp_.path("missing.gguf")},
      {"", embed_gguf_},
  };
  StderrCapture err;
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("TALVOREEN_LLM_BIN", c.bin).set("TALVOREEN_EMBED_GGUF", c.gguf);
    EXPECT_FALSE(engine_->_ensure_embedder());
    EXPECT_FALSE(engine_->_model_state("embed")->get().next.has_value());
  }
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_TRUE(machine_->asked().empty());
}

TEST_F(EngineModels, RerankWaitsTenSecondsForAnExpectedEmbedder) {
  use_embed_files();
  env_.set("STANDIN_LOAD_DELAY_MS", "300");
  EXPECT_FALSE(engine_->_ensure_embedder());  // loading
  EXPECT_FALSE(engine_->_ensure_reranker());
  EXPECT_EQ(engine_->_model_state("rerank")->get().next, machine_->now.load() + 10.0);
  ASSERT_TRUE(settled("embed"));
  machine_->advance(9.0);
  EXPECT_FALSE(engine_->_ensure_reranker());  // still in its wait, though the embedder is up
  EXPECT_EQ(machine_->spawns.load(), 1);
  machine_->advance(1.0);
  EXPECT_FALSE(engine_->_ensure_reranker());  // starts now
  ASSERT_TRUE(settled("rerank"));
  const auto rerank = engine_->_ensure_reranker();
  ASSERT_TRUE(rerank);
  // Raw stand-in scores 10, -10 and 0 scale to 1, 0 and 0.5.
  EXPECT_EQ(rerank({{"alpha beta", "alpha beta"}, {"alpha beta", "gamma"},
                    {"alpha beta", "alpha"}}),
            (std::vector<double>{1.0, 0.0, 0.5}));
  EXPECT_TRUE(rerank({}).empty());
}

TEST_F(EngineModels, RerankWithoutAnyEmbedderStartsAtOnce) {
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  EXPECT_FALSE(engine_->_ensure_reranker());
  EXPECT_TRUE(engine_->_model_state("rerank")->get().loading);
  ASSERT_TRUE(settled("rerank"));
  EXPECT_TRUE(engine_->_ensure_reranker());
}

TEST_F(EngineModels, HealthCheckedAtMostEveryThirtySeconds) {
  use_embed_files();
  ready_embedder(*engine_);  // the first call after the start checks health (hnext absent)
  const size_t checks = health_requests(log_);
  for (int i = 0; i < 5; ++i) {
    machine_->advance(5.0);
    EXPECT_TRUE(engine_->_ensure_embedder());
  }
  EXPECT_EQ(health_requests(log_), checks);
  machine_->advance(5.0);  // 30 s after the last check: one check, in the background
  EXPECT_TRUE(engine_->_ensure_embedder());
  EXPECT_TRUE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(health_requests(log_), checks + 1);
}

// A health check missed now and then (a saturated machine, a stop of a moment) is no wedge: the
// server keeps its place while it answered a check or a request within the last minute. One that
// answers nothing for that long is killed by its check and started again. The checks run in the
// background: the callers are handed the server as its last answers left it.
TEST_F(EngineModels, WedgedServerIsKilledAndRestartedWithoutADiedLine) {
  use_embed_files();
  const auto first = ready_embedder(*engine_);
  const auto rec = engine_->_model_state("embed");
  ::kill(first.proc->pid(), SIGSTOP);
  machine_->advance(30.0);
  EXPECT_TRUE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(rec->get().proc, first.proc) << "one check missed: still the server";
  EXPECT_EQ(rec->get().hnext, machine_->now.load() + 5.0);
  ::kill(first.proc->pid(), SIGCONT);
  // It answers a check again (each a real wait of its own, which a loaded machine may miss).
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    machine_->advance(5.0);
    EXPECT_TRUE(engine_->_ensure_embedder());
    ASSERT_TRUE(checked("embed"));
    answered = rec->get().hnext == machine_->now.load() + 30.0;
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(rec->get().proc, first.proc);
  ::kill(first.proc->pid(), SIGSTOP);
  machine_->advance(30.0);
  EXPECT_TRUE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(rec->get().proc, first.proc) << "the last answer is half a minute old";
  machine_->advance(31.0);
  StderrCapture err;
  EXPECT_TRUE(engine_->_ensure_embedder()) << "handed out while its check runs";
  ASSERT_TRUE(checked("embed"));  // nothing answered for a minute: wedged and killed
  EXPECT_FALSE(engine_->_ensure_embedder());  // started again
  ASSERT_TRUE(settled("embed"));
  const std::string log = err.take();
  EXPECT_EQ(count_of(log, "talvoreen-memory: embed server wedged \u2014 respawning\n"), 1u);
  EXPECT_EQ(count_of(log, "died"), 0u);
  EXPECT_EQ(count_of(log, "embed server ready on "), 1u);
  EXPECT_TRUE(eventually([&] { return !first.proc->running(); }));
  const auto second = rec->get();
  EXPECT_NE(second.proc, first.proc);
  EXPECT_EQ(starts().size(), 2u);
}

// A check that is due never holds its caller: the health request waits at the server, and the
// callers are handed the server meanwhile. A caller with a time limit (a prompt's retrieval)
// spends none of it on the check.
TEST_F(EngineModels, NoCallerWaitsForAHealthCheck) {
  use_embed_files();
  env_.set("STANDIN_HEALTH_DELAY_MS", "600000");  // the check waits out its own time at the server
  const auto first = ready_embedder(*engine_);  // checked once it answered its start
  machine_->advance(30.0);
  const size_t before = health_requests(log_);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(engine_->_ensure_embedder());
  EXPECT_TRUE(engine_->_model_state("embed")->get().checking);
  // The callers came back while the one check is still at the server.
  ASSERT_TRUE(eventually([&] { return health_requests(log_) == before + 1; }));
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(health_requests(log_), before + 1);
  EXPECT_EQ(engine_->_model_state("embed")->get().proc, first.proc);
}

// The pidfds this process holds open.
size_t open_pidfds() {
  size_t n = 0;
  for (const auto& f : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(f.path(), ec);
    if (!ec && target.string().find("pidfd") != std::string::npos) ++n;
  }
  return n;
}

// Callers that find a server wedged at once kill it once, and say so once.
TEST_F(EngineModels, AWedgedServerFoundByManyCallersIsRespawnedOnce) {
  use_embed_files();
  const auto first = ready_embedder(*engine_);
  ::kill(first.proc->pid(), SIGSTOP);
  machine_->advance(61.0);
  StderrCapture err;
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { engine_->_ensure_embedder(); });
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(checked("embed"));
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(count_of(err.take(), "embed server wedged"), 1u);
  EXPECT_EQ(machine_->spawns.load(), 2);
}

// A server that died and was started again leaves nothing of itself open in the daemon.
TEST_F(EngineModels, RespawnsLeaveNoDescriptorBehind) {
  use_embed_files();
  auto server = ready_embedder(*engine_);
  const size_t before = open_pidfds();
  for (int i = 0; i < 6; ++i) {
    ::kill(server.proc->pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !server.proc->running(); }));
    server = ready_embedder(*engine_);
  }
  server = {};
  EXPECT_LE(open_pidfds(), before);
}

// What was measured of a server says nothing of the one started in its place: the lane and the
// rerank gate start each new server with no figure, so that a query goes to it at once.
TEST_F(EngineModels, ANewServerStartsWithNoFigureOfItsSpeed) {
  use_embed_files();
  engine_->_embed_lane->set_seconds_per_unit(30.0);  // measured of a server stopped for a while
  const auto first = ready_embedder(*engine_);
  EXPECT_TRUE(std::isnan(engine_->_embed_lane->seconds_per_unit()));
  engine_->_embed_lane->set_seconds_per_unit(30.0);
  ::kill(first.proc->pid(), SIGSTOP);
  machine_->advance(61.0);
  engine_->_ensure_embedder();
  ASSERT_TRUE(checked("embed"));              // wedged: killed
  EXPECT_FALSE(engine_->_ensure_embedder());  // and a new start begins
  ASSERT_TRUE(settled("embed"));
  ASSERT_TRUE(engine_->_ensure_embedder());
  EXPECT_TRUE(std::isnan(engine_->_embed_lane->seconds_per_unit()));
}

// What vouches for a server that misses its health check: an answer within the span, or requests
// it is on, the first of them sent since its last answer within the span.
TEST(ServerActivity, AnswersAndRequestsUnderWayVouchForAServer) {
  struct Case {
    std::string name;
    std::function<void(ServerActivity&)> history;  // from a start at 100
    double now;
    bool answered, answering;
  };
  const std::vector<Case> cases = {
      {"its start is an answer", [](ServerActivity&) {}, 129.0, true, false},
      {"nothing since its start", [](ServerActivity&) {}, 130.0, false, false},
      {"answered lately", [](ServerActivity& a) { a.began(140.0); a.ended(141.0, true); }, 170.0, true, false},
      {"a failed request is no answer",
       [](ServerActivity& a) { a.began(140.0); a.ended(141.0, false); }, 140.0, false, false},
      {"on a request sent lately", [](ServerActivity& a) { a.began(140.0); }, 169.0, false, true},
      {"on a request sent too long ago", [](ServerActivity& a) { a.began(140.0); }, 170.0, false, false},
      {"requests taking turns since the last answer count from the first",
       [](ServerActivity& a) {
         a.began(140.0);
         a.ended(155.0, false);
         a.began(160.0);
       },
       171.0, false, false},
      {"an answer starts the wait again",
       [](ServerActivity& a) {
         a.began(110.0);
         a.ended(150.0, true);
         a.began(160.0);
       },
       185.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerActivity a(100.0);
    c.history(a);
    EXPECT_EQ(c.now < a.answered_until(30.0), c.answered);
    EXPECT_EQ(a.answering(c.now, 30.0), c.answering);
  }
}

// The health check's short wait runs out on a saturated machine while the server answers every
// request: it is not wedged while it answers, or is on requests sent lately, and only one that
// answers neither its check nor its requests is killed.
TEST_F(EngineModels, ABusyServerThatMissesItsHealthCheckIsNotWedged) {
  use_embed_files();
  env_.set("STANDIN_HEALTH_DELAY_MS", "3000");  // past the check's 1 s wait
  env_.set("STANDIN_EMBED_DELAY_MS", "1500");   // a request is under way for a while
  const auto first = ready_embedder(*engine_);
  ASSERT_TRUE(first.activity);
  const Embedder embed = engine_->_ensure_embedder();  // a callable checks nothing itself
  StderrCapture err;

  // On a request, nothing answered within the span: the check fails, the server stays.
  machine_->advance(31.0);
  std::optional<std::vector<model_runtime::Embedding>> answered;
  std::thread request([&] { answered = embed({"alpha"}); });
  ASSERT_TRUE(eventually([&] { return first.activity->in_flight() == 1; }));
  const size_t checks = health_requests(log_);
  EXPECT_TRUE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(health_requests(log_), checks + 1);
  EXPECT_EQ(engine_->_model_state("embed")->get().proc, first.proc);
  request.join();
  ASSERT_TRUE(answered);

  // Answered within the span: no check at all.
  machine_->advance(20.0);
  EXPECT_TRUE(engine_->_ensure_embedder());
  EXPECT_EQ(health_requests(log_), checks + 1);
  EXPECT_EQ(engine_->_model_state("embed")->get().proc, first.proc);
  EXPECT_EQ(count_of(err.take(), "wedged"), 0u);

  // Nothing answered for a minute and the check failing: killed and started again.
  machine_->advance(61.0);
  StderrCapture wedged;
  engine_->_ensure_embedder();
  ASSERT_TRUE(checked("embed"));
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(count_of(wedged.take(), "talvoreen-memory: embed server wedged \u2014 respawning\n"), 1u);
  EXPECT_TRUE(eventually([&] { return !first.proc->running(); }));
  EXPECT_EQ(machine_->spawns.load(), 2);
}

// A request that hangs does not keep a server that stopped answering alive for ever.
TEST_F(EngineModels, ARequestHangingSinceLongAgoDoesNotVouchForAStoppedServer) {
  use_embed_files();
  const auto first = ready_embedder(*engine_);
  const Embedder embed = engine_->_ensure_embedder();
  ::kill(first.proc->pid(), SIGSTOP);
  machine_->advance(31.0);
  std::thread request([&] { embed({"alpha"}); });
  ASSERT_TRUE(eventually([&] { return first.activity->in_flight() == 1; }));
  machine_->advance(30.0);
  StderrCapture err;
  engine_->_ensure_embedder();
  ASSERT_TRUE(checked("embed"));              // the check fails; the request began 30 s ago
  request.join();                             // ended by the kill
  EXPECT_FALSE(engine_->_ensure_embedder());  // started again
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(count_of(err.take(), "embed server wedged"), 1u);
  EXPECT_EQ(first.activity->in_flight(), 0);
}

TEST_F(EngineModels, DeadServerIsReportedWhenItsRestartIsAdmitted) {
  use_embed_files();
  const auto first = ready_embedder(*engine_);
  ASSERT_TRUE(first.proc);
  ::kill(first.proc->pid(), SIGKILL);  // it dies of itself, as far as the engine can tell
  ASSERT_TRUE(eventually([&] { return !first.proc->running(); }));
  machine_->refuse("rerank skipped: needs ~1.6 GB free (model + headroom)");
  {
    StderrCapture err;
    EXPECT_FALSE(engine_->_ensure_embedder());  // refused: no "died" line yet
    EXPECT_EQ(count_of(err.take(), "died"), 0u);
  }
  machine_->advance(15.0);
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(count_of(err.take(), "talvoreen-memory: embed server died \u2014 respawning\n"), 1u);
  EXPECT_TRUE(engine_->_ensure_embedder());
}

TEST_F(EngineModels, FailedStartBacksOffTwoMinutes) {
  use_embed_files();
  env_.set("STANDIN_NEVER_HEALTHY", "1");
  machine_->spawn_timeout = 0.5;
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  // One line says why: the server never answered its health check.
  const std::string log = err.take();
  EXPECT_EQ(count_of(log, "\n"), 1u) << log;
  EXPECT_EQ(log.rfind("talvoreen-memory: embed server failed to start: not ready within 0.5 s", 0),
            0u)
      << log;
  const auto s = engine_->_model_state("embed")->get();
  EXPECT_FALSE(s.proc);
  EXPECT_EQ(s.next, machine_->now.load() + 120.0);
  machine_->advance(119.0);
  EXPECT_FALSE(engine_->_ensure_embedder());
  EXPECT_EQ(machine_->spawns.load(), 1);
  env_.unset("STANDIN_NEVER_HEALTHY");
  machine_->spawn_timeout = 60.0;
  machine_->advance(1.0);
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_TRUE(engine_->_ensure_embedder());
  EXPECT_EQ(machine_->spawns.load(), 2);
}

TEST_F(EngineModels, ServerThatExitsAtStartCountsAsAFailedStart) {
  use_embed_files();
  env_.set("STANDIN_EXIT_AT_START", "1");
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(engine_->_model_state("embed")->get().next, machine_->now.load() + 120.0);
}

TEST_F(EngineModels, StartThatFailsWithAnErrorBacksOffWithoutALineOfItsOwn) {
  use_embed_files();
  machine_->spawn_throws = true;
  StderrCapture err;
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(err.take(), "");
  const auto s = engine_->_model_state("embed")->get();
  EXPECT_FALSE(s.proc);
  EXPECT_EQ(s.next, machine_->now.load() + 120.0);
}

TEST_F(EngineModels, ThreadThatCannotBeMadeCountsAsAFailedStart) {
  use_embed_files();
  machine_->thread_fails = true;
  StderrCapture err;
  EXPECT_THROW(engine_->_ensure_embedder(), std::system_error);  // the failure reaches the caller
  EXPECT_EQ(err.take(), "");  // and no line of our own tells of it
  const auto s = engine_->_model_state("embed")->get();
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.next, machine_->now.load() + 120.0);
  machine_->thread_fails = false;
  machine_->advance(120.0);
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_TRUE(engine_->_ensure_embedder());
}

TEST_F(EngineModels, GateRefusalBacksOffAndLogsEachNewReasonOnce) {
  use_embed_files();
  const std::string reason = "embed skipped: needs ~2.0 GB free (model + headroom)";
  StderrCapture err;
  machine_->refuse(reason);
  EXPECT_FALSE(engine_->_ensure_embedder());
  EXPECT_EQ(engine_->_model_state("embed")->get().next, machine_->now.load() + 15.0);
  machine_->advance(14.0);
  EXPECT_FALSE(engine_->_ensure_embedder());  // backing off: the gate is not asked
  EXPECT_EQ(machine_->asked().size(), 1u);
  machine_->advance(1.0);
  machine_->refuse(reason);
  EXPECT_FALSE(engine_->_ensure_embedder());
  EXPECT_EQ(err.take(), "talvoreen-memory: " + reason + "\n");
  EXPECT_EQ(engine_->_model_state("embed")->get().gate_reason, reason);
  EXPECT_EQ(machine_->spawns.load(), 0);
}

TEST_F(EngineModels, GateThatCannotBeAskedAdmits) {
  use_embed_files();
  machine_->gate_throws = true;
  EXPECT_FALSE(engine_->_ensure_embedder());
  EXPECT_TRUE(engine_->_model_state("embed")->get().loading);
  ASSERT_TRUE(settled("embed"));
  EXPECT_EQ(engine_->_model_state("embed")->get().gate_reason, "");
}

TEST_F(EngineModels, ExternalUrlIsCheckedEveryThirtySecondsWhileUp) {
  CannedServer server(200, R"({"data": [{"embedding": [1.0, 0.0]}]})");
  env_.set("TALVOREEN_EMBED_URL", server.base());
  env_.set("TALVOREEN_EMBED_GGUF", embed_gguf_);
  EXPECT_FALSE(engine_->_ensure_embedder(true));  // observing before any check
  EXPECT_FALSE(engine_->_ensure_embedder());      // checked in the background: not up until it answers
  ASSERT_TRUE(checked("embed"));
  const auto embed = engine_->_ensure_embedder();
  ASSERT_TRUE(embed);
  EXPECT_EQ(embed({"x"})->at(0), (model_runtime::Embedding{1.0, 0.0}));
  machine_->advance(29.0);
  EXPECT_TRUE(engine_->_ensure_embedder());
  EXPECT_TRUE(engine_->_ensure_embedder(true));
  size_t checks = 0;
  for (const auto& seen : server.seen()) checks += seen.path == "/health" ? 1 : 0;
  EXPECT_EQ(checks, 1u);
  EXPECT_EQ(machine_->spawns.load(), 0);
}

TEST_F(EngineModels, ExternalUrlDownIsTestedAgainAfterAMinute) {
  CannedServer server(503);
  env_.set("TALVOREEN_EMBED_URL", server.base());
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  machine_->advance(59.0);
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(server.seen().size(), 1u);
  machine_->advance(1.0);
  EXPECT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(checked("embed"));
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(machine_->spawns.load(), 0);
}

TEST_F(EngineModels, ObservingNeverStartsChecksOrRecordsUse) {
  use_embed_files();
  EXPECT_FALSE(engine_->_ensure_embedder(true));
  EXPECT_FALSE(engine_->_ensure_reranker(true));
  const auto s = engine_->_model_state("embed")->get();
  EXPECT_FALSE(s.last_use.has_value());
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(machine_->spawns.load(), 0);

  const auto ready = ready_embedder(*engine_);
  ::kill(ready.proc->pid(), SIGSTOP);  // wedged, but running
  machine_->advance(60.0);
  const size_t checks = health_requests(log_);
  EXPECT_TRUE(engine_->_ensure_embedder(true));
  EXPECT_EQ(health_requests(log_), checks);
  EXPECT_EQ(engine_->_model_state("embed")->get().last_use, ready.last_use);
  ::kill(ready.proc->pid(), SIGKILL);
}

TEST_F(EngineModels, FailingRequestsLeaveTheServerAlone) {
  use_embed_files();
  env_.set("STANDIN_HTTP_STATUS", "500");
  ready_embedder(*engine_);
  EXPECT_FALSE(engine_->_ensure_embedder()({"x"}));
  const auto before = engine_->_model_state("embed")->get();
  EXPECT_TRUE(before.proc->running());
  EXPECT_TRUE(engine_->_ensure_embedder());
}

TEST_F(EngineModels, KillOwnedModelsStopsRunningServersOnly) {
  use_embed_files();
  const auto embed = ready_embedder(*engine_);
  engine_->_kill_owned_models();
  EXPECT_TRUE(eventually([&] { return !embed.proc->running(); }));
  EXPECT_EQ(engine_->_model_state("embed")->get().proc, embed.proc);  // state untouched
  engine_->_kill_owned_models();  // nothing left to kill; no failure
}

TEST_F(EngineModels, InjectedCallablesAreReturnedUnchanged) {
  engine_->_embedder.store(std::make_shared<const Embedder>(
      [](const std::vector<std::string>& texts) {
        return std::optional(std::vector<model_runtime::Embedding>(texts.size(), {0.5}));
      }));
  const auto embed = engine_->_ensure_embedder();
  ASSERT_TRUE(embed);
  EXPECT_EQ(embed({"a", "b"})->size(), 2u);
  EXPECT_TRUE(engine_->_models.copy().empty());  // no role record was even made
}

}  // namespace
}  // namespace talvoreen::daemon
