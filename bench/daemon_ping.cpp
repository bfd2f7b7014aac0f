// Round trip of a "ping" over the daemon's socket from a fresh client connection, beside a bare
// connect-and-close of the same socket in the same run: median and 95th percentile of each.
// The daemon is the recall_daemon program beside this one, run on a temporary data root.
// Usage: bench_daemon_ping [rounds]   (default 3000)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

double micros_since(Clock::time_point t0) { return 1000.0 * millis_since(t0); }

void report_us(const char* what, const std::vector<double>& us) {
  std::printf("%-34s median %8.1f us   p95 %8.1f us   (%zu rounds)\n", what, percentile(us, 0.5),
              percentile(us, 0.95), us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;
  talvoreen::process::ignore_sigpipe();
  std::string dir = (fs::temp_directory_path() / "daemon-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const Json ping{{"op", "ping"}};
  int status = 0;
  {
    Daemon daemon(dir, /*with_models=*/false);
    if (daemon.wait_for(ping, "{\"ok\": true")) {
      for (int i = 0; i < 200; ++i) send(daemon.sock(), ping, 5.0);  // warm
      std::vector<double> bare, round_trip;
      for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        { talvoreen::ipc::Socket s = talvoreen::ipc::connect(daemon.sock(), 5.0); }
        bare.push_back(micros_since(t0));
        t0 = Clock::now();
        send(daemon.sock(), ping, 5.0);
        round_trip.push_back(micros_since(t0));
      }
      report_us("connect and close", bare);
      report_us("ping round trip (fresh connection)", round_trip);
    } else {
      std::fprintf(stderr, "the daemon did not start (see %s)\n", daemon.log_path().c_str());
      status = 1;
    }
  }
  fs::remove_all(dir);
  return status;
}
