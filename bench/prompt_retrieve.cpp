// Latency of prompt retrieval (`retrieve`) over a project of N stored entries and a journal of
// 20,000 events, with the stand-in embedding and rerank servers as child processes and every cache
// warm: median and 95th percentile over 200 prompts, for 10,000 and 100,000 entries, with the
// journal search by meaning off (the default) and on.
//
// Usage: bench_prompt_retrieve [entries ...]   (default: 10000 100000)
// The stand-in is taken from TALVOREEN_LLM_BIN, else from beside this program.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/memory_engine.hpp"
#include "journal/event_journal.hpp"
#include "models/model_runtime.hpp"
#include "store/fact_vault.hpp"

namespace {

namespace fs = std::filesystem;
using talvoreen::Json;
using talvoreen::daemon::EngineSeams;
using talvoreen::daemon::MemoryEngine;
namespace fact_vault = talvoreen::fact_vault;

constexpr int kEvents = 20000;
constexpr int kPrompts = 200;
constexpr int kWarmRounds = 1;

// An empty variable counts as unset. run puts the result back into the same variable, so from the
// second size on the path comes from the environment.
std::string standin_path() {
  if (const char* bin = std::getenv("TALVOREEN_LLM_BIN"); bin != nullptr && *bin != '\0') return bin;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "talvoreen-llm-standin").string();
}

// 211 and 37 share no factor, so a path comes back only after 211 * 37 = 7807 numbers; 250 gives
// src/mod39/file28.py.
std::string module_name(int i) { return "src/mod" + std::to_string(i % 211) + "/file" + std::to_string(i % 37) + ".py"; }

// The leading number keeps every text distinct, while the small moduli let many entries share a
// module, option or service: 100 gives "fact 100: src/mod100/file26.py validates option_3 with
// value v100 for service s47".
std::string fact_text(int i) {
  static const char* verbs[] = {"uses", "calls", "retries", "caches", "validates", "logs"};
  return "fact " + std::to_string(i) + ": " + module_name(i) + " " + verbs[i % 6] + " option_" +
         std::to_string(i % 97) + " with value v" + std::to_string(i % 1009) + " for service s" +
         std::to_string(i % 53);
}

// A project memory of `n` entries written through the store's line format.
void write_memory(const std::string& dir, int n) {
  fs::create_directories(dir);
  std::string log;
  for (int i = 0; i < n; ++i) log += talvoreen::json::render_line(fact_vault::new_entry(fact_text(i)));
  talvoreen::files::write_whole(fact_vault::jsonl_path(dir), log);
}

// A journal of edits, commands and test runs over the same modules.
void write_journal(const std::string& dir) {
  std::string log;
  for (int i = 1; i <= kEvents; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-04-%02dT%02d:%02d:%02d", 1 + i / 3600 % 28, i / 60 % 24, i % 60, i % 60);
    // Every seventh event fails, and as 7 and 3 share no factor the failures reach all three
    // kinds: 7 is a test run, 14 a command, 21 an edit.
    Json ev{{"at", at}, {"tool", "Bash"}, {"ok", i % 7 != 0}, {"tid", "t" + std::to_string(i)}, {"step", i}};
    if (i % 3 == 0) {
      ev["ev"] = "file_edit";
      ev["tool"] = "Edit";
      ev["path"] = "./" + module_name(i);
      ev["old"] = "value = " + std::to_string(i - 1);
      ev["new"] = "value = " + std::to_string(i);
    } else if (i % 3 == 1) {
      ev["ev"] = "test_run";
      ev["cmd"] = "pytest tests/test_mod" + std::to_string(i % 211) + ".py";
    } else {
      ev["ev"] = "command";
      ev["cmd"] = "grep -n option_" + std::to_string(i % 97) + " " + module_name(i);
    }
    log += ev.dump() + "\n";
  }
  talvoreen::files::write_whole(talvoreen::event_journal::ledger_path(dir), log);
}

std::vector<std::string> prompts() {
  std::vector<std::string> out;
  // Five kinds take turns, 40 prompts each. run labels them by position, so a new or moved case
  // needs the same change in its kinds table.
  for (int i = 0; i < kPrompts; ++i) {
    switch (i % 5) {
      case 0: out.push_back("how does " + module_name(i * 7) + " use option_" + std::to_string(i % 97) + "?"); break;
      case 1: out.push_back("which value does service s" + std::to_string(i % 53) + " retry with"); break;
      case 2: out.push_back("what fixed the failing test after the change to " + module_name(i * 11)); break;
      case 3: out.push_back("what is the current state of option_" + std::to_string(i % 97)); break;
      default: out.push_back("add logging to the cache layer of s" + std::to_string(i % 53)); break;
    }
  }
  return out;
}

// ready is called again after the loop, so it must be repeatable and stay true once it has been.
// The 3000 pauses of 20 ms allow about a minute, plus the time ready itself takes.
template <class F>
void wait_for(F ready, const char* what) {
  for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ready()) {
    std::fprintf(stderr, "%s did not come up\n", what);
    std::exit(1);
  }
}

// Sorts a copy, so the caller's list keeps its prompt order. The index is rounded to the nearest:
// of 200 values the median is v[100] (99.5 + 0.5) and the 95th percentile v[189] (189.05 + 0.5,
// cut). v must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[k];
}

void run(int entries) {
  std::string base = (fs::temp_directory_path() / "prompt-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  for (const char* name : {"embed.gguf", "rerank.gguf"}) std::ofstream(base + "/" + name) << "GGUF\n";
  ::setenv("TALVOREEN_DATA_DIR", (base + "/data").c_str(), 1);
  ::setenv("TALVOREEN_LLM_BIN", standin_path().c_str(), 1);
  ::setenv("TALVOREEN_EMBED_GGUF", (base + "/embed.gguf").c_str(), 1);
  ::setenv("TALVOREEN_RERANK_GGUF", (base + "/rerank.gguf").c_str(), 1);
  const std::string root = base + "/proj";
  const std::string dir = fact_vault::project_memory_dir(root);
  write_memory(dir, entries);
  write_journal(dir);

  EngineSeams seams;
  seams.monotonic = [] { return 1000.0; };  // no health check falls due during the run
  MemoryEngine engine(std::nullopt, seams);
  wait_for([&] { return bool(engine._ensure_embedder()); }, "the embedding server");
  wait_for([&] { return bool(engine._ensure_reranker()); }, "the rerank server");

  const auto qs = prompts();
  for (const char* recall : {"0", "1"}) {
    ::setenv("TALVOREEN_EVENT_RECALL", recall, 1);
    const auto warm_start = std::chrono::steady_clock::now();
    // Repeated for each setting, so that the timed pass with the journal search on does not pay
    // for work first needed there.
    for (int r = 0; r < kWarmRounds; ++r)
      for (const auto& q : qs) engine.retrieve("bench", root, q);
    const double warm_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - warm_start).count();
    std::vector<double> ms;
    size_t chars = 0;
    for (const auto& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      chars += engine.retrieve("bench", root, q).size();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("entries=%d events=%d event_recall=%s prompts=%d  median=%.2f ms  p95=%.2f ms  max=%.2f ms"
                "  (warm-up %.1f s, mean block %zu bytes)\n",
                entries, kEvents, recall, kPrompts, percentile(ms, 0.5), percentile(ms, 0.95),
                *std::max_element(ms.begin(), ms.end()), warm_s, chars / qs.size());
    // The prompts by kind: which of them ask for a journal digest shows where the time goes.
    static const char* const kinds[] = {"file name (state digest)", "plain", "causal digest",
                                        "current state (state digest)", "plain"};
    for (size_t k = 0; k < std::size(kinds); ++k) {
      std::vector<double> of_kind;
      // Prompt i is of kind i % 5 and ms is in prompt order, so stepping by five from k gathers
      // one kind: for k = 1 the times 1, 6, 11 and on to 196.
      for (size_t i = k; i < ms.size(); i += std::size(kinds)) of_kind.push_back(ms[i]);
      std::printf("  prompts %zu (%s): median=%.2f ms\n", k, kinds[k], percentile(of_kind, 0.5));
    }
    std::fflush(stdout);
  }
  // Comes before the removal, because the folder holds the model files the servers were given.
  talvoreen::model_runtime::kill_spawned_llms();
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // atoi gives 0 for an argument that is no number, which runs a project without entries.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  for (int n : sizes) run(n);
  return 0;
}
