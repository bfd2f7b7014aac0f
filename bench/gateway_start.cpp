// Start-up of tool_gateway: from spawning the program to its reply to "initialize", beside
// spawning /bin/true and reaping it, in the same run. No daemon is involved (not standalone).
// Usage: bench_gateway_start [rounds]   (default 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway_bench_support.hpp"

namespace {

using namespace daemon_bench;
using gateway_bench::Gateway;
using gateway_bench::request_line;

constexpr int kLabelWidth = 48;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  talvoreen::process::ignore_sigpipe();
  std::string dir = (fs::temp_directory_path() / "gateway-start-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const talvoreen::process::EnvOverrides env{{"TALVOREEN_DATA_DIR", dir + "/data"},
                                             {"TALVOREEN_MEMORY_SOCK", dir + "/none.sock"}};
  const std::string init = request_line(1, "initialize", Json{{"protocolVersion", "2024-11-05"}});

  std::vector<double> gateway_ms, true_ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    {
      Gateway gateway(env);
      gateway.exchange(init);
      gateway_ms.push_back(millis_since(t0));
    }
    t0 = Clock::now();
    auto started = talvoreen::process::spawn({"/bin/true"});
    if (!started) return 1;
    started.child->wait();
    true_ms.push_back(millis_since(t0));
  }
  fs::remove_all(dir);
  report("tool_gateway start to its initialize reply", gateway_ms, kLabelWidth);
  report("/bin/true spawned and reaped", true_ms, kLabelWidth);
  return 0;
}
