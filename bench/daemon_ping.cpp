// Round trip of a "ping" over the daemon's socket from a fresh client connection, beside a bare
// connect-and-close of the same socket in the same run: median and 95th percentile of each.
// The daemon is the recall_daemon program beside this one, run on a temporary data root.
// Usage: bench_daemon_ping [rounds]   (default 3000)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "platform/ipc.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string read_reply(talvoreen::ipc::Socket& s) {
  std::string reply;
  for (std::string c = s.recv(65536); !c.empty(); c = s.recv(65536)) reply += c;
  return reply;
}

std::string ping(const std::string& sock) {
  talvoreen::ipc::Socket s = talvoreen::ipc::connect(sock, 5.0);
  s.send_all("{\"op\": \"ping\"}\n");
  return read_reply(s);
}

bool wait_until_served(const std::string& sock) {
  for (int i = 0; i < 500; ++i) {
    try {
      if (ping(sock).find("\"ok\": true") != std::string::npos) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%-34s median %8.1f us   p95 %8.1f us   (%zu rounds)\n", what, percentile(us, 0.5),
              percentile(us, 0.95), us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;
  talvoreen::process::ignore_sigpipe();
  std::string dir = (fs::temp_directory_path() / "daemon-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string sock = dir + "/m.sock";
  const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "recall_daemon").string();

  talvoreen::process::SpawnOptions opts;
  opts.env = {{"TALVOREEN_DATA_DIR", dir + "/data"}, {"TALVOREEN_NO_PARENT_WATCH", "1"}};
  opts.output_path = dir + "/daemon.log";
  auto daemon = talvoreen::process::spawn({program, sock}, opts);
  if (!daemon || !wait_until_served(sock)) {
    std::fprintf(stderr, "the daemon did not start (%s)\n", program.c_str());
    fs::remove_all(dir);
    return 1;
  }
  for (int i = 0; i < 200; ++i) ping(sock);  // warm

  std::vector<double> bare, round_trip;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    {
      talvoreen::ipc::Socket s = talvoreen::ipc::connect(sock, 5.0);
    }
    bare.push_back(micros_since(t0));
    t0 = Clock::now();
    ping(sock);
    round_trip.push_back(micros_since(t0));
  }
  report("connect and close", bare);
  report("ping round trip (fresh connection)", round_trip);

  daemon.child->terminate();
  daemon.child->wait_for(10);
  fs::remove_all(dir);
  return 0;
}
