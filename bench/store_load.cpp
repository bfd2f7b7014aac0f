// Loading a large entry log: a cold load (memo miss: read, parse, fold, copy, uses fold) and a
// warm one (memo hit: copies and the uses fold), beside the cost of the JSON reader alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "store/fact_vault.hpp"

namespace {

using talvoreen::Json;
namespace fv = talvoreen::fact_vault;
namespace json = talvoreen::json;

constexpr int kEntries = 100000;
constexpr int kUses = 20000;

struct Corpus {
  std::string dir;
  std::string log;
  size_t log_bytes = 0;
  size_t lines = 0;
};

std::string stamp(int day, int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d+00:00", 1 + day % 12, 1 + day % 28,
                second / 3600 % 24, second / 60 % 60, second % 60);
  return buf;
}

// Entries shaped like the ones ingestion writes, with pins, saliences, flags, invalidations and
// feedback among them, and use lines beside them.
Corpus make_corpus() {
  Corpus c;
  char tmpl[] = "/tmp/store_load_XXXXXX";
  c.dir = ::mkdtemp(tmpl);
  c.log = c.dir + "/memory.jsonl";
  std::mt19937 rng(7);
  const char* kTypes[] = {"semantic", "procedural", "episodic", "entity"};
  const char* kWords[] = {"build",     "cache",  "daemon", "socket", "retry",
                          "migration", "schema", "pytest", "cargo",  "flaky",
                          "timeout",   "config", "path",   "über",   "naïve"};
  std::string log;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; ++i) {
    std::string text = "Use";
    const int words = 8 + static_cast<int>(rng() % 20);
    for (int w = 0; w < words; ++w) text += std::string(" ") + kWords[rng() % 15];
    Json e = fv::new_entry(text, kTypes[rng() % 4],
                           Json::array({kWords[rng() % 15], kWords[rng() % 15]}),
                           0.3 + (rng() % 70) / 100.0, rng() % 50 == 0,
                           Json{{"source", "extractor"},
                                {"agent_id", "claude"},
                                {"session", "s" + std::to_string(rng() % 500)}});
    e["created_at"] = e["valid_from"] = stamp(i, i * 37);
    e["subject"] = std::string("topic-") + kWords[rng() % 15];
    if (i % 3 == 0) e["detail"] = "see src/store/file_" + std::to_string(i) + ".cpp for the reason";
    if (i % 5 == 0) e["files"] = Json::array({"src/a_" + std::to_string(i) + ".cpp"});
    ids.push_back(e["id"]);
    log += json::render_line(e);
    c.lines++;
    // Roughly one operation line for every four entries.
    const std::string& id = ids[rng() % ids.size()];
    Json op;
    switch (rng() % 8) {
      case 0:
        op = {{"pin", id}, {"value", true}, {"at", stamp(i, 1)}};
        break;
      case 1:
        op = {{"set_salience", id}, {"value", 0.42}, {"at", stamp(i, 2)}};
        break;
      case 2:
        op = {{"invalidate", id}, {"at", stamp(i, 3)}, {"by", nullptr}};
        break;
      case 3:
        op = {{"flag", id}, {"key", "code_changed"}, {"value", true}, {"at", stamp(i, 4)}};
        break;
      case 4:
        op = {{"feedback", id}, {"verdict", "helpful"}, {"at", stamp(i, 5)}};
        break;
      default:
        continue;
    }
    log += json::render_line(op);
    c.lines++;
  }
  std::string uses;
  for (int i = 0; i < kUses; ++i) {
    uses += json::render_line(Json{{"use", ids[rng() % ids.size()]}, {"at", stamp(i, i)}});
  }
  std::ofstream(c.log, std::ios::binary) << log;
  std::ofstream(c.dir + "/uses.jsonl", std::ios::binary) << uses;
  c.log_bytes = log.size();
  return c;
}

const Corpus& corpus() {
  static const Corpus c = make_corpus();
  return c;
}

// A new modification time changes the log's identity, so the next load misses the memo.
void touch(const std::string& path, long ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Frees a result outside the timed part: the figures are of the load, not of the caller's free.
void drop(benchmark::State& state, std::vector<Json>& entries) {
  state.PauseTiming();
  std::vector<Json>().swap(entries);
  state.ResumeTiming();
}

void BM_LoadCold(benchmark::State& state) {
  const Corpus& c = corpus();
  static long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    touch(c.log, ++n);
    state.ResumeTiming();
    auto entries = fv::load_entries(c.log);
    benchmark::DoNotOptimize(entries.data());
    drop(state, entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
  state.counters["entries"] = static_cast<double>(fv::load_entries(c.log).size());
}

void BM_LoadWarm(benchmark::State& state) {
  const Corpus& c = corpus();
  fv::load_entries(c.log);
  for (auto _ : state) {
    auto entries = fv::load_entries(c.log);
    benchmark::DoNotOptimize(entries.data());
    drop(state, entries);
  }
}

// The parse without memo or uses: what a cold load costs beyond the copies.
void BM_ParseOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto entries = fv::_parse_entries(c.log);
    benchmark::DoNotOptimize(entries.data());
    drop(state, entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
}

// The JSON reader alone over every line of the log: the floor under a cold load.
void BM_JsonReaderOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::string bytes = talvoreen::files::read_all(c.log).data;
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view line : talvoreen::files::split_lines_universal(bytes)) {
      auto v = json::parse(line);
      n += v.has_value();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
}

// Copying the loaded entries, as every load hands out fresh maps.
void BM_CopyEntries(benchmark::State& state) {
  const auto base = fv::_parse_entries(corpus().log);
  for (auto _ : state) {
    std::vector<Json> copy(base.begin(), base.end());
    benchmark::DoNotOptimize(copy.data());
    drop(state, copy);
  }
}

// A fixed number of iterations after one untimed run: the first load of a fresh heap pays page
// faults that a long-running daemon pays once.
BENCHMARK(BM_LoadCold)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_LoadWarm)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_JsonReaderOnly)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CopyEntries)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Corpus& c = corpus();
  std::printf("corpus: %zu lines, %zu bytes of memory.jsonl, %d use lines\n", c.lines, c.log_bytes,
              kUses);
  // One untimed load and parse, so that no figure includes the first growth of the heap.
  fv::load_entries(c.log);
  fv::_parse_entries(c.log);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(c.dir, ec);
  return 0;
}
