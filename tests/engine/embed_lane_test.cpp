// The embedding lane: one batch at a time at the server, a query's turn first, a turn that cannot
// come in time given up before anything is sent, and a speed that every answered batch corrects.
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

// A lane on a clock the test moves, and an embedder that takes `per_text` of it a text.
struct LaneTest : ::testing::Test {
  std::atomic<double> now{100.0};
  EmbedLane lane{[this] { return now.load(); }};
  double per_text = 0.0;
  std::mutex mu;  // guards sent
  std::vector<std::string> sent;
  Embedder embedder = [this](const std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mu);
      sent.insert(sent.end(), texts.begin(), texts.end());
    }
    now = now.load() + per_text * static_cast<double>(texts.size());
    return std::optional(ones(texts.size()));
  };

  EmbedLane::Turn send(EmbedPriority p, double wait, std::vector<std::string> texts, const Embedder& e) {
    const size_t most = texts.size();
    return lane.take(p, wait, most, [texts] { return texts; }, e);
  }
};

// Holds the lane with a batch until let go; meanwhile other turns queue.
class HeldTurn {
 public:
  explicit HeldTurn(EmbedLane& lane) {
    const Embedder blocking = [this](const std::vector<std::string>& texts) {
      std::unique_lock lock(mu_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return let_go_; });
      return std::optional(ones(texts.size()));
    };
    thread_ = std::thread([&lane, blocking] {
      lane.take(EmbedPriority::background, kInf, 1, [] { return std::vector<std::string>{"held"}; }, blocking);
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return holding_; });
  }
  ~HeldTurn() { let_go(); }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false, let_go_ = false;
  std::thread thread_;
};

// Waits until `n` turns wait for the lane.
void settle(const EmbedLane& lane, size_t n) {
  while (lane.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LaneTest, TurnsAreServedQueryFirstThenRequestsThenTheBackgroundEachInArrivalOrder) {
  HeldTurn held(lane);
  std::vector<std::thread> waiting;
  const std::vector<std::pair<EmbedPriority, std::string>> arrivals{
      {EmbedPriority::background, "background 1"}, {EmbedPriority::request, "request 1"},
      {EmbedPriority::background, "background 2"}, {EmbedPriority::query, "query 1"},
      {EmbedPriority::request, "request 2"},       {EmbedPriority::query, "query 2"}};
  for (const auto& [p, text] : arrivals) {
    waiting.emplace_back([this, p, text] { EXPECT_EQ(send(p, kInf, {text}, embedder).kind, Kind::sent); });
    settle(lane, waiting.size());  // arrival order is the order of this list
  }
  held.let_go();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(sent, (std::vector<std::string>{"query 1", "query 2", "request 1", "request 2", "background 1",
                                            "background 2"}));
}

TEST_F(LaneTest, ATurnThatCannotComeInTimeIsRefusedAtOnceAndNothingIsSent) {
  lane.set_seconds_per_text(0.3);
  HeldTurn held(lane);  // one text at the server since now: 0.3 s to go
  // Three queries queued ahead take 0.9 s more: a fourth with a second to wait cannot be done.
  std::vector<std::thread> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back([this, i] { send(EmbedPriority::query, kInf, {"q" + std::to_string(i)}, embedder); });
  }
  settle(lane, 3);
  const EmbedLane::Turn late = send(EmbedPriority::query, 1.0, {"late"}, embedder);
  EXPECT_EQ(late.kind, Kind::no_turn);
  // Work of a lower priority queued ahead does not count against a query.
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

// Every answered batch had the server to itself: its time corrects the speed, down as well as up.
// A batch that ran out of time without an answer shows the server at least that slow and halves
// the batches after it; one the server refused says nothing of its speed.
TEST_F(LaneTest, EveryAnsweredBatchCorrectsTheSpeed) {
  EXPECT_TRUE(std::isnan(lane.seconds_per_text()));
  per_text = 0.2;
  send(EmbedPriority::request, kInf, {"a", "b"}, embedder);
  EXPECT_NEAR(lane.seconds_per_text(), 0.2, 1e-9);
  per_text = 0.02;
  for (int i = 0; i < 8; ++i) send(EmbedPriority::request, kInf, {"a", "b"}, embedder);
  EXPECT_NEAR(lane.seconds_per_text(), 0.02, 0.001) << "a faster server is followed";
  per_text = 0.3;
  for (int i = 0; i < 8; ++i) send(EmbedPriority::query, kInf, {"q"}, embedder);
  EXPECT_NEAR(lane.seconds_per_text(), 0.3, 0.002) << "a slower one too";

  const Embedder refusing = [&](const std::vector<std::string>&) -> Embedder::Vectors {
    now = now.load() + 0.001;
    return std::nullopt;
  };
  send(EmbedPriority::request, kInf, {"x"}, refusing);
  EXPECT_NEAR(lane.seconds_per_text(), 0.3, 0.002);
  EXPECT_EQ(lane.batch_cap(), EmbedLane::kMostTexts);

  const Embedder timing_out = Embedder::telling([&](const std::vector<std::string>&) {
    now = now.load() + 15.0;
    return EmbedOutcome{std::nullopt, CallFailure{0, "Timeout was reached", ""}};
  });
  send(EmbedPriority::request, kInf, std::vector<std::string>(10, "t"), timing_out);
  EXPECT_NEAR(lane.seconds_per_text(), 1.5, 1e-9);
  EXPECT_EQ(lane.batch_cap(), 5u);
  EXPECT_EQ(send(EmbedPriority::query, 1.0, {"q"}, embedder).kind, Kind::no_turn) << "a query keeps off it";
  now = now.load() + EmbedLane::kSlowFor;
  EXPECT_NEAR(lane.seconds_per_text(), 0.3, 0.002) << "a while later the measured speed stands again";
  send(EmbedPriority::request, kInf, std::vector<std::string>(10, "t"), timing_out);
  EXPECT_NEAR(lane.seconds_per_text(), 1.5, 1e-9);
  per_text = 0.01;
  send(EmbedPriority::request, kInf, std::vector<std::string>(5, "a"), embedder);
  EXPECT_EQ(lane.batch_cap(), 10u) << "a batch answered at the cap doubles it";
  EXPECT_LT(lane.seconds_per_text(), 0.3) << "an answer ends the while at once";
}

// Batch sizing never turns a non-finite or negative figure into a count.
TEST_F(LaneTest, TextsWithinAnyTimeAtAnySpeed) {
  struct Case {
    double per_text, seconds;
    size_t cap, want;
  };
  for (const Case& c : {Case{kNaN, 1.0, 128, 1}, Case{kNaN, kInf, 128, 1}, Case{kNaN, kNaN, 128, 1},
                        Case{0.1, 1.0, 128, 10}, Case{0.1, 1.0, 4, 4}, Case{0.1, 0.05, 128, 0},
                        Case{0.1, -1.0, 128, 0}, Case{0.1, kNaN, 128, 0}, Case{0.1, kInf, 128, 128},
                        Case{kInf, kInf, 128, 0}, Case{kInf, 1.0, 128, 0}, Case{0.0, 1.0, 128, 128},
                        Case{-1.0, 1.0, 128, 128}, Case{1e-300, 1e300, 128, 128},
                        Case{1e300, 1e-300, 128, 0}, Case{0.1, 1.0, 0, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.per_text << " s a text, " << c.seconds << " s, cap " << c.cap);
    lane.set_seconds_per_text(c.per_text);
    EXPECT_EQ(lane.texts_within(c.seconds, c.cap), c.want);
  }
}

// A plain call goes in turns of about the turn's time each, all or nothing; called by a thread
// that holds a turn already, it goes straight to the server instead of waiting for itself.
TEST_F(LaneTest, APlainCallGoesInShortTurnsAndStraightThroughFromInsideATurn) {
  lane.set_seconds_per_text(0.1);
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
  EXPECT_TRUE(timed_out(CallFailure{0, "", ""}, 15.0));
  EXPECT_FALSE(timed_out(CallFailure{0, "", ""}, 0.01)) << "refused or reset at once";
  EXPECT_FALSE(timed_out(CallFailure{500, "", ""}, 15.0)) << "an answer, however slow";
}

}  // namespace
}  // namespace talvoreen::daemon
