// Snapshots let go of on the freeing thread: while that thread is busy the backlog stays bounded,
// the caller freeing its own past the bound, and what waits is freed once the thread is free;
// settling waits for all of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/deferred_free.hpp"
#include "support/eventually.hpp"

namespace talvoreen::deferred_free {
namespace {

using talvoreen::testing::eventually;

// Shared with the objects released, which may outlive a test that failed early.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool inside = false;  // the blocker's destructor has begun
  bool open = false;    // the blocker's destructor may return
  std::thread::id test_thread = std::this_thread::get_id();

  void let_go() {
    const std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

// Holds the freeing thread inside its destructor until the gate opens. Freed on the test's own
// thread (no freeing thread could start) it does not wait, or the test would hang.
struct Blocker {
  explicit Blocker(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  std::shared_ptr<Gate> gate;
  ~Blocker() {
    std::unique_lock lock(gate->mu);
    gate->inside = true;
    gate->changed.notify_all();
    if (std::this_thread::get_id() == gate->test_thread) return;
    gate->changed.wait(lock, [&] { return gate->open; });
  }
};

struct Tally {
  std::atomic<int> freed{0};
  std::atomic<int> freed_elsewhere{0};  // off the test's thread
  std::thread::id test_thread = std::this_thread::get_id();
};

struct Counted {
  explicit Counted(std::shared_ptr<Tally> t) : tally(std::move(t)) {}
  std::shared_ptr<Tally> tally;
  ~Counted() {
    if (std::this_thread::get_id() != tally->test_thread) ++tally->freed_elsewhere;
    ++tally->freed;
  }
};

// Opens the gate however the test ends: the freeing thread serves every later test of the binary.
struct OpensOnExit {
  std::shared_ptr<Gate> gate;
  ~OpensOnExit() { gate->let_go(); }
};

TEST(DeferredFree, ABusyFreeingThreadKeepsABoundedBacklogAndTheRestIsFreedByTheCaller) {
  constexpr int kReleased = 300;
  constexpr int kMostWaiting = 64;
  const auto gate = std::make_shared<Gate>();
  const OpensOnExit opens{gate};
  release(std::make_shared<const Blocker>(gate));
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(gate->mu);
    return gate->inside;
  })) << "the blocker was never freed";

  const auto tally = std::make_shared<Tally>();
  for (int i = 0; i < kReleased; ++i) release(std::make_shared<const Counted>(tally));
  // The freeing thread is still inside the blocker: all but the bound were freed right here.
  const int freed_before = tally->freed.load();
  EXPECT_GE(freed_before, kReleased - kMostWaiting);
  EXPECT_LT(freed_before, kReleased) << "nothing was left to the freeing thread";
  EXPECT_EQ(tally->freed_elsewhere.load(), 0);

  gate->let_go();
  ASSERT_TRUE(eventually([&] { return tally->freed.load() == kReleased; }))
      << tally->freed.load() << " of " << kReleased << " freed";
  EXPECT_EQ(tally->freed_elsewhere.load(), kReleased - freed_before);
}

TEST(DeferredFree, SettleWaitsUntilWhatWasHandedOverIsFreed) {
  const auto gate = std::make_shared<Gate>();
  const OpensOnExit opens{gate};
  const auto tally = std::make_shared<Tally>();
  release(std::make_shared<const Blocker>(gate));
  release(std::make_shared<const Counted>(tally));
  // The blocker holds the freeing thread: settling cannot finish, and says so when it gives up.
  EXPECT_FALSE(settle(std::chrono::milliseconds(50)));

  gate->let_go();
  EXPECT_TRUE(settle(std::chrono::minutes(1)));
  EXPECT_EQ(tally->freed.load(), 1) << "settled with garbage still waiting";
}

}  // namespace
}  // namespace talvoreen::deferred_free
