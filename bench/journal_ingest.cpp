// Journal ingest and read-back figures: a generated 50 MB transcript ingested as a past session,
// and a 20,000-event journal read cold, from the memo, and incrementally after a few appends.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace ej = talvoreen::event_journal;
using talvoreen::Json;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string stamp(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-03-%02dT%02d:%02d:%02d.%03dZ", 1 + (i / 86400) % 28,
                (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000);
  return buf;
}

// One assistant line with a tool call of a kind picked by `i`, and the user line with its result.
std::string turn(int i, const std::string& root, const std::string& output) {
  const std::string id = "toolu_" + std::to_string(i);
  Json input;
  std::string name;
  switch (i % 6) {
    case 0: name = "Bash", input = {{"command", "cd " + root + " && pytest -q tests/test_" + std::to_string(i % 97) + ".py"}}; break;
    case 1: name = "Read", input = {{"file_path", root + "/src/module_" + std::to_string(i % 211) + ".py"}}; break;
    case 2:
      name = "Edit";
      input = {{"file_path", root + "/src/module_" + std::to_string(i % 211) + ".py"},
               {"old_string", "    value = compute(" + std::to_string(i) + ")\n    return value\n"},
               {"new_string", "    value = compute(" + std::to_string(i + 1) + ")\n    return value or 0\n"}};
      break;
    case 3: name = "Grep", input = {{"pattern", "def handler_" + std::to_string(i % 50)}, {"path", root + "/src"}}; break;
    case 4: name = "Bash", input = {{"command", "git -C " + root + " status --short"}}; break;
    default: name = "mcp__git__log", input = {{"path", root}}; break;
  }
  const Json call{{"type", "assistant"},
                  {"timestamp", stamp(i)},
                  {"message", {{"role", "assistant"},
                               {"content", Json::array({Json{{"type", "text"}, {"text", "Next step."}},
                                                        Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}};
  const Json res{{"type", "user"},
                 {"message", {{"role", "user"},
                              {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id},
                                                            {"is_error", i % 9 == 0}, {"content", output}}})}}}};
  return talvoreen::json::render_line(call) + talvoreen::json::render_line(res);
}

void bench_ingest(const std::string& base) {
  const std::string root = base + "/proj";
  const std::string mem_dir = root + "/.talvoreen/memory";
  const std::string transcript = base + "/session.jsonl";
  const std::string output(1800, 'o');
  size_t bytes = 0;
  int calls = 0;
  {
    std::ofstream out(transcript, std::ios::binary);
    while (bytes < 50u * 1000 * 1000) {
      const std::string t = turn(calls++, root, output);
      out << t;
      bytes += t.size();
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t n = ej::ingest_file(mem_dir, transcript);
  const double ms = ms_since(t0);
  std::printf("ingest_file: %.1f MB transcript, %d calls -> %lld lines appended in %.0f ms (%.1f MB/s)\n",
              bytes / 1e6, calls, static_cast<long long>(n), ms, bytes / 1e6 / (ms / 1000));

  const auto t1 = std::chrono::steady_clock::now();
  const int64_t again = ej::ingest_file(mem_dir, transcript);
  std::printf("ingest_file again (all known from the journal tail): %lld lines in %.0f ms\n",
              static_cast<long long>(again), ms_since(t1));
}

void bench_read(const std::string& base) {
  const std::string root = base + "/proj2";
  const std::string mem_dir = root + "/.talvoreen/memory";
  std::filesystem::create_directories(mem_dir);
  const std::string lpath = ej::ledger_path(mem_dir);
  {
    // 20,000 events, the first 2,000 written twice (once before their outcome was known).
    std::ofstream out(lpath, std::ios::binary);
    for (int i = 0; i < 20000; ++i) {
      std::vector<Json> events = ej::parse_events(turn(i, root, "ok"), true, root);
      if (i < 2000) {
        Json pending = events[0];
        pending["ok"] = nullptr;
        out << talvoreen::json::render_line(pending);
      }
      out << talvoreen::json::render_line(events[0]);
    }
  }
  std::printf("journal: %.1f MB, 20000 events\n", std::filesystem::file_size(lpath) / 1e6);

  ej::_clear_ledger_memo();
  auto t0 = std::chrono::steady_clock::now();
  auto cold = ej::_parsed_ledger(lpath);
  std::printf("cold read: %zu events (%zu durable) in %.1f ms\n", cold->all.size(),
              cold->durable.size(), ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ej::_parsed_ledger(lpath);
  std::printf("memo hit: %.2f us per call\n", ms_since(t0));

  std::string more;
  for (int i = 20000; i < 20005; ++i) more += turn(i, root, "ok");
  ej::ingest_raw(mem_dir, more, true);
  t0 = std::chrono::steady_clock::now();
  auto grown = ej::_parsed_ledger(lpath);
  std::printf("incremental read after appending 5 events: %zu events in %.1f ms\n",
              grown->all.size(), ms_since(t0));

  ej::_clear_ledger_memo();
  t0 = std::chrono::steady_clock::now();
  grown = ej::_parsed_ledger(lpath);
  std::printf("cold read of the grown journal: %.1f ms\n", ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  const auto q = ej::query(mem_dir, {.file = root + "/src/module_7.py", .limit = 1000000});
  std::printf("query by file over the memoised journal: %zu events in %.1f ms\n", q.events.size(),
              ms_since(t0));

  t0 = std::chrono::steady_clock::now();
  const int64_t saved = ej::rewrite_ledger(mem_dir);
  std::printf("compaction: %lld bytes saved in %.1f ms\n", static_cast<long long>(saved), ms_since(t0));
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  bench_ingest(tmpl);
  bench_read(tmpl);
  std::filesystem::remove_all(tmpl);
  return 0;
}
