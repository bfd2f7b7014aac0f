// Starting, probing and stopping model servers, with the stand-in as a real child process.
#include <signal.h>

#include <set>

#include "models/model_runtime_support.hpp"

namespace talvoreen::model_runtime {
namespace {

using namespace test_support;

// The command line the stand-in logged at its start, and the port it names.
std::vector<std::string> started_argv(const std::string& log_path) {
  const auto starts = log_events(log_path, "start");
  if (starts.size() != 1) throw std::runtime_error("expected one start in " + log_path);
  return starts[0]["argv"].get<std::vector<std::string>>();
}

std::string port_of(const std::vector<std::string>& argv) {
  const auto it = std::find(argv.begin(), argv.end(), "--port");
  return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

TEST(ModelRuntimeGpuLayers, FollowTheEnvironmentElseMacosGetsAll) {
  struct Case {
    std::optional<std::string> env;
    Platform platform;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Platform::macos, "99"}, {std::nullopt, Platform::windows, ""},
      {std::nullopt, Platform::other, ""},   {"", Platform::macos, "99"},
      {"   ", Platform::macos, "99"},        {"   ", Platform::windows, ""},
      {" 0 ", Platform::macos, "0"},         {" 0 ", Platform::windows, "0"},
      {"\t12\n", Platform::other, "12"},     {"all", Platform::other, "all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + std::to_string(static_cast<int>(c.platform)));
    ScopedEnv env("TALVOREEN_LLM_NGL", c.env);
    EXPECT_EQ(_gpu_layers(c.platform), c.want);
  }
}

using ModelRuntimeSpawn = ModelRuntimeTest;

TEST_F(ModelRuntimeSpawn, WaitsForHealthAndReturnsTheServerOnItsPort) {
  ScopedEnv delay("STANDIN_LOAD_DELAY_MS", "1200");
  const std::vector<std::string> extra = {"--embeddings", "--pooling", "last", "-c", "2048"};
  const auto t0 = Clock::now();
  const auto server = _spawn_llm_server(standin_program(), model_, extra, Platform::other);
  const double took = seconds_since(t0);

  ASSERT_TRUE(server);
  EXPECT_GE(took, 1.1);
  const auto argv = started_argv(log_);
  const std::string port = port_of(argv);
  EXPECT_EQ(argv, (std::vector<std::string>{standin_program(), "-m", model_, "--host", "127.0.0.1",
                                            "--port", port, "-np", "1", "--embeddings",
                                            "--pooling", "last", "-c", "2048"}));
  EXPECT_EQ(server->url, "http://127.0.0.1:" + port);
  EXPECT_TRUE(server->proc->running());
  EXPECT_EQ(_SPAWNED_PROCS.snapshot(), std::vector<SpawnedProcs::Handle>{server->proc});
  // It kept probing while the server answered 503.
  EXPECT_GE(log_events(log_, "request").size(), 2u);
}

TEST_F(ModelRuntimeSpawn, CommandLineCarriesGpuLayersByPlatform) {
  struct Case {
    Platform platform;
    std::optional<std::string> ngl;
    std::vector<std::string> want_tail;  // everything after the port
  };
  const std::vector<Case> cases = {
      {Platform::macos, std::nullopt, {"-ngl", "99", "-np", "1"}},
      {Platform::windows, std::nullopt, {"-np", "1"}},
      {Platform::other, std::nullopt, {"-np", "1"}},
      {Platform::windows, " 0 ", {"-ngl", "0", "-np", "1"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const std::string log = dir_ + "/start-" + std::to_string(i) + ".jsonl";
    ScopedEnv log_env("STANDIN_LOG", log);
    ScopedEnv ngl("TALVOREEN_LLM_NGL", c.ngl);
    const LlmServer server = spawn_standin(model_, {}, c.platform);

    const auto argv = started_argv(log);
    ASSERT_GE(argv.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 7),
              (std::vector<std::string>{standin_program(), "-m", model_, "--host", "127.0.0.1",
                                        "--port", port_of(argv)}));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()), c.want_tail);
    EXPECT_EQ(server.url, "http://127.0.0.1:" + port_of(argv));
  }
}

TEST_F(ModelRuntimeSpawn, FailedStartsYieldNothingWithoutWaitingForTheDeadline) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> extra;
    std::optional<std::string> exit_at_start;
    bool registered;
    int exit_code;  // of the registered process
  };
  const std::vector<Case> cases = {
      {"missing program", dir_ + "/no-such-server", {}, std::nullopt, false, 0},
      {"exits at once", standin_program(), {}, "3", true, 3},
      {"refuses an argument", standin_program(), {"--bogus"}, std::nullopt, true, 1},
      {"unknown speculative decoding type", standin_program(), {"--spec-type", "ngram-fancy"},
       std::nullopt, true, 1},
      {"empty speculative decoding type", standin_program(), {"--spec-type", ""}, std::nullopt,
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kill_spawned_llms();
    ScopedEnv exit_env("STANDIN_EXIT_AT_START", c.exit_at_start);
    const auto t0 = Clock::now();
    // Default timings: a wait for the 120 s deadline would show as a long run.
    EXPECT_FALSE(_spawn_llm_server(c.program, model_, c.extra));
    EXPECT_LT(seconds_since(t0), 30.0);

    const auto procs = _SPAWNED_PROCS.snapshot();
    ASSERT_EQ(procs.size(), c.registered ? 1u : 0u);
    if (!c.registered) continue;
    EXPECT_TRUE(fully_gone(procs[0]->pid())) << "left as a zombie";
    const auto status = procs[0]->poll();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.exit_code);
  }
}

TEST_F(ModelRuntimeSpawn, ServerThatNeverBecomesReadyIsKilledAtTheDeadline) {
  ScopedEnv never("STANDIN_NEVER_HEALTHY", "1");
  // A deadline long enough for a slow start on a loaded machine to leave several probes.
  const auto t0 = Clock::now();
  const auto server = _spawn_llm_server(standin_program(), model_, {}, Platform::other,
                                        SpawnTimings{3.0, 0.2});
  const double took = seconds_since(t0);

  EXPECT_FALSE(server);
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 30.0);
  const auto procs = _SPAWNED_PROCS.snapshot();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_TRUE(fully_gone(procs[0]->pid())) << "killed but not reaped";
  ASSERT_TRUE(procs[0]->poll());
  EXPECT_EQ(procs[0]->poll()->signal, SIGKILL);
  EXPECT_GE(log_events(log_, "request").size(), 3u);
}

TEST_F(ModelRuntimeSpawn, ConcurrentStartsEachGetAServerOfTheirOwn) {
  constexpr int kStarts = 4;
  std::vector<std::optional<LlmServer>> servers(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] {
      servers[i] = _spawn_llm_server(standin_program(), model_, {}, Platform::other);
    });
  for (auto& t : threads) t.join();

  std::set<std::string> urls;
  std::set<SpawnedProcs::Handle> handles;
  for (const auto& s : servers) {
    ASSERT_TRUE(s);
    urls.insert(s->url);
    handles.insert(s->proc);
    EXPECT_TRUE(_llm_health(s->url));
  }
  EXPECT_EQ(urls.size(), static_cast<size_t>(kStarts));
  const auto registered = _SPAWNED_PROCS.snapshot();
  EXPECT_EQ(std::set<SpawnedProcs::Handle>(registered.begin(), registered.end()), handles);
}

using ModelRuntimeHealth = ModelRuntimeTest;

TEST_F(ModelRuntimeHealth, ProbesExactlyOneHealthPathBelowTheBase) {
  const LlmServer server = spawn_standin(model_, {});
  const size_t before = log_events(log_, "request").size();
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    EXPECT_TRUE(_llm_health(server.url + suffix));
  }
  const auto requests = log_events(log_, "request");
  ASSERT_EQ(requests.size(), before + 3);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], "GET");
    EXPECT_EQ(requests[i]["path"], "/health");
  }
}

TEST_F(ModelRuntimeHealth, EveryFailureIsFalse) {
  CannedServer loading(503, R"({"status": "loading model"})");
  CannedServer slow(200, R"({"status": "ok"})", 5000ms);
  std::string gone_base;
  {
    CannedServer gone;
    gone_base = gone.base();
  }
  for (const std::string& url : {loading.base(), slow.base(), gone_base, std::string("not a url"),
                                std::string(""), std::string("ftp://127.0.0.1:1")}) {
    SCOPED_TRACE(url);
    const auto t0 = Clock::now();
    EXPECT_FALSE(_llm_health(url));
    EXPECT_LT(seconds_since(t0), 4.0);
  }
}

using ModelRuntimeKill = ModelRuntimeTest;

TEST_F(ModelRuntimeKill, EmptyRegistryReturnsAtOnce) {
  const auto t0 = Clock::now();
  kill_spawned_llms();
  kill_spawned_llms();
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
}

TEST_F(ModelRuntimeKill, StopsRunningServersAndLeavesEndedOnesAlone) {
  const LlmServer a = spawn_standin(model_, {});
  {
    ScopedEnv exit_env("STANDIN_EXIT_AT_START", "3");
    EXPECT_FALSE(_spawn_llm_server(standin_program(), model_, {}));
  }
  const LlmServer b = spawn_standin(model_, {});
  const auto procs = _SPAWNED_PROCS.snapshot();
  ASSERT_EQ(procs.size(), 3u);

  const auto t0 = Clock::now();
  kill_spawned_llms();
  EXPECT_LT(seconds_since(t0), 2.5) << "servers that stop on SIGTERM need no grace";

  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
  for (const auto& p : {a.proc, b.proc}) {
    ASSERT_TRUE(p->poll());
    EXPECT_TRUE(p->poll()->exited_ok());  // a server shuts down cleanly on SIGTERM
  }
  EXPECT_EQ(procs[1]->poll()->code, 3);
  EXPECT_EQ(procs[1]->poll()->signal, 0);
  EXPECT_FALSE(_llm_health(a.url));
}

TEST_F(ModelRuntimeKill, ServersIgnoringSigtermAreKilledTogetherAfterOneGrace) {
  ScopedEnv stubborn("STANDIN_IGNORE_SIGTERM", "1");
  std::vector<LlmServer> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(spawn_standin(model_, {}));

  const auto t0 = Clock::now();
  kill_spawned_llms();
  const double took = seconds_since(t0);

  EXPECT_GE(took, 2.9);
  // A grace of its own for each would take 9 s.
  EXPECT_LT(took, 8.0);
  for (const auto& s : servers) {
    EXPECT_TRUE(fully_gone(s.proc->pid())) << "killed but not reaped";
    ASSERT_TRUE(s.proc->poll());
    EXPECT_EQ(s.proc->poll()->signal, SIGKILL);
  }
  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
}

TEST_F(ModelRuntimeKill, ServerStartedDuringAStopRunStaysRegisteredForTheNext) {
  std::optional<LlmServer> stubborn;
  {
    ScopedEnv ignore("STANDIN_IGNORE_SIGTERM", "1");
    stubborn = spawn_standin(model_, {});
  }
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    stopping = true;
    kill_spawned_llms();
  });
  while (!stopping) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  const LlmServer late = spawn_standin(model_, {});
  stopper.join();

  ASSERT_TRUE(stubborn->proc->poll());
  EXPECT_EQ(stubborn->proc->poll()->signal, SIGKILL);
  EXPECT_TRUE(late.proc->running());
  EXPECT_EQ(_SPAWNED_PROCS.snapshot(), std::vector<SpawnedProcs::Handle>{late.proc});

  kill_spawned_llms();
  EXPECT_FALSE(late.proc->running());
}

}  // namespace
}  // namespace talvoreen::model_runtime
