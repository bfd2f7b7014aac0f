#pragma once
// The daemon's background work: the master-switch watch, periodic consolidation, idle unloading,
// keeping the retrieval models warm, embedding missing vectors, the start-up warm-up, the reaping of model servers left by
// a daemon that died, and the watch that ends the daemon when its parent has gone.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"
#include "platform/job_control.hpp"

namespace talvoreen::daemon {

// How a loop waits between its cycles. The daemon's always returns true after the wait; a test's
// returns false to end the loop, which the daemon's loops otherwise never do.
using Pause = std::function<bool(double seconds)>;
bool sleep_seconds(double seconds);

// What the watches and the warm-up share with `serve` for the life of the process.
struct DaemonContext {
  MemoryEngine* engine = nullptr;
  std::function<void()> shutdown;     // the shutdown handler; in the daemon it ends the process
  std::function<void()> kill_models;  // stops every model server this process started
  Pause pause = sleep_seconds;
};

// Every 20 s: once memory is switched off, logs that and runs the shutdown handler.
void _disabled_watch(const DaemonContext& ctx);
// Every CONSOLIDATE_INTERVAL_SEC: consolidates every seen root, when there is one, and logs the
// counts.
void _consolidation_loop(MemoryEngine& engine, const Pause& pause = sleep_seconds);
// Every 60 s: unloads an extractor idle for EXTRACTOR_IDLE_SEC, then an idle reader.
void _extractor_idle_loop(MemoryEngine& engine, const Pause& pause = sleep_seconds);
// Writes the records of retrievals that waited for a lock another process held, once a second.
void _deferred_records_loop(MemoryEngine& engine, const Pause& pause = sleep_seconds);
// Keeps the embedding and rerank servers up: asks every 5 s while one is down, every 30 s once
// both answer or while memory is switched off (when it stops the model servers instead).
void _warm_retrieval(const DaemonContext& ctx);
// Embeds the missing vectors of the memories the daemon has seen, while the embedding server is
// up and memory is on: in short batches that take the embedding lane's turns behind every
// request's, round after round while it embeds some; then it waits for a wake
// (MemoryEngine::_want_vectors), or for the back-off of a store that refused an append, and does
// nothing meanwhile. Ends when the pause says so.
void _embed_in_background(const DaemonContext& ctx);
// Once at start: reaps orphaned model servers, then (memory on) loads embedding and rerank.
void _warm(const DaemonContext& ctx);

// A model server left behind by a daemon that ended: a process of this user marked (in its
// starting environment) as started by a daemon of this daemon's scope, its endpoint, that no
// longer runs. Whatever the server program is called, and whoever adopted it; a process that no
// daemon of this scope started is never taken, nor are a live daemon's servers, nor anything
// while this process has no scope.
std::vector<pid_t> _orphaned_llm_pids(
    const std::vector<job_control::MarkedProcess>& marked, const model_runtime::Owner& me,
    const std::function<bool(const model_runtime::Owner&)>& alive = model_runtime::owner_alive);
// Sends SIGTERM to every orphaned model server of this process's scope.
void _reap_orphaned_llm();

// Every 2 s: when the parent process id differs from `parent_at_start` (the parent died and the
// daemon was adopted), stops the model servers, reaps orphans and ends the process with status 0.
// Returns at once when TALVOREEN_NO_PARENT_WATCH is set or on Windows.
void _parent_death_watch(MemoryEngine& engine, pid_t parent_at_start,
                         const Pause& pause = sleep_seconds);

}  // namespace talvoreen::daemon
