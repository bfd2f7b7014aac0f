// Cost of one session-start briefing over a project memory of N entries, warm (the entry cache
// filled by an earlier call): 30 pinned rules, 1 in 50 a warning, creation times spread over the
// last 30 days. Every call also records its shown entries as used and injected, as the daemon's
// does, so the use log grows between calls. For comparison: the warm load alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/memory_engine.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace {

using talvoreen::Json;
namespace fact_vault = talvoreen::fact_vault;
namespace daemon = talvoreen::daemon;

std::string make_project(int entries) {
  std::string base = (std::filesystem::temp_directory_path() / "briefing-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  ::setenv("TALVOREEN_DATA_DIR", (base + "/data").c_str(), 1);
  const std::string root = base + "/proj";
  const std::string dir = fact_vault::project_memory_dir(root);
  std::filesystem::create_directories(dir);
  const auto now = talvoreen::scoring::_now_dt();
  std::string log;
  for (int i = 0; i < entries; ++i) {
    Json e = fact_vault::new_entry("fact " + std::to_string(i) + " about module m" +
                                       std::to_string(i % 97) + " and its option o" +
                                       std::to_string(i % 31),
                                   "semantic", nullptr, 0.3 + (i % 7) * 0.1, i < 30);
    const std::string at = talvoreen::scoring::_iso_days_ago(now, (i % 720) / 24.0);
    e["created_at"] = at.substr(0, 19) + "+00:00";
    e["valid_from"] = e["created_at"];
    if (i % 50 == 7) e["polarity"] = "avoid";
    log += talvoreen::json::render_line(e);
  }
  talvoreen::files::write_whole(fact_vault::jsonl_path(dir), log);
  return root;
}

void BM_Briefing(benchmark::State& state) {
  const std::string root = make_project(static_cast<int>(state.range(0)));
  daemon::MemoryEngine engine;
  engine.briefing("ws", root);  // fills the entry cache
  int64_t shown = 0;
  for (auto _ : state) {
    const Json reply = engine.briefing("ws", root);
    shown = reply["n"].get<int64_t>();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_Briefing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WarmLoad(benchmark::State& state) {
  const std::string root = make_project(static_cast<int>(state.range(0)));
  daemon::MemoryEngine engine;
  engine.briefing("ws", root);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine._load_all(root, "project"));
  }
}
BENCHMARK(BM_WarmLoad)->Arg(10000)->Unit(benchmark::kMillisecond);

// The load a briefing meets after the previous one recorded its uses: one use line appended.
void BM_LoadAfterUse(benchmark::State& state) {
  const std::string root = make_project(static_cast<int>(state.range(0)));
  daemon::MemoryEngine engine;
  const auto loaded = engine._load_all(root, "project");
  const std::string log = fact_vault::jsonl_path(fact_vault::project_memory_dir(root));
  const std::string id = (*loaded.entries->front())["id"];
  for (auto _ : state) {
    state.PauseTiming();
    fact_vault::append_use(log, id);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine._load_all(root, "project"));
  }
}
BENCHMARK(BM_LoadAfterUse)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
