// MemoryEngine: facts an agent states on purpose, one at a time or as a list, turned into
// candidate facts for the ingestion (no extractor model involved), pinned when asked.
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "engine/memory_engine.hpp"
#include "models/llm_templates.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

constexpr double kDefaultSalience = 0.7;
constexpr double kMinSalience = 0.1;
constexpr double kMaxSalience = 1.0;
constexpr size_t kModelChars = 64;
constexpr std::string_view kSessionTag = "session-summary";

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// "<text> — because <why>", the text's trailing full stops and blanks and the reason's trailing
// full stops dropped.
std::string with_reason(const std::string& text, const std::string& why) {
  return text::rstrip_chars(text, ". ") + " — because " + text::rstrip_chars(text::strip(why), ".");
}

Json provenance_of(const std::string& ws, const MemoryEngine::RememberArgs& f) {
  Json p = {{"source", f.source}, {"domain", llm_templates::_capture_domain()}};
  if (f.model) p["model"] = text::head(*f.model, kModelChars);
  if (!ws.empty() && f.scope != "user") p["channel"] = ws;
  return p;
}

// The tags plus the session tag, without repeats.
Json session_tags(const Json& tags) {
  if (!tags.is_null() && !tags.is_array()) throw TypeError("tags must be a list");
  Json out = Json::array();
  for (const Json& t : tags.is_array() ? tags : Json::array()) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  if (std::find(out.begin(), out.end(), Json(kSessionTag)) == out.end()) out.push_back(kSessionTag);
  return out;
}

Json candidate_of(const std::string& ws, const MemoryEngine::RememberArgs& f) {
  Json c = Json::object();
  // A blank text stays blank, so the ingestion skips it rather than storing the reason alone.
  c["text"] = non_empty(f.why) && !text::strip(f.text).empty() ? with_reason(f.text, *f.why) : f.text;
  c["type"] = f.kind;
  c["tags"] = json::is_set(f.tags) ? f.tags : Json::array();
  c["salience"] = f.salience;
  c["provenance"] = provenance_of(ws, f);
  if (f.polarity == "avoid") c["polarity"] = "avoid";
  if (non_empty(f.detail)) c["detail"] = *f.detail;
  if (non_empty(f.command)) c["command"] = *f.command;
  if (non_empty(f.subject)) {
    if (text::lower(text::strip(*f.subject)) == "session-gist") {
      const std::string day = timeutil::format(scoring::_now_dt(), "%Y-%m-%d");
      c["subject"] = "session:" + (ws.empty() ? std::string("na") : ws) + ":" + day;
      c["type"] = "episodic";
      c["tags"] = session_tags(f.tags);
    } else {
      c["subject"] = *f.subject;
    }
  }
  if (json::is_set(f.relations)) c["relations"] = f.relations;
  return c;
}

// The text form of an item's value; none for a missing or null one.
std::optional<std::string> opt_text(const Json& item, std::string_view key) {
  const Json& v = json::get(item, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

// What a batch item without a text, or with one that is no text, is refused with: as a single
// remember is.
constexpr std::string_view kTextRequired = "\"text\" is required";
constexpr std::string_view kTextNotAText = "\"text\" must be a text";
constexpr std::string_view kTextBlank = "\"text\" is blank";
constexpr std::string_view kNotAFact = "a fact must be a map with its \"text\"";

// The fact of one batch item. An item that is no map, or whose text is missing, null or blank, is
// refused (ValueError), by its position; one whose text is of another kind ends the request
// (TypeError).
MemoryEngine::RememberArgs batch_fact(const Json& item, const std::string& scope) {
  if (!item.is_object()) throw ValueError(std::string(kNotAFact));
  if (!item.contains("text")) throw ValueError(std::string(kTextRequired));
  const Json& text = item.at("text");
  if (text.is_null()) throw ValueError(std::string(kTextNotAText));
  if (!text.is_string()) throw TypeError(std::string(kTextNotAText));
  MemoryEngine::RememberArgs f;
  f.text = text.get<std::string>();
  if (!text::has_visible(f.text)) throw ValueError(std::string(kTextBlank));
  f.kind = opt_text(item, "type").value_or("semantic");
  f.tags = json::get(item, "tags");
  const std::optional<std::string> own_scope = opt_text(item, "scope");
  f.scope = non_empty(own_scope) ? *own_scope : scope;
  f.pinned = json::is_set(json::get(item, "pinned"));
  f.salience = MemoryEngine::_fact_salience(json::get(item, "salience"));
  f.polarity = opt_text(item, "polarity");
  f.why = opt_text(item, "why");
  f.detail = opt_text(item, "detail");
  const Json& subject = json::get(item, "subject");
  if (!subject.is_null() && !subject.is_string()) throw ValueError("\"subject\" must be a text");
  f.subject = opt_text(item, "subject");
  f.command = opt_text(item, "command");
  f.model = opt_text(item, "model");
  f.relations = json::get(item, "relations");
  return f;
}

// The reply of a request that item `index` ended (a text of the wrong kind, say), once the items
// before it were written: an error that names the item and says what became of those before
// it, with their ids.
Json ended_at(size_t index, const std::string& why, const std::vector<Json>& ids_by_item, const Json& refused) {
  Json written = Json::array();
  size_t stored = 0;
  for (size_t k = 0; k < index; ++k) {
    written.push_back(ids_by_item[k]);
    stored += ids_by_item[k].is_null() ? 0 : 1;
  }
  Json out = {{"error", fmt::format("fact {} (counted from 0) ended the request: {}; {} of the {} facts before it "
                                    "{} stored (their ids are in \"ids\"), and none after it was read",
                                    index, why, stored, index, stored == 1 ? "was" : "were")},
              {"index", static_cast<int64_t>(index)},
              {"ids", std::move(written)}};
  if (!refused.empty()) out["errors"] = refused;
  return out;
}

// The facts of a batch that go to one directory, with the item each came from.
struct BatchGroup {
  std::vector<Json> candidates;
  std::vector<size_t> items;
  std::vector<bool> pinned;
};

}  // namespace

double MemoryEngine::_fact_salience(const Json& value) {
  if (json::is_empty(value)) return kDefaultSalience;
  const std::optional<double> v = json::to_double(value);
  if (!v) return kDefaultSalience;
  if (std::isnan(*v)) return kMaxSalience;
  return std::clamp(*v, kMinSalience, kMaxSalience);
}

Json MemoryEngine::remember(const std::string& ws, const std::string& root,
                            const RememberArgs& fact) {
  const double began = _now();
  std::vector<Json> candidates{candidate_of(ws, fact)};
  const std::vector<bool> pinned{fact.pinned};
  // The client waits on the fact: its text takes its turns at the embedder right after the
  // prompts' queries, with a share of the server's time of its own.
  return _ingest_into(fact_vault::scope_dir(root, ws, fact.scope), candidates, std::nullopt,
                      IngestRecord{.pinned = &pinned, .priority = EmbedPriority::write, .began = began});
}

Json MemoryEngine::remember_batch(const std::string& ws, const std::string& root,
                                  const Json& facts, const std::string& scope) {
  const double began = _now();
  const Json& items = facts.is_array() ? facts : Json::array();
  // The items' facts by directory, in order; an item that fails ends the request once the facts
  // before it are written.
  std::vector<std::string> dirs;
  std::unordered_map<std::string, BatchGroup> groups;
  // The item that ended the request, and why.
  std::optional<std::pair<size_t, std::string>> ended;
  Json refused = Json::array();  // {"index", "error"} of each item refused by its position
  for (size_t taken = 0; taken < items.size(); ++taken) {
    try {
      std::optional<RememberArgs> fact;
      try {
        fact = batch_fact(items[taken], scope);
      } catch (const ValueError& e) {
        refused.push_back({{"index", static_cast<int64_t>(taken)}, {"error", e.what()}});
        continue;
      }
      fact->source = "agent-tool";  // an item's own source is not taken
      const std::string dir = fact_vault::scope_dir(root, ws, fact->scope);
      Json candidate = candidate_of(ws, *fact);
      auto [it, added] = groups.try_emplace(dir);
      if (added) dirs.push_back(dir);
      it->second.candidates.push_back(std::move(candidate));
      it->second.items.push_back(taken);
      it->second.pinned.push_back(fact->pinned);
    } catch (const std::exception& e) {
      ended.emplace(taken, e.what());
      break;
    }
  }
  std::vector<Json> first(items.size(), nullptr);
  for (const std::string& dir : dirs) {
    BatchGroup& g = groups.at(dir);
    std::vector<std::string> ids;
    // One time for the whole request, whatever the directories its facts go to.
    _ingest_into(dir, g.candidates, std::nullopt,
                 IngestRecord{.co_retrieval = false,
                              .ids = &ids,
                              .pinned = &g.pinned,
                              .priority = EmbedPriority::write,
                              .began = began});
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!ids[k].empty()) first[g.items[k]] = ids[k];
    }
  }
  if (ended) return ended_at(ended->first, ended->second, first, refused);
  Json ids = Json::array();
  int64_t added = 0;
  for (Json& id : first) {
    added += id.is_null() ? 0 : 1;
    ids.push_back(std::move(id));
  }
  const int64_t skipped = static_cast<int64_t>(items.size()) - added;
  Json out = {{"ok", true}, {"ids", std::move(ids)}, {"added", added}, {"skipped", skipped}};
  if (!refused.empty()) out["errors"] = std::move(refused);
  return out;
}

}  // namespace talvoreen::daemon
