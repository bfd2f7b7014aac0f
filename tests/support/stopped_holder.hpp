#pragma once
// Test support: a child process of the test that takes a lock and stops itself while it holds it,
// as a daemon stopped with Ctrl-Z would, until the test lets it go on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.hpp"

namespace talvoreen::testing {

class StoppedHolder {
 public:
  // `take()` takes the lock in the child and gives what keeps it held (any object); the child
  // stops once it holds it. The constructor returns once the child is stopped (a minute at most;
  // stopped() says whether it came to that).
  template <class Take>
  explicit StoppedHolder(Take take) : child_(run(take, pipe_)) {
    ::close(pipe_[1]);
    char c = 0;
    const bool held = ::read(pipe_[0], &c, 1) == 1;
    ::close(pipe_[0]);
    for (int i = 0; held && i < 6000 && !stopped_; ++i) {
      stopped_ = state() == 'T';
      if (!stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StoppedHolder() { child_.kill(SIGCONT); }

  pid_t pid() const { return child_.pid(); }
  bool stopped() const { return stopped_; }
  // Lets the child go on: it lets go of the lock and ends; its exit code (0 when it held the lock).
  int go_on() {
    child_.kill(SIGCONT);
    return child_.exit_code();
  }

 private:
  template <class Take>
  static ChildProcess run(Take& take, int (&fds)[2]) {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
    return ChildProcess([&take, &fds] {
      ::close(fds[0]);
      const auto held = take();
      if (!held || ::write(fds[1], "1", 1) != 1) return 1;
      ::raise(SIGSTOP);
      return 0;
    });
  }
  char state() const { return process_state(child_.pid()); }

  int pipe_[2] = {-1, -1};
  ChildProcess child_;
  bool stopped_ = false;
};

}  // namespace talvoreen::testing
