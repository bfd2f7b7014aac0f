// What the work left behind (the last standing change per file) and the record told as a story.
#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

using digest_util::field_text;
using digest_util::int_step;

namespace {

constexpr size_t kSupersededShown = 8;
// Counts turns only; the heading is allowed for in `reasoning_section`.
constexpr size_t kReasoningTurns = 6;
constexpr size_t kCommandWidth = 120;
constexpr size_t kEditsBetweenShown = 3;
constexpr size_t kTailWidth = 240;
constexpr int64_t kStoryFlips = 8;
// Body limit for the net result inside the story; the caller's own `body_chars` governs the
// reasoning section instead.
constexpr int64_t kStoryBodyChars = 500;
constexpr int64_t kStoryFiles = 8;

// Steps 12, 4 and 9 give " (supersedes earlier edits at steps 4,9,12)". The list is taken by
// value, so sorting it leaves the caller's data alone, and the cut to `kSupersededShown` keeps the
// lowest steps.
std::string supersession_note(std::vector<int64_t> earlier) {
  if (earlier.empty()) return "";
  std::sort(earlier.begin(), earlier.end());
  std::vector<std::string> shown;
  for (size_t i = 0; i < earlier.size() && i < kSupersededShown; ++i) {
    shown.push_back(std::to_string(earlier[i]));
  }
  return " (supersedes earlier edits at steps " + text::join(shown, ",") + ")";
}

std::string reasoning_section(const EventList& events, int64_t body_chars) {
  std::vector<std::string> lines{"## The record's own reasoning (all analysis turns):"};
  for (const EventPtr& e : events) {
    // `lines` already holds the heading, so the loop stops at seven entries, which is six turns.
    if (lines.size() > kReasoningTurns) break;
    if (json::get(*e, "tool") != "think") continue;
    const std::string reasoning = field_text(*e, "result");
    if (reasoning.empty()) continue;
    lines.push_back("[step " + json::to_text(json::get(*e, "step")) + "] " +
                    text::slice(reasoning, 0, body_chars));
  }
  // With the heading alone there is nothing to tell; the empty string makes `story_digest` drop
  // the section.
  return lines.size() > 1 ? text::join(lines, "\n") : "";
}

// The "↳" line of a flip: the last edits strictly between the two runs, or that there was none.
std::string edits_between(const EventList& edits, int64_t since_step, int64_t step) {
  std::vector<std::string> between;
  for (const EventPtr& e : edits) {
    // Dereferenced without a check: `causal_section` must pass only edits that have an integer
    // step.
    const int64_t s = *int_step(*e);
    // Both bounds are strict. For runs at steps 12 and 20, edits at 12, 14 and 20 leave only the
    // one at 14.
    if (since_step < s && s < step) {
      const std::string path = field_text(*e, "path");
      between.push_back("[step " + std::to_string(s) + "] " + (path.empty() ? "?" : path));
    }
  }
  if (between.empty()) {
    return "  ↳ no edit between the runs (previous run of this command was at [step " +
           std::to_string(since_step) + "])";
  }
  // `edits` arrives sorted by step, so the last three are those closest to the run that changed
  // outcome.
  return "  ↳ edit(s) between the two runs: " +
         text::join(digest_util::last_n(between, kEditsBetweenShown), ", ");
}

// Joins two sources: the outcome changes come from `flips`, with a null file meaning no filter,
// and the edits come from the events the caller has already loaded.
std::string causal_section(const std::string& mem_dir, const EventList& events) {
  const std::vector<Json> records = flips(mem_dir, nullptr, kStoryFlips).flips;
  if (records.empty()) return "";
  EventList edits;
  for (const EventPtr& e : events) {
    const Json& ev = json::get(*e, "ev");
    // The step test upholds what `edits_between` relies on when it dereferences the step.
    if ((ev == "file_edit" || ev == "file_create") && int_step(*e)) edits.push_back(e);
  }
  edits = digest_util::sorted_by_step(std::move(edits));

  std::vector<std::string> lines{"## Causal chain (outcome transitions + responsible edits):"};
  for (const Json& r : records) {
    lines.push_back("· [step " + json::to_text(json::get(r, "step")) + "] " +
                    json::to_text(json::get(r, "from")) + "→" + json::to_text(json::get(r, "to")) +
                    ": " + text::head(field_text(r, "cmd"), kCommandWidth));
    const Json& step = json::get(r, "step");
    const Json& since_step = json::get(r, "since_step");
    // Without integer steps on both runs no interval can be formed, so the flip stands without its
    // "↳" line.
    if (step.is_number_integer() && since_step.is_number_integer()) {
      lines.push_back(edits_between(edits, since_step.get<int64_t>(), step.get<int64_t>()));
    }
  }
  return text::join(lines, "\n");
}

// Searches from the back, so the run shown is the last `test_run` in the order of `events`, which
// need not be the one with the highest step.
std::string final_verification_section(const EventList& events) {
  const auto last = std::find_if(events.rbegin(), events.rend(), [](const EventPtr& e) {
    return json::get(*e, "ev") == "test_run";
  });
  if (last == events.rend()) return "";
  // The first dereference gives the shared pointer, the second the record it holds.
  const Json& run = **last;
  // Stripping comes before the cut, so trailing blank lines don't use up the tail's width.
  const std::string tail =
      text::tail(text::strip(digest_util::first_set_text(run, {"result", "obs"})), kTailWidth);
  const std::string verdict = json::is_set(json::get(run, "ok")) ? "exit ok" : "exit non-zero";
  std::string line = "## Final verification: [step " + json::to_text(json::get(run, "step")) +
                     "] " + text::head(field_text(run, "cmd"), kCommandWidth) + " → " + verdict;
  if (!tail.empty()) line += " — output tail: " + text::replace_all(tail, "\n", " ");
  return line;
}

}  // namespace

// One pass gathers each path's last edit and all its steps, then a second prints them. Edits of
// one file at steps 3, 7 and 9 become a single entry at step 9 that names 3 and 7 as superseded. A
// failed edit takes part like any other and is marked when it is the last.
std::string durable_changes(const std::string& mem_dir, int64_t body_chars, int64_t cap) {
  const EventList events =
      query(mem_dir, {.limit = digest_util::kWholeJournal, .drop_scaffold = true}).events;
  // Path -> last edit; the path keeps the place of its first edit.
  std::vector<std::string> path_order;
  std::map<std::string, EventPtr> last_standing;
  std::map<std::string, std::vector<Json>> edit_steps;
  for (const EventPtr& e : events) {
    if (!digest_util::is_path_edit(*e)) continue;
    const std::string path = json::to_text(json::get(*e, "path"));
    // This test must come before the assignment below; after it the path would always be present
    // and `path_order` would stay empty.
    if (!last_standing.contains(path)) path_order.push_back(path);
    last_standing[path] = e;
    edit_steps[path].push_back(json::get(*e, "step"));
  }
  EventList kept;
  for (const std::string& path : path_order) kept.push_back(last_standing[path]);
  // The sort is stable, so the order of first edits decides only between files whose last edits
  // share a step. The cap is applied to the sorted list.
  kept = digest_util::first_n(digest_util::sorted_by_step(std::move(kept)), cap);
  if (kept.empty()) return "";

  std::vector<std::string> lines{
      "## Net result (the LAST standing change per file — the record's final state of each "
      "touched file):"};
  for (const EventPtr& ptr : kept) {
    const Json& e = *ptr;
    const std::string path = json::to_text(json::get(e, "path"));
    const Json& own_step = json::get(e, "step");
    std::vector<int64_t> earlier;
    for (const Json& s : edit_steps[path]) {
      // Steps equal to the entry's own are skipped, so several edits of a file within one step
      // don't appear to supersede themselves.
      if (s.is_number_integer() && s != own_step) earlier.push_back(s.get<int64_t>());
    }
    const Json& ok = json::get(e, "ok");
    // A null outcome is not a failure; only an explicit false adds the mark.
    const bool failed = ok.is_boolean() && !ok.get<bool>();
    lines.push_back("[step " + json::to_text(own_step) + "] " + path + (failed ? " [FAILED]" : "") +
                    supersession_note(std::move(earlier)));
    const std::string body = field_text(e, "new");
    if (!body.empty()) lines.push_back(digest_util::arrow_body(text::slice(body, 0, body_chars)));
  }
  return text::join(lines, "\n");
}

// Loads the events once for the reasoning, causal and verification sections, scaffold included.
// `durable_changes` runs its own query because it leaves the scaffold out.
std::string story_digest(const std::string& mem_dir, int64_t body_chars) {
  const EventList events =
      query(mem_dir, {.limit = digest_util::kWholeJournal, .drop_scaffold = false}).events;
  std::vector<std::string> sections;
  // Elements of an initializer list are const, so each is copied into `section`, and that copy can
  // then be moved. The order in the list is the order of the story.
  for (std::string section :
       {reasoning_section(events, body_chars), causal_section(mem_dir, events),
        durable_changes(mem_dir, kStoryBodyChars, kStoryFiles),
        final_verification_section(events)}) {
    if (!section.empty()) sections.push_back(std::move(section));
  }
  return text::join(sections, "\n\n");
}

}  // namespace talvoreen::event_journal
