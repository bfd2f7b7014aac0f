// MemoryEngine: the vector stores' state (which refuse vectors, and for how long), a request's
// query embedding, and the background that embeds what is missing in the memories the daemon has
// seen. Every batch goes through the embedding lane (embed_lane.hpp); missing vectors are embedded
// by engine_missing.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "engine/memory_engine.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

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
    say = now - u.said_at >= MemoryEngine::_LOG_EVERY_SECONDS;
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
    if (now - logged >= MemoryEngine::_LOG_EVERY_SECONDS && _query_late_logged.compare_exchange_strong(logged, now)) {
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
