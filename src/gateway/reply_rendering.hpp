#pragma once
// How a daemon reply reaches the model: raw JSON, the daemon's own block, or capped compact rows
// with [m:<id>] tags and markers; and the cost footer of the searching and orienting tools.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "gateway/code_state.hpp"

namespace talvoreen::gateway {

inline constexpr int64_t DEFAULT_ROW_CAP = 25;  // rows of a tool without a RENDER_CAP entry
inline constexpr int64_t MAX_ROW_CAP = 100;     // upper bound on a caller's "limit"
inline constexpr int64_t CHARS_PER_TOKEN = 4;   // the footer's token estimate

// The tool result's text for tool `name`, its daemon reply `resp` and its argument map `args`
// (after the dispatch added "limit", "ws" and "root"), before any footer. Never empty.
std::string _render(const std::string& name, const Json& resp, const Json& args);

// One row's line; "" leaves the row out. Without a cache no code state is looked up.
std::string _line(const Json& e, const std::string& root = "", GitCache* gitcache = nullptr);

// "\n— " and the count, token estimate, milliseconds and hops of a reply, joined by " · ".
std::string _cost_footer(const Json& resp, const std::string& body, int64_t ms);

// The reply as one line of JSON: ", " and ": " separators, non-ASCII characters kept.
std::string raw_json(const Json& resp);

}  // namespace talvoreen::gateway
