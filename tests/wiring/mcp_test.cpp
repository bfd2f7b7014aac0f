// `talvoreen-memory mcp` runs the MCP gateway in its own process: it answers on standard output
// what the gateway program answers, line for line.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "wiring/wiring_support.hpp"

namespace talvoreen::wiring::test_support {
namespace {

class Mcp : public WiringTest {};

TEST_F(Mcp, AnswersInitializeAndToolsListAsTheGatewayDoes) {
  const std::string input =
      "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": "
      "{\"protocolVersion\": \"2024-11-05\"}}\n"
      "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}\n"
      "{\"jsonrpc\": \"2.0\", \"id\": \"two\", \"method\": \"tools/list\"}\n";
  // No daemon: neither request needs one, and a tool call would only say it is unavailable.
  const process::EnvOverrides env{{"TALVOREEN_MEMORY_SOCK", tmp_.path("nowhere.sock")},
                                  {"CLAUDE_PROJECT_DIR", project_}};
  process::RunOptions opts;
  opts.cwd = project_;
  opts.env = env;
  opts.input = input;
  opts.timeout = 120;
  const process::RunResult ours = process::run({product_program(), "mcp"}, opts);
  const process::RunResult gateway = process::run({binary_dir() + "/tool_gateway"}, opts);

  ASSERT_TRUE(ours.succeeded()) << ours.err;
  ASSERT_TRUE(gateway.succeeded()) << gateway.err;
  const std::vector<std::string> lines = text::splitlines(ours.out);
  ASSERT_EQ(lines.size(), 2u) << ours.out;  // the notification gets no reply
  Json init = json::parse(lines[0]).value_or(nullptr);
  EXPECT_EQ(json::get(init, "id"), 1);
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "talvoreen-memory");
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  Json list = json::parse(lines[1]).value_or(nullptr);
  EXPECT_EQ(json::get(list, "id"), "two");
  EXPECT_FALSE(list["result"]["tools"].empty());
  EXPECT_EQ(ours.out, gateway.out);
  EXPECT_EQ(ours.err, "");
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
