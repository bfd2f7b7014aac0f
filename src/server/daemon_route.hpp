#pragma once
// The daemon's request dispatcher: records the project root a request names, refuses the reading
// and capture ops while memory is switched off, and runs the op's handler from the op table.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

// One decoded request: the request object and, for "ask" only, the cancel event of its
// connection, which is set when the client hangs up. A "__cancel__" member sent by a client is
// just data: only the connection handler can hand an event over.
struct Request {
  Json body = Json::object();
  std::shared_ptr<CancelEvent> cancel;
  // Given by the connection handler: an op whose reply lists a whole memory writes its reply
  // line here itself, rendered straight from the stored entries, and returns null. Without it
  // (tests and other callers) the op returns its reply map as always.
  std::shared_ptr<std::string> line = nullptr;
};

// An op handler reads its fields from the request, calls the engine or a store and returns the
// reply map. It throws for what it does not handle; the connection turns that into {"error": ...}.
using OpHandler = Json (*)(MemoryEngine& engine, const Request& req);

struct Op {
  std::string_view name;
  OpHandler handler;
};

// Every op the daemon serves, in dispatch order. Adding an op is one row in this table (in
// daemon_route.cpp) and its handler.
std::span<const Op> op_table();

// Dispatches one request and returns the reply map; whatever a handler throws passes through.
Json route(MemoryEngine& engine, const Request& req);

// Memory is switched off: TALVOREEN_MEMORY_DISABLED holds any non-empty value, or an entry named
// `memory-disabled` exists in the data root. Read afresh at every call.
bool _memory_disabled();

// The shutdown handler `serve` installs, which the "shutdown" op runs 0.3 s after its reply.
// Stored once before the first connection is accepted; empty when the dispatcher runs without
// `serve`.
void set_graceful_exit(std::function<void()> handler);
std::function<void()> graceful_exit();

// ---- Request fields, as every op reads them ----------------------------------------------------

// The member's value, or `fallback` only when the key is missing (a null sent stays null).
Json field_or(const Request& req, std::string_view key, Json fallback);

// A root that the daemon may read and write memory below: a text naming an absolute path of an
// existing directory.
bool usable_root(const Json& root);

// The request's "root" for an op that needs a project root; throws ValueError when it is not an
// absolute path of an existing directory, so no memory folder is made anywhere else.
std::string project_root(const Request& req);

}  // namespace talvoreen::daemon
