#pragma once
// The daemon's settings and small classifiers: the engine clock, the live-capture flags, the power
// level and extraction parallelism, the context size, scaffold notes and session summaries. Flag
// files are read at every call, so a change needs no restart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::daemon {

// Which power setting sizes the extraction worker pool.
enum class PowerKind { memory, backfill };

// Seconds of a monotonic clock; only differences mean anything.
double _monotonic();

// True when `ts` (ISO 8601 text; "Z" reads as "+00:00", no offset reads as UTC) lies at most
// _LIVE_GAP_SEC before now; a future time counts. Empty, non-text or unreadable values: false.
bool _live_recent(const Json& ts);

// Live capture is off while `memory-disabled` exists in the data root or `memory-extraction-mode`
// there reads "off"; on otherwise, also when the mode file cannot be read.
bool _live_capture_on();

// A note about throw-away debugging or reproduction scaffolding with no root-cause or fix wording.
bool _is_scaffold_note(std::optional<std::string_view> text);

// An entry whose subject starts with "session:" or whose tags hold "session-summary".
bool _is_session_summary_entry(const Json& e);

// "quiet", "balanced" or "fast" from `memory-backfill-power` (kind "backfill") or `memory-power`
// (any other kind); "balanced" on any failure.
std::string _power_level(std::string_view kind = "memory");

// Extraction workers for a kind of work: EXTRACT_PARALLEL while TALVOREEN_EXTRACT_PARALLEL is set,
// else 1, 2 or 4 by power level.
int64_t _power_parallel(std::string_view kind = "memory");

// Parallel slots of the extractor server: the larger of the backfill and memory parallelism.
int64_t _spawn_slots();

// Memories per prompt for a context size from the request (any value), else
// TALVOREEN_MEMORY_CONTEXT, else "standard".
int64_t _context_k(const Json& context = nullptr);
// The same table for given TOPK and RERANK_POOL values.
int64_t _context_k_for(std::string_view size, int64_t topk, int64_t rerank_pool);

// The data root as the session directories resolved it at load.
std::string _session_dirs_root();

}  // namespace talvoreen::daemon
