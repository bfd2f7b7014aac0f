// Cost of asking the engine for its embedding and rerank callables in their common case (a ready
// server whose health check is not due), and of one embedding call to the stand-in model server.
// The stand-in is taken from TALVOREEN_LLM_BIN, else from beside this program.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using talvoreen::daemon::EngineSeams;
using talvoreen::daemon::MemoryEngine;

std::string standin_path() {
  if (const char* bin = std::getenv("TALVOREEN_LLM_BIN"); bin != nullptr && *bin != '\0') return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "talvoreen-llm-standin").string();
}

// One engine with both servers up, shared by every benchmark of the run. Its clock stands still,
// so no health check falls due while the benchmarks run.
class ReadyEngine {
 public:
  ReadyEngine() {
    dir_ = (fs::temp_directory_path() / "engine-bench-XXXXXX").string();
    if (::mkdtemp(dir_.data()) == nullptr) std::abort();
    for (const char* name : {"embed.gguf", "rerank.gguf"}) std::ofstream(dir_ + "/" + name) << "GGUF\n";
    ::setenv("TALVOREEN_LLM_BIN", standin_path().c_str(), 1);
    ::setenv("TALVOREEN_EMBED_GGUF", (dir_ + "/embed.gguf").c_str(), 1);
    ::setenv("TALVOREEN_RERANK_GGUF", (dir_ + "/rerank.gguf").c_str(), 1);
    ::unsetenv("TALVOREEN_EMBED_URL");
    ::unsetenv("TALVOREEN_RERANK_URL");
    EngineSeams seams;
    seams.monotonic = [] { return 1000.0; };
    engine_ = std::make_unique<MemoryEngine>(std::nullopt, seams);
    bring_up([&] { return bool(engine_->_ensure_embedder()); }, "embed");
    bring_up([&] { return bool(engine_->_ensure_reranker()); }, "rerank");
  }
  ~ReadyEngine() {
    talvoreen::model_runtime::kill_spawned_llms();
    fs::remove_all(dir_);
  }
  MemoryEngine& engine() { return *engine_; }

 private:
  template <class F>
  void bring_up(F ready, const char* role) {
    for (int i = 0; i < 1000 && !ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready()) {
      std::fprintf(stderr, "the %s server did not come up\n", role);
      std::abort();
    }
  }

  std::string dir_;
  std::unique_ptr<MemoryEngine> engine_;
};

ReadyEngine& ready() {
  static ReadyEngine instance;
  return instance;
}

void BM_EnsureEmbedder(benchmark::State& state) {
  MemoryEngine& engine = ready().engine();
  for (auto _ : state) benchmark::DoNotOptimize(engine._ensure_embedder());
}
BENCHMARK(BM_EnsureEmbedder)->Unit(benchmark::kNanosecond);

void BM_EnsureReranker(benchmark::State& state) {
  MemoryEngine& engine = ready().engine();
  for (auto _ : state) benchmark::DoNotOptimize(engine._ensure_reranker());
}
BENCHMARK(BM_EnsureReranker)->Unit(benchmark::kNanosecond);

void BM_EmbedOneText(benchmark::State& state) {
  const auto embed = ready().engine()._ensure_embedder();
  const std::vector<std::string> texts{
      "Instruct: Retrieve memory relevant to the request\nQuery: how do we deploy the service?"};
  for (auto _ : state) {
    auto vectors = embed(texts);
    if (!vectors) state.SkipWithError("embedding call failed");
    benchmark::DoNotOptimize(vectors);
  }
}
BENCHMARK(BM_EmbedOneText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
