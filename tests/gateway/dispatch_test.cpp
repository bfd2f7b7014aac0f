// The JSON-RPC lines of the MCP server and the tool calls they make, with a recording daemon
// call in place of the daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gateway/server_instructions.hpp"
#include "gateway/tool_catalogue.hpp"
#include "gateway/tool_gateway.hpp"
#include "support/scoped_env.hpp"

namespace talvoreen::gateway {
namespace {

using talvoreen::testing::ScopedEnv;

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

}  // namespace
}  // namespace talvoreen::gateway
