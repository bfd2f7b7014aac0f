// Journal ingest and read-back figures: generated transcripts ingested as past sessions (one of
// short tool results, one dominated by long ones), and a 20,000-event journal read cold, from the
// memo, and incrementally after a few appends.
//
//   bench_journal_ingest [ingest|long|read]...   (all three when none is named)
//   BENCH_KEEP=1 keeps the generated files, for profiling.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace ej = talvoreen::event_journal;
using talvoreen::Json;

namespace {

// The steady clock never jumps with wall-clock changes, so a span cannot come out negative;
// fractional milliseconds keep short spans measurable.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Treats `i` as seconds from the start of the month, with `i % 1000` as the milliseconds: 3661
// gives 2025-03-01T01:01:01.661Z. The day wraps after 28, so it stays a valid date however large
// `i` gets.
std::string stamp(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-03-%02dT%02d:%02d:%02d.%03dZ", 1 + (i / 86400) % 28,
                (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000);
  return buf;
}

// The input of a tool call of a kind picked by `i`.
void tool_input(int i, const std::string& root, std::string& name, Json& input) {
  // The kind repeats every 6 calls and the module number every 211, so reads and edits meet on the
  // same files: call 7 reads module_7.py and call 218 edits it. The by-file query in bench_read
  // relies on this.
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
}

// The fields an agent host writes around every message.
void envelope(Json& line, int i, const std::string& root) {
  // Adding `i` to a twelve-digit base keeps the last group of the id at twelve digits, so call 5
  // ends in 100000000005. The literal is too large for an int, so the sum is done in a wider type.
  line["parentUuid"] = "5f0c2a4e-0000-4000-8000-" + std::to_string(100000000000 + i);
  line["isSidechain"] = false;
  line["userType"] = "external";
  line["cwd"] = root;
  line["sessionId"] = "9d3e1c7a-1111-4222-8333-444455556666";
  line["version"] = "1.0.0";
  line["gitBranch"] = "main";
}

// One assistant line with a tool call, and the user line with its result `output`. With
// `host_fields` the lines carry what a real agent host adds (envelope fields, the result echoed
// in "toolUseResult").
std::string turn(int i, const std::string& root, const std::string& output, bool host_fields = false) {
  // Both lines carry this id, which is what ties the result to its call. It is derived from `i`,
  // so turns with different numbers never share one.
  const std::string id = "toolu_" + std::to_string(i);
  std::string name;
  Json input;
  tool_input(i, root, name, input);
  Json call{{"type", "assistant"},
            {"timestamp", stamp(i)},
            {"message", {{"role", "assistant"},
                         {"content", Json::array({Json{{"type", "text"}, {"text", "Next step."}},
                                                  Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}};
  // Every ninth result is an error (0, 9, 18 and so on), so the journal gets both outcomes. Only
  // the call line above has a timestamp.
  Json res{{"type", "user"},
           {"message", {{"role", "user"},
                        {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id},
                                                      {"is_error", i % 9 == 0}, {"content", output}}})}}}};
  if (host_fields) {
    envelope(call, i, root);
    envelope(res, i, root);
    res["toolUseResult"] = {{"stdout", output}, {"stderr", ""}, {"interrupted", false}};
  }
  // The two lines are joined without a separator, so the line break has to come from render_line.
  return talvoreen::json::render_line(call) + talvoreen::json::render_line(res);
}

// Tool output as real sessions hold it: source text with quotes, tabs, line breaks and some
// non-ASCII characters, about `bytes` long.
std::string long_output(int i, size_t bytes) {
  std::string out;
  int line = 0;
  // Stops at the first whole line that reaches `bytes`, so the text may run over by part of a
  // line. Adding `i` to the line number makes successive turns start with a different kind of
  // line. Quotes, tabs, backslashes and line breaks need escapes in JSON, so the transcript grows
  // by more than `bytes`.
  while (out.size() < bytes) {
    out += "    " + std::to_string(++line) + "\t";
    switch ((i + line) % 4) {
      case 0: out += "def handler_" + std::to_string(line) + "(request: \"Request\") -> dict:\n"; break;
      case 1: out += "    return {\"status\": \"ok\", \"items\": items[:10]}  # → résumé\n"; break;
      case 2: out += "    log.debug('path %s', \"C:\\\\tmp\\\\x\")\n"; break;
      default: out += "    assert value == expected, f\"{value!r} ≠ {expected!r}\"\n"; break;
    }
  }
  return out;
}

struct Transcript {
  size_t bytes = 0;
  int calls = 0;
};

// Appends whole turns until `target` bytes are reached, so the file may exceed it by part of one
// turn. `calls` serves as both the count and the number of the next turn, starting at 0. The
// stream closes on return, so the caller finds a complete file.
Transcript write_transcript(const std::string& path, size_t target,
                            const std::function<std::string(int)>& make_turn) {
  Transcript t;
  std::ofstream out(path, std::ios::binary);
  while (t.bytes < target) {
    const std::string s = make_turn(t.calls++);
    out << s;
    t.bytes += s.size();
  }
  return t;
}

// Ingests the same file twice into the same memory directory. The order matters: the first pass
// fills the journal that lets the second skip known calls. Rates use 1 MB = 1,000,000 bytes, so 50
// MB in 500 ms prints as 100 MB/s.
void ingest_twice(const std::string& label, const std::string& mem_dir, const std::string& path,
                  const Transcript& t) {
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t n = ej::ingest_file(mem_dir, path);
  const double ms = ms_since(t0);
  std::printf("%s: %.1f MB transcript, %d calls -> %lld lines appended in %.0f ms (%.1f MB/s)\n",
              label.c_str(), t.bytes / 1e6, t.calls, static_cast<long long>(n), ms,
              t.bytes / 1e6 / (ms / 1000));
  const auto t1 = std::chrono::steady_clock::now();
  const int64_t again = ej::ingest_file(mem_dir, path);
  const double ms_again = ms_since(t1);
  std::printf("%s again (calls known from the journal tail skipped): %lld lines in %.0f ms (%.1f MB/s)\n",
              label.c_str(), static_cast<long long>(again), ms_again,
              t.bytes / 1e6 / (ms_again / 1000));
}

void bench_ingest(const std::string& base) {
  const std::string root = base + "/proj";
  const std::string transcript = base + "/session.jsonl";
  const std::string output(1800, 'o');
  const Transcript t = write_transcript(transcript, 50u * 1000 * 1000,
                                        [&](int i) { return turn(i, root, output); });
  ingest_twice("ingest_file", root + "/.talvoreen/memory", transcript, t);
}

void bench_ingest_long_results(const std::string& base) {
  const std::string root = base + "/proj-long";
  const std::string transcript = base + "/session-long.jsonl";
  // Results of 4 KB to 60 KB, echoed once more in the host's "toolUseResult" as real sessions do.
  const Transcript t = write_transcript(transcript, 50u * 1000 * 1000, [&](int i) {
    // Sizes cycle through 15 steps: call 0 asks for 4,000 bytes, call 14 for 60,000, and call 15
    // for 4,000 again. The average is 32,000, written twice per turn, so fewer than 800 calls fill
    // the 50 MB.
    return turn(i, root, long_output(i, 4000 + static_cast<size_t>(i % 15) * 4000), true);
  });
  ingest_twice("ingest_file, long tool results", root + "/.talvoreen/memory", transcript, t);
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
      // Each turn holds one tool call, so only the first parsed event is used.
      std::vector<Json> events = ej::parse_events(turn(i, root, "ok"), true, root);
      if (i < 2000) {
        // The copy differs from the final event only in its null `ok` and is written just before
        // it, so the file has 22,000 lines for 20,000 events.
        Json pending = events[0];
        pending["ok"] = nullptr;
        out << talvoreen::json::render_line(pending);
      }
      out << talvoreen::json::render_line(events[0]);
    }
  }
  // The stream was closed at the end of the block above, so the size covers everything written.
  std::printf("journal: %.1f MB, 20000 events\n", std::filesystem::file_size(lpath) / 1e6);

  double best = 1e9;
  std::shared_ptr<const ej::ParsedLedger> cold;
  for (int round = 0; round < 5; ++round) {
    // Without this, rounds two to five could be answered from the memo, and the best time would no
    // longer be that of a parse.
    ej::_clear_ledger_memo();
    cold.reset();  // freeing the previous parse is not part of the read
    const auto t0 = std::chrono::steady_clock::now();
    cold = ej::_parsed_ledger(lpath);
    best = std::min(best, ms_since(t0));
  }
  std::printf("cold read: %zu events (%zu durable) in %.1f ms (best of 5)\n", cold->all.size(),
              cold->durable.size(), best);

  // The last cold round left the memo filled. A total in milliseconds over 1,000 calls equals
  // microseconds per call, so 2.5 ms prints as 2.50 us.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) ej::_parsed_ledger(lpath);
  std::printf("memo hit: %.2f us per call\n", ms_since(t0));

  // Numbering goes on from 20000, so these calls have new ids. The memo must not be cleared here,
  // since the next read is meant to build on it; the ingest itself stays outside the timed span.
  std::string more;
  for (int i = 20000; i < 20005; ++i) more += turn(i, root, "ok");
  ej::ingest_raw(mem_dir, more, true);
  t0 = std::chrono::steady_clock::now();
  auto grown = ej::_parsed_ledger(lpath);
  std::printf("incremental read after appending 5 events: %zu events in %.1f ms\n",
              grown->all.size(), ms_since(t0));

  // Both handles are dropped before the clock starts, so this time can be compared with the
  // incremental read above.
  ej::_clear_ledger_memo();
  cold.reset();
  grown.reset();
  t0 = std::chrono::steady_clock::now();
  grown = ej::_parsed_ledger(lpath);
  std::printf("cold read of the grown journal: %.1f ms\n", ms_since(t0));

  // The limit is far above the 20,005 events, so it cannot cut the result short.
  t0 = std::chrono::steady_clock::now();
  const auto q = ej::query(mem_dir, {.file = root + "/src/module_7.py", .limit = 1000000});
  std::printf("query by file over the memoised journal: %zu events in %.1f ms\n", q.events.size(),
              ms_since(t0));

  // Runs last because it rewrites the journal that the reads above measure.
  t0 = std::chrono::steady_clock::now();
  const int64_t saved = ej::rewrite_ledger(mem_dir);
  std::printf("compaction: %lld bytes saved in %.1f ms\n", static_cast<long long>(saved), ms_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> phases(argv + 1, argv + argc);
  if (phases.empty()) phases = {"ingest", "long", "read"};
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real directory name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  // Phases run in the order given and share one base directory, but each uses its own project
  // below it, so none reads another's journal. An unknown name is reported and skipped without
  // changing the exit code.
  for (const std::string& phase : phases) {
    if (phase == "ingest") bench_ingest(tmpl);
    else if (phase == "long") bench_ingest_long_results(tmpl);
    else if (phase == "read") bench_read(tmpl);
    else std::fprintf(stderr, "unknown phase %s (ingest, long, read)\n", phase.c_str());
  }
  // Only the variable's presence counts, so BENCH_KEEP=0 keeps the files too.
  if (std::getenv("BENCH_KEEP")) {
    std::printf("kept %s\n", tmpl.c_str());
  } else {
    std::filesystem::remove_all(tmpl);
  }
  return 0;
}
