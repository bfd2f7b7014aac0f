// MemoryEngine: vectors for entries that have none. However slow the server, every call makes
// progress within a bounded time: batches are sized at their turn to the time left at the measured
// speed, a batch the server refused is tried again in halves, and a text it refuses alone is given
// up with a line instead of failing every later batch; a batch that got no answer at all leaves
// its texts for later, and one whose caller left before the answer stores its vectors when the
// answer comes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "engine/embedding_claims.hpp"
#include "engine/memory_engine.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {

namespace {

// Failures alone, in calls where nothing else was embedded, after which a text is given up.
constexpr int kRefusedAlone = 3;
// Refused batches in a row after which a call stops: the server, not a text, is at fault.
constexpr int kFailuresInARow = 8;
// The background waits this long for one turn before it asks whether to go on.
constexpr double kBackgroundTurnWait = 1.0;

// The daemon is stopping its model servers: a batch they leave unanswered is no failure to report
// (its texts stay missing for the next daemon), and no new one is sent.
bool servers_stopping() { return model_runtime::_SPAWNED_PROCS.closed(); }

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
MissingBatch take_front(MissingBatch& batch, size_t n) {
  MissingBatch head(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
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
        for (const MissingVector* m : batch_) engine_._embedding_unanswered.insert(claim_key(m->dir, m->id));
      }
      retry_.push_front(std::move(batch_));
      return false;
    }
    const bool server_at_fault = ++failures_in_a_row_ >= kFailuresInARow;
    if (sent > 1) {
      log_line(fmt::format("embed batch failed ({} texts) \u2014 trying its halves", sent));
      MissingBatch head = take_front(batch_, sent / 2);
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
      const std::string key = claim_key(m->dir, m->id);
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
    for (const MissingBatch& b : retry_) {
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
        if (said != engine_._left_said.end() && now - said->second < MemoryEngine::_LOG_EVERY_SECONDS) continue;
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

  void forget_unanswered(const MissingBatch& batch) {
    std::lock_guard lock(engine_._embedding_mu);
    if (engine_._embedding_unanswered.empty()) return;
    for (const MissingVector* m : batch) engine_._embedding_unanswered.erase(claim_key(m->dir, m->id));
  }

  MemoryEngine& engine_;
  const Embedder& embedder_;
  embedding_shelf::VectorMap* const out_;
  const MemoryEngine::EmbedPace& pace_;
  const bool request_;
  BatchClaims claims_;
  const Budget budget_;
  std::deque<MissingBatch> retry_;  // halves of refused batches, unclaimed until their turn
  MissingBatch batch_;              // the batch of the current turn
  bool out_of_time_ = false;
  bool answered_ = false;    // some batch of this call was embedded: the server works
  int failures_in_a_row_ = 0;
  MissingBatch refused_alone_;
  MemoryEngine::MissingDone done_;
};

}  // namespace

MemoryEngine::MissingDone MemoryEngine::_embed_missing(const Embedder& embedder,
                                                       const std::vector<MissingVector>& missing,
                                                       embedding_shelf::VectorMap* out,
                                                       const EmbedPace& pace) {
  if (missing.empty() || !embedder) return {};
  // A vector on its way to the store from the ingestion that added its entry is not made again.
  std::vector<MissingVector> left;
  left.reserve(missing.size());
  for (const MissingVector& m : missing) {
    const auto underway = m.dir.empty() ? std::nullopt : _vectors_underway.get(_underway_key(m.dir, m.id));
    if (!underway) {
      left.push_back(m);
    } else if (out != nullptr) {
      out->set(m.id, embedding_shelf::Vector((*underway)->begin(), (*underway)->end()));
    }
  }
  if (left.empty()) return {};
  return MissingRun(*this, embedder, left, out, pace).run();
}

}  // namespace talvoreen::daemon
