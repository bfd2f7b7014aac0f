/*
 * Turns a JSON request into one line and carries it over a new connection, relying on the socket's
 * own time-out for each call rather than on a deadline for the whole exchange.
 */
#include "platform/daemon_line.hpp"

#include "platform/ipc.hpp"

namespace talvoreen::daemon_line {

std::string encode(const Json& request) {
  return json::render_line(request, json::Ascii::escape);
}

void send_only(const std::string& endpoint, std::string_view line, double timeout) {
  ipc::Socket conn = ipc::connect(endpoint, timeout);
  conn.send_all(line);
  try {
    conn.shutdown_write();
  } catch (const ipc::OsError&) {
    // The request is out; a peer that already closed changes nothing.
  }
  conn.close();
}

std::string send_and_read(const std::string& endpoint, std::string_view line, double timeout,
                          size_t max_bytes) {
  ipc::Socket conn = ipc::connect(endpoint, timeout);
  conn.send_all(line);
  std::string buf;
  bool ended = false;
  while (!ended && buf.size() < max_bytes) {
    const std::string chunk = conn.recv(kRecvChunk);
    if (chunk.empty()) break;
    // Searching the new chunk is enough, because an earlier line end would have stopped the loop.
    ended = chunk.find('\n') != std::string::npos;
    buf += chunk;
  }
  conn.close();
  // With no line end, find gives npos and substr keeps everything; "ok\nrest" gives "ok".
  return buf.substr(0, buf.find('\n'));
}

}  // namespace talvoreen::daemon_line
