#pragma once
// Edit replay: a file's text at a past moment rebuilt from the edits the event journal recorded,
// and a file's edit history. Pure functions over journal events the caller has read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::edit_rewind {

using event_journal::EventList;

// The event kinds that change a file: a partial edit, and a file written whole.
inline constexpr std::array<std::string_view, 2> _EDIT_EVS = {"file_edit", "file_create"};
inline constexpr int64_t MAX_REPLAYED_EDITS = 500;

// The edits of the file stored as `path` (exact text match, no normalisation) whose "at" is at
// or before `at_iso` (compared as text; none or "" means no bound), sorted by "at" with ties in
// the given order and edits without a time first. The records are the given ones, not copies.
EventList file_edits(const EventList& events, const std::string& path,
                     const std::optional<std::string>& at_iso = std::nullopt);

// The file's text after replaying its edits in time order: a creation, an edit with no old
// text, or the first edit sets the whole text to its new excerpt; any other edit replaces the
// first occurrence of its old excerpt. nullopt when there is no edit, more than `max_edits`, or
// an old excerpt that is not found. The journal keeps only 400-character excerpts, so the text
// is exact only where they were whole.
std::optional<std::string> reconstruct_file_state(
    const EventList& events, const std::string& path,
    const std::optional<std::string>& at_iso = std::nullopt,
    int64_t max_edits = MAX_REPLAYED_EDITS);

// One {"at", "symbol", "added", "removed"} record per edit of the file, in time order; the
// counts are code points of the recorded excerpts.
std::vector<Json> file_history(const EventList& events, const std::string& path);

}  // namespace talvoreen::edit_rewind
