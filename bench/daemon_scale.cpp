// The daemon at a large memory, over its socket with the stand-in models: its resident memory
// (peak and after warm-up), the medians of "retrieve", "briefing" and "search", the time from
// its start to the first answered "retrieve" block, and the store's first load in a fresh process
// beside Python's json.loads of the same lines (each value dropped, and all values kept), all in
// one run with the load average beside them.
// Usage: bench_daemon_scale [entries] [rounds]   (defaults 100000 and 200)
//        bench_daemon_scale --load <memory.jsonl>   (one timed first load, printed in ms)
//        bench_daemon_scale --load-as-daemon <memory.jsonl>   (the same in a process started as
//                                                              recall_daemon starts itself)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"
#include "platform/heap_pages.hpp"
#include "store/fact_vault.hpp"

namespace {

using namespace daemon_bench;
namespace fv = talvoreen::fact_vault;

// One first load in this fresh process.
int time_one_load(const std::string& path) {
  const auto t0 = Clock::now();
  const auto entries = fv::load_entries(path);
  std::printf("%.1f %zu\n", millis_since(t0), entries->size());
  return 0;
}

// The median of three first loads, each in a fresh process: "<ms> <entries>".
std::string fresh_loads(const std::vector<std::string>& argv) {
  std::vector<double> ms;
  std::string last;
  for (int i = 0; i < 3; ++i) {
    const auto r = talvoreen::process::run(argv);
    if (!r.succeeded()) return "failed: " + r.err;
    last = r.out;
    ms.push_back(std::atof(r.out.c_str()));
  }
  const size_t space = last.find(' ');
  char median[32];
  std::snprintf(median, sizeof median, "%.1f ms, ", percentile(ms, 0.5));
  return median +
         (space == std::string::npos ? std::string("?") : last.substr(space + 1, last.find('\n') - space - 1)) +
         " values";
}

// With a second argument every value is kept, as a load that serves readers keeps it; without,
// each line's value is dropped and its memory reused, so the heap never grows.
const char* const kPythonLoad =
    "import json, sys, time\n"
    "keep = len(sys.argv) > 2\n"
    "t0 = time.perf_counter()\n"
    "n, kept = 0, []\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    for line in f:\n"
    "        try:\n"
    "            value = json.loads(line); n += 1\n"
    "            if keep: kept.append(value)\n"
    "        except ValueError:\n"
    "            pass\n"
    "print('%.1f %d' % ((time.perf_counter() - t0) * 1000, n))\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") return time_one_load(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--load-as-daemon") {
    talvoreen::heap_pages::start_with_huge_pages(argv);  // as recall_daemon starts
    return time_one_load(argv[2]);
  }
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  talvoreen::process::ignore_sigpipe();

  const retrieval_bench::Project project(entries, standin_dim());
  const Json retrieve{{"op", "retrieve"}, {"root", project.root()},
                      {"query", "why does the daemon socket time out"}};
  const Json briefing{{"op", "briefing"}, {"root", project.root()}};
  const Json search{{"op", "search"}, {"root", project.root()}, {"query", "flaky pytest timeout"}};
  std::printf("%d entries, %d rounds; load average before: %s\n", entries, rounds,
              load_average().c_str());

  const std::string log = fv::jsonl_path(project.dir());
  std::printf("store first load, fresh process (median of 3): %s\n",
              fresh_loads({program_beside("bench_daemon_scale"), "--load", log}).c_str());
  std::printf("store first load, fresh process started as the daemon starts (median of 3): %s\n",
              fresh_loads({program_beside("bench_daemon_scale"), "--load-as-daemon", log}).c_str());
  std::printf("python3 json.loads of the same lines (median of 3): %s\n",
              fresh_loads({"python3", "-c", kPythonLoad, log}).c_str());
  std::printf("python3 json.loads of the same lines, values kept (median of 3): %s\n",
              fresh_loads({"python3", "-c", kPythonLoad, log, "keep"}).c_str());

  const auto t0 = Clock::now();
  const Daemon daemon(project.root(), /*with_models=*/true);
  if (!daemon.wait_for(retrieve, "{\"block\"")) {
    std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
    return 1;
  }
  std::printf("start to first retrieve block: %.0f ms\n", millis_since(t0));
  const std::string& sock = daemon.sock();
  for (const Json* req : {&retrieve, &briefing, &search}) {
    for (int i = 0; i < 10; ++i) send(sock, *req);
    // The start of each reply, so a figure of an error reply shows as one.
    std::printf("%s -> %.70s...\n", (*req)["op"].get<std::string>().c_str(), send(sock, *req).c_str());
  }
  std::printf("daemon RSS after warm-up: %.0f MB (peak %.0f MB)\n", status_mb(daemon.pid(), "VmRSS"),
              status_mb(daemon.pid(), "VmHWM"));
  report("retrieve (warm)", time_rounds(sock, retrieve, rounds), 28);
  report("briefing (warm)", time_rounds(sock, briefing, rounds), 28);
  report("search (warm)", time_rounds(sock, search, rounds), 28);
  std::printf("daemon RSS at the end: %.0f MB (peak %.0f MB); load average after: %s\n",
              status_mb(daemon.pid(), "VmRSS"), status_mb(daemon.pid(), "VmHWM"),
              load_average().c_str());
  return 0;
}
