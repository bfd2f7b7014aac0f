// Starting, probing and stopping model servers, with the stand-in as a real child process.
#include <signal.h>
#include <unistd.h>

#include <set>

#include "models/model_runtime_support.hpp"
#include "platform/job_control.hpp"

namespace talvoreen::model_runtime {
namespace {

using namespace test_support;

// The command line the stand-in logged at its start, and the port it names.
std::vector<std::string> started_argv(const std::string& log_path) {
  const auto starts = log_events(log_path, "start");
  // With several starts in one log it would be unclear whose command line is meant. Tests that
  // start more than one server and read its arguments therefore give each start its own log.
  if (starts.size() != 1) throw std::runtime_error("expected one start in " + log_path);
  return starts[0]["argv"].get<std::vector<std::string>>();
}

// Gives an empty text when the flag is absent or is the last argument, so the second test keeps
// the iterator from being read past the end.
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
  // A value of blanks counts as unset and falls back to the platform: "99" on macOS, nothing
  // elsewhere. Any other value is trimmed and wins on each platform, so " 0 " turns the macOS
  // default into "0". Words such as "all" are passed through.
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

// A quarter of the processors for each of the four roles, so that all four running at once fit the
// machine; the embedding and rerank servers, on the prompt's path, at most 4.
TEST(ModelRuntimeThreads, EachRoleTakesAQuarterOfTheProcessors) {
  struct Case {
    unsigned cores;
    int64_t embed_rerank, extractor_reader;
  };
  // The count is the processors divided by four, rounded down, but at least 1: 6 gives 1 and 8
  // gives 2. With 64 the quarter is 16, which the extractor and reader get, while embed and rerank
  // stop at 4.
  for (const Case& c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{4, 1, 1}, Case{6, 1, 1}, Case{8, 2, 2},
                        Case{16, 4, 4}, Case{64, 4, 16}}) {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(_server_threads("embed", c.cores), c.embed_rerank);
    EXPECT_EQ(_server_threads("rerank", c.cores), c.embed_rerank);
    EXPECT_EQ(_server_threads("extractor", c.cores), c.extractor_reader);
    EXPECT_EQ(_server_threads("reader", c.cores), c.extractor_reader);
    int64_t all = 0;
    for (const char* role : {"embed", "rerank", "extractor", "reader"}) all += _server_threads(role, c.cores);
    // Below four processors the minimum of one thread per role already makes four in total, so the
    // sum can fit only from four upwards.
    if (c.cores >= 4) {
      EXPECT_LE(all, static_cast<int64_t>(c.cores)) << "the four servers overfill the machine";
    }
  }
  EXPECT_GE(available_cores(), 1u);
}

TEST(ModelRuntimeThreads, TheEnvironmentSetsEveryRolesCount) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> want;  // none: the computed count
    bool logged;
  };
  // Whole numbers from 1 to 1024 are taken, with blanks around them dropped; both ends of the
  // range are tried from either side. Anything else falls back to the computed count and is
  // logged, except an unset or empty variable, which falls back silently.
  for (const Case& c : {Case{std::nullopt, std::nullopt, false}, Case{"", std::nullopt, false},
                        Case{"3", "3", false}, Case{" 12 ", "12", false}, Case{"1024", "1024", false},
                        Case{"0", std::nullopt, true}, Case{"-2", std::nullopt, true},
                        Case{"1025", std::nullopt, true}, Case{"two", std::nullopt, true}}) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("TALVOREEN_LLM_THREADS", c.env);
    // One role whose computed count is capped at 4 and one whose count is not, so the fallback is
    // seen to follow the role while a set value applies to both alike.
    for (const char* role : {"embed", "reader"}) {
      ::testing::internal::CaptureStderr();
      const auto args = _thread_args(role);
      const std::string log = ::testing::internal::GetCapturedStderr();
      const std::string computed = std::to_string(_server_threads(role, available_cores()));
      EXPECT_EQ(args, (std::vector<std::string>{"-t", c.want.value_or(computed)})) << role;
      // The log line quotes the value as it was given. For the cases that must stay silent the
      // same search has to find nothing.
      EXPECT_EQ(log.find("TALVOREEN_LLM_THREADS=" + c.env.value_or("") + " ignored") != std::string::npos,
                c.logged) << log;
    }
  }
}

using ModelRuntimeSpawn = ModelRuntimeTest;

TEST_F(ModelRuntimeSpawn, WaitsForHealthAndReturnsTheServerOnItsPort) {
  // The server answers the first two probes with 503 before it is ready. Together with the probe
  // that succeeds this makes the three requests expected at the end.
  ScopedEnv loading("STANDIN_LOADING_ANSWERS", "2");
  const std::vector<std::string> extra = {"--embeddings", "--pooling", "last", "-c", "2048"};
  const auto server = _spawn_llm_server(standin_program(), model_, extra, Platform::other);

  ASSERT_TRUE(server);
  const auto argv = started_argv(log_);
  // The port is chosen during the start and cannot be known beforehand. It is read from the logged
  // arguments, put into the expected list, and then compared with the returned address, which must
  // name the same one.
  const std::string port = port_of(argv);
  EXPECT_EQ(argv, (std::vector<std::string>{standin_program(), "-m", model_, "--host", "127.0.0.1",
                                            "--port", port, "-np", "1", "--embeddings",
                                            "--pooling", "last", "-c", "2048"}));
  EXPECT_EQ(server->url, "http://127.0.0.1:" + port);
  EXPECT_TRUE(server->proc->running());
  // The registry holds the very handle that was returned, so a later stop acts on the same process
  // the caller sees.
  EXPECT_EQ(_SPAWNED_PROCS.snapshot(), std::vector<SpawnedProcs::Handle>{server->proc});
  // It kept probing while the server answered 503.
  EXPECT_GE(log_events(log_, "request").size(), 3u);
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
    // A log for each case, because started_argv accepts only a log with a single start. The
    // variable is set before the spawn, as the child takes its environment at that moment.
    const std::string log = dir_ + "/start-" + std::to_string(i) + ".jsonl";
    ScopedEnv log_env("STANDIN_LOG", log);
    ScopedEnv ngl("TALVOREEN_LLM_NGL", c.ngl);
    const LlmServer server = spawn_standin(model_, {}, c.platform);

    const auto argv = started_argv(log);
    // The slices below step seven places into the list, which would be out of range on a shorter
    // one.
    ASSERT_GE(argv.size(), 7u);
    // The first seven entries are the same on each platform: program, -m, model, --host, address,
    // --port and port. The GPU flag, when there is one, comes next and before -np.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 7),
              (std::vector<std::string>{standin_program(), "-m", model_, "--host", "127.0.0.1",
                                        "--port", port_of(argv)}));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()), c.want_tail);
    EXPECT_EQ(server.url, "http://127.0.0.1:" + port_of(argv));
  }
}

TEST_F(ModelRuntimeSpawn, FailedStartsYieldNothingWithoutWaitingForTheDeadline) {
  // A readable file whose first four bytes are {"de instead of the GGUF mark. It gets past a check
  // for existence and fails only when the server loads it.
  const std::string not_gguf = dir_ + "/script.gguf";
  ASSERT_TRUE(files::write_whole(not_gguf, R"({"default": "x"})"));
  struct Case {
    std::string name;
    std::string program;
    std::string model;
    std::vector<std::string> extra;
    std::optional<std::string> exit_at_start;
    // A program that cannot be executed leaves no process to register. One that started and then
    // exited stays in the registry with its exit status, which is what the last checks of the loop
    // read.
    bool registered;
    int exit_code;        // of the registered process
    std::string failure;  // how the failure begins
    std::string words;    // what the server said last, when it said something
  };
  const std::vector<Case> cases = {
      {"missing program", dir_ + "/no-such-server", model_, {}, std::nullopt, false, 0,
       "cannot be started: No such file or directory", ""},
      {"exits at once", standin_program(), model_, {}, "3", true, 3, "exit status 3", ""},
      {"refuses an argument", standin_program(), model_, {"--bogus"}, std::nullopt, true, 1,
       "exit status 1 \u2014 ", "error: invalid argument: --bogus"},
      {"unknown speculative decoding type", standin_program(), model_,
       {"--spec-type", "ngram-fancy"}, std::nullopt, true, 1, "exit status 1 \u2014 ",
       "unknown speculative decoding type"},
      {"empty speculative decoding type", standin_program(), model_, {"--spec-type", ""},
       std::nullopt, true, 1, "exit status 1", ""},
      {"a model that is not GGUF", standin_program(), not_gguf, {}, std::nullopt, true, 1,
       "exit status 1 \u2014 ",
       "invalid magic characters: '{\"de', expected 'GGUF' | talvoreen-llm-standin: error: "
       "failed to load model '" + not_gguf + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the registry of the previous case's process, so that the count below belongs to this
    // case alone.
    kill_spawned_llms();
    ScopedEnv exit_env("STANDIN_EXIT_AT_START", c.exit_at_start);
    // Default timings: had the start waited for its deadline, it would say so.
    const SpawnOutcome outcome = _start_llm_server(c.program, c.model, c.extra, Platform::other);
    EXPECT_FALSE(outcome.server);
    EXPECT_TRUE(outcome.failure.starts_with(c.failure)) << outcome.failure;
    // An empty text is found in any string, so the cases without expected words pass here and rest
    // on the check of the beginning.
    EXPECT_NE(outcome.failure.find(c.words), std::string::npos) << outcome.failure;
    // The server's last lines are joined with " | " so that the failure fits on one line of a log.
    EXPECT_EQ(outcome.failure.find('\n'), std::string::npos) << "one line: " << outcome.failure;

    const auto procs = _SPAWNED_PROCS.snapshot();
    ASSERT_EQ(procs.size(), c.registered ? 1u : 0u);
    if (!c.registered) continue;
    // The start itself must have waited for the dead child. The handle keeps the exit status after
    // that, so poll can still return it.
    EXPECT_TRUE(fully_gone(procs[0]->pid())) << "left as a zombie";
    const auto status = procs[0]->poll();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.exit_code);
  }
}

TEST_F(ModelRuntimeSpawn, ServerThatNeverBecomesReadyIsKilledAtTheDeadline) {
  ScopedEnv never("STANDIN_NEVER_HEALTHY", "1");
  const SpawnOutcome outcome =
      _start_llm_server(standin_program(), model_, {}, Platform::other, SpawnTimings{20.0, 0.2});

  EXPECT_FALSE(outcome.server);
  // What it said last was that it listened: the start still gave up on it.
  EXPECT_TRUE(outcome.failure.starts_with("not ready within 20 s \u2014 ")) << outcome.failure;
  EXPECT_NE(outcome.failure.find("listening on http://127.0.0.1:"), std::string::npos);
  const auto procs = _SPAWNED_PROCS.snapshot();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_TRUE(fully_gone(procs[0]->pid())) << "killed but not reaped";
  ASSERT_TRUE(procs[0]->poll());
  // The status names the signal that ended the process, so this tells a kill at the deadline from
  // a server that exited by itself.
  EXPECT_EQ(procs[0]->poll()->signal, SIGKILL);
  EXPECT_GE(log_events(log_, "request").size(), 1u) << "it probed the server that answered 503";
}

TEST_F(ModelRuntimeSpawn, EveryServerCarriesTheMarkOfItsStarter) {
  set_owner_scope(dir_ + "/m.sock");
  const LlmServer server = spawn_standin(model_, {});
  // Reset before the first check that can leave the test, so that a failure here does not mark the
  // servers of later tests with this scope.
  set_owner_scope("");
  // The kernel shows the environment the process was started with, its entries separated by zero
  // bytes.
  const auto env = files::read_all("/proc/" + std::to_string(server.proc->pid()) + "/environ");
  ASSERT_TRUE(env.ok);
  const std::string entry = std::string(kOwnerVar) + "=" + std::to_string(::getpid()) + " ";
  const size_t at = env.data.find(entry);
  ASSERT_NE(at, std::string::npos);
  // Skips the name and the equals sign. The pointer is read as a C string, so the zero byte after
  // the entry ends the mark, and the variables that follow are not parsed with it.
  const auto mark = parse_owner(env.data.c_str() + at + kOwnerVar.size() + 1);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->scope, dir_ + "/m.sock");
  // A process id can be given out again after its owner has ended. The recorded start time lets a
  // mark be matched to this very process and not to a later one with the same number.
  EXPECT_EQ(mark->started, job_control::running_since(::getpid()));
  EXPECT_TRUE(owner_alive(*mark));
}

TEST_F(ModelRuntimeSpawn, ConcurrentStartsEachGetAServerOfTheirOwn) {
  constexpr int kStarts = 4;
  // Sized before the threads start, so each writes only its own element and the vector is not
  // moved under them. No lock is needed, as the results are read after the joins.
  std::vector<std::optional<LlmServer>> servers(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] {
      servers[i] = _spawn_llm_server(standin_program(), model_, {}, Platform::other);
    });
  for (auto& t : threads) t.join();

  // A set drops duplicates, so four distinct addresses show that no two starts ended up with the
  // same port.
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
  // The threads register in whatever order they finish, so the handles are compared as sets and
  // not as lists.
  EXPECT_EQ(std::set<SpawnedProcs::Handle>(registered.begin(), registered.end()), handles);
}

using ModelRuntimeHealth = ModelRuntimeTest;

TEST_F(ModelRuntimeHealth, ProbesExactlyOneHealthPathBelowTheBase) {
  const LlmServer server = spawn_standin(model_, {});
  // The start has already probed the server and left requests in the log. Counting from here keeps
  // only the three probes of this test, and the exact total shows that none was repeated.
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
  // Besides a loading, a slow and an absent server, the list holds texts that are no usable
  // address: free text, an empty string and another scheme. An exception for one of them would
  // fail the test, so the probe has to turn it into false.
  for (const std::string& url : {loading.base(), slow.base(), gone_base, std::string("not a url"),
                                std::string(""), std::string("ftp://127.0.0.1:1")}) {
    SCOPED_TRACE(url);
    // The slow server would answer 200 after 5 s: false means the probe gave up before.
    EXPECT_FALSE(_llm_health(url));
  }
}

using ModelRuntimeKill = ModelRuntimeTest;

TEST_F(ModelRuntimeKill, AnEmptyRegistryStaysEmpty) {
  kill_spawned_llms();
  kill_spawned_llms();
  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
}

// A server that ended is forgotten by the next start (reaped, not signalled), so that nothing of
// it stays open; the running ones are stopped.
TEST_F(ModelRuntimeKill, StopsRunningServersAndForgetsEndedOnes) {
  const LlmServer a = spawn_standin(model_, {});
  {
    ScopedEnv exit_env("STANDIN_EXIT_AT_START", "3");
    // This server exits during its start and is left in the registry as an ended process. The
    // start of the next one has to remove it, which is why two entries are expected and not three.
    EXPECT_FALSE(_spawn_llm_server(standin_program(), model_, {}));
  }
  const LlmServer b = spawn_standin(model_, {});
  const auto procs = _SPAWNED_PROCS.snapshot();
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0], a.proc);
  EXPECT_EQ(procs[1], b.proc);

  // A grace no loaded machine outlasts: a server that ends on its SIGTERM is never killed.
  StopTimings generous;
  generous.grace = 600;
  kill_spawned_llms(generous);

  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
  // The registry has forgotten both servers, but the handles held here still give their exit
  // status.
  for (const auto& p : {a.proc, b.proc}) {
    ASSERT_TRUE(p->poll());
    EXPECT_TRUE(p->poll()->exited_ok());  // a server shuts down cleanly on SIGTERM
  }
  EXPECT_FALSE(_llm_health(a.url));
}

// Whether the stand-in logging to `log` took a SIGTERM.
bool took_sigterm(const std::string& log) {
  for (const Json& e : log_events(log, "signal"))
    if (e["signal"] == SIGTERM) return true;
  return false;
}

TEST_F(ModelRuntimeKill, ServersIgnoringSigtermAreKilledAfterTheGrace) {
  ScopedEnv stubborn("STANDIN_IGNORE_SIGTERM", "1");
  std::vector<LlmServer> servers;
  std::vector<std::string> logs;
  for (int i = 0; i < 3; ++i) {
    logs.push_back(dir_ + "/stubborn-" + std::to_string(i) + ".jsonl");
    // The variable lasts for one turn of the loop, while the child keeps the value it was started
    // with. Each server thus writes to its own log, and each can be checked for its own SIGTERM.
    ScopedEnv log_env("STANDIN_LOG", logs.back());
    servers.push_back(spawn_standin(model_, {}));
  }

  kill_spawned_llms();

  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_TRUE(took_sigterm(logs[i])) << "asked politely first";
    EXPECT_TRUE(fully_gone(servers[i].proc->pid())) << "killed but not reaped";
    ASSERT_TRUE(servers[i].proc->poll());
    // Ended by SIGKILL although SIGTERM came first, which shows that the stop goes on to force
    // once the grace is over.
    EXPECT_EQ(servers[i].proc->poll()->signal, SIGKILL);
  }
  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
}

TEST_F(ModelRuntimeKill, TheGraceIsOneForAllServers) {
  ScopedEnv stubborn("STANDIN_IGNORE_SIGTERM", "1");
  std::vector<LlmServer> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(spawn_standin(model_, {}));
  // A grace of an hour, on a clock that is past it once the grace has begun: a grace of its own
  // for each server would wait an hour for the second.
  std::atomic<int> reads{0};
  const auto t0 = Clock::now();
  StopTimings timings;
  timings.grace = 3600;
  // The first reading gives t0, so a shared deadline falls at t0 + 1 h. Each later reading gives
  // t0 + 2 h, already past it. A deadline taken anew for the second server would be t0 + 3 h,
  // which this clock does not reach.
  timings.now = [&] { return reads++ == 0 ? t0 : t0 + std::chrono::hours(2); };

  kill_spawned_llms(timings);

  for (const auto& s : servers) {
    ASSERT_TRUE(s.proc->poll());
    EXPECT_EQ(s.proc->poll()->signal, SIGKILL);
  }
}

TEST_F(ModelRuntimeKill, ServerStartedDuringAStopRunStaysRegisteredForTheNext) {
  std::optional<LlmServer> stubborn;
  {
    ScopedEnv ignore("STANDIN_IGNORE_SIGTERM", "1");
    stubborn = spawn_standin(model_, {});
  }
  // The stubborn server ignores SIGTERM, so this run stays in its grace for a while. That holds
  // open the gap in which another server can be started.
  std::thread stopper([&] { kill_spawned_llms(); });
  // The run has taken its list once the stubborn server has been asked to stop.
  ASSERT_TRUE(wait_until([&] { return took_sigterm(log_); }));
  // The late server logs elsewhere, so the log watched above holds only the stubborn server's
  // events.
  const std::string late_log = dir_ + "/late.jsonl";
  ScopedEnv log_env("STANDIN_LOG", late_log);
  const LlmServer late = spawn_standin(model_, {});
  stopper.join();

  ASSERT_TRUE(stubborn->proc->poll());
  EXPECT_EQ(stubborn->proc->poll()->signal, SIGKILL);
  EXPECT_TRUE(late.proc->running());
  // The run must remove just the servers on its own list. Clearing the whole registry at the end
  // would lose the late one, and nothing would stop it any more.
  EXPECT_EQ(_SPAWNED_PROCS.snapshot(), std::vector<SpawnedProcs::Handle>{late.proc});

  kill_spawned_llms();
  EXPECT_FALSE(late.proc->running());
}

TEST_F(ModelRuntimeKill, StoppingForExitLeavesNoServerAndAllowsNoNewOne) {
  // The registry is shared by all tests of the program, and closing it lasts beyond this one. The
  // destructor opens it again even when a fatal check leaves the test early; without that, later
  // starts would be refused.
  struct Reopen {
    ~Reopen() { _SPAWNED_PROCS._reopen(); }
  } reopen;
  std::optional<LlmServer> stubborn;
  {
    ScopedEnv ignore("STANDIN_IGNORE_SIGTERM", "1");
    stubborn = spawn_standin(model_, {});
  }
  // Starts keep coming while the process ends, as requests and the warm-keeper make them.
  std::mutex mu;
  // Filled by the starting thread and read by the wait below while that thread runs, so both take
  // the lock. After the join it is read without one.
  std::vector<SpawnedProcs::Handle> started;
  std::atomic<bool> refused{false};
  std::thread starter([&] {
    // The loop ends only on a refusal, which is a missing server with an empty failure text. A
    // start that was cut off by the stop may report a real failure, and then the next attempt is
    // made.
    while (!refused) {
      const SpawnOutcome o = _start_llm_server(standin_program(), model_, {}, Platform::other);
      if (o.server) {
        std::lock_guard lock(mu);
        started.push_back(o.server->proc);
      } else if (o.failure.empty()) {
        refused = true;  // the registry is closed
      }
    }
  });
  // At least one start must have succeeded before the stop begins; otherwise the registry could be
  // closed before there was a second server to stop.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return !started.empty();
  }));

  kill_spawned_llms_for_exit();
  // This join also tests the closing: if the registry still took new servers, the starting thread
  // would not get its refusal and would go on.
  starter.join();

  EXPECT_EQ(_SPAWNED_PROCS.size(), 0u);
  ASSERT_TRUE(stubborn->proc->poll());
  EXPECT_EQ(stubborn->proc->poll()->signal, SIGKILL);
  for (const auto& p : started) EXPECT_FALSE(p->running()) << "server " << p->pid() << " outlived the stop";
  // Counted after the starting thread has ended, so the number is settled. If it is unchanged
  // after one more attempt, the refusal came before a process was created, not by killing one
  // afterwards.
  const size_t starts = log_events(log_, "start").size();
  const SpawnOutcome after = _start_llm_server(standin_program(), model_, {}, Platform::other);
  EXPECT_FALSE(after.server);
  EXPECT_EQ(after.failure, "") << "a refused start is no failure to report";
  EXPECT_EQ(log_events(log_, "start").size(), starts) << "no process was started";
}

}  // namespace
}  // namespace talvoreen::model_runtime
