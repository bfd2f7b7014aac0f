#include "server/daemon_threads.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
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
constexpr double kPsTimeout = 5.0;
constexpr std::string_view kLlmWord = "talvoreen-llm";

constexpr bool kWindows = running_platform() == Platform::windows;

// One warm-keeper cycle; true when both retrieval models answer.
bool keep_warm(const DaemonContext& ctx) {
  MemoryEngine& engine = *ctx.engine;
  if (has_embedder(engine, true) && has_reranker(engine, true)) return true;
  has_embedder(engine);
  has_reranker(engine);
  return false;
}

std::optional<int64_t> whole_number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return text::parse_int(s);
}

// The parent chain of `self` in the listing, process 1 included.
std::set<pid_t> ancestors(const std::vector<ProcessRow>& rows, pid_t self) {
  std::map<pid_t, pid_t> parent;
  for (const ProcessRow& r : rows) parent[r.pid] = r.ppid;
  std::set<pid_t> out{1};
  auto it = parent.find(self);
  pid_t p = it == parent.end() ? ::getppid() : it->second;
  while (p > 1 && out.insert(p).second) {
    it = parent.find(p);
    if (it == parent.end()) break;
    p = it->second;
  }
  return out;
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

void _warm_retrieval(const DaemonContext& ctx) {
  for (;;) {
    bool warm = false;
    try {
      if (_memory_disabled()) {
        ctx.kill_models();
        warm = true;  // nothing to warm while memory is off: the long wait
      } else {
        warm = keep_warm(ctx);
      }
    } catch (...) {
      warm = false;
    }
    if (!ctx.pause(warm ? kWarmEvery : kColdEvery)) return;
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

std::vector<ProcessRow> _parse_process_listing(const std::string& listing) {
  std::vector<ProcessRow> rows;
  const auto lines = files::split_lines_lf(listing);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = text::split_ws(lines[i], 3);
    if (f.size() != 4) continue;
    const auto pid = whole_number(f[0]);
    const auto ppid = whole_number(f[1]);
    const auto uid = whole_number(f[2]);
    if (!pid || !ppid || !uid) continue;
    rows.push_back({static_cast<pid_t>(*pid), static_cast<pid_t>(*ppid),
                    static_cast<uid_t>(*uid), f[3]});
  }
  return rows;
}

std::vector<pid_t> _orphaned_llm_pids(const std::vector<ProcessRow>& rows, pid_t self, uid_t uid) {
  const std::set<pid_t> adopters = ancestors(rows, self);
  std::vector<pid_t> out;
  for (const ProcessRow& r : rows) {
    if (r.uid != uid || r.pid == self || r.pid <= 1) continue;
    if (r.command.find(kLlmWord) == std::string::npos) continue;
    if (adopters.count(r.ppid) != 0) out.push_back(r.pid);
  }
  return out;
}

void _reap_orphaned_llm() {
  if (kWindows) return;
  process::RunOptions opts;
  opts.err = process::Output::discard;
  opts.timeout = kPsTimeout;
  const process::RunResult ps = process::run({"ps", "-ww", "-eo", "pid,ppid,uid,command"}, opts);
  if (!ps.started() || ps.timed_out) return;
  for (const pid_t pid : _orphaned_llm_pids(_parse_process_listing(ps.out), ::getpid(), ::geteuid())) {
    ::kill(pid, SIGTERM);  // gone or not ours to signal: nothing to do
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
      // The reader too, which nothing else would stop before the next daemon's warm-up.
      model_runtime::kill_spawned_llms();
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
