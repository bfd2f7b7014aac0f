#pragma once
// Read-only Markdown evidence blocks built from the event journal: outcome flips of repeated
// runs, step windows, first-seen evidence, net result, story, activity tallies, attempt trees,
// activity blocks and the record connected to a question.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_journal {

// =============================================================================================
// Run signatures and outcome flips
//
// A flip record is a map {"at", "cmd", "from", "to", "since", "step", "since_step"}: the run
// that changed outcome ("at", "step"; null when the event lacks them), its run signature, the
// outcomes "pass"/"fail" before and after, and the time and step of the previous counted run of
// the same signature.

// The runner names a test command is recognised by ("py.test" counts as "pytest"; "go test" and
// "cargo test" are recognised by their two tokens).
extern const std::vector<std::string> _TEST_RUNNERS;

// What a command runs: "test:<runner>|<sorted distinct test paths>" for test runners, else
// "cmd:<command head, white space folded>" (cut to 120 characters plus "~" and 8 hex digits of
// its MD5 when longer than 140). The head drops leading "cd" lines and a leading "cd x &&" and
// stops at the first pipe or redirection.
std::string norm_run_sig(std::string_view cmd);

// Whether the command head is an interpreter, shell or cat/tee fed from standard input.
bool _oneoff_stdin(std::string_view cmd);

// The flip records of the test runs and commands among `events`, walked in the given order.
// Runs without an outcome, without a command, stdin one-offs and failed runs whose output shows
// that no test ran are not counted.
std::vector<Json> flips_over_events(const EventList& events);

struct FlipsResult {
  std::vector<Json> flips;
  Json coverage;
};

// The last `limit` flip records of the journal's test runs and commands (0 keeps all, -k drops
// the first k), narrowed to a file fragment first when `file` is set, with the coverage record.
FlipsResult flips(const std::string& mem_dir, const Json& file = nullptr, int64_t limit = 20);

// "## Outcome transitions ..." with one line per flip, or the none-seen line naming the coverage.
std::string render_flips(const std::vector<Json>& transitions, const Json& coverage);

// =============================================================================================
// Step windows

// The step numbers a text names ("step 12", "steps 3, 4 and 7", "STEP 5 & 6"), in order,
// repeats kept; ranges are not expanded.
std::vector<int64_t> step_nums(std::string_view text);

// Every journal event (scaffolding and undone edits included) whose step lies within `radius`
// of an anchor, by step, at most `cap` of them (the lowest steps).
EventList step_window(const std::string& mem_dir, const std::vector<int64_t>& anchors,
                      int64_t radius = 2, int64_t cap = 16);

// "## Trajectory window ..." with a head line per event, its body and failure output; "" for
// no events.
std::string render_step_window(const EventList& events, int64_t body_chars = 600);

// =============================================================================================
// First-seen evidence

// The 74 stop words left out of question terms.
extern const std::unordered_set<std::string> _FS_STOP;

// The distinct terms of a text: runs of at least 3 of [a-z0-9_./] in its lower-cased form, in
// order of first occurrence.
std::vector<std::string> _terms(std::string_view s);

// One candidate of a question and the earliest events that show it: `first` the earliest event
// whose content holds it, `first_out` the earliest command/test/tool output holding it, or null.
struct FirstSeenEntry {
  std::string candidate;
  EventPtr first;
  EventPtr first_out;
};

// Entries ordered by the step of their first event; `co` is the earliest event that shows
// enough of the candidates together (the discovery moment), or null.
struct FirstSeen {
  std::vector<FirstSeenEntry> out;
  EventPtr co;
};

// Evidence for the quoted phrases and the rarest distinctive terms of `q` (about `k` of them)
// over the latest 4000 events, reasoning turns left out.
FirstSeen first_seen(const std::string& mem_dir, const std::optional<std::string>& q,
                     int64_t k = 4);

// "## First evidence in the record ..." with a line per entry and the discovery line; "" when
// there is nothing. The list form has no discovery line.
std::string render_first_seen(const FirstSeen& found);
std::string render_first_seen(const std::vector<FirstSeenEntry>& pairs);

// =============================================================================================
// Net result and story

// "## Net result ..." with the last standing change of each edited file (durable events only),
// the earlier edits it supersedes and its new text cut to `body_chars`; at most `cap` files,
// those whose last change came first. "" when nothing was edited.
std::string durable_changes(const std::string& mem_dir, int64_t body_chars = 800, int64_t cap = 12);

// The record told as a story: the agent's reasoning turns, the causal chain of outcome flips
// with the edits between the runs, the net result and the final test run, in sections separated
// by one blank line; "" when none has anything to say.
std::string story_digest(const std::string& mem_dir, int64_t body_chars = 700);

// =============================================================================================
// Activity aggregates

// Whether a question asks for counts, frequencies or lists over the whole record.
bool wants_aggregates(const Json& question);

// "## Record aggregates ..." with actions by type, recorded outcomes and the most-touched
// entities with their steps; "" when the journal holds fewer than 8 events.
std::string activity_aggregates(const std::string& mem_dir, int64_t max_entities = 18);

// =============================================================================================
// Attempt tree

// "## Attempt tree ..." with the first 14 branches of closely spaced edits of one file, each
// with its fate by the next outcome flip and whether it survived or was superseded, and the
// gist of its last change (uncut when `body_chars` is nullopt). "" when nothing was edited.
std::string attempts_digest(const std::string& mem_dir,
                            std::optional<int64_t> body_chars = 300);

// =============================================================================================
// Activity blocks
//
// Two renderings of a list of events, quoting the record exactly, one bullet line per event.
// Lines are joined by "\n", with no line break at the end.

// Width of the recorded new text and output in the relevant-activity block.
inline constexpr size_t _EV_RENDER_CHARS = 700;

// "## Relevant recorded activity (exact — the actual captured events)" and one line per distinct
// event (kind, first 80 characters of the command or path, first 60 of the new text or output):
// step, time, kind, the command between backquotes with its outcome mark, or the path with its
// new text, or the tool; then the output on one line ("⏎" for line breaks). "" for no events.
std::string render_events_block(const EventList& events);

// "## Activity record (exact, parsed from tool calls)" and one line per event: edits with their
// removed and added text on lines of their own, commands and test runs after "$", failures
// marked. For no events, the one not-seen line that states the coverage of the journal.
std::string render_block(const EventList& events, const Json& coverage);

// =============================================================================================
// Connected record

// The exact steps connected to a question over a long record: the steps it names, its most
// relevant events, events on the files it names and the steps of recent outcome flips are seeds;
// the fact graph links further steps (edits that fixed or broke a run, successive edits of one
// place, entities implemented in files); every reasoning turn, each seed's neighbours and the
// first 12 edits and test runs of its file are added. The first `cap` steps (all when nullopt),
// in step order, rendered as the trajectory window with `body_chars`. "" when nothing connects.
std::string connected_record(const std::string& mem_dir, std::string_view q,
                             std::optional<int64_t> cap = 40, int64_t body_chars = 900);

}  // namespace talvoreen::event_journal
