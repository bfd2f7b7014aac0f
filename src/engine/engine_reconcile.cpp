// MemoryEngine: reconciliation of new candidate facts with close stored ones. A candidate whose
// nearest current entry is similar without being a copy is shown to a running extractor beside
// that entry, which decides whether it updates the entry, confirms it or stands apart.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/entry_positions.hpp"
#include "engine/memory_engine.hpp"
#include "models/llm_templates.hpp"
#include "models/model_runtime.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

constexpr double kUpdateSalienceDefault = 0.6;  // a candidate without a salience
constexpr double kUpdateRecentBoost = 0.1;      // an update of an entry used within a day
constexpr double kEntrySalienceDefault = 0.5;

// A candidate and the stored entry it was paired with.
struct Pair {
  size_t pos;
  fact_vault::EntryPtr entry;
};

enum class Op { separate, update, confirm };

// A text field as the prompt shows it: the text itself, empty when absent, else its JSON form.
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json::render(v);
}

// A candidate's text to embed; absent counts as empty.
std::string candidate_text(const Json& c) {
  if (!c.is_object()) throw TypeError("a candidate fact is not a map");
  const Json& t = json::get(c, "text");
  if (t.is_null()) return "";
  if (!t.is_string()) throw TypeError("a candidate fact's \"text\" is not a text");
  return t.get<std::string>();
}

std::string reconcile_prompt(const std::vector<Json>& candidates, const std::vector<Pair>& pairs) {
  std::string prompt(llm_templates::RECONCILE_PROMPT);
  prompt += "\n\n";
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (k > 0) prompt += "\n";
    prompt += fmt::format("{}. NEW: {}\n   EXISTING: {}", k,
                          shown(json::get(candidates[pairs[k].pos], "text")),
                          shown(json::get(*pairs[k].entry, "text")));
  }
  return prompt;
}

// Pair number -> operation, from the reply's array; the last decision for a number counts.
std::map<int64_t, Op> decisions(const std::optional<std::string>& reply) {
  std::map<int64_t, Op> out;
  for (const Json& d : llm_templates::parse_json_array(reply)) {
    const Json& i = json::get(d, "i");
    if (!d.is_object() || !i.is_number_integer()) continue;
    if (i.is_number_unsigned() && i.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    const Json& op = json::get(d, "op");
    const std::string name = op.is_string() ? text::lower(text::strip(op.get<std::string>())) : "";
    out[i.get<int64_t>()] = name == "update" ? Op::update : name == "confirm" ? Op::confirm : Op::separate;
  }
  return out;
}

const std::string& entry_id(const Json& entry) {
  const Json& id = entry.at("id");
  if (!id.is_string()) throw TypeError("a memory entry's id is not a text");
  return id.get_ref<const std::string&>();
}

// The candidate replaces the entry; one used within the last day lends it a little salience.
void apply_update(Json& cand, const Json& entry) {
  cand["supersedes"] = entry_id(entry);
  const Json& last_used = json::get(entry, "last_used");
  if (!json::is_set(last_used)) return;
  if (scoring::_age_days(last_used, scoring::_now_dt()) >= 1.0) return;
  const Json& sal = cand.contains("salience") ? cand["salience"] : Json(kUpdateSalienceDefault);
  if (const auto v = json::to_double(sal)) {
    cand["salience"] = std::min(*v + kUpdateRecentBoost, 1.0);
  }
}

// The salience a confirmation gives the entry as the log holds it; none for a stored value that
// is no number. A stored value that is no finite number reads as absent, and is never raised into
// the log.
std::optional<double> confirmed_salience(const Json& entry) {
  const Json& sal = entry.contains("salience") ? entry["salience"] : Json(kEntrySalienceDefault);
  if (!json::to_double(sal)) return std::nullopt;
  const double base = scoring::stored_number(sal).value_or(kEntrySalienceDefault);
  return std::min(base + scoring::CONFIRM_BOOST, 1.0);
}

}  // namespace

void MemoryEngine::_record_confirm(const std::string& dir, const std::string& id) {
  try {
    // Raised from the salience the log holds once the directory is held, never from the one the
    // model was shown: a verdict or a decay written meanwhile stands.
    _judge_held(dir, id, [&](const Json* now) {
      std::vector<Json> lines;
      if (now == nullptr) return lines;
      if (const auto s = confirmed_salience(*now)) lines.push_back(fact_vault::salience_line(id, *s));
      return lines;
    });
  } catch (const std::exception&) {
    // A failure leaves the salience as it was.
  }
}

int64_t MemoryEngine::_reconcile_candidates(const std::string& ws, const std::string& root,
                                            std::vector<Json>& candidates) {
  if (candidates.empty()) return 0;
  const Embedder embedder = _ensure_embedder();
  if (!embedder || !_extractor_warm()) return 0;
  const std::string dir = fact_vault::scope_dir(root, ws, "channel");
  const std::string log = fact_vault::jsonl_path(dir);
  // The loader's list tells each entry's directory, and is the one whose vectors and similarity
  // layout retrieval keeps.
  const fact_vault::EntryListPtr held = _current_cached(dir == fact_vault::user_memory_dir() ? "user" : "self", dir);
  const fact_vault::EntryList& entries = *held;
  if (entries.empty()) return 0;

  const auto vecs = _stored_vectors(embedder, entries);
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const Json& c : candidates) texts.push_back(model_runtime::_e5_passage(candidate_text(c)));
  const auto cvecs = embedder(texts);
  if (!cvecs || cvecs->size() != candidates.size()) return 0;

  const bool unnamed = entry_id_positions(_entry_id_positions, entries)->unnamed;
  std::vector<Pair> pairs;
  for (size_t pos = 0; pos < candidates.size(); ++pos) {
    if (json::is_set(json::get(candidates[pos], "supersedes"))) continue;  // its caller decided
    const SimMap sims = _bulk_sims((*cvecs)[pos], entries, *vecs);
    // The most similar entry; the first listed among equals. An id that is no text fails the
    // walk over every entry, so such a list is walked as it is.
    fact_vault::EntryPtr best;
    double best_sim = 0.0;
    if (!unnamed) {
      if (const size_t at = _most_similar(entries, sims); at != SIZE_MAX) {
        best = entries[at];
        best_sim = *sims.get(entry_id(*best));
      }
    } else {
      for (const auto& e : entries) {
        const auto s = sims.get(entry_id(*e));
        if (s && (!best || *s > best_sim)) {
          best = e;
          best_sim = *s;
        }
      }
    }
    if (best && best_sim >= scoring::RECONCILE_MIN_SIM && best_sim < scoring::DUP_SIM_SEMANTIC) {
      pairs.push_back({pos, best});
    }
  }
  if (pairs.empty()) return 0;

  const auto reply =
      _extractor_complete(reconcile_prompt(candidates, pairs), false, REFLECT_TIMEOUT_SEC);
  const auto ops = decisions(reply);

  int64_t confirmed = 0;
  std::set<size_t> dropped;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto it = ops.find(static_cast<int64_t>(k));
    Op op = it == ops.end() ? Op::separate : it->second;
    Json& cand = candidates[pairs[k].pos];
    const Json& entry = *pairs[k].entry;
    // A recurring episode is a new episode beside the earlier one, not a replacement.
    if (op == Op::update && _episodic_recurrence(cand, entry)) op = Op::separate;
    if (op == Op::update) apply_update(cand, entry);
    if (op == Op::confirm) {
      dropped.insert(pairs[k].pos);
      ++confirmed;
      _record_confirm(dir, entry_id(entry));
    }
  }
  if (dropped.empty()) return 0;
  std::vector<Json> kept;
  kept.reserve(candidates.size() - dropped.size());
  for (size_t pos = 0; pos < candidates.size(); ++pos) {
    if (!dropped.contains(pos)) kept.push_back(std::move(candidates[pos]));
  }
  candidates = std::move(kept);
  return confirmed;
}

}  // namespace talvoreen::daemon
