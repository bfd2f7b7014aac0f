// Cost of the journal events' embedding index as retrieval uses it: the last 4000 events of a
// journal, every one indexed with a 768-component vector. A cold load parses the whole index file
// (directories cycled through a memo smaller than their number); a warm one signs the events and
// finds the file unchanged. Then the ranking of all 4000 against one query.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "journal/event_search.hpp"

namespace {

namespace search = talvoreen::event_search;
using talvoreen::Json;

constexpr int kEvents = 4000;
constexpr int kDim = 768;

// Each event has its own tid and step, while the commands repeat every 50: event 57 runs "pytest
// tests/test_mod7.py -q", as event 7 does. The list holds shared pointers to const Json.
search::EventList make_events() {
  search::EventList events;
  for (int i = 0; i < kEvents; ++i) {
    Json e{{"ev", "command"},        {"at", "2025-03-04T10:00:00"}, {"tool", "Bash"},
           {"ok", true},             {"tid", "toolu_" + std::to_string(i)},
           {"cmd", "pytest tests/test_mod" + std::to_string(i % 50) + ".py -q"},
           {"result", std::string(300, 'r')}, {"step", i}};
    events.push_back(std::make_shared<const Json>(std::move(e)));
  }
  return events;
}

// Ignores what the texts say and returns one random vector for each. The generator is static, so
// it is shared by every embedder made here and runs on from call to call; reseeding it per call
// would give the query the same vector as the first event. With a deviation of 0.05 over 768
// components, a vector's length comes to about sqrt(768 * 0.0025) = 1.39.
search::Embedder random_embedder() {
  return [](const std::vector<std::string>& texts) {
    static std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 0.05);
    std::vector<std::vector<double>> out;
    for (size_t t = 0; t < texts.size(); ++t) {
      std::vector<double> v(kDim);
      for (double& x : v) x = n(rng);
      out.push_back(std::move(v));
    }
    return std::optional(out);
  };
}

const search::PassageFn kSame = [](const std::string& t) { return t; };

// Builds a full index in a new temporary directory, which the caller has to remove. Indexing works
// on a copy, so the caller's list stays as it was whatever ensure_index does to its argument.
std::string make_index(const search::EventList& events) {
  std::string dir = (std::filesystem::temp_directory_path() / "evsearch-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  search::EventList copy = events;
  search::ensure_index(dir, copy, random_embedder(), kSame);
  return dir;
}

void BM_EnsureIndexCold(benchmark::State& state) {
  const search::EventList events = make_events();
  std::vector<std::string> dirs{make_index(events)};
  // Only the first directory is embedded; the other nine get a copy of its index file, which
  // spares nine more embeddings of the same 4000 events.
  for (int i = 1; i < 10; ++i) {
    std::string dir = (std::filesystem::temp_directory_path() / "evsearch-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::filesystem::copy_file(search::index_path(dirs[0]), search::index_path(dir));
    dirs.push_back(dir);
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(
                                  search::index_path(dirs[0]))) / 1e6;
  size_t next = 0;
  for (auto _ : state) {
    search::EventList copy = events;
    benchmark::DoNotOptimize(search::ensure_index(dirs[next], copy, nullptr, kSame));
    // Goes 0 to 9 and back to 0, so a directory returns only after nine others have been loaded.
    next = (next + 1) % dirs.size();
  }
  for (const auto& d : dirs) std::filesystem::remove_all(d);
}
BENCHMARK(BM_EnsureIndexCold)->Unit(benchmark::kMillisecond);

void BM_EnsureIndexWarm(benchmark::State& state) {
  const search::EventList events = make_events();
  const std::string dir = make_index(events);
  for (auto _ : state) {
    search::EventList copy = events;
    // No embedder is passed, so the vectors have to come from the index make_index stored. The
    // list copy above is inside the timed loop, as in the cold case.
    benchmark::DoNotOptimize(search::ensure_index(dir, copy, nullptr, kSame));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnsureIndexWarm)->Unit(benchmark::kMillisecond);

void BM_SemanticEvents(benchmark::State& state) {
  search::EventList events = make_events();
  const std::string dir = make_index(events);
  // Loaded once outside the loop, so only the ranking is timed, over the very list this call was
  // given.
  const search::SigMap have = search::ensure_index(dir, events, nullptr, kSame);
  const std::vector<double> q = (*random_embedder()({"q"}))[0];
  for (auto _ : state) benchmark::DoNotOptimize(search::semantic_events(events, q, have));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SemanticEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
