#pragma once
// A call to a model server made by a thread other than the caller's, so that the caller can leave
// when its time is up: the server works on until it answers, and what it answers then goes to a
// handler the caller left behind. Calls go to a courier: one thread kept for them, which a call
// wakes rather than starts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/budget.hpp"

namespace talvoreen::daemon {

// One thread that runs the jobs it is given, in turn; started with the first job and ended when
// the courier goes (after the jobs given before).
class Courier {
 public:
  Courier() = default;
  ~Courier() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // Runs `job` on the courier's thread; on this one when no thread can be had. A job never throws.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // No thread: the job runs below, on the caller's.
        }
      }
      if (thread_.joinable()) {
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return;
      }
    }
    job();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;  // guards jobs_, ending_ and the start of thread_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

template <class R>
class Flight {
 public:
  // Handed the result of a call whose caller left.
  using Late = std::function<void(const R&)>;

  // Hands `work` to `courier`. On the courier's thread, `landed` gets the result before the
  // caller or a late handler does, and `over` runs last, after the late handler; either may be
  // empty. `work` and the handlers never throw.
  static std::shared_ptr<Flight> launch(Courier& courier, std::function<R()> work,
                                        std::function<void(const R&)> landed, std::function<void()> over) {
    auto flight = std::shared_ptr<Flight>(new Flight());
    courier.post([flight, work = std::move(work), landed = std::move(landed), over = std::move(over)] {
      R result = work();
      if (landed) landed(result);
      flight->land(std::move(result));
      if (over) over();
    });
    return flight;
  }

  // The result, when it comes within `budget`; else none, and `late` gets it once it comes.
  std::optional<R> await(const Budget& budget, Late late) {
    std::unique_lock lock(mu_);
    while (!result_ && !budget.over()) answered_.wait_for(lock, budget.slice());
    if (result_) return std::move(result_);
    late_ = std::move(late);
    left_ = true;
    return std::nullopt;
  }

 private:
  Flight() = default;

  void land(R result) {
    Late late;
    {
      std::lock_guard lock(mu_);
      if (!left_) {
        result_ = std::move(result);
        answered_.notify_all();
        return;
      }
      late = std::move(late_);
    }
    if (!late) return;
    try {
      late(result);
    } catch (...) {
      // What the late answer was for waits for a later call.
    }
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable answered_;
  std::optional<R> result_;
  bool left_ = false;
  Late late_;
};

}  // namespace talvoreen::daemon
