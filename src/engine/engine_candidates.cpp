// MemoryEngine: a query's candidate memories, loaded, narrowed to the time window it names,
// scored by embedding similarity with graph, file-name and co-retrieval boosts, ranked by the
// hybrid score, reranked at the head unless the leader is clear, and spread across sources.
#include <algorithm>
#include <unordered_set>

#include "common/arith.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryListPtr;

// A far graph match earns this share of the graph bonus.
constexpr double kFarFactor = 0.5;
// No boost lifts a similarity above this.
constexpr double kSimCap = 1.0;
// The rerank's share of the semantic input when the head is rescored.
constexpr double kRerankMix = 0.5;

std::string_view text_field(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// The timestamp a time window judges an entry by: valid_from, else created_at, else "".
std::string entry_time(const Json& e) {
  for (const char* key : {"valid_from", "created_at"}) {
    const Json& v = json::get(e, key);
    if (json::is_set(v)) return v.is_string() ? v.get<std::string>() : json::to_text(v);
  }
  return {};
}

// The entries within the window the query names, with every pinned entry; all of them when the
// window holds none.
EntryListPtr narrow_to_window(const EntryListPtr& entries, const std::string& query,
                              const std::optional<timeutil::DateTime>& now) {
  const auto window = scoring::_parse_time_window(query, now);
  if (!window) return entries;
  std::unordered_set<std::string> inside;
  for (const auto& e : *entries) {
    const std::string t = entry_time(*e);
    if (window->first <= t && t <= window->second) inside.insert(std::string(text_field(*e, "id")));
  }
  if (inside.empty()) return entries;
  auto kept = std::make_shared<EntryList>();
  for (const auto& e : *entries) {
    if (inside.count(std::string(text_field(*e, "id"))) || json::is_set(json::get(*e, "pinned")))
      kept->push_back(e);
  }
  return kept;
}

std::string base_name(std::string_view ref) {
  const size_t slash = ref.rfind('/');
  return text::lower(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

// Ids of the entries one of whose files has the base name of a file the query names.
std::unordered_set<std::string> file_ids(const EntryList& entries, const std::string& query) {
  std::unordered_set<std::string> bases;
  for (const auto& ref : scoring::extract_file_refs(query)) bases.insert(base_name(ref));
  std::unordered_set<std::string> out;
  if (bases.empty()) return out;
  for (const auto& e : entries) {
    const Json& files = json::get(*e, "files");
    if (!files.is_array()) continue;
    const bool named = std::any_of(files.begin(), files.end(), [&](const Json& f) {
      return f.is_string() && bases.count(base_name(f.get_ref<const std::string&>()));
    });
    if (named) out.insert(std::string(text_field(*e, "id")));
  }
  return out;
}

template <class Ids>
void raise(SimMap& sims, const Ids& ids, double bonus) {
  for (const auto& id : ids) {
    if (const auto old = sims.get(id)) sims.set(id, std::min(kSimCap, *old + bonus));
  }
}

// The head rescored with an even mix of rerank score and similarity, or as it was when the
// reranker fails or answers for another number of pairs.
// The rerank goes through the engine's gate within `seconds`: past them, or while the server is
// too slow for them, the ranking stays as it was.
scoring::Ranked reranked(MemoryEngine& engine, const Reranker& rerank, const std::string& query, scoring::Ranked ranking,
                         const SimMap& sims, const std::optional<timeutil::DateTime>& now, double seconds) {
  if (ranking.empty()) return ranking;  // no answer can be non-empty and of length zero
  std::vector<model_runtime::RerankPair> pairs;
  pairs.reserve(ranking.size());
  for (const auto& [e, score] : ranking) pairs.emplace_back(query, text_field(*e, "text"));
  const std::optional<std::vector<double>> answered = engine._rerank_gate->rerank(rerank, pairs, seconds);
  if (!answered) return ranking;
  const std::vector<double>& scores = *answered;
  if (scores.empty() || scores.size() != ranking.size()) return ranking;
  for (size_t i = 0; i < ranking.size(); ++i) {
    const Json& e = *ranking[i].first;
    const double sim = sims.value_or(text_field(e, "id"), 0.0);
    ranking[i].second = scoring::hybrid_score(e, kRerankMix * scores[i] + (1.0 - kRerankMix) * sim, now);
  }
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const auto& a, const auto& b) { return arith::ranks_above(a.second, b.second); });
  return ranking;
}

}  // namespace

Candidates MemoryEngine::_candidates_for_query(const std::string& ws, const std::string& root,
                                               const std::string& query,
                                               const std::optional<timeutil::DateTime>& now,
                                               const std::optional<std::string>& agent) {
  const double began = _now();
  _await_warm(root);
  const std::string ref = _reader_ref(root, ws, agent);
  LoadedMemory loaded = _load_all(root, ref);
  if (loaded.entries->empty() && loaded.core.empty()) return {loaded.entries, "", std::nullopt, {}};

  Candidates out{narrow_to_window(loaded.entries, query, now), std::move(loaded.core), std::nullopt, {}};
  const EntryList& entries = *out.entries;
  const GraphNeighbours graph = _graph_related_ids(root, ref, query);
  const std::unordered_set<std::string> named = file_ids(entries, query);
  out.boost_ids.insert(graph.near.begin(), graph.near.end());
  out.boost_ids.insert(graph.far.begin(), graph.far.end());
  out.boost_ids.insert(named.begin(), named.end());

  const Embedder embed = _ensure_embedder();
  if (!embed || query.empty()) return out;
  const auto qv = _embed_query(embed, model_runtime::_e5_query(query));
  if (!qv) return out;
  const model_runtime::Embedding& q = *qv;

  // What is left of the retrieval's embedding time goes to the missing vectors.
  const double left = std::clamp(began + _RETRIEVAL_EMBED_SECONDS - _now(), 0.0, _RETRIEVAL_EMBED_SECONDS);
  SimMap sims = _bulk_sims(q, entries, *_stored_vectors(embed, entries, q.size(), left));
  raise(sims, graph.near, scoring::GRAPH_BONUS);
  raise(sims, graph.far, scoring::GRAPH_BONUS * kFarFactor);
  raise(sims, named, scoring::GRAPH_BONUS);
  _assoc_boost(root, ref, sims);

  scoring::Ranked ranking =
      _rank_fast(entries, sims, now, static_cast<size_t>(std::max(scoring::TOPK, scoring::RERANK_POOL)));
  const Reranker rerank = _ensure_reranker();
  if (rerank && !scoring::leads_by_skip_margin(ranking)) {
    const double left = std::clamp(began + _RETRIEVAL_MODEL_SECONDS - _now(), 0.0, _RETRIEVAL_MODEL_SECONDS);
    ranking = reranked(*this, rerank, query, std::move(ranking), sims, now, left);
  }
  out.ranking = scoring::diversify_ranked(std::move(ranking));
  return out;
}

}  // namespace talvoreen::daemon
