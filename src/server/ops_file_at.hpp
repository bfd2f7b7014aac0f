#pragma once
// The daemon's file-at op: a file's text at a journal step, replayed from recorded edits, or at a
// git commit given, taken from a memory entry's provenance or found before a time.
#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

// {"file", "step", "content", "found", "source", "note"} for a step replay; {"file", "content",
// "found", "source", "note"} for a replay without a commit; {"file", "commit", "content",
// "found", "note"} from git; {"error", "commit", "file"} when no commit or file can be had.
Json op_file_at(MemoryEngine& engine, const Request& req);

}  // namespace talvoreen::daemon
