// MemoryEngine: the facts that the fact graph links to a query's words, and the co-retrieval
// boost of entries often injected together with a query's best matches.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "engine/memory_engine.hpp"
#include "journal/fact_links.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// Seeds of the co-retrieval boost, and the count that earns its full bonus.
constexpr size_t kAssocSeeds = 3;
constexpr double kAssocFullCount = 3.0;
// Paths the co-retrieval cache holds before it is emptied.
constexpr size_t kAssocCacheMax = 15;

std::vector<GraphFileIdent> graph_ident(const std::string& root, const std::string& reader_ref) {
  std::vector<GraphFileIdent> out;
  for (const auto& source : fact_vault::resolve_sources(root, reader_ref)) {
    GraphFileIdent g{fact_links::graph_path(source.second)};
    if (const auto id = files::confined::ident(g.path)) {
      g.mtime_ns = id->mtime_ns;
      g.size = id->size;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// The name as written, else its normalised form.
const std::string* name_of(const Json& edge, const char* raw, const char* norm) {
  const Json& r = json::get(edge, raw);
  const Json& n = json::is_set(r) ? r : json::get(edge, norm);
  return n.is_string() ? &n.get_ref<const std::string&>() : nullptr;
}

std::vector<SeedName> seed_index(const fact_links::EdgeList& edges) {
  std::vector<SeedName> out;
  std::unordered_set<std::string> seen;
  for (const auto& edge : fact_links::current_edges(edges)) {
    for (const std::string* name : {name_of(*edge, "src_raw", "src"), name_of(*edge, "dst_raw", "dst")}) {
      if (name == nullptr || !seen.insert(*name).second) continue;
      out.emplace_back(*name, scoring::_tokens(*name));
    }
  }
  return out;
}

bool shares_word(const std::set<std::string>& a, const std::set<std::string>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) ++i;
    else ++j;
  }
  return false;
}

// The ids with the highest similarities, ties in the map's order: one pass, in which a later id
// displaces a kept one only with a strictly higher value.
std::unordered_set<std::string> top_ids(const SimMap& sims, size_t k) {
  std::vector<size_t> best;  // positions in the map
  for (size_t p = 0; p < sims.size(); ++p) {
    const double v = sims.value_at(p);
    auto at = std::find_if(best.begin(), best.end(), [&](size_t b) { return v > sims.value_at(b); });
    if (at == best.end() && best.size() >= k) continue;
    best.insert(at, p);
    if (best.size() > k) best.pop_back();
  }
  std::unordered_set<std::string> out;
  for (const size_t b : best) out.insert(sims.id_at(b));
  return out;
}

}  // namespace

// ---- fact graph -----------------------------------------------------------------------------------

std::shared_ptr<const GraphCacheRecord> MemoryEngine::_load_graph_cached(
    const std::string& root, const std::string& reader_ref) {
  std::vector<GraphFileIdent> ident = graph_ident(root, reader_ref);
  if (const auto hit = _graph_cache.get(root); hit && (*hit)->ident == ident) return *hit;
  auto rec = std::make_shared<GraphCacheRecord>();
  for (const auto& g : ident) {
    fact_links::EdgeList edges = fact_links::load_graph(g.path);
    rec->edges.insert(rec->edges.end(), edges.begin(), edges.end());
  }
  rec->seeds = seed_index(rec->edges);
  rec->ident = std::move(ident);
  _graph_cache.put(root, rec);
  return rec;
}

GraphNeighbours MemoryEngine::_graph_related_ids(const std::string& root,
                                                 const std::string& reader_ref,
                                                 const std::string& query) {
  const auto graph = _load_graph_cached(root, reader_ref);
  if (graph->edges.empty() || query.empty()) return {};
  const std::set<std::string> words = scoring::_tokens(query);
  std::vector<std::string> seeds;
  for (const auto& [name, name_words] : graph->seeds)
    if (shares_word(name_words, words)) seeds.push_back(name);
  if (seeds.empty()) return {};
  GraphNeighbours out;
  out.near = fact_links::related_fact_ids(graph->edges, seeds, 1);
  for (const auto& id : fact_links::related_fact_ids(graph->edges, seeds, 2))
    if (!out.near.count(id)) out.far.insert(id);
  return out;
}

// ---- co-retrieval ---------------------------------------------------------------------------------

std::shared_ptr<const fact_vault::AssocWindow> MemoryEngine::_load_assoc_cached(
    const std::string& path) {
  const auto ident = files::confined::ident(path);
  if (!ident) return std::make_shared<const fact_vault::AssocWindow>();
  std::shared_ptr<const AssocCacheRecord> earlier;
  if (const auto hit = _assoc_cache.get(path)) earlier = *hit;
  // The file the window read is kept open by it: the same number is the same file.
  if (earlier && earlier->window.file && earlier->ident == *ident) {
    return std::shared_ptr<const fact_vault::AssocWindow>(earlier, &earlier->window);
  }
  auto rec = std::make_shared<AssocCacheRecord>();
  rec->ident = *ident;
  // Each prompt appends a line: only the appended bytes are read when the file only grew.
  if (auto window = fact_vault::read_assoc(path, earlier ? &earlier->window : nullptr)) {
    rec->window = std::move(*window);
    rec->ident = rec->window.ident;  // of the file the window keeps
  }
  // Bounded by dropping everything rather than by tracking use.
  if (_assoc_cache.size() > kAssocCacheMax) _assoc_cache.clear();
  _assoc_cache.put(path, rec);
  return std::shared_ptr<const fact_vault::AssocWindow>(rec, &rec->window);
}

SimMap& MemoryEngine::_assoc_boost(const std::string& root, const std::string& reader_ref,
                                   SimMap& sims) {
  if (sims.empty()) return sims;
  // Only pairs that hold a seed can boost anything; the rest are not counted.
  const std::unordered_set<std::string> seeds = top_ids(sims, kAssocSeeds);
  // Summed over the sources; a pair keeps the place where it was first met.
  fact_vault::PairCounts combined;
  for (const auto& source : fact_vault::resolve_sources(root, reader_ref)) {
    for (const auto& [pair, n] : _load_assoc_cached(fact_vault::assoc_path(source.second))->counts_with(seeds))
      combined.add(pair, n);
  }
  if (combined.empty()) return sims;

  std::unordered_set<std::string> boosted;
  for (const auto& [pair, n] : combined) {
    const double gain = scoring::ASSOC_BONUS * std::min(static_cast<double>(n) / kAssocFullCount, 1.0);
    for (const auto& [seed, partner] : {std::pair(pair.first, pair.second), std::pair(pair.second, pair.first)}) {
      if (!seeds.count(seed) || seed == partner || boosted.count(partner)) continue;
      const auto old = sims.get(partner);
      if (!old) continue;
      sims.set(partner, std::min(*old + gain, 1.0));
      boosted.insert(partner);
    }
  }
  return sims;
}

}  // namespace talvoreen::daemon
