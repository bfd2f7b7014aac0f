// MemoryEngine: which memory a reader sees, its current entries and core texts through caches
// keyed by file identity, and a vector for every entry (stored, or embedded now and stored).
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "engine/entry_origin.hpp"
#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryListPtr;
using fact_vault::EntryPtr;

// Texts sent to the embedding callable in one call.
constexpr size_t EMB_CHUNK = 128;
// A batch that failed sooner than this was refused (an over-long or empty input): its texts are
// worth embedding one by one. A slower failure is a server that hangs, which one-by-one calls
// would wait on again and again.
constexpr double kRefusalSeconds = 5.0;

const EntryListPtr& no_entries() {
  static const EntryListPtr empty = std::make_shared<const EntryList>();
  return empty;
}

// The log's current entries; none when it cannot be read (the next call tries again).
std::optional<EntryList> read_current(const std::string& path) {
  try {
    return fact_vault::current_entries(*fact_vault::load_entries(path));
  } catch (const fact_vault::LogReadError& e) {
    log_line(fmt::format("cannot read {}: {}", path, e.what()));
    return std::nullopt;
  }
}

// A core text that cannot be read or decoded contributes nothing.
std::string read_core_text(const std::string& dir) {
  try {
    return fact_vault::read_core(dir);
  } catch (const std::exception& e) {
    log_line(fmt::format("core text of {} skipped: {}", dir, e.what()));
    return {};
  }
}

std::string cached_core(LockedMap<std::string, std::shared_ptr<const CoreCacheRecord>>& cache,
                        const std::string& dir) {
  const auto ident = files::confined::ident(fact_vault::core_path(dir));
  if (const auto hit = cache.get(dir); hit && (*hit)->ident == ident) return (*hit)->text;
  auto rec = std::make_shared<CoreCacheRecord>();
  rec->ident = ident;
  rec->text = ident ? read_core_text(dir) : std::string();
  cache.put(dir, rec);
  return rec->text;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

EntryListPtr concat(const std::vector<EntryListPtr>& parts) {
  auto all = std::make_shared<EntryList>();
  size_t n = 0;
  for (const auto& p : parts) n += p->size();
  all->reserve(n);
  for (const auto& p : parts) all->insert(all->end(), p->begin(), p->end());
  return all;
}

// ---- entry vectors ----

std::string_view text_of(const Json& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

struct Pending {
  std::string id;
  std::string dir;  // "" for an entry without a directory: never stored
  std::string passage;
};

// The embedding store of `dir`, loaded once per call; null when it cannot be read.
const embedding_shelf::SharedMap& loaded_store(std::unordered_map<std::string, embedding_shelf::SharedMap>& stores,
                                               const std::string& dir) {
  auto it = stores.find(dir);
  if (it != stores.end()) return it->second;
  embedding_shelf::SharedMap loaded;
  try {
    loaded = embedding_shelf::_load_embed_cache(dir);
  } catch (const std::exception& err) {
    log_line(fmt::format("embedding store of {} unreadable: {}", dir, err.what()));
  }
  return stores.emplace(dir, std::move(loaded)).first->second;
}

// Whether every store a record was made from is still the store's current snapshot.
bool stores_unchanged(const VectorsRecord& rec) {
  for (const auto& [dir, snapshot] : rec.stores) {
    try {
      const auto current = embedding_shelf::_load_embed_cache(dir);
      if (!current || snapshot.owner_before(current) || current.owner_before(snapshot)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// Whether two maps hold the very same vectors under the same ids, in the same order.
bool same_pairs(const embedding_shelf::VectorMap& a, const embedding_shelf::VectorMap& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.second == y.second && x.first == y.first;
         });
}

embedding_shelf::Vector to_floats(const model_runtime::Embedding& v) {
  return embedding_shelf::Vector(v.begin(), v.end());
}

// Whether the log of `dir` still holds an entry with the id, read once at the first question
// (asked under the vector store's locks); a log that cannot be read holds none.
std::function<bool(const std::string&)> logged_in(const std::string& dir) {
  auto ids = std::make_shared<std::optional<std::unordered_set<std::string>>>();
  return [dir, ids](const std::string& id) {
    if (!*ids) {
      ids->emplace();
      try {
        const fact_vault::EntryListPtr entries = fact_vault::load_entries(fact_vault::jsonl_path(dir));
        for (const EntryPtr& e : *entries) {
          const std::string_view eid = text_of(json::get(*e, "id"));
          if (!eid.empty()) (*ids)->emplace(eid);
        }
      } catch (const fact_vault::LogReadError&) {
        // Nothing is stored for a directory whose entries cannot be told.
      }
    }
    return (*ids)->contains(id);
  };
}

}  // namespace

// ---- probes and references ----------------------------------------------------------------------

bool MemoryEngine::has_embedder(bool observe) { return static_cast<bool>(_ensure_embedder(observe)); }

bool MemoryEngine::has_reranker(bool observe) { return static_cast<bool>(_ensure_reranker(observe)); }

std::string MemoryEngine::_reader_ref(const std::string&, const std::string&,
                                      const std::optional<std::string>&) {
  return "project";
}

// ---- entries ------------------------------------------------------------------------------------

EntryListPtr MemoryEngine::_current_cached(const std::string& scope, const std::string& d) {
  const std::string path = fact_vault::jsonl_path(d);
  // The identity is taken before the read: a log that changes meanwhile is read again next time.
  const auto ident = fact_vault::_file_ident(path);
  std::shared_ptr<const EntriesCacheRecord> earlier;
  if (const auto hit = _entries_cache.get(d)) earlier = *hit;
  if (earlier && earlier->ident == ident) {
    if (const EntryListPtr* kept = earlier->under(scope)) return *kept;
    // Another reader's label for the same snapshot: its own list of the same entries.
    auto rec = std::make_shared<EntriesCacheRecord>(*earlier);
    rec->lists.emplace_back(scope, with_origin(*rec->lists.front().second, scope, d));
    _entries_cache.put(d, rec);
    return rec->lists.back().second;
  }
  std::optional<EntryList> current = ident ? read_current(path) : EntryList();
  if (!current) return no_entries();
  auto rec = std::make_shared<EntriesCacheRecord>();
  rec->ident = ident;
  rec->lists.emplace_back(scope, with_origin(*current, scope, d));
  _entries_cache.put(d, rec);
  return rec->lists.back().second;
}

LoadedMemory MemoryEngine::_load_all(const std::string& root, const std::string& reader_ref,
                                     bool fresh) {
  std::vector<EntryListPtr> parts;
  std::vector<std::string> cores;
  std::string key;
  for (const auto& [label, dir] : fact_vault::resolve_sources(root, reader_ref)) {
    if (fresh) {
      const auto current = read_current(fact_vault::jsonl_path(dir));
      parts.push_back(current ? with_origin(*current, label, dir) : no_entries());
    } else {
      parts.push_back(_current_cached(label, dir));
    }
    std::string core = fresh ? read_core_text(dir) : cached_core(_core_cache, dir);
    if (!core.empty()) cores.push_back(std::move(core));
    key += dir;
    key += '\0';
  }
  LoadedMemory out{no_entries(), join_texts(cores, "\n\n")};
  std::vector<EntryListPtr> filled;
  for (const auto& p : parts)
    if (!p->empty()) filled.push_back(p);
  if (filled.size() == 1) out.entries = filled.front();
  if (filled.size() < 2) return out;
  if (fresh) {
    out.entries = concat(filled);
    return out;
  }
  // The joined list is kept too, so a warm load copies no list of entries.
  if (const auto hit = _joined_cache.get(key); hit && (*hit)->parts == filled) {
    out.entries = (*hit)->entries;
    return out;
  }
  auto rec = std::make_shared<JoinedCacheRecord>();
  rec->parts = filled;
  rec->entries = concat(filled);
  _joined_cache.put(key, rec);
  out.entries = rec->entries;
  return out;
}

// ---- entry vectors ------------------------------------------------------------------------------

embedding_shelf::VectorMap MemoryEngine::_entry_vectors(const Embedder& embedder,
                                                        const EntryList& entries, size_t dim) {
  return *_entry_vectors_shared(embedder, entries, dim);
}

std::shared_ptr<const embedding_shelf::VectorMap> MemoryEngine::_entry_vectors_shared(
    const Embedder& embedder, const EntryList& entries, size_t dim) {
  if (const auto kept = kept_for(_vector_maps, entries); kept && kept->dim == dim && stores_unchanged(*kept)) {
    return kept->vecs;
  }
  embedding_shelf::VectorMap out;
  std::unordered_map<std::string, embedding_shelf::SharedMap> stores;
  // Entries of one directory come in runs: the previous entry's store is tried first.
  std::optional<std::string_view> run_dir;
  const embedding_shelf::VectorMap* run_store = nullptr;
  std::vector<Pending> missing;
  for (const auto& e : entries) {
    const Json& id_value = json::get(*e, "id");
    // The store hands out no entry without an id: one here is a caller's fault, reported.
    if (id_value.is_null()) throw ValueError("an entry without an id cannot have a vector");
    const std::string_view id = text_of(id_value);
    if (id.empty()) continue;  // nothing can be stored or found under an id that is no text
    const std::string_view dir = entry_dir_text(e);
    if (dir != run_dir) {
      run_dir = dir;
      run_store = dir.empty() ? nullptr : loaded_store(stores, std::string(dir)).get();
    }
    const embedding_shelf::VecRef* stored = run_store != nullptr ? run_store->ref(id) : nullptr;
    if (stored != nullptr && (dim == 0 || stored->size() == dim)) {
      out.set(std::string(id), *stored);
      continue;
    }
    missing.push_back({std::string(id), std::string(dir),
                       model_runtime::_e5_passage(text_of(json::get(*e, "text")))});
  }
  if (missing.empty()) {
    auto rec = std::make_shared<VectorsRecord>();
    rec->entries = Identity<Json>(entries);
    rec->dim = dim;
    for (const auto& [dir, store] : stores) rec->stores.emplace_back(dir, store);
    // Every vector of one store, in its order: that store's own map serves, not a copy of it.
    const embedding_shelf::SharedMap* only = stores.size() == 1 ? &stores.begin()->second : nullptr;
    const bool whole_store = only != nullptr && *only != nullptr && same_pairs(**only, out);
    rec->vecs = whole_store ? *only : std::make_shared<const embedding_shelf::VectorMap>(std::move(out));
    keep<VectorsRecord>(_vector_maps, rec);
    return rec->vecs;
  }
  if (!embedder) return std::make_shared<const embedding_shelf::VectorMap>(std::move(out));

  std::unordered_map<std::string, embedding_shelf::IdVectors> computed;
  std::vector<std::string> dir_order;
  auto take = [&](const Pending& p, const model_runtime::Embedding& v) {
    out.set(p.id, to_floats(v));
    if (p.dir.empty()) return;
    auto [it, added] = computed.try_emplace(p.dir);
    if (added) dir_order.push_back(p.dir);
    it->second.emplace_back(p.id, v);
  };
  for (size_t start = 0; start < missing.size(); start += EMB_CHUNK) {
    const size_t end = std::min(missing.size(), start + EMB_CHUNK);
    std::vector<std::string> texts;
    for (size_t i = start; i < end; ++i) texts.push_back(missing[i].passage);
    const double began = _now();
    const auto reply = embedder(texts);
    if (reply && !reply->empty() && reply->size() == texts.size()) {
      for (size_t i = start; i < end; ++i) take(missing[i], (*reply)[i - start]);
      continue;
    }
    log_line(fmt::format("embed batch failed ({} texts) \u2014 retrying next retrieval", texts.size()));
    if (texts.size() < 2 || _now() - began >= kRefusalSeconds) continue;
    // One refused input fails its whole batch: embed the texts one by one so that only the
    // offending one goes without a vector.
    for (size_t i = start; i < end; ++i) {
      const double at = _now();
      const auto one = embedder({missing[i].passage});
      if (one && one->size() == 1) {
        take(missing[i], one->front());
        continue;
      }
      log_line(fmt::format("embedding of {} failed \u2014 it has no vector until a later try", missing[i].id));
      if (_now() - at >= kRefusalSeconds) break;
    }
  }
  for (const std::string& dir : dir_order) {
    try {
      // An entry erased while its vector was computed gets none stored.
      embedding_shelf::_append_embed_vectors(dir, computed[dir], logged_in(dir));
    } catch (const std::exception& e) {
      log_line(fmt::format("vectors not stored in {}: {}", dir, e.what()));
    }
  }
  return std::make_shared<const embedding_shelf::VectorMap>(std::move(out));
}

}  // namespace talvoreen::daemon
