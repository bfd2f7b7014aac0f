#pragma once
// A time limit on two clocks: the engine's (which a test may move by hand) and the real one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace talvoreen::daemon {

// Seconds left of a time limit on the caller's clock (the engine's) and on the real one, whichever
// ends first: a test's engine clock may stand still while a thread waits in real time. An infinite
// limit never ends; one that is no number leaves no time.
class Budget {
 public:
  Budget(std::function<double()> clock, double seconds);
  bool bounded() const { return bounded_; }
  // Below zero once the limit has passed; infinity without one.
  double left() const;
  bool over() const { return !(left() > 0.0); }
  // How long to wait before looking again: what is left, at most a short slice, since a test's
  // engine clock moves on its own; none once the limit has passed.
  std::chrono::duration<double> slice() const;
  // Waits on `cv`, `lock` held, until `done` holds or the limit has passed, looking again every
  // slice (without a limit, at each wake); whether `done` holds.
  template <class Done>
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done) const {
    while (!done()) {
      if (over()) return false;
      if (bounded_) {
        cv.wait_for(lock, slice());
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }

 private:
  std::function<double()> clock_;
  bool bounded_;
  double until_;
  std::chrono::steady_clock::time_point real_until_;
};

}  // namespace talvoreen::daemon
