// MemoryEngine: vectors for entries that have none. However slow the embedding server, every call
// makes progress within a bounded time: batches are sized to the time left at the server's
// measured speed, a failed batch is tried again in halves, and a text that fails alone is given up
// with a line instead of failing every later batch.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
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

// The first batch, while the server's speed is not known yet.
constexpr size_t kFirstEmbedBatch = 16;
// A batch that failed sooner than this was refused (an over-long or empty input); a slower
// failure is a server that could not finish in its time limit.
constexpr double kSlowEmbedFailure = 5.0;
// Failures alone, in calls where nothing else was embedded, after which a text is given up.
constexpr int kRefusedAlone = 3;
// Failed requests in a row after which a call stops: the server, not a text, is at fault.
constexpr int kFailuresInARow = 8;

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

// The missing vectors this call embeds: those no other call is embedding now and none given up.
// Entries without a directory are never stored, so any call embeds them. The claims end with the
// call, after its vectors are stored.
class EmbeddingClaims {
 public:
  EmbeddingClaims(MemoryEngine& engine, const std::vector<MissingVector>& missing) : engine_(engine) {
    std::lock_guard lock(engine_._embedding_mu);
    for (const MissingVector& m : missing) {
      std::string key = embedding_key(m);
      if (engine_._embedding_given_up.contains(key)) continue;
      if (!m.dir.empty()) {
        if (!engine_._embedding_now.insert(key).second) continue;
        claimed_.push_back(std::move(key));
      }
      todo_.push_back(&m);
    }
  }
  ~EmbeddingClaims() {
    std::lock_guard lock(engine_._embedding_mu);
    for (const std::string& key : claimed_) engine_._embedding_now.erase(key);
  }
  EmbeddingClaims(const EmbeddingClaims&) = delete;
  EmbeddingClaims& operator=(const EmbeddingClaims&) = delete;

  const std::vector<const MissingVector*>& todo() const { return todo_; }

 private:
  MemoryEngine& engine_;
  std::vector<std::string> claimed_;
  std::vector<const MissingVector*> todo_;
};

// Vectors computed in one call, by directory in the order first met.
class ComputedVectors {
 public:
  void add(const MissingVector& m, const model_runtime::Embedding& v) {
    if (m.dir.empty()) return;
    auto [it, added] = by_dir_.try_emplace(m.dir);
    if (added) dirs_.push_back(m.dir);
    it->second.emplace_back(m.id, v);
  }
  // Appends each directory's vectors in one call; the store takes each id once.
  void store() {
    for (const std::string& dir : dirs_) {
      try {
        // An entry erased while its vector was computed gets none stored.
        embedding_shelf::_append_embed_vectors(dir, by_dir_[dir], logged_in(dir), /*once=*/true);
      } catch (const std::exception& e) {
        log_line(fmt::format("vectors not stored in {}: {}", dir, e.what()));
      }
    }
  }

 private:
  std::unordered_map<std::string, embedding_shelf::IdVectors> by_dir_;
  std::vector<std::string> dirs_;
};

struct EmbedSpan {
  size_t from = 0;
  size_t n = 0;
};

}  // namespace

size_t MemoryEngine::_embed_batch_size(double left) const {
  const size_t cap = std::clamp<size_t>(_embed_batch_cap.load(), 1, _EMB_CHUNK);
  const double per_text = _embed_seconds_per_text.load();
  if (std::isnan(per_text)) return std::min(cap, kFirstEmbedBatch);
  if (per_text <= 0.0) return cap;
  const double fits = std::floor(std::max(left, 0.0) / per_text);
  return fits >= static_cast<double>(cap) ? cap : std::max<size_t>(1, static_cast<size_t>(fits));
}

void MemoryEngine::_embed_missing(const Embedder& embedder, const std::vector<MissingVector>& missing,
                                  embedding_shelf::VectorMap& out) {
  const EmbeddingClaims claims(*this, missing);
  const std::vector<const MissingVector*>& todo = claims.todo();
  if (todo.empty()) return;
  const double deadline = _now() + _EMBED_MISSING_SECONDS;
  std::deque<EmbedSpan> queue{{0, todo.size()}};
  ComputedVectors computed;
  bool answered = false;  // some batch of this call was embedded: the server works
  int failures_in_a_row = 0;
  std::vector<const MissingVector*> refused_alone;
  auto give_up = [&](const MissingVector& m, std::string_view why) {
    {
      std::lock_guard lock(_embedding_mu);
      _embedding_given_up.insert(embedding_key(m));
      _embedding_refused.erase(embedding_key(m));
    }
    log_line(fmt::format("embedding of {} given up: {}", m.id, why));
  };

  while (!queue.empty() && _now() < deadline) {
    const EmbedSpan span = queue.front();
    queue.pop_front();
    const size_t n = std::min(span.n, _embed_batch_size(deadline - _now()));
    if (n < span.n) queue.push_front({span.from + n, span.n - n});
    std::vector<std::string> texts;
    texts.reserve(n);
    for (size_t i = span.from; i < span.from + n; ++i) texts.push_back(todo[i]->passage);
    const double began = _now();
    const auto reply = embedder(texts);
    const double took = _now() - began;
    if (reply && reply->size() == n) {
      for (size_t i = 0; i < n; ++i) {
        const MissingVector& m = *todo[span.from + i];
        out.set(m.id, embedding_shelf::Vector((*reply)[i].begin(), (*reply)[i].end()));
        computed.add(m, (*reply)[i]);
      }
      answered = true;
      failures_in_a_row = 0;
      _embed_seconds_per_text = took / static_cast<double>(n);
      // Grown only from the size this batch had: a halving made meanwhile by another call stays.
      size_t expected = n;
      _embed_batch_cap.compare_exchange_strong(expected, std::min(_EMB_CHUNK, 2 * n));
      continue;
    }
    const bool slow = took >= kSlowEmbedFailure;
    const bool server_at_fault = ++failures_in_a_row >= kFailuresInARow;
    if (slow) {
      // Timed out: later batches are halved, and sized to at least this slowness.
      _embed_batch_cap = std::max<size_t>(1, n / 2);
      const double seen = _embed_seconds_per_text.load();
      _embed_seconds_per_text = std::max(std::isnan(seen) ? 0.0 : seen, took / static_cast<double>(n));
    }
    if (n > 1) {
      log_line(fmt::format("embed batch failed ({} texts) \u2014 trying its halves", n));
      queue.push_front({span.from + n / 2, n - n / 2});
      queue.push_front({span.from, n / 2});
    } else if (slow) {
      give_up(*todo[span.from], "no vector within the embedding server's time limit");
    } else {
      // Given up at the end only when the server embedded something else meanwhile.
      refused_alone.push_back(todo[span.from]);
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
  size_t left = 0;
  for (const EmbedSpan& s : queue) left += s.n;
  if (left > 0) {
    const double per_text = _embed_seconds_per_text.load();
    log_line(fmt::format("{} missing vectors left for a later request{}", left,
                         std::isnan(per_text) ? std::string()
                                              : fmt::format(" (embedding takes {:.0f} ms a text)",
                                                            1000.0 * per_text)));
  }
  computed.store();
}

}  // namespace talvoreen::daemon
