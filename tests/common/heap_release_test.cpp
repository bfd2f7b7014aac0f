// When the heap is given back: once after a burst of requests and a quiet spell, never while
// requests keep coming or one is under way, and not again while the server stays idle. A fake
// clock and a counting trim stand in for time and the allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/heap_release.hpp"

namespace talvoreen::heap_release {
namespace {

using std::chrono::seconds;

constexpr double kQuiet = 5.0;

struct FakeServer {
  TimePoint now{};  // the clock's epoch, as at a start
  int trims = 0;
  Activity activity;
  Releaser releaser{activity, std::chrono::duration<double>(kQuiet), [this] { return now; },
                    [this] { ++trims; }};

  // One request that takes no time at the current instant.
  void request() {
    activity.begin();
    activity.end(now);
  }
  // `secs` seconds pass with the releaser looking every second; the number of trims meanwhile.
  int idle_for(int secs) {
    const int before = trims;
    for (int i = 0; i < secs; ++i) {
      now += seconds(1);
      releaser.look();
    }
    return trims - before;
  }
};

TEST(HeapRelease, ABurstThenQuietGivesTheHeapBackOnceAndNotAgainWhileIdle) {
  FakeServer s;
  for (int i = 0; i < 100; ++i) s.request();
  EXPECT_EQ(s.idle_for(static_cast<int>(kQuiet) - 1), 0) << "trimmed before the quiet spell";
  EXPECT_EQ(s.idle_for(1), 1) << "no trim once the burst had been quiet long enough";
  EXPECT_EQ(s.idle_for(600), 0) << "trimmed again with no request since";
}

TEST(HeapRelease, EachLaterBurstIsFollowedByItsOwnTrim) {
  FakeServer s;
  s.request();
  EXPECT_EQ(s.idle_for(10), 1);
  s.request();
  s.request();
  EXPECT_EQ(s.idle_for(10), 1);
}

TEST(HeapRelease, AServerThatHasServedNothingNeverTrims) {
  FakeServer s;
  EXPECT_EQ(s.idle_for(600), 0);
}

TEST(HeapRelease, RequestsThatKeepComingNeverTrim) {
  // One request every `gap` seconds, each gap shorter than the quiet spell.
  for (const int gap : {1, 2, 4}) {
    SCOPED_TRACE(gap);
    FakeServer s;
    int trims = 0;
    for (int i = 0; i < 300; ++i) {
      s.request();
      trims += s.idle_for(gap);
    }
    EXPECT_EQ(trims, 0);
  }
}

TEST(HeapRelease, ARequestUnderWayHoldsTheTrimOffHoweverLongItTakes) {
  FakeServer s;
  s.request();
  s.activity.begin();  // a long answer, begun right after the burst
  EXPECT_EQ(s.idle_for(600), 0);
  s.activity.end(s.now);
  EXPECT_EQ(s.idle_for(static_cast<int>(kQuiet) - 1), 0) << "the quiet spell counts from its end";
  EXPECT_EQ(s.idle_for(1), 1);
}

TEST(HeapRelease, ServingCountsARequestForItsLifetime) {
  Activity activity;
  {
    const Serving one(activity);
    const Serving two(activity);
    EXPECT_EQ(activity.read().under_way, 2);
    EXPECT_EQ(activity.read().ended, 0u);
  }
  const Activity::Reading r = activity.read();
  EXPECT_EQ(r.under_way, 0);
  EXPECT_EQ(r.ended, 2u);
  EXPECT_GT(r.last_end, TimePoint{});
}

TEST(HeapRelease, TheLoopLooksUntilItsPauseSaysStop) {
  FakeServer s;
  s.request();
  int pauses = 0;
  release_loop(s.releaser, [&](double every) {
    EXPECT_EQ(every, kLookEvery);
    s.now += seconds(1);
    return ++pauses <= 30;
  });
  EXPECT_EQ(pauses, 31);
  EXPECT_EQ(s.trims, 1);
}

#if defined(__linux__) && defined(__GLIBC__)
// The name and flags of the mapping of this process that holds `at`, from /proc/self/smaps.
std::pair<std::string, std::string> mapping_of(const void* at) {
  const auto addr = reinterpret_cast<uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx", &start, &dash, &end) == 3 && dash == '-') {
      inside = start <= addr && addr < end;
      if (inside) name = line.substr(std::min(line.size(), line.find_last_of(' ') + 1));
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return {name, line + " "};
  }
  return {};
}

TEST(HeapRelease, GivingTheHeapBackKeepsItOffHugePages) {
  // Else the kernel collapses the freed pages back into huge pages, and the heap is as large as
  // before within a minute.
  const auto block = std::make_unique<char[]>(64);  // somewhere in the heap as it spans now
  give_back_free_heap();
  const auto [name, flags] = mapping_of(block.get());
  if (name != "[heap]") GTEST_SKIP() << "small blocks do not come from the main heap here";
  EXPECT_NE(flags.find(" nh "), std::string::npos) << flags;
}
#endif

#if defined(__linux__) && defined(__GLIBC__)
// This process's resident memory in bytes, from /proc/self/status.
size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return static_cast<size_t>(std::stoull(line.substr(6))) << 10;
  }
  return 0;
}

// A burst of `bytes` in blocks small enough to come from the heap, written so that they are
// resident, then freed but the last, which stays so that the heap cannot shrink from its top on
// its own.
std::unique_ptr<char[]> burst(size_t bytes) {
  constexpr size_t kBlock = 16 << 10;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t n = 0; n <= bytes; n += kBlock) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    std::fill_n(blocks.back().get(), kBlock, 'x');
  }
  return std::move(blocks.back());
}

// What single requests leave free stays, with the huge pages of the live blocks beside it; what a
// burst leaves is given back, once: pages already given back are not counted again, so the small
// bursts after a large one trim nothing, and the next large one, which reuses those pages, does.
TEST(HeapRelease, OnlyAFreeHeapWorthGivingBackIsGivenBack) {
  give_back_free_heap();  // from here on, only what this test leaves counts
  if (free_since_trim() < kLeastFreeToGiveBack) {
    EXPECT_FALSE(give_back_free_heap(kLeastFreeToGiveBack));
  }
  constexpr size_t kBurst = 2 * kLeastFreeToGiveBack;
  auto kept = burst(kBurst);
  if (free_since_trim() < kBurst) GTEST_SKIP() << "the allocator does not count its free heap here";
  const size_t before = resident_bytes();
  EXPECT_TRUE(give_back_free_heap(kLeastFreeToGiveBack));
  EXPECT_LE(resident_bytes() + kLeastFreeToGiveBack, before);
  for (int i = 0; i < 5; ++i) {
    auto small = burst(1 << 20);
    EXPECT_FALSE(give_back_free_heap(kLeastFreeToGiveBack)) << "a 1 MB burst after a large one, " << i;
  }
  auto again = burst(kBurst);
  EXPECT_TRUE(give_back_free_heap(kLeastFreeToGiveBack)) << "a second large burst";
}
#endif

}  // namespace
}  // namespace talvoreen::heap_release
