// MemoryEngine: transcript extraction. The text of a turn (or of a past transcript's chunk) is cut
// into windows at line feeds, the newest windows go to the extractor, on a worker pool when there
// are several, windows the extractor refuses as too large are cut into smaller ones, replies that
// do not parse are repaired by halving, and the facts found are merged without repeats, copies of
// the prompt's examples or echoes of the transcript's own lines.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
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

// A window is cut at its last line feed from this share of its size on; later than that, a cut
// inside a line loses less than a cut that halves the window.
constexpr size_t cut_from(size_t size) {
  return static_cast<size_t>(static_cast<double>(size) * 0.85);
}
static_assert(cut_from(EXTRACT_WINDOW_CHARS) == 2975);

constexpr std::string_view kTranscriptLabel = "\n\nTRANSCRIPT:\n";
constexpr int kHealDepth = 2;
// A failing piece longer than this is halved again (while the depth allows) before a last try.
constexpr size_t kHealSplitAbove = 500;
// The last try of a piece that is not split again: slower, with room for a longer answer.
constexpr double kLastTryTimeout = 180.0;
constexpr int64_t kLastTryTokens = 3072;
// A window refused as too large is cut into windows of half its size, and a piece refused again
// is cut again, this many times at most: eighths of a full window fit a slot even in text of
// four tokens a character.
constexpr int kRefusedCuts = 3;

const Regex& step_marker_re() {
  static const Regex re(R"(\[step (\d+))");
  return re;
}

struct Span {
  size_t begin, end;  // characters
};

// The windows of a text: at most `size` characters each, every one but the last ending before its
// last line feed from cut_from(size) on, when it has one there.
std::vector<Span> window_spans(std::u32string_view cps, size_t size) {
  std::vector<Span> spans;
  const size_t n = cps.size();
  const size_t from = std::max<size_t>(1, cut_from(size));  // every window holds a character
  for (size_t pos = 0; pos < n;) {
    size_t end = std::min(pos + size, n);
    if (end < n) {
      for (size_t i = end; i-- > pos + from;) {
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

std::vector<std::string> span_texts(std::u32string_view cps, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.push_back(text::to_utf8(cps.substr(s.begin, s.end - s.begin)));
  return out;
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

using Reply = model_runtime::CompletionOutcome;

// The extractor refused the prompt as longer than its context: asking again unchanged never mends
// that.
bool too_large(const Reply& reply) { return reply.failure && reply.failure->too_large(); }

// One window's job: a reply, asked once more when there is none or it does not parse; the second
// answer is taken as it comes. A window refused as too large is not asked again as it is.
Reply gen(MemoryEngine& engine, const std::string& text, bool spawn) {
  Reply reply = engine._extractor_call(text, spawn, std::nullopt, EXTRACT_MAX_TOKENS);
  if (too_large(reply) || (reply.text && !llm_templates::parse_failed(*reply.text))) return reply;
  return engine._extractor_call(text, spawn, std::nullopt, EXTRACT_MAX_TOKENS);
}

// The jobs of every window on `workers` threads; replies in window order. The first error of a
// job stops the jobs not yet started and is raised once the running ones have finished.
std::vector<Reply> run_pool(MemoryEngine& engine, const std::vector<std::string>& texts,
                            int64_t workers) {
  if (workers < 1) throw std::invalid_argument("extraction needs at least one worker");
  std::vector<Reply> raws(texts.size());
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
    if (t.is_string() && text::has_visible(t.get_ref<const std::string&>())) {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

struct Keyed {
  std::string key;
  Json candidate;
};

// What one window gave: the replies to take facts from, in text order, and what went wrong.
struct WindowYield {
  std::vector<std::string> replies;
  bool unanswered = false;   // the window, or a piece of it, got no reply
  bool unparseable = false;  // a reply that did not parse gave nothing even once halved
  std::optional<model_runtime::CallFailure> refused;  // a piece still too large, and how it was
};

void take_reply(MemoryEngine& engine, const std::string& prompt, const std::string& w,
                const Reply& reply, int cuts, WindowYield& out);

// A window refused as too large, cut as a transcript is cut into windows but at half its size,
// each piece headed as later windows are, and each piece's reply taken as a window's.
void cut_refused(MemoryEngine& engine, const std::string& prompt, const std::string& w,
                 const Reply& refusal, int cuts, WindowYield& out) {
  const std::u32string cps = text::to_u32(w);
  if (cuts == 0 || cps.size() < 2) {
    out.refused = refusal.failure;
    return;
  }
  const std::vector<std::string> pieces =
      with_heads(span_texts(cps, window_spans(cps, (cps.size() + 1) / 2)));
  for (const std::string& piece : pieces) {
    const Reply reply = gen(engine, prompt + std::string(kTranscriptLabel) + piece, false);
    take_reply(engine, prompt, piece, reply, cuts - 1, out);
  }
}

// Files the reply to window (or piece) `w` into what its window gave: a refusal as too large is
// cut smaller, a reply that does not parse is repaired by halving.
void take_reply(MemoryEngine& engine, const std::string& prompt, const std::string& w,
                const Reply& reply, int cuts, WindowYield& out) {
  if (too_large(reply)) return cut_refused(engine, prompt, w, reply, cuts, out);
  if (!reply.text) {
    out.unanswered = true;
    return;
  }
  if (!llm_templates::parse_failed(*reply.text)) {
    out.replies.push_back(*reply.text);
    return;
  }
  std::vector<std::string> healed = engine._heal(prompt, w, kHealDepth);
  if (healed.empty()) out.unparseable = true;
  for (std::string& h : healed) out.replies.push_back(std::move(h));
}

// The numbers, from 1, of the windows whose yield `pick` names.
template <class Pick>
std::vector<int64_t> window_numbers(const std::vector<WindowYield>& yields, Pick pick) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < yields.size(); ++i) {
    if (pick(yields[i])) out.push_back(static_cast<int64_t>(i) + 1);
  }
  return out;
}

// The line that says how many windows failed, and why when the extractor found some too large
// (`refused`, numbered from 1).
std::string failed_line(const std::vector<WindowYield>& yields, size_t failed,
                        const std::vector<int64_t>& refused) {
  std::string line = fmt::format("extraction FAILED for {}/{} windows", failed, yields.size());
  if (refused.empty()) return line;
  const auto& first = yields[static_cast<size_t>(refused.front() - 1)].refused;
  return line + fmt::format(" (window{} {} too large for the extractor even cut smaller: {})",
                            refused.size() == 1 ? "" : "s", fmt::join(refused, ", "),
                            first->describe());
}

}  // namespace

std::vector<std::string> MemoryEngine::_extract_windows(std::string_view transcript) {
  const std::u32string cps = text::to_u32(transcript);
  std::vector<Span> spans = window_spans(cps, EXTRACT_WINDOW_CHARS);
  // Only the newest windows are sent; the oldest part of a long text is dropped.
  if (spans.size() > static_cast<size_t>(EXTRACT_MAX_WINDOWS)) {
    spans.erase(spans.begin(), spans.end() - EXTRACT_MAX_WINDOWS);
  }
  return with_heads(span_texts(cps, spans));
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
  // Every window left without a reply, for want of an extractor set up or of one to be had.
  const auto none_extracted = [&](bool no_extractor) {
    _last_extract_failed = n;
    std::vector<int64_t> every(windows.size());
    std::iota(every.begin(), every.end(), 1);
    return Extraction{{}, n, n, std::move(every), {}, no_extractor};
  };
  // Without an extractor set up there is nothing to ask, nor anything that failed.
  if (!_extractor_set_up()) {
    if (_no_extractor_said.due()) {
      log_line("extraction skipped \u2014 no extractor is set up (TALVOREEN_LLM_URL, or TALVOREEN_LLM_BIN with "
               "TALVOREEN_EXTRACTOR_GGUF); turns stay backfillable (this line at most once a minute)");
    }
    return none_extracted(/*no_extractor=*/true);
  }
  std::vector<std::string> texts;
  texts.reserve(windows.size());
  for (const std::string& w : windows) texts.push_back(prompt + std::string(kTranscriptLabel) + w);

  std::vector<Reply> raws;
  if (n == 1) {
    raws.push_back(gen(*this, texts.front(), true));
  } else {
    // Loads the extractor once, before the pool's jobs, which never start one themselves.
    if (!_extractor_url(true)) {
      if (_extractor_unavailable_said.due()) {
        log_line(
            "extraction skipped — extractor unavailable (gated or failed to spawn); backfill will "
            "resume when it loads (this line at most once a minute)");
      }
      return none_extracted(/*no_extractor=*/false);
    }
    raws = run_pool(*this, texts, _power_parallel(power_kind_name(_extract_power_kind.load())));
  }

  // Cuts and repairs run here, one window after another, once the pool is done.
  std::vector<WindowYield> yields(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    take_reply(*this, prompt, windows[i], raws[i], kRefusedCuts, yields[i]);
  }
  std::vector<int64_t> failed_windows = window_numbers(
      yields, [](const WindowYield& y) { return y.unanswered || y.refused.has_value(); });
  std::vector<int64_t> too_large_windows =
      window_numbers(yields, [](const WindowYield& y) { return y.refused.has_value(); });
  const auto failed = static_cast<int64_t>(failed_windows.size());
  _last_extract_failed = failed;
  if (failed != 0 && _extraction_failed_said.due()) {
    log_line(failed_line(yields, failed_windows.size(), too_large_windows) + " (this line at most once a minute)");
  }
  const auto still_unparseable =
      std::count_if(yields.begin(), yields.end(), [](const WindowYield& y) { return y.unparseable; });
  if (still_unparseable != 0) {
    log_line(fmt::format(
        "extractor output unparseable for {}/{} windows even after halving (kept as empty)",
        still_unparseable, n));
  }

  std::unordered_set<std::string> seen;
  std::vector<Keyed> merged;
  for (const WindowYield& y : yields) {
    for (const std::string& p : y.replies) {
      if (!parses_text(p)) continue;
      for (Json& c : reply_candidates(p)) {
        std::string key = scoring::_norm_text(json::get(c, "text").get<std::string>());
        if (key.empty() || !seen.insert(key).second) continue;
        merged.push_back({std::move(key), std::move(c)});
      }
    }
  }

  Extraction result{{}, failed, n, std::move(failed_windows), std::move(too_large_windows)};
  for (Keyed& k : merged) {
    const std::string& t = k.candidate["text"].get_ref<const std::string&>();
    if (llm_templates::_example_like(t) || line_keys.contains(k.key)) continue;
    result.candidates.push_back(std::move(k.candidate));
  }
  return result;
}

}  // namespace talvoreen::daemon
