#pragma once
// tool_gateway: the MCP server of the memory on standard input and output (JSON-RPC 2.0, one
// message per line), its method dispatch, and the tool calls that each become one daemon request.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::gateway {

// The whole gateway on this process's standard input and output: the standalone daemon start
// when TALVOREEN_STANDALONE is set and non-empty, then one reply line per request line until the
// end of standard input. Returns the exit status (0). `tool_gateway` and the product command's
// "mcp" subcommand call it.
int main();

}  // namespace talvoreen::gateway
