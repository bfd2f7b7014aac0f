#pragma once
// Giving the heap back once a burst of requests is over: the allocator keeps the pages its
// blocks were freed from for later use, so a server that once answered many clients at a time
// would hold that much memory for the rest of its life.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace talvoreen::heap_release {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Seconds without a request, after requests, before the heap is given back: a burst of clients
// rarely pauses this long, and a server left alone gives its heap back soon.
inline constexpr double kQuietSeconds = 5.0;
// How often the releaser looks; a look reads three counters.
inline constexpr double kLookEvery = 1.0;

// The requests a server has under way and when the last one ended. Written by every request,
// read by the releaser; each field is atomic on its own, which is all the releaser needs (a
// reading that races a request's start or end is at worst one look early or late).
class Activity {
 public:
  void begin();
  void end(TimePoint now = SteadyClock::now());

  struct Reading {
    int64_t under_way = 0;
    uint64_t ended = 0;   // requests ended since the start
    TimePoint last_end;   // when the last one ended; the clock's epoch before any
  };
  Reading read() const;

 private:
  std::atomic<int64_t> under_way_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<TimePoint::rep> last_end_{0};
};

// Counts one request for as long as it lives.
class Serving {
 public:
  explicit Serving(Activity& activity) : activity_(activity) { activity_.begin(); }
  ~Serving() { activity_.end(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  Activity& activity_;
};

// Decides when to give the heap back: requests have ended since the last time, none is under
// way, and the last one ended at least `quiet` ago. So a busy server never trims, a burst is
// followed by one trim, and an idle server does not trim again until it has served more.
class Releaser {
 public:
  Releaser(const Activity& activity, std::chrono::duration<double> quiet,
           std::function<TimePoint()> now, std::function<void()> trim);

  // One look; true when it called `trim` (which may find too little free to give back).
  bool look();

 private:
  const Activity& activity_;
  SteadyClock::duration quiet_;
  std::function<TimePoint()> now_;
  std::function<void()> trim_;
  uint64_t ended_at_trim_ = 0;  // only the releaser's thread uses it
};

// The free heap a burst must leave for the daemon to give it back. Giving pages back splits the
// huge pages that the live blocks beside them sit on, and every later request then walks those
// blocks through many more page-table entries: over 20,000 entries each request took 10 to 30 %
// longer. What single requests leave free is a few MB (about 12 after a request line of 4 MB); a
// burst of clients leaves 25 MB and more. The bar stays well under the daemon's top pad (32 MB):
// the allocator's own trim keeps that much of the top of the heap resident, so a burst whose
// blocks all went back to the top leaves little more than the pad, and a bar at the pad would
// give such a burst back or not by chance.
inline constexpr size_t kLeastFreeToGiveBack = size_t{16} << 20;

// The bytes the process keeps resident beyond what its allocator has in use: what its heaps hold
// free and still resident (pages already given back do not count), and the little the process
// keeps beside them (thread stacks); 0 where it cannot tell.
size_t free_heap_bytes();
// How much free_heap_bytes has grown since the last give-back: what the bursts since then left.
size_t free_since_trim();

// What the daemon's releaser does: waits (boundedly) for the freeing thread to finish the
// garbage handed to it, then, when the bursts since the last give-back left at least `least_free`
// bytes free and resident, has the allocator return every free page of its heaps to the system.
// True when it did; false where the allocator cannot.
bool give_back_free_heap(size_t least_free = 0);

// Looks every kLookEvery seconds for as long as `pause` returns true.
void release_loop(Releaser& releaser, const std::function<bool(double seconds)>& pause);
// The daemon's: gives the heap back kQuietSeconds after each burst of `activity` that left at
// least kLeastFreeToGiveBack free.
void release_after_bursts(const Activity& activity,
                          const std::function<bool(double seconds)>& pause);

}  // namespace talvoreen::heap_release
