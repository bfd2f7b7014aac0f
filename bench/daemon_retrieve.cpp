// Round trips over the daemon's socket from fresh client connections, with the stand-in model
// server as the embedding and rerank models: "ping", and "retrieve" over a project of many
// entries with warm caches. Median and 95th percentile of each.
// Usage: bench_daemon_retrieve [entries] [rounds]   (defaults 10000 and 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"

using namespace daemon_bench;

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  talvoreen::process::ignore_sigpipe();
  const RetrievalSetup setup(entries);
  if (!setup.ready()) return 1;
  const std::string& sock = setup.daemon.sock();

  std::printf("%d entries\n", entries);
  report("ping round trip", time_rounds(sock, Json{{"op", "ping"}}, rounds));
  report("retrieve round trip (warm)", time_rounds(sock, setup.retrieve, rounds));
  return 0;
}
