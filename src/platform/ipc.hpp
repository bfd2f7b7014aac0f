#pragma once
// The local endpoint between the memory daemon and its clients: a Unix domain socket at the
// endpoint path, or a loopback TCP port named by a rendezvous file there and guarded by a token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"

namespace talvoreen::ipc {

// The operating system's failure family: every transport failure a caller has to handle. The
// code tells the kind (std::errc::no_such_file_or_directory, connection_refused, timed_out, ...);
// what() is the message exactly as given.
class OsError : public std::system_error {
 public:
  OsError(int err, std::string message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// An owned stream socket (listening or connected), closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Sends every byte; a peer that has gone away is an OsError, never a SIGPIPE.
  void send_all(std::string_view bytes);
  // Up to `max_bytes` bytes; empty at end of stream.
  std::string recv(size_t max_bytes);
  void shutdown_write();
  // Seconds for each later send and receive (an expired wait is an OsError of kind timed out);
  // nullopt blocks without limit, 0 makes the socket non-blocking. Throws std::invalid_argument
  // for a negative or non-finite value.
  void set_timeout(std::optional<double> seconds);
  std::optional<double> timeout() const { return timeout_; }
  void close();

 private:
  int fd_ = -1;
  std::optional<double> timeout_;
};

inline constexpr size_t kTokenBytes = 24;
inline constexpr double kHandshakeTimeout = 5.0;
inline constexpr size_t kTokenLineMax = 256;
inline constexpr int kDefaultBacklog = 16;
inline constexpr double kDefaultConnectTimeout = 60.0;
inline constexpr double kExistsProbeTimeout = 0.5;
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// Which road the endpoint takes. `automatic` follows the platform: Unix sockets where the socket
// layer has them and the system is not Windows, loopback TCP elsewhere.
enum class Transport { automatic, unix_socket, loopback };
// Process-wide choice, for tests that drive the loopback road on a system with Unix sockets.
void set_transport(Transport t);
Transport transport();

// True when endpoints are Unix domain sockets; asked on every call, so a server and its clients
// in one process tree always agree.
bool use_unix_sockets();

// A listening endpoint: the socket and the lock on "<path>.lock" that makes this process the
// path's only server while the object lives. The socket closes before the lock is let go.
class Listener {
 public:
  Listener(Socket socket, std::unique_ptr<files::FileLock> lock)
      : lock_(std::move(lock)), socket_(std::move(socket)) {}
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) = delete;  // would let go of the lock before the socket
  const Socket& socket() const { return socket_; }
  int fd() const { return socket_.fd(); }

 private:
  std::unique_ptr<files::FileLock> lock_;
  Socket socket_;
};

// Opens the endpoint at `path`. Creates a missing parent folder (mode 0700) and refuses a parent
// that anyone may write to without the sticky bit. Only one server owns a path: while another
// holds its lock, or a server without one still answers there, the result is "address already in
// use". A stale endpoint is replaced; so is, on the loopback road, a file of ours that does not
// read as a rendezvous record. Anything else (another user's file, an ordinary file on the Unix
// socket road, a folder, a symbolic link) is refused and left alone.
Listener listen(const std::string& path, int backlog = kDefaultBacklog);

// A connection that `accept` took but that is not usable yet: on the loopback road its token line
// is still unread. Only `handshake` turns it into a connection.
class Pending {
 public:
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;

 private:
  Pending(Socket conn, bool needs_token, std::optional<std::string> key,
          std::optional<double> timeout)
      : conn_(std::move(conn)),
        needs_token_(needs_token),
        key_(std::move(key)),
        timeout_(timeout) {}
  friend std::optional<Pending> accept(const Listener&, const std::optional<std::string>&,
                                       std::optional<double>);
  friend std::optional<Socket> handshake(Pending);

  Socket conn_;
  bool needs_token_ = false;
  std::optional<std::string> key_;  // the token table entry to check against; none: the earliest
  std::optional<double> timeout_;   // set on the connection once it is admitted
};

// Takes the next connection off the listening socket and returns at once: nothing is read here,
// so a slow or silent client never holds up the accept loop. A Unix-socket peer of another user
// gives nullopt (connection closed). Only a failure of the accept call itself throws.
std::optional<Pending> accept(const Listener& srv,
                              const std::optional<std::string>& path = std::nullopt,
                              std::optional<double> timeout = std::nullopt);

// Admits a pending connection, on the thread that will serve it. On the loopback road the token
// line must arrive whole within kHandshakeTimeout in all; a late, wrong or missing token gives
// nullopt (connection closed). Nothing after the token line is read. The admitted connection
// gets accept's `timeout` (blocking without one); a failure to set it throws OsError.
std::optional<Socket> handshake(Pending pending);

// Connects to the endpoint; the timeout stays set on the returned connection. Loopback mode sends
// the token line first. Throws OsError only.
Socket connect(const std::string& path, double timeout = kDefaultConnectTimeout);

// Whether a server seems to be at `path`; never throws for the endpoint's state.
bool exists(const std::string& path);

// Forgets the path's token and removes the path and its ".tmp" file; never fails.
void cleanup(const std::string& path);

struct Rendezvous {
  int64_t port = 0;
  std::string token;
  bool operator==(const Rendezvous&) const = default;
};
// The (port, token) pair of a rendezvous file, or nullopt when it is missing or unusable.
std::optional<Rendezvous> _read_rendezvous(const std::string& path);

// Snapshot of the process-wide token table (absolute path, token), in the order of first entry.
std::vector<std::pair<std::string, std::string>> _server_tokens();

// The absolute form of a path: made absolute against the current folder, "." and ".." folded
// lexically, symbolic links left alone.
std::string _absolute_form(const std::string& path);

}  // namespace talvoreen::ipc
