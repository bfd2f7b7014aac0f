#pragma once
// Retrieval's exact journal evidence: the current-state digest (a file as of a step, the latest
// activity on named things), the causal digest (verdict changes with the edit before each), and
// the classification of a query's intent.
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace talvoreen::daemon {

// Whether a question asks for the present or latest state of something (_CURRENT_STATE_RE).
bool is_current_state_query(std::string_view query);

// "STATE AS OF STEP n ..." for a question naming a step (the named files as of that step, their
// text replayed from recorded edits), else "LATEST STATE ..." (the latest activity on quoted terms
// and named files; with `verbose` also the latest edits and verdict changes). At most 6 evidence
// lines; "" when there is nothing to say or anything fails.
std::string _ledger_state_digest(const std::string& mem_dir, std::string_view query, bool verbose);

// "CAUSAL EVIDENCE ..." : the last three verdict changes of repeated runs (those of the file the
// question names when it has any), each with the last durable edit at or before it. "" when there
// is none or anything fails.
std::string _ledger_causal_digest(const std::string& mem_dir, std::string_view query);

// The four intent signals of a question, in this order: "temporal" (the [start, end] window it
// names, or null), "state" ("current" or "historical"), "causal" (bool), "files" (its file
// references). Errors of the scoring functions reach the caller.
Json classify_query_intent(std::string_view query,
                           const std::optional<timeutil::DateTime>& now = std::nullopt);

}  // namespace talvoreen::daemon
