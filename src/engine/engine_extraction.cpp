// MemoryEngine: transcript extraction. The text of a turn (or of a past transcript's chunk) is cut
// into windows at line feeds, the newest windows go to the extractor, on a worker pool when there
// are several, replies that do not parse are repaired by halving, and the facts found are merged
// without repeats, copies of the prompt's examples or echoes of the transcript's own lines.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/memory_engine.hpp"
#include "models/llm_templates.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// A window is cut at its last line feed from this many characters on; later than that, a cut
// inside a line loses less than a cut that halves the window.
constexpr size_t kCutFrom = static_cast<size_t>(EXTRACT_WINDOW_CHARS * 0.85);
static_assert(kCutFrom == 2975);

constexpr std::string_view kTranscriptLabel = "\n\nTRANSCRIPT:\n";
constexpr int kHealDepth = 2;
// A failing piece longer than this is halved again (while the depth allows) before a last try.
constexpr size_t kHealSplitAbove = 500;
// The last try of a piece that is not split again: slower, with room for a longer answer.
constexpr double kLastTryTimeout = 180.0;
constexpr int64_t kLastTryTokens = 3072;

const Regex& step_marker_re() {
  static const Regex re(R"(\[step (\d+))");
  return re;
}

struct Span {
  size_t begin, end;  // characters
};

// The windows of a text of `n` characters: at most EXTRACT_WINDOW_CHARS each, every one but the
// last ending before its last line feed from kCutFrom on, when it has one there.
std::vector<Span> window_spans(std::u32string_view cps) {
  std::vector<Span> spans;
  const size_t n = cps.size();
  for (size_t pos = 0; pos < n;) {
    size_t end = std::min(pos + static_cast<size_t>(EXTRACT_WINDOW_CHARS), n);
    if (end < n) {
      for (size_t i = end - 1; i >= pos + kCutFrom; --i) {
        if (cps[i] == U'\n') {
          end = i;
          break;
        }
      }
    }
    spans.push_back({pos, end});
    pos = end;
  }
  return spans;
}

// Every window after the first carries the task line of the first one and the step the windows
// before it were in, unless it starts with its own.
std::vector<std::string> with_heads(std::vector<std::string> windows) {
  if (windows.size() < 2) return windows;
  const std::string_view first = windows.front();
  const std::string_view first_line = first.substr(0, first.find('\n'));
  const std::string anchor = first_line.starts_with("[task]") ? std::string(first_line) + "\n" : "";
  std::optional<std::string> last_step;
  std::vector<std::string> fixed{windows.front()};
  for (size_t k = 1; k < windows.size(); ++k) {
    // The previous window as fixed, so a step number carries through windows without one.
    for (const auto& m : step_marker_re().finditer(fixed.back())) last_step = std::string(m.str(1));
    const std::string& w = windows[k];
    std::string head;
    if (!anchor.empty() && !w.starts_with("[task]")) head += anchor;
    if (last_step && !text::lstrip(w).starts_with("[step")) {
      head += fmt::format("[step {} cont.] ", *last_step);
    }
    fixed.push_back(head + w);
  }
  return fixed;
}

// A reply that can be taken as it is.
bool parses_text(std::string_view reply) {
  return !reply.empty() && !llm_templates::parse_failed(reply);
}
bool parses(const std::optional<std::string>& reply) { return reply && parses_text(*reply); }

// The numbers, from 1, of the windows that got no reply.
std::vector<int64_t> window_numbers(const std::vector<std::optional<std::string>>& raws) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < raws.size(); ++i) {
    if (!raws[i]) out.push_back(static_cast<int64_t>(i) + 1);
  }
  return out;
}

// One window's job: a reply, asked once more when there is none or it does not parse; the second
// answer is taken as it comes.
std::optional<std::string> gen(MemoryEngine& engine, const std::string& text, bool spawn) {
  auto reply = engine._extractor_complete(text, spawn, std::nullopt, EXTRACT_MAX_TOKENS);
  if (reply && !llm_templates::parse_failed(*reply)) return reply;
  return engine._extractor_complete(text, spawn, std::nullopt, EXTRACT_MAX_TOKENS);
}

// The jobs of every window on `workers` threads; replies in window order. The first error of a
// job stops the jobs not yet started and is raised once the running ones have finished.
std::vector<std::optional<std::string>> run_pool(MemoryEngine& engine,
                                                 const std::vector<std::string>& texts,
                                                 int64_t workers) {
  if (workers < 1) throw std::invalid_argument("extraction needs at least one worker");
  std::vector<std::optional<std::string>> raws(texts.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mu;  // guards error
  std::exception_ptr error;
  const auto work = [&] {
    while (!stop.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= texts.size()) return;
      try {
        raws[i] = gen(engine, texts[i], false);
      } catch (...) {
        std::lock_guard lock(error_mu);
        if (!error) error = std::current_exception();
        stop = true;
      }
    }
  };
  std::vector<std::thread> threads;
  const auto join_all = [&threads] {
    for (auto& t : threads) t.join();
  };
  try {
    const size_t n = std::min(static_cast<size_t>(workers), texts.size());
    for (size_t t = 0; t < n; ++t) threads.emplace_back(work);
  } catch (...) {
    stop = true;
    join_all();
    throw;
  }
  join_all();
  if (error) std::rethrow_exception(error);
  return raws;
}

// The candidate facts of a reply. A fact whose "text" is not a text is left out by itself, so one
// odd item never fails the reply, and with it the whole extraction.
std::vector<Json> reply_candidates(const std::string& reply) {
  try {
    return llm_templates::parse_candidates(reply);
  } catch (const TypeError&) {
  }
  std::vector<Json> kept;
  for (Json& item : llm_templates::parse_json_array(reply)) {
    if (!item.is_object()) continue;
    const Json& t = json::get(item, "text");
    if (t.is_string() && !text::strip(t.get_ref<const std::string&>()).empty()) {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

struct Keyed {
  std::string key;
  Json candidate;
};

}  // namespace

std::vector<std::string> MemoryEngine::_extract_windows(std::string_view transcript) {
  const std::u32string cps = text::to_u32(transcript);
  std::vector<Span> spans = window_spans(cps);
  // Only the newest windows are sent; the oldest part of a long text is dropped.
  if (spans.size() > static_cast<size_t>(EXTRACT_MAX_WINDOWS)) {
    spans.erase(spans.begin(), spans.end() - EXTRACT_MAX_WINDOWS);
  }
  std::vector<std::string> windows;
  windows.reserve(spans.size());
  for (const Span& s : spans) {
    windows.push_back(text::to_utf8(std::u32string_view(cps).substr(s.begin, s.end - s.begin)));
  }
  return with_heads(std::move(windows));
}

std::unordered_set<std::string> MemoryEngine::_transcript_line_keys(std::string_view transcript) {
  std::unordered_set<std::string> keys;
  for (const std::string& line : text::splitlines(transcript)) {
    const size_t colon = line.find(':');
    const std::string_view said =
        colon == std::string::npos ? std::string_view(line) : std::string_view(line).substr(colon + 1);
    keys.insert(scoring::_norm_text(said));
  }
  keys.erase("");  // blank lines, and lines with nothing to echo
  return keys;
}

std::string MemoryEngine::_extraction_prompt(
    const std::optional<timeutil::DateTime>& context_date) {
  const timeutil::DateTime date = context_date.value_or(scoring::_now_dt());
  const auto& profile = DOMAIN_PROFILES().at(llm_templates::_capture_domain());
  return fmt::format(
      "The conversation below took place on {}. Write every time reference as an ABSOLUTE date "
      "computed from that day (\"on {}\" for something that happened that day, \"on May 14\" for "
      "\"last Sunday\") — never keep relative words like yesterday/last week/next month.\n\n{}",
      timeutil::format(date, "%A, %B %d, %Y"), timeutil::format(date, "%B %d, %Y"),
      profile.prompt);
}

std::vector<std::string> MemoryEngine::_heal(const std::string& prompt, const std::string& w,
                                             int depth) {
  const std::u32string cps = text::to_u32(w);
  const size_t mid = std::max<size_t>(1, cps.size() / 2);
  const std::u32string_view all(cps);
  std::vector<std::string> out;
  for (const std::u32string_view half : {all.substr(0, mid), all.substr(std::min(mid, all.size()))}) {
    const std::string h = text::to_utf8(half);
    const std::string piece = prompt + std::string(kTranscriptLabel) + h;
    const auto reply = _extractor_complete(piece, false, std::nullopt, EXTRACT_MAX_TOKENS);
    if (parses(reply)) {
      out.push_back(*reply);
      continue;
    }
    if (!reply) continue;  // no extractor or a failed call: splitting would not help
    if (depth > 1 && half.size() > kHealSplitAbove) {
      for (std::string& r : _heal(prompt, h, depth - 1)) out.push_back(std::move(r));
      continue;
    }
    const auto last = _extractor_complete(piece, false, kLastTryTimeout, kLastTryTokens);
    if (parses(last)) out.push_back(*last);
  }
  return out;
}

MemoryEngine::Extraction MemoryEngine::_extract_transcript(
    const std::string& transcript_in, const std::optional<timeutil::DateTime>& context_date) {
  if (transcript_in.empty()) return {};
  // Text read from outside files may hold stray bytes; they must not cost the turn its facts.
  const std::string lossy =
      text::is_valid_utf8(transcript_in) ? std::string() : text::decode_lossy(transcript_in);
  const std::string& transcript = lossy.empty() ? transcript_in : lossy;

  const auto line_keys = _transcript_line_keys(transcript);
  const std::string prompt = _extraction_prompt(context_date);
  const std::vector<std::string> windows = _extract_windows(transcript);
  const auto n = static_cast<int64_t>(windows.size());
  std::vector<std::string> texts;
  texts.reserve(windows.size());
  for (const std::string& w : windows) texts.push_back(prompt + std::string(kTranscriptLabel) + w);

  std::vector<std::optional<std::string>> raws;
  if (n == 1) {
    raws.push_back(gen(*this, texts.front(), true));
  } else {
    // Loads the extractor once, before the pool's jobs, which never start one themselves.
    if (!_extractor_url(true)) {
      _last_extract_failed = n;
      log_line(
          "extraction skipped — extractor unavailable (gated or failed to spawn); backfill will "
          "resume when it loads");
      return {{}, n, n, window_numbers(std::vector<std::optional<std::string>>(windows.size()))};
    }
    raws = run_pool(*this, texts, _power_parallel(power_kind_name(_extract_power_kind.load())));
  }

  std::vector<int64_t> unanswered = window_numbers(raws);
  const auto failed = static_cast<int64_t>(unanswered.size());
  _last_extract_failed = failed;
  if (failed != 0) log_line(fmt::format("extraction FAILED for {}/{} windows", failed, n));

  std::unordered_set<std::string> seen;
  std::vector<Keyed> merged;
  int64_t still_unparseable = 0;
  for (size_t i = 0; i < raws.size(); ++i) {
    if (!raws[i]) continue;  // counted as failed above
    std::vector<std::string> parts{*raws[i]};
    if (llm_templates::parse_failed(*raws[i])) {
      parts = _heal(prompt, windows[i], kHealDepth);
      if (parts.empty()) ++still_unparseable;
    }
    for (const std::string& p : parts) {
      if (!parses_text(p)) continue;
      for (Json& c : reply_candidates(p)) {
        std::string key = scoring::_norm_text(json::get(c, "text").get<std::string>());
        if (key.empty() || !seen.insert(key).second) continue;
        merged.push_back({std::move(key), std::move(c)});
      }
    }
  }
  if (still_unparseable != 0) {
    log_line(fmt::format(
        "extractor output unparseable for {}/{} windows even after halving (kept as empty)",
        still_unparseable, n));
  }

  Extraction result{{}, failed, n, std::move(unanswered)};
  for (Keyed& k : merged) {
    const std::string& t = k.candidate["text"].get_ref<const std::string&>();
    if (llm_templates::_example_like(t) || line_keys.contains(k.key)) continue;
    result.candidates.push_back(std::move(k.candidate));
  }
  return result;
}

}  // namespace talvoreen::daemon
