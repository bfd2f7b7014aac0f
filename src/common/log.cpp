#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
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

}  // namespace talvoreen
