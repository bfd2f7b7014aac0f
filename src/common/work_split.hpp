#pragma once
// Large, even work shared out among a few threads: a range of items cut into runs, each run on a
// thread of its own, the first on the caller's.
#include <cstddef>
#include <functional>

namespace talvoreen::work_split {

// Below this many values (4 MB of floats) work stays on the calling thread.
inline constexpr std::size_t kSplitFrom = std::size_t{1} << 20;

// How many threads work over `values` values takes: 1 below `split_from`, else up to four, and
// never more than half the processors.
unsigned threads_for(std::size_t values, std::size_t split_from = kSplitFrom);

// Calls `run(from, n)` for runs that cover [0, count) once, at most `threads` of them, every run
// but the last a multiple of `multiple` items long. Runs after the first go to threads of their
// own; one whose thread cannot be started runs on the caller's. Returns when every run is done;
// an exception from a run is thrown here, after the others have finished.
void in_runs(std::size_t count, std::size_t multiple, unsigned threads,
             const std::function<void(std::size_t from, std::size_t n)>& run);

}  // namespace talvoreen::work_split
