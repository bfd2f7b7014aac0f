#pragma once
// The status report: a snapshot of the daemon's model and memory state that `ping` and `all`
// attach to their replies. Taking it starts no model, records no use and writes nothing.
#include "common/json.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

// Stores the status record under "status" of `base` ("online", "embedder", "reranker",
// "extractor", "warming", "disabled", "dormant", then "availableNow" and "gated" where they
// apply), adds the top-level "embedder" and "reranker" where `base` lacks them, and returns it.
Json _status(MemoryEngine& engine, Json base);

// Whether the embedding / rerank model is available. With `observe` nothing is started and no
// use is recorded; without it a missing server is started in the background.
bool has_embedder(MemoryEngine& engine, bool observe = false);
bool has_reranker(MemoryEngine& engine, bool observe = false);

}  // namespace talvoreen::daemon
