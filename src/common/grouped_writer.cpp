#include "common/grouped_writer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <mutex>
#include <unordered_map>

namespace talvoreen::grouped_writer {

struct Rounds::State {
  // The items of one key: those waiting for a round, and whether one is under way. A lane lives
  // while it has either; a caller's item not yet done is in one or the other, so its lane stays.
  struct Lane {
    std::vector<Slot*> waiting;
    bool writing = false;
  };

  explicit State(Write w) : write(std::move(w)) {}

  const Write write;
  mutable std::mutex mu;  // guards the rest, and every slot's done_
  std::condition_variable finished;  // a round finished: its callers return, a waiter may take over
  std::unordered_map<std::string, Lane> lanes;
  uint64_t queued = 0;
  std::function<void(const std::string&)> takeover_fault;
};

Rounds::Rounds(Write write) : state_(std::make_unique<State>(std::move(write))) {}

Rounds::~Rounds() = default;

void Rounds::submit(const std::string& key, Slot& mine, const WaitLeft& left, const TooLate& too_late) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  State::Lane& lane = s.lanes[key];
  try {
    lane.waiting.push_back(&mine);
  } catch (...) {
    if (lane.waiting.empty() && !lane.writing) s.lanes.erase(key);
    throw;
  }
  ++s.queued;
  const auto turn = [&] { return mine.done_ || !lane.writing; };
  if (!left) {
    s.finished.wait(lock, turn);
  } else {
    while (!turn()) {
      const double seconds = left();
      if (!(seconds > 0.0)) {
        const auto at = std::find(lane.waiting.begin(), lane.waiting.end(), &mine);
        if (at == lane.waiting.end()) {
          // A round under way took it: it is written, or failed, with that round.
          s.finished.wait(lock, turn);
          break;
        }
        // Still waiting: it leaves the queue, unwritten.
        const size_t before = static_cast<size_t>(at - lane.waiting.begin());
        lane.waiting.erase(at);
        lock.unlock();
        std::rethrow_exception(too_late ? too_late(before) : std::make_exception_ptr(std::runtime_error("too late")));
      }
      // A short slice at a time: the caller's limit may be on a clock of its own.
      s.finished.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 0.05)));
    }
  }
  if (!mine.done_) {
    // No round of this key under way: this caller writes every item waiting, its own too. It
    // marks the round first and takes the items by moves that cannot throw, so from here on
    // each item taken is either written or handed the round's error; none is dropped.
    lane.writing = true;
    std::vector<Slot*> round = std::move(lane.waiting);
    lane.waiting.clear();
    std::exception_ptr failed;
    try {
      if (s.takeover_fault) s.takeover_fault(key);
      lock.unlock();
      s.write(key, round);
    } catch (...) {
      failed = std::current_exception();
    }
    if (!lock.owns_lock()) lock.lock();
    for (Slot* slot : round) {
      if (failed) slot->failed = failed;
      slot->done_ = true;
    }
    lane.writing = false;
    if (lane.waiting.empty()) s.lanes.erase(key);
    s.finished.notify_all();
  }
  if (mine.failed) std::rethrow_exception(mine.failed);
}

Watch Rounds::watch(const std::string& key) const {
  const State& s = *state_;
  std::lock_guard lock(s.mu);
  Watch w;
  w.queued = s.queued;
  if (const auto it = s.lanes.find(key); it != s.lanes.end()) {
    w.waiting = it->second.waiting.size();
    w.writing = it->second.writing;
  }
  return w;
}

void Rounds::set_takeover_fault(std::function<void(const std::string& key)> fault) {
  std::lock_guard lock(state_->mu);
  state_->takeover_fault = std::move(fault);
}

}  // namespace talvoreen::grouped_writer
