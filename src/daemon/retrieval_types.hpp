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

// Entry id -> similarity from 0.0 to 1.0. Remembers the order in which ids were first set, which
// breaks ties among the seeds of the co-retrieval boost.
class SimMap {
 public:
  std::optional<double> get(std::string_view id) const {
    const auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }
  double value_or(std::string_view id, double fallback) const { return get(id).value_or(fallback); }
  bool contains(std::string_view id) const { return map_.find(id) != map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_t n) { map_.reserve(n); }

  // Sets the id's value; an id set for the first time goes last in the order.
  void set(std::string_view id, double value) {
    const auto it = map_.find(id);
    if (it != map_.end()) {
      it->second.value = value;
      return;
    }
    map_.emplace(std::string(id), Slot{value, map_.size()});
  }

  // (id, value) in the order ids were first set.
  std::vector<std::pair<std::string, double>> in_order() const {
    std::vector<std::pair<std::string, double>> out(map_.size());
    for (const auto& [id, slot] : map_) out[slot.order] = {id, slot.value};
    return out;
  }
  // The same values as the scoring module takes them.
  scoring::SemanticById as_semantic() const {
    scoring::SemanticById out;
    out.reserve(map_.size());
    for (const auto& [id, slot] : map_) out.emplace(id, slot.value);
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Slot {
    double value;
    size_t order;
  };
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> map_;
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;  // guards map_; values are never changed once stored
  std::unordered_map<std::string, Epoch, Hash, std::equal_to<>> map_;
};

}  // namespace talvoreen::daemon
