#pragma once
// The daemon's reading ops for prompts and questions (retrieve, ask) and the raw append of an
// entry a client built itself (upsert).
#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

// {"block": the memory block for "query"}; {"error": "models-offline", "unavailable": true,
// "block": ""} at once while the embedding model is not up, before any field is read.
Json op_retrieve(MemoryEngine& engine, const Request& req);

// The engine's answer map for "question", cancelled when the connection's client hangs up.
Json op_ask(MemoryEngine& engine, const Request& req);

// Appends "entry" (a map, written unchanged) to the project memory log: {"ok": written}.
Json op_upsert(MemoryEngine& engine, const Request& req);

}  // namespace talvoreen::daemon
