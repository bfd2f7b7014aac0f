// Entry detail and its neighbours against a real daemon at a large memory, with the stand-in
// model server as the embedding and rerank models: "get" of one entry, a "feedback" verdict on
// another (which changes the log), "timeline" with a query, "briefing" and "retrieve".
//   - one request at a time: each round sends every op once, in that order, so each "get" reads
//     a log that the verdict before it changed; the medians and the daemon's CPU time per op;
//   - many clients at once, each sending the same ops in turn for a number of seconds: the
//     median and 95th percentile of each op.
// With --before (which may be given more than once), each figure is taken for that recall_daemon
// too (say, one built from the tree before a change), in the same run: each program runs its own
// daemon over its own project of the same entries, and the rounds alternate between them so the
// machine's load falls on each alike; the clients run against one daemon at a time. The ratio is
// this tree's median over the first daemon's.
// Usage: bench_daemon_entry_ops [--before <recall_daemon>] [--ops <op,op,...>] [entries] [rounds]
//                               [clients] [seconds]
//        (defaults: every op, 20000, 40, 200 and 30; --ops keeps the ops named, in that order)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

constexpr double kClientTimeout = 300.0;  // a reply may queue behind every other client's
constexpr double kQuietSeconds = 8.0;     // between the warm-up and the rounds
const std::vector<std::string> kAllOps = {"feedback", "get", "timeline", "briefing", "retrieve"};

struct Settings {
  std::vector<std::string> ops = kAllOps;  // timed, in this order
  int entries = 20000;
  int rounds = 40;
  int clients = 200;
  int seconds = 30;
};

// What one round of op `op` sends, the `n`th of its kind: verdicts alternate between helpful and
// stale so saliences stay in range, and each names another entry than the "get" beside it.
Json request_of(const std::string& op, const retrieval_bench::Project& p, std::mt19937& rng, int n) {
  const auto& ids = p.ids();
  const std::string& id = ids[rng() % ids.size()];
  if (op == "get") return Json{{"op", "get"}, {"root", p.root()}, {"id", id}};
  if (op == "feedback") {
    return Json{{"op", "feedback"}, {"root", p.root()}, {"id", id}, {"verdict", n % 2 == 0 ? "helpful" : "stale"}};
  }
  if (op == "timeline") return Json{{"op", "timeline"}, {"root", p.root()}, {"query", "flaky socket timeout"}};
  if (op == "briefing") return Json{{"op", "briefing"}, {"root", p.root()}};
  return Json{{"op", "retrieve"}, {"root", p.root()}, {"query", "why does the daemon socket time out"}};
}

// The ops of a comma-separated list that the benchmark knows, in the list's order.
std::vector<std::string> ops_of(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream words(list);
  for (std::string op; std::getline(words, op, ',');) {
    if (std::find(kAllOps.begin(), kAllOps.end(), op) != kAllOps.end()) out.push_back(op);
  }
  return out;
}

// A reply that carries no error: a figure of error replies would time something else.
bool answered(const std::string& reply) {
  const auto parsed = talvoreen::json::parse(reply);
  return parsed && parsed->is_object() && !parsed->contains("error") && talvoreen::json::get(*parsed, "ok") != false;
}

struct Contender {
  std::string label;
  std::string program;  // "" for the recall_daemon beside this benchmark
  std::unique_ptr<retrieval_bench::Project> project;
  std::unique_ptr<Daemon> daemon;
  std::map<std::string, std::vector<double>> ms, cpu;  // by op
  std::map<std::string, std::vector<double>> loaded_ms;  // by op, under many clients
  int failed = 0;
  int loaded_failed = 0;
};

bool start(Contender& c, const Settings& s) {
  c.project = std::make_unique<retrieval_bench::Project>(s.entries, standin_dim());
  c.daemon = std::make_unique<Daemon>(c.project->root(), DaemonOptions{true, c.program, {}});
  std::mt19937 rng(1);
  if (!c.daemon->wait_for(request_of("retrieve", *c.project, rng, 0), "{\"block\"")) {
    std::fprintf(stderr, "%s gave no block (see %s)\n", c.label.c_str(), c.daemon->log_path().c_str());
    return false;
  }
  // Warm: the log read, the vectors and layouts kept, the rerank server up.
  for (int k = 0; k < 5; ++k) {
    for (const std::string& op : kAllOps) send(c.daemon->sock(), request_of(op, *c.project, rng, k), kClientTimeout);
  }
  return true;
}

void one_round(Contender& c, const Settings& s, std::mt19937& rng, int n) {
  for (const std::string& op : s.ops) {
    const Json req = request_of(op, *c.project, rng, n);
    const double cpu0 = cpu_ms(c.daemon->pid());
    const auto t0 = Clock::now();
    const std::string reply = send(c.daemon->sock(), req, kClientTimeout);
    const double took = millis_since(t0);
    if (!answered(reply)) {
      if (++c.failed <= 3) std::fprintf(stderr, "%s %s -> %.200s\n", c.label.c_str(), op.c_str(), reply.c_str());
      continue;
    }
    c.ms[op].push_back(took);
    c.cpu[op].push_back(cpu_ms(c.daemon->pid()) - cpu0);
  }
}

// `clients` clients at once for the settings' seconds, client k starting at op k of the cycle.
void many_clients(Contender& c, const Settings& s) {
  std::mutex mu;  // guards c.loaded_ms and c.loaded_failed
  const auto deadline = Clock::now() + std::chrono::seconds(s.seconds);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < s.clients; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(1000 + k);
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; Clock::now() < deadline; ++r) {
        const std::string& op = s.ops[(k + r) % s.ops.size()];
        const Json req = request_of(op, *c.project, rng, r);
        const auto t0 = Clock::now();
        bool ok = false;
        try {
          ok = answered(send(c.daemon->sock(), req, kClientTimeout));
        } catch (const std::exception&) {
        }
        const double took = millis_since(t0);
        std::lock_guard lock(mu);
        if (ok) {
          c.loaded_ms[op].push_back(took);
        } else {
          ++c.loaded_failed;
        }
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
}

// A field of /proc/<pid>/smaps_rollup in MB; -1 when it cannot be read.
double rollup_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return -1;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

void print_medians(const std::vector<Contender>& contenders, const Settings& s) {
  // The CPU time is the mean: the kernel counts it in ticks of 10 ms.
  std::printf("%-10s", "one at a time: median ms (mean daemon CPU ms)");
  std::printf("\n%-10s", "");
  for (const Contender& c : contenders) std::printf("  %24s", c.label.c_str());
  if (contenders.size() > 1) std::printf("  %8s", "ratio");
  std::printf("\n");
  for (const std::string& op : s.ops) {
    std::printf("%-10s", op.c_str());
    for (const Contender& c : contenders) {
      const auto ms = c.ms.find(op);
      const auto cpu = c.cpu.find(op);
      if (ms == c.ms.end()) {
        std::printf("  %24s", "-");
        continue;
      }
      std::printf("  %12.1f (%9.1f)", percentile(ms->second, 0.5), mean(cpu->second));
    }
    const Contender& first = contenders.front();
    const Contender& last = contenders.back();
    if (contenders.size() > 1 && first.ms.contains(op) && last.ms.contains(op)) {
      std::printf("  %7.2fx", percentile(last.ms.at(op), 0.5) / percentile(first.ms.at(op), 0.5));
    }
    std::printf("\n");
  }
}

void print_loaded(const Contender& c, const Settings& s) {
  std::printf("%s, %d clients for %d s (%d failed or error replies):\n", c.label.c_str(), s.clients, s.seconds,
              c.loaded_failed);
  for (const std::string& op : s.ops) {
    const auto it = c.loaded_ms.find(op);
    if (it == c.loaded_ms.end()) continue;
    std::printf("  %-10s p50 %9.0f ms   p95 %9.0f ms   (%zu replies)\n", op.c_str(), percentile(it->second, 0.5),
                percentile(it->second, 0.95), it->second.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Contender> contenders;
  Settings s;
  int at = 1;
  for (; argc > at + 1 && std::string(argv[at]).starts_with("--"); at += 2) {
    const std::string flag = argv[at];
    if (flag == "--before") {
      const std::string label = contenders.empty() ? "before" : "before " + std::to_string(contenders.size() + 1);
      contenders.push_back(Contender{label, argv[at + 1], {}, {}, {}, {}, {}, 0, 0});
    }
    if (flag == "--ops") s.ops = ops_of(argv[at + 1]);
  }
  if (s.ops.empty()) {
    std::fprintf(stderr, "--ops names none of:");
    for (const std::string& op : kAllOps) std::fprintf(stderr, " %s", op.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  contenders.push_back(Contender{contenders.empty() ? "this tree" : "after", "", {}, {}, {}, {}, {}, 0, 0});
  if (argc > at) s.entries = std::max(1, std::atoi(argv[at]));
  if (argc > at + 1) s.rounds = std::max(3, std::atoi(argv[at + 1]));
  if (argc > at + 2) s.clients = std::max(0, std::atoi(argv[at + 2]));
  if (argc > at + 3) s.seconds = std::max(1, std::atoi(argv[at + 3]));
  talvoreen::process::ignore_sigpipe();

  for (Contender& c : contenders) {
    if (!start(c, s)) return 1;
  }
  // A daemon mostly waits between an agent's calls: the figures are of one that has been quiet.
  std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSeconds));
  std::printf("%d entries, %d rounds alternating; load average before: %s\n", s.entries, s.rounds,
              load_average().c_str());
  for (const Contender& c : contenders) {
    std::printf("  %-10s %s\n", c.label.c_str(), c.program.empty() ? program_beside("recall_daemon").c_str() : c.program.c_str());
  }
  std::mt19937 rng(42);
  for (int r = 0; r < s.rounds; ++r) {
    for (Contender& c : contenders) one_round(c, s, rng, r);
  }
  print_medians(contenders, s);
  for (const Contender& c : contenders) {
    std::printf("%s: RSS %.0f MB, of it on huge pages %.0f MB\n", c.label.c_str(), status_mb(c.daemon->pid(), "VmRSS"),
                rollup_mb(c.daemon->pid(), "AnonHugePages"));
  }
  for (const Contender& c : contenders) {
    if (c.failed > 0) std::printf("%s: %d error replies\n", c.label.c_str(), c.failed);
  }
  if (s.clients > 0) {
    for (Contender& c : contenders) {
      many_clients(c, s);
      print_loaded(c, s);
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
