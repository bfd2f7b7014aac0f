#pragma once
// Helpers of the model runtime tests: the stand-in server program run through TALVOREEN_LLM_BIN,
// the stand-in's event log, and the canned in-process server.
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
#include "support/canned_server.hpp"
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

using talvoreen::testing::CannedServer;
using talvoreen::testing::Seen;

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
