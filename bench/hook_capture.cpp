// The capture hook as an agent host runs it after a turn (spawn turn_recorder with the Stop
// payload, wait for its exit): with the daemon up, and with an endpoint file but no daemon (a
// socket file nobody listens on; and, the worst case, a listener that accepts nothing and reads
// nothing, so the hook's 0.5 s time-out has to end it). Each round captures a fresh transcript
// of about 20 KB, so no cursor holds the capture back. Spawning /bin/true the same way is the
// yardstick.
// Usage: bench_hook_capture [rounds]   (default 100)
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "hook_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hook_bench;
using talvoreen::Json;

// About 20 KB of turns: prompts, replies, tool calls and their results.
std::string transcript_bytes() {
  std::string out;
  for (int i = 0; out.size() < 20'000; ++i) {
    const std::string id = "t" + std::to_string(i);
    out += Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Why does step " + id + " fail?"}}}}.dump() + "\n";
    out += Json{{"type", "assistant"},
                {"message", {{"role", "assistant"},
                             {"content", Json::array({Json{{"type", "text"}, {"text", "The linker needs -lfoo for " + id + "."}},
                                                      Json{{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                                           {"input", {{"command", "make " + id}}}}})}}}}
               .dump() + "\n";
    out += Json{{"type", "user"},
                {"message", {{"role", "user"},
                             {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}})}}}}
               .dump() + "\n";
  }
  return out;
}

// A Unix socket bound at `path` that listens with the smallest queue and never accepts: once its
// queue is full a connect waits, and anything sent waits too.
int silent_listener(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 0) != 0) std::abort();
  return fd;
}

// A socket file that nobody listens on.
void stale_socket_file(const std::string& path) { ::close(silent_listener(path)); }

std::vector<double> time_captures(const std::string& dir, const std::string& tag,
                                  const std::string& sock, int rounds, const std::string& bytes) {
  const std::string hook = program_beside("turn_recorder");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TALVOREEN_DATA_DIR", dir + "/data"}, {"TALVOREEN_MEMORY_SOCK", sock}};
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const std::string t = dir + "/projects/proj/" + tag + std::to_string(i) + ".jsonl";
    std::ofstream(t, std::ios::binary) << bytes;
    const std::string payload = Json{{"session_id", "bench"}, {"transcript_path", t},
                                     {"cwd", dir + "/proj"}, {"hook_event_name", "Stop"}}
                                    .dump();
    ms.push_back(spawn_and_wait(hook, payload, env).ms);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  talvoreen::process::ignore_sigpipe();
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
  std::string dir = (fs::temp_directory_path() / "hook-capture-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  fs::create_directories(dir + "/proj");
  fs::create_directories(dir + "/projects/proj");
  fs::create_directories(dir + "/data");
  const std::string bytes = transcript_bytes();
  int rc = 0;
  {
    std::vector<double> t_true;
    for (int i = 0; i < rounds; ++i) t_true.push_back(spawn_and_wait("/bin/true", "{}").ms);
    report("spawn /bin/true, payload in, wait", t_true);

    daemon_bench::Daemon daemon(dir, /*with_models=*/false);
    if (!daemon.wait_for(Json{{"op", "ping"}}, "{\"ok\"")) {
      std::fprintf(stderr, "the daemon did not start (see %s)\n", daemon.log_path().c_str());
      rc = 1;
    } else {
      report("capture hook, daemon up (one ~20 KB extract sent)",
             time_captures(dir, "up", daemon.sock(), rounds, bytes));
    }
  }
  const std::string stale = dir + "/stale.sock";
  stale_socket_file(stale);
  report("capture hook, endpoint file, nobody listening", time_captures(dir, "stale", stale, rounds, bytes));

  const std::string full = dir + "/full.sock";
  const int listener = silent_listener(full);
  // Heavy control characters grow six-fold as escapes, so the request cannot fit in the buffers.
  const std::string heavy(60'000, '\x01');
  const auto waits = time_captures(dir, "silent", full, std::max(5, rounds / 10), heavy);
  report("capture hook, listener that never accepts nor reads", waits);
  std::printf("slowest capture with no daemon answering: %.3f ms (time-out 500 ms)\n",
              *std::max_element(waits.begin(), waits.end()));
  ::close(listener);
  fs::remove_all(dir);
  return rc;
}
