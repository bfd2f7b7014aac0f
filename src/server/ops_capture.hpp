#pragma once
// The daemon ops of capture and backfill: "extract" with its live sessions-ledger record,
// "sessions", "backfill" and "backfill_pause".
#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

Json op_extract(MemoryEngine& engine, const Request& req);
Json op_sessions(MemoryEngine& engine, const Request& req);
Json op_backfill(MemoryEngine& engine, const Request& req);
Json op_backfill_pause(MemoryEngine& engine, const Request& req);

// The note written when a captured turn is not marked covered because extraction failed, at most
// once a minute.
inline constexpr std::string_view kLiveNotCoveredNote =
    "talvoreen-memory: live turn NOT marked covered — extractor unavailable; it remains "
    "backfillable (this line at most once a minute)\n";

}  // namespace talvoreen::daemon
