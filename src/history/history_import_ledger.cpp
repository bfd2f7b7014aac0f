// The sessions ledger and the backfill rate and text-ratio files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "history/history_import.hpp"
#include "platform/session_dirs.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::history_import {

namespace {

constexpr mode_t kLedgerMode = 0644;

bool is_text(const Json& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions ledger

std::string _sessions_ledger_path(const std::string& mem_dir) {
  return files::join(mem_dir, "sessions.jsonl");
}

Json _read_sessions_ledger(const std::string& mem_dir) {
  const files::ReadResult r = files::confined::read_all(_sessions_ledger_path(mem_dir));
  if (!r.ok) return Json::object();
  // The latest record per session, in the order of each session's first line.
  std::vector<std::pair<std::string, Json>> states;
  std::unordered_map<std::string, size_t> slot;
  for (const std::string_view line : files::split_lines_lf(r.data)) {
    std::optional<Json> rec = json::parse(line);
    if (!rec || !rec->is_object()) continue;
    const Json& sid = json::get(*rec, "session");
    if (!sid.is_string() || sid.get_ref<const std::string&>().empty()) continue;
    const std::string key = sid.get<std::string>();
    const auto [it, fresh] = slot.try_emplace(key, states.size());
    if (fresh) {
      states.emplace_back(key, std::move(*rec));
    } else {
      states[it->second].second = std::move(*rec);
    }
  }
  Json out = Json::object();
  // Keys are unique already: add them to the ordered map's storage without its linear search.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
      out.get_ref<Json::object_t&>());
  members.reserve(states.size());
  for (auto& [key, rec] : states) members.emplace_back(std::move(key), std::move(rec));
  return out;
}

bool _ledger_append(const std::string& mem_dir, const Json& rec) {
  if (!rec.is_object()) throw TypeError("_ledger_append: the record must be a map");
  const std::string line = json::render_line(rec);
  if (!files::confined::make_dirs(mem_dir)) return false;
  return files::confined::append_locked(_sessions_ledger_path(mem_dir), line, kLedgerMode,
                                        /*make_parents=*/false);
}

bool _truncate_sessions_ledger(const std::string& mem_dir) {
  const std::string path = _sessions_ledger_path(mem_dir);
  auto file = files::LockedFile::open_confined(path, /*create=*/false);
  if (!file) return errno == ENOENT || errno == ENOTDIR;
  int rc;
  do {
    rc = ::ftruncate(file->fd(), 0);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int64_t _ledger_int(const Json& rec, std::string_view key) {
  const Json& v = json::get(rec, key);
  if (json::is_empty(v)) return 0;
  if (const auto n = json::to_int_clamped(v)) return std::clamp(*n, -kLedgerIntBound, kLedgerIntBound);
  throw ValueError("the sessions ledger's \"" + std::string(key) + "\" is not a number: " +
                   json::render(v));
}

std::string _live_time(const Json& state) {
  const Json& live_at = json::get(state, "live_at");
  const Json& t = json::is_set(live_at) ? live_at : json::get(state, "at");
  return t.is_string() ? t.get<std::string>() : std::string();
}

std::string _live_session_id(std::string_view transcript_path) {
  const std::string name = files::basename(transcript_path);
  return name.substr(0, name.rfind('.'));  // a name without "." stays whole
}

Json _live_record(const Json& state, const std::string& session, const std::string& transcript_path,
                  int64_t size, int64_t turn_bytes, bool recent, const std::string& now_iso) {
  const Json& from_v = json::get(state, "live_from");
  const std::optional<int64_t> stored_from =
      from_v.is_null() ? std::nullopt : std::optional(_ledger_int(state, "live_from"));
  bool open_window = stored_from.has_value();
  int64_t from = stored_from.value_or(0);
  const int64_t end = _ledger_int(state, "live_end");
  int64_t covered = is_text(json::get(state, "src"), "live") && !state.contains("live_from")
                        ? 0
                        : _ledger_int(state, "covered_bytes");
  // A stale window is closed once the transcript has grown past it: what it covered counts as
  // imported only when the covered prefix had already reached the window.
  if (open_window && !recent && size > std::max(from, end)) {
    if (covered >= from) covered = std::max(end, covered);
    open_window = false;
  }
  // Without a window, one starts at this turn.
  if (!open_window) from = std::max<int64_t>(size - turn_bytes, 0);
  Json rec = Json::object();
  rec["session"] = session;
  rec["path"] = transcript_path;
  rec["covered_bytes"] = covered;
  rec["live_from"] = from;
  rec["live_end"] = size;
  rec["live_at"] = now_iso;
  rec["total_bytes"] = size;
  rec["at"] = now_iso;
  rec["src"] = "live";
  return rec;
}

Json _reported_state(const Json& state, std::optional<int64_t> file_size, bool live_capture_on,
                     bool recent) {
  Json shown = state;
  if (json::get(state, "live_from").is_null()) {
    if (is_text(json::get(state, "src"), "live")) shown["covered_bytes"] = 0;
    return shown;
  }
  const int64_t size = file_size ? *file_size : _ledger_int(state, "total_bytes");
  const int64_t lf = _ledger_int(state, "live_from");
  const int64_t le = _ledger_int(state, "live_end");
  const int64_t end = live_capture_on && recent ? size : std::min(std::max(lf, le), size);
  const int64_t covered = _ledger_int(state, "covered_bytes") + std::max<int64_t>(end - lf, 0);
  shown["covered_bytes"] = std::min(covered, size);
  shown["total_bytes"] = size;
  return shown;
}

// ---------------------------------------------------------------------------------------------
// Backfill rate and text-ratio files

namespace {

// A file of the data root; in the home directory when the data root is not known.
std::string data_root_file(std::string_view name, std::string_view home_name) {
  std::string root;
  try {
    root = session_dirs::TALVOREEN_ROOT();
  } catch (const std::exception&) {
    root.clear();
  }
  if (root.empty()) return files::join(files::home_dir(), home_name);
  return files::join(root, name);
}

// The stored number; 0.0 (no measurement) for a missing, unreadable, empty or unparsable file,
// and for a value that is not finite, which no measurement gives.
double load_number(const std::string& path) {
  const files::ReadResult r = files::read_regular(path, files::kSmallFileMax);
  if (!r.ok || !text::is_valid_utf8(r.data)) return 0.0;
  const std::string value = text::strip(r.data);
  if (value.empty()) return 0.0;
  const std::optional<double> v = text::parse_float(value);
  return v && std::isfinite(*v) ? *v : 0.0;
}

// Smooths `sample` into the stored value and replaces the file with it, atomically.
void save_smoothed(const std::string& path, double sample, bool clamp_unit, int decimals) {
  if (!std::isfinite(sample)) return;
  const double prev = load_number(path);
  double value = prev != 0.0 ? 0.6 * prev + 0.4 * sample : sample;
  if (clamp_unit) value = std::max(0.0, std::min(1.0, value));
  // printf's fixed notation rounds the exact binary value, as the stored form is specified.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (n <= 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  text.resize(static_cast<size_t>(n));
  files::replace_atomically(path, text);
}

}  // namespace

std::string _rate_file() { return data_root_file("backfill-rate", ".talvoreen-backfill-rate"); }

std::string _text_ratio_file() {
  return data_root_file("backfill-text-ratio", ".talvoreen-text-ratio");
}

double _load_backfill_rate() { return load_number(_rate_file()); }

double _load_text_ratio() { return load_number(_text_ratio_file()); }

void _save_backfill_rate(double bps) {
  save_smoothed(_rate_file(), bps, /*clamp_unit=*/false, 1);
}

void _save_text_ratio(double ratio) {
  save_smoothed(_text_ratio_file(), ratio, /*clamp_unit=*/true, 4);
}

}  // namespace talvoreen::history_import
