#pragma once
// Helpers of the daemon tests: the recall_daemon program run as a real child process on a
// temporary data root, requests over its real endpoint, and a look at its child processes.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "engine/engine_fixture.hpp"
#include "models/model_runtime_support.hpp"
#include "platform/ipc.hpp"
#include "store/fact_vault.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::daemon::test_support {


inline std::string binary_dir() {
  const char* dir = std::getenv("TALVOREEN_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? dir : TALVOREEN_BINARY_DIR;
}
inline std::string daemon_program() { return binary_dir() + "/recall_daemon"; }
using model_runtime::test_support::standin_program;

// Sends raw bytes on a fresh connection and reads the reply until the daemon closes.
inline std::string round_trip(const std::string& sock, const std::string& bytes,
                            bool close_sending = false, double timeout = 10.0) {
  ipc::Socket s = ipc::connect(sock, timeout);
  s.send_all(bytes);
  if (close_sending) s.shutdown_write();
  std::string reply;
  for (std::string chunk = s.recv(65536); !chunk.empty(); chunk = s.recv(65536)) reply += chunk;
  return reply;
}

// One request line and its decoded reply (null when the reply is not one JSON line).
inline Json request(const std::string& sock, const Json& req) {
  const std::string line = round_trip(sock, json::render(req) + "\n");
  if (line.empty() || line.back() != '\n') return nullptr;
  return json::parse(line).value_or(nullptr);
}

// Writes the project log of `root`: `retired` entries already replaced, then `current` ones, none
// with a vector (the daemon embeds those it reads).
inline void write_project_log(const std::string& root, int retired, int current) {
  const std::string dir = fact_vault::project_memory_dir(root);
  files::make_dirs(dir);
  std::ofstream out(fact_vault::jsonl_path(dir));
  for (int i = 0; i < retired + current; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "%012llx", 0xabc000000ULL + static_cast<unsigned>(i));
    const bool old = i < retired;
    out << json::render(Json{{"id", id}, {"type", "semantic"},
                             {"text", "Seeded note " + std::to_string(i) + " on the deploy port."},
                             {"tags", Json::array()}, {"created_at", "2026-01-01T00:00:00+00:00"},
                             {"valid_from", "2026-01-01T00:00:00+00:00"},
                             {"valid_to", old ? Json("2026-01-02T00:00:00+00:00") : Json(nullptr)},
                             {"supersedes", nullptr}, {"salience", 0.7}, {"pinned", false}})
        << "\n";
  }
}

// Whether a write's answer says that the writes before it (of this daemon, or of another process
// such as a second daemon) held its memory past its time, and asks to be tried again: on a loaded
// machine (the sanitizers, two CPUs) the queue of a test's writers can be that long.
inline bool asks_to_try_again(const Json& reply) {
  const Json& error = json::get(reply, "error");
  if (!error.is_string()) return false;
  const std::string& text = error.get_ref<const std::string&>();
  return text.find("try again") != std::string::npos &&
         (text.find(" has held ") != std::string::npos ||
          text.find("writes of this daemon before it took all its time") != std::string::npos);
}

// One request line and its decoded reply, waited for up to `seconds`; null when none came (the
// connection failed or timed out, or closed without a whole line).
inline Json request_within(const std::string& sock, const Json& req, double seconds) {
  try {
    const std::string line = round_trip(sock, json::render(req) + "\n", false, seconds);
    if (line.empty() || line.back() != '\n') return nullptr;
    return json::parse(line).value_or(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The process ids whose parent is `pid`, read from /proc.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(d);
  return out;
}

inline bool process_gone(pid_t pid) {
  return model_runtime::test_support::fully_gone(pid) || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// Waits for a child of this process (started or adopted); its raw status, nullopt on time-out.
inline std::optional<int> reap_within(pid_t pid, double seconds) {
  std::optional<int> status;
  eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
        return status.has_value();
      },
      seconds);
  return status;
}

// A daemon built with a sanitizer reports into its standard error, and ends without the exit hook
// that would change its status: the test reads the report there.
inline void expect_no_sanitizer_report(const std::string& log) {
  const std::string text = files::read_all(log).data;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

// Kills a child that still runs when the scope ends.
struct ChildGuard {
  std::shared_ptr<process::Child> child;
  ~ChildGuard() {
    if (child && child->running()) {
      child->kill();
      child->wait();
    }
  }
};

// A recall_daemon child process on the fixture's endpoint, its standard error in a log file.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& sock, const std::string& log,
                const std::vector<std::string>& argv_extra = {},
                process::EnvOverrides env = {})
      : log_(log) {
    std::vector<std::string> argv{daemon_program()};
    argv.insert(argv.end(), argv_extra.begin(), argv_extra.end());
    if (argv_extra.empty()) argv.push_back(sock);
    process::SpawnOptions opts;
    opts.env = std::move(env);
    opts.output_path = log;
    auto started = process::spawn(argv, opts);
    if (!started) throw std::runtime_error("cannot start recall_daemon");
    child_ = started.child;
  }
  ~DaemonProcess() {
    if (child_->running()) {
      child_->terminate();
      if (!child_->wait_for(10)) {
        child_->kill();
        child_->wait();
      }
    }
    expect_no_sanitizer_report(log_);
  }

  pid_t pid() const { return child_->pid(); }
  process::Child& child() { return *child_; }
  std::string log() const { return files::read_all(log_).data; }
  bool listening() const { return log().find("listening on") != std::string::npos; }
  // Generous bounds, for sanitizer builds on a loaded machine: a daemon takes a fraction of them.
  bool wait_listening(double seconds = 120.0) const {
    return eventually([&] { return listening(); }, seconds);
  }
  // The exit status once the process ends within `seconds`.
  std::optional<process::ExitStatus> ended(double seconds = 120.0) {
    return child_->wait_for(seconds);
  }

 private:
  std::string log_;
  std::shared_ptr<process::Child> child_;
};

// A clean environment: a temporary data root, no model configured, no parent watch unless a test
// wants it, and the endpoint in a temporary folder.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    env_.unset_prefixed("TALVOREEN_");
    env_.unset_prefixed("STANDIN_");
    env_.set("TALVOREEN_BINARY_DIR", bin_);
    env_.set("TALVOREEN_DATA_DIR", data_);
    files::make_dirs(data_);
  }

  // Starts the daemon and waits for its listening line.
  std::unique_ptr<DaemonProcess> start(process::EnvOverrides env = {}) {
    auto d = std::make_unique<DaemonProcess>(sock_, log_, std::vector<std::string>{},
                                             std::move(env));
    EXPECT_TRUE(d->wait_listening()) << d->log();
    return d;
  }
  // Model files for the embedding and rerank roles, served by the stand-in.
  process::EnvOverrides with_models() {
    EXPECT_TRUE(talvoreen::testing::write_standin_model(tmp_.path("embed.gguf")));
    EXPECT_TRUE(talvoreen::testing::write_standin_model(tmp_.path("rerank.gguf")));
    return {{"TALVOREEN_LLM_BIN", standin_program()},
            {"TALVOREEN_EMBED_GGUF", tmp_.path("embed.gguf")},
            {"TALVOREEN_RERANK_GGUF", tmp_.path("rerank.gguf")}};
  }

  void TearDown() override { expect_no_sanitizer_report(log_); }

  const std::string bin_ = binary_dir();
  ScopedTempDir tmp_{"daemon"};
  const std::string data_ = tmp_.path("data");
  const std::string sock_ = tmp_.path("m.sock");
  const std::string log_ = tmp_.path("daemon.log");
  ScopedEnv env_;
};

// A daemon with the stand-in models over one project folder, whose root each request carries.
class ProjectDaemonTest : public DaemonTest {
 protected:
  static constexpr double kReplyWait = 120.0;  // generous: sanitizer builds on a loaded machine

  // The decoded reply, or null when none came within kReplyWait.
  Json send(Json req) const {
    req["root"] = root_;
    return request_within(sock_, req, kReplyWait);
  }

  // Starts the daemon and waits until a retrieve is answered without an error (its models up).
  std::unique_ptr<DaemonProcess> start_answering(process::EnvOverrides env) {
    auto d = start(std::move(env));
    Json seen;
    EXPECT_TRUE(eventually([&] {
      seen = send({{"op", "retrieve"}, {"query", "deploy port"}});
      return seen.is_object() && !seen.contains("error");
    }, kReplyWait)) << seen << d->log();
    return d;
  }

  const std::string root_ = tmp_.path("proj");
};

}  // namespace talvoreen::daemon::test_support
