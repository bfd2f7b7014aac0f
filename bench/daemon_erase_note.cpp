// An erase against a real daemon whose memory directory holds the note (`.erasing`) of many erases
// a stop cut short after their log rewrite: each noted id still has a vector, a use line and a
// graph edge to finish. The erase finishes the note first and then erases its own entry; its time
// is printed for notes of 1,000 to 20,000 ids (one erase each, on a fresh copy), without models.
// With --before (which may be given more than once), each figure is taken for that recall_daemon
// too (say, one built from the tree before a change), in the same run, over its own copy.
// Usage: bench_daemon_erase_note [--before <recall_daemon>] [noted ids...]
//        (default: 1000 5000 10000 20000)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"
#include "store/embedding_shelf.hpp"

namespace {

using namespace daemon_bench;

std::string noted_id(int n) { return numbered_id(0xe7a0000, n); }

// A project whose memory holds one entry to erase and the note of `noted` erases to finish.
void write_project(const std::string& root, int noted) {
  const std::string dir = root + "/.talvoreen/memory";
  fs::create_directories(dir);
  std::ofstream(dir + "/memory.jsonl")
      << talvoreen::json::render(Json{{"id", "0123456789ab"},
                                      {"type", "semantic"},
                                      {"text", "Builds run with ninja"},
                                      {"tags", Json::array()},
                                      {"created_at", "2026-01-01T00:00:00+00:00"},
                                      {"valid_from", "2026-01-01T00:00:00+00:00"},
                                      {"valid_to", nullptr},
                                      {"supersedes", nullptr},
                                      {"salience", 0.7},
                                      {"pinned", false}})
      << "\n";
  std::ofstream note(dir + "/.erasing");
  std::ofstream uses(dir + "/uses.jsonl");
  std::ofstream graph(dir + "/graph.jsonl");
  talvoreen::embedding_shelf::IdVectors vectors;
  for (int n = 0; n < noted; ++n) {
    const std::string id = noted_id(n);
    note << id << "\n";
    uses << talvoreen::json::render(Json{{"use", id}, {"at", "2026-01-02T00:00:00+00:00"}}) << "\n";
    graph << talvoreen::json::render(Json{{"src", "a"}, {"rel", "r"}, {"dst", "b" + std::to_string(n)}, {"fact_id", id}})
          << "\n";
    vectors.emplace_back(id, std::vector<double>(8, 0.5));
  }
  talvoreen::embedding_shelf::_append_embed_vectors(dir, vectors);
}

struct Contender {
  std::string label;
  std::string program;  // "" for the daemon beside the benchmark
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Contender> contenders = {{"this tree", ""}};
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--before" && i + 1 < argc) {
      contenders.push_back({contenders.size() == 1 ? "before" : "before " + std::to_string(contenders.size()), argv[++i]});
      continue;
    }
    sizes.push_back(std::max(1, std::atoi(arg.c_str())));
  }
  if (sizes.empty()) sizes = {1000, 5000, 10000, 20000};
  std::printf("an erase while the note holds that many erases to finish, no models; load average: %s\n",
              load_average().c_str());
  for (const int noted : sizes) {
    for (const Contender& c : contenders) {
      const std::string dir = fs::temp_directory_path() / ("erase-note-" + std::to_string(::getpid()));
      fs::remove_all(dir);
      fs::create_directories(dir);
      write_project(dir + "/proj", noted);
      double ms = -1;
      std::string reply;
      {
        const Daemon daemon(dir, DaemonOptions{false, c.program, {}});
        if (!daemon.wait_for(Json{{"op", "ping"}}, "{")) {
          std::fprintf(stderr, "%s: the daemon did not answer (see %s)\n", c.label.c_str(), daemon.log_path().c_str());
          return 1;
        }
        const auto t0 = Clock::now();
        reply = send(daemon.sock(), Json{{"op", "erase"}, {"root", dir + "/proj"}, {"id", "0123456789ab"}},
                     kLongReply);
        ms = millis_since(t0);
      }
      const bool left = fs::exists(dir + "/proj/.talvoreen/memory/.erasing");
      std::printf("  %-10s %6d noted   erase %10.1f ms   %s%s\n", c.label.c_str(), noted, ms,
                  reply.substr(0, reply.find('\n')).c_str(), left ? "   (a note is left)" : "");
      std::fflush(stdout);
      fs::remove_all(dir);
    }
  }
  return 0;
}
