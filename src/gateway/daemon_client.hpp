#pragma once
// The gateway's daemon client: one request line to the memory daemon and its one reply line, every
// failure of the daemon or the transport handed back as a reply with "error", never raised.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::gateway {

// Seconds for each step of a call: the connect, the whole send and the whole read of the reply.
inline constexpr double CALL_TIMEOUT = 60.0;
inline constexpr double ASK_TIMEOUT = 600.0;  // the same for the op "ask"
// The longest reply line a call takes, its line end not counted; a longer one is an error that
// says so, and reading stops a byte past it.
inline constexpr size_t REPLY_MAX = 8000000;
inline constexpr std::string_view UNAVAILABLE = "memory server unavailable";
inline constexpr std::string_view NO_REPLY = "memory server closed the connection without a reply";

// The daemon's reply to `payload` with "op" set to `op` (replacing an "op" already there, in
// place). Without an endpoint path, or without a file at it, {"error": "memory server
// unavailable", "hint": <the endpoint tried and how to start a daemon>} at once, no connection
// tried; a refused connection has the same "hint" beside its error. Every failure of the connection, the exchange or
// the decoding becomes {"error": <its message>}; a daemon that closes without a reply gives
// {"error": NO_REPLY}.
// `timeout`: seconds per step, by default ASK_TIMEOUT for "ask" and CALL_TIMEOUT otherwise.
Json call_server(const std::string& op, const Json& payload,
                 std::optional<double> timeout = std::nullopt);

// Seconds each step of a call of `op` may take when the caller gives no time-out.
double default_timeout(std::string_view op);

// The endpoint path, looked up anew at every call: TALVOREEN_MEMORY_SOCK when set and non-empty,
// else the session directories' endpoint; nullopt when neither can be had.
std::optional<std::string> _sock_path();

// The request line for `payload` and `op`: one line of JSON with ", " and ": " separators, pure
// ASCII (non-ASCII written as \uXXXX), ended by "\n".
std::string request_line(const std::string& op, const Json& payload);

// The reply value of the bytes a daemon sent: decoded strictly as UTF-8, white space stripped,
// parsed as JSON. Throws DecodeError or ValueError otherwise: NO_REPLY for no text at all, and a
// message naming REPLY_MAX for a line longer than that (which was not read to its end).
Json decode_reply(std::string_view bytes);

}  // namespace talvoreen::gateway
