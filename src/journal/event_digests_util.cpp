// Small readers of journal events shared by the evidence digests.
#include "journal/event_digests_util.hpp"

#include "common/text.hpp"

namespace talvoreen::event_journal::digest_util {

std::string field_text(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  return json::is_set(v) ? json::to_text(v) : std::string();
}

std::string first_set_text(const Json& e, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const Json& v = json::get(e, key);
    if (json::is_set(v)) return json::to_text(v);
  }
  return {};
}

std::optional<int64_t> int_step(const Json& e) {
  const Json& s = json::get(e, "step");
  if (s.is_number_integer()) return s.get<int64_t>();
  return std::nullopt;
}

EventList sorted_by_step(EventList events) {
  std::stable_sort(events.begin(), events.end(), [](const EventPtr& a, const EventPtr& b) {
    return step_or_zero(*a) < step_or_zero(*b);
  });
  return events;
}

bool is_path_edit(const Json& e) {
  const Json& ev = json::get(e, "ev");
  return (ev == "file_edit" || ev == "file_create") && json::is_set(json::get(e, "path"));
}

std::string arrow_body(std::string_view body) {
  return "    → " + text::replace_all(body, "\n", "\n      ");
}

// Tried only at the head of a run of name characters: a later start in the same run could only
// find a match that the head found already (the last dot of the run that fits), and trying every
// start made a long token without spaces cost time quadratic in its length.
const Regex& file_fragment_re() {
  static const Regex re(R"((?<![\w/.-])[\w/.-]{3,}\.\w{1,4})");
  return re;
}

}  // namespace talvoreen::event_journal::digest_util
