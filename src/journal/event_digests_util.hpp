#pragma once
// Small readers of journal events shared by the evidence digests' sources.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_journal::digest_util {

// Query limit that reads, in effect, the whole journal.
inline constexpr int64_t kWholeJournal = 1000000;

// A field's text form when it is set, else "" (a falsy value contributes nothing).
std::string field_text(const Json& e, std::string_view key);

// The text form of the first set field among `keys`, else "".
std::string first_set_text(const Json& e, std::initializer_list<std::string_view> keys);

// The event's integer step, or nullopt when it has none or a non-integer one.
std::optional<int64_t> int_step(const Json& e);

// The step used for ordering: a non-integer step counts as 0.
inline int64_t step_or_zero(const Json& e) { return int_step(e).value_or(0); }

// The events stably sorted by ascending step, non-integer steps counting as 0.
EventList sorted_by_step(EventList events);

// Whether the event is a file edit or creation with a set path.
bool is_path_edit(const Json& e);

// A multi-line body after "    → ", later lines indented under its first character.
std::string arrow_body(std::string_view body);

// A file name or path fragment in a question: name characters, a dot, a short extension.
const Regex& file_fragment_re();

// The first `n` items (Python's [:n]: a negative n drops items from the end).
template <typename T>
std::vector<T> first_n(const std::vector<T>& items, int64_t n) {
  const auto size = static_cast<int64_t>(items.size());
  int64_t end = n < 0 ? std::max<int64_t>(0, size + n) : std::min(n, size);
  return std::vector<T>(items.begin(), items.begin() + end);
}

// The last `n` items (Python's [-n:]: 0 keeps all, -k drops the first k).
template <typename T>
std::vector<T> last_n(const std::vector<T>& items, int64_t n) {
  const auto size = static_cast<int64_t>(items.size());
  // Beyond the list's length either way a count means the same as the length; bounding it first
  // keeps the negation below from overflowing.
  int64_t start = -std::clamp(n, -size, size);
  if (start < 0) start = std::max<int64_t>(0, start + size);
  start = std::min(start, size);
  return std::vector<T>(items.begin() + start, items.end());
}

}  // namespace talvoreen::event_journal::digest_util
