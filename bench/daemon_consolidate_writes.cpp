// One consolidation of a large memory while remembers arrive, against a real daemon without
// models: a project memory of N entries of one template (so the pass merges many of them), read
// once by a fresh daemon, then one "consolidate" while a new "remember" is sent every 1/rate
// seconds, each on a connection of its own, until the pass answers. Per memory size and rate:
// the pass's time, the daemon's peak resident memory during it (and at rest before it), and the
// remembers' times (median and longest) and failures. A daemon past 8 GB is stopped, and a pass
// not done after 120 s is left; both are reported as such.
// With --before, each figure is taken for that recall_daemon too, in the same run, alternating.
// Usage: bench_daemon_consolidate_writes [--before <recall_daemon>] [entries ...] [@rate ...]
//        (defaults 20000 and 100000; rates @0, @1 and @4 a second)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_support.hpp"
#include "retrieval_bench_support.hpp"

namespace {

using namespace daemon_bench;

constexpr double kPassLimit = 120.0;
constexpr double kMemoryLimitMb = 8192.0;
constexpr double kRememberWait = 120.0;
const char* const kSections[] = {""};

struct Figures {
  double pass_s = -1;  // -1: not done in time
  double rest_mb = 0, peak_mb = 0;
  bool killed = false;
  std::vector<double> remember_ms;
  int failed = 0;
  std::string first_failure;
};

// Resets the process's peak resident memory to what it holds now (Linux: clear_refs 5).
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

Figures one_pass(int entries, double rate, const std::string& program) {
  Figures f;
  const retrieval_bench::Project project(entries, 0);
  const Daemon daemon(project.root(), DaemonOptions{false, program, {}});
  const std::string root = project.root();
  // Read once: the log is in the daemon's memory before the pass.
  if (!daemon.wait_for(Json{{"op", "stats"}, {"root", root}}, "{\"stats\"")) {
    std::fprintf(stderr, "the daemon did not answer (see %s)\n", daemon.log_path().c_str());
    return f;
  }
  f.rest_mb = status_mb(daemon.pid(), "VmRSS");
  reset_peak(daemon.pid());
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      if (status_mb(daemon.pid(), "VmRSS") > kMemoryLimitMb) {
        f.killed = true;
        ::kill(daemon.pid(), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::mutex mu;  // guards the remembers' figures
  std::vector<std::thread> writers;
  const auto t0 = Clock::now();
  std::thread pass([&] {
    try {
      const std::string reply = send(daemon.sock(), Json{{"op", "consolidate"}, {"root", root}}, kPassLimit);
      if (reply.find("\"stats\"") != std::string::npos) f.pass_s = millis_since(t0) / 1000.0;
    } catch (const std::exception&) {
    }
    done = true;
  });
  FreshWords words(31);
  for (int n = 0; rate > 0 && !done && millis_since(t0) < kPassLimit * 1000.0; ++n) {
    const auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate));
    std::this_thread::sleep_until(at);
    if (done) break;
    const Json req = {{"op", "remember"}, {"root", root}, {"text", "Written meanwhile: " + words.next(6)}};
    writers.emplace_back([&, req] {
      const auto w0 = Clock::now();
      std::string reply;
      try {
        reply = send(daemon.sock(), req, kRememberWait);
      } catch (const std::exception& e) {
        reply = e.what();
      }
      const std::lock_guard lock(mu);
      f.remember_ms.push_back(millis_since(w0));
      if (reply.find("\"ok\": true") == std::string::npos) {
        if (f.failed++ == 0) f.first_failure = reply.substr(0, 200);
      }
    });
  }
  pass.join();
  for (std::thread& w : writers) w.join();
  done = true;
  watch.join();
  f.peak_mb = status_mb(daemon.pid(), "VmHWM");
  return f;
}

std::string ms_text(double ms) {
  char out[32];
  std::snprintf(out, sizeof out, "%.0f", ms);
  return out;
}

void report_row(int entries, double rate, const std::string& label, const Figures& f) {
  const std::string pass = f.killed ? "killed" : f.pass_s < 0 ? "> 120 s" : ms_text(f.pass_s * 1000.0) + " ms";
  const std::string writes =
      f.remember_ms.empty()
          ? "-"
          : ms_text(percentile(f.remember_ms, 0.5)) + " / " +
                ms_text(*std::max_element(f.remember_ms.begin(), f.remember_ms.end())) + " ms";
  std::printf("  %7d | %4.0f/s | %-6s | %10s | %6.0f MB | %6.0f MB | %3zu | %17s | %d%s%s\n", entries, rate,
              label.c_str(), pass.c_str(), f.rest_mb, f.peak_mb, f.remember_ms.size(), writes.c_str(), f.failed,
              f.failed > 0 ? ": " : "", f.first_failure.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<SideBySide> args = side_by_side_args(argc, argv, kSections);
  if (!args) {
    std::fprintf(stderr, "usage: bench_daemon_consolidate_writes [--before <recall_daemon>] [entries ...] [@rate ...]\n");
    return 2;
  }
  std::vector<int> sizes;
  std::vector<double> rates;
  for (const std::string& a : args->plain) {
    if (a.starts_with("@")) {
      rates.push_back(std::atof(a.c_str() + 1));
    } else {
      sizes.push_back(std::atoi(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {20000, 100000};
  if (rates.empty()) rates = {0.0, 1.0, 4.0};
  talvoreen::process::ignore_sigpipe();
  std::printf("load %s\n", load_average().c_str());
  std::printf("  entries |  writes | daemon |       pass | at rest | peak     | n   | remember p50 / max | failed\n");
  for (const int entries : sizes) {
    for (const double rate : rates) {
      for (const auto& [label, program] : args->programs) report_row(entries, rate, label, one_pass(entries, rate, program));
    }
  }
  std::printf("load %s\n", load_average().c_str());
  return 0;
}
