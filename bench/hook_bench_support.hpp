#pragma once
// Helpers of the hook benchmarks: a program spawned the way an agent host runs a hook (payload
// written to its standard input, standard output read to its end, then reaped), timed from the
// spawn to the end of its output and its exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon_bench_support.hpp"

extern char** environ;

namespace hook_bench {

using daemon_bench::Clock;
using daemon_bench::millis_since;
using daemon_bench::percentile;

struct Run {
  double ms = 0;
  std::string out;
  int status = -1;
};

// Spawns `program` with `env` laid over this process's environment, writes `input` to its
// standard input and closes it, reads its standard output to the end (standard error goes to
// /dev/null) and reaps it.
inline Run spawn_and_wait(const std::string& program, const std::string& input,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || kv.starts_with(k + "=");
    if (!replaced) entries.push_back(kv);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};

  Run run;
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) std::abort();
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;  // a program that does not read its input (/bin/true)
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  run.ms = millis_since(t0);
  return run;
}

inline std::string program_beside(const std::string& name) {
  return daemon_bench::program_beside(name);
}

inline void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-52s median %8.3f ms   p95 %8.3f ms   (%zu rounds)\n", what,
              percentile(ms, 0.5), percentile(ms, 0.95), ms.size());
}

}  // namespace hook_bench
