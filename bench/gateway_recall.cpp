// One "tools/call" of "recall" through tool_gateway (a child process on pipes) beside the same
// "retrieve" request sent straight to the daemon's socket, over a project of many entries with
// warm caches and the stand-in model server. The two are timed in alternation in the same run;
// the difference of the medians is what the gateway adds. On a busy machine that difference drowns
// in the noise of the two round trips, so the gateway's own work on one call (parsing the line,
// the argument map, rendering and encoding the reply, with the daemon's real reply handed in
// without a socket) is timed in-process as well.
// Usage: bench_gateway_recall [entries] [rounds]   (defaults 10000 and 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/tool_gateway.hpp"
#include "gateway_bench_support.hpp"

namespace {

using namespace daemon_bench;
using gateway_bench::Gateway;
using gateway_bench::request_line;

constexpr int kLabelWidth = 48;

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  talvoreen::process::ignore_sigpipe();
  const RetrievalSetup setup(entries);
  if (!setup.ready()) return 1;
  const std::string& sock = setup.daemon.sock();
  const std::string root = setup.project.root();
  const std::string query = setup.retrieve["query"].get<std::string>();

  Gateway gateway({{"TALVOREEN_MEMORY_SOCK", sock}, {"CLAUDE_PROJECT_DIR", root},
                   {"TALVOREEN_WORKSPACE_ID", ""}});
  gateway.exchange(request_line(0, "initialize", Json::object()));
  // What the gateway sends for this call, sent straight to the daemon.
  const Json direct{{"query", query}, {"ws", ""}, {"root", root}, {"op", "retrieve"}};
  const std::string call = request_line(
      1, "tools/call", Json{{"name", "recall"}, {"arguments", {{"context", query}}}});

  // A request the gateway answers itself: the cost of the hop through its pipes alone.
  const std::string ping_line = request_line(2, "ping", Json(nullptr));

  for (int i = 0; i < 20; ++i) {
    gateway.exchange(call);
    send(sock, direct);
  }
  std::vector<double> via_gateway, straight, ping;
  size_t reply_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    reply_bytes = gateway.exchange(call).size();
    via_gateway.push_back(millis_since(t0));
    t0 = Clock::now();
    send(sock, direct);
    straight.push_back(millis_since(t0));
    t0 = Clock::now();
    gateway.exchange(ping_line);
    ping.push_back(millis_since(t0));
  }
  const Json reply = talvoreen::json::parse(send(sock, direct)).value_or(Json::object());
  const talvoreen::gateway::Caller canned = [&](const std::string&, const Json&) { return reply; };
  std::vector<double> in_process;
  for (int i = 0; i < rounds * 10; ++i) {
    const auto t0 = Clock::now();
    talvoreen::gateway::handle_line(call, canned);
    in_process.push_back(millis_since(t0));
  }

  std::printf("%d entries, recall reply line %zu bytes\n", entries, reply_bytes);
  report("recall through tool_gateway (tools/call)", via_gateway, kLabelWidth);
  report("retrieve straight to the daemon socket", straight, kLabelWidth);
  std::printf("%-48s median %8.3f ms   (target: under 1 ms)\n", "added by the gateway",
              percentile(via_gateway, 0.5) - percentile(straight, 0.5));
  report("ping through tool_gateway (the pipe hop alone)", ping, kLabelWidth);
  report("the gateway's own work on one call", in_process, kLabelWidth);
  return 0;
}
