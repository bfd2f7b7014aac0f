// Many clients at once against a real daemon: each of `clients` threads sends `requests`
// "retrieve" requests, one connection each, over a project of many entries with the stand-in
// model server as the embedding and rerank models. Prints replies per second and every request
// that did not get its reply: a connect that failed, a reply that was lost (connection closed
// early or cut short) and an error reply. A full listen queue makes a connect wait (Unix sockets)
// or be refused; a refused connect is retried and counted apart, since it is not a lost request.
// With --mixed the clients run for a number of seconds instead, one client in five sending
// "remember" of new facts, and the figures are given per op, with the daemon's resident memory
// before and after the load; with --before the same load runs first against that recall_daemon
// (say, one built from the tree before a change), so that the figures stand side by side.
// Usage: bench_daemon_concurrency [clients] [requests] [entries]   (defaults 200, 50 and 10000)
//        bench_daemon_concurrency --mixed [--before <recall_daemon>] [clients] [seconds] [entries]
//                                          (defaults 200, 60, 10000)
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

constexpr double kClientTimeout = 120.0;  // a reply may queue behind 199 others
constexpr int kConnectTries = 50;

struct Tally {
  std::atomic<int64_t> replies{0};
  std::atomic<int64_t> connect_failed{0};
  std::atomic<int64_t> connect_retries{0};
  std::atomic<int64_t> lost{0};
  std::atomic<int64_t> error_replies{0};
  std::mutex mu;
  std::map<std::string, int64_t> reasons;  // guarded by mu: one sample text per kind of failure
  std::vector<double> latencies_ms;        // guarded by mu: of "retrieve"
  std::vector<double> remember_ms;         // guarded by mu

  void note(const std::string& why) {
    const std::lock_guard lock(mu);
    ++reasons[why.substr(0, 160)];
  }
};

bool refused(const talvoreen::ipc::OsError& e) {
  const int err = e.code().value();
  return err == ECONNREFUSED || err == EAGAIN || err == EWOULDBLOCK;
}

// A connection, retrying a connect that the full listen queue refused.
std::optional<talvoreen::ipc::Socket> connect_with_retry(const std::string& sock, Tally& t) {
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    try {
      return talvoreen::ipc::connect(sock, kClientTimeout);
    } catch (const talvoreen::ipc::OsError& e) {
      if (!refused(e)) {
        t.note(std::string("connect: ") + e.what());
        return std::nullopt;
      }
      ++t.connect_retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(2 << std::min(attempt, 6)));
    }
  }
  t.note("connect: still refused after every retry");
  return std::nullopt;
}

// One request and its reply; false when it got none, or an error reply.
bool one_request(const std::string& sock, const std::string& line, Tally& t, bool remember = false) {
  const auto t0 = Clock::now();
  auto s = connect_with_retry(sock, t);
  if (!s) {
    ++t.connect_failed;
    return false;
  }
  std::string reply;
  try {
    s->send_all(line);
    reply = read_reply(*s);
  } catch (const talvoreen::ipc::OsError& e) {
    ++t.lost;
    t.note(std::string("exchange: ") + e.what());
    return false;
  }
  const auto parsed = talvoreen::json::parse(reply);
  if (reply.empty() || reply.back() != '\n' || !parsed || !parsed->is_object()) {
    ++t.lost;
    t.note("reply cut short or empty: " + reply);
    return false;
  }
  if (!parsed->contains(remember ? "ok" : "block") || parsed->contains("error")) {
    ++t.error_replies;
    t.note("error reply: " + reply);
    return false;
  }
  ++t.replies;
  const double ms = millis_since(t0);
  const std::lock_guard lock(t.mu);
  (remember ? t.remember_ms : t.latencies_ms).push_back(ms);
  return true;
}

void print_failures(const Tally& tally) {
  std::printf("refused connects  %lld (retried)\n",
              static_cast<long long>(tally.connect_retries.load()));
  std::printf("failed connects   %lld\n", static_cast<long long>(tally.connect_failed.load()));
  std::printf("lost replies      %lld\n", static_cast<long long>(tally.lost.load()));
  std::printf("error replies     %lld\n", static_cast<long long>(tally.error_replies.load()));
  for (const auto& [why, n] : tally.reasons) std::printf("  %6lld x %s\n", static_cast<long long>(n), why.c_str());
}

// The CPU time a process has used (user and system), in seconds; 0 when /proc does not tell.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The last line: every request answered (some with an error reply: a refusal is an answer), or
// some left without a reply (a failed connect, a lost or cut reply). The exit status: 0 when every
// request got the reply it asked for.
int print_verdict(const Tally& tally, int64_t sent) {
  const int64_t unanswered = tally.connect_failed + tally.lost;
  if (unanswered > 0) {
    std::printf("SOME REQUESTS GOT NO REPLY: %lld of %lld\n", static_cast<long long>(unanswered),
                static_cast<long long>(sent));
  } else if (tally.error_replies > 0) {
    std::printf("every request got a reply, %lld of them an error (a refusal; see above)\n",
                static_cast<long long>(tally.error_replies.load()));
  } else {
    std::printf("every request got its reply (0 failed, refused or lost)\n");
  }
  return unanswered == 0 && tally.error_replies == 0 && tally.replies == sent ? 0 : 1;
}

void print_latency(const char* what, const std::vector<double>& ms) {
  std::printf("%-9s latency  median %.1f ms   p95 %.1f ms   p99 %.1f ms   max %.1f ms\n", what,
              percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0.99), percentile(ms, 1.0));
}

// Clients that run for `seconds`: one in five sends "remember" of new facts, the others "retrieve".
int mixed(int clients, int seconds, int entries, const std::string& label, const std::string& program) {
  if (!label.empty()) std::printf("== %s%s%s\n", label.c_str(), program.empty() ? "" : ": ", program.c_str());
  const RetrievalSetup setup(entries, program);
  if (!setup.ready()) return 1;
  const std::string& sock = setup.daemon.sock();
  const double rss_before = status_mb(setup.daemon.pid(), "VmRSS");
  const double cpu_before = cpu_seconds(setup.daemon.pid());
  const std::string retrieve = talvoreen::json::render_line(setup.retrieve);
  Tally tally;
  std::atomic<int64_t> sent{0}, remembers{0};
  const auto send_one = [&](const Json& req, bool remembers_fact) {
    ++sent;
    if (!remembers_fact) {
      one_request(sock, retrieve, tally);
      return;
    }
    ++remembers;
    one_request(sock, talvoreen::json::render_line(req), tally, true);
  };
  const double took = mixed_load(clients, seconds, setup.retrieve, setup.project.root(), send_one);
  std::printf("%d entries, %d clients for %d s, one client in five remembering; load average %s\n",
              entries, clients, seconds, load_average().c_str());
  std::printf("requests          %lld sent, %lld answered in %.1f s\n", static_cast<long long>(sent.load()),
              static_cast<long long>(tally.replies.load()), took);
  std::printf("retrieve          %zu = %.1f/s\n", tally.latencies_ms.size(),
              static_cast<double>(tally.latencies_ms.size()) / took);
  std::printf("remember          %zu = %.1f/s\n", tally.remember_ms.size(),
              static_cast<double>(tally.remember_ms.size()) / took);
  print_latency("retrieve", tally.latencies_ms);
  print_latency("remember", tally.remember_ms);
  std::printf("daemon RSS        %.0f MB before the load, %.0f MB after (peak %.0f MB)\n", rss_before,
              status_mb(setup.daemon.pid(), "VmRSS"), status_mb(setup.daemon.pid(), "VmHWM"));
  const double cpu = cpu_seconds(setup.daemon.pid()) - cpu_before;
  std::printf("daemon CPU        %.1f s during the load, %.2f ms a request answered\n", cpu,
              tally.replies > 0 ? 1000.0 * cpu / static_cast<double>(tally.replies.load()) : 0.0);
  print_failures(tally);
  return print_verdict(tally, sent.load());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--mixed") {
    talvoreen::process::ignore_sigpipe();
    const auto args = side_by_side_args(argc - 1, argv + 1, {});
    if (!args || args->plain.size() > 3) {
      std::fprintf(stderr, "usage: bench_daemon_concurrency --mixed [--before <recall_daemon>] [clients] [seconds] [entries]\n");
      return 2;
    }
    const auto plain = [&](size_t i, int fallback) {
      return i < args->plain.size() ? std::max(1, std::atoi(args->plain[i].c_str())) : fallback;
    };
    int status = 0;
    for (const auto& [label, program] : args->programs)
      status |= mixed(plain(0, 200), plain(1, 60), plain(2, 10000), label, program);
    return status;
  }
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int entries = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10000;
  talvoreen::process::ignore_sigpipe();
  const RetrievalSetup setup(entries);
  if (!setup.ready()) return 1;
  const std::string& sock = setup.daemon.sock();

  const std::string line = talvoreen::json::render_line(setup.retrieve);
  Tally tally;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < requests; ++r) one_request(sock, line, tally);
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  const double seconds = millis_since(t0) / 1000.0;

  const int64_t sent = static_cast<int64_t>(clients) * requests;
  std::printf("%d entries, %d clients x %d retrieve requests = %lld connections\n", entries, clients,
              requests, static_cast<long long>(sent));
  std::printf("replies           %lld in %.2f s = %.0f replies/s\n",
              static_cast<long long>(tally.replies.load()), seconds,
              static_cast<double>(tally.replies.load()) / seconds);
  print_latency("reply", tally.latencies_ms);
  print_failures(tally);
  return print_verdict(tally, sent);
}
