// Cost of loading an embedding store from its files and from the memo, and of one append into a
// store whose map is remembered (the append re-reads the ids file and installs a new snapshot).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/embedding_shelf.hpp"

namespace {

namespace shelf = talvoreen::embedding_shelf;

constexpr int kDim = 384;

std::string make_store(int entries) {
  std::string dir = (std::filesystem::temp_directory_path() / "shelf-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  shelf::IdVectors pairs;
  for (int i = 0; i < entries; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%012x", i);
    pairs.emplace_back(id, std::vector<double>(kDim, 0.001 * i));
  }
  shelf::_append_embed_vectors(dir, pairs);
  return dir;
}

void BM_LoadFromFiles(benchmark::State& state) {
  // Ten directories cycled through a memo of nine: every load reads its files.
  std::vector<std::string> dirs;
  for (int i = 0; i < 10; ++i) dirs.push_back(make_store(static_cast<int>(state.range(0))));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shelf::_load_embed_cache(dirs[next]));
    next = (next + 1) % dirs.size();
  }
  for (const auto& d : dirs) std::filesystem::remove_all(d);
}
BENCHMARK(BM_LoadFromFiles)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_LoadFromMemo(benchmark::State& state) {
  const std::string dir = make_store(static_cast<int>(state.range(0)));
  shelf::_load_embed_cache(dir);
  for (auto _ : state) benchmark::DoNotOptimize(shelf::_load_embed_cache(dir));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFromMemo)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_AppendOneWithMemo(benchmark::State& state) {
  const std::string dir = make_store(static_cast<int>(state.range(0)));
  shelf::_load_embed_cache(dir);
  int k = 0;
  for (auto _ : state) {
    shelf::_append_embed_vectors(dir, {{"new" + std::to_string(k++), std::vector<double>(kDim, 0.5)}});
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendOneWithMemo)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
