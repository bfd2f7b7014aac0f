// MemoryEngine: listing the current entries of a project and of the user, and the filtered,
// ranked search over them. Read-only but for vectors of entries embedded for the first time.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "common/text.hpp"
#include "engine/entry_origin.hpp"
#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryPtr;

constexpr double kFarFactor = 0.5;

// The source label a requested scope selects: agents are offered "channel" and "project" for
// the project's own memory, which the sources call "self".
std::string scope_label(const std::string& scope) {
  return scope == "channel" || scope == "project" ? "self" : scope;
}

std::string_view text_field(const Json& entry, std::string_view key) {
  const Json& v = json::get(entry, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

using Tags = std::vector<std::pair<std::string, std::string>>;

// A current entry of a listing and the tags it is listed with.
struct Listed {
  EntryPtr entry;
  const Tags* tags;
};

// A directory's current entries, each with `tags`.
void append_current(std::vector<Listed>& out, const std::string& mem_dir, const Tags& tags) {
  const auto all = fact_vault::load_entries(fact_vault::jsonl_path(mem_dir));
  for (const EntryPtr& e : fact_vault::current_entries(*all)) out.push_back({e, &tags});
}

// Newest first by valid_from (else created_at); equal keys keep their reading order. The tags
// are neither of those fields, so the key of an entry is the key of its tagged copy.
std::vector<Listed> newest_first(std::vector<Listed> listed) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) keys.emplace_back(fact_vault::_sort_key(*listed[i].entry), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Listed> out;
  out.reserve(listed.size());
  for (const auto& key : keys) out.push_back(listed[key.second]);
  return out;
}

Json tagged_copy(const Listed& l) {
  Json copy = *l.entry;
  for (const auto& [key, value] : *l.tags) copy[key] = value;
  return copy;
}

Json as_json(const std::vector<Listed>& listed) {
  Json out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(listed.size());
  for (const Listed& l : listed) arr.push_back(tagged_copy(l));
  return out;
}

// The listing as JSON text, as the tagged copies render. An entry that holds none of the tag
// keys is rendered as it is with the tags written after its last member, which is where adding
// them to a copy puts them; any other entry is rendered from its tagged copy.
std::string as_text(const std::vector<Listed>& listed) {
  std::map<const Tags*, std::string> tails;  // ", \"_scope\": \"self\"}" and the like
  std::string out = "[";
  for (size_t i = 0; i < listed.size(); ++i) {
    const Listed& l = listed[i];
    if (i > 0) out.append(", ");
    const Json& e = *l.entry;
    const bool plain = e.is_object() && !e.empty() &&
                       std::none_of(l.tags->begin(), l.tags->end(),
                                    [&](const auto& tag) { return e.contains(tag.first); });
    if (!plain || l.tags->empty()) {
      json::render_to(out, plain ? e : tagged_copy(l), json::Ascii::keep, json::NonFinite::null);
      continue;
    }
    auto [tail, fresh] = tails.try_emplace(l.tags);
    if (fresh) {
      Json only = Json::object();
      for (const auto& [key, value] : *l.tags) only[key] = value;
      tail->second = ", " + json::render(only).substr(1);
    }
    json::render_to(out, e, json::Ascii::keep, json::NonFinite::null);
    out.pop_back();  // the entry's closing brace, which the tail puts back
    out.append(tail->second);
  }
  out.push_back(']');
  return out;
}

bool passes_kind(const Json& e, const std::string& kind) {
  const Json& type = json::get(e, "type");
  return (json::is_empty(type) ? std::string("semantic") : json::to_text(type)) == kind;
}

// Any of the wanted tags, compared case-folded in their text forms.
bool passes_tags(const Json& e, const std::set<std::string>& wanted) {
  const Json& tags = json::get(e, "tags");
  if (!tags.is_array()) return false;
  return std::any_of(tags.begin(), tags.end(), [&](const Json& t) {
    return wanted.contains(text::casefold(json::to_text(t)));
  });
}

// One of the entry's anchored files holds `want`, or ends in the same last component.
bool passes_file(const Json& e, const std::string& want, const std::string& base) {
  const Json& files = json::get(e, "files");
  if (!files.is_array()) return false;
  return std::any_of(files.begin(), files.end(), [&](const Json& f) {
    const std::string path = text::lower(json::to_text(f));
    if (path.find(want) != std::string::npos) return true;
    return !base.empty() && path.substr(path.rfind('/') + 1) == base;
  });
}

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

template <class Keep>
EntryList kept(const EntryList& in, Keep&& keep) {
  EntryList out;
  out.reserve(in.size());
  for (const EntryPtr& e : in) {
    if (keep(e)) out.push_back(e);
  }
  return out;
}

// Word-overlap similarity of the query to every entry.
SimMap lexical_sims(const std::string& query, const EntryList& entries) {
  SimMap sims;
  sims.reserve(entries.size());
  if (entries.empty()) return sims;
  // The query's words are read once, not once per entry: a long query was read thousands of times.
  const std::set<std::string> words = scoring::_tokens(query);
  for (const EntryPtr& e : entries) {
    sims.set(text_field(*e, "id"), scoring::token_sim(words, scoring::_tokens(text_field(*e, "text"))));
  }
  return sims;
}

// Every entry's id with 0.0 when `sims` (whose ids are all ids of `entries`) lacks it. When both
// hold as many ids, none is missing: the walk over the entries is skipped.
void add_missing_ids(SimMap& sims, const EntryList& entries, const EntryIdPositions& positions) {
  if (!positions.unnamed && sims.size() == positions.ids.size()) return;
  for (const EntryPtr& e : entries) {
    const std::string_view id = text_field(*e, "id");
    if (!sims.contains(id)) sims.set(id, 0.0);
  }
}

void raise(SimMap& sims, const fact_links::NameSet& ids, double bonus) {
  for (const std::string& id : ids) {
    if (auto v = sims.get(id)) sims.set(id, std::min(1.0, *v + bonus));
  }
}

}  // namespace

namespace {

// The current entries the reader sees, newest first, each tagged with its source's `_scope`
// (kept in `tags`, which the entries point into).
std::vector<Listed> readers_listing(const std::string& root, const std::string& reader_ref,
                                    const std::optional<std::string>& scope, std::vector<Tags>& tags) {
  const std::string want = scope_label(scope.value_or(""));
  const auto sources = fact_vault::resolve_sources(root, reader_ref);
  tags.clear();
  tags.reserve(sources.size());  // no reallocation once entries point into it
  std::vector<Listed> out;
  for (const auto& [label, dir] : sources) {
    if (!want.empty() && want != label) continue;
    tags.push_back({{"_scope", label}});
    append_current(out, dir, tags.back());
  }
  return newest_first(std::move(out));
}

// The current entries of the project and the user, newest first, tagged `_source` and `_kind`.
std::vector<Listed> whole_listing(const std::string& root) {
  static const Tags kTags[] = {{{"_source", "project"}, {"_kind", "project"}},
                               {{"_source", "user"}, {"_kind", "user"}}};
  std::vector<Listed> out;
  for (const Tags& tags : kTags) {
    const std::optional<std::string> dir = fact_vault::dir_for_ref(root, tags.front().second);
    if (dir) append_current(out, *dir, tags);
  }
  return newest_first(std::move(out));
}

}  // namespace

Json MemoryEngine::list_entries(const std::string& ws, const std::string& root,
                                const std::optional<std::string>& scope,
                                const std::optional<std::string>& agent) {
  std::vector<Tags> tags;
  return as_json(readers_listing(root, _reader_ref(root, ws, agent), scope, tags));
}

std::string MemoryEngine::list_entries_text(const std::string& ws, const std::string& root,
                                            const std::optional<std::string>& scope,
                                            const std::optional<std::string>& agent) {
  std::vector<Tags> tags;
  return as_text(readers_listing(root, _reader_ref(root, ws, agent), scope, tags));
}

Json MemoryEngine::all_memory(const std::string& root) { return as_json(whole_listing(root)); }

std::string MemoryEngine::all_memory_text(const std::string& root) {
  return as_text(whole_listing(root));
}

fact_vault::EntryList MemoryEngine::_apply_search_filters(const EntryList& entries,
                                                          const SearchFilters& f) {
  EntryList out = entries;
  if (is_set(f.kind)) {
    out = kept(out, [&](const EntryPtr& e) { return passes_kind(*e, *f.kind); });
  }
  if (is_set(f.polarity)) {
    out = kept(out, [&](const EntryPtr& e) { return json::get(*e, "polarity") == *f.polarity; });
  }
  if (is_set(f.scope)) {
    const std::string label = scope_label(*f.scope);
    out = kept(out, [&](const EntryPtr& e) { return entry_scope(e) == label; });
  }
  if (!f.tags.empty()) {
    std::set<std::string> wanted;
    for (const std::string& t : f.tags) wanted.insert(text::casefold(t));
    out = kept(out, [&](const EntryPtr& e) { return passes_tags(*e, wanted); });
  }
  if (is_set(f.file)) {
    const std::string want = text::lower(*f.file);
    const std::string base = want.substr(want.rfind('/') + 1);
    out = kept(out, [&](const EntryPtr& e) { return passes_file(*e, want, base); });
  }
  return out;
}

Json MemoryEngine::search(const std::string& ws, const std::string& root,
                          const std::string& query, int64_t limit,
                          const std::optional<std::string>& agent,
                          const SearchFilters& filters) {
  const std::string ref = _reader_ref(root, ws, agent);
  const EntryList entries = _apply_search_filters(*_load_all(root, ref).entries, filters);
  const GraphNeighbours graph = _graph_related_ids(root, ref, query);

  std::optional<SimMap> by_meaning;
  const Embedder embed = _ensure_embedder();
  if (embed && !query.empty()) {
    const auto qv = _embed_query(embed, model_runtime::_e5_query(query));
    if (qv) {
      const model_runtime::Embedding& q = *qv;
      by_meaning = _bulk_sims(q, entries, *_stored_vectors(embed, entries, q.size()));
      add_missing_ids(*by_meaning, entries, *entry_id_positions(_entry_id_positions, entries));
    }
  }
  SimMap sims = by_meaning ? std::move(*by_meaning) : lexical_sims(query, entries);
  raise(sims, graph.near, scoring::GRAPH_BONUS);
  raise(sims, graph.far, scoring::GRAPH_BONUS * kFarFactor);

  // A non-negative limit needs only the best `limit`; a negative one cuts from the end of all.
  const scoring::Ranked ranked =
      _rank_fast(entries, sims, std::nullopt, limit >= 0 ? static_cast<size_t>(limit) : SIZE_MAX);
  const int64_t size = static_cast<int64_t>(ranked.size());
  const int64_t n = limit >= 0 ? size : std::max<int64_t>(0, size + limit);
  Json out = Json::array();
  for (int64_t i = 0; i < n; ++i) {
    Json scored = entry_with_origin(ranked[i].first);  // the cached entry stays as it is
    scored["score"] = text::round_half_even(ranked[i].second, 3);
    out.push_back(std::move(scored));
  }
  return out;
}

}  // namespace talvoreen::daemon
