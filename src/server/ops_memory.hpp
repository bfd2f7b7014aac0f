#pragma once
// The daemon ops that write memory at an agent's request: "remember" (one fact or a batch), "pin",
// "forget", "erase" and "edit_core".
#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

Json op_remember(MemoryEngine& engine, const Request& req);
Json op_pin(MemoryEngine& engine, const Request& req);
Json op_forget(MemoryEngine& engine, const Request& req);
Json op_erase(MemoryEngine& engine, const Request& req);
Json op_edit_core(MemoryEngine& engine, const Request& req);

// The salience a single "remember" asks for: 0.7 when absent or empty, else the number (a text
// holding one, true as 1.0) clamped to [0.1, 1.0]; throws ValueError when it is no number.
double requested_salience(const Json& value);

}  // namespace talvoreen::daemon
