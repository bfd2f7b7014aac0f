// talvoreen-memory: the product command. Wires agent hosts, captures Codex turns, runs the MCP
// server.
#include <iostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "wiring/product_command.hpp"

int main(int argc, char** argv) {
  talvoreen::process::ignore_sigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = talvoreen::wiring::run_product_command(
      args, talvoreen::wiring::self_command(argc > 0 ? argv[0] : ""), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
