// Ranking, diversifying and assembling a retrieval block over 10,000 generated entries.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "store/scoring.hpp"

namespace {

using namespace talvoreen;

// Four benchmarks time the way from a list of entries to a finished block, three of them one step
// each and the last all steps together. They read one shared corpus, generated on first use from a
// fixed seed and against a fixed current time, so that repeated runs compare the same work. The
// single-step benchmarks prepare the input of their step outside the measured time.
constexpr int kEntries = 10'000;

const std::vector<std::string> kWords{
    "build",   "release", "linker",  "cache",    "test",     "suite",   "flaky",   "retry",
    "config",  "deploy",  "staging", "migrate",  "schema",   "index",   "query",   "latency",
    "the",     "use",     "always",  "never",    "prefer",   "because", "when",    "after",
    "docker",  "compose", "python",  "venv",     "pytest",   "fixture", "mock",    "timeout",
    "api",     "client",  "token",   "refresh",  "header",   "payload", "json",    "parser",
    "branch",  "rebase",  "merge",   "conflict", "review",   "commit",  "hook",    "lint",
    "format",  "style",   "module",  "import",   "circular", "cycle",   "memory",  "leak",
    "thread",  "lock",    "mutex",   "race",     "signal",   "socket",  "port",    "daemon"};
// semantic stands twice, so with i % 5 it gets two fifths of the entries.
const std::vector<std::string> kTypes{"semantic", "semantic", "procedural", "episodic", "entity"};

std::string words(std::mt19937_64& rng, int n) {
  std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// sims is keyed by the entries' own ids. now stands still, which keeps each entry's age the same
// however long the benchmarks run.
struct Corpus {
  fact_vault::EntryList entries;
  scoring::SemanticById sims;
  timeutil::DateTime now = timeutil::parse_iso("2025-03-10T12:30:15.123456+00:00").value();
};

// The library may call a benchmark function several times while it settles the iteration count;
// the static keeps the corpus from being built again. Callers fetch it above their loop, so its
// making is not timed.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(20250310);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> len(8, 28);
    std::uniform_int_distribution<int> session(0, 49);
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = fmt::format("{:012x}", rng() & 0xffffffffffffULL);
      // Ages run from 0 to just under 365 days. The first 19 characters end at the whole seconds,
      // as in 2025-03-10T12:30:15, and the offset is then put back.
      const std::string ts = scoring::_iso_days_ago(c.now, unit(rng) * 365).substr(0, 19) + "+00:00";
      // Members of a braced list are evaluated in written order, so moving or adding a field that
      // draws from rng changes the data drawn after it.
      Json e = {{"id", id},
                {"type", kTypes[i % kTypes.size()]},
                {"text", words(rng, len(rng))},
                {"tags", Json::array({"auto", kWords[i % kWords.size()]})},
                {"created_at", ts},
                {"valid_from", ts},
                {"valid_to", nullptr},
                {"supersedes", nullptr},
                {"salience", 0.05 + 0.95 * unit(rng)},
                {"pinned", i % 100 == 0},
                {"provenance", {{"source", "agent"},
                                {"session", fmt::format("s{}", session(rng))},
                                {"agent_id", i % 3 == 0 ? "codex" : "claude"}}}};
      // The periods 4, 7, 11, 13 and 5 share no factors, so the optional fields mix: entry 0 has
      // them all, entry 28 only detail and command.
      if (i % 4 == 0) e["detail"] = words(rng, 12);
      if (i % 7 == 0) e["command"] = "make -C build test ARGS=-j3";
      if (i % 11 == 0) e["polarity"] = "avoid";
      if (i % 13 == 0) e["code_changed"] = true;
      // i % 4 still takes all four values among the multiples of five: 0, 5, 10 and 15 give ch0,
      // ch1, ch2 and ch3.
      if (i % 5 == 0) e["provenance"]["channel"] = fmt::format("ch{}", i % 4);
      c.sims[id] = unit(rng);
      c.entries.push_back(std::make_shared<const Json>(std::move(e)));
    }
    return c;
  }();
  return c;
}

// Freeing the result is left out of these two: they time the scoring and the reordering alone.
void BM_RankEntries(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    scoring::Ranked ranked = scoring::rank_entries(c.entries, c.sims, c.now);
    benchmark::DoNotOptimize(ranked);
    state.PauseTiming();
    // Cleared by hand inside the pause: left to the end of the loop body, the list would be freed
    // with the timer running again.
    ranked = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RankEntries)->Unit(benchmark::kMillisecond);

void BM_DiversifyRanked(benchmark::State& state) {
  const Corpus& c = corpus();
  const scoring::Ranked ranked = scoring::rank_entries(c.entries, c.sims, c.now);
  for (auto _ : state) {
    state.PauseTiming();
    // The list is handed over by move below, so each round needs a fresh copy of the same ranked
    // order.
    scoring::Ranked copy = ranked;
    state.ResumeTiming();
    scoring::Ranked out = scoring::diversify_ranked(std::move(copy));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DiversifyRanked)->Unit(benchmark::kMillisecond);

void BM_AssembleBlock(benchmark::State& state) {
  const Corpus& c = corpus();
  // Ranked and reordered once, above the loop, so only the assembling is measured.
  const scoring::Ranked ranked =
      scoring::diversify_ranked(scoring::rank_entries(c.entries, c.sims, c.now));
  const std::string core = "Project conventions: build with ninja, run ctest before pushing.";
  for (auto _ : state) {
    benchmark::DoNotOptimize(scoring::assemble_block(core, ranked, 6000, c.now));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_AssembleBlock)->Unit(benchmark::kMillisecond);

// The whole road from the store's shared entries to block, the ranked list freed afterwards.
void BM_RankDiversifyAssemble(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto ranked = scoring::diversify_ranked(scoring::rank_entries(c.entries, c.sims, c.now));
    benchmark::DoNotOptimize(scoring::assemble_block("", ranked, 6000, c.now));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RankDiversifyAssemble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
