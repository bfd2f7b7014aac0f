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

#include "common/deferred_free.hpp"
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

const EntryListPtr& no_entries() {
  static const EntryListPtr empty = std::make_shared<const EntryList>();
  return empty;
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

// The log's entries; null when it cannot be read (the next call tries again).
EntryListPtr read_all(const std::string& path) {
  try {
    return fact_vault::load_entries(path);
  } catch (const fact_vault::LogReadError& e) {
    log_line(fmt::format("cannot read {}: {}", path, e.what()));
    return nullptr;
  }
}

// The engine's list under `scope` of the current entries of a directory whose log reads as
// `all`, recorded in `rec`. The entries of the earlier record's list of the same scope are taken
// over as they are, so that what was kept for that list is known again for this one; only the
// entries new to the log are read.
EntryListPtr current_list(const EntriesCacheRecord* earlier, EntriesCacheRecord& rec, const std::string& scope,
                          const std::string& dir) {
  const EntryList& all = *rec.source;
  rec.live.assign(all.size(), false);
  OriginList list(scope, dir, all.size());
  const EntryListPtr* before = earlier != nullptr && earlier->source ? earlier->under(scope) : nullptr;
  std::optional<ListMatch> match;
  if (before != nullptr) {
    const EntryList& source = *earlier->source;
    // Both lists hold their entries: one address is one entry.
    match = match_lists(source.size(), all.size(), max_fresh_for(all.size()),
                        [&](size_t j, size_t i) { return source[j].get() == all[i].get(); });
  }
  // How the new list follows from the earlier one, noted for the caches made for that one.
  auto follows = std::make_shared<ListMatch>();
  follows->earlier_size = before != nullptr ? (*before)->size() : 0;
  follows->from.reserve(all.size());
  // Earlier entries below `seen` number `taken` current ones: earlier entry j's place in the
  // earlier list, when it is current, is `taken` once `seen` reaches j.
  size_t seen = 0, taken = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t from = match ? match->from[i] : ListMatch::kFresh;
    if (from == ListMatch::kFresh) {
      rec.live[i] = fact_vault::is_current(*all[i]);
      if (!rec.live[i]) continue;
      list.add(all[i]);
      follows->from.push_back(ListMatch::kFresh);
      ++follows->fresh;
      continue;
    }
    for (; seen < from; ++seen) taken += earlier->live[seen] ? 1 : 0;
    rec.live[i] = earlier->live[from];
    if (!rec.live[i]) continue;
    list.take((**before)[taken]);
    follows->from.push_back(static_cast<uint32_t>(taken));
  }
  EntryListPtr out = list.finish();
  const auto parent = match ? ListLineage::global().of(**before) : std::nullopt;
  ListLineage::global().note(out, parent ? parent->serial : 0, parent ? std::move(follows) : nullptr);
  return out;
}

// How the joined list of `now` follows from the joined list of `earlier` (parts of the same
// directories), from how each part follows from its earlier part; null when one does not tell.
std::shared_ptr<const ListMatch> joined_match(const std::vector<EntryListPtr>& earlier,
                                              const std::vector<EntryListPtr>& now) {
  if (earlier.size() != now.size()) return nullptr;
  auto m = std::make_shared<ListMatch>();
  size_t offset = 0;
  for (size_t p = 0; p < now.size(); ++p) {
    const size_t n = now[p]->size();
    if (now[p] == earlier[p]) {
      for (size_t i = 0; i < n; ++i) m->from.push_back(static_cast<uint32_t>(offset + i));
    } else {
      const auto line = ListLineage::global().of(*now[p]);
      const auto before = ListLineage::global().of(*earlier[p]);
      if (!line || !before || line->parent != before->serial || !line->match) return nullptr;
      for (const uint32_t from : line->match->from) {
        m->from.push_back(from == ListMatch::kFresh ? from : static_cast<uint32_t>(offset + from));
        m->fresh += from == ListMatch::kFresh ? 1 : 0;
      }
    }
    offset += earlier[p]->size();
  }
  m->earlier_size = offset;
  return m;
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

// What a walk over a list's entries found in their stores: the vectors, the entries without one,
// and each store read.
struct StoredWalk {
  embedding_shelf::VectorMap out;
  std::vector<MissingVector> missing;
  std::unordered_map<std::string, embedding_shelf::SharedMap> stores;
  std::vector<uint32_t> rows;  // by entry position, the place of its vector in `out`
  bool whole = false;          // the one store's map holds the vectors; `out` only what is set later
  size_t length = 0;           // the one length of the vectors found; 0 when they differ or none was
  bool any = false;            // some vector was found

  void found(size_t n) {
    length = !any || length == n ? n : 0;
    any = true;
  }
  // Entry i's place in `store`, the one store the walk takes whole, or the entry as missing when
  // the store has no vector for it; false when the stored vector has another length than `dim`.
  bool take(const embedding_shelf::VectorMap& store, size_t i, const EntryPtr& e, std::string_view id,
            std::string_view dir, size_t dim);
  StoredWalk() = default;
  StoredWalk(StoredWalk&&) = default;
  StoredWalk& operator=(StoredWalk&&) = default;
  // A store snapshot read here may be the last hold on one the store has replaced since.
  ~StoredWalk() {
    for (auto& [dir, map] : stores) deferred_free::release(std::move(map));
  }
};

MissingVector missing_entry(const EntryPtr& e, std::string_view id, std::string_view dir) {
  return {std::string(id), std::string(dir), model_runtime::_e5_passage(text_of(json::get(*e, "text")))};
}

bool StoredWalk::take(const embedding_shelf::VectorMap& store, size_t i, const EntryPtr& e, std::string_view id,
                      std::string_view dir, size_t dim) {
  const size_t at = store.position(id);
  if (at == embedding_shelf::VectorMap::npos) {
    missing.push_back(missing_entry(e, id, dir));
    return true;
  }
  const size_t n = (store.begin() + static_cast<std::ptrdiff_t>(at))->second.size();
  if (dim != 0 && n != dim) return false;
  found(n);
  rows[i] = static_cast<uint32_t>(at);
  return true;
}

// The walk of `entries` as the kept record of an earlier list that they mostly share tells it,
// when that record took every vector from one store whose current snapshot still holds its pairs
// in place: only the entries new to the list are looked up, and `out` is the store's map. That
// map may hold vectors of entries the list does not have (added since, or no longer current),
// in any order. nullopt otherwise (the walk then goes entry by entry). With `missing_ok` false,
// an entry without a stored vector also gives nullopt.
std::optional<StoredWalk> walk_from_near(const KeptByList<VectorsRecord>& kept, const EntryList& entries,
                                         size_t dim, bool missing_ok) {
  const auto near = kept_near(kept, entries);
  if (!near) return std::nullopt;
  const VectorsRecord& earlier = *near->record;
  if (!earlier.serves(dim) || earlier.rows.empty() || earlier.stores.size() != 1) return std::nullopt;
  const std::string& dir = earlier.stores.front().first;
  StoredWalk walk;
  const embedding_shelf::SharedMap& store = loaded_store(walk.stores, dir);
  if (!store || !store->keeps_places_of(earlier.vecs->serial(), earlier.vecs->size())) return std::nullopt;
  walk.rows.resize(entries.size(), VectorsRecord::kNoRow);
  if (earlier.length != 0) walk.found(earlier.length);
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t from = near->match->from[i];
    if (from != ListMatch::kFresh) {
      walk.rows[i] = earlier.rows[from];
      continue;
    }
    const EntryPtr& e = entries[i];
    const Json& id_value = json::get(*e, "id");
    if (id_value.is_null()) return std::nullopt;  // the walk reports it
    const std::string_view id = text_of(id_value);
    if (id.empty()) continue;
    if (entry_dir_text(e) != dir || !walk.take(*store, i, e, id, dir, dim)) return std::nullopt;
    if (!missing_ok && !walk.missing.empty()) return std::nullopt;
  }
  walk.whole = true;
  return walk;
}

// The walk of `entries` when every entry with an id belongs to one directory and each stored
// vector there has the length asked for: each entry's place in that store's map is looked up and
// the map is handed out whole, copying no pair. nullopt otherwise.
std::optional<StoredWalk> walk_one_store(const EntryList& entries, size_t dim) {
  StoredWalk walk;
  walk.rows.assign(entries.size(), VectorsRecord::kNoRow);
  const embedding_shelf::VectorMap* store = nullptr;
  std::string_view store_dir;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryPtr& e = entries[i];
    const Json& id_value = json::get(*e, "id");
    if (id_value.is_null()) return std::nullopt;  // the walk reports it
    const std::string_view id = text_of(id_value);
    if (id.empty()) continue;
    const std::string_view dir = entry_dir_text(e);
    if (store == nullptr) {
      if (dir.empty()) return std::nullopt;
      store_dir = dir;
      store = loaded_store(walk.stores, std::string(dir)).get();
      if (store == nullptr) return std::nullopt;
    } else if (dir != store_dir) {
      return std::nullopt;
    }
    if (!walk.take(*store, i, e, id, dir, dim)) return std::nullopt;
  }
  if (store == nullptr) return std::nullopt;
  walk.whole = true;
  return walk;
}

// The walk of `entries` one by one: each entry's vector looked up in the store of its directory.
StoredWalk walk_entries(const EntryList& entries, size_t dim) {
  if (auto one = walk_one_store(entries, dim)) return std::move(*one);
  StoredWalk walk;
  walk.rows.reserve(entries.size());
  // Entries of one directory come in runs: the previous entry's store is tried first.
  std::optional<std::string_view> run_dir;
  const embedding_shelf::VectorMap* run_store = nullptr;
  for (const auto& e : entries) {
    const Json& id_value = json::get(*e, "id");
    // The store hands out no entry without an id: one here is a caller's fault, reported.
    if (id_value.is_null()) throw ValueError("an entry without an id cannot have a vector");
    const std::string_view id = text_of(id_value);
    walk.rows.push_back(VectorsRecord::kNoRow);
    if (id.empty()) continue;  // nothing can be stored or found under an id that is no text
    const std::string_view dir = entry_dir_text(e);
    if (dir != run_dir) {
      run_dir = dir;
      run_store = dir.empty() ? nullptr : loaded_store(walk.stores, std::string(dir)).get();
    }
    const embedding_shelf::VecRef* stored = run_store != nullptr ? run_store->ref(id) : nullptr;
    if (stored != nullptr && (dim == 0 || stored->size() == dim)) {
      walk.found(stored->size());
      const size_t before = walk.out.size();
      walk.out.set(std::string(id), *stored);
      walk.rows.back() = static_cast<uint32_t>(walk.out.size() > before ? before : walk.out.position(id));
      continue;
    }
    walk.missing.push_back(missing_entry(e, id, dir));
  }
  return walk;
}

// The record of what a walk found, every entry's vector among them, kept for the list.
std::shared_ptr<const embedding_shelf::VectorMap> keep_vectors(KeptByList<VectorsRecord>& kept,
                                                               const EntryList& entries, size_t dim,
                                                               StoredWalk&& walked) {
  auto rec = std::make_shared<VectorsRecord>();
  rec->entries = ListIdentity(entries);
  rec->dim = dim;
  rec->length = walked.length;
  for (const auto& [dir, store] : walked.stores) rec->stores.emplace_back(dir, store);
  // Every vector of one store, in its order: that store's own map serves, not a copy of it.
  const embedding_shelf::SharedMap* only = walked.stores.size() == 1 ? &walked.stores.begin()->second : nullptr;
  const bool whole_store = walked.whole || (only != nullptr && *only != nullptr && same_pairs(**only, walked.out));
  rec->vecs = whole_store ? *only : std::make_shared<const embedding_shelf::VectorMap>(std::move(walked.out));
  if (whole_store) rec->rows = std::move(walked.rows);
  keep<VectorsRecord>(kept, rec);
  return rec->vecs;
}

// What the walk found, with the vectors computed since set after them: the store's pairs first
// when the walk took the whole store without copying it.
embedding_shelf::VectorMap with_store(StoredWalk& walk) {
  if (!walk.whole) return std::move(walk.out);
  embedding_shelf::VectorMap all = *walk.stores.begin()->second;
  for (const auto& [id, vec] : walk.out) all.set(id, vec);
  return all;
}

// The vectors of `entries` alone, in their order: `vecs` itself when it holds just those, so.
std::shared_ptr<const embedding_shelf::VectorMap> listed_only(const EntryList& entries,
                                                              std::shared_ptr<const embedding_shelf::VectorMap> vecs) {
  size_t next = 0;
  bool in_order = true;
  for (const auto& e : entries) {
    const std::string_view id = text_of(json::get(*e, "id"));
    if (id.empty()) continue;
    if (next < vecs->size() && vecs->id_at(next) == id) {
      ++next;
    } else if (vecs->contains(id)) {
      in_order = false;
      break;
    }
  }
  if (in_order && next == vecs->size()) return vecs;
  auto out = std::make_shared<embedding_shelf::VectorMap>();
  out->reserve(entries.size());
  for (const auto& e : entries) {
    const std::string_view id = text_of(json::get(*e, "id"));
    if (const embedding_shelf::VecRef* v = id.empty() ? nullptr : vecs->ref(id)) out->set(std::string(id), *v);
  }
  return out;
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
  return _log_cached(scope, d).current;
}

LogView MemoryEngine::_log_cached(const std::string& scope, const std::string& d) {
  const std::string path = fact_vault::jsonl_path(d);
  // What the cache holds of the log as `ident` names it, under `scope`'s label; none when it holds
  // another state of the log.
  const auto kept_as = [&](const std::optional<files::FileIdent>& ident) -> std::optional<LogView> {
    std::shared_ptr<const EntriesCacheRecord> earlier;
    if (const auto hit = _entries_cache.get(d)) earlier = *hit;
    if (!earlier || earlier->ident != ident) return std::nullopt;
    if (const EntryListPtr* kept = earlier->under(scope)) return LogView{earlier->source, *kept};
    // Another reader's label for the same snapshot: its own list of the same entries.
    auto rec = std::make_shared<EntriesCacheRecord>(*earlier);
    rec->lists.emplace_back(scope, with_origin(*rec->lists.front().second, scope, d));
    ListLineage::global().note(rec->lists.back().second);
    _entries_cache.put(d, rec);
    return LogView{rec->source, rec->lists.back().second};
  };
  // The identity is taken before the read: a log that changes meanwhile is read again next time.
  if (auto kept = kept_as(fact_vault::_file_ident(path))) return std::move(*kept);
  // The log changed: one reader makes the engine's list of it while the others wait, and they take
  // that list when the log has not changed again since. The store reads a log once however many
  // ask, but each reader would make a list of its own, and every cache kept for a list (vectors,
  // words, similarities) would be made again for each.
  const std::shared_ptr<std::mutex> loading = _dir_lock("load", d);
  const std::lock_guard one_read(*loading);
  const auto ident = fact_vault::_file_ident(path);
  if (auto kept = kept_as(ident)) return std::move(*kept);
  std::shared_ptr<const EntriesCacheRecord> earlier;
  if (const auto hit = _entries_cache.get(d)) earlier = *hit;
  const EntryListPtr all = ident ? read_all(path) : no_entries();
  if (!all) return {nullptr, no_entries()};
  auto rec = std::make_shared<EntriesCacheRecord>();
  rec->ident = ident;
  rec->source = all;
  rec->lists.emplace_back(scope, current_list(earlier.get(), *rec, scope, d));
  _entries_cache.put(d, rec);
  return {all, rec->lists.back().second};
}

LoadedMemory MemoryEngine::_load_all(const std::string& root, const std::string& reader_ref,
                                     bool fresh) {
  std::vector<EntryListPtr> parts;
  std::vector<std::string> cores;
  std::string key;
  for (const auto& [label, dir] : fact_vault::resolve_sources(root, reader_ref)) {
    if (fresh) {
      const EntryListPtr all = read_all(fact_vault::jsonl_path(dir));
      parts.push_back(all ? with_origin(fact_vault::current_entries(*all), label, dir) : no_entries());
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
  const auto before = _joined_cache.get(key);
  const auto follows = before ? joined_match((*before)->parts, filled) : nullptr;
  const auto parent = follows ? ListLineage::global().of(*(*before)->entries) : std::nullopt;
  ListLineage::global().note(rec->entries, parent ? parent->serial : 0, parent ? follows : nullptr);
  _joined_cache.put(key, rec);
  out.entries = rec->entries;
  return out;
}

// ---- entry vectors ------------------------------------------------------------------------------

embedding_shelf::VectorMap MemoryEngine::_entry_vectors(const Embedder& embedder, const EntryList& entries,
                                                        size_t dim, double seconds) {
  return *_entry_vectors_shared(embedder, entries, dim, seconds);
}

std::shared_ptr<const embedding_shelf::VectorMap> MemoryEngine::_entry_vectors_shared(
    const Embedder& embedder, const EntryList& entries, size_t dim, double seconds) {
  return listed_only(entries, _stored_vectors(embedder, entries, dim, seconds));
}

std::shared_ptr<const embedding_shelf::VectorMap> MemoryEngine::_stored_vectors(
    const Embedder& embedder, const EntryList& entries, size_t dim, double seconds) {
  if (const auto kept = kept_for(_vector_maps, entries); kept && kept->serves(dim) && stores_unchanged(*kept)) {
    return kept->vecs;
  }
  std::optional<StoredWalk> walked = walk_from_near(_vector_maps, entries, dim, true);
  if (!walked) walked = walk_entries(entries, dim);
  embedding_shelf::VectorMap& out = walked->out;
  std::vector<MissingVector>& missing = walked->missing;
  if (missing.empty()) return keep_vectors(_vector_maps, entries, dim, std::move(*walked));
  if (!embedder) return std::make_shared<const embedding_shelf::VectorMap>(with_store(*walked));

  EmbedPace pace;
  pace.seconds = seconds;
  pace.batch_seconds = _MISSING_BATCH_SECONDS;
  pace.dim = dim;
  _embed_missing(embedder, missing, &out, pace);
  // What was just stored is the store's own map now: handed out as the next call would, so the
  // similarity product takes the store's block rather than a matrix of its own.
  if (auto stored = walk_from_near(_vector_maps, entries, dim, false)) return keep_vectors(_vector_maps, entries, dim, std::move(*stored));
  // No earlier list is near: the record is kept for the next call when the store's map now holds
  // every vector, so that only its new entries are looked up then.
  if (auto stored = walk_one_store(entries, dim); stored && stored->missing.empty()) {
    keep_vectors(_vector_maps, entries, dim, std::move(*stored));
  }
  return std::make_shared<const embedding_shelf::VectorMap>(with_store(*walked));
}

std::vector<MissingVector> MemoryEngine::_missing_vectors(const EntryList& entries, size_t dim) {
  return std::move(walk_entries(entries, dim).missing);
}

}  // namespace talvoreen::daemon
