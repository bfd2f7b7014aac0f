// Past-session figures: walking a generated 50 MB transcript (tool results dominate, as in real
// sessions) with the peak memory it takes, model sniffing on it, and reading a sessions ledger of
// 20,000 lines over 2,000 sessions.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "history/history_import.hpp"

namespace hi = talvoreen::history_import;
using talvoreen::Json;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ru_maxrss is a high-water mark of the whole process, in kB on Linux, and never falls. Two
// readings therefore differ only by what was needed beyond the earlier peak; equal readings mean
// the work in between fitted under it.
long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A user prompt, an assistant reply with text and a tool call, and the tool's long result.
std::string turn(int i, const std::string& output) {
  // Links the tool call to its result: both carry this id, so it has to differ from turn to turn.
  const std::string id = "toolu_" + std::to_string(i);
  const Json prompt{{"type", "user"},
                    {"timestamp", "2025-03-01T10:00:00.000Z"},
                    {"message", {{"role", "user"}, {"content", "Please look at module " + std::to_string(i)}}}};
  const Json reply{
      {"type", "assistant"},
      {"timestamp", "2025-03-01T10:00:05.000Z"},
      {"message",
       {{"model", "claude-sonnet-4-20250514"},
        {"role", "assistant"},
        {"content", Json::array({Json{{"type", "text"}, {"text", "Reading the module first."}},
                                 Json{{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                      {"input", {{"file_path", "/p/src/m.py"}}}}})}}}};
  const Json result{{"type", "user"},
                    {"message", {{"role", "user"},
                                 {"content", Json::array({Json{{"type", "tool_result"},
                                                               {"tool_use_id", id},
                                                               {"content", output}}})}}}};
  return talvoreen::json::render_line(prompt) + talvoreen::json::render_line(reply) +
         talvoreen::json::render_line(result);
}

void bench_walk(const std::string& base) {
  const std::string path = base + "/session.jsonl";
  const std::string output(6000, 'o');
  size_t bytes = 0;
  int turns = 0;
  {
    // The inner block closes the stream, and so flushes it, before the reader opens the path;
    // otherwise the last turns could still sit in the buffer.
    std::ofstream out(path, std::ios::binary);
    // The size is tested before each turn, so the file ends on a whole turn and passes 50,000,000
    // bytes by less than one. A turn holds over 6,000 bytes, which makes fewer than 8,400 turns.
    while (bytes < 50u * 1000 * 1000) {
      const std::string t = turn(turns++, output);
      out << t;
      bytes += t.size();
    }
  }
  // Read after the file is generated, so the memory that took is already in the baseline and not
  // charged to the walk.
  const long rss_before = peak_rss_kb();
  auto t0 = std::chrono::steady_clock::now();
  hi::MessageReader reader = hi::_iter_session_messages(path, 0);
  size_t messages = 0;
  size_t text_bytes = 0;
  // Messages are taken one at a time and only their lengths are kept, so this loop adds no growing
  // storage of its own to the peak.
  while (const auto m = reader.next()) {
    ++messages;
    text_bytes += m->text.size();
  }
  double ms = ms_since(t0);
  std::printf("walk: %.1f MB transcript, %zu messages (%zu text bytes) in %.0f ms (%.1f MB/s); "
              "peak RSS %ld kB before, %ld kB after\n",
              bytes / 1e6, messages, text_bytes, ms, bytes / 1e6 / (ms / 1000), rss_before,
              peak_rss_kb());

  t0 = std::chrono::steady_clock::now();
  const auto model = hi::_model_from_file(path);
  std::printf("_model_from_file: %s in %.2f ms\n", model.value_or("<none>").c_str(), ms_since(t0));
}

void bench_ledger(const std::string& base) {
  const std::string mem_dir = base + "/proj/.talvoreen/memory";
  for (int i = 0; i < 20000; ++i) {
    Json r = Json::object();
    // Ten records share each session: i = 1, 2001, ... 18001 all end in 100000000001. The large
    // base keeps the last group at twelve digits. Across those records covered_bytes rises from
    // 1,000 to 18,001,000, with total_bytes 500 ahead each time.
    r["session"] = "3f9c1e2a-0000-4000-8000-" + std::to_string(100000000000 + i % 2000);
    r["path"] = "~/.claude/projects/-p/" + r["session"].get<std::string>() + ".jsonl";
    r["covered_bytes"] = i * 1000;
    r["total_bytes"] = i * 1000 + 500;
    r["text_bytes"] = i * 40;
    r["at"] = "2025-06-01T12:34:56+00:00";
    r["src"] = "backfill";
    hi::_ledger_append(mem_dir, r);
  }
  // The best of a few reads: the ledger is read whole at every call, never cached.
  double best = 1e9;
  size_t sessions = 0;
  for (int round = 0; round < 10; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only the count is kept; the returned ledger is destroyed at the end of this statement, so
    // freeing it is part of the measured time.
    sessions = hi::_read_sessions_ledger(mem_dir).size();
    best = std::min(best, ms_since(t0));
  }
  std::printf("_read_sessions_ledger: 20,000 lines, %zu sessions in %.1f ms\n", sessions, best);
}

}  // namespace

int main() {
  // mkdtemp fills in the X's in place and returns a pointer to this same array, so it must be
  // writable and outlive base.
  char tmpl[] = "/tmp/bench_history_XXXXXX";
  const char* base = ::mkdtemp(tmpl);
  if (base == nullptr) return 1;
  // The walk goes first because peak memory is counted for the whole process: a ledger run before
  // it could raise the baseline and hide what the walk needs.
  bench_walk(base);
  bench_ledger(base);
  std::filesystem::remove_all(base);
  return 0;
}
