// The embedding lane: one batch at a time at the server, a query's turn first, the server's time
// shared so that no kind of caller starves, a turn that cannot come in time given up before
// anything is sent, a caller that leaves when its time is up while its batch goes on, and a speed
// that every answered batch corrects.
#include "engine/embed_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvoreen::daemon {
namespace {

using Kind = EmbedLane::Turn::Kind;
using model_runtime::CallFailure;
using model_runtime::EmbedOutcome;
using model_runtime::Embedding;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Embedding> ones(size_t n) { return std::vector<Embedding>(n, Embedding{1.0}); }

// A server that does not answer until it is let go: a stalled one, or one busy with a batch.
class Gate {
 public:
  ~Gate() { open(); }
  // An embedder that waits at the gate, then answers.
  Embedder embedder() {
    return [this](const std::vector<std::string>& texts) {
      std::unique_lock lock(mu_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return std::optional(ones(texts.size()));
    };
  }
  void await_arrivals(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// A lane on a clock the test moves, and an embedder that takes `per_text` of it a text.
struct LaneTest : ::testing::Test {
  std::atomic<double> now{100.0};
  std::atomic<double> per_text{0.0};
  EmbedLane lane{[this] { return now.load(); }};
  std::mutex mu;  // guards sent
  std::vector<std::string> sent;
  Embedder embedder = [this](const std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mu);
      sent.insert(sent.end(), texts.begin(), texts.end());
    }
    now = now.load() + per_text.load() * static_cast<double>(texts.size());
    return std::optional(ones(texts.size()));
  };

  EmbedLane::Turn send(EmbedPriority p, double seconds, std::vector<std::string> texts, const Embedder& e,
                       Deadline deadline = Deadline::answer, EmbedLane::Late late = {}) {
    const EmbedAsk ask{p, seconds, deadline, static_cast<double>(texts.size())};
    return lane.take(ask, [texts] { return texts; }, e, std::move(late));
  }
  std::vector<std::string> sent_now() {
    std::lock_guard lock(mu);
    return sent;
  }
  // A query at the server when it stops for `seconds`; the batch answers once it goes on. Then a
  // query with the server fast again: it is sent, and the figure stays fast.
  void stop_then_query(double seconds) {
    Gate stopped;
    ASSERT_EQ(send(EmbedPriority::query, 1.0, {"at the stop"}, stopped.embedder()).kind, EmbedLane::Turn::Kind::left);
    now = now.load() + seconds;
    stopped.open();
    lane.settle();
    per_text = 0.01;
    const EmbedLane::Turn next = send(EmbedPriority::query, 1.0, {"after"}, embedder);
    EXPECT_EQ(next.kind, EmbedLane::Turn::Kind::sent) << next.why;
    EXPECT_LT(lane.seconds_per_unit(), 0.05);
  }
};

// Holds the lane with a background batch until let go; meanwhile other turns queue.
class HeldTurn {
 public:
  explicit HeldTurn(EmbedLane& lane) {
    thread_ = std::thread([&lane, e = gate_.embedder()] {
      lane.take(EmbedAsk{EmbedPriority::background, kInf, Deadline::turn, 1.0},
                [] { return std::vector<std::string>{"held"}; }, e);
    });
    gate_.await_arrivals(1);
  }
  ~HeldTurn() { let_go(); }
  void let_go() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Gate gate_;
  std::thread thread_;
};

// Waits until `n` turns wait for the lane.
void settle(const EmbedLane& lane, size_t n) {
  while (lane.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Queues one turn per arrival, in that order, behind a held batch, lets it go, and gives the
// order in which the server got their texts.
std::vector<std::string> served_order(LaneTest& t, const std::vector<std::pair<EmbedPriority, std::string>>& arrivals) {
  HeldTurn held(t.lane);
  std::vector<std::thread> waiting;
  for (const auto& [p, text] : arrivals) {
    waiting.emplace_back([&t, p, text] { EXPECT_EQ(t.send(p, kInf, {text}, t.embedder).kind, Kind::sent); });
    settle(t.lane, waiting.size());  // arrival order is the order of the list
  }
  held.let_go();
  for (std::thread& th : waiting) th.join();
  return t.sent_now();
}

TEST_F(LaneTest, TurnsAreServedQueryFirstThenWritesThenRequestsThenTheBackgroundEachInArrivalOrder) {
  // The server has been used by nobody yet: priority alone decides. A write a client waits for
  // never goes before a prompt's query.
  EXPECT_EQ(served_order(*this, {{EmbedPriority::background, "background 1"},
                                 {EmbedPriority::request, "request 1"},
                                 {EmbedPriority::write, "write 1"},
                                 {EmbedPriority::background, "background 2"},
                                 {EmbedPriority::query, "query 1"},
                                 {EmbedPriority::write, "write 2"},
                                 {EmbedPriority::request, "request 2"},
                                 {EmbedPriority::query, "query 2"}}),
            (std::vector<std::string>{"query 1", "query 2", "write 1", "write 2", "request 1", "request 2",
                                      "background 1", "background 2"}));
}

// A kind of caller that has had less than its share of the server lately goes first, so queries
// that keep coming never shut a write or the background out.
TEST_F(LaneTest, TheServersTimeIsSharedSoNoKindOfCallerStarves) {
  per_text = 0.1;
  std::vector<std::pair<EmbedPriority, std::string>> arrivals;
  for (int i = 1; i <= 6; ++i) arrivals.emplace_back(EmbedPriority::query, "query " + std::to_string(i));
  arrivals.emplace_back(EmbedPriority::write, "write");
  arrivals.emplace_back(EmbedPriority::request, "request");
  arrivals.emplace_back(EmbedPriority::background, "background");
  const std::vector<std::string> order = served_order(*this, arrivals);
  const auto at = [&](const std::string& text) { return std::find(order.begin(), order.end(), text) - order.begin(); };
  // The first query makes the server's time count: the write is owed its share, then the request,
  // then the background.
  EXPECT_EQ(at("write"), 1) << ::testing::PrintToString(order);
  EXPECT_EQ(at("request"), 2) << ::testing::PrintToString(order);
  EXPECT_EQ(at("background"), 3) << ::testing::PrintToString(order);
  EXPECT_EQ(order.size(), 9u);
}

TEST_F(LaneTest, ATurnThatCannotComeInTimeIsRefusedAtOnceAndNothingIsSent) {
  lane.set_seconds_per_unit(0.3);
  HeldTurn held(lane);  // one text at the server since now: 0.3 s to go
  // Three queries queued ahead take 0.9 s more: a fourth with a second to wait cannot be done.
  std::vector<std::thread> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back([this, i] { send(EmbedPriority::query, kInf, {"q" + std::to_string(i)}, embedder); });
  }
  settle(lane, 3);
  const EmbedLane::Turn late = send(EmbedPriority::query, 1.0, {"late"}, embedder);
  EXPECT_EQ(late.kind, Kind::no_turn);
  const EmbedLane::Turn request = send(EmbedPriority::request, 1.0, {"r"}, embedder);
  EXPECT_EQ(request.kind, Kind::no_turn) << "the queries are ahead of a request too";
  held.let_go();
  for (std::thread& t : queued) t.join();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "late"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "r"), 0);
}

TEST_F(LaneTest, ATurnStillWaitingWhenItsTimeIsUpLeavesTheQueueAndTheOthersGoOn) {
  // The speed is not known: nothing is refused at once, so the turn waits its time out.
  HeldTurn held(lane);
  std::thread behind([this] { EXPECT_EQ(send(EmbedPriority::request, kInf, {"behind"}, embedder).kind, Kind::sent); });
  settle(lane, 1);
  EXPECT_EQ(send(EmbedPriority::query, 0.2, {"gave up"}, embedder).kind, Kind::no_turn);
  held.let_go();
  behind.join();
  EXPECT_EQ(sent, std::vector<std::string>{"behind"});
}

// A server that stops answering: the caller leaves when its time is up, the batch goes on and
// keeps the lane, and its answer, when it comes, goes to the handler the caller left behind.
// Meanwhile a caller with a time limit keeps off the server that has stopped answering.
TEST_F(LaneTest, ACallerLeavesOnTimeAndItsBatchGoesOnWithoutIt) {
  Gate stalled;
  std::atomic<int> late_answers{0};
  const EmbedLane::Turn turn =
      send(EmbedPriority::query, 0.2, {"stalled"}, stalled.embedder(), Deadline::answer,
           [&](const EmbedOutcome& outcome) { late_answers += outcome.vectors ? 1 : 100; });
  EXPECT_EQ(turn.kind, Kind::left);
  EXPECT_EQ(turn.texts, 1u);

  // The batch still holds the lane: a request without a time limit waits for it.
  std::atomic<bool> behind_done{false};
  std::thread behind([&] {
    EXPECT_EQ(send(EmbedPriority::request, kInf, {"behind"}, embedder, Deadline::turn).kind, Kind::sent);
    behind_done = true;
  });
  settle(lane, 1);
  // Five seconds into a batch whose server has not answered: a query is refused at once.
  now = now.load() + 5.0;
  EXPECT_EQ(send(EmbedPriority::query, 1.0, {"refused"}, embedder).kind, Kind::no_turn);
  EXPECT_FALSE(behind_done);
  EXPECT_EQ(late_answers, 0);

  stalled.open();
  behind.join();
  lane.settle();
  EXPECT_EQ(late_answers, 1);
  EXPECT_EQ(sent_now(), std::vector<std::string>{"behind"});
}

// What becomes of a late answer (its vectors stored, say) is done beside the lane's calls: however
// long it takes, the next call goes to the server at once, and the speed learned from it is the
// server's alone.
TEST_F(LaneTest, ALateAnswerNeverHoldsTheNextCall) {
  Gate stalled;
  Gate slow_handler;
  std::atomic<bool> handled{false};
  const EmbedLane::Turn left = send(EmbedPriority::query, 0.2, {"stalled"}, stalled.embedder(), Deadline::answer,
                                    [&](const EmbedOutcome&) {
                                      slow_handler.embedder()({"wait"});  // until let go
                                      now = now.load() + 1.5;            // and 1.5 s of the clock more
                                      handled = true;
                                    });
  ASSERT_EQ(left.kind, Kind::left);
  stalled.open();
  slow_handler.await_arrivals(1);  // the late handler runs, and holds
  per_text = 0.01;
  const EmbedLane::Turn next = send(EmbedPriority::query, 5.0, {"next"}, embedder);
  EXPECT_EQ(next.kind, Kind::sent) << "the next call waited for a late answer's handler";
  EXPECT_NEAR(next.seconds, 0.01, 1e-9);
  EXPECT_FALSE(handled);
  slow_handler.open();
  lane.settle();
  EXPECT_TRUE(handled);
  EXPECT_LT(lane.seconds_per_unit(), 0.05) << "the handler's time counted as the server's";
}

// A recent figure that says a query cannot be answered in time keeps it off even an idle lane:
// nothing is sent that nobody would wait for. Once the figure is old, one query goes through and
// measures the server anew, and when it is fast again the queries after it go at once.
TEST_F(LaneTest, AnIdleLaneTakesOnlyWhatARecentFigureSaysCanBeAnsweredInTime) {
  lane.set_seconds_per_unit(1.1);
  per_text = 0.01;
  const EmbedLane::Turn refused = send(EmbedPriority::query, 1.0, {"too slow"}, embedder);
  EXPECT_EQ(refused.kind, Kind::no_turn);
  EXPECT_NE(refused.why.find("1100 ms a text, it could not answer in time"), std::string::npos) << refused.why;
  EXPECT_EQ(send(EmbedPriority::query, 2.0, {"in time"}, embedder).kind, Kind::sent);
  lane.set_seconds_per_unit(1.1);
  now = now.load() + EmbedLane::kFreshFor + 1.0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(send(EmbedPriority::query, 1.0, {"q"}, embedder).kind, Kind::sent) << i;
  }
  EXPECT_LT(lane.seconds_per_unit(), 0.05);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "too slow"), 0);
}

// A server that stopped for a while (a stopped process, a machine asleep) is not a slow one: the
// batch at it when it stopped answers late, once it goes on, and that answer's time is not taken
// as its speed; the next query goes at once, and the figure stays the server's own.
TEST_F(LaneTest, AServerThatStoppedForAWhileIsNotLearnedAsSlow) {
  per_text = 0.01;
  send(EmbedPriority::query, 1.0, {"warm"}, embedder);
  stop_then_query(20.0);
  // A background batch (no time limit) that met the stop says nothing of the speed either.
  Gate stopped_again;
  std::thread background([&] {
    EXPECT_EQ(send(EmbedPriority::background, kInf, {"slow"}, stopped_again.embedder(), Deadline::turn).kind,
              Kind::sent);
  });
  stopped_again.await_arrivals(1);
  now = now.load() + 20.0;
  stopped_again.open();
  background.join();
  EXPECT_EQ(send(EmbedPriority::query, 1.0, {"after again"}, embedder).kind, Kind::sent);
  EXPECT_LT(lane.seconds_per_unit(), 0.05);

  // Stopped past the wait for its answer: the batch at it gives up. Whether the server answers
  // again is told only by a turn sent to it: the idle lane lets the next query through, and its
  // answer ends the while in which the server counts as at least that slow.
  const Embedder timing_out = Embedder::telling([&](const std::vector<std::string>&) {
    now = now.load() + 15.0;
    return EmbedOutcome{std::nullopt, CallFailure{0, "Timeout was reached", "", true}};
  });
  send(EmbedPriority::query, 1.0, {"gives up"}, timing_out);
  lane.settle();
  EXPECT_NEAR(lane.seconds_per_unit(), 15.0, 1e-9);
  now = now.load() + 5.0;
  const EmbedLane::Turn probe = send(EmbedPriority::query, 1.0, {"probe"}, embedder);
  EXPECT_EQ(probe.kind, Kind::sent) << probe.why;
  EXPECT_LT(lane.seconds_per_unit(), 0.05);
}

// A stop right after an answer that came late for a moment (a busy machine): the answer of the
// batch the stop met does not settle the late one as the server's speed, and the next query goes
// at once once the server answers again.
TEST_F(LaneTest, AStopRightAfterALateAnswerIsNotLearnedAsTheSpeed) {
  per_text = 0.01;
  send(EmbedPriority::query, 1.0, {"warm"}, embedder);
  per_text = 0.1;
  send(EmbedPriority::query, 1.0, {"late for a moment"}, embedder);
  stop_then_query(40.0);
}

// A server that is slow answers every query late: the second late answer in a row is its speed,
// and that figure keeps queries it could not answer in time off the lane while it is recent.
TEST_F(LaneTest, ASlowServerKeepsQueriesOffWhileItsFigureIsRecent) {
  per_text = 1.5;
  for (int i = 0; i < 2; ++i) {
    send(EmbedPriority::query, 1.0, {"slow"}, embedder);
    lane.settle();
  }
  EXPECT_NEAR(lane.seconds_per_unit(), 1.5, 1e-9);
  const EmbedLane::Turn refused = send(EmbedPriority::query, 1.0, {"refused"}, embedder);
  EXPECT_EQ(refused.kind, Kind::no_turn);
  EXPECT_NE(refused.why.find("1500 ms a text"), std::string::npos) << refused.why;
  // Another server in its place (a restart): nothing is known of it, and a query goes.
  lane.new_server();
  EXPECT_TRUE(std::isnan(lane.seconds_per_unit()));
  per_text = 0.01;
  EXPECT_EQ(send(EmbedPriority::query, 1.0, {"new server"}, embedder).kind, Kind::sent);
}

// A figure taken while the machine was busy for a moment keeps queries off the idle lane, but not
// all of them: one goes about once a second, and once one is answered at the server's usual speed
// every query goes again.
TEST_F(LaneTest, ASlowFigureLetsAQueryThroughOnceASecond) {
  lane.set_seconds_per_unit(1.1);
  per_text = 0.01;
  const auto query = [&](const std::string& text) { return send(EmbedPriority::query, 1.0, {text}, embedder); };
  EXPECT_EQ(query("at once").kind, Kind::no_turn);
  now = now.load() + 0.5;
  EXPECT_EQ(query("half a second on").kind, Kind::no_turn);
  now = now.load() + 0.5;
  const EmbedLane::Turn probe = query("a second on");
  EXPECT_EQ(probe.kind, Kind::sent) << probe.why;
  EXPECT_LT(lane.seconds_per_unit(), 0.05) << "the answer at the usual speed settles the figure";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(query("after").kind, Kind::sent) << i;

  // A server still slow: each second's query is answered slowly, and the others stay off.
  lane.set_seconds_per_unit(1.1);
  per_text = 1.1;
  int sent_turns = 0;
  for (int tenth = 0; tenth < 30; ++tenth) {
    now = now.load() + 0.1;
    sent_turns += query("slow " + std::to_string(tenth)).kind != Kind::no_turn;
  }
  EXPECT_GE(sent_turns, 1);
  EXPECT_LE(sent_turns, 3);
}

// Nothing is sent for a caller whose time is up: no time, a negative one or none that is a number,
// however idle the lane. A call's first batch goes all the same, so that every call makes
// progress; its answer goes to the handler the caller left.
TEST_F(LaneTest, NothingIsSentForACallerWhoseTimeIsUp) {
  for (const double seconds : {0.0, -0.3, kNaN}) {
    for (const Deadline deadline : {Deadline::answer, Deadline::turn}) {
      const EmbedLane::Turn turn = send(EmbedPriority::query, seconds, {"spent"}, embedder, deadline);
      EXPECT_EQ(turn.kind, Kind::no_turn) << seconds;
      EXPECT_EQ(turn.why, "") << seconds;
    }
  }
  EXPECT_EQ(sent_now(), std::vector<std::string>{});
  std::atomic<int> late_answers{0};
  const EmbedLane::Turn first = lane.take(EmbedAsk{EmbedPriority::request, 0.0, Deadline::answer, 1.0, true},
                                          [] { return std::vector<std::string>{"first"}; }, embedder,
                                          [&](const EmbedOutcome& outcome) { late_answers += outcome.vectors ? 1 : 100; });
  EXPECT_NE(first.kind, Kind::no_turn);
  lane.settle();
  EXPECT_EQ(sent_now(), std::vector<std::string>{"first"});
  EXPECT_EQ(late_answers + (first.kind == Kind::sent ? 1 : 0), 1);
}

// Every answered batch had the server to itself: its time corrects the speed, down as well as up,
// an old figure counting for less the longer ago it was measured. A batch that ran out of time
// without an answer shows the server at least that slow and halves the batches after it; one the
// server refused says nothing of its speed.
TEST_F(LaneTest, EveryAnsweredBatchCorrectsTheSpeed) {
  EXPECT_TRUE(std::isnan(lane.seconds_per_unit()));
  per_text = 0.2;
  send(EmbedPriority::request, kInf, {"a", "b"}, embedder);
  EXPECT_NEAR(lane.seconds_per_unit(), 0.2, 1e-9);
  per_text = 0.02;
  for (int i = 0; i < 8; ++i) send(EmbedPriority::request, kInf, {"a", "b"}, embedder);
  EXPECT_NEAR(lane.seconds_per_unit(), 0.02, 0.001) << "a faster server is followed";
  per_text = 0.3;
  for (int i = 0; i < 8; ++i) send(EmbedPriority::query, kInf, {"q"}, embedder);
  EXPECT_NEAR(lane.seconds_per_unit(), 0.3, 0.002) << "a slower one too";
  // A figure measured long ago weighs little against a new one.
  now = now.load() + 10 * SpeedFigure::kMemory;
  per_text = 0.01;
  send(EmbedPriority::query, kInf, {"q"}, embedder);
  EXPECT_NEAR(lane.seconds_per_unit(), 0.01, 0.001);
  per_text = 0.3;
  for (int i = 0; i < 8; ++i) send(EmbedPriority::query, kInf, {"q"}, embedder);

  const Embedder refusing = [&](const std::vector<std::string>&) -> Embedder::Vectors {
    now = now.load() + 0.001;
    return std::nullopt;
  };
  send(EmbedPriority::request, kInf, {"x"}, refusing);
  EXPECT_NEAR(lane.seconds_per_unit(), 0.3, 0.002);
  EXPECT_EQ(lane.batch_cap(), EmbedLane::kMostTexts);

  const Embedder timing_out = Embedder::telling([&](const std::vector<std::string>&) {
    now = now.load() + 15.0;
    return EmbedOutcome{std::nullopt, CallFailure{0, "Timeout was reached", "", true}};
  });
  send(EmbedPriority::request, kInf, std::vector<std::string>(10, "t"), timing_out);
  EXPECT_NEAR(lane.seconds_per_unit(), 1.5, 1e-9);
  EXPECT_EQ(lane.batch_cap(), 5u);
  now = now.load() + EmbedLane::kSlowFor;
  EXPECT_NEAR(lane.seconds_per_unit(), 0.3, 0.002) << "a while later the measured speed stands again";
  send(EmbedPriority::request, kInf, std::vector<std::string>(10, "t"), timing_out);
  EXPECT_NEAR(lane.seconds_per_unit(), 1.5, 1e-9);
  per_text = 0.01;
  send(EmbedPriority::request, kInf, std::vector<std::string>(5, "a"), embedder);
  EXPECT_EQ(lane.batch_cap(), 10u) << "a batch answered at the cap doubles it";
  EXPECT_LT(lane.seconds_per_unit(), 0.3) << "an answer ends the while at once";
}

// A text costs by its length: a long one counts as many short ones, and batch sizing never turns
// a non-finite or negative figure into a count.
TEST_F(LaneTest, UnitsFollowTheLengthAndBatchesFitTheTime) {
  EXPECT_EQ(embed_units("short"), 1.0);
  EXPECT_EQ(embed_units(std::string(64, 'a')), 1.0);
  EXPECT_EQ(embed_units(std::string(640, 'a')), 10.0);
  const std::vector<double> units{1.0, 2.0, 3.0, 1.0};
  EXPECT_EQ(leading_within(units, 3.0, 10), 2u);
  EXPECT_EQ(leading_within(units, 0.5, 10), 0u);
  EXPECT_EQ(leading_within(units, kInf, 3), 3u);
  EXPECT_EQ(leading_within(units, kNaN, 10), 0u);
  struct Case {
    double per_unit, seconds, want;
  };
  for (const Case& c : {Case{kNaN, 1.0, 1.0}, Case{kNaN, kInf, 1.0}, Case{0.1, 1.0, 10.0},
                        Case{0.1, -1.0, 0.0}, Case{0.1, kNaN, 0.0}, Case{0.1, kInf, kInf},
                        Case{kInf, 1.0, 0.0}, Case{0.0, 1.0, kInf}, Case{-1.0, 1.0, kInf}}) {
    SCOPED_TRACE(::testing::Message() << c.per_unit << " s a unit, " << c.seconds << " s");
    lane.set_seconds_per_unit(c.per_unit);
    const double got = lane.units_within(c.seconds, 1.0);
    EXPECT_FALSE(std::isnan(got));
    EXPECT_GE(got, 0.0);
    if (std::isinf(c.want)) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NEAR(got, c.want, 1e-9);
    }
  }
}

// A plain call goes in turns of about the turn's time each, all or nothing; called by a thread
// that sends a batch of the lane already, or from the batch's `make`, it goes straight to the
// server instead of waiting for itself.
TEST_F(LaneTest, APlainCallGoesInShortTurnsAndStraightThroughFromInsideATurn) {
  lane.set_seconds_per_unit(0.1);
  per_text = 0.1;
  std::vector<size_t> sizes;
  const Embedder counting = [&](const std::vector<std::string>& texts) {
    sizes.push_back(texts.size());
    return embedder(texts);
  };
  const EmbedOutcome all = lane.embed(EmbedPriority::request, std::vector<std::string>(12, "t"), counting, 0.5);
  ASSERT_TRUE(all.vectors);
  EXPECT_EQ(all.vectors->size(), 12u);
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 5, 2}));

  int calls = 0;
  const Embedder failing_second = [&](const std::vector<std::string>& texts) -> Embedder::Vectors {
    if (++calls == 2) return std::nullopt;
    return ones(texts.size());
  };
  EXPECT_FALSE(lane.embed(EmbedPriority::request, std::vector<std::string>(12, "t"), failing_second, 0.5).vectors);
  EXPECT_EQ(calls, 2) << "no turn after a failed one";

  const Embedder nested = [&](const std::vector<std::string>& texts) {
    return lane.embed(EmbedPriority::request, texts, embedder, 0.5).vectors;
  };
  EXPECT_EQ(send(EmbedPriority::query, kInf, {"inner"}, nested).kind, Kind::sent);
  EXPECT_EQ(send(EmbedPriority::query, 5.0, {"inner, sent by a thread of its own"}, nested).kind, Kind::sent);
  const EmbedLane::Turn made = lane.take(
      EmbedAsk{EmbedPriority::request, kInf, Deadline::turn, 1.0},
      [&] {
        lane.embed(EmbedPriority::request, {"embedded while the batch is made"}, embedder, 0.5);
        return std::vector<std::string>{"made"};
      },
      embedder);
  EXPECT_EQ(made.kind, Kind::sent);
  const std::vector<std::string> got = sent_now();
  EXPECT_NE(std::find(got.begin(), got.end(), "embedded while the batch is made"), got.end());
}

TEST(EmbedFailures, OnlyTheServersVerdictOnTheTextsRefusesThem) {
  struct Case {
    long status;
    bool refuses;
  };
  for (const Case& c : {Case{0, false}, Case{400, true}, Case{413, true}, Case{500, true}, Case{501, false},
                        Case{502, false}, Case{503, false}, Case{504, false}, Case{200, false}}) {
    EXPECT_EQ(refuses_texts(CallFailure{c.status, "", ""}), c.refuses) << c.status;
  }
  EXPECT_TRUE(refuses_texts(Embedder::refusal())) << "a callable's none stands for a refusal";
}

}  // namespace
}  // namespace talvoreen::daemon
