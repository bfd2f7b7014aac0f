// Activity blocks: the relevant-activity block of chosen events and the activity record of a
// filtered query, quoting commands, paths and outputs exactly.
#include <set>
#include <tuple>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

using digest_util::field_text;
using digest_util::first_set_text;

namespace {

constexpr size_t kCommandChars = 400;
constexpr size_t kSigActionChars = 80;
constexpr size_t kSigOutputChars = 60;
constexpr size_t kChangeChars = 160;
constexpr size_t kStampChars = 16;

// The first 16 characters of "at" with "T" shown as a space: 2025-03-04T10:22:31 shows as
// 2025-03-04 10:22.
std::string display_time(const Json& e) {
  return text::replace_all(text::head(field_text(e, "at"), kStampChars), "T", " ");
}

std::string one_line(std::string_view s) { return text::replace_all(s, "\n", "⏎"); }

bool has_step(const Json& e) { return !json::get(e, "step").is_null(); }

// " [ok]", " [failed]", or nothing while the outcome is unknown.
std::string outcome_mark(const Json& ok) {
  if (ok.is_null()) return "";
  return json::is_set(ok) ? " [ok]" : " [failed]";
}

// What the relevant-activity block shows after the kind: the command and its outcome, else the
// path and its new text, else the tool; then the output when there is no new text.
std::string relevant_body(const Json& e) {
  std::string body;
  if (json::is_set(json::get(e, "cmd"))) {
    body = "`" + text::head(field_text(e, "cmd"), kCommandChars) + "`" +
           outcome_mark(json::get(e, "ok"));
  } else if (json::is_set(json::get(e, "path"))) {
    body = field_text(e, "path");
    const std::string added = text::strip(field_text(e, "new"));
    if (!added.empty()) body += " → " + text::head(added, _EV_RENDER_CHARS);
  } else {
    body = field_text(e, "tool");
  }
  if (json::is_set(json::get(e, "result")) && !json::is_set(json::get(e, "new"))) {
    body += " → " + one_line(text::head(field_text(e, "result"), _EV_RENDER_CHARS));
  }
  return body;
}

// "    - removed: " / "    + added:   " and the first 160 characters on one line.
void add_change_line(std::vector<std::string>& lines, const Json& e, const char* key,
                     std::string_view prefix) {
  if (!json::is_set(json::get(e, key))) return;
  lines.push_back(std::string(prefix) + one_line(text::head(field_text(e, key), kChangeChars)));
}

std::string record_line(const Json& e) {
  std::string stamp = display_time(e);
  if (has_step(e)) stamp = "step " + json::to_text(json::get(e, "step")) + " · " + stamp;
  const std::string fail = json::get(e, "ok") == false ? " — FAILED" : "";
  const Json& ev = json::get(e, "ev");
  const std::string head = "· [" + stamp + "] ";
  if (ev == "file_edit" || ev == "file_create") {
    const std::string path = json::is_set(json::get(e, "path")) ? field_text(e, "path") : "?";
    const std::string symbol = field_text(e, "symbol");
    return head + (ev == "file_edit" ? "edited " : "created ") + path +
           (symbol.empty() ? "" : " :: " + symbol + "()") + fail;
  }
  if (ev == "command" || ev == "test_run") return head + "$ " + field_text(e, "cmd") + fail;
  return head + json::to_text(ev) + " " + first_set_text(e, {"path", "cmd"}) + fail;
}

// The count of the not-seen line: an integer, or a number truncated as a decimal integer.
int64_t coverage_count(const Json& coverage) {
  const Json& n = json::get(coverage, "n");
  if (n.is_null()) return 0;
  if (!n.is_number() && !n.is_boolean()) {
    throw TypeError("coverage count is not a number: " + json::render(n));
  }
  return *json::to_int(n);
}

}  // namespace

std::string render_events_block(const EventList& events) {
  if (events.empty()) return {};
  std::vector<std::string> lines{
      "## Relevant recorded activity (exact — the actual captured events)"};
  // The first of several events with one beginning of action and output is the one shown.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const EventPtr& ptr : events) {
    const Json& e = *ptr;
    if (!seen.emplace(json::render(json::get(e, "ev")),
                      text::head(first_set_text(e, {"cmd", "path"}), kSigActionChars),
                      text::head(first_set_text(e, {"new", "result"}), kSigOutputChars))
             .second) {
      continue;
    }
    const std::string kind = e.contains("ev") ? json::to_text(e["ev"]) : "event";
    const std::string tag = has_step(e) ? "[step " + json::to_text(e["step"]) + "] " : "";
    lines.push_back("· " + tag + "[" + display_time(e) + "] " + kind + ": " + relevant_body(e));
  }
  return text::join(lines, "\n");
}

std::string render_block(const EventList& events, const Json& coverage) {
  if (events.empty()) {
    return "(no matching events in captured activity " +
           json::to_text(json::get(coverage, "observed_from")) + " → " +
           json::to_text(json::get(coverage, "observed_to")) + " — " +
           std::to_string(coverage_count(coverage)) +
           " events observed; capture may have gaps, so this is 'not seen', not 'never "
           "happened')";
  }
  std::vector<std::string> lines{"## Activity record (exact, parsed from tool calls)"};
  for (const EventPtr& ptr : events) {
    const Json& e = *ptr;
    lines.push_back(record_line(e));
    const Json& ev = json::get(e, "ev");
    if (ev == "file_edit" || ev == "file_create") {
      add_change_line(lines, e, "old", "    - removed: ");
      add_change_line(lines, e, "new", "    + added:   ");
    }
  }
  return text::join(lines, "\n");
}

}  // namespace talvoreen::event_journal
