// Step windows: the steps a question names and the exact turns around them.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/arith.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

using digest_util::field_text;

namespace {

// This much of a failed event's `obs` is looked up in the body to tell whether the body shows the
// same output already.
constexpr size_t kFailureHeadProbe = 80;
constexpr size_t kFailureLineWidth = 400;

// Group 1 holds the whole number list, which `step_nums` then takes apart: "steps 3, 4 and 7"
// captures "3, 4 and 7". The leading `\b` keeps words such as "footsteps" from matching.
const Regex& step_re() {
  static const Regex re(R"(\bsteps?\s+((?:\d+\s*(?:,|and|&)\s*)*\d+))", Regex::kIgnoreCase);
  return re;
}

const Regex& digits_re() {
  static const Regex re(R"(\d+)");
  return re;
}

// A null outcome gets no mark, so an event that recorded none doesn't read as a failure.
std::string outcome_mark(const Json& ok) {
  if (ok.is_null()) return "";
  return json::is_set(ok) ? " [ok]" : " [FAILED]";
}

// The steps around the anchors as merged ranges rather than a set of every step: anchors and
// radius come from questions and requests, so a huge radius or range must cost nothing.
struct StepRange {
  int64_t lo;
  int64_t hi;
};

// Sorting the anchors first means that a new range can only meet the last one kept. Anchors 10, 3,
// 5 with radius 1 give 2-4 and 4-6, which merge to 2-6, and then 9-11 on its own.
std::vector<StepRange> merged_ranges(std::vector<int64_t> anchors, int64_t radius) {
  std::vector<StepRange> ranges;
  if (radius < 0) return ranges;
  std::sort(anchors.begin(), anchors.end());
  for (const int64_t a : anchors) {
    // `radius` is not negative here, so negating it can't overflow; the saturated sums stop at the
    // 64-bit limits.
    const StepRange r{arith::add_saturated(a, -radius), arith::add_saturated(a, radius)};
    // The added 1 also joins ranges that merely touch, such as 2-4 and 5-7.
    if (!ranges.empty() && r.lo <= arith::add_saturated(ranges.back().hi, 1)) {
      ranges.back().hi = std::max(ranges.back().hi, r.hi);
    } else {
      ranges.push_back(r);
    }
  }
  return ranges;
}

bool in_ranges(const std::vector<StepRange>& ranges, int64_t step) {
  // Finds the first range that starts after `step`. The ranges are sorted and disjoint, so only
  // the one before it can hold the step.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), step,
                                   [](int64_t s, const StepRange& r) { return s < r.lo; });
  return it != ranges.begin() && step <= std::prev(it)->hi;
}

}  // namespace

// Numbers come back in text order with duplicates kept; `merged_ranges` copes with both.
std::vector<int64_t> step_nums(std::string_view text) {
  std::vector<int64_t> nums;
  for (const Regex::Match& m : step_re().finditer(text)) {
    for (const Regex::Match& d : digits_re().finditer(m.str(1))) {
      // A number beyond 64 bits names no step of any journal.
      if (const std::optional<int64_t> n = text::parse_int(d.str())) nums.push_back(*n);
    }
  }
  return nums;
}

EventList step_window(const std::string& mem_dir, const std::vector<int64_t>& anchors,
                      int64_t radius, int64_t cap) {
  if (anchors.empty()) return {};
  const EventList events =
      query(mem_dir, {.limit = digest_util::kWholeJournal, .drop_scaffold = false}).events;
  const std::vector<StepRange> wanted = merged_ranges(anchors, radius);
  EventList kept;
  for (const EventPtr& e : events) {
    // An event without an integer step has no place in a window and is left out.
    const std::optional<int64_t> step = digest_util::int_step(*e);
    if (step && in_ranges(wanted, *step)) kept.push_back(e);
  }
  // The cap comes after the sort, so a positive one keeps the lowest steps, whatever order the
  // journal had.
  return digest_util::first_n(digest_util::sorted_by_step(std::move(kept)), cap);
}

std::string render_step_window(const EventList& events, int64_t body_chars) {
  if (events.empty()) return {};
  std::vector<std::string> lines{
      "## Trajectory window (exact turns, in order, around the relevant steps)"};
  for (const EventPtr& ptr : events) {
    const Json& e = *ptr;
    const Json& step = json::get(e, "step");
    const std::string head = step.is_null() ? "[event]" : "[step " + json::to_text(step) + "]";
    const Json& ok = json::get(e, "ok");
    lines.push_back(head + " " + json::to_text(json::get(e, "ev")) + ": " +
                    digest_util::first_set_text(e, {"cmd", "path", "tool"}) + outcome_mark(ok));

    // For an edit the new text wins over the old, which is shown only when neither `new` nor
    // `result` is set.
    const std::string body = digest_util::first_set_text(e, {"new", "result", "old"});
    if (!body.empty()) lines.push_back(digest_util::arrow_body(text::slice(body, 0, body_chars)));

    const std::string obs = field_text(e, "obs");
    // Only an explicit false counts as a failure here. The `obs` line is added when its head isn't
    // in the body, which avoids printing the same output twice.
    if (ok.is_boolean() && !ok.get<bool>() && !obs.empty()) {
      const std::string probe = text::head(obs, kFailureHeadProbe);
      if (body.empty() || body.find(probe) == std::string::npos) {
        lines.push_back("    ✗ " + text::replace_all(text::head(obs, kFailureLineWidth), "\n", " "));
      }
    }
  }
  return text::join(lines, "\n");
}

}  // namespace talvoreen::event_journal
