// MemoryEngine: construction, the engine clock and the seams the engine reaches the machine through.
#include <chrono>
#include <thread>

#include "common/env.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/memory_engine.hpp"
#include "platform/capability.hpp"

namespace talvoreen::daemon {

namespace {

// An empty argument counts as not given, so the environment variable is consulted then too; with
// neither set the result is "", not an error.
std::string resolve_models_dir(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  return env::value("TALVOREEN_MEMORY_MODELS").value_or("");
}

// Fills only the empty members, so a caller can replace one seam and keep the real ones for the
// rest; the result can be called without checking for an empty function.
EngineSeams with_defaults(EngineSeams s) {
  if (!s.monotonic) s.monotonic = _monotonic;
  if (!s.sleep) {
    s.sleep = [](double sec) { std::this_thread::sleep_for(std::chrono::duration<double>(sec)); };
  }
  if (!s.role_allowed) {
    s.role_allowed = [](const std::string& role, int64_t bytes) {
      return capability::memory_role_allowed(role, bytes);
    };
  }
  if (!s.idle_spans) s.idle_spans = [] { return capability::memory_idle_spans(); };
  if (!s.spawn) {
    s.spawn = [](const std::string& binp, const std::string& gguf,
                 const std::vector<std::string>& args) {
      return model_runtime::_start_llm_server(binp, gguf, args, running_platform());
    };
  }
  if (!s.start_thread) {
    // Once detached, the thread cannot be joined, so a task must itself keep alive whatever it
    // uses.
    s.start_thread = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
  return s;
}

}  // namespace

MemoryEngine::MemoryEngine(std::optional<std::string> models_dir_arg, EngineSeams seams)
    : models_dir(resolve_models_dir(models_dir_arg)), seams_(with_defaults(std::move(seams))) {
  // The clock comes from `seams_`: the parameter `seams` has been moved from by now.
  _embed_lane = std::make_shared<EmbedLane>(seams_.monotonic);
  _rerank_gate = std::make_shared<RerankGate>(seams_.monotonic);
}

MemoryEngine::~MemoryEngine() {
  // Batches whose callers left store their answers through this engine: they end first.
  if (_embed_lane) _embed_lane->settle();
  if (_rerank_gate) _rerank_gate->settle();
  // Destructors are noexcept by default: an exception escaping here would terminate the process,
  // so a failure to settle the records is dropped.
  try {
    _settle_deferred_records(/*wait=*/true);
  } catch (...) {
  }
}

const char* MemoryEngine::power_kind_name(PowerKind kind) {
  return kind == PowerKind::backfill ? "backfill" : "memory";
}

double MemoryEngine::_now() const { return seams_.monotonic(); }

}  // namespace talvoreen::daemon
