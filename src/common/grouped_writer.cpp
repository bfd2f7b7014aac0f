#include "common/grouped_writer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace talvoreen::grouped_writer {

struct Rounds::State {
  // The items of one key: those waiting for a round, and whether one is under way (with how many
  // items). A lane lives while it has either; a caller's item not yet done is in one or the
  // other, so its lane stays.
  struct Lane {
    std::vector<Slot*> waiting;
    bool writing = false;
    size_t writing_items = 0;
  };

  explicit State(Write w) : write(std::move(w)) {}

  const Write write;
  mutable std::mutex mu;  // guards the rest, and every slot's private fields
  std::unordered_map<std::string, Lane> lanes;
  uint64_t queued = 0;
  std::function<void(const std::string&)> takeover_fault;
};

void Rounds::wake_next(State& s, const std::string& key) {
  const auto it = s.lanes.find(key);
  if (it == s.lanes.end() || it->second.writing) return;
  if (it->second.waiting.empty()) {
    s.lanes.erase(it);
  } else {
    it->second.waiting.front()->turn_.notify_one();
  }
}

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
  mine.queued_ = true;
  mine.left_ = left ? &left : nullptr;
  ++s.queued;
  while (!mine.done_) {
    if (mine.queued_ && !lane.writing) {
      run_round(key, mine, lock);
      continue;  // written, failed, or put back
    }
    if (!mine.queued_) {
      // A round under way took it: it is written or failed with that round, or put back.
      mine.turn_.wait(lock);
      continue;
    }
    const double seconds = left ? left() : INFINITY;
    if (!(seconds > 0.0)) {
      // Still waiting: it leaves the queue, unwritten.
      const auto at = std::find(lane.waiting.begin(), lane.waiting.end(), &mine);
      const Ahead ahead{static_cast<size_t>(at - lane.waiting.begin()), lane.writing ? lane.writing_items : 0};
      lane.waiting.erase(at);
      mine.queued_ = false;
      wake_next(s, key);
      lock.unlock();
      std::rethrow_exception(too_late ? too_late(ahead) : std::make_exception_ptr(std::runtime_error("too late")));
    }
    // Asleep until a round has finished with it or its turn to write has come; the caller's limit
    // may be on a clock of its own, so it is looked at once a second at least.
    if (std::isinf(seconds)) {
      mine.turn_.wait(lock);
    } else {
      mine.turn_.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 1.0)));
    }
  }
  if (mine.failed) std::rethrow_exception(mine.failed);
}

void Rounds::run_round(const std::string& key, Slot& mine, std::unique_lock<std::mutex>& lock) {
  State& s = *state_;
  State::Lane& lane = s.lanes[key];
  // No round of this key under way: this caller writes every item waiting, its own too. It marks
  // the round first and takes the items by moves that cannot throw, so from here on each item
  // taken is either written, handed the round's error, or put back; none is dropped.
  lane.writing = true;
  std::vector<Slot*> round = std::move(lane.waiting);
  lane.waiting.clear();
  lane.writing_items = round.size();
  for (Slot* slot : round) {
    slot->queued_ = false;
    slot->again = false;
    slot->runs_ = slot == &mine;
  }
  std::exception_ptr failed;
  try {
    if (s.takeover_fault) s.takeover_fault(key);
    lock.unlock();
    s.write(key, round);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!lock.owns_lock()) lock.lock();
  // Those put back go to the head of the queue, in the order they came, before any queued since.
  std::vector<Slot*> back;
  for (Slot* slot : round) {
    slot->runs_ = false;
    if (!failed && slot->again) {
      slot->again = false;
      slot->queued_ = true;
      back.push_back(slot);
      continue;
    }
    if (failed) slot->failed = failed;
    slot->done_ = true;
    if (slot != &mine) slot->turn_.notify_one();
  }
  lane.waiting.insert(lane.waiting.begin(), back.begin(), back.end());
  lane.writing = false;
  lane.writing_items = 0;
  // When this caller is done, the next round is another's.
  if (!mine.queued_) wake_next(s, key);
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
