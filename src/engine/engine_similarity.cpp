// MemoryEngine: similarity of a query vector to many entries (one matrix-vector product per
// memory directory over a cached, row-normalised matrix) and the hybrid ranking with whole arrays.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numeric>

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

// The ids of one directory with a vector of the query's length, in entry order.
struct DirGroup {
  std::string_view dir;
  std::vector<std::string_view> ids;
};

bool same_ids(const std::vector<std::string>& cached, const std::vector<std::string_view>& ids) {
  return std::equal(cached.begin(), cached.end(), ids.begin(), ids.end());
}

// The packed block whose rows are exactly the vectors of `ids`, in order; else null.
std::shared_ptr<const packed_rows::PackedRows> block_of(const std::vector<std::string_view>& ids,
                                                        const VectorMap& vecs) {
  const auto& block = vecs.ref(ids.front())->block;
  if (!block || block->rows() != ids.size()) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    const embedding_shelf::VecRef* r = vecs.ref(ids[i]);
    if (r->block != block || r->row != i) return nullptr;
  }
  return block;
}

// `block` is block_of(ids, vecs).
std::shared_ptr<const MatCacheRecord> build_matrix(double mtime,
                                                   const std::vector<std::string_view>& ids,
                                                   const VectorMap& vecs,
                                                   std::shared_ptr<const packed_rows::PackedRows> block) {
  auto rec = std::make_shared<MatCacheRecord>();
  rec->mtime = mtime;
  rec->ids.assign(ids.begin(), ids.end());
  // The store normalised these very rows at these very places: its block is the matrix.
  if (block) {
    rec->block = block;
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
  const double mt = d.empty() ? 0.0 : mtime_seconds(embedding_shelf::_embed_cache_path(d));
  const Eigen::Index dim = static_cast<Eigen::Index>(vecs.ref(ids.front())->size());
  auto block = block_of(ids, vecs);
  if (const auto hit = cache.get(d)) {
    const MatCacheRecord& rec = **hit;
    // A matrix of its own gives way to the store's block once the store holds these vectors so.
    if (rec.mtime == mt && rec.matrix().cols() == dim && same_ids(rec.ids, ids) &&
        (!block || rec.block == block)) {
      return *hit;
    }
  }
  auto rec = build_matrix(mt, ids, vecs, std::move(block));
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
    const double mt = g.dir.empty() ? 0.0 : mtime_seconds(embedding_shelf::_embed_cache_path(g.dir));
    if (mt != g.record->mtime) return nullptr;
  }
  return hit;
}

// The similarities of a layout's entries to the unit query `q`.
SimMap sims_of(const SimLayout& l, const Eigen::VectorXf& q) {
  std::vector<double> values(l.index->size(), 0.0);
  for (const auto& g : l.groups) {
    const Eigen::VectorXf s = row_product::times(g.record->matrix(), q);
    for (size_t i = 0; i < g.pos.size(); ++i) values[g.pos[i]] = clamped(s[static_cast<Eigen::Index>(i)]);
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

// The entry-only score terms of `entries`, kept or computed (and then kept).
std::shared_ptr<const RankTerms> rank_terms(KeptByList<RankTerms>& kept, EpochCache& epochs,
                                            const fact_vault::EntryList& entries) {
  if (auto hit = kept_for(kept, entries)) return hit;
  auto t = std::make_shared<RankTerms>();
  const auto n = static_cast<Eigen::Index>(entries.size());
  t->entries = Identity<Json>(entries);
  t->ids.reserve(entries.size());
  t->salience.resize(n);
  t->type_prior.resize(n);
  t->pinned.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Json& e = *entries[static_cast<size_t>(i)];
    t->ids.push_back(id_of(e));
    t->salience[i] = scoring::_salience_term(e);
    t->type_prior[i] = scoring::_type_prior_term(e);
    t->pinned[i] = json::is_set(json::get(e, "pinned")) ? scoring::PINNED_BOOST : 0.0;
  }
  t->epochs = entry_epochs(epochs, entries);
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
  std::vector<DirGroup> groups;
  std::vector<std::string_view> zero;
  size_t cur = 0;
  VectorWalk walk(vecs);
  for (const auto& e : entries) {
    const std::string_view id = id_of(*e);
    const embedding_shelf::VecRef* v = id.empty() ? nullptr : walk.find(id);
    if (v == nullptr) continue;
    if (n == 0.0 || v->size() != qv.size()) {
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
    groups[cur].ids.push_back(id);
  }

  // Ids take their places in the order they are set: group by group, then the zeros.
  auto layout = std::make_shared<SimLayout>();
  auto index = std::make_shared<IdIndex>();
  for (const DirGroup& g : groups) {
    SimLayout::Group lg{std::string(g.dir), dir_record(_matcache, std::string(g.dir), g.ids, vecs), {}};
    lg.pos.reserve(g.ids.size());
    for (const std::string_view id : g.ids) lg.pos.push_back(static_cast<uint32_t>(index->add(id)));
    layout->groups.push_back(std::move(lg));
  }
  for (const std::string_view id : zero) layout->zero_pos.push_back(static_cast<uint32_t>(index->add(id)));
  layout->index = std::move(index);
  if (n == 0.0 || entries.empty()) return sims_of(*layout, q);

  layout->entries = Identity<Json>(entries);
  layout->dim = qv.size();
  layout->vectors_serial = vecs.serial();
  keep<SimLayout>(_sim_layouts, layout);
  return sims_of(*layout, q);
}

std::shared_ptr<const MatCacheRecord> MemoryEngine::_dir_matrix(const std::string& d,
                                                                const std::vector<std::string_view>& ids,
                                                                const VectorMap& vecs) {
  return dir_record(_matcache, d, ids, vecs);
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
