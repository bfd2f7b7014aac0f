// MemoryEngine: vectors for entries that have none. However slow the embedding server, every call
// makes progress within a bounded time: batches are sized to the time left at the server's
// measured speed, a failed batch is tried again in halves, and a text that fails alone is given up
// with a line instead of failing every later batch. Calls claim one batch at a time, so requests
// at once share the work, and the daemon's background thread embeds what they leave.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/json.hpp"
#include "common/log.hpp"
#include "engine/memory_engine.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

// The first batch, while the server's speed is not known yet: one text, since a CPU server may
// take a good part of a request's budget for it.
constexpr size_t kFirstEmbedBatch = 1;
// A batch that failed sooner than this was refused (an over-long or empty input); a slower
// failure is a server that could not finish in its time limit.
constexpr double kSlowEmbedFailure = 5.0;
// Failures alone, in calls where nothing else was embedded, after which a text is given up.
constexpr int kRefusedAlone = 3;
// Failed requests in a row after which a call stops: the server, not a text, is at fault.
constexpr int kFailuresInARow = 8;

using Batch = std::vector<const MissingVector*>;

std::string embedding_key(const MissingVector& m) {
  std::string key = m.dir;
  key += '\0';
  key += m.id;
  return key;
}

// Whether the log of `dir` still holds an entry with the id, as it reads when asked (under the
// vector store's locks); a log that cannot be read holds none.
std::function<bool(const std::string&)> logged_in(const std::string& dir) {
  return [path = fact_vault::jsonl_path(dir)](const std::string& id) {
    try {
      return fact_vault::holds_entry(path, id);
    } catch (const fact_vault::LogReadError&) {
      return false;  // nothing is stored for a directory whose entries cannot be told
    }
  };
}

// The store of `dir` as it reads now; null when it cannot be read.
embedding_shelf::SharedMap store_now(const std::string& dir) {
  try {
    return embedding_shelf::_load_embed_cache(dir);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The claims of one call, taken a batch at a time from the missing list in its order: entries
// that no other call is embedding, none given up and none stored meanwhile. Entries without a
// directory are never stored, so any call embeds them unclaimed. A batch's claims end once its
// vectors are stored or it is given up; what the call still holds when it ends is left to others.
// A call that `waits` (a request, which ranks with the vectors it gets) comes back, once its list
// is through, to the entries another call held: it takes their vectors from the store when that
// call lets them go, or claims and embeds them itself when it stored none.
class BatchClaims {
 public:
  BatchClaims(MemoryEngine& engine, const std::vector<MissingVector>& missing, size_t dim,
              embedding_shelf::VectorMap* out, bool waits)
      : engine_(engine), missing_(missing), dim_(dim), out_(out), waits_(waits) {}
  ~BatchClaims() {
    {
      std::lock_guard lock(engine_._embedding_mu);
      for (const std::string& key : held_) engine_._embedding_now.erase(key);
    }
    engine_._embedding_released.notify_all();
  }
  BatchClaims(const BatchClaims&) = delete;
  BatchClaims& operator=(const BatchClaims&) = delete;

  // The next batch of at most `n` entries to embed; empty once the list is through and, for a
  // call that waits, no entry another call held is let go while `in_time` says yes.
  Batch next(size_t n, const std::function<bool()>& in_time) {
    while (cursor_ < missing_.size()) {
      Batch batch = claim(n);
      drop_stored(batch);
      if (!batch.empty()) return batch;
    }
    while (!elsewhere_.empty() && in_time()) {
      Batch batch = reclaim(n);
      drop_stored(batch);
      if (!batch.empty()) return batch;
    }
    return {};
  }
  void release(const Batch& batch) {
    {
      std::lock_guard lock(engine_._embedding_mu);
      for (const MissingVector* m : batch) {
        if (m->dir.empty()) continue;
        std::string key = embedding_key(*m);
        if (held_.erase(key) > 0) engine_._embedding_now.erase(key);
      }
    }
    engine_._embedding_released.notify_all();
  }
  // Entries of the list not yet embedded here nor found stored: those not looked at yet and
  // those another call held.
  size_t unseen() const { return missing_.size() - cursor_ + elsewhere_.size(); }

 private:
  // Claims the entry for this call's batch unless another call holds it or it was given up.
  // Caller holds _embedding_mu.
  enum class Claim { taken, held_elsewhere, given_up };
  Claim try_claim(const MissingVector& m) {
    std::string key = embedding_key(m);
    if (engine_._embedding_given_up.contains(key)) return Claim::given_up;
    if (!engine_._embedding_now.insert(key).second) return Claim::held_elsewhere;
    held_.insert(std::move(key));
    return Claim::taken;
  }

  Batch claim(size_t n) {
    Batch batch;
    std::lock_guard lock(engine_._embedding_mu);
    while (cursor_ < missing_.size() && batch.size() < n) {
      const MissingVector& m = missing_[cursor_++];
      if (m.dir.empty()) {
        batch.push_back(&m);
        continue;
      }
      const Claim c = try_claim(m);
      if (c == Claim::taken) batch.push_back(&m);
      if (c == Claim::held_elsewhere && waits_) elsewhere_.push_back(&m);
    }
    return batch;
  }

  // Claims the entries another call held that it has let go since, waiting a moment for one
  // when none is; those still held stay for the next look.
  Batch reclaim(size_t n) {
    constexpr auto kLookAgain = std::chrono::milliseconds(50);
    Batch batch;
    std::unique_lock lock(engine_._embedding_mu);
    for (bool waited = false;; waited = true) {
      std::erase_if(elsewhere_, [&](const MissingVector* m) {
        if (batch.size() >= n) return false;
        const Claim c = try_claim(*m);
        if (c == Claim::taken) batch.push_back(m);
        return c != Claim::held_elsewhere;
      });
      if (!batch.empty() || elsewhere_.empty() || waited) return batch;
      engine_._embedding_released.wait_for(lock, kLookAgain);
    }
  }

  // Takes out of the batch the entries another call stored since this one's list was made: that
  // call stored them before it released them, so a claim taken after finds them in the store.
  void drop_stored(Batch& batch) {
    std::unordered_map<std::string, embedding_shelf::SharedMap> stores;
    Batch stored;
    std::erase_if(batch, [&](const MissingVector* m) {
      if (m->dir.empty()) return false;
      auto [it, added] = stores.try_emplace(m->dir);
      if (added) it->second = store_now(m->dir);
      const embedding_shelf::VecRef* v = it->second ? it->second->ref(m->id) : nullptr;
      if (v == nullptr || (dim_ != 0 && v->size() != dim_)) return false;
      if (out_ != nullptr) out_->set(m->id, *v);
      stored.push_back(m);
      return true;
    });
    release(stored);
  }

  MemoryEngine& engine_;
  const std::vector<MissingVector>& missing_;
  const size_t dim_;
  embedding_shelf::VectorMap* const out_;
  const bool waits_;
  size_t cursor_ = 0;
  std::unordered_set<std::string> held_;  // keys this call claimed and still holds
  std::vector<const MissingVector*> elsewhere_;  // met while another call held them
};

// Vectors computed in one batch, by directory in the order first met.
class ComputedVectors {
 public:
  void add(const MissingVector& m, const model_runtime::Embedding& v) {
    if (m.dir.empty()) return;
    auto [it, added] = by_dir_.try_emplace(m.dir);
    if (added) dirs_.push_back(m.dir);
    it->second.emplace_back(m.id, v);
  }
  // Stores them; how many went to a store that took its append.
  size_t store() const {
    size_t stored = 0;
    for (const std::string& dir : dirs_) {
      const embedding_shelf::IdVectors& pairs = by_dir_.at(dir);
      if (MemoryEngine::_store_vectors(dir, pairs)) stored += pairs.size();
    }
    return stored;
  }

 private:
  std::unordered_map<std::string, embedding_shelf::IdVectors> by_dir_;
  std::vector<std::string> dirs_;
};

// The first `n` entries of `batch`, the rest left in it.
Batch take_front(Batch& batch, size_t n) {
  Batch head(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
  return head;
}

// A call counted among those that embed missing vectors now, and a request's among the requests
// too (the background keeps off the embedder while there is one), for as long as it runs. A
// request beyond those allowed takes no part: its batches would only wait in the server's queue
// past its budget, and keep its client waiting too.
class EmbeddingNow {
 public:
  EmbeddingNow(MemoryEngine& engine, bool request)
      : calls_(engine._embedding_calls), requests_(request ? &engine._embedding_requests : nullptr) {
    if (requests_ != nullptr && ++*requests_ > engine._embedding_requests_allowed()) {
      --*requests_;
      requests_ = nullptr;
      admitted_ = false;
      return;
    }
    ++engine._embedding_calls_begun;
    ++calls_;
  }
  ~EmbeddingNow() {
    if (!admitted_) return;
    --calls_;
    if (requests_ != nullptr) --*requests_;
  }
  EmbeddingNow(const EmbeddingNow&) = delete;
  EmbeddingNow& operator=(const EmbeddingNow&) = delete;

  bool admitted() const { return admitted_; }

 private:
  std::atomic<int64_t>& calls_;
  std::atomic<int64_t>* requests_;
  bool admitted_ = true;
};

}  // namespace

bool MemoryEngine::_store_vectors(const std::string& dir, const embedding_shelf::IdVectors& pairs) {
  if (pairs.empty()) return true;
  try {
    // An entry erased while its vector was computed gets none stored; the store takes each id once.
    embedding_shelf::_append_embed_vectors(dir, pairs, logged_in(dir), /*once=*/true);
    return true;
  } catch (const std::exception& e) {
    log_line(fmt::format("vectors not stored in {}: {}", dir, e.what()));
    return false;
  }
}

int64_t MemoryEngine::_embedding_requests_allowed() const {
  const double per_text = _embed_seconds_per_text.load();
  if (std::isnan(per_text)) return 1;  // the first measures the server's speed
  if (per_text <= 0.0) return std::numeric_limits<int64_t>::max();
  const double fit = std::floor(_EMBED_MISSING_SECONDS / per_text);
  return fit >= 1e9 ? std::numeric_limits<int64_t>::max() : std::max<int64_t>(1, static_cast<int64_t>(fit));
}

size_t MemoryEngine::_embed_batch_size(double left) const {
  const size_t cap = std::clamp<size_t>(_embed_batch_cap.load(), 1, _EMB_CHUNK);
  const double per_text = _embed_seconds_per_text.load();
  if (std::isnan(per_text)) return std::min(cap, kFirstEmbedBatch);
  if (per_text <= 0.0) return cap;
  const double fits = std::floor(std::max(left, 0.0) / per_text);
  return fits >= static_cast<double>(cap) ? cap : static_cast<size_t>(fits);
}

size_t MemoryEngine::_embed_missing(const Embedder& embedder, const std::vector<MissingVector>& missing,
                                    embedding_shelf::VectorMap* out, const EmbedPace& pace) {
  if (missing.empty()) return 0;
  const EmbeddingNow embedding_now(*this, pace.request);
  if (!embedding_now.admitted()) return 0;  // the requests embedding now, and the background, do it
  BatchClaims claims(*this, missing, pace.dim, out, pace.request);
  const double deadline = _now() + pace.seconds;
  // Waiting for another call's claims ends with the budget, on the engine's clock and on the
  // real one alike.
  const auto waits_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, pace.seconds));
  const std::function<bool()> in_time = [&] {
    return _now() < deadline && std::chrono::steady_clock::now() < waits_until;
  };
  std::deque<Batch> retry;  // halves of failed batches, still claimed, tried before new ones
  size_t stored = 0;
  bool answered = false;  // some batch of this call was embedded: the server works
  int failures_in_a_row = 0;
  Batch refused_alone;
  auto give_up = [&](const MissingVector& m, std::string_view why) {
    {
      std::lock_guard lock(_embedding_mu);
      _embedding_given_up.insert(embedding_key(m));
      _embedding_refused.erase(embedding_key(m));
    }
    log_line(fmt::format("embedding of {} given up: {}", m.id, why));
  };

  for (bool first = true;; first = false) {
    if (!first && _now() >= deadline) break;
    if (pace.go_on && !pace.go_on()) break;
    // The server takes the batches of the calls at once in turn: a call's batch waits for the
    // others', so it is sized to the call's share of the time left. A call's first batch is sent
    // whatever the time left: every call makes progress.
    const double sharing = static_cast<double>(std::max<int64_t>(1, _embedding_calls.load()));
    const size_t fits = _embed_batch_size((deadline - _now()) / sharing);
    if (fits == 0 && !first) break;
    const size_t n = std::clamp<size_t>(fits, 1, std::max<size_t>(1, _embed_batch_size(pace.batch_seconds)));
    Batch batch;
    if (!retry.empty()) {
      Batch& front = retry.front();
      batch = take_front(front, std::min(n, front.size()));
      if (front.empty()) retry.pop_front();
    } else {
      batch = claims.next(n, in_time);
    }
    if (batch.empty()) break;

    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const MissingVector* m : batch) texts.push_back(m->passage);
    const bool alone_before = _embedding_calls.load() == 1;
    const uint64_t begun_before = _embedding_calls_begun.load();
    const double began = _now();
    const auto reply = embedder(texts);
    const double took = _now() - began;
    // The server's own speed is what a batch took with no other call's batch to wait for; one
    // taken beside others only stands in until such a measure comes.
    const bool alone = alone_before && _embedding_calls_begun.load() == begun_before;
    const size_t sent = batch.size();
    if (reply && reply->size() == sent) {
      ComputedVectors computed;
      for (size_t i = 0; i < sent; ++i) {
        if (out != nullptr) out->set(batch[i]->id, embedding_shelf::Vector((*reply)[i].begin(), (*reply)[i].end()));
        computed.add(*batch[i], (*reply)[i]);
      }
      stored += computed.store();
      claims.release(batch);
      answered = true;
      failures_in_a_row = 0;
      if (alone || std::isnan(_embed_seconds_per_text.load())) _embed_seconds_per_text = took / static_cast<double>(sent);
      _embedding_length = reply->front().size();
      // Grown only from the size this batch had: a halving made meanwhile by another call stays.
      size_t expected = sent;
      _embed_batch_cap.compare_exchange_strong(expected, std::min(_EMB_CHUNK, 2 * sent));
      continue;
    }
    const bool slow = took >= kSlowEmbedFailure;
    const bool server_at_fault = ++failures_in_a_row >= kFailuresInARow;
    if (slow) {
      // Timed out: later batches are halved, and sized to at least this slowness.
      _embed_batch_cap = std::max<size_t>(1, sent / 2);
      const double seen = _embed_seconds_per_text.load();
      _embed_seconds_per_text = std::max(std::isnan(seen) ? 0.0 : seen, took / static_cast<double>(sent));
    }
    if (sent > 1) {
      log_line(fmt::format("embed batch failed ({} texts) \u2014 trying its halves", sent));
      Batch head = take_front(batch, sent / 2);
      retry.push_front(std::move(batch));
      retry.push_front(std::move(head));
    } else if (slow) {
      give_up(*batch.front(), "no vector within the embedding server's time limit");
      claims.release(batch);
    } else {
      // Given up at the end only when the server embedded something else meanwhile.
      refused_alone.push_back(batch.front());
    }
    if (server_at_fault) break;
  }

  for (const MissingVector* m : refused_alone) {
    int times = 0;
    if (!answered) {
      std::lock_guard lock(_embedding_mu);
      times = ++_embedding_refused[embedding_key(*m)];
    }
    if (answered || times >= kRefusedAlone) {
      give_up(*m, "the embedding server refuses it");
    } else {
      log_line(fmt::format("embedding of {} failed \u2014 tried again by a later request", m->id));
    }
  }
  size_t left = claims.unseen();
  for (const Batch& b : retry) left += b.size();
  if (left > 0 && pace.request) {
    const double per_text = _embed_seconds_per_text.load();
    log_line(fmt::format("{} missing vectors left for a later request{}", left,
                         std::isnan(per_text) ? std::string()
                                              : fmt::format(" (embedding takes {:.0f} ms a text)",
                                                            1000.0 * per_text)));
    _want_vectors();  // the background embeds them once requests leave the embedder
  }
  return stored;
}

// ---- in the background ------------------------------------------------------------------------

double MemoryEngine::_embedder_busy_for() {
  // While a request embeds, look again shortly: it ends within its own budget.
  constexpr double kLookAgain = 0.05;
  if (_embedding_requests.load() > 0) return kLookAgain;
  return std::max(0.0, _embedder_asked_at.load() + _EMBEDDER_QUIET_SECONDS - _now());
}

void MemoryEngine::_want_vectors() {
  {
    std::lock_guard lock(_backlog_mu);
    ++_backlog_wakes;
  }
  _backlog_woken.notify_all();
}

uint64_t MemoryEngine::_await_wanted_vectors(uint64_t seen, double seconds) {
  std::unique_lock lock(_backlog_mu);
  _backlog_woken.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _backlog_wakes != seen; });
  return _backlog_wakes;
}

MemoryEngine::Backlog MemoryEngine::_embed_backlog(const std::function<bool()>& go_on) {
  const Embedder embedder = _ensure_embedder(/*observe=*/true);
  if (!embedder) return embedder_starting() ? Backlog::starting : Backlog::idle;
  // The project memory of every root seen and the user memory, each directory once, under the
  // labels retrieval loads them with, so that both share the cached lists.
  const size_t dim = _embedding_length.load();
  std::vector<MissingVector> missing;
  std::unordered_set<std::string> dirs;
  for (const std::string& root : _seen_roots.copy()) {
    for (const auto& [label, dir] : fact_vault::resolve_sources(root, _reader_ref(root, "", std::nullopt))) {
      if (!dirs.insert(dir).second) continue;
      const fact_vault::EntryListPtr entries = _current_cached(label, dir);
      std::vector<MissingVector> more = _missing_vectors(*entries, dim);
      missing.insert(missing.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  if (missing.empty()) return Backlog::idle;
  const EmbedPace pace{.seconds = _BACKLOG_ROUND_SECONDS,
                       .batch_seconds = _BACKLOG_BATCH_SECONDS,
                       .dim = dim,
                       .go_on = go_on,
                       .request = false};
  return _embed_missing(embedder, missing, nullptr, pace) > 0 ? Backlog::more : Backlog::idle;
}

}  // namespace talvoreen::daemon
