/*
 * Fills the batches of a call that embeds missing vectors, while a set of keys in the engine marks
 * what is being embedded. A batch is claimed under _embedding_mu, then compared with the stores
 * once the lock is let go; what is found there is taken out and released. held_ lists the keys in
 * _embedding_now that this call must still erase. A sent batch ends with release, or with
 * hand_over and later release_handed, and the destructor ends the claims that are left.
 */
#include "engine/embedding_claims.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/embed_lane.hpp"

namespace talvoreen::daemon {

namespace {

std::string embedding_key(const MissingVector& m) { return claim_key(m.dir, m.id); }

// The store of `dir` as it reads now; null when it cannot be read.
embedding_shelf::SharedMap store_now(const std::string& dir) {
  try {
    return embedding_shelf::_load_embed_cache(dir);
  } catch (const std::exception&) {
    // An unreadable store counts as one that holds nothing, so its entries stay in the batch and
    // are embedded.
    return nullptr;
  }
}

}  // namespace

std::string claim_key(const std::string& dir, const std::string& id) {
  std::string key = dir;
  // The NUL keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would share a
  // key.
  key += '\0';
  key += id;
  return key;
}

// How much one batch may still take.
struct BatchClaims::Fill {
  double units;
  size_t cap;
  bool one_at_least;
  size_t taken = 0;
  double used = 0.0;
  bool full() const { return taken >= cap; }
  bool fits(const MissingVector& m) const {
    // With 4 units, a passage of 3 fits and one of 2 after it does not, as 3 + 2 > 4; a first
    // passage of 9 goes in only with one_at_least.
    return used + embed_units(m.passage) <= units || (one_at_least && taken == 0);
  }
  void add(const MissingVector& m) {
    ++taken;
    used += embed_units(m.passage);
  }
};

// Batches hold pointers into `missing`, so the list must outlive them and stay unchanged.
BatchClaims::BatchClaims(MemoryEngine& engine, const std::vector<MissingVector>& missing, size_t dim,
                         embedding_shelf::VectorMap* out, bool waits)
    : engine_(engine), missing_(missing), dim_(dim), out_(out), waits_(waits), refusing_(engine._stores_refusing()) {}

BatchClaims::~BatchClaims() {
  {
    std::lock_guard lock(engine_._embedding_mu);
    for (const std::string& key : held_) engine_._embedding_now.erase(key);
  }
  engine_._embedding_released.notify_all();
}

MissingBatch BatchClaims::take(double units, size_t cap, bool one_at_least, std::deque<MissingBatch>& retry) {
  // Each try fills a batch anew: entries found stored meanwhile take no room in it. A try that
  // takes nothing out of its source (its next entry does not fit) ends the search.
  const auto fresh = [&] { return Fill{units, cap, one_at_least}; };
  while (!retry.empty()) {
    MissingBatch& front = retry.front();
    const size_t before = front.size();
    Fill fill = fresh();
    MissingBatch batch = claim_from(front, fill);
    // Must be read before pop_front, which destroys what `front` refers to. An empty batch from a
    // shortened front means its entries were stored, given up or held by others, so the search
    // goes on.
    const bool moved = front.size() != before;
    if (front.empty()) retry.pop_front();
    drop_stored(batch);
    if (!batch.empty()) return batch;
    if (!moved) return {};
  }
  while (cursor_ < missing_.size()) {
    const size_t before = cursor_;
    Fill fill = fresh();
    MissingBatch batch = claim(fill);
    drop_stored(batch);
    if (!batch.empty()) return batch;
    if (cursor_ == before) return {};
  }
  // Texts whose batch got no answer before come after the rest: one that brings the server
  // down keeps no other from its vector.
  while (!deferred_.empty()) {
    const size_t before = deferred_.size();
    Fill fill = fresh();
    MissingBatch batch = claim_from(deferred_, fill);
    drop_stored(batch);
    if (!batch.empty()) return batch;
    if (deferred_.size() == before) return {};
  }
  Fill fill = fresh();
  MissingBatch batch = claim_from(elsewhere_, fill);
  drop_stored(batch);
  return batch;
}

void BatchClaims::release(const MissingBatch& batch) {
  std::vector<std::string> keys;
  for (const MissingVector* m : batch) {
    if (!m->dir.empty()) keys.push_back(embedding_key(*m));
  }
  release_keys(keys);
}

std::vector<std::string> BatchClaims::hand_over(const MissingBatch& batch) {
  std::vector<std::string> keys;
  std::lock_guard lock(engine_._embedding_mu);
  for (const MissingVector* m : batch) {
    if (m->dir.empty()) continue;
    std::string key = embedding_key(*m);
    // The key leaves held_ but stays in _embedding_now, so neither release nor the destructor ends
    // the claim; release_handed has to.
    if (held_.erase(key) > 0) keys.push_back(std::move(key));
  }
  return keys;
}

void BatchClaims::release_handed(MemoryEngine& engine, const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(engine._embedding_mu);
    for (const std::string& key : keys) engine._embedding_now.erase(key);
  }
  engine._embedding_released.notify_all();
}

void BatchClaims::await_release(const Budget& budget) {
  std::unique_lock lock(engine_._embedding_mu);
  // Wakes on any release, at the slice's end or for no reason, so the caller must call take again
  // to learn whether its entries are free.
  engine_._embedding_released.wait_for(lock, budget.slice());
}

void BatchClaims::count_unseen(std::map<std::string, size_t>& by_dir) const {
  for (size_t i = cursor_; i < missing_.size(); ++i) ++by_dir[missing_[i].dir];
  for (const MissingVector* m : deferred_) ++by_dir[m->dir];
  for (const MissingVector* m : elsewhere_) ++by_dir[m->dir];
}

void BatchClaims::release_keys(const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(engine_._embedding_mu);
    for (const std::string& key : keys) {
      if (held_.erase(key) > 0) engine_._embedding_now.erase(key);
    }
  }
  engine_._embedding_released.notify_all();
}

BatchClaims::Claim BatchClaims::try_claim(const MissingVector& m) {
  std::string key = embedding_key(m);
  if (engine_._embedding_given_up.contains(key)) return Claim::given_up;
  // An entry listed twice meets this call's own claim here: the second counts as held elsewhere,
  // and a call that waits looks for it again after the first is released.
  if (!engine_._embedding_now.insert(key).second) return Claim::held_elsewhere;
  held_.insert(std::move(key));
  return Claim::taken;
}

MissingBatch BatchClaims::claim(Fill& fill) {
  MissingBatch batch;
  std::lock_guard lock(engine_._embedding_mu);
  // An entry that does not fit ends the batch with the cursor still on it, so the next batch looks
  // at it first.
  while (cursor_ < missing_.size() && !fill.full() && fill.fits(missing_[cursor_])) {
    const MissingVector& m = missing_[cursor_++];
    if (m.dir.empty()) {
      batch.push_back(&m);
      fill.add(m);
      continue;
    }
    // A store that refuses vectors now would lose them: they wait for its back-off.
    if (refusing_.contains(m.dir)) continue;
    if (engine_._embedding_unanswered.contains(embedding_key(m))) {
      deferred_.push_back(&m);
      continue;
    }
    const Claim c = try_claim(m);
    if (c == Claim::taken) {
      batch.push_back(&m);
      fill.add(m);
    }
    if (c == Claim::held_elsewhere && waits_) elsewhere_.push_back(&m);
  }
  return batch;
}

MissingBatch BatchClaims::claim_from(std::vector<const MissingVector*>& from, Fill& fill) {
  MissingBatch batch;
  std::lock_guard lock(engine_._embedding_mu);
  std::erase_if(from, [&](const MissingVector* m) {
    // Unlike claim, this goes on past an entry that does not fit: with room for 4 units and costs
    // of 3, 2 and 1, it takes the first and third and leaves the second.
    if (fill.full() || !fill.fits(*m)) return false;
    if (m->dir.empty()) {
      batch.push_back(m);
      fill.add(*m);
      return true;
    }
    const Claim c = try_claim(*m);
    if (c == Claim::taken) {
      batch.push_back(m);
      fill.add(*m);
    }
    if (c != Claim::held_elsewhere) return true;
    // erase_if is walking `from`, so appending to it when it is elsewhere_ itself would break the
    // walk; there the entry simply stays.
    if (&from != &elsewhere_ && waits_) elsewhere_.push_back(m);
    return &from != &elsewhere_;
  });
  return batch;
}

void BatchClaims::drop_stored(MissingBatch& batch) {
  std::unordered_map<std::string, embedding_shelf::SharedMap> stores;
  MissingBatch stored;
  std::erase_if(batch, [&](const MissingVector* m) {
    if (m->dir.empty()) return false;
    auto [it, added] = stores.try_emplace(m->dir);
    if (added) it->second = store_now(m->dir);
    const embedding_shelf::VecRef* v = it->second ? it->second->ref(m->id) : nullptr;
    // A stored vector of another size than dim_ counts as missing and is embedded anew; a dim_ of
    // 0 accepts any size.
    if (v == nullptr || (dim_ != 0 && v->size() != dim_)) return false;
    if (out_ != nullptr) out_->set(m->id, *v);
    stored.push_back(m);
    return true;
  });
  // release locks _embedding_mu itself, so this must run after claim or claim_from has let it go.
  release(stored);
}

}  // namespace talvoreen::daemon
