#pragma once
// Test support: waiting for an event itself, within a bound generous enough for a loaded machine.
#include <chrono>
#include <functional>
#include <thread>

namespace talvoreen::testing {

// Polls `done` until it holds or `seconds` pass; true when it held.
inline bool eventually(const std::function<bool()>& done, double seconds = 60.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace talvoreen::testing
