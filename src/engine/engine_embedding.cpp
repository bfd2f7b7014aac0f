// MemoryEngine: vectors for entries that have none, and the lane every batch to the embedding
// server goes through. The server embeds one batch at a time, so the daemon sends one at a time: a
// request's query text first, then requests' missing vectors, then the background's, each batch
// short. However slow the server, every call makes progress within a bounded time: batches are
// sized at their turn to the time left at the measured speed, a batch the server refused is tried
// again in halves, and a text it refuses alone is given up with a line instead of failing every
// later batch; a batch that got no answer at all leaves its texts for later, and one whose caller
// left before the answer stores its vectors when the answer comes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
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
// Between the lines saying a query was answered without its vector, and between those saying
// a store refused vectors.
constexpr double kLogEvery = 60.0;

using Batch = std::vector<const MissingVector*>;

// The daemon is stopping its model servers: a batch they leave unanswered is no failure to report
// (its texts stay missing for the next daemon), and no new one is sent.
bool servers_stopping() { return model_runtime::_SPAWNED_PROCS.closed(); }

std::string claim_key(const std::string& dir, const std::string& id) {
  std::string key = dir;
  key += '\0';
  key += id;
  return key;
}

std::string embedding_key(const MissingVector& m) { return claim_key(m.dir, m.id); }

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
// that no batch being sent holds, none given up, none of a store that refuses vectors now, and
// none stored meanwhile. Entries without a directory are never stored, so any call embeds them
// unclaimed. A batch's claims end once it is sent and stored, or sent and failed: a call holds
// claims only while it sends (a batch it leaves at the server takes its claims along). A call that
// `waits` (a request, which ranks with the vectors it gets) keeps the entries a batch being sent
// held, and takes their vectors from the store once that batch lets them go, or claims them
// itself when it stored none.
class BatchClaims {
 public:
  BatchClaims(MemoryEngine& engine, const std::vector<MissingVector>& missing, size_t dim,
              embedding_shelf::VectorMap* out, bool waits)
      : engine_(engine), missing_(missing), dim_(dim), out_(out), waits_(waits),
        refusing_(engine._stores_refusing()) {}

  // The directories whose store refuses vectors, now and for the rest of this call.
  std::unordered_set<std::string>& refusing() { return refusing_; }
  ~BatchClaims() {
    {
      std::lock_guard lock(engine_._embedding_mu);
      for (const std::string& key : held_) engine_._embedding_now.erase(key);
    }
    engine_._embedding_released.notify_all();
  }
  BatchClaims(const BatchClaims&) = delete;
  BatchClaims& operator=(const BatchClaims&) = delete;

  // The next batch, claimed: entries whose units together fit `units`, at most `cap` of them, and
  // one however large when `one_at_least`. They come from the front of `retry` (the halves of a
  // batch the server refused) when there is one, else the list in order, else the entries a batch
  // being sent held that it has let go since. Empty when none of them can be had now.
  Batch take(double units, size_t cap, bool one_at_least, std::deque<Batch>& retry) {
    // Each try fills a batch anew: entries found stored meanwhile take no room in it. A try that
    // takes nothing out of its source (its next entry does not fit) ends the search.
    const auto fresh = [&] { return Fill{units, cap, one_at_least}; };
    while (!retry.empty()) {
      Batch& front = retry.front();
      const size_t before = front.size();
      Fill fill = fresh();
      Batch batch = claim_from(front, fill);
      const bool moved = front.size() != before;
      if (front.empty()) retry.pop_front();
      drop_stored(batch);
      if (!batch.empty()) return batch;
      if (!moved) return {};
    }
    while (cursor_ < missing_.size()) {
      const size_t before = cursor_;
      Fill fill = fresh();
      Batch batch = claim(fill);
      drop_stored(batch);
      if (!batch.empty()) return batch;
      if (cursor_ == before) return {};
    }
    // Texts whose batch got no answer before come after the rest: one that brings the server
    // down keeps no other from its vector.
    while (!deferred_.empty()) {
      const size_t before = deferred_.size();
      Fill fill = fresh();
      Batch batch = claim_from(deferred_, fill);
      drop_stored(batch);
      if (!batch.empty()) return batch;
      if (deferred_.size() == before) return {};
    }
    Fill fill = fresh();
    Batch batch = claim_from(elsewhere_, fill);
    drop_stored(batch);
    return batch;
  }
  void release(const Batch& batch) {
    std::vector<std::string> keys;
    for (const MissingVector* m : batch) {
      if (!m->dir.empty()) keys.push_back(embedding_key(*m));
    }
    release_keys(keys);
  }
  // The batch's claims, taken out of this call's: they go with a batch left at the server.
  std::vector<std::string> hand_over(const Batch& batch) {
    std::vector<std::string> keys;
    std::lock_guard lock(engine_._embedding_mu);
    for (const MissingVector* m : batch) {
      if (m->dir.empty()) continue;
      std::string key = embedding_key(*m);
      if (held_.erase(key) > 0) keys.push_back(std::move(key));
    }
    return keys;
  }
  // Ends claims that a batch left at the server took along.
  static void release_handed(MemoryEngine& engine, const std::vector<std::string>& keys) {
    {
      std::lock_guard lock(engine._embedding_mu);
      for (const std::string& key : keys) engine._embedding_now.erase(key);
    }
    engine._embedding_released.notify_all();
  }
  // Whether entries of the list wait for a batch being sent to let them go.
  bool held_elsewhere() const { return !elsewhere_.empty(); }
  // Waits a slice of `budget` for a batch being sent to let entries go.
  void await_release(const Budget& budget) {
    std::unique_lock lock(engine_._embedding_mu);
    engine_._embedding_released.wait_for(lock, budget.slice());
  }
  // Entries of the list not yet embedded here nor found stored: those not looked at yet and
  // those a batch being sent held, by directory.
  void count_unseen(std::map<std::string, size_t>& by_dir) const {
    for (size_t i = cursor_; i < missing_.size(); ++i) ++by_dir[missing_[i].dir];
    for (const MissingVector* m : deferred_) ++by_dir[m->dir];
    for (const MissingVector* m : elsewhere_) ++by_dir[m->dir];
  }

 private:
  // How much one batch may still take.
  struct Fill {
    double units;
    size_t cap;
    bool one_at_least;
    size_t taken = 0;
    double used = 0.0;
    bool full() const { return taken >= cap; }
    bool fits(const MissingVector& m) const {
      return used + embed_units(m.passage) <= units || (one_at_least && taken == 0);
    }
    void add(const MissingVector& m) {
      ++taken;
      used += embed_units(m.passage);
    }
  };

  void release_keys(const std::vector<std::string>& keys) {
    {
      std::lock_guard lock(engine_._embedding_mu);
      for (const std::string& key : keys) {
        if (held_.erase(key) > 0) engine_._embedding_now.erase(key);
      }
    }
    engine_._embedding_released.notify_all();
  }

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

  Batch claim(Fill& fill) {
    Batch batch;
    std::lock_guard lock(engine_._embedding_mu);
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

  // Claims what fits of `from`, taking it out; those still held by a batch being sent stay there
  // (a call that waits keeps them) for the next look.
  Batch claim_from(std::vector<const MissingVector*>& from, Fill& fill) {
    Batch batch;
    std::lock_guard lock(engine_._embedding_mu);
    std::erase_if(from, [&](const MissingVector* m) {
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
  std::unordered_set<std::string> refusing_;  // directories whose store refuses vectors now
  size_t cursor_ = 0;
  std::unordered_set<std::string> held_;  // keys this call claimed and still holds
  std::vector<const MissingVector*> deferred_;   // their batch got no answer before
  std::vector<const MissingVector*> elsewhere_;  // met while a batch being sent held them
};

// Stores vectors computed for the entries named, by directory in the order first met; how many
// reached their store. The directories whose store refused them go to `refused`, when given.
size_t store_computed(MemoryEngine& engine, const std::vector<std::pair<std::string, std::string>>& dir_ids,
                      const std::vector<model_runtime::Embedding>& vectors,
                      std::unordered_set<std::string>* refused = nullptr) {
  std::vector<std::string> dirs;
  std::unordered_map<std::string, embedding_shelf::IdVectors> by_dir;
  for (size_t i = 0; i < dir_ids.size(); ++i) {
    const auto& [dir, id] = dir_ids[i];
    if (dir.empty()) continue;
    auto [it, added] = by_dir.try_emplace(dir);
    if (added) dirs.push_back(dir);
    it->second.emplace_back(id, vectors[i]);
  }
  size_t stored = 0;
  for (const std::string& dir : dirs) {
    const embedding_shelf::IdVectors& pairs = by_dir.at(dir);
    if (engine._store_vectors(dir, pairs)) {
      stored += pairs.size();
    } else if (refused != nullptr) {
      refused->insert(dir);
    }
  }
  return stored;
}

// The first `n` entries of `batch`, the rest left in it.
Batch take_front(Batch& batch, size_t n) {
  Batch head(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
  return head;
}

// One _embed_missing call: its claims, its turns at the lane, and what became of each batch.
class MissingRun {
 public:
  MissingRun(MemoryEngine& engine, const Embedder& embedder, const std::vector<MissingVector>& missing,
             embedding_shelf::VectorMap* out, const MemoryEngine::EmbedPace& pace)
      : engine_(engine),
        embedder_(embedder),
        out_(out),
        pace_(pace),
        request_(pace.priority != EmbedPriority::background),
        claims_(engine, missing, pace.dim, out, request_),
        budget_([&engine] { return engine._now(); }, pace.seconds) {}

  MemoryEngine::MissingDone run() {
    for (bool first = true; one_turn(first); first = false) {
    }
    settle_refused();
    report();
    return done_;
  }

 private:
  // One turn at the lane and what it brought; false once the call is over.
  bool one_turn(bool first) {
    if ((pace_.go_on && !pace_.go_on()) || servers_stopping()) return false;
    const double left = budget_.left();
    if (!first && !(left > 0.0)) return false;
    out_of_time_ = false;
    batch_.clear();
    // A request's batch may be left at the server when the call's time is up: what it names goes
    // along, so that its answer is stored when it comes.
    auto named = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    const EmbedLane::Turn turn = engine_._embed_lane->take(
        ask(left, first),
        [&] {
          std::vector<std::string> texts = make_batch(first);
          for (const MissingVector* m : batch_) named->emplace_back(m->dir, m->id);
          return texts;
        },
        embedder_, request_ ? stored_when_answered(named) : EmbedLane::Late{});
    switch (turn.kind) {
      case EmbedLane::Turn::Kind::no_turn:
        if (budget_.over()) return false;
        // The batches ahead fill the time left: a request waits within its budget for the vectors
        // they store, ranking with them, and takes a turn should the lane clear in time.
        if (request_) claims_.await_release(budget_);
        return true;
      case EmbedLane::Turn::Kind::nothing:
        if (out_of_time_) return false;
        // The rest of the list is in the batch being sent: its vectors come from the store.
        if (claims_.held_elsewhere() && !budget_.over()) {
          claims_.await_release(budget_);
          return true;
        }
        return false;
      case EmbedLane::Turn::Kind::left:
        claims_.hand_over(batch_);  // the batch went on without this call, its claims with it
        return false;
      case EmbedLane::Turn::Kind::sent:
        break;
    }
    const auto& reply = turn.outcome.vectors;
    if (reply && reply->size() == batch_.size()) {
      answered(*reply);
      return true;
    }
    claims_.release(batch_);  // nobody waits for texts that are not being sent
    return failed(reply ? model_runtime::CallFailure{500, fmt::format("{} vectors for {} texts", reply->size(), batch_.size()), ""}
                        : turn.outcome.failure.value_or(Embedder::refusal()));
  }

  // What the turn asks of the lane. A request's batch is done within its budget, or not sent; the
  // background waits a while at a time for its turn, so that it asks `go_on` in between, and then
  // for the answer however long the server takes.
  EmbedAsk ask(double left, bool first) const {
    const double units = std::max(1.0, engine_._embed_lane->units_within(std::min(pace_.batch_seconds, left), 1.0));
    if (request_) return EmbedAsk{pace_.priority, std::max(left, 0.0), Deadline::answer, units, first};
    return EmbedAsk{pace_.priority, std::clamp(left, 0.0, kBackgroundTurnWait), Deadline::turn, units, first};
  }

  // What becomes of the answer to a batch this call left at the server: its vectors are stored
  // (the call that wanted them is gone, the entries still miss them), and its claims end.
  // A batch without an answer about its texts leaves them for later, as in the call.
  EmbedLane::Late stored_when_answered(std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> named) {
    return [&engine = engine_, named](const model_runtime::EmbedOutcome& outcome) {
      std::vector<std::string> keys;
      for (const auto& [dir, id] : *named) {
        if (!dir.empty()) keys.push_back(claim_key(dir, id));
      }
      if (outcome.vectors && outcome.vectors->size() == named->size()) {
        store_computed(engine, *named, *outcome.vectors);
      } else if (const auto failure = outcome.failure; failure && !refuses_texts(*failure)) {
        if (!servers_stopping()) {
          log_line(fmt::format("embed batch got no answer ({} texts): {} \u2014 left for later", named->size(),
                               failure->describe()));
        }
        std::lock_guard lock(engine._embedding_mu);
        engine._embedding_unanswered.insert(keys.begin(), keys.end());
      }
      BatchClaims::release_handed(engine, keys);
    };
  }

  // At the turn: the batch sized to the time then left (the wait for the turn is not the
  // server's time), claimed, and its texts. A call's first batch goes whatever the time left:
  // every call makes progress. A request's batch takes along, should the call leave before the
  // answer, a handler that stores the answer when it comes.
  std::vector<std::string> make_batch(bool first) {
    const double time_left = budget_.left();
    const EmbedLane& lane = *engine_._embed_lane;
    const double units = lane.units_within(std::min(pace_.batch_seconds, time_left), 1.0);
    const bool one_at_least = first || lane.units_within(time_left, 1.0) >= 1.0;
    if (!(units >= 1.0) && !one_at_least) {
      out_of_time_ = true;
      return {};
    }
    batch_ = claims_.take(units, lane.batch_cap(), one_at_least, retry_);
    std::vector<std::string> texts;
    texts.reserve(batch_.size());
    for (const MissingVector* m : batch_) texts.push_back(m->passage);
    return texts;
  }

  void answered(const std::vector<model_runtime::Embedding>& vectors) {
    std::vector<std::pair<std::string, std::string>> dir_ids;
    for (size_t i = 0; i < batch_.size(); ++i) {
      if (out_ != nullptr) out_->set(batch_[i]->id, embedding_shelf::Vector(vectors[i].begin(), vectors[i].end()));
      dir_ids.emplace_back(batch_[i]->dir, batch_[i]->id);
    }
    // A store that refused them refuses the rest of the call's too: they are not embedded.
    done_.stored += store_computed(engine_, dir_ids, vectors, &claims_.refusing());
    forget_unanswered(batch_);
    claims_.release(batch_);
    answered_ = true;
    failures_in_a_row_ = 0;
    engine_._embedding_length = vectors.front().size();
  }

  // A batch without vectors: false when the call ends. Texts without an answer about them wait
  // for a later call; a refused batch is tried again in halves, and a text refused alone waits
  // for the end of the call to be given up or tried again later.
  bool failed(const model_runtime::CallFailure& failure) {
    const size_t sent = batch_.size();
    if (!refuses_texts(failure)) {
      if (!servers_stopping()) {
        log_line(fmt::format("embed batch got no answer ({} texts): {} \u2014 left for later", sent, failure.describe()));
      }
      done_.no_server = true;
      {
        std::lock_guard lock(engine_._embedding_mu);
        for (const MissingVector* m : batch_) engine_._embedding_unanswered.insert(embedding_key(*m));
      }
      retry_.push_front(std::move(batch_));
      return false;
    }
    const bool server_at_fault = ++failures_in_a_row_ >= kFailuresInARow;
    if (sent > 1) {
      log_line(fmt::format("embed batch failed ({} texts) \u2014 trying its halves", sent));
      Batch head = take_front(batch_, sent / 2);
      retry_.push_front(std::move(batch_));
      retry_.push_front(std::move(head));
    } else {
      refused_alone_.push_back(batch_.front());
    }
    return !server_at_fault;
  }

  // A text refused alone is given up once the server evidently works (it embedded another text
  // in this call), or after its third refusal; else a later call tries it again.
  void settle_refused() {
    for (const MissingVector* m : refused_alone_) {
      const std::string key = embedding_key(*m);
      int times = 0;
      if (!answered_) {
        std::lock_guard lock(engine_._embedding_mu);
        times = ++engine_._embedding_refused[key];
      }
      if (answered_ || times >= kRefusedAlone) {
        {
          std::lock_guard lock(engine_._embedding_mu);
          engine_._embedding_given_up.insert(key);
          engine_._embedding_refused.erase(key);
        }
        log_line(fmt::format("embedding of {} given up: the embedding server refuses it", m->id));
      } else {
        log_line(fmt::format("embedding of {} failed \u2014 tried again by a later request", m->id));
      }
    }
  }

  // What is left for later, said at most once a minute for a store; a request wakes the
  // background for it.
  void report() {
    std::map<std::string, size_t> left;
    claims_.count_unseen(left);
    for (const Batch& b : retry_) {
      for (const MissingVector* m : b) ++left[m->dir];
    }
    done_.left = 0;
    for (const auto& [dir, n] : left) done_.left += n;
    if (done_.left == 0 || !request_) return;
    const double per_unit = engine_._embed_lane->seconds_per_unit();
    const double now = engine_._now();
    for (const auto& [dir, n] : left) {
      {
        std::lock_guard lock(engine_._backlog_mu);
        const auto said = engine_._left_said.find(dir);
        if (said != engine_._left_said.end() && now - said->second < kLogEvery) continue;
        engine_._left_said[dir] = now;
      }
      log_line(fmt::format("{} missing vectors left for a later request ({}{}this line at most once a minute a store)", n,
                           dir.empty() ? std::string() : dir + "; ",
                           std::isfinite(per_unit)
                               ? fmt::format("embedding takes {:.0f} ms a text; ", 1000.0 * per_unit)
                               : std::string()));
    }
    engine_._want_vectors();  // for the background
  }

  void forget_unanswered(const Batch& batch) {
    std::lock_guard lock(engine_._embedding_mu);
    if (engine_._embedding_unanswered.empty()) return;
    for (const MissingVector* m : batch) engine_._embedding_unanswered.erase(embedding_key(*m));
  }

  MemoryEngine& engine_;
  const Embedder& embedder_;
  embedding_shelf::VectorMap* const out_;
  const MemoryEngine::EmbedPace& pace_;
  const bool request_;
  BatchClaims claims_;
  const Budget budget_;
  std::deque<Batch> retry_;  // halves of refused batches, unclaimed until their turn
  Batch batch_;              // the batch of the current turn
  bool out_of_time_ = false;
  bool answered_ = false;    // some batch of this call was embedded: the server works
  int failures_in_a_row_ = 0;
  Batch refused_alone_;
  MemoryEngine::MissingDone done_;
};

}  // namespace

// ---- the stores' state --------------------------------------------------------------------

bool MemoryEngine::_store_vectors(const std::string& dir, const embedding_shelf::IdVectors& pairs) {
  if (pairs.empty()) return true;
  try {
    // An entry erased while its vector was computed gets none stored; the store takes each id once.
    embedding_shelf::_append_embed_vectors(dir, pairs, logged_in(dir), /*once=*/true);
  } catch (const std::exception& e) {
    _store_refused(dir, e.what());
    return false;
  }
  _store_took(dir);
  return true;
}

void MemoryEngine::_store_took(const std::string& dir) {
  std::lock_guard lock(_backlog_mu);
  _unwritable.erase(dir);
}

void MemoryEngine::_store_refused(const std::string& dir, const std::string& why) {
  const double now = _now();
  bool say = false;
  double backoff = 0.0;
  {
    std::lock_guard lock(_backlog_mu);
    Unwritable& u = _unwritable[dir];
    u.backoff = std::clamp(2.0 * u.backoff, _UNWRITABLE_FIRST_BACKOFF, _UNWRITABLE_MOST_BACKOFF);
    u.retry_at = now + u.backoff;
    backoff = u.backoff;
    say = now - u.said_at >= kLogEvery;
    if (say) u.said_at = now;
  }
  if (say) {
    log_line(fmt::format("vectors not stored in {}: {} (tried again in {:g} s; this line at most once a minute)",
                         dir, why, backoff));
  }
  // The background tries the store again once its back-off is over.
  _want_vectors();
}

std::unordered_set<std::string> MemoryEngine::_stores_refusing() {
  const double now = _now();
  std::unordered_set<std::string> out;
  std::lock_guard lock(_backlog_mu);
  for (const auto& [dir, u] : _unwritable) {
    if (now < u.retry_at) out.insert(dir);
  }
  return out;
}

// ---- a request's embedding ----------------------------------------------------------------

std::optional<model_runtime::Embedding> MemoryEngine::_embed_query(const Embedder& embedder,
                                                                   const std::string& text,
                                                                   double seconds) {
  if (!embedder) return std::nullopt;
  const EmbedAsk ask{EmbedPriority::query, seconds, Deadline::answer, embed_units(text)};
  EmbedLane::Turn turn = _embed_lane->take(ask, [&] { return std::vector<std::string>{text}; }, embedder);
  if (turn.kind == EmbedLane::Turn::Kind::no_turn || turn.kind == EmbedLane::Turn::Kind::left) {
    // A query asked with no time left was never the server's to answer: nothing to say of it.
    if (turn.kind == EmbedLane::Turn::Kind::no_turn && turn.why.empty()) return std::nullopt;
    const double now = _now();
    double logged = _query_late_logged.load();
    if (now - logged >= kLogEvery && _query_late_logged.compare_exchange_strong(logged, now)) {
      const std::string what =
          turn.kind == EmbedLane::Turn::Kind::left
              ? fmt::format("did not answer a query within {:g} s", seconds)
              : fmt::format("is too busy or too slow to take a query within {:g} s ({})", seconds, turn.why);
      log_line(fmt::format("the embedding server {} \u2014 answered without its vector (this line at most "
                           "once a minute)",
                           what));
    }
    return std::nullopt;
  }
  if (!turn.outcome.vectors || turn.outcome.vectors->empty()) return std::nullopt;
  return std::move(turn.outcome.vectors->front());
}

Embedder MemoryEngine::_embedder_within(const Embedder& embedder, const Budget& budget) {
  return Embedder::telling([lane = std::weak_ptr<EmbedLane>(_embed_lane), embedder, budget](
                               const std::vector<std::string>& texts) -> model_runtime::EmbedOutcome {
    const std::shared_ptr<EmbedLane> held = lane.lock();
    if (!held || held->sending_here()) return embedder.call(texts);
    const EmbedAsk ask{EmbedPriority::request, budget.left(), Deadline::answer, embed_units(texts)};
    EmbedLane::Turn turn = held->take(ask, [&] { return texts; }, embedder);
    if (turn.kind == EmbedLane::Turn::Kind::sent) return std::move(turn.outcome);
    return {std::nullopt, model_runtime::CallFailure{0, "no answer within the request's time", "", true}};
  });
}

MemoryEngine::MissingDone MemoryEngine::_embed_missing(const Embedder& embedder,
                                                       const std::vector<MissingVector>& missing,
                                                       embedding_shelf::VectorMap* out,
                                                       const EmbedPace& pace) {
  if (missing.empty() || !embedder) return {};
  return MissingRun(*this, embedder, missing, out, pace).run();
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
  // an append waits for its back-off; one whose back-off is over and that misses nothing, or that
  // is no longer among those seen, is forgotten.
  const std::unordered_set<std::string> refusing = _stores_refusing();
  const size_t dim = _embedding_length.load();
  std::vector<MissingVector> missing;
  std::unordered_set<std::string> dirs;
  std::unordered_set<std::string> complete;
  bool deferred = false;
  for (const std::string& root : _seen_roots.copy()) {
    for (const auto& [label, dir] : fact_vault::resolve_sources(root, _reader_ref(root, "", std::nullopt))) {
      if (!dirs.insert(dir).second) continue;
      if (refusing.contains(dir)) {
        deferred = true;
        continue;
      }
      const fact_vault::EntryListPtr entries = _current_cached(label, dir);
      std::vector<MissingVector> more = _missing_vectors(*entries, dim);
      if (more.empty()) complete.insert(dir);
      missing.insert(missing.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  {
    std::lock_guard lock(_backlog_mu);
    std::erase_if(_unwritable, [&](const auto& record) {
      return complete.contains(record.first) || !dirs.contains(record.first);
    });
  }
  if (missing.empty()) return deferred ? Backlog::later : Backlog::idle;
  bool stopped = false;
  const EmbedPace pace{.seconds = _BACKLOG_ROUND_SECONDS,
                       .batch_seconds = _MISSING_BATCH_SECONDS,
                       .dim = dim,
                       .go_on = [&] { return !(stopped = !go_on()); },
                       .priority = EmbedPriority::background};
  const MissingDone done = _embed_missing(embedder, missing, nullptr, pace);
  if (done.stored > 0) return Backlog::more;
  if (stopped) return Backlog::idle;
  if (done.no_server) return Backlog::starting;
  if (!_stores_refusing().empty()) return Backlog::later;
  // Not one turn came (requests had the lane): the next round goes on.
  return done.left > 0 ? Backlog::more : Backlog::idle;
}

}  // namespace talvoreen::daemon
