#pragma once
// Values that the engine's retrieval hands around (similarity maps, loaded memory, candidates)
// and the immutable records of its caches, each stored whole behind a shared pointer.
#include <Eigen/Core>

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
#include "journal/fact_links.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

// A map from entry id to a value that keeps its ids in the order they were first set: the items
// sit in one vector and an open-addressing table of positions finds them, so filling it costs no
// allocation per id and no pointer chasing per lookup.
template <class V>
class IdMap {
 public:
  using Item = std::pair<std::string, V>;

  const V* find(std::string_view id) const {
    if (slots_.empty()) return nullptr;
    for (size_t s = hash(id) & mask(); slots_[s] != 0; s = (s + 1) & mask()) {
      const Item& item = items_[slots_[s] - 1];
      if (item.first == id) return &item.second;
    }
    return nullptr;
  }
  V* find(std::string_view id) { return const_cast<V*>(std::as_const(*this).find(id)); }
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Items in the order their ids were first set.
  const std::vector<Item>& items() const { return items_; }

  void reserve(size_t n) {
    items_.reserve(n);
    if (2 * n > slots_.size()) rehash(2 * n);
  }
  // The value of the item at `pos` in first-set order.
  V& value_at(size_t pos) { return items_[pos].second; }
  // The position of the id in first-set order, the id going last when it is new.
  size_t position(std::string_view id) {
    if (2 * (items_.size() + 1) > slots_.size()) rehash(2 * (items_.size() + 1));
    size_t s = hash(id) & mask();
    for (; slots_[s] != 0; s = (s + 1) & mask()) {
      if (items_[slots_[s] - 1].first == id) return slots_[s] - 1;
    }
    items_.emplace_back(std::string(id), V{});
    slots_[s] = static_cast<uint32_t>(items_.size());
    return items_.size() - 1;
  }
  // Sets the id's value; an id set for the first time goes last.
  void set(std::string_view id, V value) { value_at(position(id)) = std::move(value); }

 private:
  // FNV-1a: ids are short, and this beats a general string hash on them.
  static size_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  size_t mask() const { return slots_.size() - 1; }
  void place(size_t index) {
    size_t s = hash(items_[index].first) & mask();
    while (slots_[s] != 0) s = (s + 1) & mask();
    slots_[s] = static_cast<uint32_t>(index + 1);
  }
  void rehash(size_t at_least) {
    size_t n = 16;
    while (n < at_least) n *= 2;
    slots_.assign(n, 0);
    for (size_t i = 0; i < items_.size(); ++i) place(i);
  }

  std::vector<Item> items_;
  std::vector<uint32_t> slots_;  // 0: free, else position in items_ plus one
};

// Entry id -> similarity from 0.0 to 1.0. The order in which ids were first set breaks ties
// among the seeds of the co-retrieval boost.
class SimMap : public IdMap<double> {
 public:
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
    for (const auto& [id, v] : items()) out.emplace(id, v);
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

// One memory directory's current entries, tagged with `_scope` and `_dir`.
struct EntriesCacheRecord {
  std::optional<files::FileIdent> ident;  // of memory.jsonl when it was read
  std::string scope;
  fact_vault::EntryList sources;      // the store's snapshots the entries were copied from
  fact_vault::EntryListPtr entries;   // tagged copies, one per source, same order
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

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// One directory's normalised vectors: row i belongs to ids[i].
struct MatCacheRecord {
  double mtime = 0.0;  // of embeddings.f32 in seconds; 0.0 when it cannot be examined
  std::vector<std::string> ids;
  RowMatrix matrix;
  // The ids once each, in row order, and the position of each row's id there: a similarity map
  // of this group is a copy of `sims` with the values written by position, without hashing.
  SimMap sims;
  std::vector<uint32_t> row_pos;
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

// The pair counts of one assoc.jsonl.
struct AssocCacheRecord {
  files::FileIdent ident;
  fact_vault::PairCounts counts;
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
