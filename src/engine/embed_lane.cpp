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
    : clock_(std::move(clock)), used_at_(clock_()), flights_(clock_) {}

EmbedLane::~EmbedLane() { settle(); }

void EmbedLane::settle() { flights_.settle(); }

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

void EmbedLane::new_server() {
  const double now = clock_();
  std::lock_guard lock(mu_);
  speed_.forget();
  slow_until_ = kNever;
  cap_ = kMostTexts;
  used_at_ = now;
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
  for (const int kind : {static_cast<int>(EmbedPriority::write), static_cast<int>(EmbedPriority::request),
                         static_cast<int>(EmbedPriority::background)}) {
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
  const double per_unit = per_unit_at(now);
  double ahead = in_flight_seconds(now);
  for (const auto& [k, units] : waiting_) {
    if (!(k < key)) break;
    ahead += cost_at(per_unit, units);
  }
  // A kind owed its share goes first: one turn of it.
  for (int kind = key.first + 1; kind <= static_cast<int>(EmbedPriority::background); ++kind) {
    const auto it = waiting_.lower_bound(Key{kind, 0});
    if (it != waiting_.end() && it->first.first == kind && owed(kind)) ahead += cost_at(per_unit, it->second);
  }
  return ahead;
}

bool EmbedLane::figure_recent(double now) const {
  // An answer held back (the server may have stopped for a while): the next turn measures it.
  if (speed_.unsettled()) return false;
  return !std::isnan(speed_.value()) && now - speed_.measured_at() <= kFreshFor;
}

std::string EmbedLane::holding(double now) const {
  std::string what;
  if (sending_units_ > 0.0) {
    what = fmt::format("a batch of {} text{} has been at the server for {:.1f} s", sending_texts_,
                       sending_texts_ == 1 ? "" : "s", std::max(0.0, now - sending_since_));
  } else if (busy_) {
    what = "a batch is being made";
  }
  if (!waiting_.empty()) {
    what += fmt::format("{}{} turn{} wait{}", what.empty() ? "" : "; ", waiting_.size(), waiting_.size() == 1 ? "" : "s",
                        waiting_.size() == 1 ? "s" : "");
  }
  return what.empty() ? "nothing holds it" : what;
}

std::optional<std::string> EmbedLane::refusal(const Key& key, double units, double left, double now) {
  if (!busy_ && waiting_.empty()) {
    // An idle lane takes the turn unless a recent figure of the server's answers says it could not
    // be done in time: an old figure lets it through, and so does a batch that ran out of time
    // without an answer (the server may have stopped for a while, and only a turn sent tells
    // whether it answers again); the answer measures the server anew.
    const double measured = speed_.value();
    if (cost_at(measured, units) <= left || !figure_recent(now)) return std::nullopt;
    // A figure taken while the machine was busy for a moment may stand for a server that answers
    // at its usual speed again: one turn goes all the same every kProbeEvery, and its answer
    // tells.
    if (now - std::max(speed_.measured_at(), probed_at_) >= kProbeEvery) {
      probed_at_ = now;
      return std::nullopt;
    }
    return fmt::format("at the speed measured lately, {:.0f} ms a text, it could not answer in time", 1000.0 * measured);
  }
  if (ahead_seconds(key, now) + cost_at(per_unit_at(now), units) <= left) return std::nullopt;
  return holding(now);
}

// ---- a turn -------------------------------------------------------------------------------

EmbedLane::Turn EmbedLane::take(const EmbedAsk& ask, const std::function<std::vector<std::string>()>& make,
                                const Embedder& embedder, Late late) {
  const Budget budget(clock_, ask.seconds);
  // A time limit on the answer is kept only by a batch sent by the courier, which the caller may
  // leave; otherwise the caller waits for the answer however long it takes.
  const bool answer_bounded = ask.deadline == Deadline::answer && budget.bounded();
  const bool over_ends = budget.bounded() && !ask.first_of_call;
  std::unique_lock lock(mu_);
  const double began = clock_();
  const Key key{static_cast<int>(ask.priority), arrivals_++};
  // Nothing is sent for a caller whose time is up.
  if (over_ends && budget.over()) return {};
  if (answer_bounded) {
    if (std::optional<std::string> why = refusal(key, ask.units, budget.left(), began)) {
      Turn refused;
      refused.why = std::move(*why);
      return refused;
    }
  }
  waiting_.emplace(key, std::max(ask.units, 0.0));
  const bool turn_came = budget.wait(changed_, lock, [&] { return !busy_ && next_key() == key; });
  waiting_.erase(key);
  if (!turn_came || (over_ends && budget.over())) {
    Turn refused;
    if (!turn_came) refused.why = holding(clock_());
    lock.unlock();
    changed_.notify_all();  // the turns behind it may be first now
    return refused;
  }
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
  return send(answer_bounded ? budget : Budget(clock_, std::numeric_limits<double>::infinity()), key.first,
              std::move(texts), embedder, std::move(late));
}

EmbedLane::Turn EmbedLane::send(const Budget& budget, int kind, std::vector<std::string> texts,
                                const Embedder& embedder, Late late) {
  const double units = embed_units(texts);
  const size_t n = texts.size();
  // The caller leaves then: an answer after it outlasted its caller.
  const double leaves_at = clock_() + budget.left();
  {
    std::lock_guard guard(mu_);
    sending_since_ = clock_();
    sending_units_ = units;
    sending_texts_ = n;
  }
  // The batch keeps the lane until the server answers, whoever still waits for it.
  Flights::Call<model_runtime::EmbedOutcome> call{
      .work = [this, texts = std::move(texts), embedder] {
        const Sending sending(this);
        return embedder.call(texts);
      },
      .failed = [](std::string_view what) {
        return model_runtime::EmbedOutcome{std::nullopt, model_runtime::CallFailure{0, std::string(what), ""}};
      },
      .landed = [this, kind, n, units, leaves_at](const model_runtime::EmbedOutcome& outcome, double seconds) {
        learn(kind, n, units, seconds, outcome, clock_() > leaves_at);
        end_turn();
      }};
  std::optional<Flights::Landed<model_runtime::EmbedOutcome>> landed =
      flights_.send(budget, std::move(call), std::move(late));
  Turn turn;
  turn.texts = n;
  if (!landed) {
    turn.kind = Turn::Kind::left;
    return turn;
  }
  turn.kind = Turn::Kind::sent;
  turn.outcome = std::move(landed->result);
  turn.seconds = landed->seconds;
  return turn;
}

void EmbedLane::end_turn() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    sending_units_ = 0.0;
    sending_texts_ = 0;
  }
  changed_.notify_all();
}

void EmbedLane::learn(int kind, size_t texts, double units, double took, const model_runtime::EmbedOutcome& outcome,
                      bool outlasted) {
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
    speed_.learn(each, now, outlasted);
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
