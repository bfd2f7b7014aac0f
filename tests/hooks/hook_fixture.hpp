#pragma once
// Helpers of the hook tests: the hook programs run as real child processes with a hook payload on
// standard input, transcripts as the agent host writes them, and small stand-ins for the daemon
// on a Unix socket that answer, stay silent, trickle, or never read.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "platform/session_dirs.hpp"
#include "server/daemon_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::hooks::test_support {

using daemon::test_support::binary_dir;
using daemon::test_support::eventually;
using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// ---- transcripts ----------------------------------------------------------------------------------

inline Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
inline Json tool_use_block() {
  return {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"},
          {"input", {{"command", "ls"}}}};
}
inline Json tool_result_block() {
  return {{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "a.txt"}};
}

// One transcript line of the agent host: a record and its line end.
inline std::string record_line(const std::string& type, const Json& content) {
  const Json record = {{"type", type},
                       {"message", {{"role", type}, {"content", content}}},
                       {"sessionId", "sess-1"}};
  return json::render(record) + "\n";
}
inline std::string assistant_line(const std::vector<Json>& blocks) {
  return record_line("assistant", Json(blocks));
}
inline std::string assistant_says(const std::string& text) { return assistant_line({text_block(text)}); }
inline std::string user_says(const std::string& text) { return record_line("user", text); }

// ---- hook payloads and runs -----------------------------------------------------------------------

inline Json prompt_payload(const std::string& prompt, const std::string& transcript,
                           const std::string& cwd) {
  return {{"session_id", "sess-1"},       {"transcript_path", transcript},
          {"cwd", cwd},                   {"hook_event_name", "UserPromptSubmit"},
          {"prompt", prompt}};
}
inline Json stop_payload(const std::string& transcript, const std::string& cwd) {
  return {{"session_id", "sess-1"}, {"transcript_path", transcript}, {"cwd", cwd},
          {"hook_event_name", "Stop"}, {"stop_hook_active", false}};
}

inline std::string program(const std::string& name) { return binary_dir() + "/" + name; }

// Runs a hook program with `input` on standard input. The time limit is only a guard against a
// hook that hangs; a test reads it as a failure, never as a measure.
inline process::RunResult run_hook(const std::string& name, const std::string& input,
                                   const process::EnvOverrides& env = {}) {
  process::RunOptions opts;
  opts.input = input;
  opts.env = env;
  opts.timeout = 60;
  return process::run({program(name)}, opts);
}

// Runs a hook whose standard input never ends: a FIFO opened for reading and writing, so the
// hook itself holds a writer and a read of its input waits forever. A hook that ends here (before
// the time guard) has not read its input.
inline process::RunResult run_hook_with_endless_input(const std::string& name,
                                                      const std::string& fifo,
                                                      const process::EnvOverrides& env = {}) {
  if (!files::exists(fifo) && ::mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "cannot make the FIFO " << fifo;
  }
  process::RunOptions opts;
  opts.env = env;
  opts.timeout = 60;
  return process::run({"/bin/sh", "-c", "exec \"$0\" <> \"$1\"", program(name), fifo}, opts);
}

// Runs a hook whose standard input never runs dry (/dev/zero): a hook that reads all of its input
// would never end, nor stop taking memory.
inline process::RunResult run_hook_on_endless_bytes(const std::string& name,
                                                    const process::EnvOverrides& env = {}) {
  process::RunOptions opts;
  opts.env = env;
  opts.timeout = 60;
  return process::run({"/bin/sh", "-c", "exec \"$0\" < /dev/zero", program(name)}, opts);
}

// A run that ended as a hook must: exit status 0, nothing on standard error.
inline void expect_clean_exit(const process::RunResult& r) {
  EXPECT_TRUE(r.started());
  EXPECT_FALSE(r.timed_out) << "the hook hung";
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.status.signal, 0);
  EXPECT_EQ(r.err, "");
}

// ---- a stand-in for the daemon --------------------------------------------------------------------

// Listens on a Unix socket and serves each connection on a thread of its own, recording the bytes
// each client sent (up to its first line end, or all it sent before it closed).
class FakeDaemon {
 public:
  enum class Mode {
    reply,         // reads the request line, sends the reply bytes, closes
    silent,        // reads the request line, then never answers and keeps the connection
    trickle,       // reads the request line, then sends one byte without a line end every 50 ms
    never_reads,   // accepts and reads nothing at all
  };

  FakeDaemon(std::string path, Mode mode, std::string reply = {})
      : path_(std::move(path)), mode_(mode), reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  // The connections taken so far, counted once every connection already waiting has been taken:
  // a hook that has exited may have left its connection in the queue.
  int connections() const {
    const uint64_t seen = idle_polls_.load();
    eventually([&] { return idle_polls_.load() >= seen + 2; }, 30);
    return connections_.load();
  }
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits for `n` requests recorded in full.
  bool wait_requests(size_t n, double seconds = 30) const {
    return eventually([&] { return requests().size() >= n; }, seconds);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        ++idle_polls_;
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until a line end, the client's end of stream, or the test's end.
  std::string read_request(int fd) {
    std::string got;
    char buf[65536];
    while (!stop_ && got.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  void serve(int fd) {
    if (mode_ != Mode::never_reads) {
      std::string got = read_request(fd);
      const std::lock_guard lock(mu_);
      requests_.push_back(std::move(got));
    }
    if (mode_ == Mode::reply) {
      (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    while (!stop_ && mode_ != Mode::reply) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (mode_ == Mode::trickle && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(fd);
  }

  std::string path_;
  Mode mode_;
  std::string reply_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> idle_polls_{0};  // polls that found no connection waiting
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, joined after it
  mutable std::mutex mu_;             // guards requests_
  std::vector<std::string> requests_;
};

// ---- the fixture ----------------------------------------------------------------------------------

// A clean environment for the hooks and the programs they start: a temporary data root, the
// endpoint at its default place in it, a project folder, and none of the product's variables.
class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    env_.unset_prefixed("TALVOREEN_");
    env_.unset("CLAUDE_PROJECT_DIR");
    env_.set("TALVOREEN_BINARY_DIR", binary_dir());
    env_.set("TALVOREEN_DATA_DIR", data_);
    files::make_dirs(data_);
    files::make_dirs(project_);
    session_dirs::reload_load_time_values();
  }
  ~HookTest() override { session_dirs::reload_load_time_values(); }

  // The marker of the project's namespace, as the session-directories module names it.
  std::string marker() const { return data_ + "/" + session_dirs::_sanitize(project_) + "/memory-unavailable"; }
  std::string transcript_path(const std::string& name = "sess-1.jsonl") const {
    return tmp_.path("projects/proj/" + name);
  }

  ScopedEnv env_;
  ScopedTempDir tmp_{"hooks"};
  const std::string data_ = tmp_.path("data");
  const std::string project_ = tmp_.path("proj");
  const std::string sock_ = data_ + "/memory.sock";  // the default endpoint
};

}  // namespace talvoreen::hooks::test_support
