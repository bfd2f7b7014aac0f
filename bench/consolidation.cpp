// One consolidation pass over a memory directory of 10,000 entries: when nothing changed since the
// last pass (the memo skips it), and after 100 new entries (a whole pass: decay, staleness,
// merging of the new entries against all, pruning, compaction, the view), with word-overlap
// merging and with embedding vectors from an in-process embedder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "engine/memory_engine.hpp"
#include "store/fact_vault.hpp"

namespace {

using talvoreen::Json;
namespace daemon = talvoreen::daemon;
namespace fv = talvoreen::fact_vault;
namespace fs = std::filesystem;

constexpr int kEntries = 10000;
constexpr int kNew = 100;
constexpr size_t kDim = 384;

const char* const kWords[] = {"build",  "cache",   "daemon", "socket",  "retry",  "migration",
                              "schema", "pytest",  "cargo",  "flaky",   "timeout", "config",
                              "path",   "release", "deploy", "install", "docs",    "lint"};
const char* const kTypes[] = {"semantic", "procedural", "episodic", "entity"};

// A text of common words and a few of its own, as extracted facts read.
std::string fact_text(std::mt19937& rng, int n) {
  std::string text = "Use";
  for (int w = 0; w < 10; ++w) {
    text += ' ';
    text += kWords[rng() % std::size(kWords)];
  }
  return text + " token" + std::to_string(n) + " marker" + std::to_string(n * 7);
}

std::string days_ago(double days) {
  const auto t = talvoreen::timeutil::now() -
                 std::chrono::microseconds(static_cast<int64_t>(days * 86400e6));
  return talvoreen::timeutil::iso_seconds(t);
}

Json make_entry(std::mt19937& rng, int n, double age_days) {
  Json e = fv::new_entry(fact_text(rng, n), kTypes[rng() % 4]);
  e["created_at"] = e["valid_from"] = days_ago(age_days);
  e["salience"] = 0.3 + 0.6 * static_cast<double>(rng() % 100) / 100.0;
  return e;
}

// Unit vectors from hashed words, so texts that share words are near.
daemon::Embedder word_embedder() {
  return [](const std::vector<std::string>& texts) {
    std::vector<talvoreen::model_runtime::Embedding> out;
    for (const std::string& t : texts) {
      talvoreen::model_runtime::Embedding v(kDim, 0.0);
      size_t start = 0;
      while (start < t.size()) {
        size_t end = t.find(' ', start);
        if (end == std::string::npos) end = t.size();
        v[std::hash<std::string_view>{}(std::string_view(t).substr(start, end - start)) % kDim] += 1.0;
        start = end + 1;
      }
      double n = 0.0;
      for (double x : v) n += x * x;
      for (double& x : v) x /= std::sqrt(n);
      out.push_back(std::move(v));
    }
    return std::optional(out);
  };
}

// A project with 10,000 settled entries (one pass has run over them), kept as a template.
struct Corpus {
  fs::path base;
  fs::path settled;  // the template memory directory
  fs::path work;     // the memory directory a run works on

  explicit Corpus(bool vectors) {
    char tmpl[] = "/tmp/consolidation_bench_XXXXXX";
    base = ::mkdtemp(tmpl);
    ::setenv("TALVOREEN_DATA_DIR", (base / "data").c_str(), 1);
    work = fv::project_memory_dir((base / "proj").string());
    settled = base / "settled";
    fs::create_directories(work);
    std::mt19937 rng(11);
    std::string log;
    for (int i = 0; i < kEntries; ++i) {
      log += talvoreen::json::render_line(make_entry(rng, i, 1.0 + (i % 100)));
    }
    std::ofstream(fv::jsonl_path(work.string()), std::ios::binary) << log;
    daemon::MemoryEngine engine;
    if (vectors) engine._embedder.store(std::make_shared<const daemon::Embedder>(word_embedder()));
    engine._consolidate_dir(work.string(), std::nullopt, true);
    fs::copy(work, settled, fs::copy_options::recursive);
  }
  ~Corpus() { fs::remove_all(base); }

  // The work directory back to the settled template, plus `n` new entries.
  void reset(int n) {
    fs::remove_all(work);
    fs::copy(settled, work, fs::copy_options::recursive);
    std::mt19937 rng(static_cast<unsigned>(n) + 3);
    for (int i = 0; i < n; ++i) fv::append_entry(fv::jsonl_path(work.string()), make_entry(rng, kEntries + i, 0.0));
  }
};

void configure(daemon::MemoryEngine& engine, bool vectors) {
  if (vectors) engine._embedder.store(std::make_shared<const daemon::Embedder>(word_embedder()));
}

void BM_Unchanged(benchmark::State& state) {
  Corpus corpus(state.range(0) != 0);
  corpus.reset(0);
  daemon::MemoryEngine engine;
  configure(engine, state.range(0) != 0);
  engine._consolidate_dir(corpus.work.string());
  for (auto _ : state) {
    const Json stats = engine._consolidate_dir(corpus.work.string());
    if (!stats.contains("skipped")) state.SkipWithError("the pass was not skipped");
  }
}

void BM_AfterNewEntries(benchmark::State& state) {
  Corpus corpus(state.range(0) != 0);
  daemon::MemoryEngine engine;
  configure(engine, state.range(0) != 0);
  int64_t merged = 0, decayed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    corpus.reset(kNew);
    state.ResumeTiming();
    const Json stats = engine._consolidate_dir(corpus.work.string());
    merged = stats.value("merged", 0);
    decayed = stats.value("decayed", 0);
  }
  state.counters["merged"] = static_cast<double>(merged);
  state.counters["decayed"] = static_cast<double>(decayed);
}

}  // namespace

BENCHMARK(BM_Unchanged)->ArgName("vectors")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AfterNewEntries)
    ->ArgName("vectors")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
