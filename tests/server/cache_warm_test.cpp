// The warmer that loads a project's retrieval data while the embedding server starts: requests run
// on its own thread, a waiting request gives way to a newer one, and a failing warm stops nothing.
#include "server/cache_warm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvoreen::daemon {
namespace {

// Records the roots warmed; a warm of "hold" waits until released, a warm of "throw" throws.
class Recorder {
 public:
  void warm(const WarmRequest& req) {
    std::unique_lock lock(mu_);
    roots_.push_back(req.root);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    if (req.root == "hold") changed_.wait(lock, [this] { return released_; });
    if (req.root == "throw") throw std::runtime_error("unreadable");
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (generously) until `n` warms have started; the roots seen by then.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return roots_.size() >= n; });
    return roots_;
  }
  std::thread::id thread_of(size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> roots_;
  std::vector<std::thread::id> threads_;
  bool released_ = false;
};

TEST(CacheWarmerTest, WarmsOnItsOwnThreadAndOnlyTheLatestWaitingRequest) {
  Recorder rec;
  CacheWarmer warmer([&](const WarmRequest& r) { rec.warm(r); });
  warmer.request({"ws", "hold", std::nullopt});
  ASSERT_EQ(rec.wait_for(1), std::vector<std::string>{"hold"});
  EXPECT_NE(rec.thread_of(0), std::this_thread::get_id());
  // While "hold" runs, "a" waits and then gives way to "b".
  warmer.request({"ws", "a", std::nullopt});
  warmer.request({"ws", "b", "agent"});
  rec.release();
  EXPECT_EQ(rec.wait_for(2), (std::vector<std::string>{"hold", "b"}));
}

TEST(CacheWarmerTest, AFailingWarmLeavesTheWarmerServing) {
  Recorder rec;
  CacheWarmer warmer([&](const WarmRequest& r) { rec.warm(r); });
  warmer.request({"ws", "throw", std::nullopt});
  ASSERT_EQ(rec.wait_for(1).size(), 1u);
  warmer.request({"ws", "next", std::nullopt});
  EXPECT_EQ(rec.wait_for(2), (std::vector<std::string>{"throw", "next"}));
}

}  // namespace
}  // namespace talvoreen::daemon
