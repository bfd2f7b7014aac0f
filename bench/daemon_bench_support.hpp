#pragma once
// Helpers of the daemon benchmarks: one request over a fresh connection, percentiles, and the
// recall_daemon program beside the benchmark run as a real child process on a temporary root.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/ipc.hpp"
#include "retrieval_bench_support.hpp"

namespace daemon_bench {

namespace fs = std::filesystem;
using talvoreen::Json;
using Clock = std::chrono::steady_clock;

// The stand-in model server's embedding length: 64, or what STANDIN_EMBED_DIM sets for it, so
// that the stored vectors match what the daemon's model gives.
inline size_t standin_dim() {
  const char* raw = std::getenv("STANDIN_EMBED_DIM");
  const long n = raw ? std::atol(raw) : 0;
  return n > 0 && n <= 65536 ? static_cast<size_t>(n) : 64;
}

// An entry id of 12 lowercase hex digits: `base` plus `n`, so that each benchmark's ids are its own.
inline std::string numbered_id(unsigned base, int n) {
  char id[13];
  std::snprintf(id, sizeof id, "%012x", base + static_cast<unsigned>(n));
  return id;
}

// A few words no other fact of the run shares, so that no new fact is taken for a repeat.
class FreshWords {
 public:
  explicit FreshWords(unsigned seed = 11) : rng_(seed) {}
  std::string next(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      char w[16];
      std::snprintf(w, sizeof w, "%sw%06x", out.empty() ? "" : " ", static_cast<unsigned>(rng_() & 0xffffff));
      out += w;
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// How long a benchmark's request may take to answer at most.
inline constexpr double kLongReply = 600.0;

inline double millis_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One line of figures: the median and 95th percentile of `ms`, the label padded to `width`.
inline void report(const char* what, const std::vector<double>& ms, int width = 40) {
  std::printf("%-*s median %8.3f ms   p95 %8.3f ms   (%zu rounds)\n", width, what,
              percentile(ms, 0.5), percentile(ms, 0.95), ms.size());
}

// The machine's load averages over 1, 5 and 15 minutes.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream kb(line.substr(field.size() + 1));
    double v = 0;
    kb >> v;
    return v / 1024.0;
  }
  return -1;
}

// The CPU time a process has used so far (user and system), in ms; -1 when it cannot be read.
inline double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Everything the daemon writes before it closes the connection.
inline std::string read_reply(talvoreen::ipc::Socket& s) {
  std::string reply;
  for (std::string c = s.recv(65536); !c.empty(); c = s.recv(65536)) reply += c;
  return reply;
}

// One request line on a fresh connection and its reply. Throws ipc::OsError.
inline std::string send(const std::string& sock, const Json& req, double timeout = 30.0) {
  talvoreen::ipc::Socket s = talvoreen::ipc::connect(sock, timeout);
  s.send_all(talvoreen::json::render_line(req));
  return read_reply(s);
}

// The milliseconds of `rounds` requests, each on a fresh connection.
inline std::vector<double> time_rounds(const std::string& sock, const Json& req, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    send(sock, req);
    ms.push_back(millis_since(t0));
  }
  return ms;
}

// A program built beside the running benchmark.
inline std::string program_beside(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// How a benchmark's daemon is started besides its folder.
struct DaemonOptions {
  bool with_models = false;  // the stand-in model server as the embedding and rerank models
  std::string program;       // the recall_daemon to run; "" for the one beside the benchmark
  std::vector<std::pair<std::string, std::string>> env;  // more variables for the daemon
};

// recall_daemon on the endpoint "<dir>/m.sock" with its data under "<dir>/data" and its log in
// "<dir>/daemon.log"; stopped with SIGTERM when the object goes.
class Daemon {
 public:
  // `with_models`: the stand-in model server as the embedding and rerank models.
  Daemon(const std::string& dir, bool with_models) : Daemon(dir, DaemonOptions{with_models, "", {}}) {}
  Daemon(const std::string& dir, const DaemonOptions& options) : dir_(dir), sock_(dir + "/m.sock") {
    const bool with_models = options.with_models;
    talvoreen::process::SpawnOptions opts;
    opts.env = {{"TALVOREEN_DATA_DIR", dir + "/data"}, {"TALVOREEN_NO_PARENT_WATCH", "1"}};
    for (const auto& kv : options.env) opts.env.push_back(kv);
    if (with_models) {
      // The stand-in, as the real server, loads GGUF files only.
      std::ofstream(dir + "/embed.gguf") << "GGUF\n";
      std::ofstream(dir + "/rerank.gguf") << "GGUF\n";
      opts.env.push_back({"TALVOREEN_LLM_BIN", program_beside("talvoreen-llm-standin")});
      opts.env.push_back({"TALVOREEN_EMBED_GGUF", dir + "/embed.gguf"});
      opts.env.push_back({"TALVOREEN_RERANK_GGUF", dir + "/rerank.gguf"});
    }
    opts.output_path = dir + "/daemon.log";
    // TALVOREEN_BENCH_WRAP (words split at spaces, e.g. "heaptrack -o /tmp/d") runs the daemon
    // under a profiler; the figures of the process are then the wrapper's.
    std::vector<std::string> argv;
    if (const char* wrap = std::getenv("TALVOREEN_BENCH_WRAP")) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) argv.push_back(w);
    }
    argv.push_back(options.program.empty() ? program_beside("recall_daemon") : options.program);
    argv.push_back(sock_);
    child_ = talvoreen::process::spawn(argv, opts).child;
  }
  ~Daemon() {
    if (!child_) return;
    // A wrapped daemon ends by its own "shutdown", so that the wrapper sees a normal exit.
    if (std::getenv("TALVOREEN_BENCH_WRAP") != nullptr) {
      try {
        send(sock_, Json{{"op", "shutdown"}});
      } catch (const std::exception&) {
      }
      child_->wait_for(60);
    }
    child_->terminate();
    // A daemon still busy with a request that outlasted its client is stopped outright.
    if (!child_->wait_for(10)) {
      child_->kill();
      child_->wait();
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& sock() const { return sock_; }
  std::string log_path() const { return dir_ + "/daemon.log"; }

  // Retries `req` until its reply starts with `prefix`, while the daemon starts and its models
  // load (about 30 s at most).
  bool wait_for(const Json& req, const std::string& prefix) const {
    for (int i = 0; child_ && i < 1500; ++i) {
      try {
        if (send(sock_, req).starts_with(prefix)) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string dir_;
  std::string sock_;
  std::shared_ptr<talvoreen::process::Child> child_;
};

// The mixed load of the daemon benchmarks: `clients` threads, started together, send one request
// after another for `seconds`, every fifth client "remember" of a new fact about `root` and the
// others `retrieve`; `send_one(request, remembers)` sends one. Returns the seconds from the start
// until the last client has finished.
inline double mixed_load(int clients, int seconds, const Json& retrieve, const std::string& root,
                         const std::function<void(const Json& request, bool remembers)>& send_one) {
  std::atomic<bool> go{false};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; Clock::now() < deadline; ++r) {
        if (c % 5 != 4) {
          send_one(retrieve, false);
          continue;
        }
        const Json fact{{"op", "remember"},
                        {"root", root},
                        {"text", "Client " + std::to_string(c) + " learned fact " +
                                     std::to_string(r) + " about module m" +
                                     std::to_string((c * 131 + r) % 977)}};
        send_one(fact, true);
      }
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  return millis_since(t0) / 1000.0;
}

// A project of many entries, each with a stored vector, and a daemon with the stand-in models
// over it, asked "retrieve" with one fixed query.
struct RetrievalSetup {
  // `program`: the recall_daemon to run; "" for the one beside the benchmark.
  explicit RetrievalSetup(int entries, const std::string& program = "")
      : project(entries, standin_dim()),
        daemon(project.root(), DaemonOptions{/*with_models=*/true, program, {}}),
        retrieve{{"op", "retrieve"},
                 {"root", project.root()},
                 {"query", "why does the daemon socket time out"}} {}

  // Waits for the first block and warms the caches and the rerank server; false (with a note on
  // stderr) when the daemon gives none.
  bool ready() const {
    if (!daemon.wait_for(retrieve, "{\"block\"")) {
      std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
      return false;
    }
    for (int i = 0; i < 20; ++i) send(daemon.sock(), retrieve);
    return true;
  }

  retrieval_bench::Project project;  // removed after the daemon has stopped
  Daemon daemon;
  Json retrieve;
};

// The daemons a benchmark runs side by side, in order: (label, recall_daemon; "" for the one
// beside the benchmark).
using Programs = std::vector<std::pair<std::string, std::string>>;

// The arguments of a benchmark that runs older daemons beside this tree's: `--before
// <recall_daemon>`, `--only <section>,...` naming some of `sections`, and plain arguments.
struct SideBySide {
  Programs programs;             // those of --before, then this tree's
  std::set<std::string> only;    // the sections to run; empty: all
  std::vector<std::string> plain;
  bool runs(const std::string& section) const { return only.empty() || only.contains(section); }
};

// None when an argument is not understood.
inline std::optional<SideBySide> side_by_side_args(int argc, char** argv, std::span<const char* const> sections) {
  SideBySide out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--before" || arg == "--only") && i + 1 >= argc) return std::nullopt;
    if (arg == "--before") {
      out.programs.emplace_back("before", argv[++i]);
    } else if (arg == "--only") {
      for (const std::string& name : talvoreen::text::split(argv[++i], ",")) {
        if (std::find(sections.begin(), sections.end(), name) == sections.end()) return std::nullopt;
        out.only.insert(name);
      }
    } else if (arg.starts_with("-")) {
      return std::nullopt;
    } else {
      out.plain.push_back(arg);
    }
  }
  out.programs.emplace_back(out.programs.empty() ? "" : "after", "");
  return out;
}

}  // namespace daemon_bench
