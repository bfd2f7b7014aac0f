// The server half of the local endpoint transport: opening the endpoint, the token table of the
// loopback road, accepting and admitting connections, and clearing the endpoint away.
#include "platform/ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/ipc_detail.hpp"

namespace talvoreen::ipc {

namespace {

using detail::connect_socket;
using detail::loopback_address;
using detail::make_socket;
using detail::peer_is_same_user;
using detail::throw_os;
using detail::unix_address;

// ---- the token table ----

struct TokenTable {
  std::mutex mu;  // guards entries
  std::vector<std::pair<std::string, std::string>> entries;  // (absolute path, token), first-entry order
};

TokenTable& token_table() {
  static TokenTable table;
  return table;
}

void put_token(const std::string& key, const std::string& token) {
  TokenTable& t = token_table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& entry : t.entries) {
    if (entry.first == key) {
      entry.second = token;
      return;
    }
  }
  t.entries.emplace_back(key, token);
}

void drop_token(const std::string& key) {
  TokenTable& t = token_table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::erase_if(t.entries, [&](const auto& entry) { return entry.first == key; });
}

// The path's own token, else the token of the earliest path still entered, else none.
std::optional<std::string> expected_token(const std::optional<std::string>& key) {
  TokenTable& t = token_table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (key) {
    for (const auto& entry : t.entries) {
      if (entry.first == *key) return entry.second;
    }
  }
  if (t.entries.empty()) return std::nullopt;
  return t.entries.front().second;
}

std::string new_token() { return digest::random_hex(kTokenBytes); }

// ---- what stands at the endpoint path ----

enum class Probe { live, refused, gone };

// Connects without sending anything; only a refused connection proves the endpoint dead.
Probe probe(int domain, const sockaddr* addr, socklen_t len, const std::string& what) {
  Socket s = make_socket(domain);
  s.set_timeout(kExistsProbeTimeout);
  try {
    connect_socket(s, addr, len, what);
  } catch (const OsError& e) {
    if (e.code() == std::errc::connection_refused) return Probe::refused;
    if (e.code() == std::errc::no_such_file_or_directory) return Probe::gone;
    if (e.code() == std::errc::timed_out) return Probe::live;  // a full listen queue
    throw;
  }
  return Probe::live;
}

Probe probe_unix(const std::string& path) {
  const sockaddr_un addr = unix_address(path);
  return probe(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), "connect " + path);
}

Probe probe_loopback(int64_t port) {
  if (port < 1 || port > 65535) return Probe::refused;
  const sockaddr_in addr = loopback_address(static_cast<uint16_t>(port));
  return probe(AF_INET, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr),
               "connect " + std::string(kLoopbackHost));
}

// `unparsed`: a regular file of ours that does not read as a rendezvous record (a torn or emptied
// one); `other`: a folder, a symbolic link, another user's file or anything else.
enum class Entry { none, socket, rendezvous, unparsed, other };

struct Found {
  Entry kind = Entry::none;
  std::optional<Rendezvous> rendezvous;
};

// What stands at the path itself, never following a symbolic link.
Found entry_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISSOCK(st.st_mode)) return {Entry::socket, std::nullopt};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {Entry::other, std::nullopt};
  auto rv = _read_rendezvous(path);
  if (!rv) return {Entry::unparsed, std::nullopt};
  return {Entry::rendezvous, std::move(rv)};
}

[[noreturn]] void refuse_entry(const std::string& path) {
  throw OsError(EEXIST, "refusing to replace " + path + ": not an endpoint");
}

// Clears the way for a new endpoint, with the path's lock already held: a stale socket or
// rendezvous file goes, a live endpoint (a server that takes no lock) is "address already in
// use", and anything else (a user's file, a folder, a symbolic link that could point anywhere) is
// left untouched and refused. On the loopback road a file of ours that does not parse is a
// rendezvous file that was torn or emptied; with the lock held nobody serves through it.
void clear_endpoint_path(const std::string& path) {
  const Found found = entry_at(path);
  Probe state = Probe::gone;
  switch (found.kind) {
    case Entry::none:
      return;
    case Entry::socket:
      state = probe_unix(path);
      break;
    case Entry::rendezvous:
      state = probe_loopback(found.rendezvous->port);
      break;
    case Entry::unparsed:
      if (use_unix_sockets()) refuse_entry(path);
      break;
    case Entry::other:
      refuse_entry(path);
  }
  if (state == Probe::live) throw OsError(EADDRINUSE, "address already in use: " + path);
  ::unlink(path.c_str());
}

// Takes the lock beside the endpoint that makes its holder the path's one server. Two servers
// started at once would otherwise both find the path free, and the later one would take the path
// from the earlier. The lock file stays: removing it could let two processes lock two files.
std::unique_ptr<files::FileLock> own_endpoint_path(const std::string& path) {
  auto lock = std::make_unique<files::FileLock>(path + ".lock");
  errno = 0;
  if (lock->try_lock()) return lock;
  const int err = errno;
  if (err == EWOULDBLOCK || err == 0) throw OsError(EADDRINUSE, "address already in use: " + path);
  throw OsError(err, "cannot make the endpoint's lock file " + path + ".lock (" + files::write_error_text(err) +
                         "): the endpoint's folder must be one where this user can make files; give another "
                         "endpoint path, or set TALVOREEN_MEMORY_SOCK");
}

// A folder that anyone may write to without the sticky bit lets another user swap the endpoint.
void require_private_parent(const std::string& dir) {
  struct stat st {};
  const std::string where = dir.empty() ? "." : dir;
  if (::stat(where.c_str(), &st) != 0) throw_os(errno, "stat " + where);
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    throw OsError(EPERM, "refusing an endpoint in " + where + ": any user may write to it");
  }
}

void prepare_parent(const std::string& path) {
  const std::string dir = files::dirname(path);
  if (!dir.empty() && !files::is_dir(dir)) {
    errno = 0;
    if (!files::make_dirs(dir, 0700)) {
      const int err = errno != 0 ? errno : ENOTDIR;
      // make_dirs stops at the first part of the path that is not a folder.
      const std::string why = err == EEXIST || err == ENOTDIR ? "a file, not a folder, stands on that path"
                                                              : std::generic_category().message(err);
      throw OsError(err, "cannot make the endpoint's folder " + dir + " (" + why +
                             "): give another endpoint path, or set TALVOREEN_MEMORY_SOCK");
    }
  }
  require_private_parent(dir);
}
Socket listen_unix(const std::string& path, int backlog) {
  Socket s = make_socket(AF_UNIX);
  const sockaddr_un addr = unix_address(path);
  // Linux gives the socket file the mode of the socket itself, so it is never open to others;
  // elsewhere the chmod below closes it before any connection can be made (before listen).
  ::fchmod(s.fd(), 0600);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw_os(errno, "bind " + path);
  }
  struct stat st {};
  const bool private_socket = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                              (st.st_mode & 077) == 0;
  if (!private_socket && ::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw_os(err, "chmod " + path);
  }
  if (::listen(s.fd(), backlog) != 0) throw_os(errno, "listen " + path);
  return s;
}

// Written under the ".tmp" name (created afresh, owner-only, never through a link) and renamed
// into place, so a reader never sees a partial file.
void write_rendezvous(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover of a failed write; unlink never follows a link
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_os(errno, "create " + tmp);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_os(err, "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_os(err, "close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_os(err, "rename " + tmp);
  }
}

Socket listen_loopback(const std::string& path, int backlog) {
  Socket s = make_socket(AF_INET);
  const sockaddr_in addr = loopback_address(0);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw_os(errno, "bind " + std::string(kLoopbackHost));
  }
  if (::listen(s.fd(), backlog) != 0) throw_os(errno, "listen");
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    throw_os(errno, "getsockname");
  }
  const int port = ntohs(bound.sin_port);
  const std::string token = new_token();
  put_token(_absolute_form(path), token);
  Json record = Json::object();
  record["port"] = port;
  record["token"] = token;
  write_rendezvous(path, json::render(record));
  return s;
}

Socket accept_one(const Socket& srv) {
  for (;;) {
#ifdef SOCK_CLOEXEC
    const int fd = ::accept4(srv.fd(), nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = ::accept(srv.fd(), nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) throw_os(errno, "accept");
  }
}

// Waits until the connection has bytes (or news of its end) or the deadline passes.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads the token line, at most kTokenLineMax bytes, all before `deadline`: the whole line gets one
// limit, so a client that trickles bytes is cut off as soon as one that sends none. Bytes are
// peeked and only those up to the newline taken, so the request behind the line stays unread.
// nullopt when the deadline passes or the connection fails.
std::optional<std::string> read_token_line(const Socket& conn,
                                           std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[kTokenLineMax];
  while (line.size() < kTokenLineMax) {
    if (!wait_readable(conn.fd(), deadline)) return std::nullopt;
    const ssize_t n =
        ::recv(conn.fd(), buf, kTokenLineMax - line.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // end of stream ends the line as well
    const size_t got = static_cast<size_t>(n);
    const auto* newline = static_cast<const char*>(std::memchr(buf, '\n', got));
    const size_t take = newline ? static_cast<size_t>(newline - buf) + 1 : got;
    const ssize_t taken = ::recv(conn.fd(), buf, take, MSG_DONTWAIT);
    if (taken != static_cast<ssize_t>(take)) return std::nullopt;
    line.append(buf, newline ? take - 1 : take);
    if (newline) break;
  }
  return line;
}

bool token_accepted(const Socket& conn, const std::optional<std::string>& key) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(kHandshakeTimeout));
  const std::optional<std::string> line = read_token_line(conn, deadline);
  if (!line) return false;
  // Looked up after the wait, so an endpoint cleaned up meanwhile admits nobody more.
  const std::optional<std::string> expected = expected_token(key);
  // Undecodable bytes would stand in the text as U+FFFD, which no hex token contains.
  if (!expected || !text::is_valid_utf8(*line)) return false;
  return digest::equal_constant_time(text::strip(*line), *expected);
}

std::optional<std::string> token_key(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  try {
    return _absolute_form(*path);
  } catch (const std::system_error&) {
    return std::nullopt;  // no current folder: no entry can be found for a relative path
  }
}
// Folds "." and ".." of an absolute path the way the rest of the system spells paths: one or
// three and more leading slashes become "/", exactly two stay.
std::string normalize_absolute(const std::string& path) {
  const size_t first = path.find_first_not_of('/');
  const size_t slashes = first == std::string::npos ? path.size() : first;
  const std::string prefix = (slashes == 2) ? "//" : "/";
  std::vector<std::string> parts;
  for (const std::string& part : text::split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return prefix + text::join(parts, "/");
}

}  // namespace

Listener listen(const std::string& path, int backlog) {
  prepare_parent(path);
  auto lock = own_endpoint_path(path);
  clear_endpoint_path(path);
  Socket s = use_unix_sockets() ? listen_unix(path, backlog) : listen_loopback(path, backlog);
  return Listener(std::move(s), std::move(lock));
}

std::optional<Pending> accept(const Listener& srv, const std::optional<std::string>& path,
                              std::optional<double> timeout) {
  Socket conn = accept_one(srv.socket());
  if (use_unix_sockets()) {
    if (!peer_is_same_user(conn.fd())) return std::nullopt;
    return Pending(std::move(conn), false, std::nullopt, timeout);
  }
  return Pending(std::move(conn), true, token_key(path), timeout);
}

std::optional<Socket> handshake(Pending pending) {
  Socket conn = std::move(pending.conn_);
  if (pending.needs_token_ && !token_accepted(conn, pending.key_)) return std::nullopt;
  if (pending.timeout_) conn.set_timeout(pending.timeout_);
  return conn;
}

void cleanup(const std::string& path) {
  try {
    drop_token(_absolute_form(path));
  } catch (const std::system_error&) {
  }
  // Only what an endpoint leaves behind is removed; a file someone put at the path stays.
  const Entry entry = entry_at(path).kind;
  if (entry == Entry::socket || entry == Entry::rendezvous) ::unlink(path.c_str());
  const std::string tmp = path + ".tmp";
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
}

std::vector<std::pair<std::string, std::string>> _server_tokens() {
  TokenTable& t = token_table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.entries;
}

std::string _absolute_form(const std::string& path) {
  if (!path.empty() && path[0] == '/') return normalize_absolute(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) throw_os(errno, "getcwd");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return normalize_absolute(cwd + "/" + path);
}

}  // namespace talvoreen::ipc
