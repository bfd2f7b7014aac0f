#include "engine/rerank_gate.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "engine/budget.hpp"
#include "engine/flight.hpp"

namespace talvoreen::daemon {

RerankGate::RerankGate(std::function<double()> clock) : clock_(std::move(clock)), flights_(clock_) {}

RerankGate::~RerankGate() { settle(); }

void RerankGate::settle() { flights_.settle(); }

void RerankGate::new_server() {
  std::lock_guard lock(mu_);
  per_pair_.forget();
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
  uint64_t mine = 0;
  {
    std::unique_lock lock(mu_);
    // A call nobody waits for any more, or one that could not end in time, is not waited on.
    bool hopeless = false;
    const bool free = budget.wait(changed_, lock, [&] {
      if (!busy_) return true;
      const double own = cost_at(per_pair_.value(), static_cast<double>(n));
      hopeless = abandoned_ || !(in_flight_seconds(clock_()) + own <= budget.left());
      return hopeless;
    });
    // Nothing is sent for a caller whose time is up.
    if (!free || hopeless || budget.over()) return std::nullopt;
    busy_ = true;
    abandoned_ = false;
    sending_since_ = clock_();
    sending_pairs_ = n;
    mine = ++calls_;
  }
  Flights::Call<std::vector<double>> call{
      .work = [reranker, pairs] { return reranker(pairs); },
      .failed = [](std::string_view) { return std::vector<double>{}; },
      .landed = [this, n](const std::vector<double>&, double took) { ended(n, took); }};
  std::optional<Flights::Landed<std::vector<double>>> landed = flights_.send(budget, std::move(call), {});
  if (!landed) {
    // Until its answer the server counts as slow: later callers rank without it at once.
    std::lock_guard lock(mu_);
    if (busy_ && calls_ == mine) abandoned_ = true;
    return std::nullopt;
  }
  return std::move(landed->result);
}

void RerankGate::ended(size_t pairs, double took) {
  const double now = clock_();
  {
    std::lock_guard lock(mu_);
    // A call whose caller left may have met a server that stopped for a while: SpeedFigure.
    if (pairs > 0 && std::isfinite(took)) per_pair_.learn(took / static_cast<double>(pairs), now, abandoned_);
    busy_ = false;
    abandoned_ = false;
  }
  changed_.notify_all();
}

}  // namespace talvoreen::daemon
