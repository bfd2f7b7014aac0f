#pragma once
// The tool-level views over memory and the event journal: briefing, entry detail, revise, recap,
// subject history, related entries, timeline and file brief. Each returns the daemon's reply map.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::fact_views {

using daemon::MemoryEngine;

// A copy of the entry without its in-memory keys (those beginning with "_"), in key order.
Json public_entry(const Json& e);
// One line of text for a journal event, as the timeline shows it.
std::string _fmt_event(const Json& ev);

// Core text, pinned rules, warnings and recent entries within `budget` characters (none or 0:
// twice the store's default). Every shown entry is recorded as used and injected.
// {"block", "n"}.
Json briefing(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const std::optional<std::string>& agent = std::nullopt,
              std::optional<int64_t> budget = std::nullopt);

// One entry (by id or unique prefix) with its earlier versions, its successor and its most
// frequent co-retrieval partners. {"entry", "supersedes_history", "superseded_by", "related"}.
Json get_entry(MemoryEngine& engine, const std::string& ws, const std::string& root,
               const std::string& entry_id);

// Replaces a current entry by a new version that supersedes it. Revisions within one memory
// directory run one at a time, so an entry never gets two successors. {"ok", "id",
// "superseded"}, or {"error"}.
Json revise(MemoryEngine& engine, const std::string& ws, const std::string& root,
            const std::string& entry_id, const std::string& text,
            const std::optional<std::string>& detail = std::nullopt,
            const std::optional<std::string>& command = std::nullopt,
            const std::optional<std::string>& why = std::nullopt);

// Entries added and retired since `since` ("7d", "48h", "2w" or a timestamp text).
// {"block", "new", "retired"}.
Json recap(MemoryEngine& engine, const std::string& ws, const std::string& root,
           const std::optional<std::string>& since = std::string("7d"),
           const std::optional<std::string>& agent = std::nullopt);

// Every version of one subject, oldest first. {"block", "n", "entries"}.
Json subject_history(MemoryEngine& engine, const std::string& ws, const std::string& root,
                     const std::optional<std::string>& subject,
                     const std::optional<std::string>& agent = std::nullopt);

// Current entries one or two fact-graph hops from the query, by salience. {"entries", "n"}.
Json related(MemoryEngine& engine, const std::string& ws, const std::string& root,
             const std::string& query, int64_t limit = 20,
             const std::optional<std::string>& agent = std::nullopt);

// The optional arguments of the timeline.
struct TimelineArgs {
  std::optional<std::string> query;
  std::optional<std::string> file;
  std::optional<std::string> since;
  int64_t limit = 40;
  std::optional<std::string> agent;
};

// Memory entries and journal activity in one time-ordered list. {"block", "n"}.
Json timeline(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const TimelineArgs& args = {});

// Dead ends, stale memories, known facts and recorded edits of one file.
// {"block", "memories", "dead_ends", "stale", "edits", "coverage"}.
Json file_brief(MemoryEngine& engine, const std::string& ws, const std::string& root,
                const std::optional<std::string>& path,
                const std::optional<std::string>& agent = std::nullopt);

}  // namespace talvoreen::fact_views
