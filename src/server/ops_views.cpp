#include "server/ops_views.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "server/daemon_status.hpp"
#include "server/ops_fields.hpp"
#include "journal/event_journal.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

// Writes the request's reply line: `reply`, whose first member is "entries" (null), with the
// listing's JSON text in that member's place. False, with nothing written, when a text of the
// listing cannot be rendered: the caller then answers as a map, which reports that as always.
template <class Listing>
bool write_line_with_entries(const Request& req, const Json& reply, Listing&& listing) {
  static constexpr std::string_view kHead = "{\"entries\": null";
  try {
    const std::string rest = json::render_line(reply, json::Ascii::keep, json::NonFinite::null);
    if (!rest.starts_with(kHead)) return false;
    std::string line = "{\"entries\": " + listing();
    line.append(rest, kHead.size());
    *req.line = std::move(line);
    return true;
  } catch (const DecodeError&) {
    return false;
  }
}

constexpr int64_t kDeepRecallBudget = 2500;

// The agent only reaches the reader choice, which ignores it: any value is taken, and one that is
// no text is passed on as none.
std::optional<std::string> agent(const Request& req) {
  const Json value = field_or(req, "agent", nullptr);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The timeline's question: none when it is empty (null, false, 0, "", [] or {}); the view reads
// any other value as text, so it must be one.
std::optional<std::string> timeline_query(const Request& req) {
  const Json value = field_or(req, "query", nullptr);
  if (json::is_empty(value)) return std::nullopt;
  return optional_text(value, "query");
}

// The project memory directory of the request; `writes` asks for a root naming an existing
// directory, since writing creates the folder below it.
std::string project_dir(const Request& req, bool writes) {
  const std::string root = writes ? project_root(req) : text_field(req, "root");
  return fact_vault::scope_dir(root, text_field(req, "ws"), "channel");
}

// "tags" as a list of texts; a single text is one tag, null none.
std::vector<std::string> tag_list(const Json& tags) {
  if (tags.is_null()) return {};
  if (tags.is_string()) return {tags.get<std::string>()};
  if (!tags.is_array()) throw TypeError("\"tags\" must be a list of texts");
  std::vector<std::string> out;
  for (const Json& tag : tags) {
    if (!tag.is_string()) throw TypeError("\"tags\" must be a list of texts");
    out.push_back(tag.get<std::string>());
  }
  return out;
}

SearchFilters search_filters(const Request& req) {
  SearchFilters f;
  f.kind = optional_field(req, "type");
  f.tags = tag_list(field_or(req, "tags", nullptr));
  f.polarity = optional_field(req, "polarity");
  f.scope = optional_field(req, "scope");
  f.file = optional_field(req, "file");
  return f;
}

}  // namespace

Json op_consolidate(MemoryEngine& engine, const Request& req) {
  const std::string root = project_root(req);
  return Json{{"ok", true}, {"stats", engine.consolidate(text_field(req, "ws"), root)}};
}

Json op_rebuild(MemoryEngine&, const Request& req) {
  const auto entries = fact_vault::load_entries(fact_vault::jsonl_path(project_dir(req, false)));
  const int64_t n = entries ? static_cast<int64_t>(entries->size()) : 0;
  return Json{{"ok", true}, {"n", n}};
}

Json op_all(MemoryEngine& engine, const Request& req) {
  const std::string root = text_field(req, "root");
  // The entries come first and are filled in last, so that no key added after them copies the
  // whole listing as the reply grows.
  Json reply = Json::object();
  reply["entries"] = nullptr;
  reply["channels"] = fact_vault::list_channel_refs(root);
  reply = _status(engine, std::move(reply));
  if (req.line && write_line_with_entries(req, reply, [&] { return engine.all_memory_text(root); })) {
    return nullptr;
  }
  reply["entries"] = engine.all_memory(root);
  return reply;
}

Json op_stats(MemoryEngine& engine, const Request& req) {
  const std::string root = text_field(req, "root");
  return Json{{"stats", engine.stats(root, count_field(req, "days", 30))}};
}

Json op_deep_recall(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string query = text_field(req, "query");
  const Json block = engine.retrieve_iter(ws, root, query, kDeepRecallBudget, std::nullopt,
                                          agent(req), 3, /*force_deep=*/true);
  return Json{{"block", block.is_string() ? block : Json("")}};
}

Json op_list(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const auto scope = optional_field(req, "scope");
  if (req.line && write_line_with_entries(req, Json{{"entries", nullptr}}, [&] {
        return engine.list_entries_text(ws, root, scope, agent(req));
      })) {
    return nullptr;
  }
  return Json{{"entries", engine.list_entries(ws, root, scope, agent(req))}};
}

Json op_search(MemoryEngine& engine, const Request& req) {
  // While an embedder that was up starts again, the search ranks by words.
  if (engine._embedder_missing()) {
    return Json{{"error", "models-offline"}, {"unavailable", true}, {"entries", Json::array()}};
  }
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string query = text_field(req, "query");
  const int64_t limit = count_field(req, "limit", 10);
  return Json{{"entries",
               engine.search(ws, root, query, limit, agent(req), search_filters(req))}};
}

Json op_briefing(MemoryEngine& engine, const Request& req) {
  return engine.briefing(text_field(req, "ws"), text_field(req, "root"), agent(req));
}

Json op_get(MemoryEngine& engine, const Request& req) {
  return engine.get_entry(text_field(req, "ws"), text_field(req, "root"), text_field(req, "id"));
}

Json op_revise(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string id = text_field(req, "id");
  // A revision retires the version it replaces: without a text sent, nothing is revised.
  const std::string text = required_text(req, "text");
  return engine.revise(ws, root, id, text, optional_field(req, "detail"),
                       optional_field(req, "command"), optional_field(req, "why"));
}

Json op_recap(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::optional<std::string> since = optional_text_form(field_or(req, "since", "7d"));
  return engine.recap(ws, root, since, agent(req));
}

Json op_ingest_events(MemoryEngine&, const Request& req) {
  const std::string dir = project_dir(req, true);
  const std::string transcript = text_field(req, "transcript");
  const std::optional<int64_t> events = event_journal::ingest_raw_checked(dir, transcript);
  if (!events) throw std::runtime_error("could not write the event journal in " + dir);
  return Json{{"ok", true}, {"events", *events}};
}

Json op_timeline(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const auto since = optional_text_form(field_or(req, "since", nullptr));
  // The file is a fragment the view and the journal take in its text form.
  const auto file = optional_text_form(field_or(req, "file", nullptr));
  return engine.timeline(ws, root, timeline_query(req), file, since, count_field(req, "limit", 40),
                         agent(req));
}

Json op_file_brief(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const auto file = optional_text_form(field_or(req, "file", ""));
  return engine.file_brief(ws, root, file, agent(req));
}

Json op_history(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const auto subject = optional_text_form(field_or(req, "subject", ""));
  return engine.subject_history(ws, root, subject, agent(req));
}

Json op_related(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string query = text_field(req, "query");
  return engine.related(ws, root, query, count_field(req, "limit", 20), agent(req));
}

Json op_feedback(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  return engine.feedback(ws, root, text_field(req, "id"), text_field(req, "verdict"));
}

}  // namespace talvoreen::daemon
