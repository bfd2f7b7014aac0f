// Candidates for one query over a project of 10,000 entries, with the stand-in model server as
// the embedding (768 values) and rerank child processes, as the daemon starts them. The first
// query embeds and stores every entry; the next 100 queries find them stored. Prints the median of
// those 100 and, beside it, the two model calls a query makes on its own (the query's embedding
// and the rerank of the head), so the rest is the engine's own work.
// The stand-in is taken from TALVOREEN_LLM_BIN, else from beside this program.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"
#include "retrieval_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using talvoreen::daemon::EngineSeams;
using talvoreen::daemon::MemoryEngine;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr int kQueries = 100;

std::string standin_path() {
  if (const char* bin = std::getenv("TALVOREEN_LLM_BIN"); bin != nullptr && *bin != '\0') return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "talvoreen-llm-standin").string();
}

template <class F>
double millis(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class F>
bool wait_for(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string query(int i) {
  std::string q = "how do we";
  for (int w = 0; w < 4; ++w) q += std::string(" ") + retrieval_bench::kWords[(i * 7 + w * 5) % std::size(retrieval_bench::kWords)];
  return q;
}

}  // namespace

int main() {
  const retrieval_bench::Project project(kEntries, 0);
  const std::string models = project.root() + "/models";
  fs::create_directories(models);
  // The stand-in, as the real server, loads GGUF files only.
  for (const char* name : {"embed.gguf", "rerank.gguf"}) std::ofstream(models + "/" + name) << "GGUF\n";
  ::setenv("TALVOREEN_LLM_BIN", standin_path().c_str(), 1);
  ::setenv("TALVOREEN_EMBED_GGUF", (models + "/embed.gguf").c_str(), 1);
  ::setenv("TALVOREEN_RERANK_GGUF", (models + "/rerank.gguf").c_str(), 1);
  ::setenv("STANDIN_EMBED_DIM", "768", 1);
  ::unsetenv("TALVOREEN_EMBED_URL");
  ::unsetenv("TALVOREEN_RERANK_URL");
  // The clock stands still, so no health check of the servers falls due during the runs.
  EngineSeams seams;
  seams.monotonic = [] { return 1000.0; };
  MemoryEngine engine(std::nullopt, seams);
  if (!wait_for([&] { return engine.has_embedder(); }) || !wait_for([&] { return engine.has_reranker(); })) {
    std::fprintf(stderr, "the model servers did not come up\n");
    return 1;
  }

  size_t found = 0;
  const double first = millis([&] {
    found = engine._candidates_for_query("ws", project.root(), query(0)).ranking.value_or(talvoreen::scoring::Ranked{}).size();
  });
  std::vector<double> runs, embeds, reranks;
  const auto embed = engine._ensure_embedder();
  const auto rerank = engine._ensure_reranker();
  for (int i = 1; i <= kQueries; ++i) {
    runs.push_back(millis([&] { engine._candidates_for_query("ws", project.root(), query(i)); }));
    embeds.push_back(millis([&] { embed({talvoreen::model_runtime::_e5_query(query(i))}); }));
    std::vector<talvoreen::model_runtime::RerankPair> pairs;
    for (int k = 0; k < talvoreen::scoring::RERANK_POOL; ++k) pairs.emplace_back(query(i), query(i + k) + " and more");
    reranks.push_back(millis([&] { rerank(pairs); }));
  }
  talvoreen::model_runtime::kill_spawned_llms();

  std::printf("candidates for one query over %d entries, stand-in embedder (768) and reranker\n", kEntries);
  std::printf("  first query, every entry embedded and stored  %9.1f ms  (%zu candidates)\n", first, found);
  std::printf("  median of %d queries                         %9.2f ms\n", kQueries, retrieval_bench::median(runs));
  std::printf("    of which the query's embedding call   ~%7.2f ms\n", retrieval_bench::median(embeds));
  std::printf("    and the rerank call of %lld pairs      ~%7.2f ms\n",
              static_cast<long long>(talvoreen::scoring::RERANK_POOL), retrieval_bench::median(reranks));
}
