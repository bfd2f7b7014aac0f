#include "engine/embed_lane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace talvoreen::daemon {

namespace {

// A call that failed without an answer after this long ran out of time; a quicker one found no
// server (refused or reset connection).
constexpr double kTimedOutAfter = 5.0;
// Between looks at the engine clock while a turn is awaited: a test's clock moves on its own.
constexpr auto kLookAgain = std::chrono::milliseconds(50);

thread_local const EmbedLane* t_sending = nullptr;  // the lane whose turn this thread holds

model_runtime::CallFailure no_turn_failure() {
  return model_runtime::CallFailure{0, "no turn at the embedding server in time", ""};
}

}  // namespace

Embedder Embedder::telling(Call call) {
  Embedder e;
  e.call_ = std::move(call);
  return e;
}

model_runtime::CallFailure Embedder::refusal() {
  return model_runtime::CallFailure{500, "the embedder gave no vectors", ""};
}

Budget::Budget(std::function<double()> clock, double seconds)
    : clock_(std::move(clock)), bounded_(!(seconds == std::numeric_limits<double>::infinity())) {
  const double limit = bounded_ ? std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 1e6) : 0.0;
  until_ = clock_() + limit;
  real_until_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
}

double Budget::left() const {
  if (!bounded_) return std::numeric_limits<double>::infinity();
  const double real_left = std::chrono::duration<double>(real_until_ - std::chrono::steady_clock::now()).count();
  return std::min(until_ - clock_(), real_left);
}

bool refuses_texts(const model_runtime::CallFailure& failure) {
  // 4xx and 500 are the server's verdict on what it was sent; 501 (no embeddings), 502-504
  // (gateway, loading, overloaded) are its state, which changes.
  return failure.status >= 400 && failure.status <= 500;
}

bool timed_out(const model_runtime::CallFailure& failure, double seconds) {
  return failure.status == 0 && seconds >= kTimedOutAfter;
}

EmbedLane::EmbedLane(std::function<double()> clock)
    : clock_(std::move(clock)), per_text_(std::numeric_limits<double>::quiet_NaN()) {}

bool EmbedLane::sending_here() const { return t_sending == this; }

double EmbedLane::per_text_at(double now) const {
  if (now < slow_until_ && !(per_text_ >= slow_floor_)) return slow_floor_;
  return per_text_;
}

double EmbedLane::seconds_per_text() const {
  const double now = clock_();
  std::lock_guard lock(mu_);
  return per_text_at(now);
}

void EmbedLane::set_seconds_per_text(double seconds) {
  std::lock_guard lock(mu_);
  per_text_ = seconds;
  slow_until_ = -1e300;
}

size_t EmbedLane::batch_cap() const {
  std::lock_guard lock(mu_);
  return cap_;
}

uint64_t EmbedLane::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

size_t EmbedLane::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

size_t EmbedLane::texts_within(double seconds, size_t cap, size_t first) const {
  double per_text = 0.0;
  const double now = clock_();
  {
    std::lock_guard lock(mu_);
    per_text = per_text_at(now);
    cap = std::min(cap, cap_);
  }
  cap = std::max<size_t>(cap, 1);
  if (std::isnan(per_text)) return std::min(cap, first);
  if (!(seconds > 0.0)) return 0;  // none left, or no number
  if (!(per_text > 0.0)) return cap;
  if (std::isinf(per_text)) return 0;
  const double fits = std::floor(seconds / per_text);
  return fits < static_cast<double>(cap) ? static_cast<size_t>(fits) : cap;
}

double EmbedLane::ahead_seconds(const Key& key, double now) const {
  const double measured = per_text_at(now);
  const double per_text = std::isnan(measured) ? 0.0 : measured;
  double ahead = 0.0;
  if (sending_texts_ > 0) {
    ahead += std::max(0.0, sending_since_ + per_text * static_cast<double>(sending_texts_) - now);
  }
  for (const auto& [k, texts] : waiting_) {
    if (!(k < key)) break;
    ahead += per_text * static_cast<double>(texts);
  }
  return ahead;
}

EmbedLane::Turn EmbedLane::take(EmbedPriority priority, double wait, size_t most,
                                const std::function<std::vector<std::string>()>& make,
                                const Embedder& embedder, std::optional<double> done_within) {
  const double began = clock_();
  const Budget budget(clock_, wait);
  std::unique_lock lock(mu_);
  const Key key{static_cast<int>(priority), arrivals_++};
  if (const double limit = done_within.value_or(wait); std::isfinite(limit) || std::isnan(limit)) {
    const double measured = per_text_at(began);
    const double own = (std::isnan(measured) ? 0.0 : measured) * static_cast<double>(most);
    // Not even queued when it could not be done in time: the caller answers without it now.
    if (!(ahead_seconds(key, began) + own <= limit)) return {};
  }
  waiting_.emplace(key, most);
  for (;;) {
    if (!busy_ && waiting_.begin()->first == key) break;
    const double left = budget.left();
    if (!(left > 0.0)) {
      waiting_.erase(key);
      lock.unlock();
      changed_.notify_all();  // the turns behind it may be first now
      return {};
    }
    if (budget.bounded()) {
      changed_.wait_for(lock, std::min<std::chrono::duration<double>>(std::chrono::duration<double>(left), kLookAgain));
    } else {
      changed_.wait(lock);
    }
  }
  waiting_.erase(key);
  busy_ = true;
  lock.unlock();

  // The turn ends however the batch does, a throwing one included.
  struct Release {
    EmbedLane& lane;
    ~Release() {
      t_sending = nullptr;
      {
        std::lock_guard lock(lane.mu_);
        lane.busy_ = false;
        lane.sending_texts_ = 0;
      }
      lane.changed_.notify_all();
    }
  } release{*this};

  Turn turn;
  const std::vector<std::string> texts = make();
  if (texts.empty()) {
    turn.kind = Turn::Kind::nothing;
    return turn;
  }
  const double sent_at = clock_();
  {
    std::lock_guard guard(mu_);
    sending_since_ = sent_at;
    sending_texts_ = texts.size();
  }
  t_sending = this;
  turn.kind = Turn::Kind::sent;
  turn.texts = texts.size();
  turn.outcome = embedder.call(texts);
  turn.seconds = std::max(0.0, clock_() - sent_at);
  learn(turn.texts, turn.seconds, turn.outcome);
  return turn;
}

void EmbedLane::learn(size_t texts, double took, const model_runtime::EmbedOutcome& outcome) {
  if (texts == 0 || !std::isfinite(took)) return;
  const double each = took / static_cast<double>(texts);
  const double now = clock_();
  std::lock_guard lock(mu_);
  ++batches_;
  if (outcome.vectors) {
    // Every answered batch had the server to itself: its time is the server's own, and the
    // estimate follows it within a few batches, up as well as down.
    per_text_ = std::isnan(per_text_) ? each : (per_text_ + each) / 2.0;
    slow_until_ = -1e300;
    if (texts >= cap_) cap_ = std::min(kMostTexts, 2 * texts);
    return;
  }
  if (outcome.failure && timed_out(*outcome.failure, took)) {
    // At least this slow for a while, and later batches halved until one is answered.
    cap_ = std::max<size_t>(1, texts / 2);
    const double measured = per_text_at(now);
    slow_floor_ = std::isnan(measured) ? each : std::max(measured, each);
    slow_until_ = now + kSlowFor;
  }
}

model_runtime::EmbedOutcome EmbedLane::embed(EmbedPriority priority,
                                             const std::vector<std::string>& texts,
                                             const Embedder& embedder, double turn_seconds) {
  if (sending_here() || texts.empty()) return embedder.call(texts);
  std::vector<model_runtime::Embedding> out;
  out.reserve(texts.size());
  size_t at = 0;
  while (at < texts.size()) {
    const size_t n = std::clamp<size_t>(texts_within(turn_seconds, kMostTexts), 1, texts.size() - at);
    const auto from = texts.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<std::string> chunk(from, from + static_cast<std::ptrdiff_t>(n));
    Turn turn = take(priority, std::numeric_limits<double>::infinity(), n, [&] { return chunk; }, embedder);
    if (turn.kind != Turn::Kind::sent) return {std::nullopt, no_turn_failure()};
    if (!turn.outcome.vectors) return std::move(turn.outcome);
    if (turn.outcome.vectors->size() != n) {
      return {std::nullopt, model_runtime::CallFailure{
                                0, fmt::format("{} vectors for {} texts", turn.outcome.vectors->size(), n), ""}};
    }
    for (auto& v : *turn.outcome.vectors) out.push_back(std::move(v));
    at += n;
  }
  return {std::move(out), std::nullopt};
}

}  // namespace talvoreen::daemon
