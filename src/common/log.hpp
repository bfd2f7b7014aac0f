#pragma once
// The stderr logger: one flushed line with the "talvoreen-memory: " prefix, written in one call.
#include <string_view>

#include <fmt/format.h>

namespace talvoreen {

inline constexpr std::string_view kLogPrefix = "talvoreen-memory: ";

// Writes kLogPrefix + message, and "\n" unless the message already ends with one.
void log_line(std::string_view message);
// Writes the text exactly as given (for lines that carry a prefix of their own).
void log_raw(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace talvoreen
