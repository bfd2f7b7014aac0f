// tool_gateway: the MCP server of the memory on standard input and output.
#include "common/program_args.hpp"
#include "gateway/tool_gateway.hpp"

namespace {
constexpr const char* kUsage =
    "usage: tool_gateway\n"
    "The memory's MCP server: an agent host runs it and speaks JSON-RPC with it on standard\n"
    "input and output. Only with TALVOREEN_STANDALONE set (to any non-empty value) does it\n"
    "start the memory daemon, before it reads its first message, when none answers; without\n"
    "it, it starts none, and each tool call answers `memory server unavailable` while no\n"
    "daemon runs.\n";
}  // namespace

int main(int argc, char** argv) {
  // Settled before the server starts, since standard input and output carry JSON-RPC once it runs;
  // a held value, even 0, ends the program with that status.
  if (const auto done = talvoreen::program_args::no_arguments(argc, argv, "tool_gateway", kUsage)) {
    return *done;
  }
  // What the server returns when it ends becomes the exit status.
  return talvoreen::gateway::main();
}
