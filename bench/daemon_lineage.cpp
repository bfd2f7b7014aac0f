// A remember by subject against a real daemon whose project log holds a long line of versions of
// that subject, without models (the cost is in following the line, not in any model call):
//   - "forgotten line": the subject's versions each replace the one before, as revisions do, and
//     the last one was forgotten, so no version is current: the remember follows the line to find
//     one. Each round remembers a new version and forgets it again (not timed), so every round
//     meets a line with none current, one version longer;
//   - "current versions": that many current entries share the subject, and one remember replaces
//     them all (one round on a fresh project).
// With --before (which may be given more than once), each figure is taken for that recall_daemon
// too (say, one built from the tree before a change), in the same run, over its own copy of the
// same log; the rounds alternate between the daemons.
// Usage: bench_daemon_lineage [--before <recall_daemon>] [rounds] [lengths...]
//        (defaults: 5 rounds; lengths 1000 2000 4000 6000 10000)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

std::string id_of(int n) { return numbered_id(0x5ab0000, n); }

Json version(int n, const std::string& subject, const Json& supersedes, bool current) {
  return Json{{"id", id_of(n)},
              {"type", "semantic"},
              {"text", "The build uses " + std::to_string(n) + " parallel jobs"},
              {"tags", Json::array({subject})},
              {"created_at", "2026-01-01T00:00:00+00:00"},
              {"valid_from", "2026-01-01T00:00:00+00:00"},
              {"valid_to", current ? Json(nullptr) : Json("2026-01-02T00:00:00+00:00")},
              {"supersedes", supersedes},
              {"salience", 0.7},
              {"pinned", false},
              {"provenance", {{"source", "agent-tool"}}},
              {"subject", subject}};
}

// The project log of one case: `length` versions of the subject "build jobs".
void write_log(const std::string& root, bool line, int length) {
  const std::string dir = root + "/.talvoreen/memory";
  fs::create_directories(dir);
  std::ofstream out(dir + "/memory.jsonl");
  for (int n = 0; n < length; ++n) {
    if (!line) {
      out << talvoreen::json::render(version(n, "build jobs", nullptr, true)) << "\n";
      continue;
    }
    // Each version replaces the one before it, as a revision writes it; the last one is forgotten.
    out << talvoreen::json::render(version(n, "build jobs", n == 0 ? Json(nullptr) : Json(id_of(n - 1)), false))
        << "\n";
  }
}

struct Contender {
  std::string label;
  std::string program;  // "" for the daemon beside the benchmark
  std::string dir;
  std::unique_ptr<Daemon> daemon;
  std::vector<double> ms;
};

std::string root_of(const Contender& c) { return c.dir + "/proj"; }

// One timed remember by the subject; the id it stored ("" for none).
std::string remember(Contender& c, int round) {
  const Json req{{"op", "remember"},
                 {"root", root_of(c)},
                 {"subject", "build jobs"},
                 {"text", "The build now uses " + std::to_string(100000 + round) + " parallel jobs"}};
  const auto t0 = Clock::now();
  const std::string reply = send(c.daemon->sock(), req, kLongReply);
  c.ms.push_back(millis_since(t0));
  const auto parsed = talvoreen::json::parse(reply);
  if (!parsed || !parsed->is_object() || !parsed->value("id", Json()).is_string()) {
    std::fprintf(stderr, "%s: remember answered %s\n", c.label.c_str(), reply.c_str());
    return "";
  }
  return (*parsed)["id"].get<std::string>();
}

void run_case(std::vector<Contender>& contenders, bool line, int length, int rounds) {
  for (Contender& c : contenders) {
    c.dir = fs::temp_directory_path() / ("lineage-" + std::to_string(::getpid()) + "-" + c.label);
    fs::remove_all(c.dir);
    fs::create_directories(c.dir);
    write_log(root_of(c), line, length);
    c.daemon = std::make_unique<Daemon>(c.dir, DaemonOptions{false, c.program, {}});
    if (!c.daemon->wait_for(Json{{"op", "ping"}}, "{")) {
      std::fprintf(stderr, "%s: the daemon did not answer (see %s)\n", c.label.c_str(), c.daemon->log_path().c_str());
      std::exit(1);
    }
    c.ms.clear();
  }
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : contenders) {
      const std::string id = remember(c, r);
      // The new version is forgotten again, so that the next round meets a line with none current.
      if (line && !id.empty()) send(c.daemon->sock(), Json{{"op", "forget"}, {"root", root_of(c)}, {"id", id}});
    }
  }
  for (Contender& c : contenders) {
    std::printf("  %-16s %-18s %6d versions   median %9.1f ms   max %9.1f ms   (%zu rounds)\n", c.label.c_str(),
                line ? "forgotten line" : "current versions", length, percentile(c.ms, 0.5),
                percentile(c.ms, 1.0), c.ms.size());
    c.daemon.reset();
    fs::remove_all(c.dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Contender> contenders;
  contenders.push_back({"this tree", "", "", nullptr, {}});
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--before" && i + 1 < argc) {
      const std::string label = contenders.size() == 1 ? "before" : "before " + std::to_string(contenders.size());
      contenders.push_back({label, argv[++i], "", nullptr, {}});
      continue;
    }
    rest.push_back(arg);
  }
  const int rounds = rest.empty() ? 5 : std::max(1, std::atoi(rest[0].c_str()));
  std::vector<int> lengths;
  for (size_t i = 1; i < rest.size(); ++i) lengths.push_back(std::max(1, std::atoi(rest[i].c_str())));
  if (lengths.empty()) lengths = {1000, 2000, 4000, 6000, 10000};

  std::printf("remember by subject over a long line of versions, no models; load average: %s\n",
              load_average().c_str());
  for (const int n : lengths) run_case(contenders, true, n, rounds);
  for (const int n : lengths) run_case(contenders, false, n, 1);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
