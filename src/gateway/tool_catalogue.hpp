#pragma once
// The tool catalogue of the MCP gateway: the 21 tool descriptors, the daemon op of each tool,
// the row caps of the listing tools and the tools whose text ends with a cost footer.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::gateway {

// The MCP protocol version answered to "initialize", whatever the client asks for.
inline constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";

// The 21 tool descriptors ("name", "description", "inputSchema"), in the order "tools/list"
// gives them. Every input schema is an object schema; "required" is present only for the tools
// that have required arguments.
const Json& TOOLS();

// Tool name -> daemon op: every tool to the op of its own name, except "remember_batch" (op
// "remember") and "recall" (op "retrieve"). A name that is no key is an unknown tool.
const std::map<std::string, std::string, std::less<>>& _OP();
// The op of a tool, or nullopt for an unknown tool.
std::optional<std::string> op_of(std::string_view tool);

// Row caps of the six listing tools: sent as "limit" when the call gives none, and the number
// of rows the rendering shows.
const std::map<std::string, int64_t, std::less<>>& RENDER_CAP();
std::optional<int64_t> render_cap(std::string_view tool);

// The tools whose reply text gets the cost footer: those of RENDER_CAP, "recall", "briefing"
// and "deep_recall".
const std::set<std::string, std::less<>>& _FOOTER_TOOLS();
bool gets_footer(std::string_view tool);

}  // namespace talvoreen::gateway
