// The memory a daemon keeps after a burst of clients, for one daemon or several builds of it in
// turn: each program runs its own daemon over its own copy of a project of many entries with the
// stand-in models; it is warmed, then `clients` clients (one in five sending "remember" of new
// facts, the others "retrieve") run for `seconds`, then the daemon is left alone for `quiet`
// seconds. Its resident memory is printed before the burst, at the end of it and along the quiet
// spell, beside that of a fresh daemon of the same program started on the files the burst left,
// warmed the same way. Each figure is split by where it lives (/proc/<pid>/smaps): the main heap,
// other anonymous memory (blocks the allocator mapped apart, further heaps, thread stacks) and
// file-backed pages (the program and its libraries).
// Usage: bench_daemon_heap [clients] [seconds] [quiet] [entries] [recall_daemon ...]
//        (defaults 64, 20, 15, 10000 and the recall_daemon beside this program)
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

constexpr double kClientTimeout = 120.0;
constexpr int kWarmRetrieves = 20;
constexpr int kTimedRetrieves = 20;

// Resident memory of a process in MB, by where it lives.
struct Resident {
  double total = 0, heap = 0, anon = 0, file = 0;
  double huge = 0;  // of it, on transparent huge pages
  int anon_regions_64mb = 0;  // anonymous regions of 64 MB or more: the allocator's further heaps
};

Resident resident(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string kind;  // of the mapping whose fields follow
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const bool header =
        std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ');
    if (header) {
      unsigned long start = 0, end = 0;
      std::sscanf(line.c_str(), "%lx-%lx", &start, &end);
      const size_t path_at = line.find_first_of("/[");
      const std::string path = path_at == std::string::npos ? "" : line.substr(path_at);
      kind = path == "[heap]"                                  ? "heap"
             : path.empty() || path.starts_with("[stack") ? "anon"
             : path.starts_with("/")                     ? "file"
                                                          : "other";
      if (path.empty() && end - start >= (64ul << 20)) ++r.anon_regions_64mb;
      continue;
    }
    if (line.starts_with("AnonHugePages:")) r.huge += std::atof(line.c_str() + 14) / 1024.0;
    if (!line.starts_with("Rss:")) continue;
    const double mb = std::atof(line.c_str() + 4) / 1024.0;
    r.total += mb;
    if (kind == "heap") r.heap += mb;
    if (kind == "anon") r.anon += mb;
    if (kind == "file") r.file += mb;
  }
  return r;
}

void print_resident(const char* when, const Resident& r) {
  std::printf(
      "  %-31s %5.0f MB   heap %5.0f   other anonymous %4.0f   files %3.0f   (huge pages %4.0f)\n",
      when, r.total, r.heap, r.anon, r.file, r.huge);
}

struct Burst {
  std::atomic<int64_t> retrieves{0}, remembers{0}, failed{0};
};

// One request; false when it got no reply or an error reply.
bool ask(const std::string& sock, const Json& req, const char* ok_key) {
  try {
    const auto reply = talvoreen::json::parse(send(sock, req, kClientTimeout));
    return reply && reply->is_object() && reply->contains(ok_key) && !reply->contains("error");
  } catch (const std::exception&) {
    return false;
  }
}

// One program's daemons over a project of its own.
struct Contender {
  Contender(const std::string& program, int entries)
      : program(program),
        project(entries, standin_dim()),
        retrieve{{"op", "retrieve"},
                 {"root", project.root()},
                 {"query", "why does the daemon socket time out"}} {}

  // A daemon of the program in `dir` (its endpoint, log and model files) on the project's data.
  std::unique_ptr<Daemon> start(const std::string& dir) const {
    std::filesystem::create_directories(dir);
    return std::make_unique<Daemon>(
        dir, DaemonOptions{true, program, {{"TALVOREEN_DATA_DIR", project.root() + "/data"}}});
  }

  // Waits for the first block, then warms the caches; false (with a note) when none comes.
  bool warm(const Daemon& daemon) const {
    if (!daemon.wait_for(retrieve, "{\"block\"")) {
      std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
      return false;
    }
    for (int i = 0; i < kWarmRetrieves; ++i) send(daemon.sock(), retrieve);
    return true;
  }

  double retrieve_median(const Daemon& daemon) const {
    return retrieval_bench::median(time_rounds(daemon.sock(), retrieve, kTimedRetrieves));
  }

  // `clients` clients for `seconds`: one in five remembers new facts, the others retrieve.
  void burst(const Daemon& daemon, int clients, int seconds, Burst& b) const {
    mixed_load(clients, seconds, retrieve, project.root(), [&](const Json& req, bool remembers) {
      const bool answered = ask(daemon.sock(), req, remembers ? "ok" : "block");
      (!answered ? b.failed : remembers ? b.remembers : b.retrieves)++;
    });
  }

  std::string program;
  retrieval_bench::Project project;  // removed after the daemons have stopped
  Json retrieve;
};

int run(const std::string& program, int clients, int seconds, int quiet, int entries) {
  std::printf("%s\n", program.c_str());
  const Contender c(program, entries);
  Resident last;
  {
    const std::unique_ptr<Daemon> daemon = c.start(c.project.root() + "/burst");
    if (!c.warm(*daemon)) return 1;
    const pid_t pid = daemon->pid();
    print_resident("warm, before the burst", resident(pid));
    const double before_ms = c.retrieve_median(*daemon);
    Burst b;
    c.burst(*daemon, clients, seconds, b);
    std::printf("  burst: %lld retrieve and %lld remember answered, %lld failed; load average %s\n",
                static_cast<long long>(b.retrieves.load()),
                static_cast<long long>(b.remembers.load()),
                static_cast<long long>(b.failed.load()), load_average().c_str());
    print_resident("at the end of the burst", resident(pid));
    for (int s = 1; s <= quiet; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (s % 5 != 0 && s != quiet) continue;
      last = resident(pid);
      print_resident(("after " + std::to_string(s) + " s of quiet").c_str(), last);
    }
    std::printf("  peak %.0f MB; anonymous regions of 64 MB or more: %d\n",
                status_mb(pid, "VmHWM"), last.anon_regions_64mb);
    // The heap given back is faulted in again by the next requests: what that costs one.
    const double after_ms = c.retrieve_median(*daemon);
    std::printf("  retrieve median %.1f ms before the burst, %.1f ms after the quiet\n", before_ms,
                after_ms);
  }
  const std::unique_ptr<Daemon> fresh = c.start(c.project.root() + "/fresh");
  if (!c.warm(*fresh)) return 1;
  const Resident f = resident(fresh->pid());
  print_resident("fresh daemon on the same files", f);
  std::printf("  after the quiet: %.2f x the fresh daemon\n\n",
              f.total > 0 ? last.total / f.total : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int quiet = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  const int entries = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10000;
  std::vector<std::string> programs;
  for (int i = 5; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.empty()) programs.push_back(program_beside("recall_daemon"));
  talvoreen::process::ignore_sigpipe();
  std::printf("%d entries, %d clients for %d s (one in five remembering), then %d s of quiet\n\n",
              entries, clients, seconds, quiet);
  int status = 0;
  for (const std::string& program : programs) {
    status |= run(program, clients, seconds, quiet, entries);
  }
  return status;
}
