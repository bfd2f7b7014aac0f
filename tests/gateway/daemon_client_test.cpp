// The daemon client against a daemon played by the test on a real endpoint: the request line,
// the reading of the reply, and every failure handed back as an "error" reply.
#include "gateway/daemon_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gateway/gateway_support.hpp"
#include "gateway/tool_gateway.hpp"
#include "platform/session_dirs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::gateway {
namespace {

using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;
using testing::ScriptedDaemon;

const std::string kReplyTooLarge =
    "the daemon's reply is larger than 8000000 bytes, the most a call reads";

// A text as a failure message shows it: a reply of megabytes cut to its start.
std::string shown(const std::string& text) {
  return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

class DaemonClient : public ::testing::Test {
 protected:
  DaemonClient() {
    env_.set("TALVOREEN_MEMORY_SOCK", sock_).set("TALVOREEN_DATA_DIR", tmp_.path("data"));
  }

  ScopedTempDir tmp_{"client"};
  const std::string sock_ = tmp_.path("m.sock");
  ScopedEnv env_;
};

// The reply without a daemon at `sock`: the error, and beside it how to start one there.
Json unavailable_at(const std::string& sock) {
  return Json{{"error", "memory server unavailable"},
              {"hint", "no memory daemon answers at " + sock + ": start one with `recall_daemon " +
                           sock + "`, or set TALVOREEN_STANDALONE=1 for this MCP server to start one"}};
}

TEST_F(DaemonClient, NoEndpointFileMeansUnavailableWithoutAConnection) {
  EXPECT_EQ(call_server("list", Json::object()), unavailable_at(sock_));
  // An empty variable counts as unset: the endpoint of the data root, which does not exist.
  ScopedEnv empty("TALVOREEN_MEMORY_SOCK", "");
  session_dirs::reload_load_time_values();
  EXPECT_EQ(_sock_path(), tmp_.path("data") + "/memory.sock");
  EXPECT_EQ(call_server("list", Json::object()), unavailable_at(tmp_.path("data") + "/memory.sock"));
  // In standalone mode the server tried to start one itself.
  ScopedEnv standalone("TALVOREEN_STANDALONE", "1");
  EXPECT_NE(call_server("list", Json::object())["hint"].get<std::string>().find(
                "this MCP server could not start one"),
            std::string::npos);
}

TEST_F(DaemonClient, AFileWithNobodyListeningGivesTheRefusal) {
  testing::make_dead_socket(sock_);
  const Json reply = call_server("list", Json::object());
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_NE(reply["error"].get<std::string>().find("refused"), std::string::npos) << reply;
  EXPECT_EQ(reply["hint"], unavailable_at(sock_)["hint"]);
}

TEST_F(DaemonClient, TheRequestLineIsAsciiWithTheOpReplacedInPlace) {
  ScriptedDaemon daemon(sock_, ScriptedDaemon::replying(R"({"ok": true, "t": "é"})"));
  const Json payload{{"op", "other"}, {"text", "caf\u00e9 \U0001F4CC"}, {"n", 1.5}};
  EXPECT_EQ(call_server("remember", payload), (Json{{"ok", true}, {"t", "\u00e9"}}));
  EXPECT_EQ(payload["op"], "other");  // the caller's map is not changed
  EXPECT_EQ(daemon.requests(),
            std::vector<std::string>{
                "{\"op\": \"remember\", \"text\": \"caf\\u00e9 \\ud83d\\udccc\", \"n\": 1.5}\n"});
  call_server("list", {{"scope", "user"}});
  EXPECT_EQ(daemon.requests().back(), "{\"scope\": \"user\", \"op\": \"list\"}\n");
}

TEST_F(DaemonClient, RepliesAreReadToTheLineEndOrTheEndOfTheStream) {
  struct Case {
    std::string sent;
    Json reply;
  };
  const Case cases[] = {
      {"{\"block\": \"b\"}\n", {{"block", "b"}}},
      {"{\"block\": \"no line end\"}", {{"block", "no line end"}}},
      {"{}\n", Json::object()},
      {"[1, 2]\n", Json::array({1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ScriptedDaemon daemon(sock_,
                          [&](ipc::Socket& conn, const std::string&) { conn.send_all(c.sent); });
    EXPECT_EQ(call_server("list", Json::object()), c.reply);
  }
}

// Every op answers a line: a daemon that closes without one (killed mid-call) may not have done
// what was asked, so the call fails instead of reading as an empty success.
TEST_F(DaemonClient, ADaemonThatClosesWithoutAReplyIsAnError) {
  const ScriptedDaemon::Answer closing[] = {
      [](ipc::Socket&, const std::string&) {},
      [](ipc::Socket& conn, const std::string&) { conn.send_all("  \n"); },
      [](ipc::Socket& conn, const std::string&) { conn.close(); },
  };
  for (const auto& answer : closing) {
    ScriptedDaemon daemon(sock_, answer);
    EXPECT_EQ(call_server("remember", {{"text", "x"}}),
              (Json{{"error", "memory server closed the connection without a reply"}}));
  }
}

TEST_F(DaemonClient, UndecodableRepliesBecomeErrors) {
  for (const std::string sent : {"{\"a\": \"\xff\"}\n", "not json\n", "{\"a\": 1\n"}) {
    SCOPED_TRACE(sent);
    ScriptedDaemon daemon(sock_, ScriptedDaemon::replying(sent.substr(0, sent.size() - 1)));
    const Json reply = call_server("list", Json::object());
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_TRUE(reply["error"].is_string());
  }
}

// A reply without a line end is read up to the bound and no further: the client hangs up, and
// the error names the bound instead of the cut text's failure to parse.
TEST_F(DaemonClient, AnEndlessReplyStopsAtTheReadBound) {
  std::atomic<bool> hung_up{false};
  ScriptedDaemon daemon(sock_, [&](ipc::Socket& conn, const std::string&) {
    const std::string block(1 << 20, 'x');
    try {
      conn.send_all("{\"block\": \"");
      for (int i = 0; i < 64; ++i) conn.send_all(block);
    } catch (const ipc::OsError&) {
      hung_up = true;
    }
  });
  EXPECT_EQ(call_server("list", Json::object()), (Json{{"error", kReplyTooLarge}}));
  // The daemon's last sends fail once the client has closed.
  EXPECT_TRUE(daemon::test_support::eventually([&] { return hung_up.load(); }, 30));
}

// The bound is on the reply line itself, its line end not counted, wherever the pieces it
// arrives in happen to end.
TEST_F(DaemonClient, TheReplyBoundIsOnTheLinesOwnLength) {
  struct Case {
    size_t line_bytes;  // a JSON object of this many bytes
    bool line_end;
    bool taken;
  };
  const Case cases[] = {
      {REPLY_MAX, true, true},
      {REPLY_MAX, false, true},
      {REPLY_MAX + 1, true, false},
      {REPLY_MAX + 1, false, false},
      {REPLY_MAX + 40000, true, false},  // its line end inside the piece that crosses the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line_bytes << (c.line_end ? " with" : " without")
                                      << " a line end");
    const std::string open = "{\"block\": \"", close = "\"}";
    const std::string block(c.line_bytes - open.size() - close.size(), 'x');
    ScriptedDaemon daemon(sock_, [&](ipc::Socket& conn, const std::string&) {
      try {
        conn.send_all(open + block + close + (c.line_end ? "\n" : ""));
      } catch (const ipc::OsError&) {
        // The client may hang up before the last bytes of a line it refuses.
      }
    });
    const Json reply = call_server("list", Json::object());
    if (c.taken) {
      EXPECT_TRUE(json::get(reply, "block") == block) << shown(reply.dump());
    } else {
      EXPECT_EQ(shown(reply.dump()), (Json{{"error", kReplyTooLarge}}.dump()));
    }
  }
}

// What an agent sees of it: the MCP tool's result is an error naming the bound, while a reply
// that is merely broken keeps its own message.
TEST_F(DaemonClient, TheListToolSaysTheReplyWasTooLarge) {
  const Json params{{"name", "list"}, {"arguments", Json::object()}};
  {
    const std::string entries(2 * REPLY_MAX, 'x');
    ScriptedDaemon daemon(sock_, [&](ipc::Socket& conn, const std::string&) {
      try {
        conn.send_all("{\"entries\": [\"" + entries + "\"]}\n");
      } catch (const ipc::OsError&) {
      }
    });
    const Json result = call_tool(params);
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(shown(testing::result_text(result)), json::render(Json{{"error", kReplyTooLarge}}));
  }
  {
    ScriptedDaemon daemon(sock_, ScriptedDaemon::replying("{\"entries\": [}"));
    const Json result = call_tool(params);
    EXPECT_EQ(result["isError"], true) << result;
    EXPECT_EQ(testing::result_text(result),
              json::render(Json{{"error", "the daemon's reply is not valid JSON"}}));
  }
}

TEST_F(DaemonClient, AStepSlowerThanTheTimeOutBecomesAnError) {
  ScriptedDaemon daemon(sock_, [](ipc::Socket& conn, const std::string&) {
    conn.recv(1);  // waits for the client to hang up
  });
  const Json reply = call_server("ask", {{"question", "q"}}, 0.3);
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_NE(reply["error"].get<std::string>().find("timed out"), std::string::npos) << reply;
  EXPECT_EQ(default_timeout("ask"), 600.0);
  EXPECT_EQ(default_timeout("list"), 60.0);
  EXPECT_EQ(default_timeout("asking"), 60.0);
}

// The variable is read at every call, so an endpoint set later is used at once.
TEST_F(DaemonClient, TheEndpointIsLookedUpAtEveryCall) {
  ScriptedDaemon a(sock_, ScriptedDaemon::replying(R"({"from": "a"})"));
  ScriptedDaemon b(tmp_.path("b.sock"), ScriptedDaemon::replying(R"({"from": "b"})"));
  EXPECT_EQ(call_server("list", Json::object())["from"], "a");
  env_.set("TALVOREEN_MEMORY_SOCK", tmp_.path("b.sock"));
  EXPECT_EQ(call_server("list", Json::object())["from"], "b");
}

}  // namespace
}  // namespace talvoreen::gateway
