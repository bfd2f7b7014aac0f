#include "engine/embed_lane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/budget.hpp"
#include "engine/flight.hpp"
#include "engine/token_estimate.hpp"

namespace talvoreen::daemon {

namespace {

constexpr double kNever = -1e300;

thread_local const EmbedLane* t_sending = nullptr;  // the lane whose batch this thread sends

// Marks this thread as sending for the lane while it lives.
class Sending {
 public:
  explicit Sending(const EmbedLane* lane) : before_(t_sending) { t_sending = lane; }
  ~Sending() { t_sending = before_; }
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

 private:
  const EmbedLane* before_;
};

model_runtime::CallFailure no_turn_failure() {
  return model_runtime::CallFailure{0, "no turn at the embedding server in time", ""};
}

}  // namespace

double embed_units(std::string_view text) {
  return std::max(1.0, static_cast<double>(estimated_tokens(text)) / kUnitTokens);
}

double embed_units(const std::vector<std::string>& texts) {
  double units = 0.0;
  for (const std::string& t : texts) units += embed_units(t);
  return units;
}

size_t leading_within(std::span<const double> units, double budget, size_t cap) {
  size_t n = 0;
  double used = 0.0;
  while (n < units.size() && n < cap && used + units[n] <= budget) used += units[n++];
  return n;
}

EmbedLane::EmbedLane(std::function<double()> clock)
    : clock_(std::move(clock)), used_at_(clock_()) {}

EmbedLane::~EmbedLane() { settle(); }

void EmbedLane::settle() {
  std::unique_lock lock(mu_);
  flights_done_.wait(lock, [&] { return flights_ == 0; });
}

bool EmbedLane::sending_here() const { return t_sending == this; }

double EmbedLane::per_unit_at(double now) const {
  if (now < slow_until_ && !(speed_.value() >= slow_floor_)) return slow_floor_;
  return speed_.value();
}

double EmbedLane::seconds_per_unit() const {
  const double now = clock_();
  std::lock_guard lock(mu_);
  return per_unit_at(now);
}

void EmbedLane::set_seconds_per_unit(double seconds) {
  const double now = clock_();
  std::lock_guard lock(mu_);
  speed_.set(seconds, now);
  slow_until_ = kNever;
}

size_t EmbedLane::batch_cap() const {
  std::lock_guard lock(mu_);
  return cap_;
}

size_t EmbedLane::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

double EmbedLane::units_within(double seconds, double unknown) const {
  const double per_unit = seconds_per_unit();
  if (std::isnan(per_unit)) return std::max(0.0, std::isnan(unknown) ? 0.0 : unknown);
  if (!(seconds > 0.0)) return 0.0;  // none left, or no number
  if (!(per_unit > 0.0)) return std::numeric_limits<double>::infinity();
  return seconds / per_unit;  // 0 for an infinite time a unit, infinity for infinite seconds
}

// ---- who goes next ------------------------------------------------------------------------

bool EmbedLane::owed(int kind) const {
  // The weights fade alike, so the shares stand as the last batch left them.
  double total = 0.0;
  for (const double u : used_) total += u;
  if (!(total > 0.0)) return false;  // nobody has had the server yet: priority decides
  return used_[static_cast<size_t>(kind)] < kLeastShare[static_cast<size_t>(kind)] * total;
}

std::optional<EmbedLane::Key> EmbedLane::next_key() const {
  if (waiting_.empty()) return std::nullopt;
  // The first waiting turn of a kind that has had less than its share goes first, the higher
  // priority before the lower; else the first by priority and arrival.
  for (const int kind : {static_cast<int>(EmbedPriority::request), static_cast<int>(EmbedPriority::background)}) {
    const auto it = waiting_.lower_bound(Key{kind, 0});
    if (it != waiting_.end() && it->first.first == kind && owed(kind)) return it->first;
  }
  return waiting_.begin()->first;
}

double EmbedLane::in_flight_seconds(double now) const {
  if (!(sending_units_ > 0.0)) return 0.0;
  return still_to_take(sending_since_, per_unit_at(now) * sending_units_, now);
}

double EmbedLane::ahead_seconds(const Key& key, double now) const {
  const double measured = per_unit_at(now);
  const double per_unit = std::isnan(measured) ? 0.0 : measured;
  double ahead = in_flight_seconds(now);
  for (const auto& [k, units] : waiting_) {
    if (!(k < key)) break;
    ahead += per_unit * units;
  }
  // A kind owed its share goes first: one turn of it.
  for (int kind = key.first + 1; kind <= static_cast<int>(EmbedPriority::background); ++kind) {
    const auto it = waiting_.lower_bound(Key{kind, 0});
    if (it != waiting_.end() && it->first.first == kind && owed(kind)) ahead += per_unit * it->second;
  }
  return ahead;
}

// ---- a turn -------------------------------------------------------------------------------

EmbedLane::Turn EmbedLane::take(const EmbedAsk& ask, const std::function<std::vector<std::string>()>& make,
                                const Embedder& embedder, Late late) {
  const Budget budget(clock_, ask.seconds);
  std::unique_lock lock(mu_);
  const double began = clock_();
  const Key key{static_cast<int>(ask.priority), arrivals_++};
  if (ask.deadline == Deadline::answer && budget.bounded()) {
    const double measured = per_unit_at(began);
    const double own = (std::isnan(measured) ? 0.0 : measured) * std::max(ask.units, 0.0);
    // An idle lane lets the turn through, whatever an old figure says: it is measured anew. A busy
    // one that could not serve it in time refuses it at once: the caller answers without it now.
    const bool idle = !busy_ && waiting_.empty();
    if (!idle && !(ahead_seconds(key, began) + own <= budget.left())) return {};
  }
  waiting_.emplace(key, std::max(ask.units, 0.0));
  for (;;) {
    if (!busy_ && next_key() == key) break;
    if (budget.over()) {
      waiting_.erase(key);
      lock.unlock();
      changed_.notify_all();  // the turns behind it may be first now
      return {};
    }
    if (budget.bounded()) {
      changed_.wait_for(lock, budget.slice());
    } else {
      changed_.wait(lock);
    }
  }
  waiting_.erase(key);
  busy_ = true;
  lock.unlock();

  std::vector<std::string> texts;
  try {
    // Marked before `make` runs: a `make` that embeds goes straight to the server.
    const Sending sending(this);
    texts = make();
  } catch (...) {
    end_turn();
    throw;
  }
  if (texts.empty()) {
    end_turn();
    Turn turn;
    turn.kind = Turn::Kind::nothing;
    return turn;
  }
  if (ask.deadline == Deadline::answer && budget.bounded()) {
    return send(budget, ask.priority, std::move(texts), embedder, std::move(late));
  }
  // Sent by this thread, which waits for the answer however long it takes.
  const double units = embed_units(texts);
  const double sent_at = clock_();
  {
    std::lock_guard guard(mu_);
    sending_since_ = sent_at;
    sending_units_ = units;
  }
  Turn turn;
  turn.kind = Turn::Kind::sent;
  turn.texts = texts.size();
  try {
    const Sending sending(this);
    turn.outcome = embedder.call(texts);
  } catch (...) {
    end_turn();
    throw;
  }
  turn.seconds = std::max(0.0, clock_() - sent_at);
  learn(key.first, turn.texts, units, turn.seconds, turn.outcome);
  end_turn();
  return turn;
}

EmbedLane::Turn EmbedLane::send(const Budget& budget, EmbedPriority priority, std::vector<std::string> texts,
                                const Embedder& embedder, Late late) {
  const double units = embed_units(texts);
  const int kind = static_cast<int>(priority);
  const size_t n = texts.size();
  const double sent_at = clock_();
  {
    std::lock_guard guard(mu_);
    sending_since_ = sent_at;
    sending_units_ = units;
    ++flights_;
  }
  // What the embedder throws reaches a caller that still waits, as from a call it made itself.
  const auto thrown = std::make_shared<std::exception_ptr>();
  auto call = [this, texts = std::move(texts), embedder, thrown]() -> model_runtime::EmbedOutcome {
    const Sending sending(this);
    try {
      return embedder.call(texts);
    } catch (const std::exception& e) {
      *thrown = std::current_exception();
      return {std::nullopt, model_runtime::CallFailure{0, e.what(), ""}};
    } catch (...) {
      *thrown = std::current_exception();
      return {std::nullopt, model_runtime::CallFailure{0, "unknown error", ""}};
    }
  };
  // The batch keeps the lane until the server answers, whoever still waits for it.
  // Written on the sending thread before the answer is handed over (the caller may have left).
  const auto took = std::make_shared<double>(0.0);
  auto landed = [this, kind, n, units, sent_at, took](const model_runtime::EmbedOutcome& outcome) {
    *took = std::max(0.0, clock_() - sent_at);
    learn(kind, n, units, *took, outcome);
    end_turn();
  };
  auto over = [this] {
    std::lock_guard lock(mu_);
    if (--flights_ == 0) flights_done_.notify_all();
  };
  const auto flight = Flight<model_runtime::EmbedOutcome>::launch(courier_, std::move(call), std::move(landed), std::move(over));
  std::optional<model_runtime::EmbedOutcome> outcome = flight->await(budget, std::move(late));
  Turn turn;
  turn.texts = n;
  if (!outcome) {
    turn.kind = Turn::Kind::left;
    return turn;
  }
  if (*thrown) std::rethrow_exception(*thrown);
  turn.kind = Turn::Kind::sent;
  turn.outcome = std::move(*outcome);
  turn.seconds = *took;
  return turn;
}

void EmbedLane::end_turn() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    sending_units_ = 0.0;
  }
  changed_.notify_all();
}

void EmbedLane::learn(int kind, size_t texts, double units, double took, const model_runtime::EmbedOutcome& outcome) {
  if (texts == 0 || !(units > 0.0) || !std::isfinite(took)) return;
  const double each = took / units;
  const double now = clock_();
  std::lock_guard lock(mu_);
  // The server's time goes to the kind that used it, answered or not.
  const double fade = std::exp2(-std::max(0.0, now - used_at_) / kShareHalfLife);
  for (double& u : used_) u *= fade;
  used_[static_cast<size_t>(kind)] += took;
  used_at_ = now;
  if (outcome.vectors) {
    // Every answered batch had the server to itself: its time is the server's own.
    speed_.learn(each, now);
    slow_until_ = kNever;
    if (texts >= cap_) cap_ = std::min(kMostTexts, 2 * texts);
    return;
  }
  if (outcome.failure && outcome.failure->timed_out) {
    // At least this slow for a while, and later batches halved until one is answered.
    cap_ = std::max<size_t>(1, texts / 2);
    const double measured = per_unit_at(now);
    slow_floor_ = std::isnan(measured) ? each : std::max(measured, each);
    slow_until_ = now + kSlowFor;
  }
}

// ---- a plain call -------------------------------------------------------------------------

model_runtime::EmbedOutcome EmbedLane::embed(EmbedPriority priority, const std::vector<std::string>& texts,
                                             const Embedder& embedder, double turn_seconds) {
  if (sending_here() || texts.empty()) return embedder.call(texts);
  std::vector<double> units;
  units.reserve(texts.size());
  for (const std::string& t : texts) units.push_back(embed_units(t));
  std::vector<model_runtime::Embedding> out;
  out.reserve(texts.size());
  size_t at = 0;
  while (at < texts.size()) {
    const std::span<const double> rest(units.begin() + static_cast<std::ptrdiff_t>(at), units.end());
    const size_t fits = leading_within(rest, units_within(turn_seconds, units[at]), batch_cap());
    const size_t n = std::max<size_t>(fits, 1);
    const auto from = texts.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<std::string> chunk(from, from + static_cast<std::ptrdiff_t>(n));
    double chunk_units = 0.0;
    for (size_t i = at; i < at + n; ++i) chunk_units += units[i];
    const EmbedAsk ask{priority, std::numeric_limits<double>::infinity(), Deadline::turn, chunk_units};
    Turn turn = take(ask, [&] { return chunk; }, embedder);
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
