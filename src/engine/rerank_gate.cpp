#include "engine/rerank_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include "engine/budget.hpp"
#include "engine/flight.hpp"

namespace talvoreen::daemon {

RerankGate::RerankGate(std::function<double()> clock) : clock_(std::move(clock)) {}

RerankGate::~RerankGate() { settle(); }

void RerankGate::settle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return flights_ == 0; });
}

double RerankGate::in_flight_seconds(double now) const {
  return still_to_take(sending_since_, per_pair_.value() * static_cast<double>(sending_pairs_), now);
}

std::optional<std::vector<double>> RerankGate::rerank(const Reranker& reranker,
                                                      const std::vector<model_runtime::RerankPair>& pairs,
                                                      double seconds) {
  if (!reranker) return std::nullopt;
  const Budget budget(clock_, seconds);
  const size_t n = pairs.size();
  double sent_at = 0.0;
  uint64_t mine = 0;
  {
    std::unique_lock lock(mu_);
    while (busy_) {
      const double now = clock_();
      const double own = std::isnan(per_pair_.value()) ? 0.0 : per_pair_.value() * static_cast<double>(n);
      // A call nobody waits for any more, or one that could not end in time: not waited on.
      if (abandoned_ || !(in_flight_seconds(now) + own <= budget.left())) return std::nullopt;
      changed_.wait_for(lock, budget.slice());
      if (budget.over()) return std::nullopt;
    }
    busy_ = true;
    abandoned_ = false;
    sending_since_ = clock_();
    sending_pairs_ = n;
    sent_at = sending_since_;
    mine = ++calls_;
    ++flights_;
  }
  // What the reranker throws reaches a caller that still waits.
  const auto thrown = std::make_shared<std::exception_ptr>();
  auto call = [reranker, pairs, thrown]() -> std::vector<double> {
    try {
      return reranker(pairs);
    } catch (...) {
      *thrown = std::current_exception();
      return {};
    }
  };
  auto landed = [this, n, sent_at](const std::vector<double>&) { ended(n, std::max(0.0, clock_() - sent_at)); };
  auto over = [this] {
    std::lock_guard lock(mu_);
    --flights_;
    changed_.notify_all();
  };
  const auto flight = Flight<std::vector<double>>::launch(courier_, std::move(call), std::move(landed), std::move(over));
  std::optional<std::vector<double>> scores = flight->await(budget, {});
  if (!scores) {
    // Until its answer the server counts as slow: later callers rank without it at once.
    std::lock_guard lock(mu_);
    if (busy_ && calls_ == mine) abandoned_ = true;
    return std::nullopt;
  }
  if (*thrown) std::rethrow_exception(*thrown);
  return scores;
}

void RerankGate::ended(size_t pairs, double took) {
  const double now = clock_();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    abandoned_ = false;
    if (pairs > 0 && std::isfinite(took)) per_pair_.learn(took / static_cast<double>(pairs), now);
  }
  changed_.notify_all();
}

}  // namespace talvoreen::daemon
