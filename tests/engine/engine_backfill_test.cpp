// Backfill through the engine: the walk of one session against the stand-in extractor, and the
// queue and worker with a walk the test scripts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "engine/engine_extraction_support.hpp"
#include "history/history_import.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon::test_support {
namespace {

std::string fixture(const std::string& name) {
  return std::string(TALVOREEN_FIXTURES) + "/backfill/" + name;
}

// Each test walks its own copy of a transcript whose last line is cut off, then reads the ledger
// under mem_dir() to see which checkpoints the walk left there.
class BackfillWalk : public ExtractionTest {
 protected:
  BackfillWalk() {
    std::filesystem::create_directories(root_);
    std::filesystem::copy_file(fixture("claude_partial.jsonl"), transcript_);
    const std::string bytes = files::read_all(transcript_).data;
    // One past the last newline, so the cut-off tail is left out: for "ab\ncd" rfind gives 2 and
    // the offset is 3. With no newline at all, npos + 1 wraps round to 0.
    whole_end_ = static_cast<int64_t>(bytes.rfind('\n') + 1);
    first_end_ = static_cast<int64_t>(bytes.find('\n') + 1);
  }
  std::string mem_dir() const { return fact_vault::scope_dir(root_, "", "channel"); }
  // Every ledger line of the session, in file order.
  std::vector<Json> checkpoints() const {
    std::vector<Json> out;
    const auto raw = files::read_all(history_import::_sessions_ledger_path(mem_dir()));
    if (!raw.ok) return out;
    for (const auto& line : text::split(raw.data, "\n")) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  void reply_for_every_message() {
    // Replies are chosen by a marker in the request, and each holds one fact, so an "added" of 1
    // means that one marked message gave its fact.
    rules({{{"match", "QQONE"}, {"reply", facts({"The cache moved to build/cache."})}},
           {{"match", "QQFOUR"}, {"reply", facts({"Writing continues in part four."})}}});
  }

  const std::string root_ = tmp_.path("proj");
  const std::string transcript_ = tmp_.path("abcdef123.jsonl");
  int64_t whole_end_ = 0;  // just after the last complete line
  int64_t first_end_ = 0;  // just after the first line
};

TEST_F(BackfillWalk, CheckpointsStopBeforeAHalfWrittenLastLineAndResumeOnceItIsWhole) {
  reply_for_every_message();
  const Json first = engine_->backfill_session("", root_, transcript_, "abcdef123");
  EXPECT_EQ(first["covered_bytes"], whole_end_);
  EXPECT_EQ(first["added"], 1);
  auto cps = checkpoints();
  ASSERT_EQ(cps.size(), 2u);  // the chunk's and the final one
  for (const Json& cp : cps) {
    EXPECT_EQ(cp["covered_bytes"], whole_end_);
    EXPECT_EQ(cp["src"], "backfill");
    EXPECT_FALSE(cp.contains("live_from"));
  }
  EXPECT_GT(cps[0]["text_bytes"].get<int64_t>(), 0);

  // Supplies the missing end of the last line and its newline, so the whole file now counts as
  // covered. The temporary stream closes at the end of the statement, which puts the bytes in the
  // file before the walk reads it.
  std::ofstream(transcript_, std::ios::app) << "ing.\"}]}}\n";
  const Json second = engine_->backfill_session("", root_, transcript_, "abcdef123");
  const auto total = static_cast<int64_t>(std::filesystem::file_size(transcript_));
  EXPECT_EQ(second["covered_bytes"], total);
  EXPECT_EQ(second["added"], 1);
  EXPECT_EQ(sent_with("QQFOUR"), 1u);
  EXPECT_EQ(sent_with("QQONE"), 1u);  // the first chunk is not read again
}

TEST_F(BackfillWalk, AFailedWindowStopsTheWalkWithoutACheckpoint) {
  rules({{{"match", "QQONE"}, {"status", 500}}});
  try {
    engine_->backfill_session("", root_, transcript_, "abcdef123");
    FAIL() << "the walk went on";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "extraction failed for 1 window(s) — will resume");
  }
  // With no checkpoint written, a later walk starts from the same place and the failed window is
  // not skipped.
  EXPECT_TRUE(checkpoints().empty());
  EXPECT_EQ(engine_->_extract_power_kind.load(), PowerKind::memory);
}

TEST_F(BackfillWalk, ARecentLiveBoundaryEndsTheWalkUnlessForced) {
  reply_for_every_message();
  // A live line that covers nothing but names a boundary after the first line, stamped with the
  // present time so that it counts as recent.
  ASSERT_TRUE(history_import::_ledger_append(
      mem_dir(), {{"session", "abcdef123"}, {"path", transcript_}, {"covered_bytes", 0},
                  {"live_from", first_end_}, {"live_at", scoring::_now_iso()}, {"src", "live"}}));
  const Json walk = engine_->backfill_session("", root_, transcript_, "abcdef123");
  EXPECT_EQ(walk["covered_bytes"], first_end_);
  const auto cps = checkpoints();
  ASSERT_GE(cps.size(), 2u);
  EXPECT_EQ(cps.back()["live_from"], first_end_);
  EXPECT_EQ(cps.back()["covered_bytes"], first_end_);

  // The empty braces pass no progress callback. The last argument forces the walk, which goes past
  // the boundary to the last complete line and leaves live_from out of its checkpoint.
  const Json forced = engine_->backfill_session("", root_, transcript_, "abcdef123", {}, true);
  EXPECT_EQ(forced["covered_bytes"], whole_end_);
  EXPECT_FALSE(checkpoints().back().contains("live_from"));
}

TEST_F(BackfillWalk, NothingToWalkWritesNoCheckpoint) {
  // The session is already covered up to 99999, so the walk hands that offset back, adds no ledger
  // line and still reports its progress once.
  ASSERT_TRUE(history_import::_ledger_append(
      mem_dir(), {{"session", "abcdef123"}, {"covered_bytes", 99999}, {"src", "backfill"}}));
  std::vector<std::pair<int64_t, int64_t>> reports;
  const Json walk = engine_->backfill_session(
      "", root_, transcript_, "abcdef123",
      [&](int64_t done, int64_t total, std::optional<int64_t>) { reports.emplace_back(done, total); });
  EXPECT_EQ(walk["covered_bytes"], 99999);
  EXPECT_EQ(checkpoints().size(), 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 99999);
}

// ---- Queue and worker ------------------------------------------------------------------------

// An engine whose walk the test scripts: it fails a set number of times, or waits for a pause.
class ScriptedWalkEngine : public TestEngine {
 public:
  using TestEngine::TestEngine;

  std::mutex mu;  // guards the members below
  std::vector<std::string> walked;
  int failures_left = 0;
  bool hold_until_paused = false;

  Json backfill_session(const std::string&, const std::string&, const std::string&,
                        const std::string& sid, const BackfillProgress& cb, bool) override {
    if (cb) cb(0, 100, std::nullopt);
    {
      std::lock_guard lock(mu);
      // Recorded before the failure is thrown, so runs() counts failed attempts too.
      walked.push_back(sid);
      if (failures_left > 0) {
        --failures_left;
        throw std::runtime_error("disk on fire");
      }
    }
    while (hold() && _backfill_stop_sid() != sid) std::this_thread::yield();
    if (cb) cb(100, 100, 10);
    return Json{{"ok", true}};
  }
  // Takes the lock for one look at a time, so a waiting walk does not hold mu while the test reads
  // runs() or clears the flag.
  bool hold() {
    std::lock_guard lock(mu);
    return hold_until_paused;
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mu);
    return walked;
  }
};

class BackfillQueue : public EngineTest {
 protected:
  // Waits for the worker before eng_ is destroyed, since a walk still under way uses its override,
  // its mutex and its list.
  ~BackfillQueue() override { EXPECT_TRUE(eventually([&] { return !eng_.backfill_busy(); })); }
  bool idle() {
    return eventually([&] { return !eng_.backfill_busy(); });
  }
  ScriptedWalkEngine eng_{std::nullopt, seams_for(machine_)};
};

TEST_F(BackfillQueue, StatusBeforeAnyBackfill) {
  const Json s = eng_.backfill_status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // Compared in order, so Json has to keep keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "queue", "pct", "error", "stop_sid",
                                            "rate_bps", "text_ratio"}));
  EXPECT_EQ(s["queue"], Json::array());
  EXPECT_EQ(s["rate_bps"].get<double>(), 0.0);
  EXPECT_EQ(s["text_ratio"].get<double>(), 0.0);
}

TEST_F(BackfillQueue, AFailingWalkGetsFiveAttemptsWithGrowingWaits) {
  eng_.failures_left = 99;
  eng_.backfill_enqueue("", "/r", "/p.jsonl", "abcdefghij");
  ASSERT_TRUE(idle());
  EXPECT_EQ(eng_.runs().size(), 5u);
  // The wait grows by 10 with each failure and none follows the fifth, so five attempts leave four
  // waits.
  EXPECT_EQ(machine_->paused(), (std::vector<double>{10, 20, 30, 40}));
  const Json s = eng_.backfill_status();
  // The error names the session by its first eight characters: "abcdefghij" becomes "abcdefgh".
  EXPECT_EQ(s["error"], "abcdefgh: disk on fire");
  EXPECT_EQ(s["running"], nullptr);
}

TEST_F(BackfillQueue, ARetriedWalkKeepsItsBaselinesAndClearsTheError) {
  eng_.failures_left = 1;
  eng_.backfill_enqueue("", "/r", "/p.jsonl", "s1");
  ASSERT_TRUE(idle());
  const Json s = eng_.backfill_status();
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["pct"], 0);  // the worker ended
  EXPECT_EQ(s["covered_bytes"], 100);
  // The walk reports 0 and then 100, so 100 - 0 bytes were walked. Its text figure comes once, as
  // 10, which leaves no difference to count.
  EXPECT_EQ(s["walked_bytes"], 100);
  EXPECT_EQ(s["text_walked"], 0);
}

TEST_F(BackfillQueue, PausingTheRunningSessionStopsItAndDropsNothingElse) {
  // Set without the lock, as no worker runs yet; the reset further down needs it.
  eng_.hold_until_paused = true;
  eng_.backfill_enqueue("", "/r", "/a.jsonl", "a");
  ASSERT_TRUE(eventually([&] { return eng_.backfill_status()["running"] == "a"; }));
  eng_.backfill_enqueue("", "/r", "/a.jsonl", "a", true);  // running: nothing queued
  eng_.backfill_enqueue("", "/r", "/b.jsonl", "b");
  eng_.backfill_enqueue("", "/r", "/c.jsonl", "c");
  // "c" is still waiting, so pausing takes it out of the queue. "a" is running, so pausing it sets
  // the stop session that its walk polls for.
  EXPECT_EQ(eng_.backfill_pause("c")["queue"], Json::array({"b"}));
  const Json paused = eng_.backfill_pause("a");
  // The stopped walk may already have handed over to "b" when the reply is taken.
  if (paused["running"] == "b") {
    EXPECT_EQ(paused["queue"], Json::array());
  } else {
    EXPECT_EQ(paused["queue"], Json::array({"b"}));
  }
  {
    // Released only after "a" was paused: "b" holds in the same way, and nobody pauses it.
    std::lock_guard lock(eng_.mu);
    eng_.hold_until_paused = false;
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(eng_.runs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(eng_.backfill_status()["stop_sid"], nullptr);  // cleared when b was taken
}

// Jobs queued from several threads while workers keep ending are all run.
TEST_F(BackfillQueue, NoJobIsLeftWithoutAWorker) {
  // 200 jobs with distinct ids such as "3-49", so none can be turned away as already queued.
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        eng_.backfill_enqueue("", "/r", "/p.jsonl", std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  // An idle engine means that the jobs are done only once no thread can add more.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(idle());
  EXPECT_EQ(eng_.runs().size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(eng_.backfill_status()["queue"].empty());
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
