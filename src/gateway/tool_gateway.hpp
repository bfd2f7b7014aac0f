#pragma once
// tool_gateway: the MCP server of the memory on standard input and output (JSON-RPC 2.0, one
// message per line), its method dispatch, and the tool calls that each become one daemon request.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/program_args.hpp"

namespace talvoreen::gateway {

// The whole gateway on this process's standard input and output: the standalone daemon start
// when TALVOREEN_STANDALONE is set and non-empty, then one reply line per request line until the
// end of standard input. Returns the exit status (0). `tool_gateway` and the product command's
// "mcp" subcommand call it.
int main();

// The daemon call of a tool: op name and argument map in, the daemon's reply out (never throws).
using Caller = std::function<Json(const std::string& op, const Json& args)>;
// call_server with its default time-outs.
Json default_caller(const std::string& op, const Json& args);

inline constexpr std::string_view SERVER_NAME = "talvoreen-memory";
// The server reports the version that every installed program prints.
inline constexpr std::string_view SERVER_VERSION = program_args::kVersion;
inline constexpr int METHOD_NOT_FOUND = -32601;
// A request that cannot be served as it came: nested too deep, a line too long, an id JSON
// cannot carry.
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr std::string_view UNKNOWN_METHOD_KEY = "_unknown_method";

// The result of one JSON-RPC method: nothing for the notifications that need no reply, the
// marker {"_unknown_method": method} for a method this server does not serve.
std::optional<Json> dispatch(const Json& method, const Json& params,
                             const Caller& caller = default_caller);

// The tool result of one "tools/call": {"content": [{"type": "text", "text": ...}], "isError"}.
Json call_tool(const Json& params, const Caller& caller = default_caller);

// What one line may make: the requests of a batch served, and the bytes of its whole reply line.
// A request past the count, or once the line is full, is not run: it gets an INVALID_REQUEST error
// with its id (a notification nothing) while the line has room; a served request whose result
// does not fit gets such an error in its place, and nothing runs after it. The requests left
// without a reply of their own for want of room are counted in one error with a null id at the
// end, so that no line grows a reply past the bound, refusals included.
inline constexpr size_t BATCH_MOST_REQUESTS = 256;
inline constexpr size_t BATCH_MOST_REPLY_BYTES = size_t{16} << 20;

// The reply line (ended by "\n") to one line of input, or nothing: blank lines, lines that are
// not JSON, messages without "id" and notifications get none. A batch (a JSON array) gets one
// line holding the array of its replies, served up to the bounds above. Each reply carries its
// request's id as the client wrote it; an id of NaN or Infinity gets an INVALID_REQUEST error
// with a null id instead, and so does valid JSON nested too deep to read, with its id.
std::optional<std::string> handle_line(std::string_view line,
                                       const Caller& caller = default_caller);

// Reads lines from `in_fd` until its end and writes each reply to `out_fd` at once. A line longer
// than MAX_LINE_BYTES is read to its end without being held, and answered with an INVALID_REQUEST
// error where its id can be read. Returns 0.
int serve(int in_fd, int out_fd, const Caller& caller = default_caller);

}  // namespace talvoreen::gateway
