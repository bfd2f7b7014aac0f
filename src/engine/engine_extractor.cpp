// MemoryEngine: the extractor role. Its own server starts synchronously under _extractor_lock when a
// caller may start it, counts its completions in flight, and is stopped after idle time, first
// running the reflection that extraction deferred while the model is still loaded.
#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/memory_engine.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

constexpr int64_t kSlotContext = 5120;  // tokens of context per parallel slot
constexpr int64_t kDefaultMaxTokens = 800;

}  // namespace

std::vector<std::string> MemoryEngine::_extractor_args(int64_t slots) {
  std::vector<std::string> args{"-c", std::to_string(kSlotContext * slots), "--parallel",
                                std::to_string(slots)};
  if (env::raw("TALVOREEN_EXTRACT_SPEC").value_or("1") == "1") {
    // An empty type would make the server refuse to start, so it counts as unset.
    const std::string type = env::raw("TALVOREEN_EXTRACT_SPEC_TYPE").value_or("ngram-simple");
    if (!type.empty()) args.insert(args.end(), {"--spec-type", type});
  }
  if (const auto seed = env::value("TALVOREEN_EXTRACT_SEED")) {
    args.insert(args.end(), {"--seed", *seed});
  }
  return args;
}

std::optional<std::string> MemoryEngine::_extractor_url(bool spawn, bool hold) {
  if (const auto external = env::value("TALVOREEN_LLM_URL")) {
    _extractor_last_use = _now();
    if (hold) {
      std::lock_guard lock(_extractor_lock);
      ++_llm_inflight;
    }
    return external;
  }
  std::lock_guard lock(_extractor_lock);
  if (const auto current = _extractor.load(); current && current->proc->running()) {
    _extractor_last_use = _now();
    if (hold) ++_llm_inflight;
    return current->url;
  }
  _extractor.store(nullptr);  // forgets a server that exited, silently
  if (!spawn) return std::nullopt;
  return _start_extractor(hold);
}

bool MemoryEngine::_extractor_set_up() {
  return env::value("TALVOREEN_LLM_URL") || _extractor.load() || _own_server_files("TALVOREEN_EXTRACTOR_GGUF");
}

// Runs under _extractor_lock, so concurrent callers never start two servers.
std::optional<std::string> MemoryEngine::_start_extractor(bool hold) {
  const auto own = _own_server_files("TALVOREEN_EXTRACTOR_GGUF");
  if (!own) return std::nullopt;
  const std::string& binp = own->binp;
  const std::string& gguf = own->gguf;
  // A model that fails late (out of memory once loaded) is not loaded again at every capture.
  if (_backing_off(_extractor_failed, binp, gguf)) return std::nullopt;
  if (!_admit("extractor", gguf, *_model_state("extractor"))) return std::nullopt;
  const auto server = _start_on_demand("extractor", _extractor_failed, binp, gguf,
                                       _extractor_args(_spawn_slots()));
  if (!server) return std::nullopt;
  _extractor.store(std::make_shared<const LlmServer>(*server));
  _extractor_last_use = _now();
  if (hold) ++_llm_inflight;
  log_line("extractor loaded on demand");
  return server->url;
}

bool MemoryEngine::_extractor_warm() {
  if (env::is_set("TALVOREEN_LLM_URL")) return true;
  std::lock_guard lock(_extractor_lock);
  const auto current = _extractor.load();
  return current && current->proc->running();
}

void MemoryEngine::_release_extractor() {
  std::lock_guard lock(_extractor_lock);
  if (_llm_inflight.load() > 0) --_llm_inflight;
  _extractor_last_use = _now();
}

std::optional<std::string> MemoryEngine::_extractor_complete(const std::string& prompt, bool spawn,
                                                             std::optional<double> timeout,
                                                             std::optional<int64_t> max_tokens) {
  return _extractor_call(prompt, spawn, timeout, max_tokens).text;
}

model_runtime::CompletionOutcome MemoryEngine::_extractor_call(const std::string& prompt, bool spawn,
                                                               std::optional<double> timeout,
                                                               std::optional<int64_t> max_tokens) {
  const auto url = _extractor_url(spawn, true);
  if (!url) return {std::nullopt, model_runtime::CallFailure{0, "no extractor is up", ""}};
  struct Release {
    MemoryEngine& engine;
    ~Release() { engine._release_extractor(); }
  } release{*this};
  const int64_t tokens = max_tokens.value_or(0) != 0 ? *max_tokens : kDefaultMaxTokens;
  return model_runtime::_complete_call(*url, prompt, timeout.value_or(EXTRACT_TIMEOUT_SEC), tokens);
}

void MemoryEngine::_unload_extractor_if_idle(double idle_sec, bool force) {
  std::shared_ptr<process::Child> proc;
  {
    std::lock_guard lock(_extractor_lock);
    const auto current = _extractor.load();
    if (!current) return;
    if (!force && (_llm_inflight.load() > 0 || _now() - _extractor_last_use.load() < idle_sec)) {
      return;
    }
    proc = current->proc;
    if (force) _extractor.store(nullptr);
  }
  if (force) {
    _kill(proc);
    return;
  }
  try {
    _flush_warm_reflection();  // without the lock: its completions take it themselves
  } catch (...) {
  }
  {
    std::lock_guard lock(_extractor_lock);
    // A use that began during the flush keeps the server.
    if (_llm_inflight.load() > 0) return;
    const auto current = _extractor.exchange(nullptr);
    if (!current) return;
    proc = current->proc;
  }
  _kill(proc);
  log_line("extractor unloaded (idle)");
}

void MemoryEngine::_flush_warm_reflection() {
  for (const std::string& dir : _dirty_dirs.take()) {
    try {
      std::vector<Json> cur;
      for (const auto& e :
           fact_vault::current_entries(*fact_vault::load_entries(fact_vault::jsonl_path(dir))))
        cur.push_back(*e);
      _reflect_core(dir, cur);
      _synthesize_insights(dir, cur);
    } catch (...) {
      // One directory's failure ends only its own work; it is not put back.
    }
  }
}

}  // namespace talvoreen::daemon
