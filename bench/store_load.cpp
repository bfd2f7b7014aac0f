// Loading a large entry log: a cold load (read, parse, fold, uses fold), a load after one appended
// entry or use line (only the new line is read), a warm load (nothing changed: a pointer copy),
// beside the yardstick of a simdjson DOM parse of the same bytes and our strict JSON reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_detail.hpp"

namespace {

using talvoreen::Json;
namespace fv = talvoreen::fact_vault;
namespace json = talvoreen::json;

constexpr int kEntries = 100000;
constexpr int kUses = 20000;

struct Corpus {
  std::string dir;
  std::string log;
  std::vector<std::string> ids;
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
    for (int w = 0; w < words; ++w) {
      text += ' ';
      text += kWords[rng() % 15];
    }
    char session[16];
    std::snprintf(session, sizeof session, "s%u", static_cast<unsigned>(rng() % 500));
    Json e = fv::new_entry(text, kTypes[rng() % 4],
                           Json::array({kWords[rng() % 15], kWords[rng() % 15]}),
                           0.3 + (rng() % 70) / 100.0, rng() % 50 == 0,
                           Json{{"source", "extractor"},
                                {"agent_id", "claude"},
                                {"session", session}});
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
  c.ids = std::move(ids);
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

// The loop keeps the previous result until the next load has returned and frees it untimed: the
// figures are of the load, not of freeing the list it replaces (a caller that keeps its lists pays
// that when it lets one go).
class Held {
 public:
  Held(benchmark::State& state, fv::EntryListPtr first) : state_(state), held_(std::move(first)) {}
  void keep(fv::EntryListPtr next) {
    state_.PauseTiming();
    held_ = std::move(next);
    state_.ResumeTiming();
  }

 private:
  benchmark::State& state_;
  fv::EntryListPtr held_;
};

void BM_LoadCold(benchmark::State& state) {
  const Corpus& c = corpus();
  static long n = 0;
  Held held(state, fv::load_entries(c.log));
  for (auto _ : state) {
    state.PauseTiming();
    touch(c.log, ++n);
    state.ResumeTiming();
    auto entries = fv::load_entries(c.log);
    benchmark::DoNotOptimize(entries.get());
    held.keep(std::move(entries));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
  state.counters["entries"] = static_cast<double>(fv::load_entries(c.log)->size());
}

// A load after one entry line, or one use line, was appended since the last load.
void load_after_append(benchmark::State& state, bool use_line) {
  const Corpus& c = corpus();
  Held held(state, fv::load_entries(c.log));
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    if (use_line) {
      fv::append_use(c.log, c.ids[static_cast<size_t>(n) * 7919 % c.ids.size()]);
    } else {
      fv::append_entry(c.log, fv::new_entry("one more fact about the build cache"));
    }
    state.ResumeTiming();
    auto entries = fv::load_entries(c.log);
    benchmark::DoNotOptimize(entries.get());
    held.keep(std::move(entries));
  }
}
void BM_LoadAfterAppendingAnEntry(benchmark::State& state) { load_after_append(state, false); }
void BM_LoadAfterAppendingAUse(benchmark::State& state) { load_after_append(state, true); }

// A warm load of files not written in the last seconds: two status queries and a pointer copy.
void BM_LoadWarm(benchmark::State& state) {
  const Corpus& c = corpus();
  touch(c.log, 0);
  touch(c.dir + "/uses.jsonl", 0);
  fv::load_entries(c.log);
  for (auto _ : state) benchmark::DoNotOptimize(fv::load_entries(c.log).get());
}

// A warm load of files written within the last seconds: their identity alone proves nothing yet
// (a file replaced within one clock tick can keep it), so a few of their bytes are compared too.
void BM_LoadWarmJustWritten(benchmark::State& state) {
  const Corpus& c = corpus();
  for (const std::string& path : {c.log, c.dir + "/uses.jsonl"}) {
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, path.c_str(), now, 0);
  }
  fv::load_entries(c.log);
  for (auto _ : state) benchmark::DoNotOptimize(fv::load_entries(c.log).get());
}

// The parse without memo or uses.
void BM_ParseOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto entries = fv::_parse_entries(c.log);
    benchmark::DoNotOptimize(entries.data());
    state.PauseTiming();
    fv::EntryList().swap(entries);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
}

// The yardstick: simdjson's DOM parse of the same bytes, as one stream of documents and line by
// line (what the store does).
void BM_SimdjsonDomStream(benchmark::State& state) {
  const Corpus& c = corpus();
  const simdjson::padded_string bytes(talvoreen::files::read_all(c.log).data);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t docs = 0;
    simdjson::dom::document_stream stream;
    if (parser.parse_many(bytes).get(stream) != simdjson::SUCCESS) state.SkipWithError("parse");
    for (auto doc : stream) docs += doc.error() == simdjson::SUCCESS;
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
}

void BM_SimdjsonDomLines(benchmark::State& state) {
  const Corpus& c = corpus();
  const simdjson::padded_string bytes(talvoreen::files::read_all(c.log).data);
  const std::string_view all(bytes.data(), bytes.size());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t docs = 0;
    for (std::string_view line : talvoreen::files::split_lines_lf(all)) {
      simdjson::dom::element root;
      docs += parser.parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS;
    }
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
}

// The store's line decoder alone over every line of the log, building every value (simdjson and
// then our JSON values): the floor under a cold load.
void BM_LineDecoderOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<Json> values;
  values.reserve(c.lines);
  const simdjson::padded_string bytes(talvoreen::files::read_all(c.log).data);
  const std::string_view all(bytes.data(), bytes.size());
  for (auto _ : state) {
    fv::detail::LineDecoder decoder;
    for (std::string_view line : talvoreen::files::split_lines_lf(all)) {
      if (auto v = decoder.decode(line, true)) values.push_back(std::move(*v));
    }
    benchmark::DoNotOptimize(values.data());
    state.PauseTiming();
    values.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.log_bytes));
}

// Our strict JSON reader alone over every line of the log.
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

// Fixed iteration counts after one untimed run: the first load of a fresh heap pays page faults
// that a long-running daemon pays once.
BENCHMARK(BM_SimdjsonDomStream)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SimdjsonDomLines)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_LoadCold)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_LoadAfterAppendingAnEntry)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_LoadAfterAppendingAUse)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_LoadWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadWarmJustWritten)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_LineDecoderOnly)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_JsonReaderOnly)->Unit(benchmark::kMillisecond)->Iterations(8);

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
