// Writes grouped by place: every item written exactly once, each caller back only once its own
// item is written, rounds of one key one at a time, and each error reaching the callers it
// belongs to, a failure while a round takes its items included.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/grouped_writer.hpp"
#include "support/eventually.hpp"

namespace talvoreen::grouped_writer {
namespace {

using talvoreen::testing::eventually;

struct Item {
  int id = 0;
  bool bad = false;  // the writer fails this item alone
};

// A writer that records each round, can hold the first round until the test lets it go (so
// that the items queued meanwhile go together into the next), and fails as a case asks.
class Writes {
 public:
  // Called with each round after it is recorded; may set an item's `failed` or throw.
  std::function<void(Round<Item>)> then = [](Round<Item>) {};

  GroupedWriter<Item> writer{[this](const std::string& key, Round<Item> round) { write(key, round); }};

  // Holds the first round until release().
  void hold_first() { held_ = true; }
  void release() {
    {
      const std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }

  bool written(int id) const {
    const std::lock_guard lock(mu_);
    return written_.contains(id);
  }
  std::vector<std::vector<int>> rounds() const {
    const std::lock_guard lock(mu_);
    return rounds_;
  }
  std::multiset<int> all_written() const {
    const std::lock_guard lock(mu_);
    return written_;
  }
  int most_at_once_of_one_key() const { return most_at_once_.load(); }

 private:
  void write(const std::string& key, Round<Item> round) {
    const int at_once = ++under_way_[key == "a" ? 0 : 1];
    for (int seen = most_at_once_.load(); at_once > seen && !most_at_once_.compare_exchange_weak(seen, at_once);) {
    }
    {
      std::unique_lock lock(mu_);
      const bool first = started_++ == 0;
      released_.wait(lock, [&] { return !first || !held_; });
      std::vector<int> ids;
      for (const Taken<Item>* t : round) ids.push_back(t->item.id);
      rounds_.push_back(ids);
    }
    try {
      then(round);
    } catch (...) {
      --under_way_[key == "a" ? 0 : 1];
      throw;
    }
    {
      const std::lock_guard lock(mu_);
      for (const Taken<Item>* t : round) {
        if (!t->failed && !t->again) written_.insert(t->item.id);
      }
    }
    --under_way_[key == "a" ? 0 : 1];
  }

  mutable std::mutex mu_;  // guards the rest but the atomics
  std::condition_variable released_;
  bool held_ = false;
  int started_ = 0;
  std::vector<std::vector<int>> rounds_;  // as each round ended its hold
  std::multiset<int> written_;
  std::atomic<int> under_way_[2] = {0, 0};  // rounds of key "a" and of any other key
  std::atomic<int> most_at_once_{0};
};

// The errors of the cases, each of its own type.
struct DiskFull : std::runtime_error {
  DiskFull() : std::runtime_error("disk full") {}
};
struct BadItem : std::runtime_error {
  BadItem() : std::runtime_error("bad item") {}
};
struct RoundFailed : std::runtime_error {
  RoundFailed() : std::runtime_error("round failed") {}
};

// What one caller's submit gave: nothing thrown, or which error was.
struct Outcome {
  bool returned = false;
  std::optional<std::string> error;
  bool written_when_returned = false;
};

// Which error was thrown, told by its type: the callers of one round share one exception object,
// and its text read on several threads at once (safe, as it does not change) shows as a race to
// the race detector, which cannot see the object's count of holders kept by the C++ library.
std::string error_name(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const DiskFull&) {
    return "disk full";
  } catch (const BadItem&) {
    return "bad item";
  } catch (const RoundFailed&) {
    return "round failed";
  } catch (const std::bad_alloc&) {
    return "takeover failed";
  } catch (...) {
    return "another error";
  }
}

// Callers, each on its own thread; each checks, as soon as its call returns, whether its item
// was written by then.
class Callers {
 public:
  explicit Callers(Writes& w) : w_(w) {}
  ~Callers() { join(); }

  void start(const std::string& key, Item item) {
    const size_t at = outcomes_.size();
    outcomes_.emplace_back();
    threads_.emplace_back([this, key, item, at] {
      Outcome got;
      try {
        w_.writer.submit(key, item);
        got.written_when_returned = w_.written(item.id);
      } catch (...) {
        got.error = error_name(std::current_exception());
      }
      got.returned = true;
      const std::lock_guard lock(mu_);
      outcomes_[at] = got;
    });
  }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  Outcome outcome(size_t i) const {
    const std::lock_guard lock(mu_);
    return outcomes_.at(i);
  }
  size_t size() const { return outcomes_.size(); }

 private:
  Writes& w_;
  mutable std::mutex mu_;  // guards outcomes_ while the threads run
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// Starts a first caller whose round is held, then `items` callers that queue behind it, and
// waits until all of them wait: they then go together into the second round. On a failure the
// round is let go, so that the callers end.
bool queue_behind_a_held_round(Writes& w, Callers& callers, const std::string& key,
                               const std::vector<Item>& items) {
  w.hold_first();
  callers.start(key, Item{0});
  bool queued = eventually([&] { return w.writer.watch(key).writing; });
  for (const Item& item : items) callers.start(key, item);
  queued = queued && eventually([&] { return w.writer.watch(key).waiting == items.size(); });
  if (!queued) w.release();
  return queued;
}

std::vector<Item> items_from(int first, int n) {
  std::vector<Item> out;
  for (int i = first; i < first + n; ++i) out.push_back(Item{i});
  return out;
}

TEST(GroupedWriter, ManyCallersEachReturnOnlyOnceTheirOwnItemIsWrittenAndEveryItemIsWrittenOnce) {
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  Writes w;
  std::atomic<int> returned_unwritten{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = t % 2 == 0 ? "a" : "b";
      for (int k = 0; k < kEach; ++k) {
        const int id = t * kEach + k;
        w.writer.submit(key, Item{id});
        if (!w.written(id)) ++returned_unwritten;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(returned_unwritten.load(), 0);
  std::multiset<int> want;
  for (int id = 0; id < kThreads * kEach; ++id) want.insert(id);
  EXPECT_EQ(w.all_written(), want);
  EXPECT_EQ(w.most_at_once_of_one_key(), 1) << "two rounds of one key ran at once";
  EXPECT_EQ(w.writer.watch("a").waiting, 0u);
  EXPECT_FALSE(w.writer.watch("a").writing);
}

// The items queued while a round is under way go together into the next, in the order they
// came; a round of another key does not wait for it.
TEST(GroupedWriter, ItemsQueuedWhileARoundIsUnderWayGoTogetherIntoTheNext) {
  Writes w;
  Callers callers(w);
  ASSERT_TRUE(queue_behind_a_held_round(w, callers, "a", items_from(1, 8)));
  for (size_t i = 0; i < callers.size(); ++i) EXPECT_FALSE(callers.outcome(i).returned) << i;

  // Another key's round is written while key "a"'s is held (its first round: not held).
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    w.writer.submit("b", Item{100});
    other_done = true;
  });
  EXPECT_TRUE(eventually([&] { return other_done.load(); })) << "key b waited for key a's round";
  w.release();
  other.join();
  callers.join();

  const auto rounds = w.rounds();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0], std::vector<int>{100});
  EXPECT_EQ(rounds[1], std::vector<int>{0});
  EXPECT_EQ(std::set<int>(rounds[2].begin(), rounds[2].end()), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (size_t i = 0; i < callers.size(); ++i) {
    EXPECT_FALSE(callers.outcome(i).error) << i;
    EXPECT_TRUE(callers.outcome(i).written_when_returned) << i;
  }
}

// A writer that throws fails every caller of that round with its error; the caller whose round
// went well before it and the rounds after it are untouched.
TEST(GroupedWriter, AThrowingWriterFailsEveryCallerOfItsRoundAndLaterRoundsStillWork) {
  Writes w;
  std::atomic<int> rounds_seen{0};
  w.then = [&](Round<Item>) {
    if (++rounds_seen == 2) throw DiskFull();
  };
  Callers callers(w);
  ASSERT_TRUE(queue_behind_a_held_round(w, callers, "a", items_from(1, 6)));
  w.release();
  callers.join();

  EXPECT_FALSE(callers.outcome(0).error);
  EXPECT_TRUE(callers.outcome(0).written_when_returned);
  for (size_t i = 1; i < callers.size(); ++i) {
    EXPECT_EQ(callers.outcome(i).error, "disk full") << i;
    EXPECT_FALSE(w.written(static_cast<int>(i))) << i;
  }
  EXPECT_NO_THROW(w.writer.submit("a", Item{50}));
  EXPECT_TRUE(w.written(50));
}

// A round fails one caller by setting its item's `failed`: that caller alone gets the error,
// the others of the round return as written. A round that then throws gives its own error to
// every caller it took, the one already failed included.
TEST(GroupedWriter, ErrorsReachTheCallersTheyBelongTo) {
  struct Case {
    const char* name;
    bool round_throws;
  };
  for (const Case c : {Case{"one item's own failure", false}, Case{"then the whole round's", true}}) {
    SCOPED_TRACE(c.name);
    Writes w;
    w.then = [&](Round<Item> round) {
      for (Taken<Item>* t : round) {
        if (t->item.bad) t->failed = std::make_exception_ptr(BadItem());
      }
      if (c.round_throws && round.size() > 1) throw RoundFailed();
    };
    Callers callers(w);
    std::vector<Item> items = items_from(1, 6);
    items[2].bad = true;  // caller 3
    ASSERT_TRUE(queue_behind_a_held_round(w, callers, "k", items));
    w.release();
    callers.join();

    for (size_t i = 1; i < callers.size(); ++i) {
      const Outcome got = callers.outcome(i);
      if (c.round_throws) {
        EXPECT_EQ(got.error, "round failed") << i;
      } else if (i == 3) {
        EXPECT_EQ(got.error, "bad item");
        EXPECT_FALSE(w.written(3));
      } else {
        EXPECT_FALSE(got.error) << i;
        EXPECT_TRUE(got.written_when_returned) << i;
      }
    }
  }
}

// A step of the takeover that fails after the items were taken (an allocation, say) hands every
// item taken its error: no caller returns as if written while its item never was, none is left
// waiting, and the next round works.
// A caller whose time runs out while its item still waits for a round gets the error it was
// given, told how many items waited before its own and how many the round under way holds, and
// its item is never written; the items
// queued before it go into the next round as ever.
TEST(GroupedWriter, AnItemStillWaitingWhenItsTimeRunsOutLeavesTheQueueUnwritten) {
  Writes w;
  Callers callers(w);
  ASSERT_TRUE(queue_behind_a_held_round(w, callers, "a", items_from(1, 2)));

  std::atomic<bool> out_of_time{false};
  std::atomic<size_t> told_waiting{999}, told_writing{999};
  std::optional<std::string> late_error;
  std::thread late([&] {
    try {
      w.writer.submit(
          "a", Item{3}, [&] { return out_of_time ? 0.0 : 3600.0; },
          [&](const Ahead& ahead) {
            told_waiting = ahead.waiting;
            told_writing = ahead.writing;
            return std::make_exception_ptr(DiskFull());
          });
    } catch (...) {
      late_error = error_name(std::current_exception());
    }
  });
  ASSERT_TRUE(eventually([&] { return w.writer.watch("a").waiting == 3; }));
  out_of_time = true;
  late.join();  // back while the round it waited behind is still held
  EXPECT_EQ(late_error, "disk full");
  EXPECT_EQ(told_waiting.load(), 2u);
  EXPECT_EQ(told_writing.load(), 1u) << "the held round's item";
  EXPECT_EQ(w.writer.watch("a").waiting, 2u) << "the late item is still queued";

  w.release();
  callers.join();
  const auto rounds = w.rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(std::set<int>(rounds[1].begin(), rounds[1].end()), (std::set<int>{1, 2}));
  EXPECT_FALSE(w.written(3));
  for (size_t i = 0; i < callers.size(); ++i) EXPECT_FALSE(callers.outcome(i).error) << i;
}

// Items a round puts back (it could not write in time, and their callers' time is not up) go to
// the head of the queue in the order they came, before an item queued meanwhile, and are written
// by a later round; their callers return only then.
TEST(GroupedWriter, ItemsARoundPutsBackAreWrittenByALaterRoundInTheirOrder) {
  Writes w;
  std::atomic<int> rounds{0};
  std::atomic<bool> runner_marked{false};
  w.then = [&](Round<Item> round) {
    if (++rounds != 2) return;
    for (Taken<Item>* t : round) {
      if (t->item.id % 2 == 0) t->again = true;
      if (t->runs_round()) runner_marked = true;
    }
  };
  Callers callers(w);
  ASSERT_TRUE(queue_behind_a_held_round(w, callers, "a", items_from(1, 4)));
  w.release();
  callers.join();
  const auto written = w.rounds();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(std::set<int>(written[1].begin(), written[1].end()), (std::set<int>{1, 2, 3, 4}));
  std::vector<int> put_back;  // in the order they were queued
  for (const int id : written[1]) {
    if (id % 2 == 0) put_back.push_back(id);
  }
  EXPECT_EQ(written[2], put_back);
  EXPECT_TRUE(runner_marked.load()) << "no item of the round was its runner's";
  for (size_t i = 0; i < callers.size(); ++i) {
    EXPECT_FALSE(callers.outcome(i).error) << i;
    EXPECT_TRUE(callers.outcome(i).written_when_returned) << i;
  }
  EXPECT_EQ(w.writer.watch("a").waiting, 0u);
}

// A caller waiting for its turn sleeps: it looks at its time about once a second, not in a loop,
// however long the round before it takes.
TEST(GroupedWriter, AWaitingCallerSleepsUntilItsTurn) {
  Writes w;
  Callers callers(w);
  ASSERT_TRUE(queue_behind_a_held_round(w, callers, "a", {}));
  std::atomic<int> looks{0};
  std::thread waiter([&] { w.writer.submit("a", Item{9}, [&] { return ++looks, 3600.0; }); });
  ASSERT_TRUE(eventually([&] { return w.writer.watch("a").waiting == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int seen = looks.load();
  w.release();
  waiter.join();
  callers.join();
  EXPECT_LE(seen, 6) << "looked at its time " << seen << " times in 2.5 s";
  EXPECT_TRUE(w.written(9));
}

// A caller with time left is written as any other.
TEST(GroupedWriter, AnItemWithTimeLeftIsWrittenAsAnyOther) {
  Writes w;
  bool told = false;
  EXPECT_NO_THROW(w.writer.submit("a", Item{7}, [] { return 5.0; }, [&](const Ahead&) {
    told = true;
    return std::make_exception_ptr(DiskFull());
  }));
  EXPECT_TRUE(w.written(7));
  EXPECT_FALSE(told);
}

TEST(GroupedWriter, AFailureWhileARoundTakesItsItemsReachesEveryItemTaken) {
  Writes w;
  std::atomic<int> takeovers{0};
  w.writer.set_takeover_fault([&](const std::string&) {
    if (++takeovers == 2) throw std::bad_alloc();
  });
  Callers callers(w);
  ASSERT_TRUE(queue_behind_a_held_round(w, callers, "a", items_from(1, 6)));
  w.release();
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < callers.size(); ++i) {
      if (!callers.outcome(i).returned) return false;
    }
    return true;
  })) << "a caller was left waiting";
  // A later round, which would also wake any caller whose item the failed takeover dropped.
  EXPECT_NO_THROW(w.writer.submit("a", Item{50}));
  callers.join();

  EXPECT_TRUE(w.written(50));
  EXPECT_EQ(w.rounds().size(), 2u) << "the failed takeover wrote nothing";
  for (size_t i = 0; i < callers.size(); ++i) {
    const Outcome got = callers.outcome(i);
    if (!got.error) {
      EXPECT_TRUE(got.written_when_returned) << i << " returned as written";
    }
    if (i > 0) {
      EXPECT_EQ(got.error, "takeover failed") << i;
    }
  }
}

}  // namespace
}  // namespace talvoreen::grouped_writer
