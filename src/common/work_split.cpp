/*
 * Picks a thread count and shares an index range out over joined helper threads, with the caller
 * working too. Exceptions are kept per run until all have finished.
 */
#include "common/work_split.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace talvoreen::work_split {

unsigned threads_for(std::size_t values, std::size_t split_from) {
  if (values < split_from) return 1;
  // hardware_concurrency may return 0; the max then leaves one thread.
  const unsigned half = std::max(1u, std::thread::hardware_concurrency() / 2);
  return std::min(4u, half);
}

void in_runs(std::size_t count, std::size_t multiple, unsigned threads,
             const std::function<void(std::size_t from, std::size_t n)>& run) {
  if (count == 0) return;
  multiple = std::max<std::size_t>(multiple, 1);
  threads = std::max(threads, 1u);
  // Rounds up twice, to an even share and then to `multiple`: 10 items, multiple 4 and 4 threads
  // give 3, then 4, so three runs of 4, 4 and 2.
  const std::size_t per = ((count + threads - 1) / threads + multiple - 1) / multiple * multiple;
  if (per >= count) {
    run(0, count);
    return;
  }
  std::vector<std::exception_ptr> failed((count + per - 1) / per);
  const auto guarded = [&](std::size_t from) {
    try {
      run(from, std::min(per, count - from));
    } catch (...) {
      failed[from / per] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(failed.size());
    for (std::size_t from = per; from < count; from += per) {
      try {
        helpers.emplace_back(guarded, from);
      } catch (const std::system_error&) {
        guarded(from);  // no thread to be had: this one does the run
      }
    }
    guarded(0);
  }  // joined here
  // When several runs failed, the one lowest in the range wins.
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace talvoreen::work_split
