#pragma once
// The daemon's journal evidence op (events): one view of the project's event journal, picked by
// the first of the request's view fields that is set.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

// Steps a step window shows at most.
inline constexpr int64_t kStepWindowMax = 25;

// The first and last step of a "steps" text ("12", "4-9", " 9 - 4 "), lower first, the window
// cut to kStepWindowMax steps from the lower end; none when the text is no such range.
std::optional<std::pair<int64_t, int64_t>> parse_step_range(std::string_view text);

// The "steps" value as text: a text as it is, an integer in decimal digits, anything else in a
// form no range reads.
std::string steps_text(const Json& steps);

// Exact evidence from the project's event journal: a "block" and, for the list views, "events",
// "flips" and "coverage".
Json op_events(MemoryEngine& engine, const Request& req);

}  // namespace talvoreen::daemon
