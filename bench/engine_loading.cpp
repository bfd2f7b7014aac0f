// Engine memory loading of a project with 100,000 entries and a 768-value vector for each: cold
// (the log and the vector store read afresh by a new engine), after one appended entry, and warm
// (nothing changed: a map lookup and a stat per file), for the entries and for their vectors.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/memory_engine.hpp"
#include "retrieval_bench_support.hpp"
#include "store/embedding_shelf.hpp"

namespace {

using retrieval_bench::Project;
using talvoreen::daemon::MemoryEngine;
namespace fv = talvoreen::fact_vault;
namespace shelf = talvoreen::embedding_shelf;

constexpr int kEntries = 100000;
constexpr size_t kDim = 768;

Project& project() {
  static Project p(kEntries, kDim);
  return p;
}

// Every file a load reads gets a new time, so the store's memo, the vector memo and the
// engine's caches all read again.
void make_cold() {
  retrieval_bench::touch(fv::jsonl_path(project().dir()));
  retrieval_bench::touch(shelf::_embed_cache_path(project().dir()));
  retrieval_bench::touch(shelf::_embed_ids_path(project().dir()));
}

void BM_LoadAllCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    make_cold();
    auto engine = std::make_unique<MemoryEngine>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->_load_all(project().root(), "project"));
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_LoadAllCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadAllWarm(benchmark::State& state) {
  MemoryEngine engine;
  engine._load_all(project().root(), "project");
  for (auto _ : state) benchmark::DoNotOptimize(engine._load_all(project().root(), "project"));
}
BENCHMARK(BM_LoadAllWarm)->Unit(benchmark::kMicrosecond);

// One entry appended: the store reads the new line, the engine copies only the new entry.
void BM_LoadAllAfterOneAppend(benchmark::State& state) {
  MemoryEngine engine;
  engine._load_all(project().root(), "project");
  for (auto _ : state) {
    state.PauseTiming();
    fv::append_entry(fv::jsonl_path(project().dir()), fv::new_entry("one more fact"));
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine._load_all(project().root(), "project"));
  }
}
BENCHMARK(BM_LoadAllAfterOneAppend)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EntryVectorsCold(benchmark::State& state) {
  MemoryEngine engine;
  const auto entries = engine._load_all(project().root(), "project").entries;
  for (auto _ : state) {
    state.PauseTiming();
    retrieval_bench::touch(shelf::_embed_cache_path(project().dir()));
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine._entry_vectors({}, *entries, kDim));
  }
}
BENCHMARK(BM_EntryVectorsCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EntryVectorsWarm(benchmark::State& state) {
  MemoryEngine engine;
  const auto entries = engine._load_all(project().root(), "project").entries;
  engine._entry_vectors({}, *entries, kDim);
  for (auto _ : state) benchmark::DoNotOptimize(engine._entry_vectors({}, *entries, kDim));
}
BENCHMARK(BM_EntryVectorsWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
