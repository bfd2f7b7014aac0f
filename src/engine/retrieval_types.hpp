#pragma once
// Values that the engine's retrieval hands around (similarity maps, loaded memory, candidates)
// and the immutable records of its caches, each stored whole behind a shared pointer.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "engine/engine_support.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::packed_rows {
class RowMatrix;
}  // namespace talvoreen::packed_rows

namespace talvoreen::daemon {

// Ids in the order they were first added, found through an open-addressing table of their
// positions: adding costs no allocation per id and a lookup no pointer chasing. Maps share one
// index (a similarity map of a cached layout shares the layout's) and copy it before adding.
class IdIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t find(std::string_view id) const {
    if (slots_.empty()) return npos;
    for (size_t s = hash(id) & mask(); slots_[s] != 0; s = (s + 1) & mask()) {
      if (ids_[slots_[s] - 1] == id) return slots_[s] - 1;
    }
    return npos;
  }
  // The id's position, the id going last when it is new.
  size_t add(std::string_view id) {
    if (2 * (ids_.size() + 1) > slots_.size()) rehash(2 * (ids_.size() + 1));
    size_t s = hash(id) & mask();
    for (; slots_[s] != 0; s = (s + 1) & mask()) {
      if (ids_[slots_[s] - 1] == id) return slots_[s] - 1;
    }
    ids_.emplace_back(id);
    slots_[s] = static_cast<uint32_t>(ids_.size());
    return ids_.size() - 1;
  }
  void reserve(size_t n) {
    ids_.reserve(n);
    if (2 * n > slots_.size()) rehash(2 * n);
  }
  size_t size() const { return ids_.size(); }
  const std::string& id(size_t pos) const { return ids_[pos]; }

 private:
  // FNV-1a: ids are short, and this beats a general string hash on them.
  static size_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  size_t mask() const { return slots_.size() - 1; }
  void rehash(size_t at_least) {
    size_t n = 16;
    while (n < at_least) n *= 2;
    slots_.assign(n, 0);
    for (size_t i = 0; i < ids_.size(); ++i) {
      size_t s = hash(ids_[i]) & mask();
      while (slots_[s] != 0) s = (s + 1) & mask();
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<std::string> ids_;
  std::vector<uint32_t> slots_;  // 0: free, else position in ids_ plus one
};

// A map from entry id to a value that keeps its ids in the order they were first set. Copying one
// copies its values and shares its ids until either adds an id.
template <class V>
class IdMap {
 public:
  IdMap() = default;
  // Values by position of `index`; the index is not changed through this map.
  IdMap(std::shared_ptr<const IdIndex> index, std::vector<V> values)
      : index_(std::move(index)), values_(std::move(values)) {}

  const V* find(std::string_view id) const {
    const size_t pos = index_ ? index_->find(id) : IdIndex::npos;
    return pos == IdIndex::npos ? nullptr : &values_[pos];
  }
  V* find(std::string_view id) { return const_cast<V*>(std::as_const(*this).find(id)); }
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // The id and value at a position in first-set order.
  const std::string& id_at(size_t pos) const { return index_->id(pos); }
  const V& value_at(size_t pos) const { return values_[pos]; }
  // The ids' index, shared with the maps copied from this one until one of them adds an id.
  const std::shared_ptr<const IdIndex>& index() const { return index_; }

  void reserve(size_t n) {
    own_index().reserve(n);
    values_.reserve(n);
  }
  // Sets the id's value; an id set for the first time goes last.
  void set(std::string_view id, V value) {
    if (V* v = find(id)) {
      *v = std::move(value);
      return;
    }
    own_index().add(id);
    values_.push_back(std::move(value));
  }

 private:
  // The index, copied first when another map shares it. A map is never changed by two threads at
  // once, so no other holder can appear while the count reads one.
  IdIndex& own_index() {
    if (!index_) {
      index_ = std::make_shared<IdIndex>();
    } else if (index_.use_count() > 1) {
      index_ = std::make_shared<IdIndex>(*index_);
    }
    // Every index is made non-const (make_shared above, or by the layout that built it) and is
    // only changed here, while this map is its one holder.
    return const_cast<IdIndex&>(*index_);
  }

  std::shared_ptr<const IdIndex> index_;
  std::vector<V> values_;
};

// Entry id -> similarity from 0.0 to 1.0. The order in which ids were first set breaks ties
// among the seeds of the co-retrieval boost.
class SimMap : public IdMap<double> {
 public:
  using IdMap<double>::IdMap;
  std::optional<double> get(std::string_view id) const {
    const double* v = find(id);
    return v ? std::optional(*v) : std::nullopt;
  }
  double value_or(std::string_view id, double fallback) const {
    const double* v = find(id);
    return v ? *v : fallback;
  }
  // The same values as the scoring module takes them.
  scoring::SemanticById as_semantic() const {
    scoring::SemanticById out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.emplace(id_at(i), value_at(i));
    return out;
  }
};

// The current entries and core text of a reader's memory sources.
struct LoadedMemory {
  fact_vault::EntryListPtr entries;  // never null
  std::string core;
};

// What the candidate stage hands to retrieval.
struct Candidates {
  fact_vault::EntryListPtr entries;       // the loaded entries left by the time window; never null
  std::string core;                       // joined core texts, possibly ""
  std::optional<scoring::Ranked> ranking;  // absent: no embedding was possible
  std::unordered_set<std::string> boost_ids;  // fact-graph and file-name matches
};

// Fact ids near a query in the fact graph (depth 1) and farther (depth 2, less the near ones).
struct GraphNeighbours {
  fact_links::NameSet near;
  fact_links::NameSet far;
};

// ---- cache records ----------------------------------------------------------------------------

// Which objects a kept record was made for, without keeping them alive: an object is the same one
// while it has the same address and the same owner, since an owner that still holds its object
// (the caller's list does) cannot have let it go and taken another in between.
template <class T>
class Identity {
 public:
  Identity() = default;
  template <class Range>
  explicit Identity(const Range& ptrs) {
    for (const std::shared_ptr<const T>& p : ptrs) add(p);
  }
  void add(const std::shared_ptr<const T>& p) {
    raw_.push_back(p.get());
    owners_.emplace_back(p);
  }
  bool same_at(size_t i, const std::shared_ptr<const T>& p) const {
    return raw_[i] == p.get() && !owners_[i].owner_before(p) && !p.owner_before(owners_[i]);
  }
  template <class Range>
  bool same(const Range& ptrs) const {
    if (std::size(ptrs) != raw_.size()) return false;
    size_t i = 0;
    for (const std::shared_ptr<const T>& p : ptrs) {
      if (!same_at(i++, p)) return false;
    }
    return true;
  }
  // False once any object has been let go: no later list can be the same.
  bool alive() const {
    return std::none_of(owners_.begin(), owners_.end(), [](const auto& w) { return w.expired(); });
  }
  const T* first() const { return raw_.empty() ? nullptr : raw_.front(); }
  size_t size() const { return raw_.size(); }
  void reserve(size_t n) {
    raw_.reserve(n);
    owners_.reserve(n);
  }

 private:
  std::vector<const T*> raw_;
  std::vector<std::weak_ptr<const T>> owners_;
};

// Records made for one list of entries, keyed by its first entry. Records of lists whose entries
// are gone are dropped when another is kept, and few are kept: more start the set afresh.
template <class Record>
using KeptByList = LockedMap<const Json*, std::shared_ptr<const Record>>;

// The record kept for the very same entries (the same objects, in the same order), else null.
template <class Record>
std::shared_ptr<const Record> kept_for(const KeptByList<Record>& kept, const fact_vault::EntryList& entries) {
  if (entries.empty()) return nullptr;
  const auto hit = kept.get(entries.front().get());
  if (!hit || !(*hit)->entries.same(entries)) return nullptr;
  return *hit;
}

template <class Record>
void keep(KeptByList<Record>& kept, std::shared_ptr<const Record> record) {
  constexpr size_t kListsKept = 8;
  const Json* key = record->entries.first();
  if (key == nullptr) return;
  for (const auto& [k, r] : kept.copy()) {
    if (!r->entries.alive()) kept.erase(k);
  }
  if (kept.size() >= kListsKept) kept.clear();
  kept.put(key, std::move(record));
}

// A vector for every entry of one list, all found in the stores of their directories: valid while
// each store is still the same snapshot.
struct VectorsRecord {
  Identity<Json> entries;
  size_t dim = 0;
  std::vector<std::pair<std::string, std::weak_ptr<const embedding_shelf::VectorMap>>> stores;
  std::shared_ptr<const embedding_shelf::VectorMap> vecs;
};

// One memory directory's current entries: the store's own, in lists that tell the directory and
// a scope label beside them (entry_origin), one list per label asked for, never empty.
struct EntriesCacheRecord {
  std::optional<files::FileIdent> ident;  // of memory.jsonl when it was read
  std::vector<std::pair<std::string, fact_vault::EntryListPtr>> lists;  // scope label -> entries

  const fact_vault::EntryListPtr* under(const std::string& scope) const {
    for (const auto& [label, list] : lists) {
      if (label == scope) return &list;
    }
    return nullptr;
  }
};

// The joined entries of several directories, valid while each part is the same list.
struct JoinedCacheRecord {
  std::vector<fact_vault::EntryListPtr> parts;
  fact_vault::EntryListPtr entries;
};

// The text of one core.md.
struct CoreCacheRecord {
  std::optional<files::FileIdent> ident;
  std::string text;
};

// One directory's normalised vectors and the per-list score terms hold linear-algebra types;
// they are defined in engine/retrieval_matrix.hpp, which only the code doing the arithmetic
// includes, so that the rest of the engine compiles without the linear-algebra headers.
struct MatCacheRecord;
struct RankTerms;
using RowMatrix = packed_rows::RowMatrix;

// How one list of entries and its vectors fell into directory matrices, kept so that a later call
// with the very same entries and vectors skips the walk over the entries.
struct SimLayout {
  Identity<Json> entries;
  uint64_t vectors_serial = 0;  // of the vector map: the same serial, the same pairs
  size_t dim = 0;
  struct Group {
    std::string dir;
    std::shared_ptr<const MatCacheRecord> record;
    std::vector<uint32_t> pos;  // the position in `index` of each row's id
  };
  std::vector<Group> groups;
  std::vector<uint32_t> zero_pos;  // ids whose vector has another length: 0.0, written last
  std::shared_ptr<const IdIndex> index;
};

// One graph file as the graph cache saw it.
struct GraphFileIdent {
  std::string path;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  bool operator==(const GraphFileIdent&) const = default;
};

// A node name and the words in it.
using SeedName = std::pair<std::string, std::set<std::string>>;

// The fact graph of a root's memory sources.
struct GraphCacheRecord {
  std::vector<GraphFileIdent> ident;
  fact_links::EdgeList edges;  // every edge, ended ones included; never changed
  std::vector<SeedName> seeds;  // distinct names of current edges, in first-met order
};

// The co-retrieval lines of one assoc.jsonl, counted on demand.
struct AssocCacheRecord {
  files::FileIdent ident;
  fact_vault::AssocWindow window;
};

// Entry id -> the instant recency is measured from, in microseconds since the epoch (nullopt when
// the entry's timestamp does not read). Filled once per id and never refreshed. Lookups and
// stores take the lock once per batch, never while timestamps are parsed.
class EpochCache {
 public:
  using Epoch = std::optional<int64_t>;
  // The cached epoch of each id; nullopt for ids not cached yet.
  std::vector<std::optional<Epoch>> find_all(const std::vector<std::string_view>& ids) const;
  void store_all(const std::vector<std::pair<std::string, Epoch>>& epochs);
  std::optional<Epoch> get(std::string_view id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;  // guards map_; values are never changed once stored
  IdMap<Epoch> map_;
};

}  // namespace talvoreen::daemon
