// End-of-turn capture: a finished turn becomes journal events and reconciled, ingested facts.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/memory_engine.hpp"
#include "history/history_import.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_links.hpp"
#include "journal/fact_links.hpp"
#include "models/llm_templates.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// Turns a finished turn into journal events, stored facts and links between entities and files.
// The transcript is journaled first; then candidates come either from the local extractor or
// ready-made from the caller, and that choice also decides whether model and curator are filled
// in. Candidates are checked, given provenance and, if they are session gists, rewritten before
// they are reconciled and ingested. Linking runs last and may fail quietly, while a journal
// failure is held back and thrown at the end.
constexpr size_t kTaskChars = 900;
constexpr size_t kGistMinChars = 20;
constexpr size_t kBridgeCap = 20;
constexpr size_t kEntityNameChars = 80;

// A member that must be text when it is set at all; nullopt when absent or null.
std::optional<std::string> text_member(const Json& c, std::string_view key) {
  const Json& v = json::get(c, key);
  if (v.is_null()) return std::nullopt;
  // A wrong type is an error and not treated as absent, so a malformed candidate stops the capture
  // before any fact of the turn is stored.
  if (!v.is_string()) throw TypeError("candidate \"" + std::string(key) + "\" must be a text");
  return v.get<std::string>();
}

std::string with_task_line(const std::string& transcript, const std::optional<std::string>& goal) {
  if (transcript.empty() || !goal || text::strip(*goal).empty()) return transcript;
  // A transcript that already opens with a task line keeps it, so the line is not added twice.
  if (text::lstrip(transcript).starts_with("[task]")) return transcript;
  // Line breaks and runs of spaces in the goal become single spaces, which keeps the task on one
  // line before it is cut to 900 characters.
  const std::string task = text::head(text::join(text::split_ws(*goal), " "), kTaskChars);
  return "[task] The agent in this session is working on: " + task + "\n" + transcript;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : json::to_text(v); }

// The candidate's provenance, copied and completed; keys it carries already stay.
Json completed_provenance(const Json& c, const std::string& ws, const Json& source_ref,
                          const std::optional<std::string>& model, bool local) {
  const Json& own = json::get(c, "provenance");
  if (!own.is_null() && !own.is_object()) throw TypeError("candidate \"provenance\" must be a map");
  // "auto-local" is the source only for candidates that bring no provenance; those of a backfill
  // keep theirs and gain the channel and domain.
  Json prov = json::is_set(own) ? own : Json{{"source", "auto-local"}};
  const auto put = [&prov](const char* key, const Json& value) {
    if (!prov.contains(key)) prov[key] = value;
  };
  if (json::is_set(source_ref)) put("steps", text_form(source_ref));
  if (!ws.empty()) put("channel", ws);
  put("domain", llm_templates::_capture_domain());
  if (model) put("model", *model);
  if (local) put("curator", std::string(LOCAL_EXTRACTOR));
  return prov;
}

// Rewrites a "session-gist" candidate as the dated session summary; false when it is to be
// dropped.
bool as_session_summary(Json& c, const std::string& text, const std::string& ws,
                        const std::optional<timeutil::DateTime>& now) {
  // A gist with a "<" anywhere or fewer than 20 characters is dropped, not stored under its
  // original subject.
  if (text.find('<') != std::string::npos || text::length(text) < kGistMinChars) return false;
  const std::string day = timeutil::format(now ? *now : scoring::_now_dt(), "%Y-%m-%d");
  // Gists of one workspace and day share a subject: workspace w1 gives "session:w1:" followed by
  // the day, and an empty workspace reads "na".
  c["subject"] = "session:" + (ws.empty() ? std::string("na") : ws) + ":" + day;
  c["type"] = "episodic";
  Json tags = Json::array();
  const Json& own = json::get(c, "tags");
  // Tags that are not a list are replaced; a list is kept and gains "session-summary" once.
  if (own.is_array()) tags = own;
  if (std::find(tags.begin(), tags.end(), Json("session-summary")) == tags.end()) {
    tags.push_back("session-summary");
  }
  c["tags"] = std::move(tags);
  return true;
}

bool is_session_gist(const Json& c) {
  const auto subject = text_member(c, "subject");
  return subject && text::lower(text::strip(*subject)) == "session-gist";
}

// Links the entity facts among `kept` to the source files the candidates name, in the project's
// fact graph; any failure ends the linking quietly.
void link_entities_to_files(const std::string& mem_dir, const std::vector<Json>& kept) {
  try {
    std::set<std::string> targets;  // ascending by code point: UTF-8 bytes sort that way
    std::vector<std::string> entities;
    for (const Json& c : kept) {
      const Json& files = json::get(c, "files");
      if (files.is_array()) {
        for (const Json& f : files) targets.insert(f.get<std::string>());
      }
      const std::string t = text_member(c, "text").value_or("");
      // Files come from every kept candidate, by its "files" list or by names found in its text,
      // while names to link come from entity facts alone.
      for (const auto& m : _BRIDGE_FILE_RE().finditer(t)) targets.emplace(m.str());
      if (json::get(c, "type") != Json("entity")) continue;
      std::string name = text::strip(text_member(c, "subject").value_or(""));
      // An entity without a subject is named by the first 80 characters of its text.
      if (name.empty()) name = text::strip(text::head(t, kEntityNameChars));
      if (!name.empty()) entities.push_back(std::move(name));
    }
    if (entities.empty() || targets.empty()) return;
    // Both sides are capped at 20 to bound the edges proposed. Entities keep the candidates'
    // order; files are the first 20 in sorted order.
    if (entities.size() > kBridgeCap) entities.resize(kBridgeCap);
    std::vector<std::string> first(targets.begin(), targets.end());
    if (first.size() > kBridgeCap) first.resize(kBridgeCap);

    const std::string gpath = fact_links::graph_path(mem_dir);
    const auto proposed = event_links::derive_bridge_edges(entities, first);
    // Edges the graph already holds are left out, so a later turn naming the same pair does not
    // append it again.
    for (const Json& edge : fact_links::edges_not_held(fact_links::load_graph(gpath), proposed)) {
      fact_links::append_edge(gpath, edge);
    }
  } catch (const std::exception&) {
    // Links are a convenience: the turn's facts are stored already.
  }
}

}  // namespace

MemoryEngine::Capture MemoryEngine::extract(const std::string& ws, const std::string& root,
                                            TurnInput& in) {
  // Has to be read before the extraction below fills in.candidates, after which the two cases
  // could no longer be told apart.
  const bool local = !in.candidates.has_value();
  const std::string transcript = with_task_line(in.transcript, in.goal);
  std::optional<std::string> model;
  if (local && !transcript.empty()) model = history_import::_model_from_text(transcript);

  const std::string mem_dir = fact_vault::scope_dir(root, ws, "channel");
  bool journal_failed = false;
  if (!transcript.empty()) {
    // A failed write is only noted here, so that the turn's facts still get their chance to be
    // stored.
    journal_failed = !event_journal::ingest_raw_checked(mem_dir, transcript);
    _derive_event_edges(mem_dir);
  }

  Capture out;
  if (local) {
    Extraction ex = _extract_transcript(transcript, in.now);
    out.failed = ex.failed;
    out.windows = ex.windows;
    out.failed_windows = std::move(ex.failed_windows);
    out.too_large_windows = std::move(ex.too_large_windows);
    out.no_extractor = ex.no_extractor;
    // The caller's TurnInput is changed: passed in again, it would count as a turn with ready-made
    // candidates.
    in.candidates = std::move(ex.candidates);
    _auto_outcome_feedback(ws, root, transcript);
  }

  std::vector<Json> kept;
  for (Json& c : *in.candidates) {
    if (!c.is_object()) throw TypeError("a candidate must be a map");
    const auto text = text_member(c, "text");
    if (!text || !text::has_visible(*text)) continue;
    // Provenance is completed in place, and the candidate is copied into kept only after the gist
    // check, so kept holds the rewritten form.
    c["provenance"] = completed_provenance(c, ws, in.source_ref, model, local);
    if (is_session_gist(c) && !as_session_summary(c, *text, ws, in.now)) continue;
    kept.push_back(c);
  }

  const int64_t confirmed = _reconcile_candidates(ws, root, kept);
  out.stats = ingest_candidates(ws, root, kept, in.now);
  // Added after ingest_candidates because its result replaces out.stats as a whole.
  out.stats["confirmed"] = confirmed;
  // A turn that neither added nor confirmed a fact does not mark the directory as dirty.
  if (json::is_set(json::get(out.stats, "added")) || confirmed != 0) _dirty_dirs.add(mem_dir);
  link_entities_to_files(mem_dir, kept);
  // The facts are stored as far as they could be; the turn still reports that its events were not.
  if (journal_failed) {
    throw std::runtime_error("could not write the event journal in " + mem_dir);
  }
  return out;
}

}  // namespace talvoreen::daemon
