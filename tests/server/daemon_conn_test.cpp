// One connection served in-process over a socket pair: the reply line, failures turned into error
// replies, and the cancel event of "ask" when the client hangs up.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "server/daemon_server.hpp"
#include "engine/engine_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using test_support::eventually;

// The client's end of a connection whose other end a handler serves on its own thread.
class Served {
 public:
  // `seconds` bounds each wait of the handler for the client's bytes, and of the client.
  Served(MemoryEngine& engine, Dispatch dispatch, double seconds = kConnTimeout) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = ipc::Socket(fds[0]);
    client_.set_timeout(std::max(10.0, seconds));
    handler_ = std::thread([&engine, dispatch = std::move(dispatch), fd = fds[1], seconds] {
      _handle_conn(ipc::Socket(fd), engine, dispatch, seconds);
    });
  }
  ~Served() { finish(); }
  ipc::Socket& client() { return client_; }
  std::string read_all() {
    std::string out;
    for (std::string c = client_.recv(65536); !c.empty(); c = client_.recv(65536)) out += c;
    return out;
  }
  // The reply line, read up to its line break.
  std::string read_line() {
    std::string out;
    while (!out.ends_with('\n')) {
      const std::string c = client_.recv(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  void finish() {
    if (handler_.joinable()) handler_.join();
  }

 private:
  ipc::Socket client_;
  std::thread handler_;
};

// A dispatch that, for "ask", waits up to `wait` for its cancel event and tells what it saw.
// `started` turns true once the request has been read and handed over.
Dispatch waiting_dispatch(std::chrono::milliseconds wait, std::atomic<int>* seen_cancel,
                          std::atomic<bool>* started = nullptr) {
  return [wait, seen_cancel, started](MemoryEngine&, const Request& req) {
    if (started != nullptr) *started = true;
    if (!req.cancel) return Json{{"cancel", nullptr}};
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!req.cancel->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *seen_cancel = req.cancel->load() ? 1 : 0;
    return Json{{"answer", "\xc3\xa9t\xc3\xa9"}, {"cancelled", req.cancel->load()}};
  };
}

class ConnTest : public ::testing::Test {
 protected:
  MemoryEngine engine_;
  std::atomic<int> seen_cancel_{-1};
};

TEST_F(ConnTest, AnAskWhoseClientHangsUpIsCancelled) {
  Served s(engine_, waiting_dispatch(std::chrono::seconds(10), &seen_cancel_));
  s.client().send_all("{\"op\": \"ask\", \"question\": \"q\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.client().close();
  s.finish();
  EXPECT_EQ(seen_cancel_, 1);
}

TEST_F(ConnTest, AnAskWhoseClientClosesOnlyItsSendingSideIsCancelled) {
  Served s(engine_, waiting_dispatch(std::chrono::seconds(10), &seen_cancel_));
  s.client().send_all("{\"op\": \"ask\"}\n");
  s.client().shutdown_write();
  const std::string reply = s.read_all();
  s.finish();
  EXPECT_EQ(seen_cancel_, 1);
  EXPECT_EQ(reply, "{\"answer\": \"\xc3\xa9t\xc3\xa9\", \"cancelled\": true}\n");
}

TEST_F(ConnTest, AClientThatWaitsGetsTheAnswerAndItsExtraBytesAreDropped) {
  std::atomic<bool> started{false};
  Served s(engine_, waiting_dispatch(std::chrono::milliseconds(300), &seen_cancel_, &started));
  s.client().send_all("{\"op\": \"ask\"}\n");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  s.client().send_all("more bytes the watcher reads and drops");
  const std::string reply = s.read_all();
  s.finish();
  EXPECT_EQ(seen_cancel_, 0);
  EXPECT_EQ(reply, "{\"answer\": \"\xc3\xa9t\xc3\xa9\", \"cancelled\": false}\n");
}

TEST_F(ConnTest, OnlyTheHandlerCanHandAnEventOver) {
  Served s(engine_, waiting_dispatch(std::chrono::milliseconds(0), &seen_cancel_));
  s.client().send_all("{\"op\": \"remember\", \"__cancel__\": true}\n");
  EXPECT_EQ(s.read_all(), "{\"cancel\": null}\n");
}

TEST_F(ConnTest, WhatADispatchThrowsBecomesTheErrorReply) {
  Served s(engine_, [](MemoryEngine&, const Request&) -> Json {
    throw std::runtime_error("disk full");
  });
  s.client().send_all("{\"op\": \"x\"}\n");
  EXPECT_EQ(s.read_all(), "{\"error\": \"disk full\"}\n");
}

// Before, such a reply was dropped and the client waited for nothing.
TEST_F(ConnTest, AReplyThatCannotBeEncodedBecomesAnErrorReply) {
  for (const std::string bad : {"\xff", "caf\xc3", "\xed\xa0\x80"}) {
    Served s(engine_, [bad](MemoryEngine&, const Request&) { return Json{{"text", bad}}; });
    s.client().send_all("{}\n");
    const std::optional<Json> reply = json::parse(s.read_all());
    ASSERT_TRUE(reply) << "a reply line";
    ASSERT_TRUE(reply->contains("error")) << reply->dump();
    EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("the reply could not be encoded"));
  }
}

// Clients read replies with strict JSON readers: a number that is not finite goes out as null.
TEST_F(ConnTest, NonFiniteNumbersReachTheClientAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  Served s(engine_, [inf](MemoryEngine&, const Request&) {
    return Json{{"entries", Json::array({Json{{"id", "a"}, {"score", std::nan("")}}})},
                {"x", Json::array({inf, -inf, 0.5})}};
  });
  s.client().send_all("{\"op\": \"search\"}\n");
  const std::string line = s.read_all();
  EXPECT_EQ(line, "{\"entries\": [{\"id\": \"a\", \"score\": null}], \"x\": [null, null, 0.5]}\n");
  EXPECT_NO_THROW(Json::parse(line));  // a reader that takes no NaN or Infinity
}

// A surrogate escape without its partner is valid JSON: the request is served, the half
// character read as U+FFFD.
TEST_F(ConnTest, ARequestWithALoneSurrogateEscapeIsServed) {
  Served s(engine_,
           [](MemoryEngine&, const Request& req) { return Json{{"got", req.body["text"]}}; });
  s.client().send_all("{\"op\": \"remember\", \"text\": \"cut \\ud83d\"}\n");
  EXPECT_EQ(s.read_all(), "{\"got\": \"cut \xef\xbf\xbd\"}\n");
}

// A request line of exactly `size` bytes: an object whose "pad" fills it out.
std::string request_of_size(size_t size) {
  const std::string open = "{\"op\": \"x\", \"pad\": \"", close = "\"}";
  return open + std::string(size - open.size() - close.size(), 'a') + close;
}

// The peer has received everything sent on `conn` so far.
bool peer_read_all(const ipc::Socket& conn) {
  int unread = -1;
  return ::ioctl(conn.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
}

// The cap is on the request line's own bytes, its line break not counted, wherever the pieces it
// arrives in end. Before, a line break in the piece that crossed the cap let a longer line in.
TEST_F(ConnTest, ARequestLineOverTheCapIsRefusedWhereverItsLineBreakFalls) {
  struct Case {
    size_t size;   // bytes of the line
    size_t first;  // bytes of it sent, and read by the handler, before the rest
    bool line_break;  // else the client closes its sending side after the line
    bool taken;
  };
  constexpr size_t kCap = kMaxRequestBytes;
  const Case cases[] = {
      {kCap, 0, true, true},
      {kCap, kCap, true, true},  // the line break comes once the handler holds the cap
      {kCap, 0, false, true},
      {kCap + 1, 0, true, false},
      {kCap + 1, kCap, true, false},
      {kCap + 1, 0, false, false},
      {kCap + 100, kCap - 100, true, false},  // its line break inside the piece that crosses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << c.first << " first, "
                                      << (c.line_break ? "a line break" : "closed"));
    // No wait of either end runs out on a loaded machine: the sends of megabytes and the pause
    // between the two pieces take what they take.
    Served s(engine_, [](MemoryEngine&, const Request& req) {
      return Json{{"pad", req.body["pad"].get_ref<const std::string&>().size()}};
    }, 600.0);
    const std::string line = request_of_size(c.size);
    s.client().send_all(line.substr(0, c.first));
    ASSERT_TRUE(eventually([&] { return peer_read_all(s.client()); }));
    s.client().send_all(line.substr(c.first) + (c.line_break ? "\n" : ""));
    if (!c.line_break) s.client().shutdown_write();
    const std::string reply = s.read_line();
    s.client().close();  // ends the handler's drain of a refused line at once
    if (c.taken) {
      EXPECT_EQ(reply, "{\"pad\": " + std::to_string(c.size - 22) + "}\n");
    } else {
      EXPECT_EQ(reply, "{\"error\": \"the request is longer than 4000000 bytes\"}\n");
    }
  }
}

TEST_F(ConnTest, TheDispatcherRunsForRealRequests) {
  Served s(engine_, route);
  s.client().send_all("{\"op\": \"nope\"}");
  s.client().shutdown_write();
  EXPECT_EQ(s.read_all(), "{\"error\": \"unknown op: nope\"}\n");
}

}  // namespace
}  // namespace talvoreen::daemon
