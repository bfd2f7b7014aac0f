// What a write costs at a memory's size: a "remember" of one new fact, a "remember" of a batch
// of five, and a "remember" of a new version of one of ten subjects, against a real daemon with
// the stand-in models over a project of N entries whose vectors are stored, for each size given. The medians and 95th percentiles of the replies' times,
// and the daemon's CPU time per write.
// With --before (which may be given more than once), each figure is taken for that recall_daemon
// too (say, one built from the tree before a change), in the same run: each daemon over its own
// copy of the same project, the rounds alternating between the daemons so the machine's load falls
// on each alike. The ratio is this tree's median over the first daemon's.
// Usage: bench_daemon_writes [--before <recall_daemon>] [rounds] [sizes...]
//        (defaults: 30 rounds; 2000 20000 100000 entries); STANDIN_EMBED_DIM sets the vectors'
//        length (64 by default)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

struct Contender {
  std::string label;
  std::unique_ptr<retrieval_bench::Project> project;
  std::unique_ptr<Daemon> daemon;
  std::vector<double> one_ms, batch_ms, subject_ms;
  double cpu_one = 0.0, cpu_batch = 0.0, cpu_subject = 0.0;
};

double timed(const Contender& c, const Json& req) {
  const auto t0 = Clock::now();
  const std::string reply = send(c.daemon->sock(), req, kLongReply);
  const double ms = millis_since(t0);
  if (reply.empty() || reply.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "%s: unexpected reply: %.200s\n", c.label.c_str(), reply.c_str());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  talvoreen::process::ignore_sigpipe();
  std::vector<std::pair<std::string, std::string>> programs;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--before" && i + 1 < argc) {
      programs.emplace_back(programs.empty() ? "before" : "before " + std::to_string(programs.size() + 1), argv[++i]);
    } else {
      numbers.push_back(std::atoi(argv[i]));
    }
  }
  programs.emplace_back(programs.empty() ? "this" : "after", "");
  const int rounds = numbers.empty() ? 30 : std::max(3, numbers[0]);
  std::vector<int> sizes(numbers.size() > 1 ? numbers.begin() + 1 : numbers.end(), numbers.end());
  if (sizes.empty()) sizes = {2000, 20000, 100000};

  std::printf("%d rounds, vectors of %zu floats; load average %s\n", rounds, standin_dim(), load_average().c_str());
  for (const int entries : sizes) {
    std::vector<Contender> cs;
    for (const auto& [label, program] : programs) {
      Contender c;
      c.label = label;
      c.project = std::make_unique<retrieval_bench::Project>(entries, standin_dim());
      c.daemon = std::make_unique<Daemon>(c.project->root(), DaemonOptions{true, program, {}});
      const Json retrieve{{"op", "retrieve"}, {"root", c.project->root()}, {"query", "why does the daemon socket time out"}};
      if (!c.daemon->wait_for(retrieve, "{\"block\"")) {
        std::fprintf(stderr, "%s gave no block (see %s)\n", label.c_str(), c.daemon->log_path().c_str());
        return 1;
      }
      cs.push_back(std::move(c));
    }
    FreshWords words(23);
    for (int r = 0; r < rounds + 2; ++r) {  // the first two warm the daemons up
      for (Contender& c : cs) {
        const Json one{{"op", "remember"}, {"root", c.project->root()}, {"text", "Deploys need " + words.next(8) + "."}};
        Json facts = Json::array();
        for (int k = 0; k < 5; ++k) facts.push_back({{"text", "Tests need " + words.next(8) + "."}});
        const Json batch{{"op", "remember"}, {"root", c.project->root()}, {"facts", facts}};
        const Json version{{"op", "remember"}, {"root", c.project->root()}, {"subject", "setting " + std::to_string(r % 10)},
                           {"text", "The setting is now " + words.next(6) + "."}};
        const double cpu0 = cpu_ms(c.daemon->pid());
        const double a = timed(c, one);
        const double cpu1 = cpu_ms(c.daemon->pid());
        const double b = timed(c, batch);
        const double cpu2 = cpu_ms(c.daemon->pid());
        const double v = timed(c, version);
        const double cpu3 = cpu_ms(c.daemon->pid());
        if (r < 2) continue;
        c.one_ms.push_back(a);
        c.batch_ms.push_back(b);
        c.subject_ms.push_back(v);
        c.cpu_one += cpu1 - cpu0;
        c.cpu_batch += cpu2 - cpu1;
        c.cpu_subject += cpu3 - cpu2;
      }
    }
    std::printf("%d entries:\n", entries);
    for (const Contender& c : cs) {
      report(("  " + c.label + ": remember of one fact").c_str(), c.one_ms, 44);
      report(("  " + c.label + ": remember of five facts").c_str(), c.batch_ms, 44);
      report(("  " + c.label + ": remember of a subject's version").c_str(), c.subject_ms, 44);
      std::printf("  %s: daemon CPU per write: %.1f ms (one), %.1f ms (five), %.1f ms (subject)\n", c.label.c_str(),
                  c.cpu_one / rounds, c.cpu_batch / rounds, c.cpu_subject / rounds);
    }
    if (cs.size() > 1) {
      const Contender& first = cs.front();
      const Contender& last = cs.back();
      std::printf("  ratio %s/%s of the medians: %.2f (one), %.2f (five), %.2f (subject)\n", last.label.c_str(),
                  first.label.c_str(), percentile(last.one_ms, 0.5) / percentile(first.one_ms, 0.5),
                  percentile(last.batch_ms, 0.5) / percentile(first.batch_ms, 0.5),
                  percentile(last.subject_ms, 0.5) / percentile(first.subject_ms, 0.5));
    }
  }
  return 0;
}
