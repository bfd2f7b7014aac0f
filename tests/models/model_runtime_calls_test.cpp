// Completion, embedding and rerank calls: request bytes, reply reading, failures, cancellation,
// and the same calls against the stand-in run as a real child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "models/model_runtime_support.hpp"

namespace talvoreen::model_runtime {
namespace {

using namespace test_support;

// The plain call, and the cancellable one with a flag that is never set: both must treat the
// base URL, the body and the reply alike.
enum class Mode { plain, cancellable };

// Both modes go through the one public function and differ only in the last argument: a null
// pointer selects the plain form, a pointer to a flag the cancellable one. A test that loops over
// the modes therefore holds both forms to the same expectations.
std::optional<std::string> complete(Mode mode, const std::string& url, const std::string& prompt,
                                    double timeout = 30.0, int64_t max_tokens = 800) {
  static CancelEvent never{false};
  return _llm_complete(url, prompt, timeout, max_tokens, mode == Mode::cancellable ? &never : nullptr);
}

const char* name(Mode m) { return m == Mode::plain ? "plain" : "cancellable"; }

// A complete, well-formed reply. The tests also send it with status 500 and 404, where the status
// alone must turn it into no answer.
const std::string kReplyHi = R"({"choices": [{"message": {"role": "assistant", "content": "hi"}}]})";

using ModelRuntimeComplete = ModelRuntimeTest;

TEST_F(ModelRuntimeComplete, SendsTheBodyAsAsciiJsonWithTheSeedLast) {
  const std::string head =
      R"({"messages": [{"role": "user", "content": "h\u00e9llo \u2603 \ud834\udd1e"}], )"
      R"("temperature": 0.1, "max_tokens": 77, "stream": false, "cache_prompt": true, )"
      R"("chat_template_kwargs": {"enable_thinking": false})";
  struct Case {
    std::optional<std::string> seed;
    std::string want;
  };
  // An unset and an empty variable both leave the seed out. Blanks around a number are dropped and
  // the value goes out as a JSON number: " 7 " becomes 7, without quotes.
  const std::vector<Case> cases = {
      {std::nullopt, head + "}"},
      {"", head + "}"},
      {" 7 ", head + R"(, "seed": 7})"},
      {"-12", head + R"(, "seed": -12})"},
  };
  for (Mode mode : {Mode::plain, Mode::cancellable}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(mode)) + " seed " + c.seed.value_or("<unset>"));
      ScopedEnv seed("TALVOREEN_EXTRACT_SEED", c.seed);
      // A new server for each case keeps its list of requests to this one call, so the size check
      // below also shows that nothing was sent twice.
      CannedServer server(200, kReplyHi);
      // The prompt is given as raw UTF-8 bytes of two, three and four bytes per character, which
      // covers the short escapes as well as the surrogate pair.
      EXPECT_EQ(complete(mode, server.base(), "h\xc3\xa9llo \xe2\x98\x83 \xf0\x9d\x84\x9e", 12.0, 77),
                "hi");
      const auto seen = server.seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].path, "/v1/chat/completions");
      EXPECT_EQ(seen[0].content_type, "application/json");
      EXPECT_EQ(seen[0].body, c.want);
    }
  }
}

TEST_F(ModelRuntimeComplete, UnusableInputFailsBeforeAnythingIsSent) {
  for (Mode mode : {Mode::plain, Mode::cancellable}) {
    SCOPED_TRACE(name(mode));
    CannedServer server(200, kReplyHi);
    // An all-blank seed is an error here, although an empty one counts as unset. A fraction is
    // refused too, not cut down to 7.
    for (const std::string bad : {"x7", "   ", "7.5"}) {
      ScopedEnv seed("TALVOREEN_EXTRACT_SEED", bad);
      EXPECT_THROW(complete(mode, server.base(), "hello"), ValueError) << bad;
    }
    // The byte 0xff cannot occur in UTF-8, so the prompt cannot be turned into JSON. This is
    // reported as an exception, unlike a server's failure, which comes back as an empty optional.
    EXPECT_THROW(complete(mode, server.base(), "bad \xff byte"), DecodeError);
    // The same server stood behind all four calls of this mode, so an empty list covers each of
    // them.
    EXPECT_TRUE(server.seen().empty());
  }
}

TEST_F(ModelRuntimeComplete, ReadsTheContentOfTheFirstChoiceOrNothing) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::optional<std::string> want;
  };
  // Only a text in the first choice of a 200 reply counts, and it is returned with its blanks and
  // line ends untouched. A wrong shape, wrong type, bad JSON or bad UTF-8 gives an empty optional
  // and must not escape as an exception.
  const std::vector<Case> cases = {
      {"blanks kept", 200, R"({"choices": [{"message": {"content": "  two\nlines \n"}}, )"
                           R"({"message": {"content": "second"}}]})",
       "  two\nlines \n"},
      {"null content", 200, R"({"choices": [{"message": {"content": null}}]})", std::nullopt},
      {"content not text", 200, R"({"choices": [{"message": {"content": 5}}]})", std::nullopt},
      {"no choices", 200, R"({"error": "busy"})", std::nullopt},
      {"empty choices", 200, R"({"choices": []})", std::nullopt},
      {"no message", 200, R"({"choices": [{"text": "hi"}]})", std::nullopt},
      {"not an object", 200, R"(["hi"])", std::nullopt},
      {"not JSON", 200, "this is not JSON {", std::nullopt},
      {"not UTF-8", 200, "{\"choices\": [{\"message\": {\"content\": \"\xff\"}}]}", std::nullopt},
      {"error status with a full reply", 500, kReplyHi, std::nullopt},
      {"not found with a full reply", 404, kReplyHi, std::nullopt},
  };
  for (Mode mode : {Mode::plain, Mode::cancellable}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(mode)) + ": " + c.what);
      CannedServer server(c.status, c.body);
      EXPECT_EQ(complete(mode, server.base(), "hello"), c.want);
    }
  }
}

TEST_F(ModelRuntimeComplete, BothFormsUseTheWholeBaseUrl) {
  struct Case {
    std::string suffix;
    std::string want_path;
  };
  // Trailing slashes are dropped before the fixed path is added, while a path prefix is kept:
  // "/proxy/llm//" gives "/proxy/llm/v1/chat/completions". Without the trimming the request would
  // carry a double slash.
  const std::vector<Case> cases = {
      {"", "/v1/chat/completions"},
      {"/", "/v1/chat/completions"},
      {"///", "/v1/chat/completions"},
      {"/proxy/llm", "/proxy/llm/v1/chat/completions"},
      {"/proxy/llm//", "/proxy/llm/v1/chat/completions"},
  };
  for (Mode mode : {Mode::plain, Mode::cancellable}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(mode)) + " " + c.suffix);
      CannedServer server(200, kReplyHi);
      EXPECT_EQ(complete(mode, server.base() + c.suffix, "hello"), "hi");
      const auto seen = server.seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path, c.want_path);
    }
    // The scheme counts too: TLS is not spoken to a plain HTTP server by mistake of reading.
    CannedServer server(200, kReplyHi);
    // The port is that of a plain HTTP server, so a TLS handshake must fail there. If a form
    // ignored the scheme and spoke HTTP, it would get "hi" and the check would catch it.
    const std::string https = "https://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(complete(mode, https, "hello", 5.0), std::nullopt) << name(mode);
  }
}

TEST_F(ModelRuntimeComplete, TimeoutBoundsTheWaitForTheReply) {
  for (Mode mode : {Mode::plain, Mode::cancellable}) {
    SCOPED_TRACE(name(mode));
    // The reply would come after 20 s: nothing means the call stopped waiting first.
    CannedServer server(200, kReplyHi, 20000ms);
    EXPECT_EQ(complete(mode, server.base(), "hello", 0.5), std::nullopt);
  }
}

TEST_F(ModelRuntimeComplete, CancelSetBeforehandMakesNoConnection) {
  CannedServer server(200, kReplyHi);
  // The flag is already set, so both the general function and the cancellable one beneath it,
  // which takes a finished body, must look at it before they send.
  CancelEvent cancel{true};
  EXPECT_EQ(_llm_complete(server.base(), "hello", 30.0, 800, &cancel), std::nullopt);
  EXPECT_EQ(_llm_complete_cancellable(server.base(), _completion_body("hello", 800), 30.0, cancel),
            std::nullopt);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(ModelRuntimeComplete, CancelDuringGenerationEndsTheCallPromptly) {
  // The stand-in answers after ten minutes; the call may wait as long.
  ScopedEnv slow("STANDIN_REPLY_DELAY_MS", "600000");
  // The delay has to be in the environment before this start, because the child gets its
  // environment when it is created.
  const LlmServer server = spawn_standin(model_, {});
  CancelEvent cancel{false};
  // The health probes made during the start are logged as requests too, so only those with the
  // chat path are counted.
  auto chats = [&] {
    size_t n = 0;
    for (const Json& r : log_events(log_, "request")) n += r["path"] == "/v1/chat/completions";
    return n;
  };
  // Cancelled once the server is generating.
  std::thread canceller([&] {
    // Setting the flag earlier would only repeat the case of a flag set beforehand. The log shows
    // the request once it has reached the server, and from then on the call is waiting for its
    // reply.
    wait_until([&] { return chats() == 1; });
    cancel = true;
  });
  // The call runs on the test's own thread with a limit of 600 s, as long as the server's delay,
  // so a prompt return can come only from the flag. The other thread is joined before the locals
  // it uses by reference go away.
  const auto reply = _llm_complete(server.url, "hello", 600.0, 800, &cancel);
  canceller.join();

  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(chats(), 1u) << "the call was cancelled during the generation, not before";
}

using ModelRuntimeEmbed = ModelRuntimeTest;

TEST_F(ModelRuntimeEmbed, SendsAllTextsInOneRequest) {
  CannedServer server(200, R"({"data": []})");
  // The result is an optional, so this check asks only whether the call succeeded. A reply with an
  // empty data list is a success with no vectors, even though three texts were sent.
  EXPECT_TRUE(_llm_embed(server.base() + "/", {"a", "\xc3\xa9", ""}));
  // An empty list of texts is not answered locally: it makes a request of its own, the second one
  // checked below.
  EXPECT_TRUE(_llm_embed(server.base(), {}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/embeddings");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"input": ["a", "\u00e9", ""]})");
  EXPECT_EQ(seen[1].body, R"({"input": []})");
}

TEST_F(ModelRuntimeEmbed, ReturnsVectorsInReplyOrderAsSentOrNothing) {
  using Vectors = std::vector<Embedding>;
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::optional<Vectors> want;
  };
  // The vectors keep the order of the reply, and the index fields are not used to sort them: the
  // one with index 1 stays first. [3, 4.5] also comes back unscaled. An empty data list gives an
  // engaged optional holding no vectors, which the comparison tells apart from a failure.
  const std::vector<Case> cases = {
      {"reply order, not normalised", 200,
       R"({"data": [{"index": 1, "embedding": [3, 4.5]}, {"index": 0, "embedding": [1, 0]}]})",
       Vectors{{3.0, 4.5}, {1.0, 0.0}}},
      {"no vectors", 200, R"({"data": []})", Vectors{}},
      {"error status", 500, R"({"data": [{"embedding": [1]}]})", std::nullopt},
      {"no data", 200, R"({"object": "list"})", std::nullopt},
      {"element without embedding", 200, R"({"data": [{"index": 0}]})", std::nullopt},
      {"embedding of texts", 200, R"({"data": [{"embedding": ["a"]}]})", std::nullopt},
      {"not JSON", 200, "[1, 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server(c.status, c.body);
    EXPECT_EQ(_llm_embed(server.base(), {"x"}), c.want);
  }
}

using ModelRuntimeRerank = ModelRuntimeTest;

TEST_F(ModelRuntimeRerank, SendsTheFirstQueryAndEveryDocument) {
  CannedServer server(200, R"({"results": []})");
  // With no pairs the answer is known without a server, in contrast to the embedding call, which
  // sends an empty list.
  EXPECT_TRUE(_llm_rerank(server.base(), {}).empty());
  EXPECT_TRUE(server.seen().empty()) << "no pairs, no request";

  // A rerank request has room for one query, so the first pair's query stands for all and the
  // others are dropped. Each pair still gives one document, the empty one included, since the
  // scores are matched to documents by position.
  _llm_rerank(server.base() + "//", {{"q\xc3\xa9", "a"}, {"other query", "b"}, {"q", ""}});
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/rerank");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"query": "q\u00e9", "documents": ["a", "b", ""]})");
}

TEST_F(ModelRuntimeRerank, ScalesRawScoresInIndexOrder) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::vector<double> want;
  };
  // Results are sorted by index and scaled as (score - min) / (max - min). In the first case the
  // sorted scores are 2, -1 and 0.5, so min is -1, the spread is 3, and 0.5 becomes 1.5 / 3 = 0.5.
  // The list is empty when the best score is below -5, when all scores are equal, or when a score
  // or index has the wrong type. Two results without distinct indexes keep their reply order.
  const std::vector<Case> cases = {
      {"any reply order", 200,
       R"({"results": [{"index": 2, "relevance_score": 0.5}, {"index": 0, "relevance_score": 2.0},)"
       R"( {"index": 1, "relevance_score": -1.0}]})",
       {1.0, 0.0, 0.5}},
      {"best exactly -5 still ranks", 200,
       R"({"results": [{"index": 0, "relevance_score": -7}, {"index": 1, "relevance_score": -5.0}]})",
       {0.0, 1.0}},
      {"missing score is 0.0", 200,
       R"({"results": [{"index": 0, "relevance_score": 4}, {"index": 1}, {"index": 2, "relevance_score": 2}]})",
       {1.0, 0.0, 0.5}},
      {"missing index sorts as 0, stably", 200,
       R"({"results": [{"index": 1, "relevance_score": 1}, {"relevance_score": 3},)"
       R"( {"index": 0, "relevance_score": 2}]})",
       {1.0, 0.5, 0.0}},
      {"nothing relevant", 200,
       R"({"results": [{"index": 0, "relevance_score": -6}, {"index": 1, "relevance_score": -9}]})",
       {}},
      {"no spread", 200,
       R"({"results": [{"index": 0, "relevance_score": 3}, {"index": 1, "relevance_score": 3}]})", {}},
      {"one result", 200, R"({"results": [{"index": 0, "relevance_score": 8}]})", {}},
      {"no results key", 200, R"({"object": "list"})", {}},
      {"score not a number", 200,
       R"({"results": [{"index": 0, "relevance_score": [1]}, {"index": 1, "relevance_score": 0}]})",
       {}},
      {"score null", 200,
       R"({"results": [{"index": 0, "relevance_score": null}, {"index": 1, "relevance_score": 2}]})",
       {}},
      {"index not a number", 200,
       R"({"results": [{"index": "a", "relevance_score": 1}, {"index": 1, "relevance_score": 2}]})",
       {}},
      {"reply not an object", 200, R"([{"index": 0, "relevance_score": 1}])", {}},
      {"error status", 500,
       R"({"results": [{"index": 0, "relevance_score": 2}, {"index": 1, "relevance_score": 1}]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server(c.status, c.body);
    // Three pairs are sent in each case, even where the reply lists fewer results: the length of
    // the returned list follows the reply, not the request.
    const auto got = _llm_rerank(server.base(), {{"q", "a"}, {"q", "b"}, {"q", "c"}});
    // A fatal check, because the loop below indexes the expected list by the size of the returned
    // one.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
  }
}

TEST_F(ModelRuntimeRerank, UnreachableServerGivesAnEmptyList) {
  std::string gone;
  {
    // The server lives only to the end of this block. Its address is kept, so the calls below go
    // to a port that was just in use and has been given up.
    CannedServer server;
    gone = server.base();
  }
  EXPECT_TRUE(_llm_rerank(gone, {{"q", "a"}, {"q", "b"}}).empty());
  EXPECT_EQ(_llm_embed(gone, {"a"}), std::nullopt);
  EXPECT_EQ(_llm_complete(gone, "hello"), std::nullopt);
}

// A server on 127.0.0.1 that answers every connection with the headers of a long reply and then
// a byte every 50 ms: it never falls silent for long, and never finishes.
class TrickleServer {
 public:
  TrickleServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one. getsockname
    // then reads the chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener is ready, because the thread uses it at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleServer() {
    // The order matters. The flag ends a running trickle within one 50 ms step, and the shutdown
    // wakes a thread blocked in accept4, which then returns an error. The listener is closed only
    // after the join, so that the thread cannot use a descriptor number that has been given to
    // something else.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Connections are served one at a time. The next client waits in the listen queue until the
  // previous one has hung up and a send to it has failed, so the calls of a test must follow each
  // other.
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      // The reply starts as soon as the headers are complete; whatever is left of the body is not
      // waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // At one byte per 50 ms, the promised 100000 bytes would take 5000 s, far beyond the limits
      // used in the test.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
      // MSG_NOSIGNAL turns a client that has hung up into a failed send. Without it, SIGPIPE would
      // by default end the whole test program.
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      while (open && !stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = ::send(fd, " ", 1, MSG_NOSIGNAL) == 1;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Written by the destructor's thread while the serving thread reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every model call has a limit on its whole length: a server that sends a byte now and then, and
// so is never silent long enough for the wait for data to end, is given up all the same.
TEST(ModelRuntimeLimits, AServerThatTricklesIsGivenUpAtTheCallsTotalLimit) {
  TrickleServer server;
  // A byte arrives every 0.05 s, well within both values, so a wait that starts anew with each
  // byte would not run out. Only a limit on the whole call can end it.
  const CallLimits short_limits{5.0, 1.0};
  const EmbedOutcome embedded = _embed_call(server.base(), {"a"}, short_limits);
  ASSERT_TRUE(embedded.failure);
  EXPECT_TRUE(embedded.failure->timed_out) << embedded.failure->describe();
  const RerankOutcome reranked = _rerank_call(server.base(), {{"q", "a"}, {"q", "b"}}, short_limits);
  ASSERT_TRUE(reranked.failure);
  EXPECT_TRUE(reranked.failure->timed_out) << reranked.failure->describe();
  // The completion takes its one timeout as the limit on the whole call, so 0.5 s must suffice
  // here as well.
  const CompletionOutcome completed = _complete_call(server.base(), "hello", 0.5);
  ASSERT_TRUE(completed.failure);
  EXPECT_TRUE(completed.failure->timed_out) << completed.failure->describe();
  static CancelEvent never{false};
  EXPECT_EQ(_llm_complete(server.base(), "hello", 0.5, 800, &never), std::nullopt);
  // The calls the daemon makes have a total limit of their own.
  EXPECT_GT(CallLimits{}.total, 0.0);
}

using ModelRuntimeStandin = ModelRuntimeTest;

TEST_F(ModelRuntimeStandin, CallsAgainstARealServer) {
  ASSERT_TRUE(talvoreen::testing::write_standin_model(
      model_, *json::parse(R"({"rules": [{"match": "capital", "reply": "  Paris \n"}], "default": "no idea"})")));
  // One server per role, as the daemon runs them: a rerank server does not complete chats.
  const LlmServer chat = spawn_standin(model_, {"-c", "5120"});
  EXPECT_EQ(_llm_complete(chat.url, "what is the capital of France?"), "  Paris \n");
  CancelEvent never{false};
  // The prompt lacks the word "capital", so the rule does not match and the default is returned.
  // The trailing slash shows that a real server is reached at the same path.
  EXPECT_EQ(_llm_complete(chat.url + "/", "and otherwise?", 30.0, 800, &never), "no idea");

  const LlmServer server =
      spawn_standin(model_, {"--embeddings", "--pooling", "last", "--reranking", "-c", "2048"});
  // The same two inputs go out in both orders. Equal vectors at swapped positions show that each
  // vector belongs to its own input, and the last comparison rules out a server that gives the
  // same vector for everything.
  const auto forward = _llm_embed(server.url, {_e5_query("parser cache"), _e5_passage("gamma ray")});
  const auto backward = _llm_embed(server.url, {_e5_passage("gamma ray"), _e5_query("parser cache")});
  ASSERT_TRUE(forward && backward);
  ASSERT_EQ(forward->size(), 2u);
  EXPECT_EQ((*forward)[0].size(), 64u);
  EXPECT_EQ((*forward)[0], (*backward)[1]);
  EXPECT_EQ((*forward)[1], (*backward)[0]);
  EXPECT_NE((*forward)[0], (*forward)[1]);
  // An empty list is sent like any other, and a model server refuses it.
  EXPECT_EQ(_llm_embed(server.url, {}), std::nullopt);

  // Raw scores 10, 0 and -10, which the server lists best first.
  const auto scores = _llm_rerank(
      server.url, {{"parser cache", "unrelated words"}, {"parser cache", "the parser only"},
                   {"parser cache", "fix the parser cache"}});
  // With min -10 and a spread of 20, the raw scores -10, 0 and 10 become 0, 0.5 and 1. They are
  // back in the order of the pairs, although the server listed the best one first.
  EXPECT_EQ(scores, (std::vector<double>{0.0, 0.5, 1.0}));
}

TEST_F(ModelRuntimeStandin, RolesTheServerWasNotStartedForFail) {
  const LlmServer server = spawn_standin(model_, {"-c", "512"});
  EXPECT_EQ(_llm_embed(server.url, {"a"}), std::nullopt);
  EXPECT_TRUE(_llm_rerank(server.url, {{"a", "a"}, {"a", "b"}}).empty());
}

// A failed call says why: the server's error message, and whether an input was too long for it.
TEST_F(ModelRuntimeStandin, FailedCallsTellWhy) {
  const LlmServer embed = spawn_standin(model_, {"--embeddings", "-c", "64"});
  const LlmServer rerank = spawn_standin(model_, {"--reranking", "-c", "512"});
  const std::string long_text(600, '(');
  // One text over the limit fails the whole call: the good text beside it gets no vector either.
  const EmbedOutcome refused = _embed_call(embed.url, {"fine", long_text});
  ASSERT_TRUE(refused.failure);
  EXPECT_FALSE(refused.vectors);
  EXPECT_EQ(refused.failure->status, 400);
  EXPECT_TRUE(refused.failure->too_large()) << refused.failure->describe();
  EXPECT_TRUE(refused.failure->describe().starts_with("HTTP 400: request (601 tokens) exceeds"))
      << refused.failure->describe();

  const RerankOutcome big = _rerank_call(rerank.url, {{"q", long_text}, {"q", "b"}});
  ASSERT_TRUE(big.failure);
  // The rerank server reports an input that is too long with 500, the embedding server with 400,
  // so the status alone cannot tell whether the input was too large.
  EXPECT_EQ(big.failure->status, 500);
  EXPECT_TRUE(big.failure->too_large()) << big.failure->describe();

  struct Case {
    const char* what;
    std::optional<CallFailure> failure;
    bool too_large;
  };
  const RerankOutcome wrong_role = _rerank_call(embed.url, {{"q", "a"}, {"q", "b"}});
  const EmbedOutcome empty = _embed_call(embed.url, {""});
  const EmbedOutcome unreachable = _embed_call("http://127.0.0.1:1", {"a"});
  // These failures must carry a message but not be taken for an input that is too large. The empty
  // text is the close case: the server refuses the input itself, yet not for its length.
  for (const Case& c : {Case{"no reranking", wrong_role.failure, false},
                        Case{"empty input", empty.failure, false},
                        Case{"no server", unreachable.failure, false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.failure);
    EXPECT_FALSE(c.failure->message.empty());
    EXPECT_EQ(c.failure->too_large(), c.too_large) << c.failure->describe();
  }
  // No usable spread is no failure.
  const RerankOutcome flat = _rerank_call(rerank.url, {{"q", "a"}, {"q", "b"}});
  EXPECT_TRUE(flat.scores.empty());
  EXPECT_FALSE(flat.failure);
}

TEST(ModelRuntimeText, QueriesCarryTheInstructionAndPassagesDoNot) {
  // This pins the length in characters, so an accidental edit of the instruction, even of one
  // blank, is noticed.
  EXPECT_EQ(text::length(_EMBED_INSTRUCT), 57u);
  EXPECT_EQ(_e5_query("where is the cache"), std::string(_EMBED_INSTRUCT) + "where is the cache");
  // A missing query and an empty one both give the bare instruction, and a missing passage gives
  // an empty text, so neither needs a check by the caller.
  EXPECT_EQ(_e5_query(std::nullopt), _EMBED_INSTRUCT);
  EXPECT_EQ(_e5_query(""), _EMBED_INSTRUCT);
  EXPECT_EQ(_e5_passage("where is the cache"), "where is the cache");
  EXPECT_EQ(_e5_passage(std::nullopt), "");
}

TEST(ModelRuntimeText, SigmoidSaturatesInsteadOfOverflowing) {
  EXPECT_DOUBLE_EQ(_sigmoid(0.0), 0.5);
  EXPECT_NEAR(_sigmoid(2.0), 0.8807970779778823, 1e-15);
  EXPECT_NEAR(_sigmoid(-2.0), 1.0 - 0.8807970779778823, 1e-15);
  // Exact comparisons on purpose: e^1000 is beyond the range of a double, and the result must
  // still be a clean 0 or 1, not an infinity or NaN.
  EXPECT_EQ(_sigmoid(-1000.0), 0.0);
  EXPECT_EQ(_sigmoid(1000.0), 1.0);
}

}  // namespace
}  // namespace talvoreen::model_runtime
