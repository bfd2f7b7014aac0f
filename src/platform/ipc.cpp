// The client half of the local endpoint transport, and the socket itself: connecting over a
// Unix domain socket or over loopback TCP with a rendezvous file and token. Links no digest
// library: only the server half issues and checks tokens.
#include "platform/ipc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/ipc_detail.hpp"

namespace talvoreen::ipc {

namespace {

#ifdef _WIN32
constexpr bool kIsWin = true;
#else
constexpr bool kIsWin = false;
#endif
#ifdef AF_UNIX
constexpr bool kHasAfUnix = true;
#else
constexpr bool kHasAfUnix = false;
#endif

// Shared by the whole process and read afresh on each connect or exists call; atomic, so one
// thread may switch it while others connect.
std::atomic<Transport> g_transport{Transport::automatic};

using detail::connect_socket;
using detail::loopback_address;
using detail::make_socket;
using detail::peer_is_same_user;
using detail::throw_os;
using detail::unix_address;

// An expired SO_RCVTIMEO/SO_SNDTIMEO wait shows as EAGAIN; callers handle it as a timeout.
[[noreturn]] void throw_io(int err, const Socket& s, const std::string& what) {
  // Only a positive time-out turns these codes into ETIMEDOUT. With a time-out of 0 the socket is
  // non-blocking, and EAGAIN keeps its own meaning of "not ready now".
  const bool timed = s.timeout() && *s.timeout() > 0;
  if (timed && (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS)) {
    throw OsError(ETIMEDOUT, "timed out");
  }
  throw_os(err, what);
}

// Waits for a connect that a signal interrupted, within the socket's timeout.
void finish_interrupted_connect(Socket& s, const std::string& what) {
  const auto t = s.timeout();
  // Rounds up so that a tiny time-out does not become a poll of 0 ms: 0.0004 s waits 1 ms. Without
  // a time-out, -1 waits indefinitely.
  const int wait_ms = t ? static_cast<int>(std::ceil(*t * 1000.0)) : -1;
  pollfd p{s.fd(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, wait_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os(errno, what);
  if (n == 0) throw OsError(ETIMEDOUT, "timed out");
  // Writability only tells that the attempt has ended. SO_ERROR holds its outcome: 0 when
  // connected, otherwise the code that connect would have given.
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_os(errno, what);
  if (err != 0) throw_os(err, what);
}

// The user at the other end of a Unix socket, as the kernel reports it; nullopt when the query
// fails, which peer_is_same_user counts as a mismatch.
std::optional<uid_t> peer_uid(int fd) {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

Socket connect_unix(const std::string& path, double timeout) {
  const sockaddr_un addr = unix_address(path);
  Socket s = make_socket(AF_UNIX);
  // Set before connecting, so that the limit covers the connect as well as later sends and
  // receives.
  s.set_timeout(timeout);
  connect_socket(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), "connect " + path);
  // The daemon's endpoint belongs to the same user; anything else is not our daemon.
  if (!peer_is_same_user(s.fd())) {
    throw OsError(EACCES, "the endpoint at " + path + " belongs to another user");
  }
  return s;
}

// Finds the daemon through the port in the rendezvous file. A missing, unreadable or malformed
// file and a port out of range all end in the same ENOENT error.
Socket connect_loopback(const std::string& path, double timeout) {
  const auto rv = _read_rendezvous(path);
  // A port outside the TCP range is as unusable as a missing one.
  if (!rv || rv->port < 1 || rv->port > 65535) {
    throw OsError(ENOENT, "no rendezvous file at " + path);
  }
  Socket s = make_socket(AF_INET);
  s.set_timeout(timeout);
  const sockaddr_in addr = loopback_address(static_cast<uint16_t>(rv->port));
  connect_socket(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr),
                 "connect " + std::string(kLoopbackHost) + ":" + std::to_string(rv->port));
  // The token line must be the first bytes on the connection, ahead of what the caller sends. An
  // empty token still sends the bare line end.
  s.send_all(rv->token + "\n");
  return s;
}

}  // namespace

namespace detail {

[[noreturn]] void throw_os(int err, const std::string& what) {
  throw OsError(err, what + ": " + std::generic_category().message(err));
}

Socket make_socket(int domain) {
#ifdef SOCK_CLOEXEC
  // Setting close-on-exec while creating the socket leaves no gap in which another thread's fork
  // and exec could inherit the descriptor.
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os(errno, "socket");
  return Socket(fd);
#else
  const int fd = ::socket(domain, SOCK_STREAM, 0);
  if (fd < 0) throw_os(errno, "socket");
  // The Socket owns the descriptor before fcntl runs, so the throw below still closes it.
  Socket s(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_os(errno, "fcntl");
  return s;
#endif
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, since one byte stays for the terminating zero: a 108-byte sun_path
  // takes 107 bytes. The zero-initialised address supplies that terminator after the memcpy.
  if (path.size() >= sizeof(addr.sun_path)) {
    // Every program takes its endpoint from the same variable, so that is what to change.
    throw OsError(ENAMETOOLONG, "AF_UNIX path too long: " + path + " (a socket path holds at most " +
                                    std::to_string(sizeof(addr.sun_path) - 1) +
                                    " bytes: set TALVOREEN_MEMORY_SOCK to a shorter path, for "
                                    "every program of the memory)");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, kLoopbackHost, &addr.sin_addr);
  return addr;
}

void connect_socket(Socket& s, const sockaddr* addr, socklen_t len, const std::string& what) {
  if (::connect(s.fd(), addr, len) == 0) return;
  const int err = errno;
  // An interrupted connect goes on in the kernel, so it is waited for; a second connect call would
  // fail with EALREADY or EISCONN.
  if (err == EINTR) return finish_interrupted_connect(s, what);
  throw_io(err, s, what);
}

bool peer_is_same_user(int fd) {
  const auto uid = peer_uid(fd);
  // An unknown peer counts as a different user, so a failed lookup refuses the connection.
  return uid && *uid == ::geteuid();
}

}  // namespace detail

// ---- OsError and Socket ----

OsError::OsError(int err, std::string message)
    : std::system_error(err, std::generic_category()), message_(std::move(message)) {}

Socket::~Socket() { close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(std::exchange(other.timeout_, std::nullopt)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = std::exchange(other.timeout_, std::nullopt);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close harmless, such as an explicit one followed by the destructor; the
  // system may already have given the old number to another file.
  fd_ = -1;
}

// The time-out bounds each send call, not the whole transfer, so a slow reader can stretch the
// total. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE.
void Socket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_io(errno, *this, "send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns what one receive delivers, possibly fewer bytes than asked for. For a non-zero
// max_bytes, an empty string means the peer has ended the stream.
std::string Socket::recv(size_t max_bytes) {
  std::string buf(max_bytes, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), max_bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_io(errno, *this, "recv");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

void Socket::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) throw_os(errno, "shutdown");
}

// Three modes: nullopt blocks without limit, 0 makes the socket non-blocking, and a positive value
// blocks for at most that long per call.
void Socket::set_timeout(std::optional<double> seconds) {
  if (seconds && (!std::isfinite(*seconds) || *seconds < 0)) {
    throw std::invalid_argument("timeout must be a non-negative number of seconds");
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) throw_os(errno, "fcntl");
  const bool nonblocking = seconds && *seconds == 0;
  const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd_, F_SETFL, wanted) != 0) throw_os(errno, "fcntl");
  // A zero timeval means no limit to the kernel, so nullopt and 0 both clear any earlier one.
  timeval tv{};
  if (seconds && *seconds > 0) {
    // At least 1 microsecond, because a value rounded to zero would mean waiting forever. 1.5 s
    // becomes 1500000, split into 1 s and 500000 microseconds.
    const auto usec = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(*seconds * 1e6)));
    tv.tv_sec = static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    throw_os(errno, "setsockopt");
  }
  // Stored only once the system calls have succeeded; throw_io and finish_interrupted_connect read
  // it to judge and bound waits.
  timeout_ = seconds;
}

void set_transport(Transport t) { g_transport.store(t); }
Transport transport() { return g_transport.load(); }

bool use_unix_sockets() {
  switch (transport()) {
    case Transport::unix_socket:
      // Even an explicit choice of Unix sockets falls back to loopback where the platform headers
      // lack AF_UNIX.
      return kHasAfUnix;
    case Transport::loopback:
      return false;
    case Transport::automatic:
      break;
  }
  return kHasAfUnix && !kIsWin;
}

Socket connect(const std::string& path, double timeout) {
  return use_unix_sockets() ? connect_unix(path, timeout) : connect_loopback(path, timeout);
}

bool exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // For Unix sockets the path's presence is the whole answer; no connection is tried, so a socket
  // file nobody listens on also counts.
  if (use_unix_sockets()) return true;
  try {
    // A rendezvous file alone does not show that anything listens on its port, so a short connect
    // decides. The returned Socket is a temporary and closes at once.
    connect(path, kExistsProbeTimeout);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<Rendezvous> _read_rendezvous(const std::string& path) {
  // Never waits on what is no regular file there (a FIFO would hold every client).
  const files::ReadResult read = files::read_regular(path, files::kSmallFileMax);
  if (!read.ok) return std::nullopt;
  const std::optional<Json> data = json::parse(read.data);
  if (!data || !data->is_object()) return std::nullopt;
  const Json& port_value = json::get(*data, "port");
  if (json::is_empty(port_value)) return std::nullopt;
  const std::optional<int64_t> port = json::to_int(port_value);
  // Only port 0 is refused here; connect_loopback checks the rest of the range.
  if (!port || *port == 0) return std::nullopt;
  const Json& token_value = json::get(*data, "token");
  // An empty token does not spoil the rendezvous: the port is still returned, with "" as the
  // token.
  if (json::is_empty(token_value)) return Rendezvous{*port, ""};
  // A list or map is never a token the server issued (48 hex characters), so its JSON form stands
  // in for its text form, which would take the Unicode database into every client.
  return Rendezvous{*port, json::scalar_text(token_value).value_or(json::render(token_value))};
}

}  // namespace talvoreen::ipc
