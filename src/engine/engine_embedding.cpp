// MemoryEngine: vectors for entries that have none, and the lane every batch to the embedding
// server goes through. The server embeds one batch at a time, so the daemon sends one at a time: a
// request's query text first, then requests' missing vectors, then the background's, each batch
// short. However slow the server, every call makes progress within a bounded time: batches are
// sized at their turn to the time left at the measured speed, a batch the server refused is tried
// again in halves, and a text it refuses alone is given up with a line instead of failing every
// later batch; a batch that got no answer at all leaves its texts for later.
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

// Failures alone, in calls where nothing else was embedded, after which a text is given up.
constexpr int kRefusedAlone = 3;
// Refused batches in a row after which a call stops: the server, not a text, is at fault.
constexpr int kFailuresInARow = 8;
// The background waits this long for one turn before it asks whether to go on.
constexpr double kBackgroundTurnWait = 1.0;
// Between the lines saying a query was answered without its vector.
constexpr double kQueryLateLogEvery = 60.0;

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

// The claims of one call, taken a batch at a time, each when its turn at the lane comes: entries
// that no batch being sent holds, none given up and none stored meanwhile. Entries without a
// directory are never stored, so any call embeds them unclaimed. A batch's claims end once it is
// sent and stored, or sent and failed: a call holds claims only while it sends. A call that
// `waits` (a request, which ranks with the vectors it gets) keeps the entries a batch being sent
// held, and takes their vectors from the store once that batch lets them go, or claims them
// itself when it stored none.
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

  // The next batch of at most `n` entries, claimed: the front of `retry` (the halves of a batch
  // the server refused) when there is one, else the list in order, else the entries a batch being
  // sent held that it has let go since. Empty when none of them can be had now.
  Batch take(size_t n, std::deque<Batch>& retry) {
    while (!retry.empty()) {
      Batch& front = retry.front();
      Batch batch = claim_from(front, n);
      if (front.empty()) retry.pop_front();
      drop_stored(batch);
      if (!batch.empty()) return batch;
    }
    while (cursor_ < missing_.size()) {
      Batch batch = claim(n);
      drop_stored(batch);
      if (!batch.empty()) return batch;
    }
    // Texts whose batch got no answer before come after the rest: one that brings the server
    // down keeps no other from its vector.
    while (!deferred_.empty()) {
      Batch batch = claim_from(deferred_, n);
      drop_stored(batch);
      if (!batch.empty()) return batch;
    }
    Batch batch = claim_from(elsewhere_, n);
    drop_stored(batch);
    return batch;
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
  // Whether entries of the list wait for a batch being sent to let them go.
  bool held_elsewhere() const { return !elsewhere_.empty(); }
  // Waits up to `seconds` for a batch being sent to let entries go.
  void await_release(double seconds) {
    std::unique_lock lock(engine_._embedding_mu);
    engine_._embedding_released.wait_for(lock, std::chrono::duration<double>(std::clamp(seconds, 0.0, 0.05)));
  }
  // Entries of the list not yet embedded here nor found stored: those not looked at yet and
  // those a batch being sent held.
  size_t unseen() const { return missing_.size() - cursor_ + deferred_.size() + elsewhere_.size(); }

 private:
  // Claims the entry for this call's batch unless a batch being sent holds it or it was given up.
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
      if (engine_._embedding_unanswered.contains(embedding_key(m))) {
        deferred_.push_back(&m);
        continue;
      }
      const Claim c = try_claim(m);
      if (c == Claim::taken) batch.push_back(&m);
      if (c == Claim::held_elsewhere && waits_) elsewhere_.push_back(&m);
    }
    return batch;
  }

  // Claims up to `n` of `from`, taking them out of it; those still held by a batch being sent
  // stay there (a call that waits keeps them) for the next look.
  Batch claim_from(std::vector<const MissingVector*>& from, size_t n) {
    Batch batch;
    std::lock_guard lock(engine_._embedding_mu);
    std::erase_if(from, [&](const MissingVector* m) {
      if (batch.size() >= n) return false;
      if (m->dir.empty()) {
        batch.push_back(m);
        return true;
      }
      const Claim c = try_claim(*m);
      if (c == Claim::taken) batch.push_back(m);
      if (c != Claim::held_elsewhere) return true;
      if (&from != &elsewhere_ && waits_) elsewhere_.push_back(m);
      return &from != &elsewhere_;
    });
    return batch;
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
  std::vector<const MissingVector*> deferred_;   // their batch got no answer before
  std::vector<const MissingVector*> elsewhere_;  // met while a batch being sent held them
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
  // Stores them; how many went to a store that took its append. Each directory goes to
  // `written` or `unwritable` once.
  size_t store(std::vector<std::string>& written, std::vector<std::string>& unwritable) const {
    size_t stored = 0;
    for (const std::string& dir : dirs_) {
      const embedding_shelf::IdVectors& pairs = by_dir_.at(dir);
      const bool ok = MemoryEngine::_store_vectors(dir, pairs);
      stored += ok ? pairs.size() : 0;
      std::vector<std::string>& into = ok ? written : unwritable;
      if (std::find(into.begin(), into.end(), dir) == into.end()) into.push_back(dir);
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

size_t MemoryEngine::_embed_chunk_texts() const {
  return std::max<size_t>(1, _embed_lane->texts_within(_EMBED_TURN_SECONDS, _EMB_CHUNK));
}

std::optional<model_runtime::Embedding> MemoryEngine::_embed_query(const Embedder& embedder,
                                                                   const std::string& text,
                                                                   double seconds) {
  if (!embedder) return std::nullopt;
  EmbedLane::Turn turn = _embed_lane->take(
      EmbedPriority::query, seconds, 1, [&] { return std::vector<std::string>{text}; }, embedder);
  if (turn.kind == EmbedLane::Turn::Kind::no_turn) {
    const double now = _now();
    double logged = _query_late_logged.load();
    if (now - logged >= kQueryLateLogEvery && _query_late_logged.compare_exchange_strong(logged, now)) {
      log_line(fmt::format("the embedding server is too busy to take a query within {:g} s \u2014 "
                           "answered without its vector (this line at most once a minute)",
                           seconds));
    }
    return std::nullopt;
  }
  if (!turn.outcome.vectors || turn.outcome.vectors->empty()) return std::nullopt;
  return std::move(turn.outcome.vectors->front());
}

MemoryEngine::MissingDone MemoryEngine::_embed_missing(const Embedder& embedder,
                                                       const std::vector<MissingVector>& missing,
                                                       embedding_shelf::VectorMap* out,
                                                       const EmbedPace& pace) {
  MissingDone done;
  if (missing.empty() || !embedder) return done;
  const bool request = pace.priority != EmbedPriority::background;
  BatchClaims claims(*this, missing, pace.dim, out, request);
  const Budget budget([this] { return _now(); }, pace.seconds);
  std::deque<Batch> retry;  // halves of refused batches, unclaimed until their turn
  bool answered = false;    // some batch of this call was embedded: the server works
  int failures_in_a_row = 0;
  Batch refused_alone;
  auto forget_unanswered = [&](const Batch& batch) {
    std::lock_guard lock(_embedding_mu);
    if (_embedding_unanswered.empty()) return;
    for (const MissingVector* m : batch) _embedding_unanswered.erase(embedding_key(*m));
  };
  auto give_up = [&](const MissingVector& m, std::string_view why) {
    {
      std::lock_guard lock(_embedding_mu);
      _embedding_given_up.insert(embedding_key(m));
      _embedding_refused.erase(embedding_key(m));
    }
    log_line(fmt::format("embedding of {} given up: {}", m.id, why));
  };

  for (bool first = true;; first = false) {
    if (pace.go_on && !pace.go_on()) break;
    const double left = budget.left();
    if (!first && !(left > 0.0)) break;
    // A batch is sized when its turn comes, to the time then left: the wait for the turn is not
    // the server's time. A call's first batch goes whatever the time left: every call makes
    // progress.
    auto batch_size = [&] {
      const double time_left = budget.left();
      size_t n = _embed_lane->texts_within(std::min(pace.batch_seconds, time_left), _EMB_CHUNK);
      // A batch is one text at least, while one fits in the time left; a call's first at any rate.
      if (n == 0 && (first || _embed_lane->texts_within(time_left, 1) > 0)) n = 1;
      return n;
    };
    Batch batch;
    bool out_of_time = false;
    const auto make = [&] {
      const size_t n = batch_size();
      out_of_time = n == 0;
      if (n > 0) batch = claims.take(n, retry);
      std::vector<std::string> texts;
      texts.reserve(batch.size());
      for (const MissingVector* m : batch) texts.push_back(m->passage);
      return texts;
    };
    // A request's batch is done within its budget or not sent; the background waits a while at a
    // time for its turn, so that it asks `go_on` in between, however long its batch takes.
    const double wait = request ? std::max(left, 0.0) : std::clamp(left, 0.0, kBackgroundTurnWait);
    const std::optional<double> done_within =
        request ? std::nullopt : std::optional(std::numeric_limits<double>::infinity());
    const EmbedLane::Turn turn =
        _embed_lane->take(pace.priority, wait, std::max<size_t>(batch_size(), 1), make, embedder, done_within);
    if (turn.kind == EmbedLane::Turn::Kind::no_turn) {
      if (budget.left() <= 0.0) break;
      // The batches ahead fill the time left: a request waits within its budget for the vectors
      // they store, ranking with them, and takes a turn should the lane clear in time.
      if (request) claims.await_release(budget.left());
      continue;
    }
    if (turn.kind == EmbedLane::Turn::Kind::nothing) {
      if (out_of_time) break;
      // The rest of the list is in the batch being sent: its vectors come from the store.
      if (claims.held_elsewhere() && budget.left() > 0.0) {
        claims.await_release(budget.left());
        continue;
      }
      break;
    }

    const size_t sent = batch.size();
    const auto& reply = turn.outcome.vectors;
    if (reply && reply->size() == sent) {
      ComputedVectors computed;
      for (size_t i = 0; i < sent; ++i) {
        if (out != nullptr) out->set(batch[i]->id, embedding_shelf::Vector((*reply)[i].begin(), (*reply)[i].end()));
        computed.add(*batch[i], (*reply)[i]);
      }
      done.stored += computed.store(done.written, done.unwritable);
      forget_unanswered(batch);
      claims.release(batch);
      answered = true;
      failures_in_a_row = 0;
      _embedding_length = reply->front().size();
      continue;
    }
    claims.release(batch);  // nobody waits for texts that are not being sent
    const model_runtime::CallFailure failure =
        reply ? model_runtime::CallFailure{500, fmt::format("{} vectors for {} texts", reply->size(), sent), ""}
              : turn.outcome.failure.value_or(Embedder::refusal());
    if (!refuses_texts(failure)) {
      // No answer about the texts (the server is gone, unreachable, still loading or out of
      // time): they wait for a later call, and this one ends.
      log_line(fmt::format("embed batch got no answer ({} texts): {} \u2014 left for later", sent, failure.describe()));
      done.no_server = true;
      {
        std::lock_guard lock(_embedding_mu);
        for (const MissingVector* m : batch) _embedding_unanswered.insert(embedding_key(*m));
      }
      retry.push_front(std::move(batch));
      break;
    }
    const bool server_at_fault = ++failures_in_a_row >= kFailuresInARow;
    if (sent > 1) {
      log_line(fmt::format("embed batch failed ({} texts) \u2014 trying its halves", sent));
      Batch head = take_front(batch, sent / 2);
      retry.push_front(std::move(batch));
      retry.push_front(std::move(head));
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
  done.left = claims.unseen();
  for (const Batch& b : retry) done.left += b.size();
  if (done.left > 0 && request) {
    const double per_text = _embed_lane->seconds_per_text();
    log_line(fmt::format("{} missing vectors left for a later request{}", done.left,
                         std::isfinite(per_text) ? fmt::format(" (embedding takes {:.0f} ms a text)", 1000.0 * per_text)
                                                 : std::string()));
  }
  if (request && (done.left > 0 || !done.unwritable.empty())) _want_vectors();  // for the background
  return done;
}

// ---- in the background ------------------------------------------------------------------------

void MemoryEngine::_want_vectors() {
  {
    std::lock_guard lock(_backlog_mu);
    ++_backlog_wakes;
  }
  _backlog_woken.notify_all();
}

uint64_t MemoryEngine::_await_wanted_vectors(uint64_t seen, double seconds) {
  std::unique_lock lock(_backlog_mu);
  const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e6) : 1e6;
  _backlog_woken.wait_for(lock, std::chrono::duration<double>(bounded), [&] { return _backlog_wakes != seen; });
  return _backlog_wakes;
}

double MemoryEngine::_backlog_later() {
  const double now = _now();
  double soonest = std::numeric_limits<double>::infinity();
  std::lock_guard lock(_backlog_mu);
  for (const auto& [dir, u] : _unwritable) soonest = std::min(soonest, std::max(0.0, u.retry_at - now));
  return soonest;
}

MemoryEngine::Backlog MemoryEngine::_embed_backlog(const std::function<bool()>& go_on) {
  // A server that is starting, or is set up and down (the warm-keeper starts it again), is looked
  // for again soon: it may come and go between the warm-keeper's looks. The memories are not read
  // meanwhile.
  const Embedder embedder = _ensure_embedder(/*observe=*/true, EmbedPriority::background);
  if (!embedder) return embedder_starting() || _embedder_set_up() ? Backlog::starting : Backlog::idle;
  // The project memory of every root seen and the user memory, each directory once, under the
  // labels retrieval loads them with, so that both share the cached lists. A store that refused
  // an append waits for its back-off.
  const double now = _now();
  const size_t dim = _embedding_length.load();
  std::vector<MissingVector> missing;
  std::unordered_set<std::string> dirs;
  bool deferred = false;
  for (const std::string& root : _seen_roots.copy()) {
    for (const auto& [label, dir] : fact_vault::resolve_sources(root, _reader_ref(root, "", std::nullopt))) {
      if (!dirs.insert(dir).second) continue;
      {
        std::lock_guard lock(_backlog_mu);
        const auto it = _unwritable.find(dir);
        if (it != _unwritable.end() && now < it->second.retry_at) {
          deferred = true;
          continue;
        }
      }
      const fact_vault::EntryListPtr entries = _current_cached(label, dir);
      std::vector<MissingVector> more = _missing_vectors(*entries, dim);
      missing.insert(missing.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  if (missing.empty()) return deferred ? Backlog::later : Backlog::idle;
  bool stopped = false;
  const EmbedPace pace{.seconds = _BACKLOG_ROUND_SECONDS,
                       .batch_seconds = _MISSING_BATCH_SECONDS,
                       .dim = dim,
                       .go_on = [&] { return !(stopped = !go_on()); },
                       .priority = EmbedPriority::background};
  const MissingDone done = _embed_missing(embedder, missing, nullptr, pace);
  {
    std::lock_guard lock(_backlog_mu);
    for (const std::string& dir : done.written) _unwritable.erase(dir);
    for (const std::string& dir : done.unwritable) {
      Unwritable& u = _unwritable[dir];
      u.backoff = std::clamp(2.0 * u.backoff, _UNWRITABLE_FIRST_BACKOFF, _UNWRITABLE_MOST_BACKOFF);
      u.retry_at = _now() + u.backoff;
    }
  }
  if (done.stored > 0) return Backlog::more;
  if (stopped) return Backlog::idle;
  if (done.no_server) return Backlog::starting;
  if (!done.unwritable.empty()) return Backlog::later;
  // Not one turn came (requests had the lane): the next round goes on.
  return done.left > 0 ? Backlog::more : Backlog::idle;
}

}  // namespace talvoreen::daemon
