// MemoryEngine: core reflection and insight synthesis, two kinds of maintenance that ride on an
// extractor already running and never start it.
#include <algorithm>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/memory_engine.hpp"
#include "journal/event_links.hpp"
#include "journal/fact_links.hpp"
#include "models/llm_templates.hpp"
#include "models/model_runtime.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

constexpr size_t kReflectEntries = 24;
constexpr size_t kShortestCore = 20;  // code points, after trimming
constexpr size_t kRecentShown = 20;
constexpr size_t kExistingShown = 15;
constexpr size_t kInsightsKept = 2;
constexpr double kInsightSalience = 0.65;

std::string text_of(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  if (json::is_empty(v)) return "";
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

// "- " and the entry's text, one line per entry, without a line end after the last.
std::string fact_lines(const std::vector<const Json*>& entries) {
  std::string out;
  for (const Json* e : entries) {
    if (!out.empty()) out += '\n';
    out += "- " + text_of(*e, "text");
  }
  return out;
}

std::optional<std::string> completion(MemoryEngine& engine, const std::string& prompt) {
  return engine._extractor_complete(prompt, /*spawn=*/false, REFLECT_TIMEOUT_SEC);
}

// ---- Core reflection -------------------------------------------------------------------------

// The first `n` entries by rank (pinned, then salience, then the later time), stable.
std::vector<const Json*> top_ranked(const std::vector<Json>& cur, size_t n) {
  std::vector<std::pair<scoring::RankKey, const Json*>> keyed;
  keyed.reserve(cur.size());
  for (const Json& e : cur) keyed.emplace_back(scoring::_rank_key(e), &e);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Json*> out;
  for (size_t i = 0; i < keyed.size() && i < n; ++i) out.push_back(keyed[i].second);
  return out;
}

// ---- Insight synthesis -----------------------------------------------------------------------

std::string reflected_path(const std::string& mem_dir) {
  return files::join(mem_dir, ".reflected");
}

// The count of current entries at the last run that reached the model; 0 when unknown.
int64_t reflected_count(const std::string& mem_dir) {
  const files::ReadResult r = files::confined::read_all(reflected_path(mem_dir));
  if (!r.ok) return 0;
  const std::string t = text::strip(r.data);
  return t.empty() ? 0 : text::parse_int(t).value_or(0);
}

// The 20 entries with the latest created_at, newest first; equal times keep their order.
std::vector<const Json*> newest(const std::vector<Json>& cur) {
  std::vector<std::pair<std::string, const Json*>> keyed;
  keyed.reserve(cur.size());
  for (const Json& e : cur) keyed.emplace_back(text_of(e, "created_at"), &e);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Json*> out;
  for (size_t i = 0; i < keyed.size() && i < kRecentShown; ++i) out.push_back(keyed[i].second);
  return out;
}

std::vector<const Json*> semantic_facts(const std::vector<Json>& cur) {
  std::vector<const Json*> out;
  for (const Json& e : cur) {
    if (out.size() == kExistingShown) break;
    if (json::get(e, "type") == "semantic") out.push_back(&e);
  }
  return out;
}

std::string insight_prompt(const std::vector<Json>& cur) {
  return std::string(llm_templates::INSIGHT_PROMPT) + "\n\nRECENT MEMORIES:\n" +
         fact_lines(newest(cur)) + "\n\nEXISTING FACTS:\n" + fact_lines(semantic_facts(cur));
}

// At most two insight candidates from the answer, marked as the engine's own reflection. An
// answer whose array holds an unusable text yields none, like any other unusable answer.
std::vector<Json> insight_candidates(const std::optional<std::string>& answer) {
  std::vector<Json> cands;
  try {
    cands = llm_templates::parse_candidates(answer ? llm_templates::Output(*answer) : std::nullopt);
  } catch (const TypeError&) {
    return {};
  }
  if (cands.size() > kInsightsKept) cands.resize(kInsightsKept);
  for (Json& c : cands) {
    c["type"] = "semantic";
    c["salience"] = kInsightSalience;
    c["provenance"] = Json{{"source", "reflection"}};
  }
  return cands;
}

// Links each new insight to the stored facts closest to it with "summarizes" edges.
void link_insights(MemoryEngine& engine, const std::string& mem_dir, const std::vector<Json>& cur,
                   const std::vector<std::string>& ids, const std::vector<Json>& cands) {
  const Embedder embedder = engine._ensure_embedder();
  if (!embedder) return;
  // The insights first: an insight without a vector links nothing, and the vectors' length tells
  // which stored vectors of the directory still belong to the same model.
  std::vector<std::optional<model_runtime::Embedding>> insight_vecs;
  size_t dim = 0;
  for (const Json& c : cands) {
    const auto v = embedder({model_runtime::_e5_passage(text_of(c, "text"))});
    if (v && !v->empty() && !v->front().empty()) {
      insight_vecs.emplace_back(v->front());
      if (dim == 0) dim = v->front().size();
    } else {
      insight_vecs.emplace_back(std::nullopt);
    }
  }
  if (dim == 0) return;
  // Stored vectors are reused; only entries without one are embedded now.
  fact_vault::EntryList keyed;
  keyed.reserve(cur.size());
  for (const Json& e : cur) {
    keyed.push_back(std::make_shared<const Json>(
        Json{{"id", json::get(e, "id")}, {"text", json::get(e, "text")}, {"_dir", mem_dir}}));
  }
  const embedding_shelf::VectorMap vecs = engine._entry_vectors(embedder, keyed, dim);
  std::vector<event_links::IdVector> specifics;
  for (const Json& e : cur) {
    const std::string id = text_of(e, "id");
    if (const auto v = vecs.find(id)) specifics.emplace_back(id, std::vector<double>(v->begin(), v->end()));
  }
  const std::string graph = fact_links::graph_path(mem_dir);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!insight_vecs[i]) continue;
    for (const Json& edge : event_links::derive_summarizes_edges(ids[i], *insight_vecs[i], specifics)) {
      fact_links::append_edge(graph, edge);
    }
  }
}

}  // namespace

void MemoryEngine::_reflect_core(const std::string& mem_dir, const std::vector<Json>& cur) {
  if (cur.empty() || !_extractor_warm()) return;
  const std::string prompt = std::string(llm_templates::CORE_REFLECT_PROMPT) + "\n\nFACTS:\n" +
                             fact_lines(top_ranked(cur, kReflectEntries));
  const std::string text = text::strip(completion(*this, prompt).value_or(""));
  if (text::length(text) < kShortestCore) return;
  _write_core(mem_dir, text + "\n");
}

int64_t MemoryEngine::_synthesize_insights(const std::string& mem_dir,
                                           const std::vector<Json>& cur) {
  // Nothing to do means no wait behind a consolidation pass of the directory.
  if (cur.empty() || !_extractor_warm()) return 0;
  const auto held = _dir_lock("maintenance", mem_dir);
  std::lock_guard lock(*held);
  return _synthesize_insights_held(mem_dir, cur);
}

int64_t MemoryEngine::_synthesize_insights_held(const std::string& mem_dir,
                                                const std::vector<Json>& cur) {
  if (cur.empty() || !_extractor_warm()) return 0;
  const int64_t count = static_cast<int64_t>(cur.size());
  if (count - reflected_count(mem_dir) < scoring::INSIGHT_MIN_NEW) return 0;
  const std::string prompt = insight_prompt(cur);
  std::vector<Json> cands = insight_candidates(completion(*this, prompt));
  const Json stats = cands.empty() ? Json::object() : _ingest_into(mem_dir, cands);
  const int64_t added = json::to_int(json::get(stats, "added")).value_or(0);
  std::vector<std::string> new_ids;
  for (const Json& id : json::get(stats, "_new_ids")) {
    new_ids.push_back(id.is_string() ? id.get<std::string>() : json::to_text(id));
  }
  if (!new_ids.empty() && new_ids.size() == cands.size()) {
    try {
      link_insights(*this, mem_dir, cur, new_ids, cands);
    } catch (...) {
      // The insights stand without their links; edges written before the failure stay.
    }
  }
  const std::string marker = reflected_path(mem_dir);
  files::confined::replace_atomically(marker, std::to_string(count), files::unique_tmp_path(marker));
  return added;
}

}  // namespace talvoreen::daemon
