// The JSON-RPC lines of the MCP server and the tool calls they make, with a recording daemon
// call in place of the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gateway/server_instructions.hpp"
#include "gateway/tool_catalogue.hpp"
#include "gateway/tool_gateway.hpp"
#include "gateway/rpc_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::gateway {
namespace {

using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::write_file;

// Records every daemon call and answers with a fixed reply.
struct FakeDaemon {
  Json reply = Json{{"ok", true}};
  std::vector<std::pair<std::string, Json>> calls;
  Caller caller() {
    return [this](const std::string& op, const Json& args) {
      calls.emplace_back(op, args);
      return reply;
    };
  }
};

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() { env_.unset("TALVOREEN_WORKSPACE_ID").unset("CLAUDE_PROJECT_DIR"); }
  // The reply line to one request, or "" when there is none.
  std::string line(const std::string& request) {
    return handle_line(request, daemon_.caller()).value_or("");
  }
  Json reply(const std::string& request) {
    const std::string l = line(request);
    EXPECT_TRUE(l.ends_with("\n")) << l;
    return Json::parse(l);
  }
  // The tool result of a call with these arguments.
  Json call(const std::string& tool, const Json& arguments) {
    const Json params{{"name", tool}, {"arguments", arguments}};
    return reply(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}
                     .dump())["result"];
  }
  const Json& sent() const { return daemon_.calls.back().second; }

  FakeDaemon daemon_;
  ScopedEnv env_;
};

TEST_F(Dispatch, InitializeAnswersTheFixedVersionAndServerInfo) {
  const std::string l =
      line(R"({"jsonrpc": "2.0", "id": 0, "method": "initialize",)"
           R"( "params": {"protocolVersion": "2099-01-01", "capabilities": {}}})");
  const Json r = Json::parse(l);
  EXPECT_EQ(l.rfind("{\"jsonrpc\": \"2.0\", \"id\": 0, \"result\": {\"protocolVersion\": "
                    "\"2024-11-05\", \"capabilities\": {\"tools\": {}}, \"instructions\": \"",
                    0),
            0u)
      << l;
  EXPECT_EQ(r["result"]["instructions"], _server_instructions());
  EXPECT_EQ(r["result"]["serverInfo"], (Json{{"name", "talvoreen-memory"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(daemon_.calls.empty());
}

TEST_F(Dispatch, IdsComeBackUnchangedAndOnlyRequestsAreAnswered) {
  for (const char* id : {"null", "\"abc\"", "7", "-1.5", "[1]", "{\"k\": 2}"}) {
    const Json r = reply(std::string(R"({"method": "tools/list", "id": )") + id + "}");
    EXPECT_EQ(r["id"], Json::parse(id));
    EXPECT_EQ(r["result"]["tools"].size(), 21u);
  }
  const char* silent[] = {"",
                          "   \t ",
                          "not json",
                          "{\"method\": ",
                          R"({"method": "tools/list"})",
                          R"({"method": "notifications/initialized", "id": 3})",
                          R"({"method": "initialized", "id": 4})",
                          R"({"method": "ping"})",
                          R"({"method": "notifications/cancelled", "params": {}})",
                          "42",
                          "\"text\"",
                          "null",
                          "[]",
                          "[1, 2]",
                          "\xef\xbb\xbf{\"method\": \"ping\", \"id\": 1}"};
  for (const char* request : silent) EXPECT_EQ(line(request), "") << request;
}

// The id comes back as the client wrote it: numbers beyond 64 bits or beyond a double, escapes (a
// lone surrogate's too) kept; characters beyond ASCII escaped as in the rest of the line.
TEST_F(Dispatch, IdsKeepTheirOwnText) {
  const std::string long_id = "\"" + std::string(70000, 'i') + "\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e999", "1e999"},
      {"-1E-400", "-1E-400"},
      {"2.50", "2.50"},
      {"-0", "-0"},
      {R"("\ud83d")", R"("\ud83d")"},
      {R"("\uD83D\uDE00 \/")", R"("\uD83D\uDE00 \/")"},
      {"\"caf\u00e9 \U0001F600 \x7f\"", R"("caf\u00e9 \ud83d\ude00 \u007f")"},
      {R"([1e400, "\udc00", {"k": 18446744073709551616}])",
       R"([1e400, "\udc00", {"k": 18446744073709551616}])"},
      {long_id, long_id},
      {"null", "null"},
      {"true", "true"},
  };
  for (const auto& [source, echoed] : cases) {
    EXPECT_EQ(line("{\"jsonrpc\": \"2.0\", \"method\": \"ping\", \"id\": " + source + "}"),
              "{\"jsonrpc\": \"2.0\", \"id\": " + echoed + ", \"result\": {}}\n")
        << source.substr(0, 80);
  }
  // White space around it, an escaped key, a repeated key (the last value wins, as it is read).
  const std::string ping_of = "{\"jsonrpc\": \"2.0\", \"id\": ";
  EXPECT_EQ(line("{\"id\" :\t 7 , \"method\": \"ping\"}"), ping_of + "7, \"result\": {}}\n");
  EXPECT_EQ(line(R"({"\u0069d": 8, "method": "ping"})"), ping_of + "8, \"result\": {}}\n");
  EXPECT_EQ(line(R"({"id": 1, "method": "ping", "id": "two"})"),
            ping_of + "\"two\", \"result\": {}}\n");
  // Each request of a batch keeps its own.
  EXPECT_EQ(line(R"([{"id": 1e999, "method": "ping"}, 5, {"id": "\ud83d", "method": "ping"}])"),
            "[" + ping_of + "1e999, \"result\": {}}, " + ping_of +
                "\"\\ud83d\", \"result\": {}}]\n");
}

// A line holds what it holds, but what it makes is bounded: the requests of a batch past the
// count are not run and get an error with their id, and the whole reply line stays within its
// bytes: a result that does not fit is left out with an error in its place, nothing runs after it,
// and the requests past the room get one error with a null id that counts them.
TEST_F(Dispatch, ABatchIsServedUpToItsBoundsAndTheRestRefusedUnrun) {
  const auto batch = [](size_t n, const std::string& request_of) {
    std::string line = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) line += ", ";
      std::string r = request_of;
      r.replace(r.find("ID"), 2, std::to_string(i));
      line += r;
    }
    return line + "]";
  };
  const std::string refused_message =
      "invalid request: not run, the batch is too large (at most 256 requests are served from one line, and its "
      "reply line holds at most 16777216 bytes)";
  // By count: tool calls, each a daemon call.
  const size_t n = BATCH_MOST_REQUESTS + 40;
  const Json calls = reply(batch(n, R"({"jsonrpc": "2.0", "id": ID, "method": "tools/call", "params": {"name": "forget", "arguments": {"id": "a"}}})"));
  ASSERT_EQ(calls.size(), n);
  EXPECT_EQ(daemon_.calls.size(), BATCH_MOST_REQUESTS);
  EXPECT_TRUE(calls[BATCH_MOST_REQUESTS - 1].contains("result"));
  for (size_t i = BATCH_MOST_REQUESTS; i < n; ++i) {
    EXPECT_EQ(calls[i]["id"], static_cast<int>(i));
    EXPECT_EQ(calls[i]["error"]["message"], refused_message);
  }
  // By the bytes of the line: replies of 200 KB each fill it before the count does.
  daemon_.calls.clear();
  daemon_.reply = Json{{"error", std::string(200'000, 'x')}};
  const std::string large = line(batch(n, R"({"jsonrpc": "2.0", "id": ID, "method": "tools/call", "params": {"name": "forget", "arguments": {"id": "a"}}})"));
  EXPECT_LE(large.size(), BATCH_MOST_REPLY_BYTES);
  const Json answered = Json::parse(large);
  ASSERT_EQ(answered.size(), n);
  size_t fit = 0;
  while (fit < n && answered[fit].contains("result")) ++fit;
  ASSERT_GT(fit, 0u);
  EXPECT_EQ(daemon_.calls.size(), fit + 1) << "the request whose result did not fit ran; none after it";
  EXPECT_EQ(answered[fit]["id"], static_cast<int>(fit));
  EXPECT_EQ(answered[fit]["error"]["message"],
            "its result was left out: the batch's reply line holds at most 16777216 bytes");
  for (size_t i = fit + 1; i < n; ++i) EXPECT_EQ(answered[i]["error"]["message"], refused_message) << i;
  daemon_.reply = Json{{"ok", true}};
  // Notifications past the bounds are not run either, and get nothing.
  daemon_.calls.clear();
  const std::string quiet = line(batch(n, R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "forget", "arguments": {"id": "ID"}}})"));
  EXPECT_EQ(daemon_.calls.size(), BATCH_MOST_REQUESTS);
  EXPECT_EQ(quiet, "");
}

// Refusals count toward the bound too: a line of half a million tiny requests gets a reply line
// within the bound, whose last error counts the requests left without a reply of their own.
TEST_F(Dispatch, ALineOfCountlessRequestsGetsAReplyWithinTheBound) {
  constexpr size_t n = 534'074;
  std::string many = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) many += ",";
    many += "{\"id\":" + std::to_string(i) + "}";
  }
  many += "]";
  ASSERT_LT(many.size(), MAX_LINE_BYTES);
  const std::string got = line(many);
  EXPECT_LE(got.size(), BATCH_MOST_REPLY_BYTES);
  ASSERT_EQ(got.substr(got.size() - 3), "}]\n");
  // Each reply begins the same way; the last one counts those left without their own.
  const std::string head = "{\"jsonrpc\": \"2.0\", \"id\": ";
  size_t replies = 0;
  for (size_t at = got.find(head); at != std::string::npos; at = got.find(head, at + 1)) ++replies;
  ASSERT_GT(replies, BATCH_MOST_REQUESTS);
  const Json last = Json::parse(got.substr(got.rfind(head), got.size() - got.rfind(head) - 2));
  EXPECT_TRUE(last["id"].is_null());
  const std::string counted = std::to_string(n - (replies - 1)) + " more requests of the batch get no reply";
  EXPECT_EQ(last["error"]["message"].get<std::string>().rfind(counted, 0), 0u) << last;
}

// NaN and Infinity read, but no JSON reader takes them back: such a request is refused, with a
// null id, and not run.
TEST_F(Dispatch, AnIdJsonCannotCarryGetsAnErrorWithANullId) {
  for (const char* id : {"NaN", "Infinity", "-Infinity", "[1, NaN]", "{\"k\": -Infinity}"}) {
    const std::string l = line(
        std::string(R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "forget", )"
                    R"("arguments": {"id": "a"}}, "id": )") +
        id + "}");
    EXPECT_EQ(l,
              "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": "
              "\"invalid request: an id of NaN or Infinity is not JSON\"}}\n")
        << id;
    EXPECT_NO_THROW(Json::parse(l));  // a reader that takes no NaN or Infinity
  }
  EXPECT_TRUE(daemon_.calls.empty());
}

// Valid JSON nested deeper than the reader goes is still a request: its id gets an error.
TEST_F(Dispatch, ValidJsonNestedTooDeepGetsAnErrorWithItsId) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const auto refused = [](const std::string& id) {
    return "{\"jsonrpc\": \"2.0\", \"id\": " + id +
           ", \"error\": {\"code\": -32600, \"message\": \"invalid request: nested more than 512 "
           "levels deep\"}}";
  };
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "remember", )"
       R"("arguments": {"text": )" + deep + "}}, \"id\": 12}",
       refused("12") + "\n"},
      {R"({"id": "\ud83d", "params": )" + deep + "}", refused(R"("\ud83d")") + "\n"},
      {R"([{"id": 1, "params": )" + deep + R"(}, {"method": "ping"}, {"id": 2, "method": "ping"}])",
       "[" + refused("1") + ", " + refused("2") + "]\n"},
      {R"({"id": NaN, "params": )" + deep + "}", refused("null") + "\n"},
      {R"({"method": "ping", "params": )" + deep + "}", ""},
      {R"({"id": 3, "params": )" + deep.substr(1) + "}", ""},
      {deep, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(line(c.line), c.reply) << c.line.substr(0, 80);
  EXPECT_TRUE(daemon_.calls.empty());
}

// Half an emoji, as JavaScript writes it when it cuts a text inside one: the request is served,
// the id echoed as written, the half character sent on as U+FFFD.
TEST_F(Dispatch, ALoneSurrogateEscapeIsServed) {
  const std::string l =
      line(R"({"jsonrpc": "2.0", "id": "req-\ud83d", "method": "tools/call", )"
           R"("params": {"name": "search", "arguments": {"query": "cut \ud83d"}}})");
  EXPECT_TRUE(l.starts_with(R"({"jsonrpc": "2.0", "id": "req-\ud83d", "result": {"content": )"))
      << l;
  ASSERT_EQ(daemon_.calls.size(), 1u);
  EXPECT_EQ(sent()["query"], "cut \ufffd");
}

TEST_F(Dispatch, PingIsAnsweredEmptyAndUnknownMethodsGetMethodNotFound) {
  EXPECT_EQ(line(R"({"jsonrpc": "2.0", "id": 5, "method": "ping"})"),
            "{\"jsonrpc\": \"2.0\", \"id\": 5, \"result\": {}}\n");
  const std::string not_found =
      ", \"error\": {\"code\": -32601, \"message\": \"method not found\"}}\n";
  EXPECT_EQ(line(R"({"id": 6, "method": "resources/list"})"),
            "{\"jsonrpc\": \"2.0\", \"id\": 6" + not_found);
  EXPECT_EQ(line(R"({"id": 7})"), "{\"jsonrpc\": \"2.0\", \"id\": 7" + not_found);
  EXPECT_EQ(line(R"({"id": 8, "method": ["tools/list"]})"),
            "{\"jsonrpc\": \"2.0\", \"id\": 8" + not_found);
  EXPECT_EQ(line(R"({"id": 9, "method": ""})"), "{\"jsonrpc\": \"2.0\", \"id\": 9" + not_found);
}

TEST_F(Dispatch, UnknownToolsAreToolResultsWithoutADaemonRequest) {
  const auto text = [](const Json& r) { return r["content"][0]["text"].get<std::string>(); };
  Json r = call("retrieve", Json::object());
  EXPECT_EQ(text(r), "unknown tool: retrieve");
  EXPECT_EQ(r["isError"], true);
  r = reply(R"({"id": 1, "method": "tools/call", "params": {"arguments": {}}})")["result"];
  EXPECT_EQ(
      r, (Json{{"content", {{{"type", "text"}, {"text", "unknown tool: "}}}}, {"isError", true}}));
  r = reply(R"({"id": 1, "method": "tools/call"})")["result"];
  EXPECT_EQ(text(r), "unknown tool: ");
  r = reply(R"({"id": 1, "method": "tools/call", "params": {"name": ["list"]}})")["result"];
  EXPECT_EQ(text(r), "unknown tool: ['list']");
  r = reply(R"({"id": 1, "method": "tools/call", "params": {"name": 5}})")["result"];
  EXPECT_EQ(text(r), "unknown tool: 5");
  EXPECT_TRUE(daemon_.calls.empty());
}

// Messages of shapes the protocol does not expect still get a reply when they have an "id".
TEST_F(Dispatch, MalformedParamsAndArgumentsAreAnsweredAsToolErrors) {
  Json r = reply(R"({"id": 1, "method": "tools/call", "params": [1]})")["result"];
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(r["content"][0]["text"], "invalid params: expected an object");
  r = reply(R"({"id": 1, "method": "tools/call", "params": {"name": "list", "arguments": "x"}})")
      ["result"];
  EXPECT_EQ(r["content"][0]["text"], "invalid arguments: expected an object");
  EXPECT_TRUE(daemon_.calls.empty());
  // Falsy params and arguments count as empty.
  r = reply(R"({"id": 1, "method": "tools/call", "params": {"name": "list", "arguments": []}})")
      ["result"];
  EXPECT_EQ(r["isError"], false);
  EXPECT_EQ(daemon_.calls.size(), 1u);
}

TEST_F(Dispatch, ArgumentsGetTheRecallRenameAndTheDefaults) {
  env_.set("TALVOREEN_WORKSPACE_ID", "ws-1").set("CLAUDE_PROJECT_DIR", "/proj");
  call("recall", {{"query", "old"}, {"x", 1}, {"context", "the task"}});
  EXPECT_EQ(daemon_.calls.back().first, "retrieve");
  EXPECT_EQ(sent().dump(), R"({"query":"the task","x":1,"ws":"ws-1","root":"/proj"})");

  call("recall", {{"context", "only context"}});
  EXPECT_EQ(sent().dump(), R"({"query":"only context","ws":"ws-1","root":"/proj"})");

  call("search", {{"query", "q"}});
  EXPECT_EQ(sent()["limit"], 10);
  call("search", {{"query", "q"}, {"limit", 3}});
  EXPECT_EQ(sent()["limit"], 3);
  call("related", {{"limit", nullptr}});
  EXPECT_EQ(sent()["limit"], nullptr);
  for (const char* tool : {"list", "history", "events", "timeline"}) {
    call(tool, Json::object());
    EXPECT_EQ(sent()["limit"], 25) << tool;
  }
  call("remember_batch", {{"facts", Json::array()}});
  EXPECT_EQ(daemon_.calls.back().first, "remember");
  for (const char* tool : {"get", "ask"}) {
    call(tool, Json::object());
    EXPECT_FALSE(sent().contains("limit")) << tool;
  }
  call("get", {{"ws", ""}, {"root", ""}});
  EXPECT_EQ(sent(), (Json{{"ws", ""}, {"root", ""}}));
}

TEST_F(Dispatch, TheRootFallsBackToTheWorkingFolder) {
  env_.set("CLAUDE_PROJECT_DIR", "");
  call("list", Json::object());
  EXPECT_EQ(sent()["ws"], "");
  EXPECT_EQ(sent()["root"], std::filesystem::current_path().string());
}

TEST_F(Dispatch, ErrorsAreMarkedAndOnlyFooterToolsGetTheFooter) {
  daemon_.reply = {{"block", "B"}};
  Json r = call("recall", {{"context", "c"}});
  const std::string text = r["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with("B\n\u2014 ~1 tok \u00b7 ")) << text;
  EXPECT_TRUE(text.ends_with("ms")) << text;
  EXPECT_EQ(r["isError"], false);
  EXPECT_EQ(call("recall", {{"context", "c"}, {"verbose", true}})["content"][0]["text"],
            R"({"block": "B"})");
  EXPECT_EQ(call("recap", Json::object())["content"][0]["text"], "B");

  daemon_.reply = {{"error", "models-offline"}, {"unavailable", true}, {"block", ""}};
  r = call("search", {{"query", "q"}});
  EXPECT_EQ(r["content"][0]["text"],
            R"({"error": "models-offline", "unavailable": true, "block": ""})");
  EXPECT_EQ(r["isError"], true);
  daemon_.reply = {{"ok", false}, {"error", nullptr}};
  EXPECT_EQ(call("pin", {{"id", "x"}})["isError"], true);
  daemon_.reply = Json::array({1});
  r = call("list", Json::object());
  EXPECT_EQ(r["content"][0]["text"].get<std::string>().rfind("[1]\n\u2014 ~1 tok", 0), 0u);
  EXPECT_EQ(r["isError"], false);
}

TEST_F(Dispatch, TheReplyLineIsPureAsciiWithItsSeparators) {
  daemon_.reply = {{"block", "caf\u00e9 \U0001F4CC \"q\" \\ \t\x7f"}};
  const std::string l = line(R"({"id": "\u00e9", "method": "tools/call", "params": )"
                             R"({"name": "recap", "arguments": {}}})");
  EXPECT_EQ(l,
            "{\"jsonrpc\": \"2.0\", \"id\": \"\\u00e9\", \"result\": {\"content\": [{\"type\": "
            "\"text\", \"text\": \"caf\\u00e9 \\ud83d\\udccc \\\"q\\\" \\\\ \\t\\u007f\"}], "
            "\"isError\": false}}\n");
}

// Bytes that are not UTF-8 are read with replacement characters; the request is still served.
TEST_F(Dispatch, InvalidUtf8IsDecodedWithReplacementCharacters) {
  const std::string l = line(
      "{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": "
      "\"search\", \"arguments\": {\"query\": \"a\xff\xfe b\"}}}");
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(sent()["query"], "a\ufffd\ufffd b");
}

TEST_F(Dispatch, ANotificationToolCallStillReachesTheDaemon) {
  EXPECT_EQ(
      line(R"({"method": "tools/call", "params": {"name": "forget", "arguments": {"id": "a"}}})"),
      "");
  ASSERT_EQ(daemon_.calls.size(), 1u);
  EXPECT_EQ(daemon_.calls[0].first, "forget");
}

TEST_F(Dispatch, ABatchGetsTheArrayOfItsReplies) {
  const std::string l = line(R"([{"id": 1, "method": "ping"}, {"method": "initialized"}, 5,)"
                             R"( {"id": 2, "method": "nope"}])");
  EXPECT_EQ(l,
            "[{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}, {\"jsonrpc\": \"2.0\", \"id\": 2, "
            "\"error\": {\"code\": -32601, \"message\": \"method not found\"}}]\n");
}

// A line beyond the bound is read to its end but not held; where its id can be read it gets an
// error, and the line after it is served.
TEST_F(Dispatch, ALineBeyondTheBoundIsDroppedAndAnsweredWhereItsIdCanBeRead) {
  const auto padded = [](size_t size, const std::string& head, const std::string& tail) {
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const auto refused = [](const std::string& id) {
    return "{\"jsonrpc\": \"2.0\", \"id\": " + id +
           ", \"error\": {\"code\": -32600, \"message\": \"invalid request: line longer than "
           "8000000 bytes\"}}";
  };
  const std::string ping = R"({"jsonrpc": "2.0", "id": 99, "method": "ping"})";
  const std::string pong = "{\"jsonrpc\": \"2.0\", \"id\": 99, \"result\": {}}\n";
  const std::string call_head =
      R"({"method": "tools/call", "params": {"name": "remember", "arguments": {"text": ")";
  struct Case {
    std::string name;
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"at the bound", padded(MAX_LINE_BYTES, R"({"id": 1, "method": "ping", "pad": ")", "\"}"),
       "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n"},
      {"one byte over, its id last",
       padded(MAX_LINE_BYTES + 1, call_head, R"("}}, "jsonrpc": "2.0", "id": "\ud83d"})"),
       refused(R"("\ud83d")") + "\n"},
      {"far over, its id first", padded(3 * MAX_LINE_BYTES, R"({"id": 5, "params": ")", "\"}"),
       refused("5") + "\n"},
      {"an id among texts that look like JSON",
       padded(MAX_LINE_BYTES + 1, R"({"p": "x{[\"id\": 1", "id": "a}\"b", "q": ")", "\"}"),
       refused(R"("a}\"b")") + "\n"},
      {"a batch", padded(MAX_LINE_BYTES + 1, R"([{"id": 7, "params": ")",
                         R"("}, {"method": "ping"}, {"id": 8, "method": "ping"}])"),
       "[" + refused("7") + ", " + refused("8") + "]\n"},
      {"an id JSON cannot carry", padded(MAX_LINE_BYTES + 1, R"({"id": NaN, "p": ")", "\"}"),
       refused("null") + "\n"},
      {"no id", padded(MAX_LINE_BYTES + 1, R"({"method": "ping", "params": ")", "\"}"), ""},
      {"not closed", padded(MAX_LINE_BYTES + 1, R"({"id": 6, "params": ")", "\""), ""},
  };
  talvoreen::testing::ScopedTempDir dir("lines");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last line has no line end: the end of input ends it.
    for (const std::string& input : {c.line + "\n" + ping + "\n", ping + "\n" + c.line}) {
      write_file(dir.path("in"), input);
      const int in = ::open(dir.path("in").c_str(), O_RDONLY | O_CLOEXEC);
      const int out =
          ::open(dir.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(in, 0);
      ASSERT_GE(out, 0);
      EXPECT_EQ(serve(in, out, daemon_.caller()), 0);
      ::close(in);
      ::close(out);
      EXPECT_EQ(read_file(dir.path("out")),
                input.starts_with(ping) ? pong + c.reply : c.reply + pong);
    }
  }
  EXPECT_TRUE(daemon_.calls.empty());
}

// A batch line beyond the bound with more requests than its refusals leave room for: one error a
// request, with its id, in one reply line within the batch's reply bytes, and one last error with
// a null id counting the requests left without one.
TEST_F(Dispatch, AnOverlongBatchIsRefusedRequestByRequestWithinTheReplyLine) {
  std::string batch = "[";
  int requests = 0;
  while (batch.size() <= MAX_LINE_BYTES) {
    batch += (requests == 0 ? "" : ", ") + std::string("{\"id\": ") + std::to_string(requests) + ", \"method\": \"ping\"}";
    ++requests;
  }
  batch += "]";
  talvoreen::testing::ScopedTempDir dir("lines");
  write_file(dir.path("in"), batch + "\n");
  const int in = ::open(dir.path("in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(dir.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  EXPECT_EQ(serve(in, out, daemon_.caller()), 0);
  ::close(in);
  ::close(out);
  const std::string reply = read_file(dir.path("out"));
  EXPECT_LE(reply.size(), BATCH_MOST_REPLY_BYTES);
  ASSERT_TRUE(reply.ends_with("]\n"));
  const Json errors = Json::parse(reply);
  ASSERT_TRUE(errors.is_array());
  ASSERT_GT(errors.size(), 2u);
  for (size_t i = 0; i + 1 < errors.size(); ++i) {
    ASSERT_EQ(errors[i]["id"], static_cast<int>(i));
    ASSERT_EQ(errors[i]["error"]["message"], "invalid request: line longer than 8000000 bytes");
  }
  const Json& last = errors.back();
  EXPECT_TRUE(last["id"].is_null());
  const int untold = requests - static_cast<int>(errors.size() - 1);
  EXPECT_TRUE(last["error"]["message"].get<std::string>().starts_with(
      std::to_string(untold) + " more requests of the batch get no reply of their own"))
      << last;
  EXPECT_TRUE(daemon_.calls.empty());
}

}  // namespace
}  // namespace talvoreen::gateway
