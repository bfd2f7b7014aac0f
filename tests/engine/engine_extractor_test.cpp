// The extractor role and its idle unloading, against the stand-in model server and canned servers.
#include <signal.h>

#include "engine/engine_fixture.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using model_runtime::test_support::CannedServer;

// The completion tests expect the bare text "done" back, so the content has to be taken out of the
// first choice's message rather than returned as the raw body.
const char* kChatReply = R"({"choices": [{"message": {"role": "assistant", "content": "done"}}]})";

class EngineExtractor : public EngineTest {
 protected:
  // Only names the model file; no server runs until a test asks for the URL with spawning allowed.
  // Tests that expect no spawn rely on this.
  EngineExtractor() { env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_); }

  // Starts the own extractor server and returns it.
  LlmServer started() {
    const auto url = engine_->_extractor_url(true);
    EXPECT_TRUE(url);
    const auto server = engine_->_extractor.load();
    // gtest's ASSERT macros need a function returning void, so a missing server is turned into an
    // exception here, which fails the test before the empty handle is dereferenced.
    if (!server) throw std::runtime_error("no extractor");
    return *server;
  }
  // A memory directory with one current entry, marked for deferred reflection.
  std::string dirty_dir(const std::string& name) {
    const std::string dir = tmp_.path(name);
    std::filesystem::create_directories(dir);
    // Exactly one entry is stored, which is where the trailing 1 in expected notes such as
    // "reflect <dir> 1" comes from.
    fact_vault::append_entry(fact_vault::jsonl_path(dir), fact_vault::new_entry("a fact"));
    engine_->_dirty_dirs.add(dir);
    return dir;
  }
};

TEST_F(EngineExtractor, ExternalUrlIsUsedAsItIsAndCountsItsUses) {
  // The 300 ms hold the reply back, so the request stays open long enough for the watcher thread
  // below to see it counted.
  CannedServer server(200, kChatReply, std::chrono::milliseconds(300));
  env_.set("TALVOREEN_LLM_URL", server.base());
  EXPECT_EQ(engine_->_extractor_url(false), server.base());
  // Merely asking for the URL stamps the last use with the machine's clock, even though no
  // completion was sent.
  EXPECT_EQ(engine_->_extractor_last_use.load(), machine_->now.load());
  EXPECT_TRUE(engine_->_extractor_warm());

  // Starts at -1 so that a watcher that never stored anything cannot be mistaken for one that saw
  // a count of 0.
  std::atomic<int64_t> seen_inflight{-1};
  std::thread watcher([&] {
    eventually([&] { return engine_->_llm_inflight.load() > 0; }, 5.0);
    seen_inflight = engine_->_llm_inflight.load();
  });
  EXPECT_EQ(engine_->_extractor_complete("hello", false), "done");
  watcher.join();
  EXPECT_EQ(seen_inflight.load(), 1);
  EXPECT_EQ(engine_->_llm_inflight.load(), 0);
  // The fixture also names a model file, yet nothing was spawned: the external URL takes
  // precedence over an own server.
  EXPECT_EQ(machine_->spawns.load(), 0);

  env_.set("TALVOREEN_LLM_URL", "http://127.0.0.1:1");  // nothing listens: still warm
  EXPECT_TRUE(engine_->_extractor_warm());
}

TEST_F(EngineExtractor, EmptyExternalUrlCountsAsUnset) {
  env_.set("TALVOREEN_LLM_URL", "");
  EXPECT_FALSE(engine_->_extractor_warm());
  EXPECT_FALSE(engine_->_extractor_url(false));
}

TEST_F(EngineExtractor, StartsOnDemandWithItsSlotsAndIsReused) {
  StderrCapture err;
  const auto server = started();
  EXPECT_EQ(err.take(), "talvoreen-memory: extractor loaded on demand\n");
  const auto argv = starts().at(0)["argv"].get<std::vector<std::string>>();
  // Looks only at the last eight arguments, which leaves the model path, port and whatever else
  // precedes them out of the comparison.
  const std::vector<std::string> tail(argv.end() - 8, argv.end());
  // Worked out with the engine's own function, because the thread count depends on the cores of
  // the machine running the test.
  const std::string threads =
      std::to_string(model_runtime::_server_threads("extractor", model_runtime::available_cores()));
  // The context is shared by the slots, so 2 slots of 5120 tokens each give 10240.
  EXPECT_EQ(tail, (std::vector<std::string>{"-c", "10240", "--parallel", "2", "--spec-type",
                                            "ngram-simple", "-t", threads}));
  EXPECT_TRUE(engine_->_extractor_warm());
  EXPECT_EQ(engine_->_extractor_url(false), server.url);
  // The final 0 does not reach the server as a limit; the request body checked below carries 800
  // instead.
  EXPECT_EQ(engine_->_extractor_complete("hello", false, std::nullopt, 0), "{}");
  // The completion asked for the default 800 tokens.
  const auto requests = log_events(log_, "request");
  EXPECT_EQ(requests.back()["body"]["max_tokens"], 800);
  EXPECT_EQ(machine_->spawns.load(), 1);
  EXPECT_EQ(engine_->_model_state("extractor")->get().gate_reason, "");
}

TEST_F(EngineExtractor, ConcurrentCallersStartOneServer) {
  // Slows the load down so that the other callers arrive while the first start is still under way.
  env_.set("STANDIN_LOAD_DELAY_MS", "300");
  std::vector<std::optional<std::string>> urls(8);
  std::vector<std::thread> callers;
  for (auto& url : urls) {
    // Capturing the loop reference binds to the vector element itself, not to the loop variable.
    // Each thread writes its own element and the vector is not resized, so no lock is needed. The
    // second true marks a use in flight.
    callers.emplace_back([&] { url = engine_->_extractor_url(true, true); });
  }
  for (auto& t : callers) t.join();
  for (const auto& url : urls) EXPECT_EQ(url, urls[0]);
  // Equality alone would also hold if all eight calls had returned nothing.
  EXPECT_TRUE(urls[0]);
  EXPECT_EQ(machine_->spawns.load(), 1);
  // Each caller got its own use even though they share one server, and nothing in this test
  // releases them, so the count stays at 8.
  EXPECT_EQ(engine_->_llm_inflight.load(), 8);
}

TEST_F(EngineExtractor, WithoutSpawnNothingStartsAndAnExitedServerIsForgotten) {
  EXPECT_FALSE(engine_->_extractor_url(false));
  EXPECT_FALSE(engine_->_extractor_complete("x", false));
  EXPECT_EQ(machine_->spawns.load(), 0);
  const auto server = started();
  server.proc->kill();
  // The exit shows up some time after kill() returns, and the checks below depend on the process
  // really being gone.
  ASSERT_TRUE(eventually([&] { return !server.proc->running(); }));
  EXPECT_FALSE(engine_->_extractor_warm());
  EXPECT_TRUE(engine_->_extractor.load());  // warm changes nothing
  // Asking for the URL, unlike asking for warmth, drops the handle of an exited server, as the
  // next check confirms.
  EXPECT_FALSE(engine_->_extractor_url(false));
  EXPECT_FALSE(engine_->_extractor.load());
}

TEST_F(EngineExtractor, ServerThatStopsAnsweringIsStillHandedOut) {
  const auto server = started();
  ::kill(server.proc->pid(), SIGSTOP);
  // A process halted by SIGSTOP still exists and counts as running. The URL is given out without
  // the server having to answer first.
  EXPECT_EQ(engine_->_extractor_url(false), server.url);
  // The half-second limit is what ends this call, since the halted server will not reply. The use
  // must be released on that path too.
  EXPECT_FALSE(engine_->_extractor_complete("x", false, 0.5));
  EXPECT_EQ(engine_->_llm_inflight.load(), 0);
  ::kill(server.proc->pid(), SIGKILL);
}

TEST_F(EngineExtractor, ServerArguments) {
  struct Case {
    int64_t slots;
    // Optionals keep an unset variable apart from an empty one: with spec unset the arguments
    // carry ngram-simple, with spec "" they carry no type at all.
    std::optional<std::string> spec, type, seed;
    std::vector<std::string> want;
  };
  // In each row the context is 5120 times the slots: 1 gives 5120, 2 gives 10240, 4 gives 20480.
  // "0", "true" and "" for spec all leave the type out.
  const std::vector<Case> cases = {
      {1, {}, {}, {}, {"-c", "5120", "--parallel", "1", "--spec-type", "ngram-simple"}},
      {4, {}, {}, {}, {"-c", "20480", "--parallel", "4", "--spec-type", "ngram-simple"}},
      {2, "0", {}, {}, {"-c", "10240", "--parallel", "2"}},
      {2, "true", {}, {}, {"-c", "10240", "--parallel", "2"}},
      {2, "", {}, {}, {"-c", "10240", "--parallel", "2"}},
      {2, "1", "draft-mtp", {}, {"-c", "10240", "--parallel", "2", "--spec-type", "draft-mtp"}},
      // An empty type would stop the server from starting: it is left out.
      {2, {}, "", {}, {"-c", "10240", "--parallel", "2"}},
      {2, "0", {}, "7", {"-c", "10240", "--parallel", "2", "--seed", "7"}},
      {2, "0", {}, "", {"-c", "10240", "--parallel", "2"}},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case, so that a value set for one row does not leak into the next.
    ScopedEnv env;
    env.set("TALVOREEN_EXTRACT_SPEC", c.spec)
        .set("TALVOREEN_EXTRACT_SPEC_TYPE", c.type)
        .set("TALVOREEN_EXTRACT_SEED", c.seed);
    EXPECT_EQ(MemoryEngine::_extractor_args(c.slots), c.want)
        << c.spec.value_or("-") << " " << c.type.value_or("-") << " " << c.seed.value_or("-");
  }
}

TEST_F(EngineExtractor, EmptySpecTypeStillStartsTheServer) {
  env_.set("TALVOREEN_EXTRACT_SPEC_TYPE", "");
  started();
  const auto argv = starts().at(0)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--spec-type"), argv.end());
}

TEST_F(EngineExtractor, RefusalEvictsNothingPausesNeverAndLogsEachReasonOnce) {
  const std::string reason = "extractor skipped: needs ~6.4 GB free (model + headroom)";
  StderrCapture err;
  machine_->refuse(reason, 2);
  EXPECT_FALSE(engine_->_extractor_url(true));
  // Both refusals reach the gate, but the repeated reason is not printed a second time.
  EXPECT_FALSE(engine_->_extractor_url(true));  // no back-off: asked again
  machine_->allow();
  EXPECT_TRUE(engine_->_extractor_url(true));
  // Forces the running server out; otherwise the next call would return its URL without asking for
  // memory again.
  engine_->_unload_extractor_if_idle(0, true);
  machine_->refuse(reason);
  EXPECT_FALSE(engine_->_extractor_url(true));
  const std::string log = err.take();
  // Three refusals give two lines: the second repeats the first and stays silent, while the
  // successful start in between lets the third be said again.
  EXPECT_EQ(count_of(log, "talvoreen-memory: " + reason + "\n"), 2u);
  EXPECT_TRUE(machine_->paused().empty());
  // One question for each of the four URL calls: two refused, one allowed, one refused.
  EXPECT_EQ(machine_->asked(), std::vector<std::string>(4, "extractor"));
}

// A model that fails late (here: never ready) is not loaded again at every capture: the role
// backs off for two minutes, unless its program or model file changed meanwhile.
TEST_F(EngineExtractor, FailedStartIsLoggedAndBacksOff) {
  env_.set("STANDIN_NEVER_HEALTHY", "1");
  machine_->spawn_timeout = 0.3;
  StderrCapture err;
  // The attempts fall at 0, 30 and 60 seconds on the test clock. Only the first spawns; the others
  // are inside the back-off. The clock then stands at 90.
  for (int capture = 0; capture < 3; ++capture) {
    EXPECT_FALSE(engine_->_extractor_complete("extract this", true));
    machine_->advance(30.0);
  }
  EXPECT_EQ(machine_->spawns.load(), 1);
  machine_->advance(30.0);  // two minutes after the failure
  // At 120 seconds exactly the back-off is over, so this call spawns again and fails again.
  EXPECT_FALSE(engine_->_extractor_url(true));
  EXPECT_EQ(machine_->spawns.load(), 2);
  // Two lines for four calls: the calls turned away by the back-off print nothing.
  EXPECT_EQ(count_of(err.take(), "talvoreen-memory: extractor server failed to start: not ready "
                                 "within 0.3 s"),
            2u);

  // Another model file is tried at once, and a start that succeeds ends the back-off.
  env_.unset("STANDIN_NEVER_HEALTHY");
  machine_->spawn_timeout = 60.0;  // a loaded machine starts it slowly
  const std::string other = tmp_.path("other.gguf");
  talvoreen::testing::write_standin_model(other);
  // The clock has not moved since the second failure, so only the changed model path can explain
  // the spawn that follows.
  env_.set("TALVOREEN_EXTRACTOR_GGUF", other);
  EXPECT_TRUE(engine_->_extractor_url(true));
  EXPECT_EQ(machine_->spawns.load(), 3);
  EXPECT_FALSE(engine_->_extractor_failed.has_value());
}

TEST_F(EngineExtractor, IdleUnloadWaitsForTheSpanAndFlushesFirst) {
  const auto server = started();
  const std::string a = dirty_dir("a");
  engine_->_unload_extractor_if_idle(120);  // just used
  // One second short of the span of 120, so neither the flush nor the unload may happen yet.
  machine_->advance(119.0);
  engine_->_unload_extractor_if_idle(120);
  EXPECT_TRUE(engine_->noted().empty());
  EXPECT_TRUE(engine_->_extractor.load());

  // Brings the idle time to exactly 120, which is already enough.
  machine_->advance(1.0);
  // The reflection runs while the server is still up.
  engine_->reflect = [&](const std::string&, const std::vector<Json>&) {
    EXPECT_TRUE(engine_->_extractor_warm());
  };
  StderrCapture err;
  engine_->_unload_extractor_if_idle(120);
  EXPECT_EQ(err.take(), "talvoreen-memory: extractor unloaded (idle)\n");
  // For each directory, reflection comes before insights; both are given the number of its
  // entries.
  EXPECT_EQ(engine_->noted(), (std::vector<std::string>{"reflect " + a + " 1", "insights " + a + " 1"}));
  EXPECT_FALSE(engine_->_extractor.load());
  EXPECT_TRUE(engine_->_dirty_dirs.empty());
  EXPECT_TRUE(eventually([&] { return !server.proc->running(); }));
}

TEST_F(EngineExtractor, NothingHappensWithoutAServerOrWhileInUse) {
  dirty_dir("a");
  engine_->_unload_extractor_if_idle(0);  // no server
  EXPECT_EQ(engine_->_dirty_dirs.size(), 1u);
  // The second true opens a use that this test does not close. It alone holds back the unload
  // after 1000 idle seconds.
  ASSERT_TRUE(engine_->_extractor_url(true, true));  // one use in flight
  machine_->advance(1000.0);
  engine_->_unload_extractor_if_idle(120);
  EXPECT_TRUE(engine_->_extractor.load());
  EXPECT_EQ(engine_->_dirty_dirs.size(), 1u);
}

TEST_F(EngineExtractor, ForcedUnloadKillsAtOnceWithoutFlushOrLine) {
  const auto server = started();
  dirty_dir("a");
  // Two open uses would stop an ordinary unload; the forced one below ignores them.
  ASSERT_TRUE(engine_->_extractor_url(false, true));
  ASSERT_TRUE(engine_->_extractor_url(false, true));
  StderrCapture err;
  engine_->_unload_extractor_if_idle(0, true);
  EXPECT_EQ(err.take(), "");
  EXPECT_FALSE(engine_->_extractor.load());
  EXPECT_TRUE(engine_->noted().empty());
  // The directory keeps its mark, so the postponed reflection is not lost with the server.
  EXPECT_EQ(engine_->_dirty_dirs.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !server.proc->running(); }));
}

TEST_F(EngineExtractor, UseThatBeginsDuringTheFlushKeepsTheServer) {
  started();
  const std::string a = dirty_dir("a");
  engine_->reflect = [&](const std::string&, const std::vector<Json>&) {
    // Opens a use in the middle of the flush, after the first idle check has passed. The unload
    // must therefore look at the count again before it kills the server.
    ASSERT_TRUE(engine_->_extractor_url(false, true));
  };
  StderrCapture err;
  engine_->_unload_extractor_if_idle(0);
  EXPECT_EQ(err.take(), "");
  EXPECT_TRUE(engine_->_extractor.load());
  EXPECT_TRUE(engine_->_dirty_dirs.empty());  // taken, not flushed again
  // Replaced so that a second flush, if one wrongly ran, would show up only as extra notes. The
  // count of 2 below is the reflect and insights pair of the first call.
  engine_->reflect = [](const std::string&, const std::vector<Json>&) {};
  engine_->_unload_extractor_if_idle(0);
  EXPECT_EQ(engine_->noted().size(), 2u);
}

TEST_F(EngineExtractor, FlushGoesOnPastAFailingDirectory) {
  started();
  const std::string bad = dirty_dir("bad");
  const std::string good = dirty_dir("good");
  const std::string missing = tmp_.path("missing");
  // Marked but never created on disk; it is expected to be treated as a directory with 0 entries,
  // not as an error.
  engine_->_dirty_dirs.add(missing);
  engine_->reflect = [&](const std::string& dir, const std::vector<Json>&) {
    if (dir == bad) throw std::runtime_error("reflection failed");
  };
  engine_->_unload_extractor_if_idle(0);
  const auto calls = engine_->noted();
  // Tests membership only, so the order in which the directories are flushed is left open.
  auto has = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  };
  EXPECT_TRUE(has("reflect " + bad + " 1"));
  // A failed reflection skips the insights of that directory alone; the others still get both
  // steps.
  EXPECT_FALSE(has("insights " + bad + " 1"));
  EXPECT_TRUE(has("insights " + good + " 1"));
  EXPECT_TRUE(has("reflect " + missing + " 0"));
  EXPECT_TRUE(has("insights " + missing + " 0"));
  EXPECT_TRUE(engine_->_dirty_dirs.empty());
  EXPECT_FALSE(engine_->_extractor.load());
}

TEST_F(EngineExtractor, ExitedServerIsUnloadedWithTheLine) {
  const auto server = started();
  server.proc->kill();
  ASSERT_TRUE(eventually([&] { return !server.proc->running(); }));
  StderrCapture err;
  // The exited process is still held by the role, since nothing has asked for its URL, so it goes
  // through the usual unload and its message.
  engine_->_unload_extractor_if_idle(0);
  EXPECT_EQ(err.take(), "talvoreen-memory: extractor unloaded (idle)\n");
  EXPECT_FALSE(engine_->_extractor.load());
}

}  // namespace
}  // namespace talvoreen::daemon
