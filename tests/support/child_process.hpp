#pragma once
// Test support: real child processes for crash and concurrency tests. A forked child runs a
// function and exits with its result; the parent can SIGKILL it at any moment.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace talvoreen::testing {

// The state letter /proc gives a process ('T' stopped, 'Z' a zombie, ...); '?' when it tells none.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A forked child that runs `body` and leaves with _exit(body()), so no test framework state,
// static destructor or atexit handler of the parent runs in it. Killed and reaped when the
// object goes out of scope.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int rc = 99;
      try {
        rc = body();
      } catch (...) {
        rc = 98;
      }
      ::_exit(rc);
    }
  }
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }
  void kill(int sig = SIGKILL) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
  }
  // Waits for the child and returns its raw wait status.
  int wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    status_ = st;
    return status_;
  }
  // Exit code of a child that ended normally, -1 otherwise (killed by a signal).
  int exit_code() {
    const int st = wait();
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace talvoreen::testing
