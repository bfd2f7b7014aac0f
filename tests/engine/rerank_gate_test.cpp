// The rerank gate: one call at a time at the rerank server, each within its caller's time, nothing
// sent for a caller whose time is up, and a call whose caller left not waited on by the next.
#include "engine/rerank_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace talvoreen::daemon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<model_runtime::RerankPair> kPairs = {{"q", "a"}, {"q", "b"}};

struct GateTest : ::testing::Test {
  std::atomic<double> now{100.0};
  RerankGate gate{[this] { return now.load(); }};
  std::atomic<int> calls{0};
  Reranker reranker = [this](const std::vector<model_runtime::RerankPair>& pairs) {
    ++calls;
    return std::vector<double>(pairs.size(), 0.5);
  };
};

// Nothing is sent for a caller whose time is up, however idle the server: so no call is left at
// the server without a caller, and the next caller, with time to spare, is served.
TEST_F(GateTest, NothingIsSentForACallerWhoseTimeIsUp) {
  for (const double seconds : {0.0, -0.3, kNaN}) {
    EXPECT_EQ(gate.rerank(reranker, kPairs, seconds), std::nullopt) << seconds;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(gate.rerank(reranker, kPairs, 1.5), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(calls.load(), 1);
}

// A call whose caller left goes on at the server; meanwhile later callers rank without it at once,
// and once it has answered they are served again.
TEST_F(GateTest, ACallWhoseCallerLeftIsNotWaitedOn) {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  const Reranker stalled = [&](const std::vector<model_runtime::RerankPair>& pairs) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return open; });
    return std::vector<double>(pairs.size(), 0.1);
  };
  EXPECT_EQ(gate.rerank(stalled, kPairs, 0.1), std::nullopt);
  EXPECT_EQ(gate.rerank(reranker, kPairs, 1.5), std::nullopt);
  EXPECT_EQ(calls.load(), 0);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  changed.notify_all();
  gate.settle();
  EXPECT_EQ(gate.rerank(reranker, kPairs, 1.5), (std::vector<double>{0.5, 0.5}));
}

}  // namespace
}  // namespace talvoreen::daemon
