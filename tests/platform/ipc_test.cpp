/*
 * Drives the ipc endpoint layer from both ends, mostly inside one process: a test listens at a
 * path in its own temporary folder, connects as a client, then calls admit, which chains accept
 * and handshake, and checks the bytes or the OsError that come out. Connecting before admitting
 * works in one thread because the kernel queues the connection and the bytes sent on it. Endpoint
 * tests run once per transport, while LoopbackRoad and UnixSocketRoad pin one. The transport
 * choice and the token table outlive a test, so TempFolder resets them in TearDown.
 */
#include "platform/ipc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::ipc {

// GoogleTest finds this overload through the namespace of its argument, so it has to stand beside
// Transport and outside the unnamed namespace below.
void PrintTo(Transport t, std::ostream* os) {
  *os << (t == Transport::unix_socket ? "unix socket" : "loopback");
}

namespace {

namespace fs = std::filesystem;

using talvoreen::testing::ChildProcess;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// lstat describes the entry itself, so a link at the path does not pass for the file or socket it
// points to. A missing entry gives 0, which matches no file type.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// An empty chunk means end of stream, so the peer must shut down or close its sending side first.
// On a connection without a time-out this otherwise blocks; with one, the expired wait is thrown
// and the text gathered so far is lost.
std::string read_to_end(Socket& s) {
  std::string all;
  for (std::string chunk = s.recv(4096); !chunk.empty(); chunk = s.recv(4096)) all += chunk;
  return all;
}

// The server closed its end: end of stream, or a reset when it left bytes unread.
bool closed_by_server(Socket& s) {
  try {
    // A single received byte makes this false: a client that is turned away is expected to get
    // nothing at all.
    return read_to_end(s).empty();
  } catch (const OsError& e) {
    return e.code() == std::errc::connection_reset;
  }
}

// What a call raises: the OsError's kind and message; an empty kind when it raises none.
struct Raised {
  // A default error_code converts to false, which is how callers see that nothing was raised.
  std::error_code code;
  std::string message;
};
Raised raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const OsError& e) {
    return {e.code(), e.what()};
  }
  return {};
}
// Comparing two error_code values compares their categories too, so tests that use this also pin
// OsError to the generic category. A comparison with a bare std::errc, as in closed_by_server,
// would accept an equivalent system code as well.
std::error_code kind(std::errc e) { return std::make_error_code(e); }

int local_port(const Socket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order. For a socket bound to port 0, asking the kernel
  // after the bind is the way to learn which port it chose.
  return ntohs(addr.sin_port);
}
int local_port(const Listener& srv) { return local_port(srv.socket()); }

// What the daemon does with each connection: accept it, then admit it (on its own thread there).
std::optional<Socket> admit(const Listener& srv, const std::optional<std::string>& path,
                            std::optional<double> timeout = std::nullopt) {
  // Either step can end in nullopt: accept drops a peer of another user on the Unix road, and
  // handshake turns away a wrong token on the loopback road. Tests that need to tell the two apart
  // call them separately.
  auto pending = accept(srv, path, timeout);
  if (!pending) return std::nullopt;
  return handshake(std::move(*pending));
}

// A TCP client that sends exactly what a test tells it to.
Socket raw_loopback_client(int port) {
  // Goes around connect(), which presents the right token by itself on this road. The TCP
  // connection completes against the listen queue, so no accept has to be running yet.
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("raw connect failed");
  }
  return s;
}

sockaddr_in loopback_any_port() {
  // The port stays zero from the initialisation, which makes bind pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return addr;
}

// A port on which nothing listens (bound once, then released).
int free_port() {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // The number is read while s is still bound; s closes on return, and from then on a connection
  // to that port is refused.
  return local_port(s);
}

// A Unix socket bound at `path` by hand, as a server that takes no lock would.
Socket bind_raw_socket(const std::string& path) {
  Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind alone creates the socket file. Until listen is called on the socket a connection to it is
  // refused, so a test that wants a live server has to make that call itself.
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return s;
}

// A socket file whose server is gone: connecting to it is refused.
void make_stale_socket(const std::string& path) { bind_raw_socket(path); }

// The record is well formed, with 48 characters from the alphabet of a real token, so the dead
// port is the one thing wrong with it. A test that fails on it has therefore not stumbled over the
// parsing.
void make_stale_rendezvous(const std::string& path) {
  write_file(path, "{\"port\": " + std::to_string(free_port()) + ", \"token\": \"" +
                       std::string(48, 'a') + "\"}");
}

std::string token_of(const std::string& path) {
  for (const auto& [key, token] : _server_tokens()) {
    // Table keys are absolute paths, so a relative argument has to be made absolute before it can
    // match. A path without an entry, for instance after cleanup, gives an empty string.
    if (key == _absolute_form(path)) return token;
  }
  return {};
}

double socket_timeout(const Socket& s, int option) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  ::getsockopt(s.fd(), SOL_SOCKET, option, &tv, &len);
  // Seconds and microseconds are joined: 1 s and 500000 µs give 1.5. Zero is the kernel's way of
  // saying that the socket waits without limit.
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool close_on_exec(const Socket& s) { return (::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC) != 0; }

// Runs `body` in a forked child and returns its exit code (-1 when it did not exit).
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child neither removes the parent's temporary
  // folder nor prints a second test report. What the body changes, such as the user ID, ends with
  // the child.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a folder of its own; the endpoints it opens there are cleaned up after it.
class TempFolder : public ::testing::Test {
 protected:
  void TearDown() override {
    // An entry left behind would outlive its folder and become the earliest one, which admission
    // falls back on when it knows no path; later tests would then expect the wrong token. cleanup
    // takes entries out of the table during this walk, so the walk must not run over the live
    // container.
    for (const auto& [key, token] : _server_tokens()) {
      if (key.starts_with(dir_)) cleanup(key);
    }
    // Tests that derive straight from TempFolder choose no road and would otherwise inherit the
    // last one.
    set_transport(Transport::automatic);
  }
  std::string path(const std::string& name = "memory.sock") const { return dir_ + "/" + name; }

  // Declared before dir_, because members are initialised in order of declaration and dir_ reads
  // tmp_.
  const ScopedTempDir tmp_{"ipc_test"};
  const std::string dir_ = tmp_.path();
};

// The whole table runs over both roads: Unix sockets and the loopback road used on Windows.
class Endpoint : public TempFolder, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    set_transport(GetParam());
  }
  bool unix_mode() const { return GetParam() == Transport::unix_socket; }
};

INSTANTIATE_TEST_SUITE_P(Roads, Endpoint,
                         ::testing::Values(Transport::unix_socket, Transport::loopback),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the text from PrintTo, which has a space in it, would not
                           // do.
                           return info.param == Transport::unix_socket ? "UnixSocket" : "Loopback";
                         });

class LoopbackRoad : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    set_transport(Transport::loopback);
  }
};

class UnixSocketRoad : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    set_transport(Transport::unix_socket);
  }
};

// ---- connections ----

TEST_P(Endpoint, RequestAndReplyTravelWhole) {
  Listener srv = listen(path());
  Socket client = connect(path(), 5.0);
  // C3 A9 is one letter in UTF-8: text beyond ASCII has to arrive byte for byte.
  const std::string request = "{\"op\": \"retrieve\", \"query\": \"caf\xc3\xa9\"}\n";
  client.send_all(request);
  // Closes only the sending half. The server's read_to_end needs the end of the stream, while the
  // client still has a reply to read.
  client.shutdown_write();

  auto conn = admit(srv, path());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(read_to_end(*conn), request);
  conn->send_all("{\"ok\": true}\n");
  conn->close();
  EXPECT_EQ(read_to_end(client), "{\"ok\": true}\n");
}

TEST_P(Endpoint, EverySocketIsCloseOnExec) {
  Listener srv = listen(path());
  Socket client = connect(path(), 5.0);
  auto conn = admit(srv, path());
  ASSERT_TRUE(conn.has_value());
  // A descriptor that survived exec would stay open in the started program, and the peer would
  // then wait for an end of stream that does not come.
  EXPECT_TRUE(close_on_exec(srv.socket()));
  EXPECT_TRUE(close_on_exec(client));
  EXPECT_TRUE(close_on_exec(*conn));
}

TEST_P(Endpoint, TimeoutsStayOnTheConnections) {
  Listener srv = listen(path());
  Socket client = connect(path(), 1.5);
  EXPECT_DOUBLE_EQ(socket_timeout(client, SO_RCVTIMEO), 1.5);
  EXPECT_DOUBLE_EQ(socket_timeout(client, SO_SNDTIMEO), 1.5);

  // The server's time-out is its own: 2.0 here against the client's 1.5.
  auto timed = admit(srv, path(), 2.0);
  ASSERT_TRUE(timed.has_value());
  EXPECT_DOUBLE_EQ(socket_timeout(*timed, SO_RCVTIMEO), 2.0);

  // Without a timeout the connection blocks.
  Socket second = connect(path(), 1.5);
  auto blocking = admit(srv, path());
  ASSERT_TRUE(blocking.has_value());
  // Whatever limit the handshake sets for itself must not linger on the connection it hands over.
  EXPECT_EQ(socket_timeout(*blocking, SO_RCVTIMEO), 0.0);
  // A zero time-out waits only on a blocking descriptor; with O_NONBLOCK an idle recv would fail
  // at once.
  EXPECT_EQ(::fcntl(blocking->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_P(Endpoint, ExpiredWaitIsATimeout) {
  Listener srv = listen(path());
  Socket client = connect(path(), 0.2);
  auto conn = admit(srv, path());
  ASSERT_TRUE(conn.has_value());
  // The server is connected but silent. The wait has to raise, because an empty string would read
  // as the end of the stream.
  EXPECT_EQ(raised([&] { client.recv(16); }).code, kind(std::errc::timed_out));
}

TEST_P(Endpoint, ConnectGivesUpWhenTheServerQueueIsFull) {
  Listener srv = listen(path(), 1);
  std::vector<Socket> queued;
  bool timed_out = false;
  // How many connections fit beyond a queue length of 1 depends on the kernel and on the road, so
  // the loop connects until one attempt expires, with 64 as the bound. Nobody accepts, so those
  // that got in stay queued.
  for (int i = 0; i < 64 && !timed_out; ++i) {
    const Raised r = raised([&] { queued.push_back(connect(path(), 0.2)); });
    if (r.code) {
      EXPECT_EQ(r.code, kind(std::errc::timed_out)) << r.message;
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
}

TEST_P(Endpoint, WritingToAVanishedPeerIsAnErrorNotASignal) {
  Listener srv = listen(path());
  Socket client = connect(path(), 5.0);
  auto conn = admit(srv, path());
  ASSERT_TRUE(conn.has_value());
  conn->close();
  // The first sends after the close may still land in kernel buffers, so a single one need not
  // fail. A hundred blocks of 65536 bytes, about 6.5 MB, leave room for the error to appear. A
  // SIGPIPE would end the whole test program instead of throwing.
  const std::string block(1 << 16, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) client.send_all(block);
      },
      OsError);
}

// ---- listen ----

TEST_P(Endpoint, ListenCreatesMissingFoldersForItsUserOnly) {
  const std::string nested = path("a/b/memory.sock");
  Listener srv = listen(nested);
  EXPECT_EQ(mode_of(path("a")) & 0777, 0700u);
  EXPECT_EQ(mode_of(path("a/b")) & 0777, 0700u);
  const mode_t m = mode_of(nested);
  EXPECT_TRUE(unix_mode() ? S_ISSOCK(m) : S_ISREG(m));
  // Connecting to a Unix socket takes write permission on its file, and learning the loopback
  // token takes read permission, so 0600 shuts other users out on both roads.
  EXPECT_EQ(m & 0777, 0600u);
  Socket client = connect(nested, 5.0);
  EXPECT_TRUE(admit(srv, nested).has_value());
}

TEST_P(Endpoint, ListenOnABareNameUsesTheCurrentFolder) {
  // The current folder belongs to the whole process, so it has to be put back for the tests that
  // follow.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  {
    Listener srv = listen("memory.sock");
    Socket client = connect("memory.sock", 5.0);
    EXPECT_TRUE(admit(srv, "memory.sock").has_value());
    EXPECT_TRUE(fs::exists(fs::symlink_status(path())));
    // The relative name still has to resolve to the same file, so this runs before the folder is
    // changed back.
    cleanup("memory.sock");
  }
  fs::current_path(before);
  // Only the lock file is left: it is never removed, so no two servers can lock two files.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"memory.sock.lock"});
}

TEST_P(Endpoint, ListenReplacesAStaleEndpoint) {
  struct Fixture {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // The table runs on both roads, so each also has to clear away what the other one leaves: a
  // rendezvous file where a socket should go, and the reverse.
  const std::vector<Fixture> fixtures = {
      {"stale socket", make_stale_socket},
      {"stale rendezvous file", make_stale_rendezvous},
      {"stale rendezvous file and a left-over temporary file",
       [](const std::string& p) {
         make_stale_rendezvous(p);
         write_file(p + ".tmp", "{\"port\": 1");
       }},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    // The distance from the first element is the row's index, so the rows get s0, s1 and s2 and
    // never meet each other's leftovers or lock.
    const std::string p = path(std::string("s") + std::to_string(&f - fixtures.data()));
    f.make(p);
    Listener srv = listen(p);
    Socket client = connect(p, 5.0);
    auto conn = admit(srv, p);
    ASSERT_TRUE(conn.has_value());
    if (!unix_mode()) {
      EXPECT_FALSE(fs::exists(p + ".tmp"));
    }
  }
}

TEST_P(Endpoint, ListenReplacesOnlyWhatAnEndpointLeaves) {
  struct Fixture {
    const char* name;
    std::function<void(const std::string&)> make;
    // On the loopback road a regular file of ours that does not read as a rendezvous record is
    // one that was torn or emptied, and would otherwise block every later start.
    bool stale_on_loopback;
  };
  const std::string target = path("notes.txt");
  write_file(target, "my notes");
  const auto file_with = [](std::string content) {
    // content is captured by value because the returned function runs long after file_with has
    // ended.
    return [content](const std::string& p) { write_file(p, content); };
  };
  std::vector<Fixture> fixtures = {
      {"ordinary file", file_with("my notes"), true},
      {"empty file", file_with(""), true},
      {"torn record", file_with("{\"port\": 4"), true},
      {"record without a port", file_with("{\"port\": 0, \"token\": \"x\"}"), true},
      {"invalid UTF-8", file_with("{\"port\": 4242, \"token\": \"\xff\"}"), true},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, false},
      {"symbolic link to a file", [&](const std::string& p) { fs::create_symlink(target, p); },
       false},
      {"symbolic link to a torn record",
       [&](const std::string& p) {
         write_file(path("torn.json"), "{\"port\": 4");
         fs::create_symlink(path("torn.json"), p);
       },
       false},
      {"symbolic link to a stale socket",
       [&](const std::string& p) {
         make_stale_socket(path("other.sock"));
         fs::create_symlink(path("other.sock"), p);
       },
       false},
  };
  if (::geteuid() == 0) {
    // Giving a file to another user takes root, so the row joins only then. Its text equals that
    // of the torn record above, which leaves the owner as the single reason to refuse it on the
    // loopback road.
    fixtures.push_back({"another user's torn record",
                        [](const std::string& p) {
                          write_file(p, "{\"port\": 4");
                          ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
                        },
                        false});
  }
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string p = path(std::string("e") + std::to_string(&f - fixtures.data()));
    f.make(p);
    // On the Unix road the same rows must be refused: there, a file that does not read as a record
    // counts as somebody's data.
    if (!unix_mode() && f.stale_on_loopback) {
      Listener srv = listen(p);
      // The unusable text has given way to a new record.
      EXPECT_TRUE(_read_rendezvous(p).has_value());
      Socket client = connect(p, 5.0);
      EXPECT_TRUE(admit(srv, p).has_value());
      continue;
    }
    // Type and content are taken from the entry itself without following links. For a link the
    // content stays empty here, and the checks after the loop show that two of the targets were
    // not written through.
    const auto before = fs::symlink_status(p).type();
    const std::string content = fs::is_regular_file(fs::symlink_status(p)) ? read_file(p) : "";
    EXPECT_EQ(raised([&] { listen(p); }).code, kind(std::errc::file_exists));
    EXPECT_EQ(fs::symlink_status(p).type(), before);
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(p)) ? read_file(p) : "", content);
  }
  EXPECT_EQ(read_file(target), "my notes");
  EXPECT_EQ(read_file(path("torn.json")), "{\"port\": 4");
}

// The lock beside the endpoint is the server's own file: a link or a FIFO in its place stops the
// start with a plain reason, and is neither written through nor waited on.
TEST_P(Endpoint, ALinkOrAFifoAtTheLockIsRefusedAndLeftAsItIs) {
  const std::string lock = path() + ".lock";
  for (const talvoreen::testing::Planted kind : talvoreen::testing::kPlantedKinds) {
    SCOPED_TRACE(talvoreen::testing::planted_name(kind));
    talvoreen::testing::plant(kind, lock);
    // Opening a FIFO can wait for somebody at its other end; a listen that did so would hang here
    // instead of raising.
    const Raised r = raised([&] { listen(path()); });
    EXPECT_TRUE(r.code) << "the server started on a lock that is not its own file";
    // The message has to name the lock, since that is the entry the user must remove before a
    // server can start.
    EXPECT_NE(r.message.find(lock), std::string::npos) << r.message;
    talvoreen::testing::expect_planted_intact(kind, lock);
  }
  std::filesystem::remove(lock);
  Listener srv = listen(path());  // the path is free once the thing is gone
}

TEST_P(Endpoint, ListenRefusesALiveEndpoint) {
  Listener first = listen(path());
  // Both attempts come from one process, so the lock has to conflict between two opens of the same
  // process, which per-process record locks would not do.
  EXPECT_EQ(raised([&] { listen(path()); }).code, kind(std::errc::address_in_use));
  // Turned away by the lock alone: the first server got no probe connection and still serves.
  Socket client = connect(path(), 5.0);
  client.send_all("hello");
  client.shutdown_write();
  // The queue is served in order. Had the failed listen probed the endpoint, that probe would come
  // out here first and read as empty instead of "hello".
  auto conn = admit(first, path());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(read_to_end(*conn), "hello");
}

TEST_P(Endpoint, ListenRefusesALiveServerThatHoldsNoLock) {
  Socket raw;
  if (unix_mode()) {
    raw = bind_raw_socket(path());
  } else {
    raw = Socket(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in addr = loopback_any_port();
    ASSERT_EQ(::bind(raw.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    write_file(path(), "{\"port\": " + std::to_string(local_port(raw)) + ", \"token\": \"t\"}");
  }
  // This call makes the endpoint live; with bind alone the connection would be refused and the
  // path taken over as stale. Nobody accepts or answers on raw, so getting a connection has to be
  // proof enough.
  ASSERT_EQ(::listen(raw.fd(), 4), 0);
  EXPECT_EQ(raised([&] { listen(path()); }).code, kind(std::errc::address_in_use));
  EXPECT_TRUE(fs::exists(fs::symlink_status(path())));
}

TEST_P(Endpoint, ThePathIsFreeAgainOnceItsServerIsGone) {
  { Listener first = listen(path()); }
  // No cleanup comes in between: the end of the first Listener must be enough to release the lock.
  Listener second = listen(path());
  Socket client = connect(path(), 5.0);
  EXPECT_TRUE(admit(second, path()).has_value());
}

// A pipe whose ends close with the object; children close the ends they do not use.
struct Pipe {
  // -1 marks an end that is already closed.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  // The comma expression closes the end and then yields -1, so a second call and the destructor do
  // nothing. Closing the same number twice could hit a descriptor opened since.
  void close_read() { r = (r >= 0 ? ::close(r), -1 : -1); }
  void close_write() { w = (w >= 0 ? ::close(w), -1 : -1); }
  char read_one() const {
    char c = 0;
    // A zero character stands for end of file or an error. End of file comes only once the write
    // end is closed in every process that holds it, which is why parent and children drop the ends
    // they do not use.
    return ::read(r, &c, 1) == 1 ? c : '\0';
  }
  // GCC can warn about an ignored write result even under a cast to void; the negation uses the
  // value first.
  void write_one(char c) const { (void)!::write(w, &c, 1); }
};

TEST_P(Endpoint, AKilledServerLeavesThePathToTheNext) {
  Pipe ready;
  ChildProcess owner([&] {
    ready.close_read();
    Listener srv = listen(path());
    ready.write_one('L');
    // Keeps the Listener alive until SIGKILL, which runs no destructor, so whatever the server had
    // on disk stays there.
    for (;;) ::pause();
    return 0;
  });
  // With the parent's copy closed, a child that dies before reporting gives end of file below
  // instead of an endless wait.
  ready.close_write();
  ASSERT_EQ(ready.read_one(), 'L');
  EXPECT_EQ(raised([&] { listen(path()); }).code, kind(std::errc::address_in_use));

  owner.kill(SIGKILL);
  // The lock and the socket are released when the process ends, not when kill returns, so the next
  // listen has to wait for that.
  owner.wait();
  Listener next = listen(path());
  Socket client = connect(path(), 5.0);
  EXPECT_TRUE(admit(next, path()).has_value());
}

TEST_P(Endpoint, ServersStartedAtOnceLeaveExactlyOneListening) {
  constexpr int kRounds = 8;
  constexpr int kServers = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string p = path("race" + std::to_string(round) + ".sock");
    Pipe start;
    Pipe report;
    std::vector<ChildProcess> servers;
    servers.reserve(kServers);
    for (int i = 0; i < kServers; ++i) {
      servers.emplace_back([&] {
        // Each child inherits the write end of start. One that kept it would hold back the end of
        // file that it and its siblings wait for.
        start.close_write();
        report.close_read();
        start.read_one();  // end of file once the parent lets every server go at once
        std::optional<Listener> srv;
        // 'L' is listening and 'U' is address in use. 'E' remains for an OsError of another kind,
        // so an unexpected failure shows up in the verdicts.
        char verdict = 'E';
        try {
          srv.emplace(listen(p));
          verdict = 'L';
        } catch (const OsError& e) {
          if (e.code() == std::errc::address_in_use) verdict = 'U';
        }
        report.write_one(verdict);
        if (!srv) return 0;
        // The one that reported listening must be the one that clients reach.
        auto conn = admit(*srv, p, 5.0);
        if (conn) conn->send_all("served\n");
        return 0;
      });
    }
    // Closing the last write end releases all the waiting children at once, where single bytes
    // would start them one after another.
    start.close_write();
    // Afterwards a child that dies without a verdict gives a zero character rather than blocking
    // the loop below.
    report.close_write();
    std::string verdicts;
    for (int i = 0; i < kServers; ++i) verdicts += report.read_one();
    // The verdicts arrive in an order left to chance; sorted, "UULUUU" becomes "LUUUUU", the one
    // accepted outcome.
    std::sort(verdicts.begin(), verdicts.end());
    // More than one listening server would wait for a client forever: they are killed instead.
    ASSERT_EQ(verdicts, "L" + std::string(kServers - 1, 'U'));

    Socket client = connect(p, 5.0);
    EXPECT_EQ(read_to_end(client), "served\n");
    for (ChildProcess& server : servers) EXPECT_EQ(server.exit_code(), 0);
  }
}

TEST_P(Endpoint, ListenRefusesAFolderAnyoneMayWriteTo) {
  struct Case {
    mode_t mode;
    bool allowed;
  };
  // The sticky bit in 01777 lets users create entries but not remove or rename those of others, so
  // such a folder is accepted where plain 0777 is not. Write access for the group alone is
  // accepted too.
  for (const Case c : {Case{0777, false}, Case{01777, true}, Case{0770, true}, Case{0755, true}}) {
    SCOPED_TRACE(c.mode);
    // The mode is written in decimal, so 0777 gives the folder name m511.
    const std::string folder = path("m" + std::to_string(c.mode));
    // The mode is set by a separate chmod, because the umask would strip bits from one given at
    // creation.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), c.mode);
    const std::string p = folder + "/memory.sock";
    if (c.allowed) {
      EXPECT_NO_THROW(listen(p));
      cleanup(p);
    } else {
      EXPECT_EQ(raised([&] { listen(p); }).code, kind(std::errc::operation_not_permitted));
      // The refusal must come before anything is put in the folder.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    }
  }
}

TEST_F(UnixSocketRoad, PathTooLongFailsListenAndConnect) {
  // The name alone has 120 characters, more than the 108 bytes of a Linux socket address. A path
  // cut to fit would name a different file, so it has to be an error.
  const std::string p = path(std::string(120, 'x'));
  EXPECT_EQ(raised([&] { listen(p); }).code, kind(std::errc::filename_too_long));
  EXPECT_THROW(connect(p, 1.0), OsError);
}

// ---- connect ----

TEST_P(Endpoint, ConnectWithoutAnEndpointIsNotFound) {
  const std::string p = path("nothing-here.sock");
  const Raised r = raised([&] { connect(p, 1.0); });
  EXPECT_EQ(r.code, kind(std::errc::no_such_file_or_directory));
  if (!unix_mode()) {
    EXPECT_EQ(r.message, "no rendezvous file at " + p);
  }
}

TEST_P(Endpoint, ConnectToADeadServerIsRefused) {
  if (unix_mode()) {
    make_stale_socket(path());
  } else {
    make_stale_rendezvous(path());
  }
  // Something is at the path but nobody answers, and the caller can tell that from an endpoint
  // that does not exist.
  EXPECT_EQ(raised([&] { connect(path(), 1.0); }).code, kind(std::errc::connection_refused));
}

TEST_F(LoopbackRoad, ConnectRejectsUnusableRendezvousFiles) {
  // A port that is present can still be unusable: 70000 is above 65535 and, cut to 16 bits, would
  // turn into 4464 and reach an unrelated service.
  const std::vector<std::string> contents = {
      "{\"token\": \"abc\"}",
      "{\"port\": 0, \"token\": \"abc\"}",
      "{\"port\": null, \"token\": \"abc\"}",
      "{\"port\": \"eighty\", \"token\": \"abc\"}",
      "{\"port\": 70000, \"token\": \"abc\"}",
      "{\"port\": -1, \"token\": \"abc\"}",
      "not json",
      "[8080, \"abc\"]",
      "",
  };
  // The message names the path exactly as given, relative or not.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    write_file("memory.sock", content);
    const Raised r = raised([] { connect("./memory.sock", 1.0); });
    // A file that yields no usable port is reported just like a missing one, so clients have a
    // single case for no server here.
    EXPECT_EQ(r.code, kind(std::errc::no_such_file_or_directory));
    EXPECT_EQ(r.message, "no rendezvous file at ./memory.sock");
  }
  fs::current_path(before);
}

// ---- the loopback handshake ----

TEST_F(LoopbackRoad, RendezvousFileNamesPortAndToken) {
  auto srv = std::make_optional(listen(path()));
  // The match results hold iterators into this string, so it has to stay alive and unchanged until
  // the last use of m.
  const std::string text = read_file(path());
  // Fixes the exact form: the order of the fields, single blanks, and 48 lower-case hex digits,
  // which stand for 24 bytes.
  const std::regex form(R"re(\{"port": (\d+), "token": "([0-9a-f]{48})"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  EXPECT_EQ(std::stoi(m[1]), local_port(*srv));
  EXPECT_EQ(mode_of(path()) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_EQ(token_of(path()), m[2].str());
  EXPECT_EQ(_read_rendezvous(path()), (Rendezvous{local_port(*srv), m[2].str()}));

  // The next server at the path issues a new token under the same key.
  cleanup(path());
  // A living listener keeps a second listen off its path, so the first one has to end here.
  srv.reset();
  Listener again = listen(path());
  EXPECT_NE(token_of(path()), m[2].str());
}

TEST_F(LoopbackRoad, TokenTableKeysAreAbsolute) {
  fs::create_directory(path("sub"));
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  Listener srv = listen("sub/../memory.sock");
  // Restored before the checks: the key was made absolute when listen ran and must not depend on
  // the folder that is current later.
  fs::current_path(before);
  ASSERT_FALSE(_server_tokens().empty());
  // The current folder is reported with its links resolved, so the expected prefix needs canonical
  // as well. The newest entry is at the back.
  EXPECT_EQ(_server_tokens().back().first, fs::canonical(dir_).string() + "/memory.sock");
  Socket client = connect(path(), 5.0);
  EXPECT_TRUE(admit(srv, path()).has_value());
}

struct LineCase {
  const char* name;
  std::function<std::string(const std::string& token)> bytes;  // what the client sends
  bool close_after;                                              // then shut its sending side
  bool accepted;
  std::string left_over;  // what the accepted connection still holds
};
// LineCase lives in the unnamed namespace, so its printer can stand there with it.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class TokenLine : public LoopbackRoad, public ::testing::WithParamInterface<LineCase> {};

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// In the last row the token has 48 characters, so 256 - 48 = 208 blanks go first and the token
// ends exactly at byte 256; the handshake must match it without a newline and leave "tail\n" for
// the caller. OneLetterChanged picks "b" when the token starts with "a", so that the text really
// differs.
const std::vector<LineCase> kLineCases = {
    {"Plain", [](const std::string& t) { return t + "\n"; }, true, true, ""},
    {"CarriageReturn", [](const std::string& t) { return t + "\r\n"; }, true, true, ""},
    {"BlanksAround", [](const std::string& t) { return " \t" + t + "  \n"; }, true, true, ""},
    {"RequestInTheSamePacket",
     [](const std::string& t) { return t + "\n{\"op\": \"stats\"}\nmore"; }, true, true,
     "{\"op\": \"stats\"}\nmore"},
    {"EndOfStreamInsteadOfNewline", [](const std::string& t) { return t; }, true, true, ""},
    {"OneLetterChanged",
     [](const std::string& t) { return (t[0] == 'a' ? "b" : "a") + t.substr(1) + "\n"; }, true,
     false, ""},
    {"UpperCase", [](const std::string& t) { return upper(t) + "\n"; }, true, false, ""},
    {"Empty", [](const std::string&) { return std::string("\n"); }, true, false, ""},
    {"NothingAtAll", [](const std::string&) { return std::string(); }, true, false, ""},
    {"InvalidUtf8", [](const std::string& t) { return "\xff" + t + "\n"; }, true, false, ""},
    {"ThreeHundredBytes", [](const std::string&) { return std::string(300, 'a'); }, true, false,
     ""},
    // Exactly 256 bytes are read: padding plus the token fill them, the rest stays unread.
    {"CapReachedAtTheToken",
     [](const std::string& t) { return std::string(256 - t.size(), ' ') + t + "tail\n"; }, true,
     true, "tail\n"},
};

TEST_P(TokenLine, HandshakeAsSpecified) {
  const LineCase& c = GetParam();
  Listener srv = listen(path());
  Socket client = raw_loopback_client(local_port(srv));
  client.send_all(c.bytes(token_of(path())));
  // Rows without a newline need the end of the stream to finish their line, and read_to_end below
  // needs it to return.
  if (c.close_after) client.shutdown_write();

  auto conn = admit(srv, path());
  ASSERT_EQ(conn.has_value(), c.accepted);
  if (conn) {
    EXPECT_EQ(read_to_end(*conn), c.left_over);
  } else {
    // ThreeHundredBytes leaves 300 - 256 = 44 bytes unread, so its client may see a reset instead
    // of a plain end; the helper takes both.
    EXPECT_TRUE(closed_by_server(client));
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, TokenLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopbackRoad, SlowClientsAreAdmittedOffTheAcceptLoopWithinOneDeadline) {
  Listener srv = listen(path());
  const std::string token_line = token_of(path()) + "\n";
  Socket silent = raw_loopback_client(local_port(srv));
  Socket trickling = raw_loopback_client(local_port(srv));
  // Both calls return although neither client has sent a byte: waiting for the token is left to
  // handshake, so a slow client cannot hold up accept.
  auto silent_pending = accept(srv, path());
  auto trickling_pending = accept(srv, path());
  ASSERT_TRUE(silent_pending.has_value());
  ASSERT_TRUE(trickling_pending.has_value());

  // The right token line, one byte every 150 ms: each byte comes well inside 5 s of the last, the
  // whole line well after 5 s. Only a limit on the whole handshake turns it away.
  std::thread trickle([&] {
    // 48 characters and the newline make 49 bytes, so the line takes about 7.35 s.
    for (const char c : token_line) {
      try {
        trickling.send_all(std::string(1, c));
      } catch (const OsError&) {
        return;  // turned away
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  std::atomic<int> finished{0};
  std::optional<Socket> silent_admitted;
  std::optional<Socket> trickling_admitted;
  std::thread silent_thread([&] {
    silent_admitted = handshake(std::move(*silent_pending));
    ++finished;
  });
  std::thread trickling_thread([&] {
    trickling_admitted = handshake(std::move(*trickling_pending));
    ++finished;
  });

  // Meanwhile the accept loop goes on: the next client is taken and admitted at once.
  Socket next = connect(path(), 30.0);
  next.send_all("after the slow ones");
  next.shutdown_write();
  auto conn = admit(srv, path());
  // Zero shows that the new client was admitted while both slow handshakes were still running, not
  // after they had given up. These checks are EXPECT rather than ASSERT because leaving the test
  // before the joins would destroy running threads and end the program.
  EXPECT_EQ(finished.load(), 0);
  EXPECT_TRUE(conn.has_value());
  if (conn) {
    EXPECT_EQ(read_to_end(*conn), "after the slow ones");
  }

  // The two optionals are plain variables written by these threads, so they may be read only after
  // the joins.
  silent_thread.join();
  trickling_thread.join();
  trickle.join();
  EXPECT_FALSE(silent_admitted.has_value());
  EXPECT_FALSE(trickling_admitted.has_value());
  // The silent client has no time-out of its own, so this read would block if its connection were
  // still open.
  EXPECT_TRUE(closed_by_server(silent));
}

TEST_F(LoopbackRoad, ExpectedTokenFollowsThePathOrTheEarliestEntry) {
  Listener srv_a = listen(path("a.sock"));
  Listener srv_b = listen(path("b.sock"));
  const std::string token_a = token_of(path("a.sock"));
  const std::string token_b = token_of(path("b.sock"));

  struct Case {
    const char* name;
    std::optional<std::string> accept_path;
    std::string sent;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"own path, own token", path("b.sock"), token_b, true},
      {"own path, the other token", path("b.sock"), token_a, false},
      {"no path: earliest entry", std::nullopt, token_a, true},
      {"no path: not the latest", std::nullopt, token_b, false},
      {"empty path: earliest entry", std::string(), token_a, true},
      {"unknown path: earliest entry", path("c.sock"), token_a, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row connects to b's port, even those that expect a's token: the path given to admit
    // decides, not the listener.
    Socket client = raw_loopback_client(local_port(srv_b));
    client.send_all(c.sent + "\n");
    EXPECT_EQ(admit(srv_b, c.accept_path).has_value(), c.accepted);
  }

  // Once a's entry is gone the earliest is b; with an empty table nobody gets in.
  cleanup(path("a.sock"));
  Socket client_b = raw_loopback_client(local_port(srv_b));
  client_b.send_all(token_b + "\n");
  EXPECT_TRUE(admit(srv_b, std::nullopt).has_value());
  cleanup(path("b.sock"));
  // srv_b still listens and the TCP connection succeeds. Only the table entry is gone, so even the
  // token that was right a moment ago is refused.
  Socket late = raw_loopback_client(local_port(srv_b));
  late.send_all(token_b + "\n");
  EXPECT_FALSE(admit(srv_b, path("b.sock")).has_value());
}

TEST_F(LoopbackRoad, TokenTableStaysWholeUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The four threads
    // use 80 different paths, t0-0 to t3-19, so the table is what they share and no lock is
    // contested.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string p = path("t" + std::to_string(t) + "-" + std::to_string(i));
        Listener srv = listen(p);
        // A lookup must find the thread's own entry whole while others are being added and removed
        // around it.
        EXPECT_EQ(token_of(p).size(), 48u);
        cleanup(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& [key, token] : _server_tokens()) EXPECT_FALSE(key.starts_with(dir_)) << key;
}

// ---- exists and cleanup ----

TEST_P(Endpoint, ExistsTellsWhetherAServerIsThere) {
  EXPECT_FALSE(exists(path()));

  // A dead server's entry: a socket file counts (no probe), a rendezvous file does not.
  if (unix_mode()) {
    make_stale_socket(path("dead.sock"));
    EXPECT_TRUE(exists(path("dead.sock")));
  } else {
    make_stale_rendezvous(path("dead.sock"));
    EXPECT_FALSE(exists(path("dead.sock")));
  }

  Listener srv = listen(path());
  // Nobody is accepting at this moment, so on the loopback road the probe must return without
  // waiting to be admitted. Its connection stays in the queue for the admit below.
  EXPECT_TRUE(exists(path()));
  if (!unix_mode()) {
    // The probe is a full connection with the token: the server hands it over, then it ends.
    auto probe = admit(srv, path(), 2.0);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(read_to_end(*probe), "");
  }
}

TEST_P(Endpoint, CleanupRemovesTheEndpointAndForgetsItsToken) {
  cleanup(path("never-used.sock"));  // nothing there: nothing happens

  Listener srv = listen(path());
  // Plants the left-over of an unfinished write; unlike in the listen test, it must be gone on
  // both roads.
  write_file(path() + ".tmp", "partial");
  cleanup(path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_EQ(token_of(path()), "");
  cleanup(path());  // twice in a row is fine

  // srv is still open, but without the entry at the path no client finds it.
  EXPECT_EQ(raised([&] { connect(path(), 1.0); }).code,
            kind(std::errc::no_such_file_or_directory));
}

TEST_P(Endpoint, CleanupLeavesAFileThatIsNoEndpoint) {
  // Stricter than listen: on the loopback road a listen would replace such a file, while cleanup
  // leaves it alone.
  write_file(path(), "someone's notes");
  cleanup(path());
  EXPECT_EQ(read_file(path()), "someone's notes");
}

// ---- the endpoint serves its own user only ----

TEST_F(UnixSocketRoad, PeersOfAnotherUserAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Listener srv = listen(path());
  // Open the door on purpose, so only the peer checks stand in the way.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path().c_str(), 0666);

  // The other user's client finds a server of another user and refuses it; the server, on its
  // side, drops the connection.
  const int code = run_in_child([&] {
    // The exit codes keep the outcomes apart: 2 when the user could not be changed, 1 when connect
    // ended in any other way, 0 for the expected refusal. setuid runs in the child because root
    // could not be regained afterwards.
    if (::setuid(65534) != 0) return 2;
    return raised([&] { connect(path(), 2.0); }).code == kind(std::errc::permission_denied) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // The child's connection is still queued although the child has ended. Taking it here also
  // clears the queue, so the admit below gets the user's own client.
  EXPECT_FALSE(accept(srv, path(), 1.0).has_value());

  Socket own = connect(path(), 2.0);
  EXPECT_TRUE(admit(srv, path(), 1.0).has_value());
}

// ---- reading a rendezvous file ----

TEST_F(TempFolder, ReadRendezvousTable) {
  struct Case {
    std::string content;
    std::optional<Rendezvous> expected;
  };
  // The port is converted loosely to a whole number: "4242" and 4242.9 both give 4242 and true
  // gives 1, while 0.5 is cut to 0, which counts as no port. A missing, null or false token
  // becomes empty, and other values turn into text, such as 17 into "17".
  const std::vector<Case> cases = {
      {R"({"port": 4242, "token": "abc"})", Rendezvous{4242, "abc"}},
      {R"({"token": "abc", "port": 4242})", Rendezvous{4242, "abc"}},
      {R"({"port": "4242", "token": "abc"})", Rendezvous{4242, "abc"}},
      {R"({"port": 4242.9, "token": "abc"})", Rendezvous{4242, "abc"}},
      {R"({"port": true, "token": "abc"})", Rendezvous{1, "abc"}},
      {R"({"port": 4242})", Rendezvous{4242, ""}},
      {R"({"port": 4242, "token": null})", Rendezvous{4242, ""}},
      {R"({"port": 4242, "token": false})", Rendezvous{4242, ""}},
      {R"({"port": 4242, "token": 17})", Rendezvous{4242, "17"}},
      {R"({"port": 4242, "token": true})", Rendezvous{4242, "True"}},
      // A list or map can never be an issued token: its JSON form stands in for it.
      {R"({"port": 4242, "token": ["a", 1]})", Rendezvous{4242, R"(["a", 1])"}},
      {R"( {"port": 4242, "token": "abc"} )" "\n", Rendezvous{4242, "abc"}},
      {R"({"port": 0, "token": "abc"})", std::nullopt},
      {R"({"port": "0", "token": "abc"})", std::nullopt},
      {R"({"port": 0.5, "token": "abc"})", std::nullopt},
      {R"({"port": null, "token": "abc"})", std::nullopt},
      {R"({"port": false, "token": "abc"})", std::nullopt},
      {R"({"port": "", "token": "abc"})", std::nullopt},
      {R"({"port": [], "token": "abc"})", std::nullopt},
      {R"({"port": [1], "token": "abc"})", std::nullopt},
      {R"({"port": "42a", "token": "abc"})", std::nullopt},
      {R"({"token": "abc"})", std::nullopt},
      {R"([4242, "abc"])", std::nullopt},
      {"{\"port\": 4242, \"token\": \"\xff\"}", std::nullopt},
      {"{\"port\": 4242,", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path("r.json"), c.content);
    EXPECT_EQ(_read_rendezvous(path("r.json")), c.expected);
  }
  // A missing file and a folder give the same nullopt as bad content, without an exception.
  EXPECT_EQ(_read_rendezvous(path("missing.json")), std::nullopt);
  EXPECT_EQ(_read_rendezvous(dir_), std::nullopt);  // a folder
}

TEST(AbsoluteForm, FoldsDotsWithoutResolvingLinks) {
  const std::string cwd = fs::current_path().string();
  // Folding works on the text alone, so /a/./b/../c gives /a/c even where b is a link to somewhere
  // else. Exactly two leading slashes are kept, as POSIX gives them a meaning of their own, while
  // three fold to one, and ".." at the root stays there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/memory.sock", "/a/b/memory.sock"},
      {"/a/./b/../c", "/a/c"},
      {"/a//b/", "/a/b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"//x/y", "//x/y"},
      {"///x", "/x"},
      {"memory.sock", cwd + "/memory.sock"},
      {"x/../y", cwd + "/y"},
      {"", cwd},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_absolute_form(in), out) << in;
}

}  // namespace
}  // namespace talvoreen::ipc
