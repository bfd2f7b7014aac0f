#pragma once
// The one way to the rerank server: one call at a time, each within its caller's time. A caller
// whose time runs out ranks without the rerank, and the call goes on without it; while such a
// call is at the server, or one that is past its expected time, nobody waits on the server.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/flight.hpp"
#include "engine/server_speed.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

// (query, text) pairs sharing one query to scores from 0.0 to 1.0, in order; empty when the
// server fails or gives no usable spread.
using Reranker =
    std::function<std::vector<double>(const std::vector<model_runtime::RerankPair>& pairs)>;

class RerankGate {
 public:
  // `clock`: the engine clock, in seconds.
  explicit RerankGate(std::function<double()> clock);
  // Waits for the calls whose callers left.
  ~RerankGate();
  RerankGate(const RerankGate&) = delete;
  RerankGate& operator=(const RerankGate&) = delete;

  // The scores of `pairs` when they come within `seconds`; none otherwise. None at once, and
  // nothing sent, when the time is up already, when a call is at the server that could not end in
  // time (its caller left, or it is past its expected time), or when, the server busy, the
  // measured speed says this one could not be done in time; an idle server is always tried, and
  // measured. A call whose caller left goes on, and its time is measured when it ends.
  std::optional<std::vector<double>> rerank(const Reranker& reranker,
                                            const std::vector<model_runtime::RerankPair>& pairs, double seconds);

  // Waits until every call whose caller left is done.
  void settle();
  // Another server took the place of the one measured (a restart): nothing is known of its speed.
  void new_server();

 private:
  double in_flight_seconds(double now) const;  // under mu_
  void ended(size_t pairs, double took);

  const std::function<double()> clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool busy_ = false;
  bool abandoned_ = false;      // the call at the server has no caller any more
  double sending_since_ = 0.0;
  size_t sending_pairs_ = 0;
  uint64_t calls_ = 0;  // calls sent so far: the last is the one at the server while busy_
  SpeedFigure per_pair_;
  Flights flights_;  // last: it ends, its call done, before the fields its calls use
};

}  // namespace talvoreen::daemon
