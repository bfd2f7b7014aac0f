// "list" and "all" over the daemon's socket at a large memory, for one daemon or several builds of
// it side by side: each program given runs as its own daemon over the same project, and the
// requests alternate between them round by round, so that the machine's load falls on each alike.
// A round sends a batch of requests at once (one connection each) and times the whole batch.
// Usage: bench_daemon_listing [entries] [rounds] [batch] [recall_daemon ...]
//        (defaults 20000, 20, 4 and the recall_daemon beside this program)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

struct Contender {
  std::string program;
  std::string dir;
  std::unique_ptr<Daemon> daemon;
  std::vector<double> list_ms, all_ms;
  size_t list_bytes = 0, all_bytes = 0;
};

// The milliseconds of `batch` requests sent at once, each on its own connection.
double time_batch(const std::string& sock, const Json& req, int batch) {
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < batch; ++i) threads.emplace_back([&] { send(sock, req, 300.0); });
  for (std::thread& t : threads) t.join();
  return millis_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;
  talvoreen::process::ignore_sigpipe();
  std::vector<std::string> programs;
  const int batch = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  for (int i = 4; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.empty()) programs.push_back(program_beside("recall_daemon"));

  const retrieval_bench::Project project(entries, 0);
  const Json list{{"op", "list"}, {"root", project.root()}};
  const Json all{{"op", "all"}, {"root", project.root()}};
  std::vector<Contender> contenders(programs.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    Contender& c = contenders[i];
    c.program = programs[i];
    c.dir = project.root() + "/daemon" + std::to_string(i);
    std::filesystem::create_directories(c.dir);
    c.daemon = std::make_unique<Daemon>(c.dir, DaemonOptions{false, c.program, {}});
    if (!c.daemon->wait_for(list, "{\"entries\"")) {
      std::fprintf(stderr, "%s gave no list (see %s)\n", c.program.c_str(), c.daemon->log_path().c_str());
      return 1;
    }
    // Warm: the log read, and the heap grown to what the replies take.
    for (int k = 0; k < 3; ++k) {
      c.list_bytes = send(c.daemon->sock(), list, 120.0).size();
      c.all_bytes = send(c.daemon->sock(), all, 120.0).size();
    }
  }
  std::printf("%d entries, %d rounds of %d requests at once, alternating; load average before: %s\n",
              entries, rounds, batch, load_average().c_str());
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : contenders) {
      c.list_ms.push_back(time_batch(c.daemon->sock(), list, batch));
      c.all_ms.push_back(time_batch(c.daemon->sock(), all, batch));
    }
  }
  for (const Contender& c : contenders) {
    std::printf("%s (replies of %zu and %zu bytes), RSS %.0f MB\n", c.program.c_str(), c.list_bytes,
                c.all_bytes, status_mb(c.daemon->pid(), "VmRSS"));
    report("  list", c.list_ms, 10);
    report("  all", c.all_ms, 10);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
