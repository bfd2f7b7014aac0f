#pragma once
// One request line to the memory daemon on a fresh connection: sent alone (the sender shuts its
// side and closes without reading) or followed by one reply line read back.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::daemon_line {

// Most bytes read while waiting for a reply's line end, and the size of each receive.
inline constexpr size_t kMaxReplyBytes = 4'000'000;
inline constexpr size_t kRecvChunk = 65536;

// The request as clients write it: ", " and ": " separators, every character outside ASCII as a
// \uXXXX escape, then "\n". Throws DecodeError for text that is not valid UTF-8.
std::string encode(const Json& request);

// Connects to the endpoint with `timeout` (seconds, for the connect and each send), sends `line`,
// shuts the sending side (an error there is ignored) and closes. Throws ipc::OsError.
void send_only(const std::string& endpoint, std::string_view line, double timeout);

// Connects with `timeout` (for the connect, each send and each receive), sends `line`, and
// receives until a line end arrives, the daemon closes, or `max_bytes` or more have come. Returns
// the bytes before the first line end (all of them when there is none). Throws ipc::OsError.
std::string send_and_read(const std::string& endpoint, std::string_view line, double timeout,
                          size_t max_bytes = kMaxReplyBytes);

}  // namespace talvoreen::daemon_line
