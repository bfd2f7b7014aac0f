#pragma once
// The facilities the engine reaches the machine through, which tests replace.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

// Facilities the engine reaches the machine through; tests replace them. Empty members take the
// real ones.
struct EngineSeams {
  std::function<double()> monotonic;      // the engine clock, seconds
  std::function<void(double)> sleep;      // the pause between evictions
  // The RAM gate's verdict for a role and a model file size; may throw.
  std::function<Json(const std::string& role, int64_t model_bytes)> role_allowed;
  // The reader's idle spans ({"reader": seconds}); may throw.
  std::function<Json()> idle_spans;
  // Starts a model server and waits until it is healthy; without one, why not.
  std::function<model_runtime::SpawnOutcome(const std::string& binp, const std::string& gguf,
                                            const std::vector<std::string>& args)>
      spawn;
  // Runs a task on a new detached thread; throws std::system_error when none can be made.
  std::function<void(std::function<void()>)> start_thread;
};

}  // namespace talvoreen::daemon
