#include "common/deferred_free.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace talvoreen::deferred_free {

namespace {

struct Queue {
  std::mutex mu;  // guards everything below
  std::condition_variable wake;
  std::condition_variable settled;  // told when nothing is waiting or being freed
  std::vector<std::shared_ptr<const void>> held;
  bool freeing = false;  // a batch taken from `held` is being dropped
  bool started = false;
  bool running = false;
};

// Never destroyed: the freeing thread may still use it while the process exits.
Queue& queue() {
  static auto* const q = new Queue();
  return *q;
}

void run(Queue& q) {
  std::unique_lock lock(q.mu);
  for (;;) {
    q.wake.wait(lock, [&] { return !q.held.empty(); });
    std::vector<std::shared_ptr<const void>> batch = std::exchange(q.held, {});
    q.freeing = true;
    lock.unlock();
    batch.clear();
    lock.lock();
    q.freeing = false;
    if (q.held.empty()) q.settled.notify_all();
  }
}

}  // namespace

void release(std::shared_ptr<const void> held) {
  if (!held) return;
  Queue& q = queue();
  std::unique_lock lock(q.mu);
  if (!q.started) {
    q.started = true;
    try {
      std::thread([&q] { run(q); }).detach();
      q.running = true;
    } catch (const std::system_error&) {
      // No thread to be had: everything is dropped where it is let go of.
    }
  }
  // A freeing thread that falls behind must not let garbage pile up without bound: past this
  // many waiting, the caller frees its own.
  constexpr size_t kMostWaiting = 64;
  if (!q.running || q.held.size() >= kMostWaiting) {
    lock.unlock();
    return;  // `held` goes here
  }
  q.held.push_back(std::move(held));
  q.wake.notify_one();
}

bool settle(std::chrono::milliseconds most) {
  Queue& q = queue();
  std::unique_lock lock(q.mu);
  return q.settled.wait_for(lock, most, [&] { return q.held.empty() && !q.freeing; });
}

}  // namespace talvoreen::deferred_free
