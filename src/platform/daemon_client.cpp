/*
 * Moves one request line over a stream socket under a deadline fixed at the start of each step.
 * exchange and send_only open a fresh connection and hand it to send_within and receive_line,
 * which alternate a poll for readiness with a non-blocking transfer. The time left is recomputed
 * before each poll, so partial progress never extends a step. Failures leave as exceptions, and
 * the local Socket then closes its descriptor.
 */
#include "platform/daemon_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace talvoreen::daemon_client {

namespace {

using Clock = std::chrono::steady_clock;

// A negative time-out counts as zero, so the first wait_ready on such a deadline throws instead of
// polling.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
}

[[noreturn]] void throw_os(int err, const std::string& what) {
  throw ipc::OsError(err, what + ": " + std::generic_category().message(err));
}

// Waits until the connection is ready for `events` or the deadline passes (a timed-out error).
void wait_ready(const ipc::Socket& conn, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds up, so 0.3 ms left still polls for 1 ms; rounding down would report a time-out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw ipc::OsError(ETIMEDOUT, "timed out");
    pollfd p{conn.fd(), events, 0};
    // The cap keeps the value within poll's int. When a capped wait ends with 0, the loop
    // recomputes what is left and polls again or throws.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw_os(errno, "poll");
  }
}

}  // namespace

void send_within(ipc::Socket& conn, std::string_view bytes, double timeout) {
  const auto deadline = deadline_after(timeout);
  while (!bytes.empty()) {
    wait_ready(conn, POLLOUT, deadline);
    const ssize_t n = ::send(conn.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Readiness can be gone by the time of the call; going back to the poll keeps the same
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throw_os(errno, "send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string receive_line(ipc::Socket& conn, double timeout, size_t limit, size_t piece) {
  const auto deadline = deadline_after(timeout);
  std::string buf;
  std::string chunk(piece, '\0');
  // The limit is checked between pieces, not within one: with limit 100 and full pieces of 64, the
  // result holds 128 bytes.
  while (buf.size() < limit) {
    wait_ready(conn, POLLIN, deadline);
    const ssize_t n = ::recv(conn.fd(), chunk.data(), piece, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throw_os(errno, "recv");
    if (n == 0) break;  // the peer ended the stream
    const std::string_view got(chunk.data(), static_cast<size_t>(n));
    buf.append(got);
    if (got.find('\n') != std::string_view::npos) break;
  }
  return buf;
}

std::string exchange(const std::string& endpoint, std::string_view line, double timeout,
                     size_t limit) {
  ipc::Socket conn = ipc::connect(endpoint, timeout);
  send_within(conn, line, timeout);
  return receive_line(conn, timeout, limit);
}

void send_only(const std::string& endpoint, std::string_view line, double timeout) {
  ipc::Socket conn = ipc::connect(endpoint, timeout);
  send_within(conn, line, timeout);
  try {
    conn.shutdown_write();
  } catch (const ipc::OsError&) {
    // The request is out; a peer that has already gone changes nothing.
  }
  conn.close();
}

}  // namespace talvoreen::daemon_client
