// The daemon client's framing over a connected socket pair: where a reply line ends, and that the
// time-out bounds a whole send and a whole read, however the peer trickles.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/daemon_client.hpp"
#include "platform/ipc.hpp"

namespace talvoreen::daemon_client {
namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = ipc::Socket(fds[0]);
    peer = ipc::Socket(fds[1]);
  }
  ipc::Socket ours;
  ipc::Socket peer;
};

bool timed_out(const std::function<void()>& step) {
  try {
    step();
  } catch (const ipc::OsError& e) {
    return e.code() == std::errc::timed_out;
  }
  return false;
}

TEST(DaemonClient, AReplyEndsAtItsLineEndTheLimitOrTheEndOfTheStream) {
  {
    Pair p;
    p.peer.send_all("{\"block\": \"x\"}\n");
    EXPECT_EQ(receive_line(p.ours, 10, 100), "{\"block\": \"x\"}\n") << "the peer stays open";
  }
  {
    Pair p;
    p.peer.send_all("{\"ok\": true}");
    p.peer.shutdown_write();
    EXPECT_EQ(receive_line(p.ours, 10, 100), "{\"ok\": true}");
  }
  {
    Pair p;
    p.peer.send_all(std::string(250, 'x'));
    // Pieces of 100: it stops at the first receive that reaches the limit.
    EXPECT_EQ(receive_line(p.ours, 10, 150, 100).size(), 200u);
  }
  {
    Pair p;
    p.peer.close();
    EXPECT_EQ(receive_line(p.ours, 10, 100), "");
  }
}

TEST(DaemonClient, ATricklingPeerCannotStretchTheReadBeyondItsTimeOut) {
  Pair p;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      if (::send(p.peer.fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Each byte comes well within the time-out; the whole read still ends.
  EXPECT_TRUE(timed_out([&] { receive_line(p.ours, 0.3, 1'000'000); }));
  stop = true;
  trickle.join();
}

TEST(DaemonClient, APeerThatNeverReadsCannotHoldASendBeyondItsTimeOut) {
  Pair p;
  const std::string big(8'000'000, 'q');
  EXPECT_TRUE(timed_out([&] { send_within(p.ours, big, 0.3); }));
  p.peer.close();
  try {
    send_within(p.ours, big, 5);
    ADD_FAILURE() << "a send to a closed peer must fail";
  } catch (const ipc::OsError& e) {
    EXPECT_NE(e.code(), std::errc::timed_out) << e.what();
  }
}

TEST(DaemonClient, NoEndpointIsAnOsError) {
  EXPECT_THROW(exchange("/nonexistent/dir/m.sock", "{}\n", 1, 100), ipc::OsError);
  EXPECT_THROW(send_only("/nonexistent/dir/m.sock", "{}\n", 1), ipc::OsError);
}

}  // namespace
}  // namespace talvoreen::daemon_client
