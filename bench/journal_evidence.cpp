// Cost of the journal evidence that prompt retrieval reads, over a journal of 20,000 events: the
// causal and state digests, the relevant events and the event window of the search by meaning.
// Each is timed cold (the journal read and everything derived from it built), warm (nothing
// changed since the last call) and after one appended event (what was derived per record reused).
// The journal reader's own share is timed alone first.
// Prints the median of each over a number of rounds.
//
// Usage: bench_journal_evidence [rounds]   (default: 30)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/ledger_digests.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_recall.hpp"
#include "journal/event_search.hpp"

namespace {

namespace fs = std::filesystem;
namespace ej = talvoreen::event_journal;
using talvoreen::Json;

constexpr int kEvents = 20000;

std::string event_line(int i) {
  char at[32];
  std::snprintf(at, sizeof at, "2025-05-%02dT%02d:%02d:%02d", 1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60);
  const std::string file = "src/pkg" + std::to_string(i % 97) + "/unit" + std::to_string(i % 29) + ".py";
  Json e{{"at", at}, {"tool", "Bash"}, {"ok", i % 5 != 0}, {"tid", "call" + std::to_string(i)}};
  switch (i % 4) {
    case 0: e["ev"] = "file_edit"; e["path"] = "./" + file; e["old"] = "x = " + std::to_string(i % 9); e["new"] = "x = " + std::to_string(i % 11); break;
    case 1: e["ev"] = "test_run"; e["cmd"] = "pytest tests/test_pkg" + std::to_string(i % 31) + ".py"; break;
    case 2: e["ev"] = "command"; e["cmd"] = "make lint TARGET=" + file; e["result"] = "checked " + file; break;
    default: e["ev"] = "file_view"; e["path"] = "./" + file; break;
  }
  return e.dump() + "\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::string base = (fs::temp_directory_path() / "journal-evidence-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  const std::string dir = base + "/proj/.talvoreen/memory";
  fs::create_directories(dir);
  const std::string lpath = ej::ledger_path(dir);
  std::string log;
  for (int i = 0; i < kEvents; ++i) log += event_line(i);
  talvoreen::files::write_whole(lpath, log);

  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"journal reader", [&] { ej::query(dir, {.limit = 1}); }},
      {"causal digest", [&] { talvoreen::daemon::_ledger_causal_digest(dir, "what fixed tests/test_pkg3.py"); }},
      {"state digest", [&] { talvoreen::daemon::_ledger_state_digest(dir, "what is the current state of unit4.py", true); }},
      {"relevant events", [&] { ej::relevant_events(dir, "make lint of pkg12 unit7", 10); }},
      {"event window", [&] { ej::query(dir, {.limit = 1}); talvoreen::event_search::event_window(dir, 4000); }},
  };
  std::printf("events=%d rounds=%d (median ms)\n", kEvents, rounds);
  for (const auto& [name, read] : reads) {
    std::vector<double> cold, warm, grown;
    for (int r = 0; r < rounds; ++r) {
      ej::_clear_ledger_memo();
      talvoreen::files::write_whole(lpath, log);  // a new file: nothing derived before applies
      cold.push_back(time_ms(read));
      warm.push_back(time_ms(read));
      talvoreen::files::append_locked(lpath, event_line(kEvents + r));
      grown.push_back(time_ms(read));
    }
    std::printf("%-16s cold=%8.2f  warm=%8.3f  after one append=%8.2f\n", name, median(cold), median(warm), median(grown));
  }
  fs::remove_all(base);
  return 0;
}
