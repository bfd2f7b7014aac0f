// MemoryEngine: similarity of a query vector to many entries (one matrix-vector product per
// memory directory over a cached, row-normalised matrix) and the hybrid ranking with whole arrays.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "common/arith.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/entry_origin.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval_matrix.hpp"
#include "engine/row_product.hpp"
#include "models/model_runtime.hpp"
#include "store/embedding_shelf.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// Up to this many entries rank_entries ranks them; above it the arrays are worth building.
constexpr size_t kRankArrayThreshold = 255;

using embedding_shelf::VectorMap;

std::string_view id_of(const Json& entry) {
  const Json& id = json::get(entry, "id");
  return id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : std::string_view();
}

// Finds the vectors of entries walked in order. A vector map built from the same entries holds
// them in that order, so the next item is tried before the map's index.
class VectorWalk {
 public:
  explicit VectorWalk(const VectorMap& vecs) : vecs_(vecs), next_(vecs.begin()) {}
  const embedding_shelf::VecRef* find(std::string_view id) {
    if (next_ != vecs_.end() && next_->first == id) return &(next_++)->second;
    return vecs_.ref(id);
  }

 private:
  const VectorMap& vecs_;
  VectorMap::const_iterator next_;
};

// Seconds since the epoch of the file's modification; 0.0 when it cannot be examined.
double mtime_seconds(const std::string& path) {
  const auto id = files::confined::ident(path);
  return id ? static_cast<double>(id->mtime_ns) / 1e9 : 0.0;
}

// The time a directory's matrix is known by: of its vector file; 0.0 for entries without one.
double dir_mtime(std::string_view d) {
  return d.empty() ? 0.0 : mtime_seconds(embedding_shelf::_embed_cache_path(d));
}

// The ids of one directory with a vector of the query's length, in entry order.
struct DirGroup {
  std::string_view dir;
  std::vector<std::string_view> ids;
};

bool same_ids(const std::vector<std::string>& cached, const std::vector<std::string_view>& ids) {
  return std::equal(cached.begin(), cached.end(), ids.begin(), ids.end());
}

// A packed block that holds the vectors of some ids: row i of theirs is its row rows[i] (rows
// empty: its rows are exactly theirs, in order). A map's whole block is known by the map.
struct BlockPick {
  std::shared_ptr<const packed_rows::PackedRows> block;
  std::vector<uint32_t> rows;
  uint64_t map_serial = 0;
  size_t map_size = 0;
};

// Whether a store's whole block of `rows` rows holds too many vectors of other entries for `n`
// ids to take their product from it: past about as many again, they take a matrix of their own.
bool too_sparse(size_t rows, size_t n) {
  constexpr size_t kOtherRowsFree = 1024;
  return rows > 2 * n + kOtherRowsFree;
}

// The packed block that holds the vectors of `ids`; nullopt when none holds them all.
std::optional<BlockPick> block_of(const std::vector<std::string_view>& ids, const VectorMap& vecs) {
  // A map that is one whole block holds each item at its row: an id's place is its row.
  if (const auto& whole = vecs.whole_block()) {
    BlockPick pick{whole, {}, vecs.serial(), vecs.size()};
    bool in_order = whole->rows() == ids.size();
    for (size_t i = 0; in_order && i < ids.size(); ++i) in_order = vecs.id_at(i) == ids[i];
    if (in_order) return pick;
    if (too_sparse(whole->rows(), ids.size())) return std::nullopt;
    pick.rows.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const size_t at = vecs.position(ids[i]);
      if (at == VectorMap::npos) return std::nullopt;
      pick.rows[i] = static_cast<uint32_t>(at);
    }
    return pick;
  }
  const auto& block = vecs.ref(ids.front())->block;
  if (!block || block->rows() != ids.size()) return std::nullopt;
  for (size_t i = 0; i < ids.size(); ++i) {
    const embedding_shelf::VecRef* r = vecs.ref(ids[i]);
    if (r->block != block || r->row != i) return std::nullopt;
  }
  return BlockPick{block, {}, 0, 0};
}

// `pick` is block_of(ids, vecs).
std::shared_ptr<const MatCacheRecord> build_matrix(double mtime,
                                                   const std::vector<std::string_view>& ids,
                                                   const VectorMap& vecs, std::optional<BlockPick> pick) {
  auto rec = std::make_shared<MatCacheRecord>();
  rec->mtime = mtime;
  rec->ids.assign(ids.begin(), ids.end());
  // The store normalised these very rows at these very places: its block is the matrix.
  if (pick) {
    rec->block = std::move(pick->block);
    rec->block_rows = std::move(pick->rows);
    rec->map_serial = pick->map_serial;
    rec->map_size = pick->map_size;
    return rec;
  }
  const size_t dim = vecs.ref(ids.front())->size();
  RowMatrix& matrix = rec->own;
  matrix.resize(static_cast<Eigen::Index>(ids.size()), static_cast<Eigen::Index>(dim));
  for (size_t i = 0; i < ids.size(); ++i) {
    const embedding_shelf::Vector v = vecs.ref(ids[i])->values();
    matrix.row(static_cast<Eigen::Index>(i)) =
        Eigen::Map<const Eigen::RowVectorXf>(v.data(), static_cast<Eigen::Index>(dim));
  }
  packed_rows::normalise_rows(matrix);
  return rec;
}

// The directory's cached record when it fits, else a new one, stored.
std::shared_ptr<const MatCacheRecord> dir_record(
    LockedMap<std::string, std::shared_ptr<const MatCacheRecord>>& cache, const std::string& d,
    const std::vector<std::string_view>& ids, const VectorMap& vecs) {
  const double mt = dir_mtime(d);
  const Eigen::Index dim = static_cast<Eigen::Index>(vecs.ref(ids.front())->size());
  auto pick = block_of(ids, vecs);
  if (const auto hit = cache.get(d)) {
    const MatCacheRecord& rec = **hit;
    // A matrix of its own gives way to the store's block once the store holds these vectors so.
    if (rec.mtime == mt && rec.matrix().cols() == dim && same_ids(rec.ids, ids) &&
        (!pick || (rec.block == pick->block && rec.block_rows == pick->rows))) {
      return *hit;
    }
  }
  auto rec = build_matrix(mt, ids, vecs, std::move(pick));
  cache.put(d, rec);
  return rec;
}

double clamped(float v) { return v > 0.0f ? static_cast<double>(v) : 0.0; }  // NaN gives 0.0 too

// The kept layout of exactly these entries and vectors (the same objects, in the same order) for
// a query of length `dim`, while no directory's vector file has changed; else null.
std::shared_ptr<const SimLayout> kept_layout(const KeptByList<SimLayout>& kept,
                                             const fact_vault::EntryList& entries,
                                             const VectorMap& vecs, size_t dim) {
  auto hit = kept_for(kept, entries);
  if (!hit) return nullptr;
  const SimLayout& l = *hit;
  if (l.dim != dim || l.vectors_serial != vecs.serial()) return nullptr;
  for (const auto& g : l.groups) {
    if (dir_mtime(g.dir) != g.mtime) return nullptr;
  }
  return hit;
}

// Where the rows of `earlier` and then the vectors of `more` lie in the whole block of `vecs`,
// when `earlier` took its rows from the whole block of a map that `vecs` grew from: only the new
// ids are looked up. nullopt otherwise.
std::optional<BlockPick> grown_pick(const MatCacheRecord& earlier, const std::vector<std::string_view>& more,
                                    const VectorMap& vecs) {
  const auto& whole = vecs.whole_block();
  if (!earlier.block || earlier.map_serial == 0 || !whole ||
      !vecs.keeps_places_of(earlier.map_serial, earlier.map_size)) {
    return std::nullopt;
  }
  const size_t kept = earlier.ids.size();
  const size_t n = kept + more.size();
  if (too_sparse(whole->rows(), n)) return std::nullopt;
  BlockPick pick{whole, {}, vecs.serial(), vecs.size()};
  std::vector<uint32_t> placed;
  placed.reserve(more.size());
  bool in_order = !earlier.gathered() && whole->rows() == n;
  for (size_t k = 0; k < more.size(); ++k) {
    const size_t at = vecs.position(more[k]);
    if (at == VectorMap::npos) return std::nullopt;
    in_order = in_order && at == kept + k;
    placed.push_back(static_cast<uint32_t>(at));
  }
  if (in_order) return pick;
  pick.rows.reserve(n);
  for (size_t i = 0; i < kept; ++i) pick.rows.push_back(static_cast<uint32_t>(earlier.row_at(i)));
  pick.rows.insert(pick.rows.end(), placed.begin(), placed.end());
  return pick;
}

// The record of a directory's rows `earlier` followed by the vectors of `more` (new ids of the
// directory, all of one length with the others), stored as the directory's record.
std::shared_ptr<const MatCacheRecord> grown_record(LockedMap<std::string, std::shared_ptr<const MatCacheRecord>>& cache,
                                                   const std::string& d, const MatCacheRecord& earlier,
                                                   const std::vector<std::string_view>& more, const VectorMap& vecs) {
  std::vector<std::string_view> ids;
  ids.reserve(earlier.ids.size() + more.size());
  ids.insert(ids.end(), earlier.ids.begin(), earlier.ids.end());
  ids.insert(ids.end(), more.begin(), more.end());
  const double mt = dir_mtime(d);
  std::shared_ptr<const MatCacheRecord> rec;
  if (auto grown = grown_pick(earlier, more, vecs)) {
    rec = build_matrix(mt, ids, vecs, std::move(grown));
  } else if (auto pick = block_of(ids, vecs)) {
    rec = build_matrix(mt, ids, vecs, std::move(pick));
  } else {
    // The rows so far are the floats the vectors of these ids give: taken as they are.
    auto own = std::make_shared<MatCacheRecord>();
    own->mtime = mt;
    own->ids.assign(ids.begin(), ids.end());
    const auto rows = earlier.matrix();
    const auto dim = rows.cols();
    const auto kept = static_cast<Eigen::Index>(earlier.ids.size());
    own->own.resize(static_cast<Eigen::Index>(ids.size()), dim);
    if (earlier.gathered()) {
      for (Eigen::Index i = 0; i < kept; ++i) own->own.row(i) = rows.row(static_cast<Eigen::Index>(earlier.row_at(static_cast<size_t>(i))));
    } else {
      own->own.topRows(kept) = rows.topRows(kept);
    }
    RowMatrix tail(static_cast<Eigen::Index>(more.size()), dim);
    for (size_t i = 0; i < more.size(); ++i) {
      const embedding_shelf::Vector v = vecs.ref(more[i])->values();
      tail.row(static_cast<Eigen::Index>(i)) = Eigen::Map<const Eigen::RowVectorXf>(v.data(), dim);
    }
    packed_rows::normalise_rows(tail);
    own->own.bottomRows(tail.rows()) = tail;
    rec = std::move(own);
  }
  cache.put(d, rec);
  return rec;
}

// Records what a layout was made for: the very entries, and the vectors' map and length.
void set_made_for(SimLayout& l, const fact_vault::EntryList& entries, const VectorMap& vecs, size_t dim) {
  l.entries = ListIdentity(entries);
  l.dim = dim;
  l.vectors_serial = vecs.serial();
  l.vectors_size = vecs.size();
}

// ---- a layout grown from an earlier one ----
//
// A list that mostly shares the entries of an earlier one takes that one's layout when a layout
// built afresh would be the earlier one with the ids new to it at the end of its last group.
// grown_layout matches the list to the earlier layout, then takes the entries in order, each in
// two steps (place: its earlier place, else its vector's group and its id's slot; then a check
// that its row comes where a layout built afresh puts it), checks that every row came, and fills
// in the groups (fill_grown). Any step that refuses leaves the layout to be built afresh.

// Where an entry sits in a layout: its group (or kZero, kNone) and its id's position in the index.
struct LayoutPlace {
  uint32_t group = SimLayout::kNone;
  uint32_t slot = SimLayout::kNone;
};

// Whether the layout `old`, kept for an earlier list, can take a list with vectors `vecs` for a
// query of length `dim`: the vectors of its ids are still in place there.
bool can_grow(const SimLayout& old, const VectorMap& vecs, size_t dim) {
  return old.dim == dim && !old.groups.empty() && old.entry_slot.size() == old.entries.size() &&
         vecs.keeps_places_of(old.vectors_serial, old.vectors_size);
}

// The entries of a list taken into the earlier layout one by one, in list order.
class LayoutGrowth {
 public:
  LayoutGrowth(const SimLayout& old, const VectorMap& vecs, size_t dim)
      : old_(old), vecs_(vecs), dim_(dim), last_(static_cast<uint32_t>(old.groups.size() - 1)),
        old_ids_(old.index->size()), next_row_(old.groups.size(), 0) {}

  // The place of an entry whose position in the earlier list is `from` (kFresh: none there).
  // An entry kept with a vector keeps its place; one kept without may have a vector now. nullopt
  // when the earlier layout has no place for it.
  std::optional<LayoutPlace> place(uint32_t from, const fact_vault::EntryPtr& entry) {
    if (from != ListMatch::kFresh && old_.entry_group[from] != SimLayout::kNone) {
      return LayoutPlace{old_.entry_group[from], old_.entry_slot[from]};
    }
    const std::string_view id = id_of(*entry);
    const embedding_shelf::VecRef* v = id.empty() ? nullptr : vecs_.ref(id);
    if (v == nullptr) return LayoutPlace{};  // no vector: no row
    const std::optional<uint32_t> group = group_of(*v, entry);
    if (!group) return std::nullopt;
    const std::optional<uint32_t> slot = slot_of(*group, id);
    if (!slot) return std::nullopt;
    return LayoutPlace{*group, *slot};
  }

  // Whether the row of `p` is the next a layout built afresh gives its group: each group's rows
  // in order, the new ids last, and the zeros in their order.
  bool comes_next(LayoutPlace p) {
    if (p.group == SimLayout::kNone) return true;
    if (p.group == SimLayout::kZero) {
      return next_zero_ < old_.zero_pos.size() && old_.zero_pos[next_zero_++] == p.slot;
    }
    const auto& pos = old_.groups[p.group].pos;
    const size_t k = next_row_[p.group]++;
    return k < pos.size() ? pos[k] == p.slot : p.slot == old_ids_ + (k - pos.size());
  }

  // Whether every row of the earlier layout came, and the new ones after the last group's.
  bool all_rows_came() const {
    if (next_zero_ != old_.zero_pos.size()) return false;
    for (size_t g = 0; g < old_.groups.size(); ++g) {
      if (next_row_[g] != old_.groups[g].pos.size() + (g == last_ ? more_.size() : 0)) return false;
    }
    return true;
  }

  // The ids new to the layout, in the order their rows come; the growth is over.
  std::vector<std::string_view> take_new_ids() { return std::move(more_); }

 private:
  // The group of the entry's directory, for its vector `v`; nullopt when the vector has another
  // length than the query's or the layout has no group of that directory.
  std::optional<uint32_t> group_of(const embedding_shelf::VecRef& v, const fact_vault::EntryPtr& entry) const {
    if (v.size() != dim_) return std::nullopt;
    const std::string_view dir = entry_dir_text(entry);
    const auto g = std::find_if(old_.groups.begin(), old_.groups.end(), [&](const auto& x) { return x.dir == dir; });
    if (g == old_.groups.end()) return std::nullopt;
    return static_cast<uint32_t>(g - old_.groups.begin());
  }

  // The slot of `id` in `group`: its place in the earlier index, else the next place after it,
  // for an id new to the layout in its last group (when the layout has no zeros after it).
  std::optional<uint32_t> slot_of(uint32_t group, std::string_view id) {
    if (const size_t at = old_.index->find(id); at != IdIndex::npos) return static_cast<uint32_t>(at);
    if (group != last_ || !old_.zero_pos.empty() || std::find(more_.begin(), more_.end(), id) != more_.end()) {
      return std::nullopt;
    }
    more_.push_back(id);
    return static_cast<uint32_t>(old_ids_ + more_.size() - 1);
  }

  const SimLayout& old_;
  const VectorMap& vecs_;
  const size_t dim_;
  const uint32_t last_;     // the group new ids go to
  const size_t old_ids_;    // ids of the earlier index
  std::vector<size_t> next_row_;  // by group: its rows taken so far
  size_t next_zero_ = 0;          // zeros taken so far
  std::vector<std::string_view> more_;  // ids new to the layout, rows of the last group
};

// The earlier layout's groups, zeros and index in `l`, with `more` (ids new to it) added to its
// last group: that group's matrix grown by their vectors, and stored in `cache`.
void fill_grown(SimLayout& l, const SimLayout& old, const std::vector<std::string_view>& more,
                LockedMap<std::string, std::shared_ptr<const MatCacheRecord>>& cache, const VectorMap& vecs) {
  l.groups = old.groups;
  for (SimLayout::Group& g : l.groups) g.mtime = dir_mtime(g.dir);
  l.zero_pos = old.zero_pos;
  if (more.empty()) {
    l.index = old.index;
    return;
  }
  auto index = std::make_shared<IdIndex>(*old.index);
  SimLayout::Group& g = l.groups.back();
  g.record = grown_record(cache, g.dir, *g.record, more, vecs);
  g.mtime = g.record->mtime;
  for (const std::string_view id : more) g.pos.push_back(static_cast<uint32_t>(index->add(id)));
  l.index = std::move(index);
}

// The layout of `entries` grown from the kept layout of an earlier list that they mostly share,
// when the vectors of that one's ids are still in place in `vecs` and the layout built afresh
// would be that one's with new ids at the end of its last group: entries in place of others with
// the same id, and entries without a vector, change nothing. Null otherwise.
std::shared_ptr<SimLayout> grown_layout(LockedMap<std::string, std::shared_ptr<const MatCacheRecord>>& cache,
                                        const KeptByList<SimLayout>& kept, const fact_vault::EntryList& entries,
                                        const VectorMap& vecs, size_t dim) {
  const auto near = kept_near(kept, entries);
  if (!near || !can_grow(*near->record, vecs, dim)) return nullptr;
  LayoutGrowth growth(*near->record, vecs, dim);
  const std::vector<uint32_t>& from = near->match->from;
  const size_t n = entries.size();
  auto l = std::make_shared<SimLayout>();
  l->entry_group.resize(n);
  l->entry_slot.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<LayoutPlace> p = growth.place(from[i], entries[i]);
    if (!p || !growth.comes_next(*p)) return nullptr;
    l->entry_group[i] = p->group;
    l->entry_slot[i] = p->slot;
  }
  if (!growth.all_rows_came()) return nullptr;
  fill_grown(*l, *near->record, growth.take_new_ids(), cache, vecs);
  set_made_for(*l, entries, vecs, dim);
  return l;
}

// The similarities of a layout's entries to the unit query `q`.
SimMap sims_of(const SimLayout& l, const Eigen::VectorXf& q) {
  std::vector<double> values(l.index->size(), 0.0);
  for (const auto& g : l.groups) {
    const MatCacheRecord& r = *g.record;
    const Eigen::VectorXf s = row_product::times(r.matrix(), q);
    for (size_t i = 0; i < g.pos.size(); ++i) values[g.pos[i]] = clamped(s[static_cast<Eigen::Index>(r.row_at(i))]);
  }
  for (const uint32_t p : l.zero_pos) values[p] = 0.0;
  return SimMap(l.index, std::move(values));
}

// The epochs of the entries' timestamps, from the cache or parsed (and then cached).
std::vector<EpochCache::Epoch> entry_epochs(EpochCache& cache, const fact_vault::EntryList& entries) {
  std::vector<std::string_view> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(id_of(*e));
  std::vector<std::optional<EpochCache::Epoch>> found = cache.find_all(ids);
  std::vector<EpochCache::Epoch> out(entries.size());
  std::vector<std::pair<std::string, EpochCache::Epoch>> parsed;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (found[i]) {
      out[i] = *found[i];
      continue;
    }
    if (auto ts = scoring::_parse_ts(scoring::_entry_timestamp(*entries[i]))) {
      if (!ts->aware()) ts->offset = std::chrono::seconds{0};
      out[i] = ts->utc().time_since_epoch().count();
    }
    if (!ids[i].empty()) parsed.emplace_back(std::string(ids[i]), out[i]);
  }
  if (!parsed.empty()) cache.store_all(parsed);
  return out;
}

// The entry-only score terms of `entries`, kept or computed (and then kept). Entries that a kept
// list of terms holds already take their terms from there.
std::shared_ptr<const RankTerms> rank_terms(KeptByList<RankTerms>& kept, EpochCache& epochs,
                                            const fact_vault::EntryList& entries) {
  if (auto hit = kept_for(kept, entries)) return hit;
  const auto near = kept_near(kept, entries);
  auto t = std::make_shared<RankTerms>();
  const size_t n = entries.size();
  t->entries = ListIdentity(entries);
  t->ids.resize(n);
  t->salience.resize(static_cast<Eigen::Index>(n));
  t->type_prior.resize(static_cast<Eigen::Index>(n));
  t->pinned.resize(static_cast<Eigen::Index>(n));
  t->epochs.resize(n);
  fact_vault::EntryList fresh;
  std::vector<size_t> fresh_at;
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    const uint32_t from = near ? near->match->from[i] : ListMatch::kFresh;
    if (from != ListMatch::kFresh) {
      const RankTerms& o = *near->record;
      const auto j = static_cast<Eigen::Index>(from);
      t->ids[i] = o.ids[from];
      t->salience[k] = o.salience[j];
      t->type_prior[k] = o.type_prior[j];
      t->pinned[k] = o.pinned[j];
      t->epochs[i] = o.epochs[from];
      continue;
    }
    const Json& e = *entries[i];
    t->ids[i] = id_of(e);
    t->salience[k] = scoring::_salience_term(e);
    t->type_prior[k] = scoring::_type_prior_term(e);
    t->pinned[k] = json::is_set(json::get(e, "pinned")) ? scoring::PINNED_BOOST : 0.0;
    fresh.push_back(entries[i]);
    fresh_at.push_back(i);
  }
  const std::vector<EpochCache::Epoch> found = entry_epochs(epochs, fresh);
  for (size_t k = 0; k < fresh_at.size(); ++k) t->epochs[fresh_at[k]] = found[k];
  keep<RankTerms>(kept, t);
  return t;
}

}  // namespace

// ---- EpochCache ---------------------------------------------------------------------------------

std::vector<std::optional<EpochCache::Epoch>> EpochCache::find_all(
    const std::vector<std::string_view>& ids) const {
  std::vector<std::optional<Epoch>> out(ids.size());
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (const Epoch* e = map_.find(ids[i])) out[i] = *e;
  }
  return out;
}

void EpochCache::store_all(const std::vector<std::pair<std::string, Epoch>>& epochs) {
  std::lock_guard lock(mu_);
  for (const auto& [id, epoch] : epochs) {
    if (!map_.contains(id)) map_.set(id, epoch);
  }
}

std::optional<EpochCache::Epoch> EpochCache::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  const Epoch* e = map_.find(id);
  return e ? std::optional(*e) : std::nullopt;
}

size_t EpochCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

// ---- similarity -----------------------------------------------------------------------------------

SimMap MemoryEngine::_bulk_sims(const model_runtime::Embedding& qv,
                                const fact_vault::EntryList& entries, const VectorMap& vecs) {
  Eigen::VectorXf q(static_cast<Eigen::Index>(qv.size()));
  for (size_t k = 0; k < qv.size(); ++k) q[static_cast<Eigen::Index>(k)] = static_cast<float>(qv[k]);
  const double n = std::sqrt(q.cast<double>().squaredNorm());
  if (n != 0.0) q /= static_cast<float>(n);
  // The common call repeats the last one's entries and vectors: only the products are new.
  if (n != 0.0) {
    if (const auto l = kept_layout(_sim_layouts, entries, vecs, qv.size())) return sims_of(*l, q);
  }

  // Entries whose vector has another length than the query's (an older embedding model) cannot
  // share its product: they score 0.0, as a cosine of unequal lengths does.
  if (n != 0.0) {
    if (auto l = grown_layout(_matcache, _sim_layouts, entries, vecs, qv.size())) {
      keep<SimLayout>(_sim_layouts, l);
      return sims_of(*l, q);
    }
  }

  std::vector<DirGroup> groups;
  std::vector<std::string_view> zero;
  // By entry position: its group (kZero, kNone) and its row there.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  rows.reserve(entries.size());
  size_t cur = 0;
  VectorWalk walk(vecs);
  for (const auto& e : entries) {
    const std::string_view id = id_of(*e);
    const embedding_shelf::VecRef* v = id.empty() ? nullptr : walk.find(id);
    if (v == nullptr) {
      rows.emplace_back(SimLayout::kNone, 0);
      continue;
    }
    if (n == 0.0 || v->size() != qv.size()) {
      rows.emplace_back(SimLayout::kZero, static_cast<uint32_t>(zero.size()));
      zero.push_back(id);
      continue;
    }
    const std::string_view dir = entry_dir_text(e);
    // Entries of one directory come in runs: the group of the previous entry is tried first.
    if (cur == groups.size() || groups[cur].dir != dir) {
      const auto g = std::find_if(groups.begin(), groups.end(), [&](const DirGroup& x) { return x.dir == dir; });
      cur = static_cast<size_t>(g - groups.begin());
      if (g == groups.end()) groups.push_back(DirGroup{dir, {}});
    }
    rows.emplace_back(static_cast<uint32_t>(cur), static_cast<uint32_t>(groups[cur].ids.size()));
    groups[cur].ids.push_back(id);
  }

  // Ids take their places in the order they are set: group by group, then the zeros.
  auto layout = std::make_shared<SimLayout>();
  auto index = std::make_shared<IdIndex>();
  for (const DirGroup& g : groups) {
    SimLayout::Group lg{std::string(g.dir), dir_record(_matcache, std::string(g.dir), g.ids, vecs), {}, 0.0};
    lg.mtime = lg.record->mtime;
    lg.pos.reserve(g.ids.size());
    for (const std::string_view id : g.ids) lg.pos.push_back(static_cast<uint32_t>(index->add(id)));
    layout->groups.push_back(std::move(lg));
  }
  for (const std::string_view id : zero) layout->zero_pos.push_back(static_cast<uint32_t>(index->add(id)));
  layout->index = std::move(index);
  if (n == 0.0 || entries.empty()) return sims_of(*layout, q);

  layout->entry_group.reserve(rows.size());
  layout->entry_slot.reserve(rows.size());
  for (const auto& [g, k] : rows) {
    layout->entry_group.push_back(g);
    layout->entry_slot.push_back(g == SimLayout::kNone   ? SimLayout::kNone
                                 : g == SimLayout::kZero ? layout->zero_pos[k]
                                                         : layout->groups[g].pos[k]);
  }
  set_made_for(*layout, entries, vecs, qv.size());
  keep<SimLayout>(_sim_layouts, layout);
  return sims_of(*layout, q);
}

fact_vault::EntryList MemoryEngine::_without_vector(const fact_vault::EntryList& entries, const VectorMap& vecs,
                                                    size_t dim) {
  fact_vault::EntryList out;
  const auto l = kept_layout(_sim_layouts, entries, vecs, dim);
  if (l && l->entry_group.size() == entries.size()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (l->entry_group[i] == SimLayout::kNone) out.push_back(entries[i]);
    }
    return out;
  }
  for (const auto& e : entries) {
    const std::string_view id = id_of(*e);
    if (id.empty() || !vecs.contains(id)) out.push_back(e);
  }
  return out;
}

std::shared_ptr<const MatCacheRecord> MemoryEngine::_dir_matrix(const std::string& d,
                                                                const std::vector<std::string_view>& ids,
                                                                const VectorMap& vecs) {
  return dir_record(_matcache, d, ids, vecs);
}

size_t MemoryEngine::_most_similar(const fact_vault::EntryList& entries, const SimMap& sims) {
  size_t best = SIZE_MAX;
  double best_sim = 0.0;
  const auto consider = [&](size_t i, const double* s) {
    if (s != nullptr && (best == SIZE_MAX || *s > best_sim)) {
      best = i;
      best_sim = *s;
    }
  };
  // The layout these similarities were written by knows where each entry's id sits in them.
  const auto layout = kept_for(_sim_layouts, entries);
  if (layout && layout->index == sims.index() && layout->entry_slot.size() == entries.size()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t slot = layout->entry_slot[i];
      if (slot != SimLayout::kNone) consider(i, &sims.value_at(slot));
    }
    return best;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view id = id_of(*entries[i]);
    consider(i, id.empty() ? nullptr : sims.find(id));
  }
  return best;
}

double MemoryEngine::_similarity(const std::string& a, const std::string& b) {
  const Embedder embed = _ensure_embedder();
  if (!embed) return scoring::text_sim(a, b);
  auto vector_of = [&](const std::string& t) {
    const auto reply = embed({model_runtime::_e5_passage(t)});
    if (!reply || reply->empty()) throw std::runtime_error("the embedder gave no vector");
    return reply->front();
  };
  const double c = scoring::_cosine(vector_of(a), vector_of(b));
  return c > 0.0 ? c : 0.0;
}

// ---- ranking ------------------------------------------------------------------------------------

scoring::Ranked MemoryEngine::_rank_fast(const fact_vault::EntryList& entries,
                                         const SimMap& semantic_by_id,
                                         const std::optional<timeutil::DateTime>& now,
                                         size_t keep_best) {
  if (entries.size() <= kRankArrayThreshold) {
    scoring::Ranked ranked = scoring::rank_entries(entries, semantic_by_id.as_semantic(), now);
    if (ranked.size() > keep_best) ranked.resize(keep_best);
    return ranked;
  }
  const timeutil::DateTime t_now = now ? *now : scoring::_now_dt();
  if (!t_now.aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  const int64_t e_now = t_now.utc().time_since_epoch().count();
  // Salience, type and pin depend on the entry alone (entries are immutable snapshots).
  const auto terms = rank_terms(_rank_terms, _ts_epochs, entries);

  const auto n = static_cast<Eigen::Index>(entries.size());
  Eigen::ArrayXd sem(n), rec(n);
  const auto sim_at = _sim_positions.of(entries, terms->ids, semantic_by_id.index());
  for (Eigen::Index i = 0; i < n; ++i) {
    const size_t at = sim_at->pos[static_cast<size_t>(i)];
    sem[i] = at == IdIndex::npos ? 0.0 : semantic_by_id.value_at(at);
    const auto& ep = terms->epochs[static_cast<size_t>(i)];
    rec[i] = ep ? scoring::_recency_of_age(e_now - *ep) : 0.0;
  }
  const auto w = [](std::string_view term) { return *scoring::table_get(scoring::WEIGHTS, term); };
  // Added in the order hybrid_score adds them, so the two give the very same doubles.
  const Eigen::ArrayXd score = w("semantic") * sem + w("recency") * rec + w("salience") * terms->salience +
                               w("type_prior") * terms->type_prior + terms->pinned;

  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t kept = std::min(keep_best, order.size());
  // Higher score first, then the earlier entry: the order of a stable sort by score, so that a
  // selection of the best few gives the very same head as sorting them all. A total order
  // whatever the scores hold.
  const auto above = [&](size_t a, size_t b) {
    return arith::ranks_above(score[static_cast<Eigen::Index>(a)], score[static_cast<Eigen::Index>(b)]);
  };
  const auto before = [&](size_t a, size_t b) { return above(a, b) || (!above(b, a) && a < b); };
  if (kept < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), before);
    order.resize(kept);
  } else {
    std::stable_sort(order.begin(), order.end(), above);
  }
  scoring::Ranked ranked;
  ranked.reserve(order.size());
  for (const size_t i : order) ranked.emplace_back(entries[i], score[static_cast<Eigen::Index>(i)]);
  return ranked;
}

}  // namespace talvoreen::daemon
