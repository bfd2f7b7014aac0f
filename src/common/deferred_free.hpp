#pragma once
// Large immutable snapshots that a request replaces (the list of every entry of a log, the map of
// every stored vector) are let go of on a thread of their own, so that the request that replaced
// one does not wait while it is freed.
#include <chrono>
#include <memory>

namespace talvoreen::deferred_free {

// Drops `held` on the freeing thread, or at once on the caller's when that thread cannot start.
// Whoever else still holds the object keeps it as it is.
void release(std::shared_ptr<const void> held);

// Waits until the freeing thread has dropped everything handed to it so far, or `most` has
// passed; true when nothing is left. For whoever measures or gives back free memory, which
// garbage still waiting here is not yet.
bool settle(std::chrono::milliseconds most);

}  // namespace talvoreen::deferred_free
