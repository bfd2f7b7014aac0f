// Cost of one warm search over a project memory of N stored entries whose vectors are stored: by
// meaning (an in-process embedder), by word overlap (no embedder), and with a narrow filter; and
// of one listing of every current entry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/memory_engine.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"
#include "word_vector_support.hpp"

namespace {

using talvoreen::Json;
namespace fact_vault = talvoreen::fact_vault;
namespace daemon = talvoreen::daemon;

using word_vectors::fact_text;
using word_vectors::use_embedder;
using word_vectors::vector_of;

constexpr const char* kTypes[] = {"semantic", "procedural", "episodic", "entity"};

// A project of `entries` entries with stored vectors, and an empty user memory beside it.
std::string make_project(int entries) {
  std::string root = (std::filesystem::temp_directory_path() / "search-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  ::setenv("TALVOREEN_DATA_DIR", (root + "/data").c_str(), 1);
  const std::string dir = fact_vault::project_memory_dir(root);
  std::filesystem::create_directories(dir);
  std::string log;
  talvoreen::embedding_shelf::IdVectors vecs;
  for (int i = 0; i < entries; ++i) {
    Json e = fact_vault::new_entry(fact_text(i), kTypes[i % 4]);
    e["files"] = Json::array({"./src/m" + std::to_string(i % 97) + ".cpp"});
    log += talvoreen::json::render_line(e);
    vecs.emplace_back(e["id"].get<std::string>(), vector_of(fact_text(i)));
  }
  talvoreen::files::write_whole(fact_vault::jsonl_path(dir), log);
  talvoreen::embedding_shelf::_append_embed_vectors(dir, vecs);
  return root;
}

void run(benchmark::State& state, bool by_meaning, const daemon::MemoryEngine::SearchFilters& f) {
  const std::string root = make_project(static_cast<int>(state.range(0)));
  daemon::MemoryEngine engine;
  if (by_meaning) use_embedder(engine);
  // One search first, so the loop measures warm caches (entries, vectors, similarity matrix).
  engine.search("ws", root, "warm up", 10, std::nullopt, f);
  int next = 0;
  for (auto _ : state) {
    const std::string query = "module m" + std::to_string(next % 97) + " option o" +
                              std::to_string(next % 31);
    ++next;
    benchmark::DoNotOptimize(engine.search("ws", root, query, 10, std::nullopt, f));
  }
  std::filesystem::remove_all(root);
}

void BM_SearchByMeaning(benchmark::State& s) { run(s, true, {}); }
void BM_SearchByWords(benchmark::State& s) { run(s, false, {}); }
void BM_SearchByMeaningOneFile(benchmark::State& s) {
  run(s, true, {.kind = "procedural", .file = "m5.cpp"});
}

void BM_ListEntries(benchmark::State& state) {
  const std::string root = make_project(static_cast<int>(state.range(0)));
  daemon::MemoryEngine engine;
  engine.list_entries("ws", root);
  for (auto _ : state) benchmark::DoNotOptimize(engine.list_entries("ws", root));
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_SearchByMeaning)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByWords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByMeaningOneFile)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEntries)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
