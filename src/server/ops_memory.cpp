#include "server/ops_memory.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "server/ops_fields.hpp"

namespace talvoreen::daemon {

namespace {

// Writing may create the scope's memory folder: the project's only below a real project
// directory. The user scope does not live below the root, so any text root will do there.
std::string write_root(const Request& req, const std::string& scope) {
  if (scope == "user") return text_field(req, "root");
  return project_root(req);
}

// Ids are matched exactly against stored entries; a value that is no text names none.
std::string entry_id(const Request& req) { return text_field(req, "id"); }

bool truth_field(const Request& req, std::string_view key, bool fallback) {
  return json::is_set(field_or(req, key, fallback));
}

RememberArgs single_fact(const Request& req) {
  RememberArgs fact;
  fact.text = text_field(req, "text");
  fact.kind = text_field(req, "type", "semantic");
  fact.tags = field_or(req, "tags", nullptr);
  fact.scope = text_field(req, "scope", "channel");
  fact.pinned = truth_field(req, "pinned", false);
  fact.source = text_field(req, "source", "agent-tool");
  fact.polarity = optional_field(req, "polarity");
  fact.why = optional_field(req, "why");
  fact.detail = optional_field(req, "detail");
  fact.subject = optional_field(req, "subject");
  fact.command = optional_field(req, "command");
  fact.relations = field_or(req, "relations", nullptr);
  fact.model = optional_field(req, "model");
  fact.salience = requested_salience(field_or(req, "salience", nullptr));
  return fact;
}

Json remember_one(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const RememberArgs fact = single_fact(req);
  Json stats = engine.remember(ws, write_root(req, fact.scope), fact);
  Json new_ids = Json::array();
  if (stats.is_object()) {
    const auto it = stats.find("_new_ids");
    if (it != stats.end()) {
      new_ids = std::move(*it);
      stats.erase(it);
    }
  }
  Json reply{{"ok", true}, {"stats", std::move(stats)}};
  if (new_ids.is_array() && !new_ids.empty()) reply["id"] = new_ids.front();
  return reply;
}

}  // namespace

double requested_salience(const Json& value) {
  // The engine's rule, except that a value that is no number is refused rather than defaulted.
  if (!json::is_empty(value) && !json::to_double(value)) {
    throw ValueError("\"salience\" must be a number, not " + json::render(value));
  }
  return MemoryEngine::_fact_salience(value);
}

Json op_remember(MemoryEngine& engine, const Request& req) {
  const Json facts = field_or(req, "facts", nullptr);
  if (json::is_empty(facts)) return remember_one(engine, req);
  const std::string ws = text_field(req, "ws");
  const std::string scope = text_field(req, "scope", "channel");
  return engine.remember_batch(ws, write_root(req, scope), facts, scope);
}

Json op_pin(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string id = entry_id(req);
  return Json{{"ok", engine.pin(ws, root, id, truth_field(req, "value", true))}};
}

Json op_forget(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  return Json{{"ok", engine.forget(ws, root, entry_id(req))}};
}

Json op_erase(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  return Json{{"ok", engine.erase(ws, root, entry_id(req))}};
}

Json op_edit_core(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string text = text_field(req, "text");
  const std::string scope = text_field(req, "scope", "channel");
  return Json{{"ok", engine.edit_core(ws, write_root(req, scope), text, scope)}};
}

}  // namespace talvoreen::daemon
