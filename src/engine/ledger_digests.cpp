/*
 * Answers questions with exact lines drawn from a memory directory's event journal: the state as
 * of a step, the latest state, or the edit that came before a change of test verdict. A digest
 * opens the journal as one snapshot plus the edits derived from it, which a memo shared between
 * calls extends when the journal has only grown. The line builders append in order of importance,
 * because the final block keeps just the first few lines. Helpers throw when a value cannot be
 * used, and the two digests turn a standard exception into an empty text. Classifying a question
 * reads the question alone.
 */
#include "engine/ledger_digests.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"
#include "journal/event_journal.hpp"
#include "provenance/edit_rewind.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {
namespace {

using event_journal::EventList;
using event_journal::EventPtr;

// Caps the lines of a block and also the later steps listed in one BRANCH line.
constexpr size_t kMaxLines = 6;
constexpr size_t kFilesLooked = 2;  // named files looked up per question
constexpr size_t kTermsLooked = 2;  // quoted terms looked up per question
// The as-of view looks at this many of the newest durable events; older ones count neither as
// edits nor for the replay.
constexpr int64_t kAsOfStepEvents = 1000000;
constexpr size_t kCausalEdits = 100000;
constexpr int64_t kCausalFlips = 4;
constexpr size_t kCausalChanges = 3;
constexpr std::string_view kLatestHeader = "LATEST STATE (exact, from the event record):";
constexpr std::string_view kCausalHeader =
    "CAUSAL EVIDENCE (exact, from the event record — trust over inference):";

// Matches lower-case text only, so the question is lowered before the search.
const Regex& step_re() {
  static const Regex re(R"(\bsteps?\s+(\d+))");
  return re;
}

// One group for each kind of quote, so exactly one of the three is set in a match. A term has 4 to
// 60 characters and cannot contain its own quote mark.
const Regex& quoted_term_re() {
  static const Regex re(R"re('([^']{4,60})'|"([^"]{4,60})"|`([^`]{4,60})`)re");
  return re;
}

const Json& edit_kinds() {
  static const Json kinds = Json::array({"file_edit", "file_create"});
  return kinds;
}

// ---- The journal's edits, derived once per snapshot --------------------------------------------

// The durable edits and creations of one journal snapshot, in journal order, with their integer
// steps read out; every digest of the same snapshot shares them.
struct JournalEdits {
  size_t durable = 0;  // durable events of the snapshot the edits were taken from
  EventList edits;
  // Runs parallel to `edits`: steps[i] belongs to edits[i] and is empty when that event has no
  // integer step. Both must grow together.
  std::vector<std::optional<int64_t>> steps;
};

// One read of the journal for one digest: its snapshot and the edits derived from it.
struct Journal {
  std::string mem_dir;
  std::shared_ptr<const event_journal::ParsedLedger> ledger;
  std::shared_ptr<const JournalEdits> edits;
};

std::optional<int64_t> int_step(const Json& ev);

bool is_edit(const Json& ev);

// The edits of a snapshot; one that only added events to the snapshot before takes the edits
// among the new events alone.
std::shared_ptr<const JournalEdits> derive_edits(const event_journal::ParsedLedger& now,
                                                 const event_journal::ParsedLedger* then,
                                                 const JournalEdits* before,
                                                 const std::string& mem_dir) {
  // The shortcut needs the earlier snapshot, its edits, a ledger that continues it and a coverage
  // with "n" set; if one of these fails, the edits are queried afresh.
  const bool grew = then && before && event_journal::grown_from(now.durable, then->durable) &&
                    json::is_set(json::get(now.coverage, "n"));
  auto out = std::make_shared<JournalEdits>();
  out->durable = now.durable.size();
  if (grew) {
    out->edits = before->edits;
    out->steps = before->steps;
    // The earlier durable events are the head of the new list, so their count is the index of the
    // first new one: with 100 before and 103 now, only 100 to 102 are examined.
    for (size_t i = before->durable; i < now.durable.size(); ++i) {
      if (is_edit(*now.durable[i])) out->edits.push_back(now.durable[i]);
    }
  } else {
    out->edits = event_journal::query_snapshot(now, mem_dir, {.kind = edit_kinds(), .limit = 0}).events;
  }
  // Starts at the steps already copied, so a grown list reads only its new edits and a fresh one
  // reads them all. Either way the two vectors end up equally long.
  for (size_t i = out->steps.size(); i < out->edits.size(); ++i) out->steps.push_back(int_step(*out->edits[i]));
  return out;
}

Journal open_journal(const std::string& mem_dir) {
  // Lives across calls and is keyed by the ledger path. The edits are derived from the very ledger
  // put in the Journal, so both fields describe the same snapshot.
  static event_journal::SnapshotMemo<JournalEdits> memo;
  const std::string lpath = event_journal::ledger_path(mem_dir);
  Journal j{mem_dir, event_journal::_parsed_ledger(lpath), nullptr};
  j.edits = memo.get(lpath, j.ledger,
                     [&mem_dir](const event_journal::ParsedLedger& now,
                                const event_journal::ParsedLedger* then, const JournalEdits* before) {
                       return derive_edits(now, then, before, mem_dir);
                     });
  return j;
}

// The last `limit` events of `events` that the file filter lets through, in journal order.
EventList last_matching(const EventList& events, const std::string& mem_dir, const Json& file,
                        size_t limit) {
  const event_journal::FileFilter matches(mem_dir, file);
  EventList out;
  // Walks from the newest event so that it can stop at the limit, then turns the result back into
  // journal order.
  for (auto it = events.rbegin(); it != events.rend() && out.size() < limit; ++it) {
    if (matches(**it)) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- Values as the lines show them ----------------------------------------------------------

// A value written into a line: texts as they are, a missing value as "None".
std::string shown(const Json& v) { return json::to_text(v); }

// The value when it is set, else "" (for "x, else y" choices).
std::string set_text(const Json& v) { return json::is_empty(v) ? std::string() : shown(v); }

std::string first_set(std::initializer_list<const Json*> values, std::string_view fallback) {
  for (const Json* v : values) {
    std::string s = set_text(*v);
    if (!s.empty()) return s;
  }
  return std::string(fallback);
}

// The first `n` characters of recorded text on one line.
std::string one_line(const std::string& s, size_t n) {
  // Cuts before replacing, so `n` counts characters of the recorded text; each line break then
  // becomes one visible mark and the text cannot break up the block's lines.
  return text::replace_all(text::head(s, n), "\n", "⏎");
}

// "step N" when the record has a step, else the first 16 characters of its time, else `none`.
std::string place_of(const Json& rec, std::string_view none) {
  const Json& step = json::get(rec, "step");
  // Only null counts as missing, so step 0 still reads "step 0" and does not fall through to the
  // time.
  if (!step.is_null()) return "step " + shown(step);
  const std::string at = set_text(json::get(rec, "at"));
  return at.empty() ? std::string(none) : text::head(at, 16);
}

std::string loc(const Json& ev) { return place_of(ev, "?"); }

std::optional<int64_t> int_step(const Json& ev) {
  const Json& step = json::get(ev, "step");
  // A step stored as text or as a fraction counts as none here, although place_of would still
  // print it.
  if (!step.is_number_integer()) return std::nullopt;
  return step.get<int64_t>();
}

bool is_edit(const Json& ev) {
  const Json& kind = json::get(ev, "ev");
  return kind == "file_edit" || kind == "file_create";
}

std::string path_of(const Json& ev) { return set_text(json::get(ev, "path")); }

bool path_contains(const Json& ev, std::string_view needle) {
  // A plain substring test that minds case: "app.py" matches "src/app.py" and "src/myapp.py"
  // alike. An event without a path matches no non-empty needle.
  return path_of(ev).find(needle) != std::string::npos;
}

// The record with the greatest step, the earliest of equals; every record must have an integer
// step.
EventPtr latest_by_step(const EventList& events) {
  EventPtr best;
  for (const auto& ev : events) {
    if (!best || *int_step(*ev) > *int_step(*best)) best = ev;
  }
  return best;
}

std::string block(std::string_view header, const std::vector<std::string>& lines) {
  // No lines give an empty text rather than a bare header, which tells the caller there is nothing
  // to show. Extra lines are dropped from the end: of 8 lines, the first 6 stay.
  if (lines.empty()) return {};
  const size_t n = std::min(lines.size(), kMaxLines);
  return std::string(header) + "\n" +
         text::join(std::vector<std::string>(lines.begin(), lines.begin() + n), "\n");
}

std::vector<std::string> file_fragments(std::string_view query) {
  std::vector<std::string> frags;
  for (const auto& m : _QUERY_FILE_RE().finditer(query)) frags.emplace_back(m.str());
  return frags;
}

// The first step number the question names; a number too large for a step is a failure.
std::optional<int64_t> named_step(std::string_view query) {
  const std::string lowered = text::lower(query);
  const auto m = step_re().search(lowered);
  if (!m) return std::nullopt;
  const auto n = text::parse_int(m->str(1));
  // Throwing keeps an unusable number apart from a question that names no step, which would be
  // answered with the latest state instead.
  if (!n) throw ValueError("step number out of range");
  return n;
}

std::vector<std::string> quoted_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto& m : quoted_term_re().finditer(query)) {
    for (size_t g = 1; g <= 3; ++g) {
      if (m.matched(g)) terms.emplace_back(m.str(g));
    }
    if (terms.size() == kTermsLooked) break;
  }
  return terms;
}

// ---- As of a step -----------------------------------------------------------------------------

// The journal split for one step: events up to it, the edits among them, and every edit.
struct StepView {
  int64_t cut = 0;
  EventList upto;
  EventList edits;
  EventList all_edits;
};

// Splits the events in one pass, keeping journal order. With a cut of 10, an edit at step 8 lands
// in all three lists, while one at step 12, or one without an integer step, lands only in
// `all_edits`. Events that are not edits go to `upto` alone, and only when their step is within
// the cut.
StepView step_view(const Journal& journal, int64_t cut) {
  StepView view;
  view.cut = cut;
  for (const auto& ev : event_journal::digest_util::last_n(journal.ledger->durable, kAsOfStepEvents)) {
    const bool edit = is_edit(*ev);
    if (edit) view.all_edits.push_back(ev);
    const auto step = int_step(*ev);
    if (!step || *step > cut) continue;
    view.upto.push_back(ev);
    if (edit) view.edits.push_back(ev);
  }
  return view;
}

// The steps come in journal order, which need not be rising, so callers sort them or take the
// smallest.
std::vector<int64_t> edit_steps(const EventList& edits, std::string_view path) {
  std::vector<int64_t> steps;
  for (const auto& ev : edits) {
    const auto step = int_step(*ev);
    if (step && path_contains(*ev, path)) steps.push_back(*step);
  }
  return steps;
}

// The as-of line, the branch line when the file changed again later, and its replayed text.
void add_edited_file(const StepView& view, const EventPtr& last,
                     const std::optional<std::string>& frag, bool verbose,
                     std::vector<std::string>& lines) {
  std::string path = path_of(*last);
  if (path.empty()) {
    // Without a path or a fragment there is no name to write the line about.
    if (!frag) throw ValueError("edit without a path");
    path = *frag;
  }
  const std::string cut = std::to_string(view.cut);
  lines.push_back("· as of step " + cut + " — last edit to " + path + " was at step " +
                  shown(json::get(*last, "step")));

  std::vector<int64_t> later;
  // Searches every edit, not just those up to the cut, to warn that the shown state did not last.
  // With a cut of 10 and edits at 4, 15 and 12, the line names steps 12,15.
  for (int64_t step : edit_steps(view.all_edits, path)) {
    if (step > view.cut) later.push_back(step);
  }
  std::sort(later.begin(), later.end());
  if (!later.empty()) {
    std::vector<std::string> shown_steps;
    for (size_t i = 0; i < later.size() && i < kMaxLines; ++i) {
      shown_steps.push_back(std::to_string(later[i]));
    }
    lines.push_back("  BRANCH: " + path + " was modified again later at step" +
                    (later.size() > 1 ? "s" : "") + " " + text::join(shown_steps, ",") +
                    " — the state shown above is the literal as-of-step-" + cut +
                    " value, not the final one.");
  }

  // Replays from all events up to the cut, not only from the edits. When no text can be rebuilt,
  // or it is empty, the line is left out and the as-of line stands alone.
  const auto content = edit_rewind::reconstruct_file_state(view.upto, path);
  if (content && !content->empty()) {
    lines.push_back("  " + path + " at step " + cut +
                    " contains: " + one_line(*content, verbose ? 4000 : 220));
  }
}

void add_untouched_file(const StepView& view, const std::string& frag,
                        std::vector<std::string>& lines) {
  std::string line = "· " + frag + " was NOT yet modified as of step " + std::to_string(view.cut);
  // This is reached only when no matching edit has a step within the cut, so every step found here
  // lies after it. With a cut of 10 and edits at 14 and 12, the line says the first edit is at
  // step 12.
  const std::vector<int64_t> steps = edit_steps(view.all_edits, frag);
  if (!steps.empty()) {
    line += " (first edit at step " +
            std::to_string(*std::min_element(steps.begin(), steps.end())) + ")";
  }
  lines.push_back(std::move(line));
}

std::vector<std::string> as_of_step_lines(const Journal& journal, int64_t cut,
                                          const std::vector<std::string>& frags, bool verbose) {
  const StepView view = step_view(journal, cut);
  std::vector<std::optional<std::string>> passes;
  for (size_t i = 0; i < frags.size() && i < kFilesLooked; ++i) passes.emplace_back(frags[i]);
  // A question without a file still gets one pass; its empty fragment lets every edit through, so
  // the latest edit of any file is reported.
  if (passes.empty()) passes.emplace_back(std::nullopt);

  std::vector<std::string> lines;
  for (const auto& frag : passes) {
    EventList fe;
    for (const auto& ev : view.edits) {
      if (!frag || path_contains(*ev, *frag)) fe.push_back(ev);
    }
    if (!fe.empty()) {
      // Every event in `view.edits` passed the integer step check in step_view, which
      // latest_by_step relies on when it dereferences the steps.
      add_edited_file(view, latest_by_step(fe), frag, verbose, lines);
    } else if (frag) {
      add_untouched_file(view, *frag, lines);
    }
  }
  return lines;
}

// ---- Latest state -----------------------------------------------------------------------------

std::vector<std::string> latest_state_lines(const Journal& journal, std::string_view query,
                                            const std::vector<std::string>& frags, bool verbose) {
  // The order decides what survives the cap of six: two terms and two files with two events each
  // already make 8 lines, so the last two of them and any test lines are dropped.
  const EventList& edits = journal.edits->edits;
  std::vector<std::string> lines;
  for (const std::string& term : quoted_terms(query)) {
    // Searches all durable events rather than the edits, so a hit may have a command and no path;
    // hence the fallback to `cmd`.
    for (const auto& ev : last_matching(journal.ledger->durable, journal.mem_dir, term, 2)) {
      const std::string what = first_set({&json::get(*ev, "path"), &json::get(*ev, "cmd")}, "?");
      lines.push_back("· `" + term + "` last seen: " + shown(json::get(*ev, "ev")) + " " +
                      text::head(what, 80) + " at " + loc(*ev));
    }
  }
  if (!frags.empty()) {
    for (size_t i = 0; i < frags.size() && i < kFilesLooked; ++i) {
      for (const auto& ev : last_matching(edits, journal.mem_dir, frags[i], 2)) {
        const bool edit = json::get(*ev, "ev") == "file_edit";
        std::string line = std::string("· last ") + (edit ? "edit to" : "creation of") + " " +
                           first_set({&json::get(*ev, "path")}, frags[i]) + " at " + loc(*ev);
        const std::string fresh = set_text(json::get(*ev, "new"));
        if (verbose && !fresh.empty()) line += " — now contains: " + one_line(fresh, 140);
        lines.push_back(std::move(line));
      }
    }
  } else if (verbose) {
    for (const auto& ev : event_journal::digest_util::last_n(edits, 3)) {
      lines.push_back("· last edit: " + first_set({&json::get(*ev, "path")}, "?") + " at " +
                      loc(*ev));
    }
  }
  if (verbose) {
    // Takes the directory instead of the open snapshot, so these verdict changes come from a read
    // of their own.
    for (const Json& flip : event_journal::flips(journal.mem_dir, nullptr, 2).flips) {
      lines.push_back("· tests: `" + shown(json::get(flip, "cmd")) + "` went " +
                      shown(json::get(flip, "from")) + "→" + shown(json::get(flip, "to")) + " at " +
                      place_of(flip, "?"));
    }
  }
  return lines;
}

// ---- Causal evidence --------------------------------------------------------------------------

// The edit with the greatest step at or before the change's step (any step when it has none),
// the earliest of equals, among the last kCausalEdits edits.
EventPtr edit_before(const JournalEdits& journal, const Json& change) {
  const Json& change_step = json::get(change, "step");
  std::optional<int64_t> bound;
  if (!change_step.is_null()) {
    bound = json::to_int(change_step);
    // A change with no step at all is searched without a bound, but a step that cannot be read as
    // a number must not be treated that way.
    if (!bound) throw ValueError("verdict change with a step that is no number");
  }
  const size_t n = journal.edits.size();
  std::optional<size_t> best;
  // Taking the smaller of the two keeps the unsigned subtraction from wrapping: 5 edits start at
  // 0, and 100003 start at 3.
  for (size_t i = n - std::min<size_t>(n, kCausalEdits); i < n; ++i) {
    const auto& step = journal.steps[i];
    // An edit at the change's own step still qualifies. With edits at steps 3, 9 and 12 and a
    // change at step 10, the one at 9 is chosen.
    if (!step || (bound && *step > *bound)) continue;
    if (!best || *step > *journal.steps[*best]) best = i;
  }
  return best ? journal.edits[*best] : nullptr;
}

std::string verdict_line(const Json& change) {
  // Any verdict other than "pass" is worded as BROKE.
  const bool fixed = json::get(change, "to") == "pass";
  return std::string("· ") + (fixed ? "FIXED" : "BROKE") + " at " + place_of(change, "") + ": `" +
         shown(json::get(change, "cmd")) + "` went " + shown(json::get(change, "from")) + "→" +
         shown(json::get(change, "to"));
}

std::string prior_edit_line(const Json& edit) {
  std::string line = "  ↳ last durable edit before it: [step " + shown(json::get(edit, "step")) +
                     "] " + first_set({&json::get(edit, "path"), &json::get(edit, "symbol")}, "?");
  const std::string fresh = set_text(json::get(edit, "new"));
  if (!fresh.empty()) line += " — " + one_line(fresh, 120);
  return line;
}

}  // namespace

bool is_current_state_query(std::string_view query) {
  return _CURRENT_STATE_RE().search(query).has_value();
}

std::string _ledger_state_digest(const std::string& mem_dir, std::string_view query, bool verbose) {
  try {
    const std::vector<std::string> frags = file_fragments(query);
    const Journal journal = open_journal(mem_dir);
    if (const auto cut = named_step(query)) {
      const std::vector<std::string> lines = as_of_step_lines(journal, *cut, frags, verbose);
      // An empty result, as when no file is named and no edit falls within the cut, goes on to the
      // latest state instead of ending the answer.
      if (!lines.empty()) {
        return block("STATE AS OF STEP " + std::to_string(*cut) +
                         " (exact, replayed from the event record):",
                     lines);
      }
    }
    return block(kLatestHeader, latest_state_lines(journal, query, frags, verbose));
  } catch (const std::exception&) {
    return {};  // evidence is a bonus; a broken journal must never fail retrieval
  }
}

std::string _ledger_causal_digest(const std::string& mem_dir, std::string_view query) {
  try {
    const auto named = _QUERY_FILE_RE().search(query);
    // Only the first file named in the question narrows the search; a null file asks for changes
    // without that filter.
    const Json file = named ? Json(std::string(named->str())) : Json(nullptr);
    std::vector<Json> changes = event_journal::flips(mem_dir, file, kCausalFlips).flips;
    // When the named file has no verdict changes, those of the whole journal are used, so the
    // lines may concern other files.
    if (changes.empty() && named)
      changes = event_journal::flips(mem_dir, nullptr, kCausalFlips).flips;
    // Returns before the journal is opened, since the edits are needed only to explain a change.
    if (changes.empty()) return {};

    const Journal journal = open_journal(mem_dir);
    std::vector<std::string> lines;
    // Keeps the last three changes: of 4, those at indexes 1 to 3. Each gives at most two lines,
    // so the block's cap of six never cuts one off.
    const size_t first = changes.size() > kCausalChanges ? changes.size() - kCausalChanges : 0;
    for (size_t i = first; i < changes.size(); ++i) {
      lines.push_back(verdict_line(changes[i]));
      if (const EventPtr prior = edit_before(*journal.edits, changes[i])) {
        lines.push_back(prior_edit_line(*prior));
      }
    }
    return block(kCausalHeader, lines);
  } catch (const std::exception&) {
    return {};
  }
}

Json classify_query_intent(std::string_view query, const std::optional<timeutil::DateTime>& now) {
  const auto window = scoring::_parse_time_window(query, now);
  Json intent = Json::object();
  // Holds the two ends of the time window the question names, or null when it names none; `now` is
  // used for this part alone.
  intent["temporal"] = window ? Json::array({window->first, window->second}) : Json(nullptr);
  // There is no third value: whatever the current-state pattern does not match counts as
  // historical.
  intent["state"] = is_current_state_query(query) ? "current" : "historical";
  intent["causal"] = _CAUSAL_Q_RE().search(query).has_value();
  intent["files"] = scoring::extract_file_refs(query);
  return intent;
}

}  // namespace talvoreen::daemon
