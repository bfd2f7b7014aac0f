// A memory in use, over the daemon's socket with the stand-in models: "retrieve" warm, then
// "remember" and "retrieve" alternating, then a captured turn's few facts ("upsert" of five
// entries, and "extract" with the stand-in as the extractor) each followed by a "retrieve". The
// medians show what one new entry costs the write and the read after it, beside the warm read.
// Usage: bench_daemon_growth [entries] [rounds]   (defaults 10000 and 30); STANDIN_EMBED_DIM sets
// the vectors' length (64 by default).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

constexpr int kUpsertFacts = 5;
constexpr int kExtractFacts = 3;

// The turn of round `n`: its marker "turn-<n>" lets the extractor's script pick its facts.
std::string turn_text(int n) {
  return "user: why does the build of turn-" + std::to_string(n) +
         " fail?\nassistant: the linker needs another flag there, so I added it and ran make again.\n";
}

// The stand-in's chat script: for each round's turn, `kExtractFacts` facts of fresh words.
std::string extractor_script(int rounds, FreshWords& words) {
  Json rules = Json::array();
  for (int n = 0; n < rounds; ++n) {
    Json facts = Json::array();
    for (int k = 0; k < kExtractFacts; ++k) {
      facts.push_back({{"text", "The build needs " + words.next(6) + " first."}, {"type", "semantic"}});
    }
    rules.push_back({{"match", "turn-" + std::to_string(n) + " "}, {"field", "any"}, {"reply", facts.dump()}});
  }
  return "GGUF\n" + Json{{"rules", rules}, {"default", "[]"}}.dump();
}

// The time of `req`, checking that its reply starts with `prefix`.
double timed(const std::string& sock, const Json& req, const char* prefix) {
  const auto t0 = Clock::now();
  const std::string reply = send(sock, req, 120.0);
  const double ms = millis_since(t0);
  if (!reply.starts_with(prefix)) std::fprintf(stderr, "unexpected reply: %.200s\n", reply.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 30;
  talvoreen::process::ignore_sigpipe();

  const retrieval_bench::Project project(entries, standin_dim());
  FreshWords words;
  const std::string script = project.root() + "/extractor.gguf";
  std::ofstream(script) << extractor_script(rounds, words);
  const Daemon daemon(project.root(), DaemonOptions{true, "", {{"TALVOREEN_EXTRACTOR_GGUF", script}}});
  const std::string& sock = daemon.sock();
  const Json retrieve{{"op", "retrieve"}, {"root", project.root()}, {"query", "why does the daemon socket time out"}};
  if (!daemon.wait_for(retrieve, "{\"block\"")) {
    std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
    return 1;
  }
  for (int i = 0; i < 20; ++i) send(sock, retrieve);
  std::printf("%d entries of %zu floats, %d rounds; load average before: %s\n", entries, standin_dim(),
              rounds, load_average().c_str());
  const double rss_before = status_mb(daemon.pid(), "VmRSS");

  // The daemon's CPU time per round of each phase, which the machine's load sways less than the
  // time to a reply.
  double cpu_at = cpu_ms(daemon.pid());
  const auto cpu_per_round = [&](const char* what) {
    const double now = cpu_ms(daemon.pid());
    std::printf("  daemon CPU per round of %s: %.1f ms\n", what, (now - cpu_at) / rounds);
    cpu_at = now;
  };
  report("retrieve (warm)", time_rounds(sock, retrieve, rounds));
  cpu_per_round("warm retrieve");

  std::vector<double> remember_ms, after_remember_ms;
  for (int i = 0; i < rounds; ++i) {
    const Json remember{{"op", "remember"}, {"root", project.root()}, {"text", "Deploys need " + words.next(8) + "."}};
    remember_ms.push_back(timed(sock, remember, "{\"ok\": true"));
    after_remember_ms.push_back(timed(sock, retrieve, "{\"block\""));
  }
  report("remember of one fact", remember_ms);
  report("retrieve right after a remember", after_remember_ms);
  cpu_per_round("remember and retrieve");

  std::vector<double> upsert_ms, after_upsert_ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kUpsertFacts; ++k) {
      Json entry{{"id", words.next(1).substr(1) + "000000"}, {"text", "Tests need " + words.next(8) + "."},
                 {"type", "semantic"}, {"salience", 0.6}, {"created_at", "2025-06-01T10:00:00+00:00"}};
      send(sock, Json{{"op", "upsert"}, {"root", project.root()}, {"entry", entry}});
    }
    upsert_ms.push_back(millis_since(t0));
    after_upsert_ms.push_back(timed(sock, retrieve, "{\"block\""));
  }
  report("upsert of five facts", upsert_ms);
  report("retrieve right after them", after_upsert_ms);
  cpu_per_round("upserts and retrieve");

  std::vector<double> extract_ms, after_extract_ms;
  for (int i = 0; i < rounds; ++i) {
    const Json extract{{"op", "extract"}, {"root", project.root()}, {"ws", "w1"}, {"transcript", turn_text(i)}};
    extract_ms.push_back(timed(sock, extract, "{\"ok\": true"));
    after_extract_ms.push_back(timed(sock, retrieve, "{\"block\""));
  }
  report("extract of a turn (3 facts)", extract_ms);
  report("retrieve right after it", after_extract_ms);
  cpu_per_round("extract and retrieve");

  report("retrieve (warm, at the end)", time_rounds(sock, retrieve, rounds));
  std::printf("daemon RSS %.0f MB before the writes, %.0f MB after (peak %.0f MB); load average after: %s\n",
              rss_before, status_mb(daemon.pid(), "VmRSS"), status_mb(daemon.pid(), "VmHWM"),
              load_average().c_str());
  return 0;
}
