// Model servers that stall, slow down or are busy, against a real daemon with the stand-in model
// server as its embedding and rerank models. Sections, each a table:
//   embed-stall   the embedding server stopped (SIGSTOP): four retrievals one after another, then
//                 a server that answers again 2.5 s into a retrieval, and the retrieval after it;
//   rerank-stall  the same with the rerank server stopped;
//   slow-figure   one remember while the embedding server is stopped for 2.5 s (so the daemon
//                 measures it slow), then five retrievals with the server fast again: how many
//                 sent their query to the server, and their times;
//   write-starved 8 clients retrieving without a pause (embedder at 50 ms a text, 2,000 entries
//                 with vectors) and three remembers one after another meanwhile: each reply's time
//                 (none within 60 s: "-"), whether its fact has its vector then, and the vectors
//                 of entries written without one that the background stored meanwhile;
//   stopped-query a retrieval whose query is at the embedding server when it stops (SIGSTOP) for
//                 20 s, then a retrieval every 0.5 s for 25 s from when it goes on: how many sent
//                 their query to the server, and how long after it went on the first one did;
//   slow-batch    one remember of 20 facts with the embedder at 4 s a text: the reply's time (a
//                 tool call gives up at 60 s), "added", and when the first and all 20 were on disk;
//   stalled-writes 30 remembers at once with the embedding server stopped, 10,000 entries with
//                 vectors: the replies' times;
//   trickle       an embedding server that sends its replies a byte a second: when the second
//                 embedding request reaches it (the lane free again), within 100 s;
//   killed        the daemon killed with SIGKILL: how long its embedding and rerank servers outlive
//                 it (within 30 s);
//   long-stop     the embedding server stopped (SIGSTOP) for 70 s, past the minute after which it
//                 is wedged and started again, while one client retrieves without a pause and six
//                 prompt hooks run one after another: the longest retrieval and when it came, the
//                 slowest hook, and the hooks that printed no memory block;
//   stop-recovery the embedding server stopped (SIGSTOP) for 40 s, three times, while one client
//                 retrieves without a pause and six prompt hooks run one after another: how long
//                 after it went on the first query of a retrieval reached it (ranking back), each
//                 time;
//   busy-recovery the same on a busy machine: the daemon, its model servers, the client and the
//                 hooks on two processors beside six busy loops, and the embedding server's first
//                 answers after each stop slow (800 ms a text for 3 s), as a real server's are
//                 while the machine's other work has the processors;
//   slow-queries  8 clients retrieving for 30 s from an embedder slower than a query may wait
//                 (1.5 s a text), 300 entries without vectors: the queries sent to it (each one
//                 answered without it) and the vectors the background stored meanwhile.
// With --before, each figure is taken for that recall_daemon too (say, one built from the tree
// before a change), in the same run, beside the one built with this benchmark.
// Usage: bench_daemon_stalls [--before <recall_daemon>] [--only <section>,...]
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "daemon_bench_support.hpp"
#include "hook_bench_support.hpp"
#include "hooks/prompt_enricher.hpp"
#include "models/model_runtime.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

using namespace daemon_bench;
namespace files = talvoreen::files;
namespace json = talvoreen::json;

namespace {

const char* const kSections[] = {"embed-stall", "rerank-stall", "slow-figure",   "stopped-query", "write-starved",
                                 "slow-batch",  "stalled-writes", "trickle",     "killed",        "long-stop",
                                 "stop-recovery", "busy-recovery", "slow-queries"};
constexpr double kToolCallLimit = 60.0;

DaemonOptions with_models(const std::string& program, std::vector<std::pair<std::string, std::string>> env = {}) {
  return DaemonOptions{true, program, std::move(env)};
}

// The model server the daemon started with `flag` on its command line ("--embeddings",
// "--reranking"); -1 when none runs.
pid_t model_server(pid_t daemon, const std::string& flag) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != daemon) continue;
    const std::string cmdline = files::read_all("/proc/" + name + "/cmdline").data;
    if (cmdline.find(flag) != std::string::npos) found = static_cast<pid_t>(std::stol(name));
  }
  ::closedir(proc);
  return found;
}

Json retrieve_of(const std::string& root, int n) {
  return Json{{"op", "retrieve"}, {"root", root}, {"query", "why does the daemon socket time out " + std::to_string(n)}};
}

// What a retrieval's reply was: B a block, O models-offline, E another error, - none.
char kind_of(const std::string& reply) {
  const std::optional<Json> r = json::parse(reply);
  if (!r) return '-';
  if (json::get(*r, "error") == "models-offline") return 'O';
  if (r->contains("error")) return 'E';
  const Json& block = json::get(*r, "block");
  return block.is_string() && !block.get_ref<const std::string&>().empty() ? 'B' : 'E';
}

// One request's time in ms, or -1 when it got no reply within `limit` seconds.
double timed(const std::string& sock, const Json& req, double limit = kToolCallLimit, std::string* reply = nullptr) {
  const auto t0 = Clock::now();
  try {
    std::string r = send(sock, req, limit);
    if (reply != nullptr) *reply = std::move(r);
    return millis_since(t0);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string ms_text(double ms) {
  if (ms < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  return buf;
}

// A warm daemon over a project of `entries` entries with their vectors.
struct Warm {
  Warm(int entries, const std::string& program, std::vector<std::pair<std::string, std::string>> env = {})
      : project(entries, standin_dim()), daemon(project.root(), with_models(program, std::move(env))) {}
  bool ready() const {
    if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) {
      std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
      return false;
    }
    for (int i = 0; i < 5; ++i) send(daemon.sock(), retrieve_of(project.root(), -2 - i));
    return true;
  }
  retrieval_bench::Project project;
  Daemon daemon;
};

// ---- a stopped server

void stalled(const std::string& label, const std::string& program, const std::string& flag) {
  const Warm w(300, program);
  if (!w.ready()) return;
  // The rerank server starts once the embedder is up: wait for it, and for its first answers.
  pid_t server = -1;
  for (int i = 0; i < 300 && (server = model_server(w.daemon.pid(), flag)) <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < 5; ++i) send(w.daemon.sock(), retrieve_of(w.project.root(), -10 - i));
  if (server <= 0) {
    std::printf("  %-6s | no %s server found\n", label.c_str(), flag.c_str());
    return;
  }
  ::kill(server, SIGSTOP);
  std::vector<double> stopped;
  std::string kinds;
  for (int i = 0; i < 4; ++i) {
    std::string reply;
    stopped.push_back(timed(w.daemon.sock(), retrieve_of(w.project.root(), i), kToolCallLimit, &reply));
    kinds += kind_of(reply);
  }
  ::kill(server, SIGCONT);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // what the server held is answered
  for (int i = 0; i < 3; ++i) send(w.daemon.sock(), retrieve_of(w.project.root(), 100 + i));
  // Stopped again, and answering again 2.5 s into a retrieval.
  ::kill(server, SIGSTOP);
  std::thread wake([server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::kill(server, SIGCONT);
  });
  std::string reply;
  const double during = timed(w.daemon.sock(), retrieve_of(w.project.root(), 200), kToolCallLimit, &reply);
  kinds += ' ';
  kinds += kind_of(reply);
  wake.join();
  const double after = timed(w.daemon.sock(), retrieve_of(w.project.root(), 201), kToolCallLimit, &reply);
  kinds += kind_of(reply);
  std::printf("  %-6s | %6s %6s %6s %6s | %7s %6s | %s\n", label.c_str(), ms_text(stopped[0]).c_str(),
              ms_text(stopped[1]).c_str(), ms_text(stopped[2]).c_str(), ms_text(stopped[3]).c_str(),
              ms_text(during).c_str(), ms_text(after).c_str(), kinds.c_str());
  std::fflush(stdout);
}

void stall_section(const Programs& programs, const std::string& which, const std::string& flag) {
  std::printf("\nthe %s server stopped: four retrievals one after another, then one into which it answers again at\n"
              "2.5 s, and the next (ms; 300 entries with vectors):\n",
              which.c_str());
  std::printf("  daemon |   1st    2nd    3rd    4th | at 2.5 s   next | replies (B block, O models-offline, E error)\n");
  for (const auto& [label, program] : programs) stalled(label, program, flag);
}

// ---- an old slow figure

size_t queries_logged(const std::string& standin_log) {
  size_t n = 0;
  const std::string events = files::read_all(standin_log).data;
  for (const std::string_view line : files::split_lines_lf(events)) {
    const auto e = json::parse(line);
    if (!e || json::get(*e, "path") != "/v1/embeddings") continue;
    for (const Json& t : json::get(json::get(*e, "body"), "input")) {
      n += t.is_string() && t.get_ref<const std::string&>().starts_with(talvoreen::model_runtime::_EMBED_INSTRUCT) ? 1 : 0;
    }
  }
  return n;
}

void slow_figure(const std::string& label, const std::string& program) {
  const retrieval_bench::Project project(300, standin_dim());
  const std::string log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), with_models(program, {{"STANDIN_LOG", log}}));
  if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) return;
  const pid_t server = model_server(daemon.pid(), "--embeddings");
  if (server <= 0) return;
  ::kill(server, SIGSTOP);
  std::thread wake([server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::kill(server, SIGCONT);
  });
  const double remember = timed(daemon.sock(), Json{{"op", "remember"}, {"root", project.root()},
                                                    {"text", "The socket lives in the data root, as m.sock"}});
  wake.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t before = queries_logged(log);
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) ms.push_back(timed(daemon.sock(), retrieve_of(project.root(), i)));
  const size_t sent = queries_logged(log) - before;
  std::printf("  %-6s | %9s | %zu of 5 | %5s %5s %5s %5s %5s\n", label.c_str(), ms_text(remember).c_str(), sent,
              ms_text(ms[0]).c_str(), ms_text(ms[1]).c_str(), ms_text(ms[2]).c_str(), ms_text(ms[3]).c_str(),
              ms_text(ms[4]).c_str());
  std::fflush(stdout);
}

void slow_figure_section(const Programs& programs) {
  std::printf("\none remember while the embedding server is stopped for 2.5 s, then five retrievals with it fast again\n"
              "(the remember's time in ms; the retrievals that sent their query; their times in ms):\n");
  std::printf("  daemon |  remember | queries | retrievals\n");
  for (const auto& [label, program] : programs) slow_figure(label, program);
}

// ---- a server stopped with a query on it

void stopped_query(const std::string& label, const std::string& program) {
  const retrieval_bench::Project project(300, standin_dim());
  const std::string log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), with_models(program, {{"STANDIN_LOG", log}}));
  if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) return;
  for (int i = 0; i < 5; ++i) timed(daemon.sock(), retrieve_of(project.root(), 1000 + i));  // measured fast
  const pid_t server = model_server(daemon.pid(), "--embeddings");
  if (server <= 0) return;
  ::kill(server, SIGSTOP);
  std::thread at_stop([&] { timed(daemon.sock(), retrieve_of(project.root(), 2000)); });
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ::kill(server, SIGCONT);
  const auto went_on = Clock::now();
  at_stop.join();
  // The query that was at the server when it stopped reaches the log once it goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t seen = queries_logged(log);
  int sent = 0;
  double first = -1;
  for (int i = 0; i < 50; ++i) {
    const auto at = Clock::now() + std::chrono::milliseconds(500);
    timed(daemon.sock(), retrieve_of(project.root(), 3000 + i));
    const size_t now_seen = queries_logged(log);
    if (now_seen > seen) {
      ++sent;
      if (first < 0) first = millis_since(went_on) / 1000.0;
    }
    seen = now_seen;
    std::this_thread::sleep_until(at);
  }
  std::printf("  %-6s | %2d of 50 | %s\n", label.c_str(), sent,
              first < 0 ? "none" : (std::to_string(first).substr(0, 4) + " s").c_str());
  std::fflush(stdout);
}

void stopped_query_section(const Programs& programs) {
  std::printf("\na retrieval at the embedding server when it stops for 20 s, then a retrieval every 0.5 s for 25 s\n"
              "(the retrievals that sent their query; the first of them, after the server went on):\n");
  std::printf("  daemon | queries  | first sent\n");
  for (const auto& [label, program] : programs) stopped_query(label, program);
}

// ---- a write among queries

void write_starved(const std::string& label, const std::string& program) {
  const Warm w(2000, program, {{"STANDIN_EMBED_DELAY_MS", "50"}});
  if (!w.ready()) return;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; !stop; ++r) {
        try {
          send(w.daemon.sock(), retrieve_of(w.project.root(), c * 100000 + r), 120);
        } catch (const std::exception&) {
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("  %-6s |", label.c_str());
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    const double ms = timed(w.daemon.sock(),
                            Json{{"op", "remember"}, {"root", w.project.root()},
                                 {"text", "Fact " + std::to_string(i) + " written among queries about module m" + std::to_string(i)}},
                            kToolCallLimit, &reply);
    const std::optional<Json> r = json::parse(reply);
    const Json id = r ? json::get(*r, "id") : Json(nullptr);
    const auto store = talvoreen::embedding_shelf::_load_embed_cache(w.project.dir());
    const bool with_vector = id.is_string() && store && store->contains(id.get_ref<const std::string&>());
    std::printf(" %6s %-3s", ms_text(ms).c_str(), ms < 0 ? "" : with_vector ? "vec" : "no");
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto store = talvoreen::embedding_shelf::_load_embed_cache(w.project.dir());
  const size_t stored = store ? store->size() : 0;
  stop = true;
  for (std::thread& t : clients) t.join();
  std::printf(" | %zu of %d\n", stored, 2000 + 3);
  std::fflush(stdout);
}

void write_starved_section(const Programs& programs) {
  std::printf("\n8 clients retrieving without a pause (embedder at 50 ms a text, 2,000 entries with vectors), and three\n"
              "remembers one after another meanwhile (ms, \"-\" for no reply within 60 s, and whether the fact had its\n"
              "vector then; vectors stored 10 s after the last):\n");
  std::printf("  daemon |  1st        2nd        3rd        | stored\n");
  for (const auto& [label, program] : programs) write_starved(label, program);
}

// ---- a slow batch

void slow_batch(const std::string& label, const std::string& program) {
  const retrieval_bench::Project project(0, 0);
  const std::string& root = project.root();
  const Daemon daemon(root, with_models(program, {{"STANDIN_EMBED_DELAY_MS", "4000"}}));
  if (!daemon.wait_for(Json{{"op", "search"}, {"root", root}, {"query", "warm"}}, "{\"entries\"")) return;
  // Twenty facts that share few words, as the facts of one session do.
  static const char* const kFacts[] = {
      "Fact: the release build uses Ninja with three parallel jobs",
      "Fact: the daemon socket lives in the data directory",
      "Fact: integration tests need a real git repository",
      "Fact: migrations run before web workers start",
      "Fact: staging deploys wait for a green pipeline",
      "Fact: flaky pytest cases get quarantined nightly",
      "Fact: the parser rejects tabs inside quoted keys",
      "Fact: cargo shares one target directory per workspace",
      "Fact: retries double their delay up to thirty seconds",
      "Fact: configuration is read once at startup",
      "Fact: widget snapshots are regenerated on Linux only",
      "Fact: token cache entries expire after fifteen minutes",
      "Fact: log rotation keeps seven compressed files",
      "Fact: schema registry demands backward compatibility",
      "Fact: frontend assets carry content hashes",
      "Fact: queue consumers acknowledge after commit",
      "Fact: payment modules need two approvals",
      "Fact: health check timeout stays at five seconds",
      "Fact: benchmarks pin each process to one core",
      "Fact: nightly backups go to cold storage in Frankfurt",
  };
  Json facts = Json::array();
  for (const char* text : kFacts) facts.push_back({{"text", text}});
  const auto t0 = Clock::now();
  std::atomic<double> first_on_disk{-1}, all_on_disk{-1};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    const std::string log = talvoreen::fact_vault::jsonl_path(project.dir());
    while (!done && millis_since(t0) < 180000) {
      size_t n = 0;
      for (const std::string_view line : files::split_lines_lf(files::read_all(log).data)) {
        n += line.find("\"Fact: ") != std::string_view::npos;
      }
      if (n > 0 && first_on_disk < 0) first_on_disk = millis_since(t0) / 1000.0;
      if (n >= 20) {
        all_on_disk = millis_since(t0) / 1000.0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string reply;
  const double ms = timed(daemon.sock(), Json{{"op", "remember"}, {"root", root}, {"facts", facts}}, 180, &reply);
  const std::optional<Json> r = json::parse(reply);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  watch.join();
  std::printf("  %-6s | %7.1f %6s %5s | %8.1f %8.1f\n", label.c_str(), ms / 1000.0, ms > kToolCallLimit * 1000 ? "late" : "ok",
              r ? json::render(json::get(*r, "added")).c_str() : "-", first_on_disk.load(), all_on_disk.load());
  std::fflush(stdout);
}

void slow_batch_section(const Programs& programs) {
  std::printf("\none remember of 20 facts with the embedder at 4 s a text (reply in s, and whether a tool call, which\n"
              "gives up at 60 s, got it; \"added\"; s until the first fact and all 20 were on disk):\n");
  std::printf("  daemon | reply s  call added |    first      all\n");
  for (const auto& [label, program] : programs) slow_batch(label, program);
}

// ---- writes while the embedder is stopped

void stalled_writes(const std::string& label, const std::string& program) {
  const Warm w(10000, program);
  if (!w.ready()) return;
  const pid_t server = model_server(w.daemon.pid(), "--embeddings");
  if (server <= 0) return;
  ::kill(server, SIGSTOP);
  std::vector<double> ms(30, -1);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < ms.size(); ++i) {
    writers.emplace_back([&, i] {
      ms[i] = timed(w.daemon.sock(), Json{{"op", "remember"}, {"root", w.project.root()},
                                         {"text", "Stalled fact " + std::to_string(i) + " about module q" + std::to_string(i)}},
                    120);
    });
  }
  for (std::thread& t : writers) t.join();
  ::kill(server, SIGCONT);
  std::sort(ms.begin(), ms.end());
  const size_t none = static_cast<size_t>(std::count(ms.begin(), ms.end(), -1.0));
  std::printf("  %-6s | %6.1f %6.1f %6.1f | %zu\n", label.c_str(), ms[none] / 1000.0, ms[none + (ms.size() - none) / 2] / 1000.0,
              ms.back() / 1000.0, none);
  std::fflush(stdout);
}

void stalled_writes_section(const Programs& programs) {
  std::printf("\n30 remembers at once while the embedding server is stopped (10,000 entries with vectors): their\n"
              "replies' times in s, and how many got none within 120 s:\n");
  std::printf("  daemon |    min median    max | none\n");
  for (const auto& [label, program] : programs) stalled_writes(label, program);
}

// ---- a server that trickles

size_t embedding_requests(const std::string& standin_log) {
  size_t n = 0;
  for (const std::string_view line : files::split_lines_lf(files::read_all(standin_log).data)) {
    const auto e = json::parse(line);
    n += e && json::get(*e, "path") == "/v1/embeddings";
  }
  return n;
}

void trickle(const std::string& label, const std::string& program) {
  const retrieval_bench::Project project(50, standin_dim());
  const std::string log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), with_models(program, {{"STANDIN_LOG", log}, {"STANDIN_EMBED_TRICKLE_MS", "1000"}}));
  // Until the embedder is up, retrieve answers models-offline; then its first query trickles.
  const auto t0 = Clock::now();
  while (millis_since(t0) < 60000 && embedding_requests(log) == 0) {
    timed(daemon.sock(), retrieve_of(project.root(), 0), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto first = Clock::now();
  // An entry without a vector: the background sends it as soon as the lane is free.
  send(daemon.sock(), Json{{"op", "upsert"},
                           {"root", project.root()},
                           {"entry", {{"id", "trickled"}, {"text", "The socket lives in the data root"}, {"type", "semantic"}}}});
  double freed = -1;
  for (int i = 1; millis_since(first) < 100000; ++i) {
    if (embedding_requests(log) > 1) {
      freed = millis_since(first);
      break;
    }
    timed(daemon.sock(), retrieve_of(project.root(), i), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string said = files::read_all(daemon.log_path()).data;
  const bool respawned = said.find("wedged") != std::string::npos || said.find("died") != std::string::npos;
  std::printf("  %-6s | %-16s | %s\n", label.c_str(),
              freed < 0 ? "not within 100 s" : (std::to_string(static_cast<int>(freed / 1000.0)) + " s").c_str(),
              respawned ? "the server was killed as wedged and started again" : "the same server");
  std::fflush(stdout);
}

void trickle_section(const Programs& programs) {
  std::printf("\nan embedding server that sends each reply a byte a second: s from the first embedding request\n"
              "until the second reaches it (retrievals every 0.5 s meanwhile, and an entry without a vector for the\n"
              "background to embed):\n");
  std::printf("  daemon | lane free again  | by\n");
  for (const auto& [label, program] : programs) trickle(label, program);
}

// ---- a daemon killed outright

void killed(const std::string& label, const std::string& program) {
  const Warm w(50, program);
  if (!w.ready()) return;
  std::vector<pid_t> servers;
  for (int i = 0; i < 300; ++i) {
    servers.clear();
    for (const char* flag : {"--embeddings", "--reranking"}) {
      if (const pid_t s = model_server(w.daemon.pid(), flag); s > 0) servers.push_back(s);
    }
    if (servers.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(w.daemon.pid(), SIGKILL);
  const auto t0 = Clock::now();
  const auto alive = [](pid_t pid) {
    const std::string stat = files::read_all("/proc/" + std::to_string(pid) + "/stat").data;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  std::string out;
  for (const pid_t s : servers) {
    while (alive(s) && millis_since(t0) < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out += alive(s) ? "  alive after 30 s" : "  " + ms_text(millis_since(t0)) + " ms";
    if (alive(s)) ::kill(s, SIGKILL);  // what the benchmark started, it stops
  }
  std::printf("  %-6s | %zu servers:%s\n", label.c_str(), servers.size(), out.c_str());
  std::fflush(stdout);
}

void killed_section(const Programs& programs) {
  std::printf("\nthe daemon killed with SIGKILL: how long its embedding and rerank servers outlive it:\n");
  std::printf("  daemon | servers\n");
  for (const auto& [label, program] : programs) killed(label, program);
}

// ---- queries a slow embedder cannot answer in time

void slow_queries(const std::string& label, const std::string& program) {
  const retrieval_bench::Project project(300, standin_dim());
  for (int i = 0; i < 300; ++i) {
    talvoreen::fact_vault::append_entry(talvoreen::fact_vault::jsonl_path(project.dir()),
                                        talvoreen::fact_vault::new_entry("Unembedded note " + std::to_string(i) + " on module z" + std::to_string(i)));
  }
  const std::string log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), with_models(program, {{"STANDIN_LOG", log}, {"STANDIN_EMBED_DELAY_MS", "1500"}}));
  if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) return;
  const auto stored = [&] {
    const auto store = talvoreen::embedding_shelf::_load_embed_cache(project.dir());
    return store ? store->size() : 0;
  };
  const size_t queries_before = queries_logged(log);
  const size_t stored_before = stored();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; !stop; ++r) timed(daemon.sock(), retrieve_of(project.root(), c * 100000 + r), 30);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  stop = true;
  for (std::thread& t : clients) t.join();
  std::printf("  %-6s | %7zu | %10zu\n", label.c_str(), queries_logged(log) - queries_before, stored() - stored_before);
  std::fflush(stdout);
}

void slow_queries_section(const Programs& programs) {
  std::printf("\n8 clients retrieving for 30 s from an embedder at 1.5 s a text (a query waits 1 s at most), 300\n"
              "entries of 600 without vectors: queries sent to the server, and vectors the background stored:\n");
  std::printf("  daemon | queries | background\n");
  for (const auto& [label, program] : programs) slow_queries(label, program);
}

int usage() {
  std::fprintf(stderr, "usage: bench_daemon_stalls [--before <recall_daemon>] [--only <section>,...]\n  sections:");
  for (const char* s : kSections) std::fprintf(stderr, " %s", s);
  std::fprintf(stderr, "\n");
  return 2;
}

// ---- a long stop, past the minute

void long_stop(const std::string& label, const std::string& program) {
  const Warm w(2000, program);
  if (!w.ready()) return;
  const pid_t server = model_server(w.daemon.pid(), "--embeddings");
  if (server <= 0) return;
  const std::string root = w.project.root();
  const std::string payload = Json{{"session_id", "bench"}, {"transcript_path", ""}, {"cwd", root},
                                   {"hook_event_name", "UserPromptSubmit"}, {"prompt", "why does the daemon socket time out"}}
                                  .dump();
  const std::vector<std::pair<std::string, std::string>> env = {{"TALVOREEN_DATA_DIR", root + "/data"},
                                                                {"TALVOREEN_MEMORY_SOCK", w.daemon.sock()}};
  const std::string hook = program_beside("prompt_enricher");
  const std::string header(talvoreen::hooks::prompt_enricher::_INJECT_HEADER);
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards the figures below
  double longest = 0, longest_at = 0, slowest_hook = 0;
  int retrievals = 0, hooks = 0, hooks_without = 0;
  const auto t0 = Clock::now();
  ::kill(server, SIGSTOP);
  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    for (int r = 0; !stop; ++r) {
      const double ms = timed(w.daemon.sock(), retrieve_of(root, 5000 + r));
      const std::lock_guard lock(mu);
      ++retrievals;
      if (ms < 0 || ms > longest) {
        longest = ms < 0 ? 1e9 : ms;
        longest_at = millis_since(t0) / 1000.0;
      }
    }
  });
  for (int h = 0; h < 6; ++h) {
    clients.emplace_back([&] {
      while (!stop) {
        const hook_bench::Run run = hook_bench::spawn_and_wait(hook, payload, env);
        const std::lock_guard lock(mu);
        ++hooks;
        slowest_hook = std::max(slowest_hook, run.ms);
        hooks_without += run.out.starts_with(header) ? 0 : 1;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(70));
  ::kill(server, SIGCONT);
  stop = true;
  for (std::thread& t : clients) t.join();
  std::printf("  %-6s | %6d | %7.0f ms at %4.1f s | %5d | %6.0f ms | %d\n", label.c_str(), retrievals, longest, longest_at,
              hooks, slowest_hook, hooks_without);
  std::fflush(stdout);
}

void long_stop_section(const Programs& programs) {
  std::printf("\nthe embedding server stopped for 70 s (a minute without an answer makes it wedged), while one client\n"
              "retrieves without a pause and six prompt hooks run one after another (2,000 entries with vectors):\n");
  std::printf("  daemon | retrievals | the longest, and when | hooks | slowest hook | hooks with no block\n");
  for (const auto& [label, program] : programs) long_stop(label, program);
}

// ---- ranking back after a stop, with hooks running

void stop_recovery(const std::string& label, const std::string& program, bool slow_after_stop = false) {
  const std::string log_name = "standin.jsonl";
  const retrieval_bench::Project project(2000, standin_dim());
  const std::string log = project.root() + "/" + log_name;
  std::vector<std::pair<std::string, std::string>> env = {{"STANDIN_LOG", log}};
  if (slow_after_stop) env.emplace_back("STANDIN_SLOW_AFTER_STOP_MS", "800");
  const Daemon daemon(project.root(), with_models(program, env));
  if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) return;
  for (int i = 0; i < 5; ++i) send(daemon.sock(), retrieve_of(project.root(), -2 - i));
  const pid_t server = model_server(daemon.pid(), "--embeddings");
  if (server <= 0) return;
  const std::string root = project.root();
  const std::string payload = Json{{"session_id", "bench"}, {"transcript_path", ""}, {"cwd", root},
                                   {"hook_event_name", "UserPromptSubmit"}, {"prompt", "why does the daemon socket time out"}}
                                  .dump();
  const std::vector<std::pair<std::string, std::string>> hook_env = {{"TALVOREEN_DATA_DIR", root + "/data"},
                                                                     {"TALVOREEN_MEMORY_SOCK", daemon.sock()}};
  const std::string hook = program_beside("prompt_enricher");
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    for (int r = 0; !stop; ++r) timed(daemon.sock(), retrieve_of(root, 7000 + r));
  });
  for (int h = 0; h < 6; ++h) {
    clients.emplace_back([&] {
      while (!stop) hook_bench::spawn_and_wait(hook, payload, hook_env);
    });
  }
  std::string times;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::kill(server, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(40));
    ::kill(server, SIGCONT);
    const auto went_on = Clock::now();
    // The query that was at the server when it stopped is answered, and logged, first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t seen = queries_logged(log);
    double back = -1;
    while (back < 0 && millis_since(went_on) < 30000) {
      if (queries_logged(log) > seen) back = millis_since(went_on) / 1000.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    times += back < 0 ? "  none in 30 s" : fmt::format("  {:6.2f} s", back);
  }
  stop = true;
  ::kill(server, SIGCONT);
  for (std::thread& t : clients) t.join();
  std::printf("  %-6s |%s\n", label.c_str(), times.c_str());
  std::fflush(stdout);
}

void stop_recovery_section(const Programs& programs) {
  std::printf("\nthe embedding server stopped for 40 s, three times, while one client retrieves without a pause and six\n"
              "prompt hooks run one after another (2,000 entries): how long after it went on a query reached it again:\n");
  std::printf("  daemon | each stop\n");
  for (const auto& [label, program] : programs) stop_recovery(label, program);
}

// This process, and what it starts from now on, run on two processors beside `loops` busy loops, as
// on a machine busy with other work; all as it was once it goes.
class BusyMachine {
 public:
  explicit BusyMachine(int loops) {
    ::sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    ::sched_setaffinity(0, sizeof two, &two);
    for (int i = 0; i < loops; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) loops_.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (const pid_t pid : loops_) ::kill(pid, SIGKILL);
    for (const pid_t pid : loops_) ::waitpid(pid, nullptr, 0);
    ::sched_setaffinity(0, sizeof old_, &old_);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  cpu_set_t old_{};
  std::vector<pid_t> loops_;
};

void busy_recovery_section(const Programs& programs) {
  std::printf("\nthe same on a busy machine (the daemon, its servers, the client and the hooks on two processors beside\n"
              "six busy loops; the server's answers of the first 3 s after each stop take 800 ms a text): how long\n"
              "after the server went on a query reached it again:\n");
  std::printf("  daemon | each stop\n");
  for (const auto& [label, program] : programs) {
    const BusyMachine busy(6);
    stop_recovery(label, program, /*slow_after_stop=*/true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<SideBySide> args = side_by_side_args(argc, argv, kSections);
  if (!args || !args->plain.empty()) return usage();
  const Programs& programs = args->programs;
  talvoreen::process::ignore_sigpipe();
  std::printf("load %s\n", load_average().c_str());
  if (args->runs("embed-stall")) stall_section(programs, "embedding", "--embeddings");
  if (args->runs("rerank-stall")) stall_section(programs, "rerank", "--reranking");
  if (args->runs("slow-figure")) slow_figure_section(programs);
  if (args->runs("stopped-query")) stopped_query_section(programs);
  if (args->runs("write-starved")) write_starved_section(programs);
  if (args->runs("slow-batch")) slow_batch_section(programs);
  if (args->runs("stalled-writes")) stalled_writes_section(programs);
  if (args->runs("trickle")) trickle_section(programs);
  if (args->runs("killed")) killed_section(programs);
  if (args->runs("long-stop")) long_stop_section(programs);
  if (args->runs("stop-recovery")) stop_recovery_section(programs);
  if (args->runs("busy-recovery")) busy_recovery_section(programs);
  if (args->runs("slow-queries")) slow_queries_section(programs);
  std::printf("\nload %s\n", load_average().c_str());
  return 0;
}
