#include "server/ops_memory.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "server/ops_fields.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

// Writing may create the scope's memory folder: the project's only below a real project
// directory. The user scope does not live below the root, so any text root will do there.
std::string write_root(const Request& req, const std::string& scope) {
  if (scope == "user") return text_field(req, "root");
  return project_root(req);
}

// The entry a write acts on: the request's id, matched exactly against stored entries; a write
// without one, or with one that is no text, names none and writes nothing.
// The id a pin, forget or erase acts on: taken whole, as get, feedback and revise take it, blanks
// around it aside.
std::string entry_id(const Request& req) { return text::strip(required_text(req, "id")); }

bool truth_field(const Request& req, std::string_view key, bool fallback) {
  return json::is_set(field_or(req, key, fallback));
}

// An optional field the engine takes in its text form: none when empty (null, false, 0, "", []
// or {}), so 5 reads "5".
std::optional<std::string> text_form_field(const Request& req, std::string_view key) {
  return optional_text_form(field_or(req, key, nullptr));
}

RememberArgs single_fact(const Request& req) {
  RememberArgs fact;
  // What a remember writes: without it, nothing is (a reason alone is no fact).
  fact.text = required_text(req, "text");
  if (!text::has_visible(fact.text)) throw ValueError("\"text\" is blank");
  fact.why = text_form_field(req, "why");
  // The store makes any type outside the four memory types, null included, "semantic".
  const Json kind = field_or(req, "type", "semantic");
  fact.kind = kind.is_string() ? kind.get<std::string>() : "semantic";
  fact.tags = field_or(req, "tags", nullptr);
  fact.scope = text_field(req, "scope", "channel");
  fact.pinned = truth_field(req, "pinned", false);
  fact.source = field_or(req, "source", "agent-tool");  // recorded unchanged, null included
  // Only the text "avoid" is kept as a polarity; any other value is dropped.
  const Json polarity = field_or(req, "polarity", nullptr);
  if (polarity.is_string()) fact.polarity = polarity.get<std::string>();
  fact.detail = text_form_field(req, "detail");
  // The subject names the line of versions the fact joins: any other value than a text would
  // name another line, or none, in silence.
  fact.subject = optional_field(req, "subject");
  fact.command = text_form_field(req, "command");
  fact.relations = field_or(req, "relations", nullptr);
  fact.model = text_form_field(req, "model");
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
  // The reply always names the new entry: null when the fact added none (a duplicate, a blank
  // text), so a client reads one shape whatever happened.
  Json id = new_ids.is_array() && !new_ids.empty() ? new_ids.front() : Json(nullptr);
  return Json{{"ok", true}, {"stats", std::move(stats)}, {"id", std::move(id)}};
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
  // Facts sent as anything but a list would be no facts at all: nothing is written.
  if (!facts.is_null() && !facts.is_array()) throw TypeError("\"facts\" must be a list of facts");
  // An empty list with a text of its own is the single form; alone, it is nothing to remember.
  if (facts.is_null() || (facts.empty() && req.body.contains("text"))) return remember_one(engine, req);
  if (facts.empty()) throw ValueError("\"facts\" is empty: give at least one fact, or a \"text\"");
  const std::string ws = text_field(req, "ws");
  const std::string scope = text_field(req, "scope", "channel");
  return engine.remember_batch(ws, write_root(req, scope), facts, scope);
}

Json op_pin(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string id = entry_id(req);
  // What the pin becomes is the request's own: a value that is no boolean ("false", 0, null)
  // would be a guess.
  const Json value = field_or(req, "value", true);
  if (!value.is_boolean()) {
    throw TypeError("\"value\" must be true (pin) or false (unpin), not " + json::render(value));
  }
  return engine.pin(ws, root, id, value.get<bool>());
}

Json op_forget(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  return engine.forget(ws, root, entry_id(req));
}

Json op_erase(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string id = entry_id(req);
  if (engine.erase(ws, root, id)) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", engine._no_entry_text(root, ws, id, "erase")}};
}

Json op_edit_core(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  // The whole core text is replaced: only a text sent as such ("" included) may do that.
  const std::string text = required_text(req, "text");
  const std::string scope = text_field(req, "scope", "channel");
  const std::string root = write_root(req, scope);
  if (engine.edit_core(ws, root, text, scope)) return Json{{"ok", true}};
  // Why in words, taken before anything else touches a lock or a file.
  const std::string why = files::failure_text(errno);
  return Json{{"ok", false},
              {"error", "cannot edit the core text: " + fact_vault::core_path(fact_vault::scope_dir(root, ws, scope)) +
                            ": " + why + "; the core text is as it was"}};
}

}  // namespace talvoreen::daemon
