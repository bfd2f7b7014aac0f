/*
 * Fixes a deadline on each clock at construction and reports the smaller remainder, so the waiting
 * loop in the header ends on whichever clock runs out first.
 */
#include "engine/budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace talvoreen::daemon {

Budget::Budget(std::function<double()> clock, double seconds)
    : clock_(std::move(clock)), bounded_(!(seconds == std::numeric_limits<double>::infinity())) {
  // NaN becomes zero seconds, and the cap of 1e6 seconds keeps the later cast to clock ticks
  // within range.
  const double limit = bounded_ ? std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 1e6) : 0.0;
  until_ = clock_() + limit;
  real_until_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
}

std::chrono::duration<double> Budget::slice() const {
  constexpr std::chrono::duration<double> kLookAgain = std::chrono::milliseconds(50);
  return std::min(std::chrono::duration<double>(std::max(left(), 0.0)), kLookAgain);
}

double Budget::left() const {
  if (!bounded_) return std::numeric_limits<double>::infinity();
  const double real_left = std::chrono::duration<double>(real_until_ - std::chrono::steady_clock::now()).count();
  return std::min(until_ - clock_(), real_left);
}

}  // namespace talvoreen::daemon
