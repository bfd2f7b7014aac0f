#include "server/daemon_threads.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "engine/daemon_constants.hpp"
#include "server/daemon_route.hpp"
#include "server/daemon_status.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

namespace {

constexpr double kSwitchEvery = 20.0;
constexpr double kIdleEvery = 60.0;
constexpr double kWarmEvery = 30.0;
constexpr double kColdEvery = 5.0;
constexpr double kParentEvery = 2.0;
// Records a retrieval could not write at once are tried again this often.
constexpr double kDeferredEvery = 1.0;
// The background embedding looks this often while the embedding server starts, and waits at most
// this long for a wake before its pause is asked whether the daemon goes on.
constexpr double kStartingEvery = 1.0;
constexpr double kWakeSlice = 30.0;

constexpr bool kWindows = running_platform() == Platform::windows;

// One warm-keeper cycle; true when both retrieval models answer. An embedder found up that was
// not up before wakes the background embedding, which waits for it.
bool keep_warm(const DaemonContext& ctx, bool& embedder_up) {
  MemoryEngine& engine = *ctx.engine;
  const bool up = has_embedder(engine, true);
  if (up && !embedder_up) engine._want_vectors();
  embedder_up = up;
  if (up && has_reranker(engine, true)) return true;
  has_embedder(engine);
  has_reranker(engine);
  return false;
}

// One round of the background embedding; a failed round counts as one with nothing to do. An
// erase a stop cut short in a directory seen for the first time is finished first: its vector is
// not to be kept, nor its entry's text embedded.
MemoryEngine::Backlog backlog_round(MemoryEngine& engine, const std::function<bool()>& go_on) {
  try {
    engine._finish_stopped_erases();
  } catch (const std::exception& e) {
    log_line(std::string("finishing a stopped erase failed: ") + e.what());
  }
  try {
    if (!_memory_disabled()) return engine._embed_backlog(go_on);
  } catch (const std::exception& e) {
    log_line(std::string("background embedding failed: ") + e.what());
  } catch (...) {
    log_line("background embedding failed");
  }
  return MemoryEngine::Backlog::idle;
}

}  // namespace

bool sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return true;
}

void _disabled_watch(const DaemonContext& ctx) {
  while (ctx.pause(kSwitchEvery)) {
    try {
      if (!_memory_disabled()) continue;
      log_line("master switch off \u2014 freeing model servers + exiting");
      ctx.shutdown();
    } catch (...) {
      // Tested again on the next cycle.
    }
  }
}

void _consolidation_loop(MemoryEngine& engine, const Pause& pause) {
  while (pause(static_cast<double>(CONSOLIDATE_INTERVAL_SEC))) {
    try {
      if (engine._seen_roots.empty()) continue;
      const Json counts = engine.consolidate_all();
      log_line("consolidated " + json::to_text(counts));
    } catch (...) {
      // A failed cycle writes nothing; the next comes one interval later.
    }
  }
}

void _extractor_idle_loop(MemoryEngine& engine, const Pause& pause) {
  while (pause(kIdleEvery)) {
    try {
      engine._unload_extractor_if_idle(static_cast<double>(EXTRACTOR_IDLE_SEC));
      engine._unload_models_if_idle();
    } catch (...) {
      // The rest of this cycle is skipped.
    }
  }
}

void _deferred_records_loop(MemoryEngine& engine, const Pause& pause) {
  while (pause(kDeferredEvery)) {
    try {
      engine._write_deferred_records();
    } catch (...) {
      // What was not written waits for the next cycle.
    }
  }
}

void _warm_retrieval(const DaemonContext& ctx) {
  bool embedder_up = false;
  for (;;) {
    bool warm = false;
    try {
      if (_memory_disabled()) {
        ctx.kill_models();
        warm = true;  // nothing to warm while memory is off: the long wait
      } else {
        warm = keep_warm(ctx, embedder_up);
      }
    } catch (...) {
      warm = false;
    }
    if (!ctx.pause(warm ? kWarmEvery : kColdEvery)) return;
  }
}

void _embed_in_background(const DaemonContext& ctx) {
  MemoryEngine& engine = *ctx.engine;
  bool stopped = false;
  // Before each batch: none once the daemon stops or memory is switched off. Requests need no
  // leave: the lane serves them first.
  const std::function<bool()> go_on = [&] {
    if (!ctx.pause(0.0)) {
      stopped = true;
      return false;
    }
    return !_memory_disabled();
  };
  for (;;) {
    // A wake from here on, during the round included, starts another round.
    const uint64_t before = engine._await_wanted_vectors(0, 0.0);
    const MemoryEngine::Backlog found = backlog_round(engine, go_on);
    if (stopped) return;
    if (found == MemoryEngine::Backlog::more) {
      if (!ctx.pause(0.0)) return;
      continue;
    }
    if (found == MemoryEngine::Backlog::starting) {
      if (!ctx.pause(kStartingEvery)) return;
      continue;
    }
    // Nothing to embed now, or only what waits for a store's back-off: a wake, or that back-off's
    // end, starts the next round.
    for (;;) {
      const double later = found == MemoryEngine::Backlog::later ? engine._backlog_later() : kWakeSlice;
      if (engine._await_wanted_vectors(before, std::min(later, kWakeSlice)) != before) break;
      if (!ctx.pause(0.0)) return;
      if (found == MemoryEngine::Backlog::later && engine._backlog_later() <= 0.0) break;
    }
    if (!ctx.pause(0.0)) return;
  }
}

void _warm(const DaemonContext& ctx) {
  try {
    _reap_orphaned_llm();
    if (_memory_disabled()) return;
    ctx.engine->_ensure_embedder();
    ctx.engine->_ensure_reranker();
  } catch (...) {
    // The warm-keeper's first cycles start them instead.
  }
}

std::vector<pid_t> _orphaned_llm_pids(const std::vector<job_control::MarkedProcess>& marked,
                                      const model_runtime::Owner& me,
                                      const std::function<bool(const model_runtime::Owner&)>& alive) {
  std::vector<pid_t> out;
  if (me.scope.empty()) return out;
  for (const job_control::MarkedProcess& p : marked) {
    if (p.pid <= 1 || p.pid == me.pid) continue;
    const auto owner = model_runtime::parse_owner(p.mark);
    if (!owner || owner->scope != me.scope || *owner == me) continue;
    if (!alive(*owner)) out.push_back(static_cast<pid_t>(p.pid));
  }
  return out;
}

void _reap_orphaned_llm() {
  if (kWindows) return;
  const model_runtime::Owner me = model_runtime::this_owner();
  if (me.scope.empty()) return;
  const auto marked = job_control::processes_marked(model_runtime::kOwnerVar, ::geteuid());
  const std::vector<pid_t> orphans = _orphaned_llm_pids(marked, me);
  for (const job_control::MarkedProcess& p : marked) {
    if (std::find(orphans.begin(), orphans.end(), p.pid) == orphans.end()) continue;
    // Gone meanwhile, or its number taken over by another process: nothing to do.
    job_control::signal_marked(p, model_runtime::kOwnerVar, SIGTERM);
  }
}

void _parent_death_watch(MemoryEngine& engine, pid_t parent_at_start, const Pause& pause) {
  if (kWindows || env::is_set("TALVOREEN_NO_PARENT_WATCH")) return;
  while (pause(kParentEvery)) {
    if (::getppid() == parent_at_start) continue;
    // Each step may fail; the daemon ends all the same.
    try {
      engine._unload_extractor_if_idle(0.0, true);
    } catch (...) {
    }
    try {
      engine._kill_owned_models();
    } catch (...) {
    }
    try {
      // The reader too, which nothing else would stop before the next daemon's warm-up; and
      // none starts again while the process ends.
      model_runtime::kill_spawned_llms_for_exit();
    } catch (...) {
    }
    try {
      _reap_orphaned_llm();
    } catch (...) {
    }
    ::_exit(0);
  }
}

}  // namespace talvoreen::daemon
