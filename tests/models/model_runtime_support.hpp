#pragma once
// Helpers of the model runtime tests: the stand-in server program run through TALVOREEN_LLM_BIN,
// the stand-in's event log, and an in-process server that answers
// every request with one canned reply and remembers what it was sent.
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "models/model_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_model.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::model_runtime::test_support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline std::string standin_program() {
  const char* dir = std::getenv("TALVOREEN_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : TALVOREEN_BINARY_DIR) +
         "/talvoreen-llm-standin";
}

// Polls `done` until it holds, within a bound generous enough for a loaded machine.
inline bool wait_until(const std::function<bool()>& done, double seconds = 60.0) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Started servers inherit the environment, which is how the stand-in's controls reach them.
using talvoreen::testing::ScopedEnv;

// The events of one kind ("start" or "request") from a stand-in log.
inline std::vector<Json> log_events(const std::string& path, const std::string& kind) {
  std::vector<Json> out;
  const std::string data = files::read_all(path).data;
  for (std::string_view line : files::split_lines_lf(data))
    if (auto j = json::parse(line); j && json::get(*j, "event") == kind) out.push_back(*j);
  return out;
}

// True once nothing is left of the process, not even a zombie waiting to be reaped.
inline bool fully_gone(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Starts the stand-in through TALVOREEN_LLM_BIN, as the daemon does, and expects it ready.
inline LlmServer spawn_standin(const std::string& model, const std::vector<std::string>& extra,
                               Platform platform = Platform::other) {
  const char* bin = std::getenv("TALVOREEN_LLM_BIN");
  if (bin == nullptr) throw std::runtime_error("TALVOREEN_LLM_BIN is not set");
  auto server = _spawn_llm_server(bin, model, extra, platform);
  if (!server) throw std::runtime_error("the stand-in did not become ready");
  return *server;
}

// One request as the canned server saw it.
struct Seen {
  std::string method, path, body, content_type;
};

// Answers every request with `status` and `body` after `delay` (cut short when it shuts down).
class CannedServer {
 public:
  explicit CannedServer(int status = 200, std::string body = "{}",
                        std::chrono::milliseconds delay = 0ms)
      : status_(status), body_(std::move(body)), delay_(delay) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
      }
      const auto until = Clock::now() + delay_;
      while (!stopping_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the canned server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~CannedServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const int status_;
  const std::string body_;
  const std::chrono::milliseconds delay_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

// Every test starts and ends with an empty registry and the stand-in as the model server program.
class ModelRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_spawned_llms();
    // A model server refuses to start without a readable model file.
    ASSERT_TRUE(talvoreen::testing::write_standin_model(model_));
  }
  void TearDown() override { kill_spawned_llms(); }

  ScopedEnv bin_{"TALVOREEN_LLM_BIN", standin_program()};
  ScopedEnv ngl_{"TALVOREEN_LLM_NGL", std::nullopt};
  ScopedEnv seed_{"TALVOREEN_EXTRACT_SEED", std::nullopt};
  const talvoreen::testing::ScopedTempDir tmp_{"model-runtime"};
  const std::string dir_ = tmp_.path();
  const std::string model_ = dir_ + "/model.gguf";
  const std::string log_ = dir_ + "/standin.jsonl";
  ScopedEnv standin_log_{"STANDIN_LOG", log_};
};

}  // namespace talvoreen::model_runtime::test_support
