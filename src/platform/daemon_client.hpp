#pragma once
// One request line to the memory daemon and at most one reply line back, on a fresh connection
// each time: the framing that every client of the daemon (hooks, gateway, host wiring) speaks.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ipc.hpp"

namespace talvoreen::daemon_client {

// Pieces in which a reply is received.
inline constexpr size_t kReplyPiece = 65536;
// The longest request line the daemon takes, its line end not counted; the clients size what they
// take by it.
inline constexpr size_t kMaxRequestBytes = 4'000'000;

// Every step gets the time-out on its own, as a deadline for the whole step: the connect, the
// whole send and the whole read of the reply. A daemon that accepts and then stalls, or trickles
// its reply a byte at a time, so costs a client at most three time-outs, never more.

// Sends every byte within `timeout` seconds in all. Throws ipc::OsError (timed out when the
// deadline passes first; a peer that has gone away is an error, never a SIGPIPE).
void send_within(ipc::Socket& conn, std::string_view bytes, double timeout);

// Receives in pieces of at most `piece` bytes until the bytes hold a "\n", or `limit` bytes or
// more, or the peer ends the stream, all within `timeout` seconds; returns the bytes as received
// (a line end and anything after it included). Throws ipc::OsError.
std::string receive_line(ipc::Socket& conn, double timeout, size_t limit,
                         size_t piece = kReplyPiece);

// Connects with `timeout`, sends `line` (which ends with "\n"), receives the reply as
// receive_line does and closes. Throws ipc::OsError.
std::string exchange(const std::string& endpoint, std::string_view line, double timeout,
                     size_t limit);

// A request without a reply: connects with `timeout`, sends `line`, shuts the sending side (a
// failure there is ignored) and closes without reading. Throws ipc::OsError when connecting or
// sending fails.
void send_only(const std::string& endpoint, std::string_view line, double timeout);

}  // namespace talvoreen::daemon_client
