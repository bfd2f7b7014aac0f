// The capture cursor file "capture-cursors.json" of the data root: for each transcript the
// capture hook has sent, how far ("size") and when ("at"). Every run that sent something loads,
// changes and saves it under the file's lock, through a unique temporary file and a rename, so
// concurrent runs never lose each other's cursors and a reader never meets a partial file.
#include <algorithm>
#include <chrono>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "hooks/hook_support.hpp"
#include "hooks/turn_recorder.hpp"

namespace talvoreen::hooks::turn_recorder {

namespace {

Json parse_cursors(const std::string& bytes) {
  if (!text::is_valid_utf8(bytes)) return Json::object();
  std::optional<Json> parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// The order of pruning: by "at", a missing or non-numeric one counting as 0.
double sort_time(const Json& entry) {
  const Json& at = json::get(entry, "at");
  return at.is_number() ? at.get<double>() : 0.0;
}

// The 64 entries with the newest "at", oldest first; among equal times the earlier entries of
// the map go first.
Json pruned(const Json& cur) {
  std::vector<std::pair<std::string, const Json*>> entries;
  for (const auto& [key, value] : cur.items()) entries.emplace_back(key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return sort_time(*a.second) < sort_time(*b.second);
  });
  Json kept = Json::object();
  for (size_t i = entries.size() - MAX_CURSORS; i < entries.size(); ++i) {
    kept[entries[i].first] = *entries[i].second;
  }
  return kept;
}

int64_t whole_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> _cursor_file() { return data_root_file("capture-cursors.json"); }

Json _load_cursors(const std::string& cf) {
  const files::ReadResult read = read_small_file(cf);
  return read.ok ? parse_cursors(read.data) : Json::object();
}

std::string cursor_file_text(const Json& cur) {
  if (cur.size() > MAX_CURSORS) return json::render(pruned(cur), json::Ascii::escape);
  return json::render(cur, json::Ascii::escape);
}

void _commit_cursor(const std::string& path, std::optional<uint64_t> size) {
  if (!size) return;
  const auto cf = _cursor_file();
  if (!cf) return;
  // A run that holds the cursors' lock (stopped, say) keeps this one no longer than its other
  // steps: the cursor is then not saved, and the text goes again with a later turn.
  const double until = files::wait_clock() + CONNECT_TIMEOUT;
  const files::LockWaitBound bound([until] { return until - files::wait_clock(); });
  // The data root is not made here: without it there is no cursor file, and nothing is saved.
  files::rewrite_locked(
      *cf,
      [&](const std::string& current) -> std::optional<std::string> {
        Json cur = parse_cursors(current);  // read afresh, with the cursors of other runs
        Json entry = Json::object();
        entry["size"] = *size;
        entry["at"] = whole_seconds_now();
        cur[path] = std::move(entry);
        return cursor_file_text(cur);
      },
      0644, /*make_parents=*/false);
}

}  // namespace talvoreen::hooks::turn_recorder
