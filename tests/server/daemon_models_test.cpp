// The daemon's model servers as real processes: a shutdown while they work leaves none behind, a
// daemon killed outright has its servers reaped by the next one on its endpoint, and a server that
// cannot start says why. The stand-in plays the model servers, as the real one behaves where it
// matters here: it loads GGUF files only, and, busy with a completion, holds a SIGTERM until the
// completion ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/text.hpp"
#include "models/model_runtime.hpp"
#include "platform/job_control.hpp"
#include "server/daemon_process.hpp"

namespace talvoreen::daemon::test_support {
namespace {

using talvoreen::testing::write_standin_model;

// Every chat completion takes ten minutes: a server asked for one stays busy.
const Json kSlowChats = {
    {"rules", Json::array({{{"match", ""}, {"reply", "[]"}, {"delay_ms", 600000}}})}};

class ModelServers : public DaemonTest {
 protected:
  ModelServers() {
    // Servers whose daemon ended come to this process, which can then reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::filesystem::create_directories(root_);
  }
  ~ModelServers() override {
    // Whatever a failed test left running of what it started.
    for (const pid_t pid : standin_pids()) {
      if (!gone(pid)) ::kill(pid, SIGKILL);
      reap_within(pid, 10);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The embedding and rerank roles, and the stand-ins' event log.
  process::EnvOverrides models_env(const std::string& program = standin_program()) {
    process::EnvOverrides env = with_models();
    env[0].second = program;
    env.emplace_back("STANDIN_LOG", standin_log_);
    env.emplace_back("STANDIN_BUSY_IGNORES_SIGTERM", "1");
    return env;
  }
  std::string model(const std::string& name, const Json& script) {
    const std::string path = tmp_.path(name);
    EXPECT_TRUE(write_standin_model(path, script));
    return path;
  }

  // Every stand-in any daemon of this test started, from their start events.
  std::vector<pid_t> standin_pids() const {
    std::vector<pid_t> pids;
    for (const Json& e : model_runtime::test_support::log_events(standin_log_, "start"))
      pids.push_back(static_cast<pid_t>(e["pid"].get<int64_t>()));
    return pids;
  }
  size_t chats_asked() const {
    size_t n = 0;
    for (const Json& e : model_runtime::test_support::log_events(standin_log_, "request"))
      n += json::get(e, "path") == "/v1/chat/completions";
    return n;
  }
  // Whether a stand-in took a SIGTERM while it was busy with a completion.
  bool sigterm_while_busy() const {
    for (const Json& e : model_runtime::test_support::log_events(standin_log_, "signal"))
      if (e["signal"] == SIGTERM && e["busy"].get<int64_t>() > 0) return true;
    return false;
  }
  // The live processes marked as started by a daemon of this test's endpoint.
  std::vector<int64_t> marked_for_this_endpoint() const {
    std::vector<int64_t> pids;
    for (const auto& p : job_control::processes_marked(model_runtime::kOwnerVar, ::geteuid())) {
      const auto owner = model_runtime::parse_owner(p.mark);
      if (owner && owner->scope == sock_) pids.push_back(p.pid);
    }
    return pids;
  }
  // Gone for good: reaped here when it was left to this process, or not there at all.
  static bool gone(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    return process_gone(pid);
  }
  bool every_server_gone() const {
    for (const pid_t pid : standin_pids())
      if (!gone(pid)) return false;
    return marked_for_this_endpoint().empty();
  }

  // Sends SIGTERM while `work` is under way (once `under_way` holds) and while clients keep
  // asking for retrievals, as prompt hooks do; then expects a clean end and no server left.
  void stop_while(process::EnvOverrides env, const std::function<void()>& work,
                  const std::function<bool()>& under_way) {
    ASSERT_TRUE(files::write_whole(log_, ""));  // this run's listening line, not an earlier one's
    auto d = start(std::move(env));
    std::atomic<bool> stop_asking{false};
    std::thread worker([&] {
      try {
        work();
      } catch (const std::exception&) {
        // The daemon ends under it.
      }
    });
    std::thread prompts([&] {
      while (!stop_asking) {
        try {
          ipc::Socket s = ipc::connect(sock_, 1.0);
          s.send_all(json::render(Json{{"op", "retrieve"}, {"root", root_}, {"query", "deploy"}}) +
                     "\n");
          s.recv(65536);
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const bool reached = eventually(under_way, 120);
    ::kill(d->pid(), SIGTERM);
    const auto status = d->ended(120);
    stop_asking = true;
    prompts.join();
    worker.join();
    ASSERT_TRUE(reached) << d->log();
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(eventually([&] { return every_server_gone(); }, 60))
        << "left running: " << Json(marked_for_this_endpoint()).dump() << "\n"
        << d->log();
  }

  // Three runs of stop_while while the model that `gguf_var` names is busy with the chat that
  // `work` asks for.
  void stop_during_a_chat(const std::string& gguf_var, const std::function<void()>& work) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      process::EnvOverrides env = models_env();
      env.emplace_back(gguf_var, model("busy.gguf", kSlowChats));
      const size_t asked = chats_asked();
      stop_while(env, work, [&] { return chats_asked() > asked; });
      EXPECT_TRUE(sigterm_while_busy()) << "no server was busy when the daemon stopped";
    }
  }

  const std::string root_ = tmp_.path("proj");
  const std::string standin_log_ = tmp_.path("standin.jsonl");
};

TEST_F(ModelServers, ASigtermDuringAnExtractionLeavesNoServerBehind) {
  stop_during_a_chat("TALVOREEN_EXTRACTOR_GGUF", [&] {
    request(sock_, {{"op", "extract"},
                    {"root", root_},
                    {"transcript", "user: how do we deploy?\nassistant: with the deploy script, "
                                   "to staging first, then production."}});
  });
}

TEST_F(ModelServers, ASigtermDuringAnAnswerLeavesNoServerBehind) {
  stop_during_a_chat("TALVOREEN_READER_GGUF", [&] {
    request(sock_, {{"op", "remember"}, {"root", root_}, {"text", "We deploy with the deploy script."}});
    request(sock_, {{"op", "ask"}, {"root", root_}, {"question", "How do we deploy?"}});
  });
}

TEST_F(ModelServers, ASigtermDuringAServerStartLeavesNoServerBehind) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    process::EnvOverrides env = models_env();
    env.emplace_back("STANDIN_LOAD_DELAY_MS", "600000");  // the model never finishes loading
    const size_t started = standin_pids().size();
    stop_while(env, [] {}, [&] { return standin_pids().size() > started; });
  }
}

// A daemon killed outright takes its servers with it; servers that a daemon left behind all the
// same (one of an older build, say, or of a system without parent-death signals) are reaped by
// the next daemon on the endpoint, and its own servers are not its orphans.
TEST_F(ModelServers, ServersEndWithADaemonKilledOutrightAndTheNextOneReapsWhatIsLeft) {
  // The servers run under another program name than the stand-in's own.
  const std::string program = tmp_.path("llama-server");
  std::filesystem::create_symlink(standin_program(), program);
  const process::EnvOverrides env = models_env(program);
  auto first = start(env);
  ASSERT_TRUE(eventually([&] {
    const std::string log = first->log();
    return log.find("embed server ready") != std::string::npos &&
           log.find("rerank server ready") != std::string::npos;
  }, 120)) << first->log();
  const std::vector<pid_t> its_own = standin_pids();
  ASSERT_EQ(its_own.size(), 2u);
  first->child().kill();
  first->child().wait();
  for (const pid_t pid : its_own) {
    EXPECT_TRUE(reap_within(pid, 60)) << "server " << pid << " outlived its daemon";
  }

  // Servers marked as an ended daemon's of this endpoint, running as its orphans would.
  const std::shared_ptr<process::Child> ended_owner = process::spawn({"true"}).child;
  ASSERT_TRUE(ended_owner);
  const pid_t dead = ended_owner->pid();
  ended_owner->wait();
  const std::string mark = model_runtime::render_owner({dead, "", ipc::_absolute_form(sock_)});
  std::vector<std::shared_ptr<process::Child>> left;
  for (int i = 0; i < 2; ++i) {
    process::SpawnOptions options;
    options.env = {{std::string(model_runtime::kOwnerVar), mark}, {"STANDIN_LOG", standin_log_}};
    left.push_back(process::spawn({program, "-m", tmp_.path("embed.gguf"), "--port", "0", "--embeddings"}, options).child);
    ASSERT_TRUE(left.back());
  }
  ASSERT_TRUE(eventually([&] { return standin_pids().size() == 4; }, 120));

  DaemonProcess second(sock_, tmp_.path("second.log"), {}, env);
  ASSERT_TRUE(second.wait_listening()) << second.log();
  for (const auto& child : left) {
    const auto status = child->wait_for(60);
    ASSERT_TRUE(status) << "a left server " << child->pid() << " was not stopped";
    EXPECT_TRUE(status->exited_ok()) << "stopped by SIGTERM";
  }
  // The second daemon's own servers are not its orphans.
  ASSERT_TRUE(eventually([&] { return standin_pids().size() == 6; }, 120)) << second.log();
  for (const pid_t pid : standin_pids()) {
    const bool earlier = std::find(its_own.begin(), its_own.end(), pid) != its_own.end() ||
                         std::any_of(left.begin(), left.end(), [&](const auto& c) { return c->pid() == pid; });
    if (!earlier) {
      EXPECT_FALSE(gone(pid));
    }
  }

  ::kill(second.pid(), SIGTERM);
  ASSERT_TRUE(second.ended(120));
  EXPECT_TRUE(eventually([&] { return every_server_gone(); }, 60))
      << Json(marked_for_this_endpoint()).dump();
}

TEST_F(ModelServers, AServerThatCannotStartLogsOneLineWithWhy) {
  process::EnvOverrides env = models_env();
  // Not a model: the server ends at its start.
  ASSERT_TRUE(files::write_whole(tmp_.path("embed.gguf"), "{\"not\": \"a model\"}\n"));
  auto d = start(env);
  const std::string prefix = "talvoreen-memory: embed server failed to start: exit status 1 \u2014 ";
  ASSERT_TRUE(eventually([&] { return d->log().find(prefix) != std::string::npos; }, 120))
      << d->log();
  const std::string log = d->log();
  const size_t at = log.find(prefix);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("invalid magic characters: '{\"no', expected 'GGUF'"), std::string::npos)
      << line;
  EXPECT_NE(line.find("failed to load model '" + tmp_.path("embed.gguf") + "'"), std::string::npos)
      << line;
  EXPECT_EQ(log.find(prefix, at + 1), std::string::npos) << "one line per failed start";
}

// The role a stand-in was started for, told by its own options.
std::string role_of(const std::vector<std::string>& argv) {
  auto has = [&](const char* opt) { return std::find(argv.begin(), argv.end(), opt) != argv.end(); };
  if (has("--embeddings")) return "embed";
  if (has("--reranking")) return "rerank";
  if (has("--parallel")) return "extractor";
  return "reader";
}

// The command line of a running process, as ps shows it.
std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string raw = files::read_all("/proc/" + std::to_string(pid) + "/cmdline").data;
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\0', at);
    out.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  return out;
}

// Each of the four servers is told how many threads to compute with: its share of the machine,
// or what TALVOREEN_LLM_THREADS says.
TEST_F(ModelServers, EveryServerIsGivenItsThreadCount) {
  for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("3")}) {
    SCOPED_TRACE(setting.value_or("<unset>"));
    process::EnvOverrides env = models_env();
    env.emplace_back("TALVOREEN_EXTRACTOR_GGUF", model("extractor.gguf", Json::object()));
    env.emplace_back("TALVOREEN_READER_GGUF", model("reader.gguf", Json{{"default", "With the script."}}));
    if (setting) env.emplace_back("TALVOREEN_LLM_THREADS", *setting);
    const size_t before = standin_pids().size();
    ASSERT_TRUE(files::write_whole(log_, ""));
    auto d = start(env);
    ASSERT_TRUE(eventually([&] {
      const std::string log = d->log();
      return log.find("embed server ready") != std::string::npos &&
             log.find("rerank server ready") != std::string::npos;
    }, 120)) << d->log();
    request(sock_, {{"op", "remember"}, {"root", root_}, {"text", "We deploy with the deploy script."}});
    request(sock_, {{"op", "extract"},
                    {"root", root_},
                    {"transcript", "user: how do we deploy?\nassistant: with the deploy script."}});
    const Json answer = request(sock_, {{"op", "ask"}, {"root", root_}, {"question", "How do we deploy?"}});
    EXPECT_EQ(answer.value("answer", ""), "With the script.") << answer;

    const std::vector<pid_t> pids = standin_pids();
    ASSERT_EQ(pids.size(), before + 4) << d->log();
    std::set<std::string> roles;
    for (size_t i = before; i < pids.size(); ++i) {
      const std::vector<std::string> argv = cmdline_of(pids[i]);
      const std::string role = role_of(argv);
      roles.insert(role);
      const auto t = std::find(argv.begin(), argv.end(), "-t");
      ASSERT_TRUE(t != argv.end() && t + 1 != argv.end()) << role << ": " << Json(argv).dump();
      const std::string want =
          setting.value_or(std::to_string(model_runtime::_server_threads(role, model_runtime::available_cores())));
      EXPECT_EQ(*(t + 1), want) << role;
    }
    EXPECT_EQ(roles, (std::set<std::string>{"embed", "rerank", "extractor", "reader"}));
    ::kill(d->pid(), SIGTERM);
    ASSERT_TRUE(d->ended(120));
    EXPECT_TRUE(eventually([&] { return every_server_gone(); }, 60));
  }
}

// Model files that are there but do not load: each server is started once, its failure logged,
// and the requests meanwhile are answered without starting it again; `ask` says what failed.
TEST_F(ModelServers, AModelThatFailsToLoadIsNotStartedAgainAtEveryRequest) {
  process::EnvOverrides env = models_env();
  const std::string broken = tmp_.path("broken.gguf");
  ASSERT_TRUE(files::write_whole(broken, "{\"not\": \"a model\"}\n"));
  env.emplace_back("TALVOREEN_EXTRACTOR_GGUF", broken);
  env.emplace_back("TALVOREEN_READER_GGUF", broken);
  auto d = start(env);
  ASSERT_TRUE(eventually([&] { return d->log().find("embed server ready") != std::string::npos; }, 120))
      << d->log();
  request(sock_, {{"op", "remember"}, {"root", root_}, {"text", "We deploy with the deploy script."}});
  for (int i = 0; i < 3; ++i) {
    request(sock_, {{"op", "extract"},
                    {"root", root_},
                    {"transcript", "user: how do we deploy?\nassistant: with the deploy script, run " +
                                       std::to_string(i) + "."}});
    const Json answer = request(sock_, {{"op", "ask"}, {"root", root_}, {"question", "How do we deploy?"}});
    EXPECT_EQ(answer.value("error", ""), "reader-failed") << answer;
    const std::string hint = answer.value("hint", "");
    EXPECT_TRUE(hint.starts_with("reader server failed to start: exit status 1 \u2014 ")) << hint;
    EXPECT_NE(hint.find("failed to load model '" + broken + "'"), std::string::npos) << hint;
  }
  std::map<std::string, int> started;
  for (const Json& e : model_runtime::test_support::log_events(standin_log_, "start"))
    ++started[role_of(e["argv"].get<std::vector<std::string>>())];
  EXPECT_EQ(started["extractor"], 1);
  EXPECT_EQ(started["reader"], 1);
  const std::string log = d->log();
  EXPECT_EQ(count_of(log, "talvoreen-memory: extractor server failed to start: exit status 1"), 1u) << log;
  EXPECT_EQ(count_of(log, "talvoreen-memory: reader server failed to start: exit status 1"), 1u) << log;
}

// A model role set up so that its server can never start says so at start, one line per role
// naming the setting at fault; a role that is not set up, or set up right, says nothing.
TEST_F(DaemonTest, ModelSettingsThatCannotWorkAreNamedAtStart) {
  const std::string embed = tmp_.path("embed.gguf");
  const std::string rerank = tmp_.path("rerank.gguf");
  ASSERT_TRUE(talvoreen::testing::write_standin_model(embed));
  ASSERT_TRUE(talvoreen::testing::write_standin_model(rerank));
  const std::string not_executable = tmp_.path("llama-server.txt");
  ASSERT_TRUE(files::write_whole(not_executable, "#!/bin/sh\n"));
  const std::string missing_program = tmp_.path("no-such-server");
  const std::string missing_model = tmp_.path("no-such.gguf");
  const std::string prefix = "talvoreen-memory: ";
  struct Case {
    const char* name;
    process::EnvOverrides env;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"program unset",
       {{"TALVOREEN_EMBED_GGUF", embed}, {"TALVOREEN_RERANK_GGUF", rerank}},
       {"embed server cannot start: TALVOREEN_LLM_BIN is not set",
        "rerank server cannot start: TALVOREEN_LLM_BIN is not set"}},
      {"program missing",
       {{"TALVOREEN_LLM_BIN", missing_program}, {"TALVOREEN_EMBED_GGUF", embed}},
       {"embed server cannot start: TALVOREEN_LLM_BIN names " + missing_program + ", which does not exist"}},
      {"program on PATH only",
       {{"TALVOREEN_LLM_BIN", "llama-server"}, {"TALVOREEN_EMBED_GGUF", embed}},
       {"embed server cannot start: TALVOREEN_LLM_BIN names llama-server, which does not exist (the "
        "program's path is needed, not a name on PATH)"}},
      {"program not executable",
       {{"TALVOREEN_LLM_BIN", not_executable}, {"TALVOREEN_EXTRACTOR_GGUF", embed}},
       {"extractor server cannot start: TALVOREEN_LLM_BIN names " + not_executable +
        ", which is not an executable program"}},
      {"model missing",
       {{"TALVOREEN_LLM_BIN", standin_program()}, {"TALVOREEN_EMBED_GGUF", missing_model},
        {"TALVOREEN_RERANK_GGUF", rerank}, {"TALVOREEN_READER_GGUF", missing_model}},
       {"embed server cannot start: TALVOREEN_EMBED_GGUF names " + missing_model + ", which does not exist",
        "reader server cannot start: TALVOREEN_READER_GGUF names " + missing_model + ", which does not exist"}},
      {"both at fault",
       {{"TALVOREEN_RERANK_GGUF", missing_model}},
       {"rerank server cannot start: TALVOREEN_LLM_BIN is not set; TALVOREEN_RERANK_GGUF names " +
        missing_model + ", which does not exist"}},
      {"an external server needs no program", {{"TALVOREEN_EMBED_URL", "http://127.0.0.1:9"}, {"TALVOREEN_EMBED_GGUF", embed}}, {}},
      {"set up right",
       {{"TALVOREEN_LLM_BIN", standin_program()}, {"TALVOREEN_EMBED_GGUF", embed}, {"TALVOREEN_RERANK_GGUF", rerank}},
       {}},
      {"nothing set up", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::write_whole(log_, ""));
    auto d = start(c.env);
    const std::string log = d->log();
    const std::string head = log.substr(0, log.find("listening on"));
    size_t lines = 0;
    for (const std::string_view line : files::split_lines_lf(head)) lines += line.find("cannot start") != std::string_view::npos;
    EXPECT_EQ(lines, c.lines.size()) << log;
    for (const std::string& line : c.lines) EXPECT_NE(head.find(prefix + line + "\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
