#pragma once
// Values that the engine's retrieval hands around (similarity maps, loaded memory, candidates)
// and the immutable records of its caches, each stored whole behind a shared pointer.
#include <algorithm>
#include <atomic>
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

#include "common/digest.hpp"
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

  IdIndex() = default;
  // A copy is an index of its own that starts with the ids of the original at their places, with
  // room for more: copies are made to add ids.
  IdIndex(const IdIndex& other) : slots_(other.slots_), line_(next_line()), earlier_(lineage_of(other)) {
    ids_.reserve(other.ids_.size() + other.ids_.size() / 8 + 16);
    ids_.insert(ids_.end(), other.ids_.begin(), other.ids_.end());
  }
  IdIndex& operator=(const IdIndex& other) {
    if (this != &other) *this = IdIndex(other);
    return *this;
  }
  // A moved-from index starts a line of its own, as an empty one does.
  IdIndex(IdIndex&& other) noexcept
      : ids_(std::move(other.ids_)), slots_(std::move(other.slots_)), line_(other.line_),
        earlier_(std::move(other.earlier_)) {
    other.reset();
  }
  IdIndex& operator=(IdIndex&& other) noexcept {
    if (this != &other) {
      ids_ = std::move(other.ids_);
      slots_ = std::move(other.slots_);
      line_ = other.line_;
      earlier_ = std::move(other.earlier_);
      other.reset();
    }
    return *this;
  }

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

  // An index only ever adds ids after the ones it has, so what was known of the first `size` ids
  // of an index (known by its line) holds for this one when it is that index, or a copy of it
  // made when it had at least that many.
  uint64_t line() const { return line_; }
  bool keeps_places_of(uint64_t line, size_t size) const {
    if (line == line_) return size <= ids_.size();
    return std::any_of(earlier_.begin(), earlier_.end(),
                       [&](const auto& e) { return e.first == line && size <= e.second; });
  }

 private:
  static uint64_t next_line() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void reset() noexcept {
    ids_.clear();
    slots_.clear();
    earlier_.clear();
    line_ = next_line();
  }
  static std::vector<std::pair<uint64_t, size_t>> lineage_of(const IdIndex& other) {
    constexpr size_t kEarlierKept = 8;
    std::vector<std::pair<uint64_t, size_t>> out{{other.line_, other.ids_.size()}};
    for (const auto& e : other.earlier_) {
      if (out.size() == kEarlierKept) break;
      out.push_back(e);
    }
    return out;
  }

  // FNV-1a: ids are short, and this beats a general string hash on them.
  static size_t hash(std::string_view s) {
    const uint64_t h = digest::fnv1a64(s);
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
  uint64_t line_ = next_line();
  std::vector<std::pair<uint64_t, size_t>> earlier_;  // (line, size) of the indexes it was copied from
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
  // The index, copied first unless this map (or the map it was copied from, on the same thread)
  // made it and no other map shares it. An index handed in is never changed: another thread may
  // have read it just before letting it go, and a count of one read meanwhile orders nothing.
  IdIndex& own_index() {
    if (!index_) {
      index_ = std::make_shared<IdIndex>();
      made_here_ = true;
    } else if (!made_here_ || index_.use_count() > 1) {
      index_ = std::make_shared<IdIndex>(*index_);
      made_here_ = true;
    }
    return const_cast<IdIndex&>(*index_);  // made by make_shared above: never const
  }

  std::shared_ptr<const IdIndex> index_;
  std::vector<V> values_;
  bool made_here_ = false;  // index_ was made by own_index, not handed in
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

// One read of a memory directory's log: every entry, and the engine's list of the current ones.
struct LogView {
  fact_vault::EntryListPtr all;      // null when the log could not be read
  fact_vault::EntryListPtr current;  // never null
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

// Where each entry of a list was in an earlier list that shares most of its entries, in the same
// order: the position it had there, or kFresh for an entry new to it. Entries of the earlier
// list that no position names were dropped.
struct ListMatch {
  static constexpr uint32_t kFresh = UINT32_MAX;
  std::vector<uint32_t> from;  // by position in the new list
  size_t earlier_size = 0;
  size_t fresh = 0;  // positions new to the list

  // Whether the earlier list is the head of the new one, each entry in its place, and the rest
  // new or put in place of an entry of the same position.
  bool in_place() const {
    for (size_t i = 0; i < from.size(); ++i) {
      if (from[i] != kFresh && from[i] != i) return false;
    }
    return true;
  }
};

// Matches a list of `now_size` entries against one of `earlier_size`, where same(j, i) tells
// whether earlier entry j is new entry i. Most lists follow from an earlier one by entries
// appended, put in place of others, inserted in a run or dropped, so a walk in step finds the
// pairs; a list that shares too little (more than `max_fresh` new entries, or none of its first
// entries) gives nullopt.
template <class Same>
std::optional<ListMatch> match_lists(size_t earlier_size, size_t now_size, size_t max_fresh, Same&& same) {
  constexpr size_t kLookAhead = 8;   // entries dropped in one place that are still paired up
  constexpr size_t kFirstKept = 64;  // a list whose first entries are all new shares too little
  ListMatch m;
  m.earlier_size = earlier_size;
  m.from.resize(now_size, ListMatch::kFresh);
  size_t j = 0;
  for (size_t i = 0; i < now_size; ++i) {
    if (j < earlier_size && same(j, i)) {
      m.from[i] = static_cast<uint32_t>(j++);
      continue;
    }
    // In place of earlier entry j when the entries after both are one; after a few dropped ones
    // when one of them is this one; else new here.
    const bool replaces = j < earlier_size && (i + 1 == now_size ? j + 1 == earlier_size
                                                                  : j + 1 < earlier_size && same(j + 1, i + 1));
    bool found = false;
    for (size_t r = 1; !replaces && r <= kLookAhead && j + r < earlier_size; ++r) {
      if (same(j + r, i)) {
        j += r;
        m.from[i] = static_cast<uint32_t>(j++);
        found = true;
        break;
      }
    }
    if (found) continue;
    if (replaces) ++j;
    if (++m.fresh > max_fresh || (m.fresh > kFirstKept && m.fresh == i + 1)) return std::nullopt;
  }
  return m;
}

// The fewest new entries past which a list is built afresh rather than from an earlier one.
inline size_t max_fresh_for(size_t n) { return 64 + n / 4; }

// ---- the same list -----------------------------------------------------------------------------
//
// A record kept for one list of entries serves a later list by one of two notions, each stated
// below with what "same" means, what it lets a record reuse, and who relies on it. ListLineage
// knows the lists the engine made and how each follows from the one it replaced, by a lookup;
// ListIdentity knows the entry objects a record was made for, asks the lineage first, and else
// walks the entries (its Walk).

// The lists of entries the engine makes (a directory's list, another label's list of the same
// snapshot, the joined list of several directories), each given a serial as it is made.
// - Same: a list alive at a noted address is the list noted there, so a serial stands for one
//   list object, and with it for its entries (held by it, immutable) in their order.
// - Follows: a list noted with a parent was made from the list of that serial, and its match
//   tells how: each position that is not kFresh names the parent's position that holds the very
//   same entry object. However many positions are fresh, the match is noted.
// - Reuse: what ListIdentity reuses, without a walk. Noted by current_list, _current_cached and
//   _load_all; read by ListIdentity and by joined_match, which makes a joined list's match of
//   its parts' matches.
class ListLineage {
 public:
  struct Line {
    uint64_t serial = 0;
    uint64_t parent = 0;  // 0: none noted
    std::shared_ptr<const ListMatch> match;  // of the list against its parent
  };
  // The one registry of the process: serials are unique in it.
  static ListLineage& global() {
    static auto* const lineage = new ListLineage();  // never destroyed: threads use it at exit
    return *lineage;
  }
  // Gives `list` a serial of its own, and notes how it follows from the list of serial `parent`.
  uint64_t note(const fact_vault::EntryListPtr& list, uint64_t parent = 0,
                std::shared_ptr<const ListMatch> match = nullptr) {
    std::lock_guard lock(mu_);
    std::erase_if(lists_, [](const auto& item) { return item.second.first.expired(); });
    const uint64_t serial = ++last_;
    lists_.insert_or_assign(list.get(), std::pair(std::weak_ptr<const fact_vault::EntryList>(list),
                                                  Line{serial, match ? parent : 0, std::move(match)}));
    return serial;
  }
  // What was noted of the list at this address, while it is the list noted there.
  std::optional<Line> of(const fact_vault::EntryList& list) const {
    std::lock_guard lock(mu_);
    const auto it = lists_.find(&list);
    if (it == lists_.end() || it->second.first.expired()) return std::nullopt;
    // Alive, at this address: the very list.
    return it->second.second;
  }

 private:
  mutable std::mutex mu_;  // guards lists_ and last_
  std::unordered_map<const fact_vault::EntryList*,
                     std::pair<std::weak_ptr<const fact_vault::EntryList>, Line>>
      lists_;
  uint64_t last_ = 0;
};

// The entry objects a kept record was made for, position by position, without keeping them alive.
// - Same: position i holds the very object recorded there: the same address, while the owner it
//   had then is alive (an owner that still holds its object cannot have let it go for another to
//   take its place). Owners are kept once per run of entries that share one: the entries of a
//   loaded list share a few.
// - Reuse: what was computed from the entries' contents (immutable snapshots) and directories
//   (an entry object is read from one directory's log), by position. Not their scope labels: two
//   labels' lists of one snapshot hold the same objects under owners of their own. Nor anything
//   beside the entries (vector maps, files): each record checks those itself.
// - Used by every record kept by list (vectors, similarity layouts, score terms, word index, id
//   positions, briefing index) through kept_for and kept_near, and by SimPositions.
class ListIdentity {
 public:
  ListIdentity() = default;
  explicit ListIdentity(const fact_vault::EntryList& entries) {
    raw_.reserve(entries.size());
    for (const fact_vault::EntryPtr& p : entries) add(p);
    if (const auto line = ListLineage::global().of(entries)) serial_ = line->serial;
  }
  // Whether `entries` are the very objects recorded, in the same order.
  bool same(const fact_vault::EntryList& entries) const {
    if (entries.size() != raw_.size()) return false;
    if (is_noted_list(entries)) return true;
    Walk walk(*this);
    size_t i = 0;
    for (const fact_vault::EntryPtr& p : entries) {
      if (!walk.same(i++, p)) return false;
    }
    return true;
  }
  // How `entries` follow from the objects recorded (see match_lists); null when they share too
  // little.
  std::shared_ptr<const ListMatch> match(const fact_vault::EntryList& entries) const {
    if (auto noted = noted_match(entries)) return noted;
    Walk walk(*this);
    auto m = match_lists(raw_.size(), entries.size(), max_fresh_for(entries.size()),
                         [&](size_t j, size_t i) { return walk.same(j, entries[i]); });
    return m ? std::make_shared<const ListMatch>(std::move(*m)) : nullptr;
  }
  // False once any object has been let go: no later list can be the same.
  bool alive() const {
    return std::none_of(owners_.begin(), owners_.end(), [](const auto& w) { return w.second.expired(); });
  }
  const Json* first() const { return raw_.empty() ? nullptr : raw_.front(); }
  size_t size() const { return raw_.size(); }

 private:
  using Owner = std::weak_ptr<const Json>;

  void add(const fact_vault::EntryPtr& p) {
    if (owners_.empty() || !same_owner(owners_.back().second, p)) owners_.emplace_back(raw_.size(), p);
    raw_.push_back(p.get());
  }
  static bool same_owner(const Owner& w, const fact_vault::EntryPtr& p) {
    return !w.owner_before(p) && !p.owner_before(w);
  }
  // `entries` are the noted list this identity was taken of (see ListLineage: Same).
  bool is_noted_list(const fact_vault::EntryList& entries) const {
    if (serial_ == 0) return false;
    const auto line = ListLineage::global().of(entries);
    return line && line->serial == serial_;
  }
  // How `entries` follow from the list this identity was taken of, when the lineage noted them
  // as made from it (see ListLineage: Follows); else null.
  std::shared_ptr<const ListMatch> noted_match(const fact_vault::EntryList& entries) const {
    if (serial_ == 0) return nullptr;
    const auto line = ListLineage::global().of(entries);
    if (!line || line->parent != serial_ || !line->match || line->match->earlier_size != raw_.size()) return nullptr;
    return line->match;
  }

  // The test of Same for positions taken mostly in ascending order, as same() and match() take
  // them. It answers as the test of each position on its own would, but looks at a run's owner
  // once, as the walk enters the run: the caller holds the list it walks, so an object of the
  // run that was alive at its recorded address when the owner was seen alive is, while the
  // caller's list has an object at that address, that very object.
  class Walk {
   public:
    explicit Walk(const ListIdentity& id) : id_(id) {}
    bool same(size_t i, const fact_vault::EntryPtr& p) {
      if (id_.raw_[i] != p.get()) return false;
      if (p == nullptr) return true;
      const auto& runs = id_.owners_;
      if (i < runs[run_].first || (run_ + 1 < runs.size() && i >= runs[run_ + 1].first)) {
        run_ = static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), i,
                                                    [](size_t at, const auto& r) { return at < r.first; }) -
                                   runs.begin() - 1);
        alive_ = !runs[run_].second.expired();
      } else if (!checked_) {
        alive_ = !runs[run_].second.expired();
      }
      checked_ = true;
      return alive_;
    }

   private:
    const ListIdentity& id_;
    size_t run_ = 0;
    bool checked_ = false;
    bool alive_ = false;
  };

  std::vector<const Json*> raw_;
  std::vector<std::pair<size_t, Owner>> owners_;  // (first position, owner) per run
  uint64_t serial_ = 0;  // of the list it was taken of, when the engine noted it (ListLineage)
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

// A kept record and how a list follows from the list it was made for.
template <class Record>
struct NearRecord {
  std::shared_ptr<const Record> record;
  std::shared_ptr<const ListMatch> match;
};

// The kept record of an earlier list that `entries` mostly share (see match_lists), tried first
// under the list's first entry and then among the others; nullopt when none is near.
template <class Record>
std::optional<NearRecord<Record>> kept_near(const KeptByList<Record>& kept, const fact_vault::EntryList& entries) {
  if (entries.empty()) return std::nullopt;
  const auto first = kept.get(entries.front().get());
  if (first) {
    if (auto m = (*first)->entries.match(entries)) return NearRecord<Record>{*first, std::move(m)};
  }
  for (const auto& [key, rec] : kept.copy()) {
    if (first && rec == *first) continue;
    if (auto m = rec->entries.match(entries)) return NearRecord<Record>{rec, std::move(m)};
  }
  return std::nullopt;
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
// each store is still the same snapshot. A store's own map handed out whole may hold vectors of
// entries the list does not have.
struct VectorsRecord {
  static constexpr uint32_t kNoRow = UINT32_MAX;
  ListIdentity entries;
  size_t dim = 0;
  std::vector<std::pair<std::string, std::weak_ptr<const embedding_shelf::VectorMap>>> stores;
  std::shared_ptr<const embedding_shelf::VectorMap> vecs;
  // When `vecs` is the one store's own map: by entry position, the place of its vector there
  // (kNoRow for an entry without an id); else empty.
  std::vector<uint32_t> rows;
  size_t length = 0;  // the one length of every vector it holds; 0 when they differ or there are none

  // Whether the vectors asked for with `wanted` (0: any length) are these: they are, for any
  // length every one of them has.
  bool serves(size_t wanted) const { return wanted == dim || (length != 0 && (wanted == 0 || wanted == length)); }
};

// One memory directory's current entries: the store's own, in lists that tell the directory and
// a scope label beside them (entry_origin), one list per label asked for, never empty.
struct EntriesCacheRecord {
  std::optional<files::FileIdent> ident;  // of memory.jsonl when it was read
  fact_vault::EntryListPtr source;        // the store's entries the lists were made of
  std::vector<bool> live;                 // by position in `source`: whether it is current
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
  static constexpr uint32_t kZero = UINT32_MAX - 1;  // a vector of another length
  static constexpr uint32_t kNone = UINT32_MAX;      // no vector, or no id
  ListIdentity entries;
  uint64_t vectors_serial = 0;  // of the vector map: the same serial, the same pairs
  size_t vectors_size = 0;
  size_t dim = 0;
  struct Group {
    std::string dir;
    std::shared_ptr<const MatCacheRecord> record;
    std::vector<uint32_t> pos;  // the position in `index` of each row's id
    double mtime = 0.0;         // of the directory's vector file when the rows were known to hold
  };
  std::vector<Group> groups;
  std::vector<uint32_t> zero_pos;  // ids whose vector has another length: 0.0, written last
  std::shared_ptr<const IdIndex> index;
  // By entry position: its group (or kZero, kNone) and the position of its id in `index`.
  std::vector<uint32_t> entry_group, entry_slot;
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
