// One request line far longer than the MCP server takes, then a ping, through tool_gateway (a
// child process on pipes, no daemon needed): how long until the ping is answered after the long
// line was written, and the gateway's peak memory against the line's size. The line's id comes
// last, as the MCP SDK writes it, so the whole line has to be read for it.
// Usage: bench_gateway_lines [MiB] [program]   (defaults 256 and the tool_gateway beside it)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gateway_bench_support.hpp"

namespace {

// The peak resident memory of a process in KiB, from /proc; 0 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 256;
  talvoreen::process::ignore_sigpipe();
  gateway_bench::Gateway gateway({{"TALVOREEN_MEMORY_SOCK", "/nonexistent/memory.sock"}},
                                 argc > 2 ? std::string(argv[2])
                                          : daemon_bench::program_beside("tool_gateway"));
  using Clock = std::chrono::steady_clock;
  const std::string chunk(1 << 20, 'x');
  const auto t0 = Clock::now();
  gateway.send(R"({"method": "tools/call", "params": {"name": "remember", "arguments": {"text": ")");
  for (long i = 0; i < mib; ++i) gateway.send(chunk);
  gateway.send(R"("}}, "jsonrpc": "2.0", "id": 1})" "\n");
  const auto written = Clock::now();
  const std::string refusal = gateway.read_line();
  const std::string pong = gateway.exchange(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})" "\n");
  const auto answered = Clock::now();
  const long peak = peak_kib(gateway.child().pid());
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("line of %ld MiB, then a ping\n", mib);
  std::printf("  %-44s %8.2f s\n", "writing the line (the gateway reads it)",
              seconds(written - t0));
  std::printf("  %-44s %8.2f s\n", "ping answered, after the line's last byte",
              seconds(answered - written));
  std::printf("  %-44s %8.2f s\n", "ping answered, after the line's first byte",
              seconds(answered - t0));
  std::printf("  %-44s %8.1f MiB (%.2f x the line)\n", "gateway's peak memory", peak / 1024.0,
              peak / 1024.0 / static_cast<double>(mib));
  std::printf("  reply to the line: %.120s\n  reply to the ping: %.120s\n", refusal.c_str(),
              pong.c_str());
  return 0;
}
