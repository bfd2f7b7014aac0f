// The standalone start: the probe, the spawn lock, the model files, the daemon's command line and
// environment, the detached start and the wait; in-process with scripted daemons, and with the
// real tool_gateway and recall_daemon programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "gateway/daemon_client.hpp"
#include "gateway/gateway_support.hpp"
#include "gateway/standalone_start.hpp"
#include "support/https_server.hpp"
#include "support/readme_listing.hpp"

namespace talvoreen::gateway {
namespace {

namespace fs = std::filesystem;
using daemon::test_support::daemon_program;
using daemon::test_support::eventually;
using daemon::test_support::request;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;
using testing::gateway_program;
using testing::GatewayProcess;
using testing::make_dead_socket;
using testing::result_text;

void write_script(const std::string& path, const std::string& body, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), mode);
}

// Lines of `env` output as a map.
std::map<std::string, std::string> env_dump(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& line : text::split(read_file(path), "\n")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Whether nobody holds the lock on `path` now.
bool lock_free(const std::string& path) {
  files::FileLock lock(path);
  return lock.try_lock();
}

// Stops a daemon that a gateway started (it is not our child): its own shutdown request.
struct DaemonShutdown {
  std::string sock;
  ~DaemonShutdown() {
    if (!_answers(sock)) return;
    request(sock, {{"op", "shutdown"}});
    eventually([&] { return !files::exists(sock); }, 30);
  }
};

TEST(DaemonCommand, TheLauncherThenTheHooksDaemonThenTheOneBesideTheGateway) {
  ScopedTempDir home("home");
  EXPECT_EQ(daemon_command(home.path(), "/e.sock"),
            (std::vector<std::string>{home.path("recall_daemon"), "/e.sock"}));
  write_script(home.path("hooks/recall_daemon"), "exit 0");
  EXPECT_EQ(daemon_command(home.path(), "/e.sock"),
            (std::vector<std::string>{home.path("hooks/recall_daemon"), "/e.sock"}));
  write_script(home.path("hooks/daemon_launcher"), "exit 0");
  EXPECT_EQ(daemon_command(home.path(), "/e.sock"),
            (std::vector<std::string>{home.path("hooks/daemon_launcher"), "/e.sock"}));
}

TEST(DaemonEnvironment, TheEndpointNoParentWatchAndTheReadyModels) {
  using Installed = weights_download::Installed;
  EXPECT_EQ(daemon_environment("/e.sock", Installed{{"embed", "/m/embed/model.gguf"},
                                                    {"reranker", std::nullopt},
                                                    {"extractor", "/m/extractor/model.gguf"}}),
            (process::EnvOverrides{{"TALVOREEN_MEMORY_SOCK", "/e.sock"},
                                   {"TALVOREEN_NO_PARENT_WATCH", "1"},
                                   {"TALVOREEN_EMBED_GGUF", "/m/embed/model.gguf"},
                                   {"TALVOREEN_EXTRACTOR_GGUF", "/m/extractor/model.gguf"}}));
  EXPECT_EQ(daemon_environment("/e.sock", Installed{{"reranker", ""}}).size(), 2u);
}

// ---- in-process starts with a scripted daemon program ----

class Standalone : public ::testing::Test {
 protected:
  Standalone() {
    env_.unset_prefixed("TALVOREEN_").set("HOME", tmp_.path("home"));
    env_.set("TALVOREEN_MEMORY_SOCK", sock_);
    // The daemon program of these tests records how it was started and makes its endpoint.
    write_script(home_ + "/hooks/daemon_launcher", "env > \"" + tmp_.path("env") +
                                                       "\"\necho \"$$ $*\" >> \"" +
                                                       tmp_.path("starts") + "\"\n: > \"$1\"");
    seams_.home = [this] { return std::optional<std::string>(home_); };
    seams_.prepare_models = [] { return weights_download::Installed{}; };
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const std::string& l : text::split(read_file(tmp_.path("starts")), "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }

  ScopedTempDir tmp_{"standalone"};
  const std::string sock_ = tmp_.path("run/m.sock");
  const std::string home_ = tmp_.path("install");
  StandaloneSeams seams_;
  ScopedEnv env_;
};

TEST_F(Standalone, ADaemonThatAnswersIsUsedWithoutLockOrStart) {
  testing::ScriptedDaemon daemon(sock_, testing::ScriptedDaemon::replying(R"({"ok": true})"));
  bool prepared = false;
  seams_.prepare_models = [&] {
    prepared = true;
    return weights_download::Installed{};
  };
  EXPECT_TRUE(_ensure_standalone_server(seams_));
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"{\"op\":\"ping\"}\n"});
  EXPECT_FALSE(prepared);
  EXPECT_FALSE(files::exists(sock_ + ".spawnlock"));
  EXPECT_TRUE(starts().empty());
}

// A daemon that accepts but never answers within the probe's time counts as not running.
TEST_F(Standalone, ASilentDaemonCountsAsNotRunning) {
  {
    testing::ScriptedDaemon silent(sock_, [](ipc::Socket& conn, const std::string&) {
      conn.set_timeout(10);
      conn.recv(1);
    });
    EXPECT_FALSE(_answers(sock_));
  }
  testing::ScriptedDaemon closing(sock_, [](ipc::Socket&, const std::string&) {});
  EXPECT_FALSE(_answers(sock_));
}

// A daemon alive but too slow for the first probes (busy, or stopped for a while) keeps its
// endpoint, and the started one gives up on it; the wait ends once the endpoint answers a probe,
// not after every poll has run out looking for a new endpoint.
TEST_F(Standalone, TheWaitEndsWhenASlowDaemonAnswers) {
  std::atomic<int> connections{0};
  testing::ScriptedDaemon slow(sock_, [&](ipc::Socket& conn, const std::string&) {
    if (++connections <= 2) {
      conn.set_timeout(30);
      conn.recv(1);  // silent until the probe hangs up
      return;
    }
    conn.send_all("{\"ok\": true}\n");
  });
  EXPECT_TRUE(_ensure_standalone_server(seams_));
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_GE(connections.load(), 3);
  EXPECT_TRUE(lock_free(sock_ + ".spawnlock"));
}

TEST_F(Standalone, StartsTheDaemonDetachedWithItsEnvironment) {
  seams_.prepare_models = [] {
    return weights_download::Installed{
        {"embed", "/m/e.gguf"}, {"reranker", std::nullopt}, {"extractor", ""}};
  };
  env_.set("TALVOREEN_RERANK_GGUF", "/inherited/r.gguf");
  EXPECT_TRUE(_ensure_standalone_server(seams_));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(starts()[0].ends_with(" " + sock_)) << starts()[0];
  const auto env = env_dump(tmp_.path("env"));
  EXPECT_EQ(env.at("TALVOREEN_MEMORY_SOCK"), sock_);
  EXPECT_EQ(env.at("TALVOREEN_NO_PARENT_WATCH"), "1");
  EXPECT_EQ(env.at("TALVOREEN_EMBED_GGUF"), "/m/e.gguf");
  EXPECT_EQ(env.at("TALVOREEN_RERANK_GGUF"), "/inherited/r.gguf");
  EXPECT_FALSE(env.contains("TALVOREEN_EXTRACTOR_GGUF"));
  EXPECT_TRUE(files::exists(sock_ + ".spawnlock"));
  EXPECT_TRUE(lock_free(sock_ + ".spawnlock"));
}

TEST_F(Standalone, WithoutAnEndpointPathTheFallbackIsUsedAndKept) {
  seams_.sock_path = [] { return std::optional<std::string>(); };
  env_.unset("TALVOREEN_MEMORY_SOCK");
  const std::string fallback = tmp_.path("home/.talvoreen-memory/memory.sock");
  EXPECT_TRUE(_ensure_standalone_server(seams_));
  EXPECT_EQ(std::getenv("TALVOREEN_MEMORY_SOCK"), fallback);
  EXPECT_EQ(env_dump(tmp_.path("env")).at("TALVOREEN_MEMORY_SOCK"), fallback);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(starts()[0].ends_with(" " + fallback));
  EXPECT_TRUE(files::exists(fallback + ".spawnlock"));
}

TEST_F(Standalone, AFailedModelSetupIsReportedAndTheDaemonStartedAnyway) {
  seams_.prepare_models = []() -> weights_download::Installed {
    throw std::runtime_error("models folder is read-only");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(_ensure_standalone_server(seams_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvoreen-memory: model setup failed: models folder is read-only\n");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(env_dump(tmp_.path("env")).contains("TALVOREEN_EMBED_GGUF"));
}

// The models come from a local HTTPS server standing in for the hub; the verified files reach
// the daemon's environment, a model without a digest does not.
TEST_F(Standalone, VerifiedDownloadsReachTheDaemon) {
  talvoreen::testing::HttpsServer https(tmp_.path());
  const std::string body(1200000, 'g');
  https.server().Get("/hub/(.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  https.start();
  const std::string models = tmp_.path("models");
  env_.set("TALVOREEN_MEMORY_MODELS", models);
  weights_download::Source source;
  source.hub = https.base();
  source.ca_file = https.ca_file();
  const std::string sha = digest::sha256_hex(body);
  source.models = {{"embed", {std::string(weights_download::HF) + "/hub/e", 1, "embed", sha}},
                   {"reranker", {std::string(weights_download::HF) + "/hub/r", 1, "rerank", sha}},
                   {"extractor", {std::string(weights_download::HF) + "/hub/x", 1, "extract", ""}}};
  seams_.prepare_models = [&] {
    return weights_download::ensure_all([](const std::string&) {}, source);
  };
  EXPECT_TRUE(_ensure_standalone_server(seams_));
  const auto env = env_dump(tmp_.path("env"));
  EXPECT_EQ(env.at("TALVOREEN_EMBED_GGUF"), models + "/embed/model.gguf");
  EXPECT_EQ(env.at("TALVOREEN_RERANK_GGUF"), models + "/reranker/model.gguf");
  EXPECT_FALSE(env.contains("TALVOREEN_EXTRACTOR_GGUF"));
  EXPECT_EQ(read_file(models + "/embed/model.gguf"), body);
}

// A start that cannot be made says so in one line and gives up; the lock is let go.
TEST_F(Standalone, StartsThatCannotBeMadeAreReportedInOneLine) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message_start;
  };
  const std::string launcher = home_ + "/hooks/daemon_launcher";
  const Case cases[] = {
      {"no program folder", [&] { seams_.home = [] { return std::optional<std::string>(); }; },
       "talvoreen-memory: standalone start: cannot tell the folder of this program"},
      {"a launcher that cannot run", [&] { ::chmod(launcher.c_str(), 0644); },
       "talvoreen-memory: standalone start: cannot start " + launcher + ": Permission denied"},
      {"no endpoint folder",
       [&] {
         write_file(tmp_.path("file"), "x");
         env_.set("TALVOREEN_MEMORY_SOCK", tmp_.path("file/m.sock"));
       },
       "talvoreen-memory: standalone start: cannot create the folder of " +
           tmp_.path("file/m.sock")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seams_.home = [this] { return std::optional<std::string>(home_); };
    ::chmod(launcher.c_str(), 0755);
    env_.set("TALVOREEN_MEMORY_SOCK", sock_);
    c.arrange();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(_ensure_standalone_server(seams_));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(c.message_start)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(starts().empty());
    EXPECT_TRUE(lock_free(sock_ + ".spawnlock"));
  }
}

// ---- the real programs ----

// An installation of its own: a copy of tool_gateway with a hooks folder beside it, and models
// already in place, so nothing is downloaded.
class StandaloneProcess : public ::testing::Test {
 protected:
  StandaloneProcess() {
    env_.unset_prefixed("TALVOREEN_").unset_prefixed("STANDIN_");
    env_.set("TALVOREEN_BINARY_DIR", daemon::test_support::binary_dir());
    files::make_dirs(install_ + "/hooks");
    fs::copy_file(gateway_program(), gateway_);
    for (const char* key : {"embed", "reranker"}) {
      write_file(models_ + "/" + key + "/model.gguf", std::string(1000001, 'm'));
    }
  }
  // The environment of a standalone gateway. A proxy that nobody serves keeps every download
  // attempt off the network.
  process::EnvOverrides standalone_env() const {
    return {{"TALVOREEN_STANDALONE", "1"},
            {"TALVOREEN_MEMORY_SOCK", sock_},
            {"TALVOREEN_DATA_DIR", tmp_.path("data")},
            {"TALVOREEN_MEMORY_MODELS", models_},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"https_proxy", "http://127.0.0.1:9"},
            {"HOME", tmp_.path("home")}};
  }
  std::unique_ptr<GatewayProcess> gateway(const std::string& name,
                                          const std::string& program = "") {
    return std::make_unique<GatewayProcess>(tmp_.path(name + ".log"), standalone_env(),
                                            program.empty() ? gateway_ : program);
  }
  static Json initialize(GatewayProcess& g) {
    return g.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
  }

  ScopedTempDir tmp_{"standalone-proc"};
  const std::string install_ = tmp_.path("install");
  const std::string gateway_ = install_ + "/tool_gateway";
  const std::string models_ = tmp_.path("models");
  const std::string sock_ = tmp_.path("run/m.sock");
  ScopedEnv env_;
};

// Both gateways find no daemon at first; the lock makes the second wait and find the first's.
TEST_F(StandaloneProcess, TwoGatewaysAtOnceStartOneDaemon) {
  write_script(install_ + "/hooks/daemon_launcher",
               "echo \"$$ $*\" >> \"" + tmp_.path("starts") + "\"\nenv > \"" + tmp_.path("env") +
                   "\"\nexec \"" + daemon_program() + "\" \"$@\"");
  DaemonShutdown stop{sock_};
  auto first = gateway("first");
  auto second = gateway("second");
  EXPECT_EQ(initialize(*first)["result"]["serverInfo"]["name"], "talvoreen-memory") << first->log();
  EXPECT_EQ(initialize(*second)["result"]["serverInfo"]["name"], "talvoreen-memory")
      << second->log();

  const std::vector<std::string> starts =
      text::split(text::strip(read_file(tmp_.path("starts"))), "\n");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].ends_with(" " + sock_)) << starts[0];
  for (auto* g : {first.get(), second.get()}) {
    const Json r = g->call("list", Json::object());
    EXPECT_EQ(r["isError"], false) << r << g->log();
  }
  const auto env = env_dump(tmp_.path("env"));
  EXPECT_EQ(env.at("TALVOREEN_NO_PARENT_WATCH"), "1");
  EXPECT_EQ(env.at("TALVOREEN_EMBED_GGUF"), models_ + "/embed/model.gguf");
  EXPECT_EQ(env.at("TALVOREEN_RERANK_GGUF"), models_ + "/reranker/model.gguf");
  EXPECT_FALSE(env.contains("TALVOREEN_EXTRACTOR_GGUF"));

  // Detached: a session of its own, nothing of the gateway's standard streams.
  const std::string pid = starts[0].substr(0, starts[0].find(' '));
  std::istringstream stat(read_file("/proc/" + pid + "/stat")
                              .substr(read_file("/proc/" + pid + "/stat").rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  stat >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, pid);
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/fd/" + fd).string(), "/dev/null") << fd;
  }
  // The daemon outlives the gateways that started it.
  first.reset();
  second.reset();
  EXPECT_TRUE(_answers(sock_));
}

// A socket left by a daemon that died: the probes fail, a new daemon replaces it, and the first
// tool call already finds that daemon. The daemon is the one installed beside the gateway.
TEST_F(StandaloneProcess, AStaleEndpointIsReplaced) {
  files::make_dirs(tmp_.path("run"));
  make_dead_socket(sock_);
  DaemonShutdown stop{sock_};
  auto g = gateway("gateway", gateway_program());
  initialize(*g);
  const Json r = g->call("list", Json::object());
  EXPECT_EQ(r["isError"], false) << r << g->log();
  EXPECT_TRUE(_answers(sock_));
}

TEST_F(StandaloneProcess, ADaemonThatNeverComesUpLeavesTheGatewayServing) {
  write_script(install_ + "/hooks/daemon_launcher",
               "echo \"$*\" >> \"" + tmp_.path("starts") + "\"");
  auto g = gateway("gateway");
  initialize(*g);  // answered once the wait has run out
  EXPECT_EQ(read_file(tmp_.path("starts")), sock_ + "\n");
  EXPECT_TRUE(lock_free(sock_ + ".spawnlock"));
  const Json r = g->call("search", {{"query", "q"}});
  const Json reply = Json::parse(result_text(r));
  EXPECT_EQ(reply["error"], "memory server unavailable");
  EXPECT_EQ(reply["hint"], "no memory daemon answers at " + sock_ +
                               ", and this MCP server could not start one (its standard error "
                               "says why): start one with `recall_daemon " + sock_ + "`");
  EXPECT_EQ(r["isError"], true);
}

// The setting alone makes a gateway start a daemon: without it none is started, and a tool call
// answers that the memory is unavailable.
TEST_F(StandaloneProcess, WithoutTheSettingNoDaemonIsStarted) {
  write_script(install_ + "/hooks/daemon_launcher",
               "echo \"$*\" >> \"" + tmp_.path("starts") + "\"");
  process::EnvOverrides env = standalone_env();
  std::erase_if(env, [](const auto& kv) { return kv.first == "TALVOREEN_STANDALONE"; });
  GatewayProcess g(tmp_.path("gateway.log"), env, gateway_);
  EXPECT_EQ(initialize(g)["result"]["serverInfo"]["name"], "talvoreen-memory") << g.log();
  const Json r = g.call("search", {{"query", "q"}});
  const Json reply = Json::parse(result_text(r));
  EXPECT_EQ(reply["error"], "memory server unavailable");
  EXPECT_EQ(reply["hint"], "no memory daemon answers at " + sock_ + ": start one with `recall_daemon " +
                               sock_ + "`, or set TALVOREEN_STANDALONE=1 for this MCP server to start one");
  EXPECT_FALSE(fs::exists(tmp_.path("starts")));
  EXPECT_FALSE(fs::exists(sock_));
}

// What --help says of the daemon's start is what the README shows, word for word.
TEST(GatewayHelp, TheReadmeShowsWhatHelpPrints) {
  process::RunOptions opts;
  opts.timeout = 60;
  const process::RunResult help = process::run({gateway_program(), "--help"}, opts);
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("Only with TALVOREEN_STANDALONE set"), std::string::npos) << help.out;
  EXPECT_EQ(talvoreen::testing::readme_listing(
                "The server's own description (`tool_gateway --help`):\n\n"),
            help.out);
}

// The kernel lets go of the lock of a gateway killed in the middle of its start.
TEST_F(StandaloneProcess, AGatewayKilledMidStartLeavesTheLockFree) {
  write_script(install_ + "/hooks/daemon_launcher", ": > \"" + tmp_.path("started") + "\"");
  auto g = gateway("gateway");
  ASSERT_TRUE(eventually([&] { return files::exists(tmp_.path("started")); }, 60));
  EXPECT_FALSE(lock_free(sock_ + ".spawnlock"));  // still waiting for the endpoint
  ASSERT_TRUE(g->child().kill());
  g->child().wait();
  // The short-lived process that started the daemon shares the lock's descriptor until it exits,
  // which on a loaded machine can come just after the gateway's end.
  EXPECT_TRUE(eventually([&] { return lock_free(sock_ + ".spawnlock"); }, 30));
}

}  // namespace
}  // namespace talvoreen::gateway
