#include "server/ops_file_at.hpp"

#include <exception>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "server/ops_fields.hpp"
#include "journal/event_journal.hpp"
#include "provenance/edit_rewind.hpp"
#include "provenance/provenance.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace ej = event_journal;

namespace {

// The whole journal: replays choose the file's edits themselves.
constexpr int64_t kWholeJournal = 1000000;

Json content_json(const std::optional<std::string>& content) {
  return content ? Json(*content) : Json(nullptr);
}

std::string memory_dir(const Request& req) {
  return fact_vault::scope_dir(text_field(req, "root"), text_field(req, "ws"), "channel");
}

int64_t step_number(const Json& step) {
  if (const auto n = json::to_int(step)) return *n;
  throw ValueError("\"step\" must be a whole number, not " + json::render(step));
}

// The file's text after the recorded edits of every step up to the requested one.
Json step_replay(const Request& req, const Json& file) {
  ej::QueryArgs args;
  args.limit = kWholeJournal;
  args.drop_scaffold = false;
  const ej::EventList events = ej::query(memory_dir(req), args).events;
  const int64_t step = step_number(json::get(req.body, "step"));
  ej::EventList kept;
  for (const ej::EventPtr& ev : events) {
    const Json& s = json::get(*ev, "step");
    if (s.is_number_integer() && s.get<int64_t>() <= step) kept.push_back(ev);
  }
  // Stored paths are texts: any other value names no recorded file.
  const auto content = file.is_string()
                           ? edit_rewind::reconstruct_file_state(kept, file.get<std::string>())
                           : std::nullopt;
  return Json{{"file", file},
              {"step", step},
              {"content", content_json(content)},
              {"found", content.has_value()},
              {"source", "ledger-replay"},
              {"note", "State as of recorded step " + std::to_string(step) +
                           ", replayed from captured edit deltas."}};
}

// The provenance commit and first file of the entry `id` names fill in what is still missing;
// an unknown id changes nothing.
void fill_from_entry(MemoryEngine& engine, const Request& req, const Json& id, Json& commit,
                     Json& file) {
  // The id is resolved as text, whatever its kind (12345678 names the id "12345678").
  const std::string entry_id = optional_text_form(id).value_or("");
  const Json result = engine.get_entry(text_field(req, "ws"), text_field(req, "root"), entry_id);
  const Json& entry = json::get(result, "entry");
  if (!json::is_set(commit)) commit = json::get(json::get(entry, "provenance"), "commit");
  if (!json::is_set(file)) {
    const Json& files = json::get(entry, "files");
    file = files.is_array() && !files.empty() ? files.front() : Json(nullptr);
  }
}

// The file's recorded edits replayed, up to "at" when given; none when there are none or the
// replay cannot be done.
std::optional<std::string> replay_without_commit(const Request& req, const Json& file) {
  try {
    ej::QueryArgs args;
    args.kind = Json::array({"file_edit", "file_create"});
    args.file = file;
    args.limit = kWholeJournal;
    args.drop_scaffold = false;
    const ej::EventList events = ej::query(memory_dir(req), args).events;
    const auto at = optional_text(json::get(req.body, "at"), "at");
    return edit_rewind::reconstruct_file_state(events, optional_text(file, "file").value_or(""),
                                               at);
  } catch (const std::exception&) {
    return std::nullopt;  // no replay: git or the unresolved reply answers
  }
}

Json git_lookup(const Request& req, const Json& commit, const Json& file) {
  const std::string commit_text = json::to_text(commit);
  const auto content =
      provenance::file_at_commit(text_field(req, "root"), commit_text, json::to_text(file));
  return Json{{"file", file},
              {"commit", commit},
              {"content", content_json(content)},
              {"found", content.has_value()},
              {"note", "File as of commit " + commit_text +
                           "; absent => it did not exist at that commit within observed history."}};
}

// What to send instead, after a request that resolved no commit or no file.
std::string unresolved_hint(const Json& at, const Json& commit, const Json& file) {
  if (!json::is_set(file)) return "name the file (\"file\"), or give the \"id\" of a memory anchored to one";
  if (json::is_set(commit)) return "";
  if (json::is_set(at)) {
    const std::string when = optional_text_form(at).value_or("");
    if (!timeutil::parse_iso(when)) {
      return "\"at\" is an ISO 8601 date or time, such as 2025-06-01 or 2025-06-01T14:30:00+02:00, "
             "not " + json::render(at);
    }
    return "no commit of the project's git history is older than " + when +
           ", and no recorded edit of the file was found";
  }
  return "give \"commit\", \"at\" (an ISO 8601 date or time) or the \"id\" of a memory that "
         "records its commit";
}

}  // namespace

Json op_file_at(MemoryEngine& engine, const Request& req) {
  Json file = field_or(req, "file", nullptr);
  if (!field_or(req, "step", nullptr).is_null() && json::is_set(file)) {
    return step_replay(req, file);
  }
  Json commit = field_or(req, "commit", nullptr);
  if (const Json id = field_or(req, "id", nullptr); json::is_set(id)) {
    fill_from_entry(engine, req, id, commit, file);
  }
  const Json at = field_or(req, "at", nullptr);
  if (!json::is_set(commit) && json::is_set(at)) {
    // Git reads the time from its text form.
    const auto found = provenance::commit_at_time(text_field(req, "root"),
                                                  optional_text_form(at).value_or(""));
    commit = found ? Json(*found) : Json(nullptr);
  }
  if (!json::is_set(commit) && json::is_set(file)) {
    if (const auto content = replay_without_commit(req, file)) {
      return Json{{"file", file},
                  {"content", *content},
                  {"found", true},
                  {"source", "ledger-replay"},
                  {"note",
                   "Reconstructed from captured edit deltas (region-focused; git unavailable)."}};
    }
  }
  if (!json::is_set(commit) || !json::is_set(file)) {
    Json reply{{"error", "need a resolvable commit (id/commit/at) and file"},
               {"commit", commit},
               {"file", file}};
    if (std::string hint = unresolved_hint(at, commit, file); !hint.empty()) reply["hint"] = std::move(hint);
    return reply;
  }
  return git_lookup(req, commit, file);
}

}  // namespace talvoreen::daemon
