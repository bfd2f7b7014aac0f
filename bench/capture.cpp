// End-of-turn capture of one turn, with the stand-in as the extractor answering at once: the whole
// capture with local extraction, the extraction alone (the model calls and their HTTP round
// trips), and the capture of the same facts handed in by the caller (everything but the model
// calls: journal ingest, edge derivation, preparation, ingestion, bridge edges). The time spent
// outside the model calls is the last figure, and also the first minus the second.
// The stand-in is taken from TALVOREEN_LLM_BIN, else from beside this program.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using talvoreen::Json;
using talvoreen::daemon::MemoryEngine;

std::string standin_path() {
  if (const char* bin = std::getenv("TALVOREEN_LLM_BIN"); bin != nullptr && *bin != '\0') return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "talvoreen-llm-standin").string();
}

// A turn of the capture hook: a user prompt, an assistant reply with one tool call and its result.
std::string turn(int n) {
  const std::string id = "t" + std::to_string(n);
  return R"({"type":"user","message":{"role":"user","content":"Why does the build of module )" +
         id + R"( fail?"},"timestamp":"2025-06-01T10:00:00.000Z"})" "\n" +
         R"({"type":"assistant","message":{"model":"claude-sonnet-4","role":"assistant","content":[{"type":"text","text":"The linker needs -lfoo for src/)" +
         id + R"(.cpp."},{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":{"command":"make"}}]},"timestamp":"2025-06-01T10:00:05.000Z"})" "\n" +
         R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
         id + R"(","content":"ok"}]},"timestamp":"2025-06-01T10:00:09.000Z"})" "\n";
}

const char* kReply =
    R"([{"text":"The linker of this project needs -lfoo.","type":"semantic"},)"
    R"({"text":"BuildDriver runs make in src/driver.cpp.","type":"entity","subject":"BuildDriver"}])";

struct Setup {
  std::string dir, root;
  Setup() {
    dir = (fs::temp_directory_path() / "capture-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root = dir + "/proj";
    fs::create_directories(root);
    std::ofstream(dir + "/extractor.gguf") << "GGUF\n" << Json{{"default", kReply}}.dump();
    ::setenv("TALVOREEN_DATA_DIR", (dir + "/data").c_str(), 1);
    ::setenv("TALVOREEN_LLM_BIN", standin_path().c_str(), 1);
    ::setenv("TALVOREEN_EXTRACTOR_GGUF", (dir + "/extractor.gguf").c_str(), 1);
    ::unsetenv("TALVOREEN_LLM_URL");
  }
  ~Setup() {
    talvoreen::model_runtime::kill_spawned_llms();
    fs::remove_all(dir);
  }
};

void BM_CaptureLocal(benchmark::State& state) {
  Setup s;
  MemoryEngine engine;
  if (!engine._extractor_url(true)) state.SkipWithError("no extractor");
  int n = 0;
  for (auto _ : state) {
    MemoryEngine::TurnInput in;
    in.transcript = turn(n++);
    benchmark::DoNotOptimize(engine.extract("ws", s.root, in));
  }
}

void BM_ExtractionOnly(benchmark::State& state) {
  Setup s;
  MemoryEngine engine;
  if (!engine._extractor_url(true)) state.SkipWithError("no extractor");
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine._extract_transcript(turn(n++)));
}

void BM_CaptureGivenFacts(benchmark::State& state) {
  Setup s;
  MemoryEngine engine;
  const Json facts = Json::parse(kReply);
  int n = 0;
  for (auto _ : state) {
    MemoryEngine::TurnInput in;
    in.transcript = turn(n++);
    in.candidates = std::vector<Json>(facts.begin(), facts.end());
    benchmark::DoNotOptimize(engine.extract("ws", s.root, in));
  }
}

BENCHMARK(BM_CaptureLocal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtractionOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptureGivenFacts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
