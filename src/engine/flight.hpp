#pragma once
// A call to a model server made by a thread of its own, so that the caller can leave when its
// time is up: the server works on until it answers, and what it answers then goes to a handler
// the caller left behind.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/budget.hpp"

namespace talvoreen::daemon {

template <class R>
class Flight {
 public:
  // Handed the result of a call whose caller left.
  using Late = std::function<void(const R&)>;

  // Starts `work` on a new thread (on this one when no thread can be had). On that thread,
  // `landed` gets the result before the caller or a late handler does, and `over` runs last,
  // after the late handler; either may be empty.
  static std::shared_ptr<Flight> launch(std::function<R()> work, std::function<void(const R&)> landed,
                                        std::function<void()> over) {
    auto flight = std::shared_ptr<Flight>(new Flight());
    auto run = std::make_shared<std::function<void()>>(
        [flight, work = std::move(work), landed = std::move(landed), over = std::move(over)] {
          R result = work();
          if (landed) landed(result);
          flight->land(std::move(result));
          if (over) over();
        });
    try {
      std::thread([run] { (*run)(); }).detach();
    } catch (const std::system_error&) {
      (*run)();  // no thread to be had: the caller makes the call and waits for it
    }
    return flight;
  }

  // The result, when it comes within `budget`; else none, and `late` gets it once it comes.
  std::optional<R> await(const Budget& budget, Late late) {
    std::unique_lock lock(mu_);
    while (!result_) {
      const double left = budget.left();
      if (!(left > 0.0)) break;
      // In slices: a test's engine clock moves on its own.
      answered_.wait_for(lock, std::min<std::chrono::duration<double>>(std::chrono::duration<double>(left),
                                                                       std::chrono::milliseconds(50)));
    }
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
