// Missing vectors and remembered facts against a real daemon, with the stand-in model server as
// the embedding and rerank models and its embedder slowed to a CPU's pace per text:
//   - one client, then eight at once, retrieving for a while over entries without vectors: the
//     vectors stored meanwhile, and then what a quiet spell adds;
//   - a daemon told of the project by one request and then left idle: how long until every entry
//     has its vector;
//   - facts remembered one at a time and in a batch, then three retrievals: the embedding
//     requests and texts the embedder was sent.
// With --before, each figure is taken for that recall_daemon too (say, one built from the tree
// before a change), in the same run, beside the one built with this benchmark.
// Usage: bench_daemon_vectors [--before <recall_daemon>] [entries] [seconds] [embed ms per text]
//        (defaults 1500, 20 and 20)
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "daemon_bench_support.hpp"
#include "store/embedding_shelf.hpp"

using namespace daemon_bench;
namespace files = talvoreen::files;

namespace {

constexpr double kIdleSeconds = 40.0;  // the quiet spell after the clients stop
constexpr double kIdleCap = 120.0;     // the longest an idle daemon is watched

struct Settings {
  int entries = 1500;
  int seconds = 20;
  int delay_ms = 20;
};

size_t stored_vectors(const std::string& dir) {
  try {
    const auto map = talvoreen::embedding_shelf::_load_embed_cache(dir);
    return map ? map->size() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

Json retrieve_of(const std::string& root, int n) {
  return Json{{"op", "retrieve"}, {"root", root}, {"query", "why does the daemon socket time out " + std::to_string(n)}};
}

// A daemon over a fresh project of bare entries, once its embedder answers.
struct BareSetup {
  BareSetup(const std::string& program, const Settings& s)
      : project(s.entries, 0), daemon(project.root(), DaemonOptions{true, program, {}}) {}
  bool ready() const {
    if (daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) return true;
    std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
    return false;
  }
  retrieval_bench::Project project;
  Daemon daemon;
};

// `clients` clients retrieving for the settings' seconds, then a quiet spell.
void clients_retrieving(const std::string& label, const std::string& program, const Settings& s, int clients) {
  const BareSetup setup(program, s);
  if (!setup.ready()) return;
  const std::string& dir = setup.project.dir();
  const size_t at_start = stored_vectors(dir);
  std::mutex mu;
  std::vector<double> ms;  // of the replies with a block; guarded by mu
  const auto deadline = Clock::now() + std::chrono::seconds(s.seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int r = 0; Clock::now() < deadline; ++r) {
        const auto t0 = Clock::now();
        try {
          if (!send(setup.daemon.sock(), retrieve_of(setup.project.root(), c * 100000 + r), 120).starts_with("{\"block\"")) continue;
        } catch (const std::exception&) {
          continue;
        }
        const double took = millis_since(t0);
        std::lock_guard lock(mu);
        ms.push_back(took);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const size_t after_clients = stored_vectors(dir);
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  const size_t after_idle = stored_vectors(dir);
  std::printf("  %-7s %d client%s for %d s: %5zu vectors stored; then %.0f s idle: %4zu more (%4zu of %d); "
              "%3zu replies, median %5.0f ms, p95 %5.0f ms\n",
              label.c_str(), clients, clients == 1 ? " " : "s", s.seconds, after_clients - at_start, kIdleSeconds,
              after_idle - after_clients, after_idle, s.entries, ms.size(), percentile(ms, 0.5), percentile(ms, 0.95));
}

// One request names the project; then nothing. Seconds until every entry has its vector.
void idle_daemon(const std::string& label, const std::string& program, const Settings& s) {
  const retrieval_bench::Project project(s.entries, 0);
  const Daemon daemon(project.root(), DaemonOptions{true, program, {}});
  if (!daemon.wait_for(Json{{"op", "ping"}, {"root", project.root()}}, "{")) return;
  const auto t0 = Clock::now();
  size_t n = 0;
  while ((n = stored_vectors(project.dir())) < static_cast<size_t>(s.entries) && millis_since(t0) < kIdleCap * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (n == static_cast<size_t>(s.entries)) {
    std::printf("  %-7s all %d vectors stored %.1f s after the one request\n", label.c_str(), s.entries, millis_since(t0) / 1000.0);
  } else {
    std::printf("  %-7s %zu of %d vectors stored in %.0f s\n", label.c_str(), n, s.entries, kIdleCap);
  }
}

// The embedding requests the stand-in logged: their number, the texts they held, and the texts
// sent more than once.
void print_embed_requests(const std::string& label, const std::string& standin_log) {
  size_t requests = 0, texts = 0, single = 0;
  std::map<std::string, int> seen;
  const std::string events = files::read_all(standin_log).data;
  for (const std::string_view line : files::split_lines_lf(events)) {
    const auto e = talvoreen::json::parse(line);
    if (!e || talvoreen::json::get(*e, "path") != "/v1/embeddings") continue;
    const Json& input = talvoreen::json::get(talvoreen::json::get(*e, "body"), "input");
    ++requests;
    single += input.size() == 1 ? 1 : 0;
    for (const Json& t : input) {
      ++texts;
      ++seen[t.is_string() ? t.get<std::string>() : t.dump()];
    }
  }
  size_t twice = 0;
  for (const auto& [text, n] : seen) twice += n > 1 ? 1 : 0;
  std::printf("  %-7s %zu embedding requests (%zu of one text), %zu texts, %zu texts sent more than once\n",
              label.c_str(), requests, single, texts, twice);
}

// 54 facts remembered one at a time and a batch of 50, then three retrievals: 104 facts and 3
// queries to embed.
void remembered_facts(const std::string& label, const std::string& program) {
  const retrieval_bench::Project project(0, 0);
  const std::string standin_log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), DaemonOptions{true, program, {{"STANDIN_LOG", standin_log}}});
  const Json probe{{"op", "search"}, {"root", project.root()}, {"query", "warm"}};
  if (!daemon.wait_for(probe, "{\"entries\"")) return;
  const std::string& root = project.root();
  for (int i = 0; i < 54; ++i) {
    send(daemon.sock(), Json{{"op", "remember"}, {"root", root},
                             {"text", "Single fact " + std::to_string(i) + " about module m" + std::to_string(i * 37 % 101)}});
  }
  Json facts = Json::array();
  for (int i = 0; i < 50; ++i) facts.push_back({{"text", "Batch fact " + std::to_string(i) + " about part p" + std::to_string(i * 53 % 97)}});
  send(daemon.sock(), Json{{"op", "remember"}, {"root", root}, {"facts", facts}}, 120);
  for (int q = 0; q < 3; ++q) send(daemon.sock(), retrieve_of(root, q), 120);
  // What the daemon may still embed of them on its own.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  print_embed_requests(label, standin_log);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> programs;  // (label, recall_daemon; "" beside)
  int at = 1;
  if (argc > 2 && std::string(argv[1]) == "--before") {
    programs.emplace_back("before", argv[2]);
    at = 3;
  }
  programs.emplace_back(programs.empty() ? "" : "after", "");
  Settings s;
  if (argc > at) s.entries = std::max(1, std::atoi(argv[at]));
  if (argc > at + 1) s.seconds = std::max(1, std::atoi(argv[at + 1]));
  if (argc > at + 2) s.delay_ms = std::max(0, std::atoi(argv[at + 2]));
  talvoreen::process::ignore_sigpipe();
  ::setenv("STANDIN_EMBED_DELAY_MS", std::to_string(s.delay_ms).c_str(), 1);

  std::printf("%d entries without vectors, embedder at %d ms a text (all of them: %.1f s); load %s\n", s.entries,
              s.delay_ms, s.entries * s.delay_ms / 1000.0, load_average().c_str());
  std::printf("clients retrieving, then idle:\n");
  for (const int clients : {1, 8}) {
    for (const auto& [label, program] : programs) clients_retrieving(label, program, s, clients);
  }
  std::printf("an idle daemon after one request naming the project:\n");
  for (const auto& [label, program] : programs) idle_daemon(label, program, s);
  std::printf("104 facts remembered (54 one at a time, a batch of 50), then 3 retrievals:\n");
  for (const auto& [label, program] : programs) remembered_facts(label, program);
  std::printf("load %s\n", load_average().c_str());
  return 0;
}
