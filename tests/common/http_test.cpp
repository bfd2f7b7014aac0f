/*
 * Runs the HTTP client against real servers on loopback ports and checks what each call reports
 * back: success, status, body, error text, and the time-out and cancel flags. A test registers its
 * handlers on a server, starts it, makes calls from the test thread and compares the response with
 * what the handlers sent or recorded. Handlers run on the server's threads, so what they share
 * with the test is atomic or under a lock. Stalling handlers tie their wait to the server's
 * shutdown, which lets a test end early without sitting out the stall. The download tests share a
 * fixture with one payload behind two redirects and a destination in a temporary directory.
 */
#include "common/http.hpp"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback server on a port the system picks, running until the test ends. Handlers that
// stall wait on `released` so the server can always shut down.
class TestServer {
 public:
  TestServer() {
    // Binding here rather than in start() fixes the port early, so url() is valid before the
    // server accepts anything.
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
  }
  ~TestServer() {
    // Set before stop(): the accept loop's thread cannot finish while a handler still stalls, so
    // without this the join below would wait out the whole stall.
    released = true;
    server.stop();
    // Not joinable when start() was never called; destroying a joinable thread would end the
    // process.
    if (thread_.joinable()) thread_.join();
  }
  // Tests register their handlers before this call, so no handler is added while requests are
  // being served.
  void start() {
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so never leave start() earlier.
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Sleeps up to `limit` unless the server is shutting down; `answered` tells afterwards that a
  // stall ran its course, so a client that gave up before saw no answer.
  void stall(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!released && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // A stall cut short by the destructor leaves this false, so true means that the full limit
    // passed.
    if (!released) answered = true;
  }

  httplib::Server server;
  std::atomic<bool> released{false};
  std::atomic<bool> answered{false};
  std::atomic<int> hits{0};

 private:
  int port_ = 0;
  std::thread thread_;
};

// The request as the server saw it.
struct Seen {
  // The handler fills the fields on a server thread while the test reads them on its own.
  std::mutex mu;
  std::string path, query, body, content_type, expect;
};

// The URL of a loopback port that nothing listens on (free a moment ago).
std::string free_port_url() {
  return "http://127.0.0.1:" + std::to_string(talvoreen::testing::free_port()) + "/";
}

TEST(Http, StatusCodesAndBodies) {
  TestServer srv;
  srv.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The number in the path picks the status, so one route serves all the cases: /status/404
    // answers 404 with "body of 404".
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + req.matches[1].str(), "text/plain");
  });
  srv.start();
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true}, Case{204, true}, Case{404, false}, Case{500, false},
                       Case{503, false}}) {
    SCOPED_TRACE(c.status);
    const Response r = get(srv.url("/status/" + std::to_string(c.status)));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    // The error text is set exactly when the call failed, so an HTTP error status needs one as
    // well as a broken connection.
    EXPECT_EQ(r.error.empty(), c.ok);
    // A 204 answer carries no body in HTTP, so there is nothing to compare.
    if (c.status != 204) {
      EXPECT_EQ(r.body, "body of " + std::to_string(c.status));
    }
  }
}

TEST(Http, PostJsonSendsAsciiJsonToTheExactPath) {
  TestServer srv;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen.mu);
    seen.path = req.path;
    seen.query = req.has_param("x") ? req.get_param_value("x") : "";
    seen.body = req.body;
    seen.content_type = req.get_header_value("Content-Type");
    seen.expect = req.get_header_value("Expect");
    res.set_content(R"({"answer": "ok"})", "application/json");
  };
  srv.server.Post(".*", record);
  srv.start();
  std::string big(5000, 'a');  // larger bodies must not wait for a "100 Continue"
  const Json body = {{"text", "caf\u00e9 \u2713"}, {"n", 1}, {"big", big}};
  for (const std::string path : {"/v1/chat/completions", "/prefix/v1/rerank", "/a/b?x=7"}) {
    SCOPED_TRACE(path);
    // The plain and the cancellable call must put the same request on the wire, so both go through
    // the same checks.
    for (bool cancellable : {false, true}) {
      std::atomic<bool> cancel{false};
      const Response r = cancellable ? post_json_cancellable(srv.url(path), body, {}, cancel)
                                     : post_json(srv.url(path), body);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"answer": "ok"})");
      // Taken only after the response is in and dropped at the end of each pass; held into the
      // next request, it would block the handler that records it.
      std::lock_guard lock(seen.mu);
      // The server splits the query off the path, so it is put back for the comparison: "/a/b" and
      // "7" give "/a/b?x=7".
      EXPECT_EQ(seen.path + (seen.query.empty() ? "" : "?x=" + seen.query), path);
      EXPECT_EQ(seen.body, json::render(body, json::Ascii::escape));
      // Looks for the six characters of the escape, a backslash and then u00e9, which shows that
      // the accent did not travel as raw UTF-8 bytes.
      EXPECT_NE(seen.body.find("\\u00e9"), std::string::npos);
      EXPECT_EQ(seen.content_type, "application/json");
      EXPECT_EQ(seen.expect, "");
    }
  }
}

TEST(Http, CancellableCallReportsTheHttpStatus) {
  TestServer srv;
  srv.server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error": "boom"})", "application/json");
  });
  srv.start();
  std::atomic<bool> cancel{false};
  const Response r = post_json_cancellable(srv.url("/v1/chat/completions"), Json::object(),
                                           Timeouts::each(5), cancel);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.cancelled);
  // An error status still counts as an answer: the status and the body both reach the caller
  // although ok is false.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error": "boom"})");
}

TEST(Http, RefusedConnectionFailsWithoutStatus) {
  const std::string url = free_port_url();
  for (bool post : {false, true}) {
    // The base URL already ends in a slash, so the paths are added without one.
    const Response r = post ? post_json(url + "v1/embeddings", Json::object(), Timeouts::each(2))
                            : get(url + "health", Timeouts::each(2));
    EXPECT_FALSE(r.ok);
    // Zero stands for no HTTP answer at all, which tells a refused connection from an error
    // status.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Http, NotAUrlFails) {
  for (const std::string url : {"", "not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    const Response r = get(url, Timeouts::each(1));
    EXPECT_FALSE(r.ok) << url;
    // A client that followed the file scheme would return the file's text here.
    EXPECT_TRUE(r.body.empty()) << url;
  }
}

TEST(Http, ReadLimitEndsASilentServerButNotASlowSteadyOne) {
  TestServer srv;
  // Stalls far longer than any limit below, so only a limit can end the request before it.
  srv.server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    srv.stall(120s);
    res.set_content("late", "text/plain");
  });
  // Sends a byte every 100 ms for about a second: never silent for the read limit.
  srv.server.Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The offset is the number of bytes sent so far, so ten one-byte writes at 100 ms each end
      // the body after about a second.
      if (offset >= 10) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      sink.write("x", 1);
      return true;
    });
  });
  srv.start();

  // The read limit is thirty times the drip's pause, so a loaded machine still sees it steady.
  Timeouts limits;
  limits.connect = 5;
  limits.read = 3.0;
  const Response silent = get(srv.url("/silent"), limits);
  EXPECT_FALSE(srv.answered) << "the read limit ended the request, not the server's answer";
  EXPECT_FALSE(silent.ok);
  EXPECT_TRUE(silent.timed_out);
  EXPECT_EQ(silent.status, 0);

  const Response drip = get(srv.url("/drip"), limits);
  EXPECT_TRUE(drip.ok) << drip.error;
  EXPECT_EQ(drip.body, std::string(10, 'x'));

  // Unlimited, the same drip succeeds (above): a time-out here is the total limit's doing.
  limits.total = 0.4;
  // The read limit of 3 s still holds but the 100 ms pauses never reach it; 0.4 s in all runs out
  // after about four of the ten bytes.
  const Response capped = get(srv.url("/drip"), limits);
  EXPECT_FALSE(capped.ok);
  EXPECT_TRUE(capped.timed_out);
}

TEST(Http, CancelEndsAStalledRequest) {
  TestServer srv;
  srv.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++srv.hits;
    srv.stall(120s);
    res.set_content("{}", "application/json");
  });
  srv.start();
  std::atomic<bool> cancel{false};
  // Cancelled once the request is in the server's hands, not before it was sent.
  std::thread canceller([&] {
    // Bounded so that the thread ends, and the join below returns, even if the request never
    // reaches the server.
    const auto give_up = Clock::now() + 60s;
    while (srv.hits == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    cancel = true;
  });
  // The limits of 300 s lie beyond the 120 s stall, so they cannot be what ends the request.
  const Response r = post_json_cancellable(srv.url("/v1/chat/completions"), Json::object(),
                                           Timeouts::each(300), cancel);
  canceller.join();
  EXPECT_EQ(srv.hits, 1);
  EXPECT_FALSE(srv.answered) << "the cancel ended the request, not the server's answer";
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
}

TEST(Http, CancelSetBeforeTheCallSendsNothing) {
  TestServer srv;
  srv.server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++srv.hits;
    res.set_content("{}", "application/json");
  });
  srv.start();
  std::atomic<bool> cancel{true};
  const Response r = post_json_cancellable(srv.url("/v1/chat/completions"), Json::object(),
                                           Timeouts::each(5), cancel);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok);
  // Gives a request sent by mistake time to arrive before the hits are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.hits, 0);
}

TEST(Http, LoopbackIgnoresProxiesFromTheEnvironment) {
  TestServer srv;
  srv.server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "ok"})", "application/json");
  });
  srv.start();
  // Nothing listens there, so a request sent through this proxy would be refused; success means
  // the server was reached directly.
  const std::string dead_proxy = free_port_url();
  talvoreen::testing::ScopedEnv env;
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(var, dead_proxy);
  // An exemption for loopback already in the environment would let the test pass without the
  // client's own rule.
  env.unset("no_proxy").unset("NO_PROXY");
  const Response r = get(srv.url("/health"), Timeouts::each(5));
  EXPECT_TRUE(r.ok) << r.error;
}

TEST(Http, EndpointDropsTrailingSlashesOfTheBase) {
  struct Case {
    std::string base, path, want;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080", "/health", "http://127.0.0.1:8080/health"},
                        Case{"http://127.0.0.1:8080/", "/health", "http://127.0.0.1:8080/health"},
                        Case{"http://h:1///", "/v1/rerank", "http://h:1/v1/rerank"},
                        Case{"http://h:1/api/", "/v1/embeddings", "http://h:1/api/v1/embeddings"},
                        Case{"", "/health", "/health"}})
    EXPECT_EQ(endpoint(c.base, c.path), c.want) << c.base;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = tmp_.path("model.gguf");
    payload_.resize(300000);
    // The pattern repeats only every 251 bytes (0, 31, 62 and so on, with byte 9 back at 28), so a
    // lost or swapped piece shows up unless it is shifted by a multiple of 251. It also holds zero
    // bytes, which text handling would cut at.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 31 % 251);
    srv_.server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
    srv_.server.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/file");
    });
    srv_.server.Get("/start", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hop", 302);
    });
    srv_.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    srv_.start();
  }
  std::string read_dest() const { return talvoreen::testing::read_file(dest_); }
  bool dest_exists() const {
    struct stat st;
    return ::stat(dest_.c_str(), &st) == 0;
  }

  const talvoreen::testing::ScopedTempDir tmp_{"http"};
  TestServer srv_;
  std::string dest_;
  std::string payload_;
};

TEST_F(Download, FollowsRedirectsAndWritesTheFinalBody) {
  {
    // The inner scope closes the stream, so the old content is on disk before the download starts.
    // At 1000000 bytes against 300000, a file not truncated would keep a tail of z.
    std::ofstream old(dest_);
    old << std::string(1000000, 'z');  // a longer old file must be replaced, not overwritten
  }
  uint64_t last_received = 0;
  // The first argument is a running total, not the size of the latest piece, so its last value
  // must equal the payload's length.
  const Response r = download(srv_.url("/start"), dest_, {}, [&](uint64_t got, uint64_t) {
    last_received = got;
    return true;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_dest(), payload_);
  EXPECT_EQ(last_received, payload_.size());
}

TEST_F(Download, FailureLeavesNoFile) {
  const Response missing = download(srv_.url("/missing"), dest_);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(dest_exists());

  // Returning false from the progress callback stops the transfer; that counts as a failure, not
  // as a cancel, and the partial file must be gone.
  const Response stopped =
      download(srv_.url("/file"), dest_, {}, [](uint64_t, uint64_t) { return false; });
  EXPECT_FALSE(stopped.ok);
  EXPECT_FALSE(stopped.cancelled);
  EXPECT_FALSE(dest_exists());

  // The destination lies below a path that does not exist, so the file cannot be opened although
  // the server would answer with 200.
  const Response unwritable = download(srv_.url("/file"), dest_ + "/no/such/dir");
  EXPECT_FALSE(unwritable.ok);
  EXPECT_FALSE(unwritable.error.empty());
}

TEST_F(Download, StreamingHandsOnOnlyASuccessBodyWhole) {
  std::string got;
  const BodySink keep = [&got](std::string_view d) {
    got.append(d);
    return true;
  };
  Response r = get_streamed(srv_.url("/start"), {}, {}, keep);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(got, payload_);

  got.clear();
  r = get_streamed(srv_.url("/missing"), {}, {}, keep);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(got, "");  // the error page is not handed on
}

TEST_F(Download, StreamingRefusesPlainHttpWhenHeldToHttps) {
  StreamOptions https_only;
  https_only.https_only = true;
  const Response r = get_streamed(srv_.url("/file"), {}, https_only,
                                  [](std::string_view) { return true; });
  EXPECT_FALSE(r.ok);
  // The server would serve this path, so a status of zero shows that the call was refused before
  // any answer was taken.
  EXPECT_EQ(r.status, 0);
}

TEST(Http, AStreamedBodyShorterThanItsLengthIsAFailure) {
  TestServer srv;
  srv.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call sends 10 of the 1000 bytes announced; the next
                               // comes with offset 10 and returns false, which makes the server
                               // drop the connection.
                               if (offset > 0) return false;
                               sink.write("0123456789", 10);
                               return true;
                             });
  });
  srv.start();
  uint64_t seen = 0;
  const Response r = get_streamed(srv.url("/cut"), {}, {}, [&seen](std::string_view d) {
    seen += d.size();
    return true;
  });
  EXPECT_FALSE(r.ok);
  // The sink had the ten bytes before the failure was known, so a caller must check ok before
  // trusting what it has gathered.
  EXPECT_EQ(seen, 10u);
}

}  // namespace
}  // namespace talvoreen::http
