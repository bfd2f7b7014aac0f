// Round trips over the daemon's socket from fresh client connections, with the stand-in model
// server as the embedding and rerank models: "ping", and "retrieve" over a project of many
// entries with warm caches. Median and 95th percentile of each.
// Usage: bench_daemon_retrieve [entries] [rounds]   (defaults 10000 and 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "platform/ipc.hpp"
#include "retrieval_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvoreen::Json;

constexpr size_t kStandinDim = 64;  // the stand-in's embedding length

double millis_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string send(const std::string& sock, const Json& req) {
  talvoreen::ipc::Socket s = talvoreen::ipc::connect(sock, 30.0);
  s.send_all(talvoreen::json::render_line(req));
  std::string reply;
  for (std::string c = s.recv(65536); !c.empty(); c = s.recv(65536)) reply += c;
  return reply;
}

// Retries while the daemon starts and its embedding model loads.
bool wait_for_block(const std::string& sock, const Json& req) {
  for (int i = 0; i < 1500; ++i) {
    try {
      if (send(sock, req).starts_with("{\"block\"")) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<double> time_rounds(const std::string& sock, const Json& req, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    send(sock, req);
    ms.push_back(millis_since(t0));
  }
  return ms;
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-40s median %8.3f ms   p95 %8.3f ms   (%zu rounds)\n", what, percentile(ms, 0.5),
              percentile(ms, 0.95), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  talvoreen::process::ignore_sigpipe();
  retrieval_bench::Project project(entries, kStandinDim);
  const std::string dir = project.root();
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string sock = dir + "/m.sock";
  std::ofstream(dir + "/embed.gguf") << "gguf";
  std::ofstream(dir + "/rerank.gguf") << "gguf";

  talvoreen::process::SpawnOptions opts;
  opts.env = {{"TALVOREEN_DATA_DIR", dir + "/data"},
              {"TALVOREEN_NO_PARENT_WATCH", "1"},
              {"TALVOREEN_LLM_BIN", (here / "talvoreen-llm-standin").string()},
              {"TALVOREEN_EMBED_GGUF", dir + "/embed.gguf"},
              {"TALVOREEN_RERANK_GGUF", dir + "/rerank.gguf"}};
  opts.output_path = dir + "/daemon.log";
  auto daemon = talvoreen::process::spawn({(here / "recall_daemon").string(), sock}, opts);
  const Json retrieve{{"op", "retrieve"}, {"root", dir}, {"query", "why does the daemon socket time out"}};
  if (!daemon || !wait_for_block(sock, retrieve)) {
    std::fprintf(stderr, "the daemon gave no block (see %s/daemon.log)\n", dir.c_str());
    return 1;
  }
  time_rounds(sock, retrieve, 20);  // warm the caches and the rerank server

  std::printf("%d entries\n", entries);
  report("ping round trip", time_rounds(sock, Json{{"op", "ping"}}, rounds));
  report("retrieve round trip (warm)", time_rounds(sock, retrieve, rounds));

  daemon.child->terminate();
  daemon.child->wait_for(10);
  return 0;
}
