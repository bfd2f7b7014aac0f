// MemoryEngine: the RAM gate before a model start, eviction of the least recently used idle server
// of a less protected role, and the reader's idle unloading.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/log.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

namespace {

// Decides whether a model server may start under the memory gate, and frees memory when the answer
// is no. On a refusal _admit has _evict_idle_lru stop the eligible server that has gone unused
// longest, pauses, and asks the gate again, for at most kEvictionAttempts rounds. A separate check
// unloads the reader once it has been idle for its span. Both paths clear the reader under
// _extractor_lock, and processes they stop directly go through _kill, which leaves the waiting to
// another thread.
constexpr int kEvictionAttempts = 2;
constexpr double kEvictionPause = 0.5;  // lets the freed memory show before the gate is asked again
constexpr double kReapWait = 5.0;

// Lower is more protected; a role may displace only roles of a strictly greater rank.
int eviction_rank(std::string_view role) {
  if (role == "embed") return 0;
  if (role == "rerank") return 1;
  if (role == "extractor") return 2;
  if (role == "reader") return 3;
  // An unknown role ranks last, and as no rank exceeds 99 it can displace nothing.
  return 99;
}

struct Candidate {
  double last_use;
  std::string role;
  ModelRecordPtr state;  // embed and rerank; null for the reader and the extractor
};

}  // namespace

void MemoryEngine::_kill(const std::shared_ptr<process::Child>& proc) {
  if (!proc) return;
  proc->kill();
  try {
    // The lambda holds its own shared_ptr, so the Child outlives the record it came from until the
    // wait of up to 5 seconds ends, and the caller is not held up.
    seams_.start_thread([proc] { proc->wait_for(kReapWait); });
  } catch (const std::exception&) {
    // Unreaped until shutdown; nothing else depends on it.
  }
}

MemoryEngine::GateVerdict MemoryEngine::_gate_verdict(const std::string& role,
                                                      const std::string& gguf) {
  try {
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(gguf));
    const Json verdict = seams_.role_allowed(role, bytes);
    // A verdict without "allowed" counts as a yes; a refusal has to be stated.
    const bool allowed = !verdict.contains("allowed") || json::is_set(verdict["allowed"]);
    const Json& reason = json::get(verdict, "reason");
    return {allowed, reason.is_null() ? std::string() : json::to_text(reason)};
  } catch (...) {
    return {true, ""};  // a gate that cannot be asked never blocks a start
  }
}

bool MemoryEngine::_admit(const std::string& role, const std::string& gguf, ModelRecord& state) {
  GateVerdict verdict = _gate_verdict(role, gguf);
  // Two evictions mean up to three questions to the gate: one before the loop and one after each
  // eviction. With nothing left to evict, the last refusal stands.
  for (int attempts = kEvictionAttempts; attempts > 0 && !verdict.allowed; --attempts) {
    if (!_evict_idle_lru(role)) break;
    seams_.sleep(kEvictionPause);
    verdict = _gate_verdict(role, gguf);
  }
  if (verdict.allowed) {
    state.update([](ModelServerState& s) { s.gate_reason = ""; });
    return true;
  }
  const bool changed = state.update([&](ModelServerState& s) {
    const bool differs = s.gate_reason != verdict.reason;
    s.gate_reason = verdict.reason;
    return differs;
  });
  // The same refusal repeated on later attempts is logged once, until the reason changes or a
  // start is admitted.
  if (changed) log_line(verdict.reason);
  return false;
}

bool MemoryEngine::_evict_idle_lru(const std::string& role) {
  const int mine = eviction_rank(role);
  const double now = _now();
  std::vector<Candidate> candidates;
  for (const std::string other : {"embed", "rerank"}) {
    if (other == role || eviction_rank(other) <= mine) continue;
    const auto rec = _models.get(other);
    if (!rec) continue;
    const auto s = (*rec)->get();
    if (!s.proc || !s.proc->running()) continue;
    // A server with no recorded use counts as used just now, so it sorts behind those with an
    // older time.
    candidates.push_back({s.last_use.value_or(now), other, *rec});
  }
  // The extractor may not displace the reader, although its rank of 2 against 3 would permit it.
  // Starts of either role thus find no candidate and never reach the branch that takes
  // _extractor_lock.
  if (role != "reader" && role != "extractor" && eviction_rank("reader") > mine) {
    const auto reader = _reader.load();
    if (reader && reader->proc && reader->proc->running() && _reader_busy.load() == 0) {
      candidates.push_back({reader_last_use(), "reader", nullptr});
    }
  }
  if (role != "extractor" && eviction_rank("extractor") > mine && _extractor.load() &&
      _llm_inflight.load() == 0) {
    candidates.push_back({_extractor_last_use.load(), "extractor", nullptr});
  }
  if (candidates.empty()) return false;

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });
  const Candidate& victim = candidates.front();
  log_line(fmt::format("evicting idle {} to make room for {}", victim.role, role));
  if (victim.role == "reader") {
    std::lock_guard lock(_extractor_lock);
    if (const auto reader = _reader.exchange(nullptr)) _kill(reader->proc);
  } else if (victim.role == "extractor") {
    _unload_extractor_if_idle(0);
  } else {
    _kill(victim.state->get().proc);
    victim.state->update([](ModelServerState& s) {
      s.proc = nullptr;
      s.url.reset();
      s.hnext.reset();
      s.next.reset();
    });
  }
  return true;
}

void MemoryEngine::_unload_models_if_idle() {
  const double now = _now();
  double span;
  try {
    span = json::to_double(seams_.idle_spans().at("reader")).value();
  } catch (...) {
    span = *scoring::table_get(MODEL_IDLE_SEC, "reader");
  }
  std::lock_guard lock(_extractor_lock);
  const auto reader = _reader.load();
  if (!reader || !reader->proc || !reader->proc->running() || _reader_busy.load() > 0) return;
  // With a span of 300, a reader last used 299 seconds ago stays and one at 300 goes.
  if (now - reader_last_use() < span) return;
  _kill(reader->proc);
  _reader.store(nullptr);
  log_line("reader idle-unloaded (respawns on demand)");
}

}  // namespace talvoreen::daemon
