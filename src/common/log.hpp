#pragma once
// The stderr logger: one flushed line with the "talvoreen-memory: " prefix, written in one call.
#include <atomic>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace talvoreen {

inline constexpr std::string_view kLogPrefix = "talvoreen-memory: ";

// Writes kLogPrefix + message, and "\n" unless the message already ends with one.
void log_line(std::string_view message);
// Writes the text exactly as given (for lines that carry a prefix of their own).
void log_raw(std::string_view text);

// A kind of line said at most once in a while: due() is true the first time, and then once
// `seconds` have passed since it was last true, on the clock given (seconds; the steady clock
// when none). Threads may share one.
class LogEvery {
 public:
  explicit LogEvery(double seconds, std::function<double()> clock = {});
  bool due();

 private:
  const double seconds_;
  const std::function<double()> clock_;
  std::atomic<double> said_at_;
};

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace talvoreen
