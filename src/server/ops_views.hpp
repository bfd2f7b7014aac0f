#pragma once
// The daemon ops over memory and its views: maintenance (consolidate, rebuild, ingest_events),
// overview (all, stats), reads (list, search, deep_recall and the views) and the entry writes
// revise and feedback.
#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

Json op_consolidate(MemoryEngine& engine, const Request& req);
Json op_rebuild(MemoryEngine& engine, const Request& req);
Json op_all(MemoryEngine& engine, const Request& req);
Json op_stats(MemoryEngine& engine, const Request& req);
Json op_deep_recall(MemoryEngine& engine, const Request& req);
Json op_list(MemoryEngine& engine, const Request& req);
Json op_search(MemoryEngine& engine, const Request& req);
Json op_briefing(MemoryEngine& engine, const Request& req);
Json op_get(MemoryEngine& engine, const Request& req);
Json op_revise(MemoryEngine& engine, const Request& req);
Json op_recap(MemoryEngine& engine, const Request& req);
Json op_ingest_events(MemoryEngine& engine, const Request& req);
Json op_timeline(MemoryEngine& engine, const Request& req);
Json op_file_brief(MemoryEngine& engine, const Request& req);
Json op_history(MemoryEngine& engine, const Request& req);
Json op_related(MemoryEngine& engine, const Request& req);
Json op_feedback(MemoryEngine& engine, const Request& req);

}  // namespace talvoreen::daemon
