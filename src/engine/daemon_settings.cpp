/*
 * Turns flag files, environment variables and memory entries into the answers that capture and
 * extraction act on. One reader of flag words serves both the capture switch and the power level.
 * The level is looked up in the power table to give a worker count, and the extractor's slots come
 * from comparing the counts of the two kinds of work.
 */
#include "engine/daemon_settings.hpp"

#include <algorithm>
#include <chrono>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "platform/session_dirs.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// A flag file of the data root, stripped and lower-cased; nullopt when it cannot be read as UTF-8.
std::optional<std::string> read_flag_word(std::string_view name) {
  try {
    const auto r = files::read_regular(files::join(session_dirs::talvoreen_data_root(), name),
                                       files::kSmallFileMax);
    if (!r.ok || !text::is_valid_utf8(r.data)) return std::nullopt;
    return text::lower(text::strip(r.data));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

double _monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool _live_recent(const Json& ts) {
  if (!ts.is_string() || ts.get_ref<const std::string&>().empty()) return false;
  auto parsed = timeutil::parse_iso(text::replace_all(ts.get_ref<const std::string&>(), "Z", "+00:00"));
  if (!parsed) return false;
  if (!parsed->aware()) parsed->offset = std::chrono::seconds(0);
  const auto age_us = timeutil::diff_micros(timeutil::now_dt(), *parsed);
  return age_us && static_cast<double>(*age_us) / 1e6 <= static_cast<double>(_LIVE_GAP_SEC);
}

bool _live_capture_on() {
  try {
    if (files::exists(files::join(session_dirs::talvoreen_data_root(), "memory-disabled"))) {
      return false;
    }
  } catch (const std::exception&) {
    // When the lookup itself throws, capture stays on and the mode file is not consulted.
    return true;
  }
  // A nullopt word differs from "off", so a mode file that cannot be read leaves capture on.
  return read_flag_word("memory-extraction-mode") != "off";
}

bool _is_scaffold_note(std::optional<std::string_view> text) {
  const std::string_view t = text.value_or("");
  // Session summaries are ruled out before the patterns run, so one that mentions a debug script
  // is still no scaffold note.
  if (text::lower(text::strip(t)).starts_with("session summary")) return false;
  return _SCAFFOLD_NOTE_RE().search(t).has_value() && !_SCAFFOLD_KEEP_RE().search(t).has_value();
}

bool _is_session_summary_entry(const Json& e) {
  const Json& subject = json::get(e, "subject");
  if (json::is_set(subject) && json::to_text(subject).starts_with("session:")) return true;
  const Json& tags = json::get(e, "tags");
  if (!tags.is_array()) return false;
  return std::any_of(tags.begin(), tags.end(),
                     [](const Json& t) { return t.is_string() && t == "session-summary"; });
}

std::string _power_level(std::string_view kind) {
  const auto word = read_flag_word(kind == "backfill" ? "memory-backfill-power" : "memory-power");
  if (word) {
    // Only a word found in the table is returned, so the lookup in _power_parallel matches; a word
    // such as "turbo" falls through to "balanced".
    for (const auto& p : _POWER_PAR) {
      if (p.level == *word) return *word;
    }
  }
  return "balanced";
}

int64_t _power_parallel(std::string_view kind) {
  // The variable overrides the power files for both kinds, so _spawn_slots then compares two equal
  // numbers.
  if (env::is_set("TALVOREEN_EXTRACT_PARALLEL")) return EXTRACT_PARALLEL();
  const std::string level = _power_level(kind);
  for (const auto& p : _POWER_PAR) {
    if (p.level == level) return p.parallel;
  }
  return 2;
}

// Takes the maximum, not the sum: backfill at "fast" and memory at "quiet" give 4 and 1, hence 4
// slots.
int64_t _spawn_slots() {
  const int64_t a = _power_parallel("backfill");
  const int64_t b = _power_parallel("memory");
  return a > b ? a : b;
}

int64_t _context_k_for(std::string_view size, int64_t topk, int64_t rerank_pool) {
  const std::string s = text::lower(text::strip(size));
  // Integer halving with a floor of 4: a topk of 20 gives 10, while 6 gives 4 instead of 3.
  if (s == "compact") return std::max<int64_t>(4, topk / 2);
  // Doubling stops at the rerank pool: a topk of 20 with a pool of 30 gives 30.
  if (s == "rich") return std::min(2 * topk, rerank_pool);
  return topk;
}

int64_t _context_k(const Json& context) {
  std::string size;
  if (json::is_set(context)) {
    // A value that is no text never names a size.
    size = context.is_string() ? context.get<std::string>() : std::string();
  } else {
    size = env::value("TALVOREEN_MEMORY_CONTEXT").value_or("standard");
  }
  return _context_k_for(size, scoring::TOPK, scoring::RERANK_POOL);
}

std::string _session_dirs_root() { return session_dirs::TALVOREEN_ROOT(); }

}  // namespace talvoreen::daemon
