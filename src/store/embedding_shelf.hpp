#pragma once
// The embedding store of a memory directory: one float32 vector per entry id, kept in a raw
// little-endian vector file beside a list of ids, loaded through a process-wide memo that holds
// each read's vectors once, packed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

namespace talvoreen::packed_rows {
class PackedRows;
}  // namespace talvoreen::packed_rows

namespace talvoreen::embedding_shelf {

// One stored vector: its float32 values in record order.
using Vector = std::vector<float>;

// Where one stored vector is held: a row of a packed block (vectors read from the store), or a
// vector of its own (one computed, or appended here).
struct VecRef {
  std::shared_ptr<const packed_rows::PackedRows> block;
  uint32_t row = 0;
  std::shared_ptr<const Vector> own;

  size_t size() const;
  // The stored floats, rebuilt bit for bit from a packed row.
  Vector values() const;
  bool operator==(const VecRef&) const = default;
};

// Entry id -> vector, iterated in the order in which each id first occurred. Setting an id that
// is present replaces its vector and keeps its position. Vectors are held by shared pointers (a
// packed block, or one vector each) so that copying a map (which appends and removals do instead
// of changing a shared one) copies no vector data.
class VectorMap {
 public:
  using Item = std::pair<std::string, VecRef>;
  using const_iterator = std::vector<Item>::const_iterator;

  VectorMap() = default;
  VectorMap(const VectorMap&) = default;
  // A copy with room for `more` ids, so that setting them moves no pair.
  VectorMap(const VectorMap& other, size_t more);
  VectorMap& operator=(const VectorMap&) = default;
  VectorMap(VectorMap&& other) noexcept;
  VectorMap& operator=(VectorMap&& other) noexcept;

  // The stored floats of the id, a copy (rebuilt when packed); nullopt when absent.
  std::optional<Vector> find(std::string_view id) const;
  // Where the id's vector is held, for a caller that passes it on without its floats; null when
  // absent. Valid while the map is.
  const VecRef* ref(std::string_view id) const;
  bool contains(std::string_view id) const { return ref(id) != nullptr; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  void set(std::string id, VecRef vec);
  void set(std::string id, std::shared_ptr<const Vector> vec) { set(std::move(id), VecRef{{}, 0, std::move(vec)}); }
  void set(std::string id, Vector vec) { set(std::move(id), std::make_shared<const Vector>(std::move(vec))); }
  // Replaces the vector of the item at `pos` of the iteration order (below size()); its id stays.
  void set_at(size_t pos, VecRef vec);
  // Removes the id; false when it was not there.
  bool erase(std::string_view id);
  void reserve(size_t n);

  // Taken afresh by every change: maps of one serial hold the very same pairs (a copy keeps its
  // original's serial until either changes), so a cache can know a map again without a walk.
  uint64_t serial() const { return serial_; }

  // Where the id stands in the iteration order; npos when it is absent.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t position(std::string_view id) const;
  const std::string& id_at(size_t pos) const { return items_[pos].first; }

  // The block whose row i holds item i, for every item, when the map is known to be one whole
  // block so (as a store's map is); else null. Any change forgets it.
  const std::shared_ptr<const packed_rows::PackedRows>& whole_block() const { return whole_block_; }
  // Records that item i is row i of `block` for every item; the caller has made it so.
  void packed_in(std::shared_ptr<const packed_rows::PackedRows> block) { whole_block_ = std::move(block); }
  // Makes item i row i of `block` for every item (which has that many rows, the same floats).
  void pack_all_in(std::shared_ptr<const packed_rows::PackedRows> block);
  // The pairs of `earlier` followed by the ids `more` (new to it, distinct), item i being row i of
  // `block`, which holds the vectors of `earlier` and then those of `more`.
  static VectorMap packed_after(const VectorMap& earlier, std::vector<std::string> more,
                                std::shared_ptr<const packed_rows::PackedRows> block);

  // Whether every pair of an earlier map, known by its serial and size, is still here at the same
  // place with the same floats: this map is that one, or was made from it by appending ids new to
  // it (see grew_from). A cache made for the earlier map then holds for these pairs.
  bool keeps_places_of(uint64_t serial, size_t size) const;
  // Records that this map is `earlier` with ids new to it appended, and nothing else changed but
  // where the same floats are held; the caller has made it so. Any other change forgets it.
  void grew_from(const VectorMap& earlier);

 private:
  static uint64_t next_serial();
  // A new serial, with what was known of the pairs forgotten.
  void changed() noexcept;
  void forget_all() noexcept;
  // Where `id` sits in the slots, or the free slot where it would go.
  size_t slot_of(std::string_view id) const;
  void rehash(size_t at_least);

  std::vector<Item> items_;
  // Open addressing over the items' own ids: each slot an item's position plus one (0: free), a
  // power of two in number, at most half of them taken. No id is held twice.
  std::vector<uint32_t> slots_;
  uint64_t serial_ = next_serial();
  std::shared_ptr<const packed_rows::PackedRows> whole_block_;
  std::vector<std::pair<uint64_t, size_t>> grown_from_;  // (serial, size) of earlier maps, latest first
};

// Loaded maps are shared immutable snapshots: every caller of a memo hit gets the same object,
// and writers install a new snapshot instead of changing one that others may be reading.
using SharedMap = std::shared_ptr<const VectorMap>;

// Validity key of a store: modification time (ns) and size of the vector file, then of the ids
// file. The meta file is not part of it.
struct EmbedIdent {
  int64_t vec_mtime_ns = 0;
  int64_t vec_size = 0;
  int64_t ids_mtime_ns = 0;
  int64_t ids_size = 0;
  bool operator==(const EmbedIdent&) const = default;
};

// (entry id, vector) pairs as the embedding server hands them over.
using IdVectors = std::vector<std::pair<std::string, std::vector<double>>>;

// Most directories the memo keeps; storing one more evicts the earliest stored.
inline constexpr size_t EMBED_MEMO_LIMIT = 9;

// Paths of the store's files; they only join, they neither create nor test anything.
std::string _embed_cache_path(std::string_view scope_dir);  // "embeddings.f32"
std::string _embed_ids_path(std::string_view scope_dir);    // "embeddings.ids"
std::string _embed_meta_path(std::string_view scope_dir);   // "embeddings.meta.json"

// The stored dimension, 0 when the meta file is missing, unreadable, not JSON, has no "dim" or a
// "dim" text that is no integer. Throws TypeError when the top-level value is no object or
// "dim" is null, a list or a map.
int64_t _embed_dim(const std::string& scope_dir);

// The validity key, or nullopt when either data file cannot be examined.
std::optional<EmbedIdent> _embed_ident(const std::string& scope_dir);

// The map of the directory's store. Missing or unreadable files give an empty map. Throws
// DecodeError when the ids file is not valid UTF-8, TypeError for a malformed meta file, and
// whatever the conversion of an older one-file store throws. Only whole records paired with
// whole id lines are read.
SharedMap _load_embed_cache(const std::string& scope_dir);

// Appends the pairs to the store, creating the directory when needed. Throws ValueError before
// writing anything when an id or a vector cannot be stored (empty, blank or padded id, a line
// break or invalid UTF-8 in an id, an empty vector, vectors of different lengths in one call, a
// finite value outside the float32 range), and std::system_error when the directory or the meta
// file cannot be written, nor the store locked, nor its data files appended to (they are left in
// step). Vectors whose length differs from the stored dimension start the store afresh with the
// new dimension. With `still_present`, only the pairs whose id it accepts are appended,
// asked under the store's locks: a removal (which takes them too) that ran while the vectors were
// computed is never undone by their append. With `once`, a pair whose id the store already holds
// with a vector of this length, or that came earlier in this call, is left out, as found under
// the store's locks: writers that computed the same missing vector at once store it once.
// Without it a later pair of a stored id is appended, and wins when the store is read.
// Concurrent appends to one store are written together by one of their callers, so
// `still_present` may run on another caller's thread while the store's locks are held: it must
// take no lock that an appending caller may hold.
void _append_embed_vectors(const std::string& scope_dir, const IdVectors& id_vecs,
                           const std::function<bool(const std::string& id)>& still_present = {},
                           bool once = false);

// Rewrites the store without `entry_id` through "embeddings.f32.tmp" and "embeddings.ids.tmp"
// and drops the directory's memo entry. An id that is not stored changes nothing; file-system
// errors end it quietly.
void _remove_embed_vector(const std::string& scope_dir, const std::string& entry_id);
// The same for every id of `entry_ids`, in one rewrite.
void _remove_embed_vectors(const std::string& scope_dir, const std::unordered_set<std::string>& entry_ids);

// Deletes the store's files (the vector file, the ids file and the meta file, in that order)
// under the store's locks, so that no append or removal runs between the deletions; path
// migration does this when the entries the vectors were computed from changed. Returns the names
// of the files deleted. Throws std::system_error when one cannot be deleted (those before it
// stay deleted).
std::vector<std::string> _delete_embed_store(const std::string& scope_dir);

// Converts an older "embeddings.jsonl" into the binary store once, deletes it and logs
// "migrated N cached vectors to binary store". Does nothing when the vector file exists.
void _migrate_legacy_embed_cache(const std::string& scope_dir);

// Read-only views of the memo, for inspection: the cached entry of a directory, and the cached
// directories from the earliest stored to the latest.
struct MemoEntry {
  EmbedIdent key;
  SharedMap map;
};
std::optional<MemoEntry> _embed_memo_lookup(const std::string& scope_dir);
std::vector<std::string> _embed_memo_dirs();

}  // namespace talvoreen::embedding_shelf
