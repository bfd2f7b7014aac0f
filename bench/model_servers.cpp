// The four model servers as the daemon runs them, with the stand-in model server in every role:
// the threads each server is told to compute with, and the round trip of "retrieve" while all
// four are up, from one client and from eight at once. Then the stand-in embedder slowed per text,
// over a project whose entries have no vectors yet: what each retrieval costs until every entry
// has its vector, and how many retrievals that takes.
// Usage: bench_model_servers [entries] [rounds] [embed ms per text]   (defaults 1000, 100, 20)
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "daemon_bench_support.hpp"
#include "models/model_runtime.hpp"
#include "store/embedding_shelf.hpp"

using namespace daemon_bench;
namespace model_runtime = talvoreen::model_runtime;
namespace files = talvoreen::files;

namespace {

// The role a stand-in was started for, told by its own options.
std::string role_of(const Json& argv) {
  auto has = [&](const char* opt) { return std::find(argv.begin(), argv.end(), Json(opt)) != argv.end(); };
  if (has("--embeddings")) return "embed";
  if (has("--reranking")) return "rerank";
  if (has("--parallel")) return "extractor";
  return "reader";
}

// "-t"'s value on a process's command line as the system shows it, "-" when it has none.
std::string threads_of(int64_t pid) {
  const std::string raw = files::read_all("/proc/" + std::to_string(pid) + "/cmdline").data;
  std::vector<std::string> argv;
  for (size_t at = 0; at < raw.size();) {
    const size_t end = std::min(raw.find('\0', at), raw.size());
    argv.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  const auto t = std::find(argv.begin(), argv.end(), "-t");
  return t == argv.end() || t + 1 == argv.end() ? "-" : *(t + 1);
}

// The start events of the stand-ins the log names.
std::vector<Json> starts(const std::string& standin_log) {
  std::vector<Json> out;
  const std::string events = files::read_all(standin_log).data;  // the lines are views into it
  for (const std::string_view line : files::split_lines_lf(events)) {
    const auto e = talvoreen::json::parse(line);
    if (e && talvoreen::json::get(*e, "event") == "start") out.push_back(*e);
  }
  return out;
}

// Once the four servers have started (the reranker waits for the embedder first).
void print_servers(const std::string& standin_log) {
  for (int i = 0; i < 1200 && starts(standin_log).size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("%u processors available; each server's threads (-t):\n", model_runtime::available_cores());
  for (const Json& e : starts(standin_log)) {
    const int64_t pid = e["pid"].get<int64_t>();
    std::printf("  %-10s pid %-8lld -t %s\n", role_of(e["argv"]).c_str(), static_cast<long long>(pid),
                threads_of(pid).c_str());
  }
}

// The milliseconds of `rounds` requests shared by `clients` clients at once.
std::vector<double> concurrent_rounds(const std::string& sock, const Json& req, int rounds, int clients) {
  std::mutex mu;
  std::vector<double> ms;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      const std::vector<double> mine = time_rounds(sock, req, rounds / clients);
      std::lock_guard lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  return ms;
}

size_t stored_vectors(const std::string& dir) {
  return talvoreen::embedding_shelf::_load_embed_cache(dir)->size();
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(8, std::atoi(argv[2])) : 100;
  const int delay_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;
  talvoreen::process::ignore_sigpipe();

  {
    const retrieval_bench::Project project(entries, standin_dim());
    const std::string dir = project.root();
    // The extractor and the reader too; they start on the first request that needs them.
    std::ofstream(dir + "/extractor.gguf") << "GGUF\n";
    std::ofstream(dir + "/reader.gguf") << "GGUF\n{\"default\": \"With the deploy script.\"}\n";
    ::setenv("TALVOREEN_EXTRACTOR_GGUF", (dir + "/extractor.gguf").c_str(), 1);
    ::setenv("TALVOREEN_READER_GGUF", (dir + "/reader.gguf").c_str(), 1);
    const std::string standin_log = dir + "/standin.jsonl";
    ::setenv("STANDIN_LOG", standin_log.c_str(), 1);
    Daemon daemon(dir, /*with_models=*/true);
    const Json retrieve{{"op", "retrieve"}, {"root", dir}, {"query", "why does the daemon socket time out"}};
    if (!daemon.wait_for(retrieve, "{\"block\"")) {
      std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
      return 1;
    }
    send(daemon.sock(), Json{{"op", "extract"},
                             {"root", dir},
                             {"transcript", "user: how do we deploy?\nassistant: with the script."}});
    send(daemon.sock(), Json{{"op", "ask"}, {"root", dir}, {"question", "why does the socket time out?"}}, 120);
    print_servers(standin_log);
    for (int i = 0; i < 20; ++i) send(daemon.sock(), retrieve);
    std::printf("%d entries, four servers up\n", entries);
    report("retrieve, one client", time_rounds(daemon.sock(), retrieve, rounds));
    report("retrieve, eight clients at once", concurrent_rounds(daemon.sock(), retrieve, rounds, 8));
    ::unsetenv("TALVOREEN_EXTRACTOR_GGUF");
    ::unsetenv("TALVOREEN_READER_GGUF");
    ::unsetenv("STANDIN_LOG");
  }

  // No vector stored yet, and an embedder that takes `delay_ms` a text.
  retrieval_bench::Project bare(entries, 0);
  ::setenv("STANDIN_EMBED_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
  Daemon daemon(bare.root(), /*with_models=*/true);
  const Json retrieve{{"op", "retrieve"}, {"root", bare.root()}, {"query", "why does the daemon socket time out"}};
  if (!daemon.wait_for(Json{{"op", "ping"}}, "{")) return 1;
  std::vector<double> ms;
  std::vector<size_t> stored;
  for (int i = 0; i < 10000 && (stored.empty() || stored.back() < static_cast<size_t>(entries)); ++i) {
    const auto t0 = Clock::now();
    const std::string reply = send(daemon.sock(), retrieve, 600);
    if (!reply.starts_with("{\"block\"")) {  // the embedder is still starting
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ms.push_back(millis_since(t0));
    stored.push_back(stored_vectors(bare.dir()));
  }
  std::printf("%d entries without vectors, embedder at %d ms a text (all of them: %.1f s)\n", entries,
              delay_ms, entries * delay_ms / 1000.0);
  if (ms.empty()) return 1;
  std::printf("  first retrieve %.0f ms, %zu vectors stored after it\n", ms.front(), stored.front());
  std::printf("  %zu retrieves until every entry has its vector; slowest %.0f ms\n", ms.size(),
              *std::max_element(ms.begin(), ms.end()));
  report("retrieve while vectors are missing", ms);
  return 0;
}
