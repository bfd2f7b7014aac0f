#pragma once
// The one way to the embedding server. The server embeds one batch at a time, so the daemon sends
// it one batch at a time, in turns: a request's query text ahead of other work, a request's work
// ahead of the background's, and each batch's own time at the server corrects the speed that
// sizes the batches after it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

// Texts to vectors, one per text in order, or why there are none. Made from a callable that gives
// vectors or none (none stands for the server refusing the batch), or from one that tells why.
class Embedder {
 public:
  using Vectors = std::optional<std::vector<model_runtime::Embedding>>;
  using Call = std::function<model_runtime::EmbedOutcome(const std::vector<std::string>&)>;

  Embedder() = default;
  Embedder(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Embedder> &&
             std::is_invocable_r_v<Vectors, F&, const std::vector<std::string>&>)
  Embedder(F f) {
    if (is_empty(f)) return;  // an empty std::function makes an empty embedder
    call_ = [f = std::move(f)](const std::vector<std::string>& texts) mutable {
      Vectors v = f(texts);
      if (v) return model_runtime::EmbedOutcome{std::move(v), std::nullopt};
      return model_runtime::EmbedOutcome{std::nullopt, refusal()};
    };
  }
  // One whose failures say what they were (the server's answer, or no answer at all).
  static Embedder telling(Call call);

  Vectors operator()(const std::vector<std::string>& texts) const { return call(texts).vectors; }
  model_runtime::EmbedOutcome call(const std::vector<std::string>& texts) const { return call_(texts); }
  explicit operator bool() const { return static_cast<bool>(call_); }

  // What a callable without reasons gives for a batch it has no vectors for.
  static model_runtime::CallFailure refusal();

 private:
  template <class F>
  static bool is_empty(const F&) {
    return false;
  }
  template <class R, class... A>
  static bool is_empty(const std::function<R(A...)>& f) {
    return !f;
  }

  Call call_;
};

// Whether the server's answer refused the texts themselves, so that sending them again unchanged
// would fail again. A failure without an answer (no connection, a reset, a time-out) or one of a
// server that cannot serve now (loading, overloaded, not an embedding server) says nothing of them.
bool refuses_texts(const model_runtime::CallFailure& failure);
// Whether the failure is a call that ran out of time.
bool timed_out(const model_runtime::CallFailure& failure, double seconds);

// Seconds left of a time limit on the caller's clock (the engine's) and on the real one, whichever
// ends first: a test's engine clock may stand still while a thread waits in real time. An infinite
// limit never ends; one that is no number leaves no time.
class Budget {
 public:
  Budget(std::function<double()> clock, double seconds);
  bool bounded() const { return bounded_; }
  // Below zero once the limit has passed; infinity without one.
  double left() const;

 private:
  std::function<double()> clock_;
  bool bounded_;
  double until_;
  std::chrono::steady_clock::time_point real_until_;
};

// Who waits for the lane, first served first.
enum class EmbedPriority : int { query = 0, request = 1, background = 2 };

class EmbedLane {
 public:
  // `clock`: the engine clock, in seconds, for turns' time limits and batches' times.
  explicit EmbedLane(std::function<double()> clock);
  EmbedLane(const EmbedLane&) = delete;
  EmbedLane& operator=(const EmbedLane&) = delete;

  struct Turn {
    enum class Kind {
      sent,     // the texts went to the server: `outcome` tells how
      nothing,  // the turn came and there was nothing to send
      no_turn,  // it did not come in time: nothing was sent
    };
    Kind kind = Kind::no_turn;
    size_t texts = 0;  // sent
    model_runtime::EmbedOutcome outcome;
    double seconds = 0.0;  // the batch's time at the server
  };

  // Waits for a turn: no batch at the server and none ahead (a higher priority, or the same one
  // asked for earlier). Then `make` chooses the texts, about `most` of them (so that whatever
  // they stand for is taken only while it is sent), and they go to `embedder`, timed. The turn
  // does not come when `wait` seconds pass first, on the engine clock or the real one, nor, at
  // once, when at the measured speed the batches ahead and its own `most` texts would not be done
  // within `done_within` seconds (by default `wait`; infinity: no such limit).
  Turn take(EmbedPriority priority, double wait, size_t most,
            const std::function<std::vector<std::string>()>& make, const Embedder& embedder,
            std::optional<double> done_within = std::nullopt);

  // The texts go through the lane in turns of about `turn_seconds` each at the measured speed,
  // all or nothing; a call made while this thread holds a turn goes straight to the server.
  model_runtime::EmbedOutcome embed(EmbedPriority priority, const std::vector<std::string>& texts,
                                    const Embedder& embedder, double turn_seconds);

  // Whether this thread holds a turn of this lane now.
  bool sending_here() const;

  // Seconds a text takes at the server: NaN until a batch was answered. For a while after a batch
  // ran out of time it is at least that batch's time a text, so that calls with a budget keep off
  // a server that may be stuck; an answer, or the end of that while, gives the measured speed back.
  double seconds_per_text() const;
  void set_seconds_per_text(double seconds);
  static constexpr double kSlowFor = 30.0;
  // The largest batch since one timed out (at most `_EMB_CHUNK`-like caps its callers give).
  size_t batch_cap() const;
  // How many texts fit in `seconds` at the measured speed, at most `cap` and the batch cap; `first`
  // while the speed is not measured; 0 when not one fits. Any non-finite input gives a count.
  size_t texts_within(double seconds, size_t cap, size_t first = 1) const;
  // Batches sent so far.
  uint64_t batches() const;
  // Turns waiting now.
  size_t waiting() const;

  static constexpr size_t kMostTexts = 128;

 private:
  using Key = std::pair<int, uint64_t>;  // (priority, arrival)
  double ahead_seconds(const Key& key, double now) const;  // under mu_
  double per_text_at(double now) const;                     // under mu_
  void learn(size_t texts, double took, const model_runtime::EmbedOutcome& outcome);

  const std::function<double()> clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::map<Key, size_t> waiting_;  // waiting turns -> the texts each may send
  uint64_t arrivals_ = 0;
  bool busy_ = false;              // a turn is taken
  double sending_since_ = 0.0;     // engine clock, while a batch is at the server
  size_t sending_texts_ = 0;       // 0 when none is
  double per_text_;                // of answered batches; NaN until measured
  double slow_floor_ = 0.0;        // a timed-out batch's time a text ...
  double slow_until_ = -1e300;     // ... standing until then (engine clock)
  size_t cap_ = kMostTexts;
  uint64_t batches_ = 0;
};

}  // namespace talvoreen::daemon
