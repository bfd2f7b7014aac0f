#include "common/heap_release.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

#include "common/deferred_free.hpp"

namespace talvoreen::heap_release {

namespace {

// Garbage still queued for the freeing thread is not free yet; past this wait the heap is given
// back all the same, and the rest goes at the next trim.
constexpr std::chrono::seconds kMostSettleWait{10};

#if defined(__linux__) && defined(__GLIBC__)
// Keeps the heap as it now spans off transparent huge pages. The kernel's collapsing thread
// otherwise fills every 2 MB range that still holds a live page back into a whole huge page,
// and within a minute of a trim the heap is as large as before it. What the heap grows by later
// the allocator asks huge pages for again.
void keep_heap_off_huge_pages() {
  std::ifstream maps("/proc/self/maps");
  uintptr_t lo = std::numeric_limits<uintptr_t>::max();
  uintptr_t hi = 0;
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with("[heap]")) continue;
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    lo = std::min<uintptr_t>(lo, start);
    hi = std::max<uintptr_t>(hi, end);
  }
  if (lo < hi) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_NOHUGEPAGE);
}
#endif

}  // namespace

void Activity::begin() { under_way_.fetch_add(1); }

void Activity::end(TimePoint now) {
  // The time first: a reader that sees the request ended sees when.
  last_end_.store(now.time_since_epoch().count());
  ended_.fetch_add(1);
  under_way_.fetch_sub(1);
}

Activity::Reading Activity::read() const {
  Reading r;
  r.under_way = under_way_.load();
  r.ended = ended_.load();
  r.last_end = TimePoint(TimePoint::duration(last_end_.load()));
  return r;
}

Releaser::Releaser(const Activity& activity, std::chrono::duration<double> quiet,
                   std::function<TimePoint()> now, std::function<void()> trim)
    : activity_(activity),
      quiet_(std::chrono::duration_cast<SteadyClock::duration>(quiet)),
      now_(std::move(now)),
      trim_(std::move(trim)) {}

bool Releaser::look() {
  const Activity::Reading r = activity_.read();
  if (r.under_way > 0 || r.ended == ended_at_trim_) return false;
  if (now_() - r.last_end < quiet_) return false;
  ended_at_trim_ = r.ended;
  trim_();
  return true;
}

#if defined(__linux__) && defined(__GLIBC__)
namespace {

// The process's resident anonymous memory, from /proc/self/status; 0 where it cannot be read.
size_t resident_anonymous_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("RssAnon:")) continue;
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str() + 8, "%llu", &kb) == 1) return static_cast<size_t>(kb) * 1024;
  }
  return 0;
}

// What free_heap_bytes read right after the last trim: the resident memory that no trim gives
// back (thread stacks, the allocator's own, pages the live blocks sit on).
std::atomic<size_t> g_left_by_trim{0};

}  // namespace
#endif

size_t free_heap_bytes() {
#if defined(__linux__) && defined(__GLIBC__)
  // The allocator's own count of free bytes goes on counting the pages a trim gave back, so
  // resident memory less what is in use tells what a trim could give back now.
  const struct mallinfo2 m = ::mallinfo2();
  if (m.arena == 0) return 0;  // another allocator than the C library's serves the process
  const size_t in_use = m.uordblks + m.hblkhd;
  const size_t resident = resident_anonymous_bytes();
  return resident > in_use ? resident - in_use : 0;
#else
  return 0;
#endif
}

size_t free_since_trim() {
#if defined(__linux__) && defined(__GLIBC__)
  const size_t now = free_heap_bytes();
  const size_t left = g_left_by_trim.load();
  return now > left ? now - left : 0;
#else
  return 0;
#endif
}

bool give_back_free_heap(size_t least_free) {
  deferred_free::settle(kMostSettleWait);
#if defined(__linux__) && defined(__GLIBC__)
  if (least_free > 0 && free_since_trim() < least_free) return false;
  keep_heap_off_huge_pages();
  ::malloc_trim(0);
  g_left_by_trim = free_heap_bytes();
  return true;
#else
  return false;
#endif
}

void release_loop(Releaser& releaser, const std::function<bool(double seconds)>& pause) {
  while (pause(kLookEvery)) {
    try {
      releaser.look();
    } catch (...) {
      // A trim that failed leaves the heap as it was; the next burst tries again.
    }
  }
}

void release_after_bursts(const Activity& activity,
                          const std::function<bool(double seconds)>& pause) {
  Releaser releaser(activity, std::chrono::duration<double>(kQuietSeconds),
                    [] { return SteadyClock::now(); }, [] { give_back_free_heap(kLeastFreeToGiveBack); });
  release_loop(releaser, pause);
}

}  // namespace talvoreen::heap_release
