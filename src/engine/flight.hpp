#pragma once
// Calls to a model server made by a thread other than the caller's, so that the caller can leave
// when its time is up: the server works on until it answers, and what it answers then goes to a
// handler the caller left behind. Calls go to a courier: one thread kept for them, which a call
// wakes rather than starts. Late handlers (storing what a late answer brought, say) run on a
// courier of their own, so that they never delay the next call.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The calls of one client of a server (a lane, a gate), one courier for the calls and one for the
// late handlers, and the count of calls not done yet.
class Flights {
 public:
  // `clock`: the engine clock, in seconds, for each call's time at the server.
  explicit Flights(std::function<double()> clock) : clock_(std::move(clock)) {}
  // Waits for the calls whose callers left (and their late handlers).
  ~Flights() { settle(); }
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  template <class R>
  struct Call {
    std::function<R()> work;  // the call to the server; what it throws reaches a caller that waits
    std::function<R(std::string_view what)> failed;  // what a call that threw gives everyone else
    // On the courier, as soon as the call ends and before anyone else has the result: the result
    // and the call's time at the server (from its start on the courier, not from its posting).
    std::function<void(const R&, double seconds)> landed;
  };
  template <class R>
  struct Landed {
    R result;
    double seconds = 0.0;
  };
  // Handed the result of a call whose caller left.
  template <class R>
  using Late = std::function<void(const R&)>;

  // Sends the call and waits for it within `budget` (however long it takes when the budget has no
  // limit): its result, or none when the time was up first, and `late` then gets the result once
  // it comes. Rethrows what the call threw to a caller that still waits.
  template <class R>
  std::optional<Landed<R>> send(const Budget& budget, Call<R> call, Late<R> late) {
    auto flight = std::make_shared<Flight<R>>();
    {
      std::lock_guard lock(mu_);
      ++flights_;
    }
    courier_.post([this, flight, call = std::move(call)]() mutable {
      const double started = clock_();
      std::optional<R> result;
      std::exception_ptr thrown;
      try {
        result.emplace(call.work());
      } catch (const std::exception& e) {
        thrown = std::current_exception();
        result.emplace(call.failed ? call.failed(e.what()) : R{});
      } catch (...) {
        thrown = std::current_exception();
        result.emplace(call.failed ? call.failed("unknown error") : R{});
      }
      const double seconds = std::max(0.0, clock_() - started);
      if (call.landed) call.landed(*result, seconds);
      std::optional<std::pair<Late<R>, R>> left = flight->land(Landed<R>{std::move(*result), seconds}, thrown);
      if (!left) return done();
      late_courier_.post([this, left = std::move(*left)] {
        if (left.first) {
          try {
            left.first(left.second);
          } catch (...) {
            // What the late answer was for waits for a later call.
          }
        }
        done();
      });
    });
    return flight->await(budget, std::move(late));
  }

  // Waits until every call whose caller left is done, its late handler included.
  void settle() {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] { return flights_ == 0; });
  }

 private:
  // What a caller and the courier share of one call.
  template <class R>
  class Flight {
   public:
    std::optional<Landed<R>> await(const Budget& budget, Late<R> late) {
      std::unique_lock lock(mu_);
      if (budget.wait(answered_, lock, [&] { return landed_.has_value(); })) {
        if (thrown_) std::rethrow_exception(thrown_);
        return std::move(landed_);
      }
      late_ = std::move(late);
      left_ = true;
      return std::nullopt;
    }
    // Hands the result to the caller that waits; when it has left, gives back its late handler
    // with the result.
    std::optional<std::pair<Late<R>, R>> land(Landed<R> landed, std::exception_ptr thrown) {
      std::lock_guard lock(mu_);
      if (left_) return std::make_pair(std::move(late_), std::move(landed.result));
      landed_ = std::move(landed);
      thrown_ = thrown;
      answered_.notify_all();
      return std::nullopt;
    }

   private:
    std::mutex mu_;  // guards the fields below
    std::condition_variable answered_;
    std::optional<Landed<R>> landed_;
    std::exception_ptr thrown_;
    bool left_ = false;
    Late<R> late_;
  };

  void done() {
    std::lock_guard lock(mu_);
    if (--flights_ == 0) settled_.notify_all();
  }

  const std::function<double()> clock_;
  std::mutex mu_;  // guards flights_
  std::condition_variable settled_;
  int flights_ = 0;
  // Last, in this order: the calls' courier ends first, its last call done, then the late
  // handlers' courier, before the fields their jobs use.
  Courier late_courier_;
  Courier courier_;
};

}  // namespace talvoreen::daemon
