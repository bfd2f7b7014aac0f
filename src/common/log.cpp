#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>

namespace talvoreen {

void log_raw(std::string_view text) {
  // One write call per line, so lines of concurrent threads never interleave.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void log_line(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line.append(kLogPrefix);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  log_raw(line);
}

LogEvery::LogEvery(double seconds, std::function<double()> clock)
    : seconds_(seconds), clock_(std::move(clock)), said_at_(-std::numeric_limits<double>::infinity()) {}

bool LogEvery::due() {
  const double now =
      clock_ ? clock_()
             : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  double said = said_at_.load();
  // One thread of those that find it due at once says the line.
  return now - said >= seconds_ && said_at_.compare_exchange_strong(said, now);
}

}  // namespace talvoreen
