// tool_gateway as a real child process on pipes, against a real recall_daemon on a temporary data
// root with the stand-in model server, and against daemons played by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/standin_model.hpp"
#include "gateway/gateway_support.hpp"
#include "gateway/reply_rendering.hpp"
#include "gateway/rpc_lines.hpp"
#include "gateway/server_instructions.hpp"
#include "gateway/tool_catalogue.hpp"
#include "provenance/git_repo.hpp"

namespace talvoreen::gateway {
namespace {

using daemon::test_support::DaemonTest;
using daemon::test_support::eventually;
using daemon::test_support::request;
using provenance::testing::GitRepo;
using testing::GatewayProcess;
using testing::result_text;
using testing::ScriptedDaemon;

// The footer's dash and dots as UTF-8 bytes, which the pattern matches one by one.
const std::regex kFooter("\n\u2014 (\\d+ results? \u00b7 )?~\\d+ tok \u00b7 \\d+ms$");

bool has_footer(const std::string& text) { return std::regex_search(text, kFooter); }

std::string without_footer(const std::string& text) {
  return std::regex_replace(text, kFooter, "");
}

// The raw JSON text of a result, decoded.
Json raw(const Json& result) { return Json::parse(result_text(result)); }

class GatewayWithDaemon : public DaemonTest {
 protected:
  // A gateway on the daemon's endpoint, with the git repository as its project.
  std::unique_ptr<GatewayProcess> gateway(process::EnvOverrides extra = {}) {
    process::EnvOverrides env{{"TALVOREEN_MEMORY_SOCK", sock_},
                              {"CLAUDE_PROJECT_DIR", repo_.root()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<GatewayProcess>(tmp_.path("gateway.log"), env);
  }
  // Waits for the embedding model, so retrieval answers.
  void wait_online() {
    ASSERT_TRUE(eventually(
        [&] {
          return request(sock_, {{"op", "ping"}})["status"]["online"] == true;
        },
        60));
  }

  GitRepo repo_;
};

TEST_F(GatewayWithDaemon, InitializeAndListWithoutAnyDaemonRequest) {
  auto g = gateway({{"TALVOREEN_MEMORY_SOCK", tmp_.path("nowhere.sock")}});
  const Json init = g->request({{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "initialize"},
                                {"params", {{"protocolVersion", "2025-06-18"}}}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "talvoreen-memory");
  EXPECT_EQ(init["result"]["instructions"],
            std::string(guide_text()) + std::string(local_capture_text()));
  g->send("{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n");
  const Json list = g->request({{"jsonrpc", "2.0"}, {"id", "two"}, {"method", "tools/list"}});
  EXPECT_EQ(list["id"], "two");
  EXPECT_EQ(list["result"]["tools"], TOOLS());
  // Without a daemon every tool call says so, as a tool error.
  const Json result = g->call("search", {{"query", "anything"}});
  const Json reply = Json::parse(result_text(result));
  EXPECT_EQ(reply["error"], "memory server unavailable");
  EXPECT_NE(reply["hint"].get<std::string>().find("start one with `recall_daemon "), std::string::npos);
  EXPECT_EQ(result["isError"], true);
  g->close_input();
  const auto status = g->child().wait_for(30);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(g->rest_of_output(), "");
}

// Every tool of the catalogue once, each answered from the real daemon and rendered.
TEST_F(GatewayWithDaemon, EveryToolAnswersThroughTheGateway) {
  repo_.write("src/app.py", "print('v1')\n");
  const std::string commit = repo_.commit("first");
  auto d = start(with_models());
  wait_online();
  auto g = gateway();

  Json r =
      g->call("remember", {{"text", "Build the app with ./build.sh in src/app.py, never make."},
                           {"subject", "build"},
                           {"salience", 0.9}});
  ASSERT_EQ(r["isError"], false) << r;
  const Json remembered = raw(r);
  EXPECT_EQ(remembered["ok"], true);
  const std::string id = remembered["id"].get<std::string>();
  ASSERT_EQ(id.size(), 12u);

  r = g->call("remember_batch",
              {{"facts",
                {{{"text", "The API listens on port 8123 \u2014 see api/server.py."}},
                 {{"text", "Never run the migrations twice."}, {"polarity", "avoid"}}}}});
  EXPECT_EQ(raw(r)["ids"].size(), 2u) << r;

  r = g->call("list", Json::object());
  std::string text = result_text(r);
  EXPECT_TRUE(has_footer(text)) << text;
  EXPECT_NE(text.find("[m:" + id + "] Build the app with ./build.sh in src/app.py, never make."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\u26A0AVOID"), std::string::npos) << text;
  EXPECT_NE(text.find("\u2014 3 results \u00b7 ~"), std::string::npos) << text;

  r = g->call("search", {{"query", "how do I build the app"}});
  text = result_text(r);
  EXPECT_EQ(r["isError"], false) << text;
  EXPECT_TRUE(text.starts_with("[m:")) << text;
  EXPECT_NE(text.find(" \u00b7 score "), std::string::npos) << text;
  EXPECT_TRUE(has_footer(text)) << text;
  r = g->call("search", {{"query", "build"}, {"verbose", true}});
  EXPECT_TRUE(raw(r)["entries"].is_array()) << r;

  r = g->call("recall", {{"context", "building the app"}});
  text = result_text(r);
  EXPECT_EQ(r["isError"], false) << text;
  EXPECT_NE(text.find("./build.sh"), std::string::npos) << text;
  EXPECT_TRUE(has_footer(text)) << text;

  r = g->call("ask", {{"question", "how is the app built?"}});
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(raw(r)["error"], "reader-model-missing") << r;

  r = g->call("briefing", Json::object());
  EXPECT_EQ(r["isError"], false) << r;
  EXPECT_TRUE(has_footer(result_text(r))) << r;

  r = g->call("get", {{"id", id}});
  EXPECT_EQ(raw(r)["entry"]["id"], id) << r;

  r = g->call("revise", {{"id", id}, {"text", "Build the app with ./build.sh --release."}});
  const Json revised = raw(r);
  EXPECT_EQ(revised["superseded"], id) << r;
  const std::string new_id = revised["id"].get<std::string>();

  r = g->call("recap", Json::object());
  EXPECT_EQ(r["isError"], false) << r;
  EXPECT_FALSE(has_footer(result_text(r)));
  EXPECT_FALSE(result_text(r).empty());

  for (const char* tool : {"timeline", "events"}) {
    r = g->call(tool, Json::object());
    EXPECT_EQ(r["isError"], false) << r;
    EXPECT_TRUE(has_footer(result_text(r))) << tool << ": " << r;
  }

  r = g->call("history", {{"subject", "build"}});
  text = result_text(r);
  EXPECT_NE(text.find("[m:" + new_id + "] Build the app with ./build.sh --release."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[m:" + id + "] "), std::string::npos) << text;
  EXPECT_NE(text.find("\u2014 2 results"), std::string::npos) << text;

  r = g->call("file_brief", {{"file", "src/app.py"}});
  EXPECT_EQ(r["isError"], false) << r;
  EXPECT_FALSE(has_footer(result_text(r)));

  r = g->call("file_at", {{"file", "src/app.py"}, {"commit", commit}});
  EXPECT_EQ(raw(r)["content"], "print('v1')\n") << r;

  r = g->call("related", {{"query", "build"}});
  EXPECT_EQ(r["isError"], false) << r;
  EXPECT_TRUE(has_footer(result_text(r))) << r;

  r = g->call("deep_recall", {{"query", "how is the app built and where does the API listen"}});
  EXPECT_EQ(r["isError"], false) << r;
  EXPECT_TRUE(has_footer(result_text(r))) << r;

  EXPECT_EQ(raw(g->call("pin", {{"id", new_id}})), (Json{{"ok", true}}));
  // The version the revision replaced pins nothing current: an error that names the current one.
  r = g->call("pin", {{"id", id}});
  EXPECT_EQ(r["isError"], true) << r;
  EXPECT_EQ(raw(r), (Json{{"ok", false},
                          {"error", "not current \u2014 the current version is " + new_id + ": pin that one"}}));
  EXPECT_NE(result_text(g->call("list", Json::object())).find("\U0001F4CC"), std::string::npos);
  EXPECT_EQ(raw(g->call("feedback", {{"id", new_id}, {"verdict", "helpful"}})),
            (Json{{"ok", true}, {"applied", "reinforced"}}));
  EXPECT_EQ(raw(g->call("edit_core", {{"text", "Always run ./build.sh before committing."}})),
            (Json{{"ok", true}}));
  // A tool call that leaves out the core text replaces nothing.
  r = g->call("edit_core", Json::object());
  EXPECT_EQ(r["isError"], true) << r;
  EXPECT_EQ(raw(r), (Json{{"error", "\"text\" is required"}}));
  EXPECT_EQ(talvoreen::testing::read_file(repo_.root() + "/.talvoreen/memory/core.md"),
            "Always run ./build.sh before committing.");
  EXPECT_EQ(raw(g->call("forget", {{"id", new_id}})), (Json{{"ok", true}}));
  // An entry operation that did its job not is an error result, and says why.
  for (const char* tool : {"pin", "forget", "feedback"}) {
    r = g->call(tool, {{"id", "ffffffffffff"}, {"verdict", "helpful"}});
    EXPECT_EQ(r["isError"], true) << tool << r;
    EXPECT_EQ(raw(r)["error"], "unknown id: this memory holds no entry \"ffffffffffff\": it was never stored here, "
                               "or it was erased") << tool << r;
  }
  r = g->call("get", {{"id", "ffffffffffff"}});
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(raw(r), (Json{{"error", "unknown id: this memory holds no entry \"ffffffffffff\": it was never "
                                     "stored here, or it was erased"}}));

  // The list text equals the rendering of the same request sent straight to the daemon.
  r = g->call("list", {{"verbose", false}});
  const Json direct = request(sock_, {{"op", "list"}, {"limit", 25}, {"root", repo_.root()}});
  EXPECT_EQ(without_footer(result_text(r)), _render("list", direct, Json{{"root", repo_.root()}}));
}

// The threads of a process, from /proc.
int threads_of(pid_t pid) {
  std::istringstream status(
      talvoreen::testing::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The same number of threads over a stretch of readings: the daemon has settled.
int settled_threads(pid_t pid) {
  int last = -1;
  int same = 0;
  eventually(
      [&] {
        const int now = threads_of(pid);
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 20;
      },
      60);
  return last;
}

// The daemon serves "ask" on a connection thread that waits for the reader model; when the
// gateway is closed mid-answer the daemon sees the hang-up, cancels the answer and the thread
// ends at once instead of waiting out the reader.
TEST_F(GatewayWithDaemon, ClosingTheGatewayCancelsTheDaemonsAnswer) {
  const std::string reader = tmp_.path("reader.gguf");
  const std::string standin_log = tmp_.path("standin.log");
  talvoreen::testing::write_file(
      reader, talvoreen::testing::standin_model(Json::parse(
                  R"({"queue": ["It is built with ./build.sh."],)"
                  R"( "rules": [{"match": "", "delay_ms": 600000, "reply": "late"}]})")));
  process::EnvOverrides env = with_models();
  env.insert(env.end(), {{"TALVOREEN_READER_GGUF", reader}, {"STANDIN_LOG", standin_log}});
  auto d = start(env);
  wait_online();
  ASSERT_TRUE(eventually(
      [&] {
        return request(sock_, {{"op", "ping"}})["status"]["reranker"] == true;
      },
      60));
  auto g = gateway();
  g->call("remember", {{"text", "The app is built with ./build.sh, never make."}});
  const Json first = g->call("ask", {{"question", "How is the app built?"}});
  ASSERT_EQ(raw(first)["answer"], "It is built with ./build.sh.") << first;

  const auto chats = [&] {
    const std::string log = talvoreen::testing::read_file(standin_log);
    size_t n = 0;
    for (size_t at = log.find("/v1/chat/completions"); at != std::string::npos;
         at = log.find("/v1/chat/completions", at + 1)) {
      ++n;
    }
    return n;
  };
  const int idle = settled_threads(d->pid());
  g->send(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "ask",)"
          R"( "arguments": {"question": "How is the app built, really?"}}})"
          "\n");
  ASSERT_TRUE(eventually([&] { return chats() == 2; }, 60));
  EXPECT_GT(threads_of(d->pid()), idle);  // the connection and its watcher
  ASSERT_TRUE(g->child().terminate());
  EXPECT_TRUE(eventually([&] { return threads_of(d->pid()) <= idle; }, 60))
      << threads_of(d->pid()) << " threads, " << idle << " before the question";
}

// ---- daemons played by the test ----

class GatewayWithScriptedDaemon : public ::testing::Test {
 protected:
  GatewayWithScriptedDaemon() { env_.unset_prefixed("TALVOREEN_"); }
  std::unique_ptr<GatewayProcess> gateway() {
    return std::make_unique<GatewayProcess>(
        tmp_.path("gateway.log"),
        process::EnvOverrides{{"TALVOREEN_MEMORY_SOCK", sock_}, {"CLAUDE_PROJECT_DIR", "/p"}});
  }

  talvoreen::testing::ScopedTempDir tmp_{"gateway"};
  const std::string sock_ = tmp_.path("m.sock");
  talvoreen::testing::ScopedEnv env_;
};

// Lines the protocol has no use for produce nothing, and the next request is answered.
TEST_F(GatewayWithScriptedDaemon, BadLinesAndNotificationsProduceNoOutput) {
  ScriptedDaemon daemon(sock_, ScriptedDaemon::replying(R"({"ok": true})"));
  auto g = gateway();
  g->send("\n   \r\n{not json\n[1, 2]\n42\n\"text\"\n\xff\xfe\n");
  g->send("{\"method\": \"notifications/initialized\", \"id\": 1}\n");
  g->send(
      "{\"method\": \"tools/call\", \"params\": {\"name\": \"forget\", "
      "\"arguments\": {\"id\": \"a\"}}}\n");
  g->send("{\"jsonrpc\": \"2.0\", \"id\": null, \"method\": \"ping\"}\n");
  EXPECT_EQ(g->read_line(), "{\"jsonrpc\": \"2.0\", \"id\": null, \"result\": {}}");
  // The notification's tool call reached the daemon, in order, before the ping was answered.
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0],
            "{\"id\": \"a\", \"ws\": \"\", \"root\": \"/p\", \"op\": "
            "\"forget\"}\n");
  // Bad bytes inside a request are replaced, and the last line needs no line end.
  g->send(
      "{\"id\": 2, \"method\": \"tools/call\", \"params\": {\"name\": \"get\", "
      "\"arguments\": {\"id\": \"\xc3\x28\"}}}");
  g->close_input();
  const std::string rest = g->rest_of_output();
  EXPECT_EQ(rest,
            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"content\": [{\"type\": "
            "\"text\", \"text\": \"{\\\"ok\\\": true}\"}], \"isError\": false}}\n");
  EXPECT_EQ(daemon.requests().back().substr(0, 16), "{\"id\": \"\\ufffd(\"");
  EXPECT_EQ(g->child().wait_for(30)->code, 0);
}

TEST_F(GatewayWithScriptedDaemon, GarbageFromTheDaemonBecomesAToolError) {
  ScriptedDaemon daemon(sock_, ScriptedDaemon::replying("<html>garbage</html>"));
  auto g = gateway();
  const Json r = g->call("recall", {{"context", "x"}});
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(result_text(r), R"({"error": "the daemon's reply is not valid JSON"})");
}

// A daemon gone mid-call (it read the request and closed without a reply, as a killed one does)
// is a failed call, never an empty success.
TEST_F(GatewayWithScriptedDaemon, ADaemonThatClosesWithoutAReplyIsAToolError) {
  ScriptedDaemon daemon(sock_, [](ipc::Socket& conn, const std::string&) { conn.close(); });
  auto g = gateway();
  const Json r = g->call("remember", {{"text", "keep this"}});
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(result_text(r), R"({"error": "memory server closed the connection without a reply"})");
  EXPECT_EQ(daemon.requests().size(), 1u);
}

// Half an emoji in a request, an overlong line and a request nested too deep: each is answered,
// with its id as the client wrote it, and the gateway goes on serving.
TEST_F(GatewayWithScriptedDaemon, EveryRequestWithAnIdIsAnswered) {
  ScriptedDaemon daemon(sock_, ScriptedDaemon::replying(R"({"block": "found"})"));
  auto g = gateway();
  g->send(R"({"jsonrpc": "2.0", "id": "\ud83d", "method": "tools/call", )"
          R"("params": {"name": "recall", "arguments": {"context": "cut \ud83d"}}})" "\n");
  const std::string surrogate = g->read_line().value_or("");
  EXPECT_TRUE(surrogate.starts_with(R"({"jsonrpc": "2.0", "id": "\ud83d", "result": {"content": )"
                                    R"([{"type": "text", "text": "found\n)"))
      << surrogate;
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_TRUE(daemon.requests()[0].starts_with(R"({"query": "cut \ufffd", )"))
      << daemon.requests()[0];

  g->send(R"({"method": "tools/call", "params": {"name": "remember", "arguments": {"text": ")" +
          std::string(MAX_LINE_BYTES, 'x') + R"("}}, "jsonrpc": "2.0", "id": 41})" + "\n");
  EXPECT_EQ(g->read_line(),
            "{\"jsonrpc\": \"2.0\", \"id\": 41, \"error\": {\"code\": -32600, \"message\": "
            "\"invalid request: line longer than 8000000 bytes\"}}");
  g->send(R"({"jsonrpc": "2.0", "id": 42, "params": )" + std::string(1000, '[') +
          std::string(1000, ']') + "}\n");
  EXPECT_EQ(g->read_line(),
            "{\"jsonrpc\": \"2.0\", \"id\": 42, \"error\": {\"code\": -32600, \"message\": "
            "\"invalid request: nested more than 512 levels deep\"}}");
  EXPECT_EQ(g->request({{"jsonrpc", "2.0"}, {"id", 43}, {"method", "ping"}}),
            (Json{{"jsonrpc", "2.0"}, {"id", 43}, {"result", Json::object()}}));
  EXPECT_EQ(daemon.requests().size(), 1u);
}

// One message at a time: a slow daemon holds back the replies to later lines, which then come
// in order.
TEST_F(GatewayWithScriptedDaemon, ASlowDaemonKeepsTheRepliesInOrder) {
  std::atomic<bool> release{false};
  ScriptedDaemon daemon(sock_, [&](ipc::Socket& conn, const std::string&) {
    eventually([&] { return release.load(); }, 60);
    conn.send_all("{\"block\": \"slow\"}\n");
  });
  auto g = gateway();
  g->send("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"recap\"}}\n");
  g->send("{\"id\": 2, \"method\": \"ping\"}\n");
  ASSERT_TRUE(eventually([&] { return daemon.requests().size() == 1; }, 30));
  release = true;
  const Json first = Json::parse(g->read_line().value_or("null"));
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(result_text(first["result"]), "slow");
  EXPECT_EQ(Json::parse(g->read_line().value_or("null"))["id"], 2);
}

// The connection of an "ask" stays open while the answer is awaited, and closes when the gateway
// is closed: the daemon takes that as the cancellation of the answer.
TEST_F(GatewayWithScriptedDaemon, ClosingTheGatewayHangsUpAPendingAsk) {
  std::atomic<bool> hung_up{false};
  ScriptedDaemon daemon(sock_, [&](ipc::Socket& conn, const std::string&) {
    conn.set_timeout(120);
    if (conn.recv(1).empty()) hung_up = true;
  });
  auto g = gateway();
  g->send(
      "{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"ask\", "
      "\"arguments\": {\"question\": \"why?\"}}}\n");
  ASSERT_TRUE(eventually([&] { return daemon.requests().size() == 1; }, 30));
  EXPECT_TRUE(daemon.requests()[0].starts_with("{\"question\": \"why?\""));
  EXPECT_FALSE(hung_up.load());  // the gateway does not end its side of the stream early
  ASSERT_TRUE(g->child().terminate());
  EXPECT_TRUE(eventually([&] { return hung_up.load(); }, 30));
}

}  // namespace
}  // namespace talvoreen::gateway
