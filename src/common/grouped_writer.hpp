#pragma once
// Writes grouped by place: callers that write to one place at once queue their items under its
// key; whichever finds no round of that key under way writes every item waiting, its own among
// them, in one round, and each caller returns once a round has written its item.
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvoreen::grouped_writer {

// How long a caller may still wait for a round to take its item, in seconds (asked again while it
// waits); none: for ever.
using WaitLeft = std::function<double()>;

// What a round holds of one caller.
class Slot {
 public:
  // Set by a round for this caller alone: the caller fails with it, the others of the round do
  // not. A round that throws sets its error here for every caller it took.
  std::exception_ptr failed;
  // Set by a round for this caller alone: its item goes back to the head of the queue unwritten,
  // in the order it came, for a later round (the round could not write in time, and this
  // caller's time is not up).
  bool again = false;

  // The seconds this caller may still wait (infinity: no limit).
  double left() const { return left_ != nullptr && *left_ ? (*left_)() : INFINITY; }
  // Whether the caller runs the round that holds this slot, on its own thread.
  bool runs_round() const { return runs_; }

 private:
  friend class Rounds;
  // Guarded by the rounds' mutex:
  bool done_ = false;    // a round has finished with this slot
  bool queued_ = false;  // waiting in the queue (not taken by a round)
  bool runs_ = false;
  const WaitLeft* left_ = nullptr;
  std::condition_variable turn_;  // a round finished with it, or its turn to write came
};

// How many items were ever queued, how many of a key wait now, and whether a round of that key
// is under way: for tests that stage who waits for whom.
struct Watch {
  uint64_t queued = 0;  // under any key
  size_t waiting = 0;
  bool writing = false;
};

// What a caller that gave up waited behind: the items queued before its own, and those of the
// round under way.
struct Ahead {
  size_t waiting = 0;
  size_t writing = 0;
};

// The queues, the takeover and the waits, blind to what the items are (GroupedWriter below
// gives them a type).
class Rounds {
 public:
  using Write = std::function<void(const std::string& key, std::span<Slot* const> round)>;
  explicit Rounds(Write write);
  ~Rounds();
  Rounds(const Rounds&) = delete;
  Rounds& operator=(const Rounds&) = delete;

  // Why a caller whose item no round took in its time gives up, thrown to it.
  using TooLate = std::function<std::exception_ptr(const Ahead& ahead)>;

  // Queues `slot` under `key` and returns once a round has finished with it; rethrows the
  // error that round set on it. Throws at once, with nothing queued, when it cannot be queued.
  // With `left`, an item still waiting for a round when no time is left leaves the queue
  // unwritten, and the caller gets `too_late` (told what it waited behind); one a round has taken
  // is waited for until that round finishes with it or puts it back. A caller sleeps until a
  // round has finished with its item or its turn to write has come, looking at its time at least
  // once a second.
  void submit(const std::string& key, Slot& slot, const WaitLeft& left = {}, const TooLate& too_late = {});
  Watch watch(const std::string& key) const;
  // For tests: called under the rounds' lock right after a round has taken its items, where a
  // failing step of the takeover would throw. Null (the default) calls nothing.
  void set_takeover_fault(std::function<void(const std::string& key)> fault);

 private:
  struct State;
  // With the state's mutex held (`lock`): `mine` writes every item waiting under `key`.
  void run_round(const std::string& key, Slot& mine, std::unique_lock<std::mutex>& lock);
  // With the state's mutex held: wakes the caller whose turn it is to write, when no round of
  // `key` is under way; forgets the lane when nothing of it is left.
  static void wake_next(State& s, const std::string& key);
  std::unique_ptr<State> state_;
};

// One caller's item as a round holds it.
template <class Item>
struct Taken : Slot {
  explicit Taken(Item it) : item(std::move(it)) {}
  Item item;
};

// The items of one round, in the order they were queued.
template <class Item>
using Round = std::span<Taken<Item>* const>;

// One writer at a time per key. `write` is called with a round's key and items, on the thread of
// the caller that took them, never for two rounds of one key at once (rounds of different keys
// may run together). It fails one caller by setting that item's `failed`, or puts it back in the
// queue with `again`; what it throws fails every caller of the round, each rethrowing the one
// exception object. Items are never dropped: each caller's item is written or failed by exactly
// one round.
template <class Item>
class GroupedWriter {
 public:
  using Write = std::function<void(const std::string& key, Round<Item> round)>;
  explicit GroupedWriter(Write write) : rounds_(typed(std::move(write))) {}

  // Returns once a round has written `item`; throws the error that round gave it. With `left`,
  // throws `too_late`'s error once no time is left while the item still waits (see Rounds).
  void submit(const std::string& key, Item item, const WaitLeft& left = {}, const Rounds::TooLate& too_late = {}) {
    Taken<Item> mine(std::move(item));
    rounds_.submit(key, mine, left, too_late);
  }
  Watch watch(const std::string& key = {}) const { return rounds_.watch(key); }
  void set_takeover_fault(std::function<void(const std::string& key)> fault) {
    rounds_.set_takeover_fault(std::move(fault));
  }

 private:
  // Every slot of these rounds was queued by submit above, so each is a Taken<Item>.
  static Rounds::Write typed(Write write) {
    return [write = std::move(write)](const std::string& key, std::span<Slot* const> slots) {
      std::vector<Taken<Item>*> round;
      round.reserve(slots.size());
      for (Slot* s : slots) round.push_back(static_cast<Taken<Item>*>(s));
      write(key, round);
    };
  }

  Rounds rounds_;
};

}  // namespace talvoreen::grouped_writer
