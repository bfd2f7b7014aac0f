#pragma once
// Module constants of the memory daemon: tuning values, intervals, the compiled query and note
// patterns and the lexical stop words, shared by the engine, retrieval, ingestion and the server.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/regex.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

// ---- Live capture and notes -----------------------------------------------------------------

// A capture timestamp at most this old (seconds) counts as live.
inline constexpr int64_t _LIVE_GAP_SEC = 2700;
// Memory types that consolidation may prune.
inline constexpr std::array<std::string_view, 4> PRUNE_TYPES{"semantic", "procedural", "entity",
                                                             "episodic"};
// The highest salience a scaffold note gets when it is ingested.
inline constexpr double SCAFFOLD_NOTE_SALIENCE = 0.12;

// ---- Patterns (compiled once, on first use; \w, \s, \d and \b are Unicode-aware) -------------

// Throw-away debugging and reproduction notes (case-insensitive).
const Regex& _SCAFFOLD_NOTE_RE();
// Wording that keeps such a note: root cause, the fix (case-insensitive).
const Regex& _SCAFFOLD_KEEP_RE();
// Questions about a current or latest state (case-insensitive).
const Regex& _CURRENT_STATE_RE();
// File names mentioned in a query (case-sensitive).
const Regex& _QUERY_FILE_RE();
// File names in a captured fact's text, which its entity is linked to (case-sensitive).
const Regex& _BRIDGE_FILE_RE();
// Questions about what caused, fixed or broke something (case-insensitive).
const Regex& _CAUSAL_Q_RE();

// Words never taken as lexical search keys (99 lower-case words).
const std::unordered_set<std::string_view>& _LEX_STOP();

// ---- Retrieval ---------------------------------------------------------------------------------

// Multiplier of the character budget in deep retrieval.
inline constexpr int64_t DEEP_BUDGET_MULT = 2;

// ---- Maintenance -------------------------------------------------------------------------------

inline constexpr int64_t CONSOLIDATE_INTERVAL_SEC = 1800;
// An unforced pass over an unchanged directory is skipped until its last pass is this old.
inline constexpr int64_t CONSOLIDATE_FORCE_SEC = 21600;

// ---- Extraction --------------------------------------------------------------------------------

// Characters of one transcript window given to the extractor.
inline constexpr int64_t EXTRACT_WINDOW_CHARS = 3500;
// At most this many windows (the last ones) are extracted per call.
inline constexpr int64_t EXTRACT_MAX_WINDOWS = 18;
// The "curator" provenance of facts found by the local extractor.
inline constexpr std::string_view LOCAL_EXTRACTOR = "qwen3-4b-local";
// Token limit of one window's extraction completion.
inline constexpr int64_t EXTRACT_MAX_TOKENS = 1600;
// Extractor completion timeout when the caller gives none.
inline constexpr double EXTRACT_TIMEOUT_SEC = 90.0;
// Timeout of feedback, reconciliation, insight and reflection completions.
inline constexpr double REFLECT_TIMEOUT_SEC = 60.0;

// The extraction prompt of each extraction domain ("dev", "conversational").
struct DomainProfile {
  std::string_view prompt;
};
const std::map<std::string, DomainProfile, std::less<>>& DOMAIN_PROFILES();

// Extraction parallelism forced by TALVOREEN_EXTRACT_PARALLEL: read once, the first time it is
// asked for (the daemon asks at start-up), 2 when unset or empty. A value that is not a whole
// number of at least 1 throws std::invalid_argument naming the variable, so the daemon refuses to
// start.
int64_t EXTRACT_PARALLEL();

// Extraction parallelism by power level.
struct PowerPar {
  std::string_view level;
  int64_t parallel;
};
inline constexpr std::array<PowerPar, 3> _POWER_PAR{{{"quiet", 1}, {"balanced", 2}, {"fast", 4}}};

// ---- Model idle spans --------------------------------------------------------------------------

// Idle seconds after which the idle loop unloads the extractor.
inline constexpr int64_t EXTRACTOR_IDLE_SEC = 120;
// Idle spans by role, used when the RAM-based spans cannot be had.
inline constexpr std::array<scoring::RealItem, 1> MODEL_IDLE_SEC{{{"reader", 300.0}}};

// ---- Server ------------------------------------------------------------------------------------

// The ops the master switch refuses while memory is off.
inline constexpr std::array<std::string_view, 14> _PAUSED_OPS{
    "retrieve", "extract", "search",  "deep_recall", "ask",     "backfill", "briefing",
    "recap",    "related", "timeline", "events",     "history", "file_at",  "file_brief"};
bool is_paused_op(std::string_view op);

}  // namespace talvoreen::daemon
