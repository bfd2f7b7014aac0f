/*
 * Filters journal events down to one file's edits and either replays them into the file's text or
 * lists their sizes. Both results start from file_edits, so they agree on which edits count and in
 * what order. The input events are only read, and no state is kept between calls.
 */
#include "provenance/edit_rewind.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace talvoreen::edit_rewind {
namespace {

// A text field of an event; "" when it is missing, null or no text.
std::string_view text_of(const Json& ev, std::string_view key) {
  const Json& v = json::get(ev, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

bool is_edit(const Json& ev) {
  const std::string_view kind = text_of(ev, "ev");
  return std::find(_EDIT_EVS.begin(), _EDIT_EVS.end(), kind) != _EDIT_EVS.end();
}

}  // namespace

EventList file_edits(const EventList& events, const std::string& path,
                     const std::optional<std::string>& at_iso) {
  const bool bounded = at_iso && !at_iso->empty();
  EventList edits;
  for (const auto& ev : events) {
    if (!ev || !is_edit(*ev)) continue;
    const Json& p = json::get(*ev, "path");
    if (!p.is_string() || p.get_ref<const std::string&>() != path) continue;
    // An edit without a time reads as "" here and passes any bound.
    if (bounded && text_of(*ev, "at") > std::string_view(*at_iso)) continue;
    edits.push_back(ev);
  }
  // The sort must be stable: a replay applies one edit to the result of the one before, so swapped
  // ties could leave an old excerpt unfound.
  std::stable_sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) {
    return text_of(*a, "at") < text_of(*b, "at");
  });
  return edits;
}

std::optional<std::string> reconstruct_file_state(const EventList& events, const std::string& path,
                                                  const std::optional<std::string>& at_iso,
                                                  int64_t max_edits) {
  const EventList edits = file_edits(events, path, at_iso);
  // The limit applies after the time bound: a file with 600 edits can still be rebuilt for a
  // moment when it had 500.
  if (edits.empty() || static_cast<int64_t>(edits.size()) > max_edits) return std::nullopt;
  std::optional<std::string> state;
  for (const auto& ev : edits) {
    const std::string_view old_text = text_of(*ev, "old");
    const std::string_view new_text = text_of(*ev, "new");
    // An empty old text must not reach find(), which would match at 0 and prepend the new text.
    if (!state || text_of(*ev, "ev") == "file_create" || old_text.empty()) {
      state = std::string(new_text);
      continue;
    }
    const size_t at = state->find(old_text);
    if (at == std::string::npos) return std::nullopt;
    state->replace(at, old_text.size(), new_text);
  }
  return state;
}

std::vector<Json> file_history(const EventList& events, const std::string& path) {
  std::vector<Json> out;
  for (const auto& ev : file_edits(events, path)) {
    Json rec = Json::object();
    rec["at"] = json::get(*ev, "at");
    rec["symbol"] = json::get(*ev, "symbol");
    rec["added"] = static_cast<int64_t>(text::length(text_of(*ev, "new")));
    rec["removed"] = static_cast<int64_t>(text::length(text_of(*ev, "old")));
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace talvoreen::edit_rewind
