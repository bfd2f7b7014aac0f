// Work shared out in runs: every item in exactly one run, runs cut at the multiple asked for, and
// a run's failure reaches the caller only after every run has finished.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/work_split.hpp"

namespace talvoreen::work_split {
namespace {

TEST(WorkSplit, RunsCoverEveryItemOnceInMultiplesOfTheStep) {
  struct Case {
    size_t count, multiple;
    unsigned threads;
  };
  // For 17 items by 8 the cuts can only fall at 8 and 16, so four threads get at most three runs.
  // The last row passes zero for both multiple and threads, and its 10 items must still be
  // covered.
  const Case cases[] = {{0, 8, 4},  {1, 8, 4},   {7, 8, 4},     {8, 8, 2},   {17, 8, 4},
                        {100, 8, 3}, {100, 1, 7}, {1000, 64, 4}, {65, 64, 4}, {10, 0, 0}};
  for (const Case& c : cases) {
    std::mutex m;
    std::vector<std::pair<size_t, size_t>> runs;
    std::vector<int> seen(c.count, 0);
    in_runs(c.count, c.multiple, c.threads, [&](size_t from, size_t n) {
      // Runs may arrive from several threads at once, so the lock guards both vectors.
      const std::scoped_lock lock(m);
      runs.emplace_back(from, n);
      // Counting instead of marking tells an overlap (2) from a gap (0).
      for (size_t i = from; i < from + n; ++i) ++seen[i];
    });
    const std::string what = std::to_string(c.count) + " by " + std::to_string(c.multiple) + " on " +
                             std::to_string(c.threads);
    EXPECT_EQ(seen, std::vector<int>(c.count, 1)) << what;
    EXPECT_LE(runs.size(), std::max(c.threads, 1u)) << what;
    for (const auto& [from, n] : runs) {
      EXPECT_GT(n, 0u) << what;
      // The run that reaches the end may have an odd length, such as 1 for 17 by 8. A zero
      // multiple is left out because the remainder would divide by zero.
      if (from + n < c.count && c.multiple > 0) {
        EXPECT_EQ(n % c.multiple, 0u) << what << " run at " << from;
      }
    }
  }
}

TEST(WorkSplit, AFailedRunIsThrownAfterTheOthersFinish) {
  std::atomic<int> finished{0};
  EXPECT_THROW(in_runs(400, 1, 4,
                       [&](size_t from, size_t) {
                         if (from == 0) throw std::runtime_error("first run failed");
                         ++finished;
                       }),
               std::runtime_error);
  // The run starting at 0 throws before it counts, so 3 means the other three of four runs had
  // ended.
  EXPECT_EQ(finished.load(), 3);
}

TEST(WorkSplit, SmallWorkStaysOnOneThread) {
  EXPECT_EQ(threads_for(kSplitFrom - 1), 1u);
  EXPECT_GE(threads_for(kSplitFrom), 1u);
  EXPECT_LE(threads_for(kSplitFrom), 4u);
}

}  // namespace
}  // namespace talvoreen::work_split
