// The prompt hook's round trip as an agent host sees it: spawn prompt_enricher with a hook
// payload and block on its standard output, against a warm daemon (the stand-in model server as
// the embedding and rerank models) over a project of 1,000 and of 10,000 entries. In the same
// run, interleaved round by round: spawning /bin/true the same way, the hook's start alone (it
// ends at once under TALVOREEN_SKIP_MEMORY), and the same retrieve sent straight to the socket.
// The target: the hook adds at most twice the cost of spawning /bin/true on top of the retrieve.
// Usage: bench_hook_prompt [rounds] [entries...]   (defaults 200, then 1000 and 10000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "hook_bench_support.hpp"
#include "hooks/prompt_enricher.hpp"

namespace {

using namespace hook_bench;
using talvoreen::Json;

const char* kQuery = "why does the daemon socket time out";

// The hook's own request for the same query: the retrieve the hook makes, sent by hand.
Json hook_request(const std::string& root) {
  return Json::parse(talvoreen::hooks::prompt_enricher::retrieve_request(kQuery, "", root));
}

bool run_one(int entries, int rounds) {
  const daemon_bench::RetrievalSetup setup(entries);
  if (!setup.ready()) return false;
  const std::string root = setup.project.root();
  const std::string sock = setup.daemon.sock();
  const Json direct = hook_request(root);
  const std::string payload =
      Json{{"session_id", "bench"}, {"transcript_path", ""}, {"cwd", root},
           {"hook_event_name", "UserPromptSubmit"}, {"prompt", kQuery}}
          .dump();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TALVOREEN_DATA_DIR", root + "/data"}, {"TALVOREEN_MEMORY_SOCK", sock}};
  const std::string hook = program_beside("prompt_enricher");

  const Run probe = spawn_and_wait(hook, payload, env);
  const std::string header(talvoreen::hooks::prompt_enricher::_INJECT_HEADER);
  if (!probe.out.starts_with(header)) {
    std::fprintf(stderr, "the hook printed no memory block: [%s]\n", probe.out.c_str());
    return false;
  }
  for (int i = 0; i < 10; ++i) spawn_and_wait(hook, payload, env);  // warm the page cache

  std::vector<double> t_true, t_start, t_retrieve, t_hook;
  std::vector<std::pair<std::string, std::string>> skip = env;
  skip.push_back({"TALVOREEN_SKIP_MEMORY", "1"});
  for (int i = 0; i < rounds; ++i) {
    t_true.push_back(spawn_and_wait("/bin/true", payload).ms);
    t_start.push_back(spawn_and_wait(hook, payload, skip).ms);
    const auto t0 = Clock::now();
    daemon_bench::send(sock, direct);
    t_retrieve.push_back(millis_since(t0));
    t_hook.push_back(spawn_and_wait(hook, payload, env).ms);
  }

  std::printf("%d entries (block of %zu bytes)\n", entries, probe.out.size() - header.size());
  report("spawn /bin/true, payload in, wait", t_true);
  report("spawn prompt_enricher, ends at once (its start)", t_start);
  report("retrieve straight to the socket", t_retrieve);
  report("prompt hook round trip (spawn -> output -> exit)", t_hook);
  const double added = percentile(t_hook, 0.5) - percentile(t_retrieve, 0.5);
  const double spawn = percentile(t_true, 0.5);
  std::printf("hook adds %.3f ms on top of the retrieve = %.2f x spawning /bin/true (target <= 2)\n\n",
              added, added / spawn);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  talvoreen::process::ignore_sigpipe();
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000};
  for (const int n : sizes) {
    if (!run_one(n, rounds)) return 1;
  }
  return 0;
}
