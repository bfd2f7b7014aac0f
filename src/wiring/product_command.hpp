#pragma once
// The product command `talvoreen-memory`: wires agent hosts, captures Codex turns (Codex runs its
// `codex-notify` after every turn) and runs the MCP server.
#include <ostream>
#include <string>
#include <vector>

namespace talvoreen::wiring {

inline constexpr const char* kProgram = "talvoreen-memory";

// The text of --help.
std::string usage();

// The command as other programs should run it later: this executable's absolute path (from the
// system, else `argv0` made absolute).
std::string self_command(const std::string& argv0);

// Runs one command line (`args` without the program name). Report lines go to `out`; an error
// becomes one line on `err` and exit status 1, a command line not understood exit status 2.
// `installed` answers with its exit status alone.
int run_product_command(const std::vector<std::string>& args, const std::string& self_cmd,
                        std::ostream& out, std::ostream& err);

}  // namespace talvoreen::wiring
