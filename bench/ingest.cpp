// Cost of one ingestion call of five candidates into a project memory of N stored entries whose
// vectors are stored: by meaning (an in-process embedder) and by word overlap (no embedder), with
// candidates that repeat stored facts (nothing is written) and with new ones (each call appends
// five entries, so every call reads a log that changed).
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

struct Project {
  std::string root;
  std::string dir;
};

Project make_project(int entries) {
  std::string root = (std::filesystem::temp_directory_path() / "ingest-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  const std::string dir = fact_vault::project_memory_dir(root);
  std::filesystem::create_directories(dir);
  std::string log;
  talvoreen::embedding_shelf::IdVectors vecs;
  for (int i = 0; i < entries; ++i) {
    Json e = fact_vault::new_entry(fact_text(i));
    log += talvoreen::json::render_line(e);
    vecs.emplace_back(e["id"].get<std::string>(), vector_of(fact_text(i)));
  }
  talvoreen::files::write_whole(fact_vault::jsonl_path(dir), log);
  talvoreen::embedding_shelf::_append_embed_vectors(dir, vecs);
  return {root, dir};
}

void run(benchmark::State& state, bool by_meaning, bool fresh_facts) {
  const Project p = make_project(static_cast<int>(state.range(0)));
  daemon::MemoryEngine engine;
  if (by_meaning) use_embedder(engine);
  int next = 0;
  // One call first, so the loop measures warm caches (entries, vectors, similarity matrix).
  std::vector<Json> warm = {{{"text", "warm up"}}};
  engine.ingest_candidates("ws", p.root, warm);
  for (auto _ : state) {
    std::vector<Json> candidates;
    for (int k = 0; k < 5; ++k) {
      const std::string n = std::to_string(next++);
      const std::string text =
          fresh_facts ? "new finding " + n + " about z" + n + " and q" + n : fact_text(k * 7);
      candidates.push_back({{"text", text}});
    }
    benchmark::DoNotOptimize(engine.ingest_candidates("ws", p.root, candidates));
  }
  std::filesystem::remove_all(p.root);
}

void BM_IngestRepeatsByMeaning(benchmark::State& s) { run(s, true, false); }
void BM_IngestRepeatsByWords(benchmark::State& s) { run(s, false, false); }
void BM_IngestNewByMeaning(benchmark::State& s) { run(s, true, true); }
void BM_IngestNewByWords(benchmark::State& s) { run(s, false, true); }

BENCHMARK(BM_IngestRepeatsByMeaning)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestRepeatsByWords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestNewByMeaning)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestNewByWords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
