/*
 * Turns one command line into a call of the wiring, sync or gateway code, and its result into an
 * exit status. Help and version are answered first; then the arguments are split into a Parsed,
 * from which dispatch picks the command. Commands that work on an agent have it checked before
 * they touch anything. Failures travel up as exceptions and become one error line and a status in
 * run_product_command alone.
 */
#include "wiring/product_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "common/program_args.hpp"
#include "gateway/tool_gateway.hpp"
#include "wiring/host_wiring.hpp"

namespace talvoreen::wiring {

namespace {

// `agent` is unset when no --agent= was given, but holds an empty string for a bare "--agent=".
struct Parsed {
  std::string command;
  std::optional<std::string> agent;
  std::vector<std::string> rest;  // arguments other than --agent
};

// Marks a command line not understood, which ends in status 2. It is also a std::exception, so its
// handler must stand before the general one.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first argument is taken as the command whatever it looks like: "--agent=codex wire" gives
// the command "--agent=codex", which dispatch refuses as unknown. Other arguments are only
// collected here, since what is allowed depends on the command.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  if (args.empty()) return p;
  p.command = args.front();
  constexpr std::string_view kAgent = "--agent=";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with(kAgent)) {
      // One agent per run: a second would otherwise quietly win over the first.
      if (p.agent) throw UsageError("--agent given more than once");
      p.agent = args[i].substr(kAgent.size());
    } else {
      p.rest.push_back(args[i]);
    }
  }
  return p;
}

// Leftover arguments are checked before the agent, so "wire --agent codex", without the equals
// sign, is reported as an unexpected argument "--agent" rather than as a missing agent.
std::string need_agent(const Parsed& p) {
  if (!p.rest.empty()) throw UsageError("unexpected argument for " + p.command + ": " + p.rest[0]);
  if (!p.agent || p.agent->empty()) throw UsageError(p.command + " needs --agent=claude|codex");
  // A mistyped agent would otherwise wire nothing and say nothing.
  if (std::find(AGENTS.begin(), AGENTS.end(), *p.agent) == AGENTS.end()) {
    throw UsageError("unknown agent: " + *p.agent);
  }
  return *p.agent;
}

// An error as one line of standard error: the prefix, and line ends inside made blanks.
std::string one_line(std::string_view message) {
  std::string line(kLogPrefix);
  // Each line-end character becomes its own blank, so "a\r\nb" comes out with two blanks between
  // the letters.
  for (const char c : message) line += c == '\n' || c == '\r' ? ' ' : c;
  return line;
}

// Throws when the current folder cannot be determined, which ends the command with status 1.
std::string current_folder() { return std::filesystem::current_path().string(); }

int dispatch(const Parsed& p, const std::string& self_cmd, std::ostream& out) {
  if (p.command == "wire") {
    // The "mcp" argument goes into the host's configuration, so that the host starts this
    // program's own mcp command as its server. The report is complete before its first line is
    // printed; if wire throws, none of it appears.
    for (const std::string& line : wire(need_agent(p), self_cmd, std::vector<std::string>{"mcp"})) {
      out << line << '\n';
    }
    return 0;
  }
  if (p.command == "unwire") {
    unwire(need_agent(p));
    return 0;
  }
  // A mistyped agent throws in need_agent and ends with status 2, so it is not mistaken for a host
  // that is absent.
  if (p.command == "installed") return installed(need_agent(p)) ? 0 : 1;
  if (p.command == "sync") {
    const std::string agent = need_agent(p);
    const CaptureRun run = sync(agent, current_folder());
    out << agent << ": " << run.sent << (run.sent == 1 ? " capture request" : " capture requests")
        << " sent";
    // Turns left unsent wait for a daemon: say so, rather than a count that reads as nothing new.
    if (run.unanswered && run.sent == 0) {
      out << " \u2014 no memory daemon answered; the new turns are sent by a later sync";
    } else if (run.unanswered) {
      out << " \u2014 then no memory daemon answered; the turns left are sent by a later sync";
    }
    out << '\n';
    // Last, what became of AGENTS.md (Codex's memory block).
    if (agent == "codex") out << _agents_report(run.agents) << '\n';
    return 0;
  }
  if (p.command == "codex-notify") {
    // Codex appends one JSON argument describing the turn; the transcripts say more.
    if (p.agent || p.rest.size() > 1) throw UsageError("codex-notify takes one argument at most");
    // The JSON argument is accepted but not read, and the result of the sync is dropped, so
    // nothing is printed to `out`.
    sync("codex", current_folder());
    return 0;
  }
  if (p.command == "mcp") {
    if (p.agent || !p.rest.empty()) throw UsageError("mcp takes no arguments");
    // The server talks over standard output, so text still buffered in `out` has to leave before
    // it starts.
    out.flush();
    return gateway::main();
  }
  throw UsageError("unknown command: " + p.command);
}

}  // namespace

std::string usage() {
  return "usage: talvoreen-memory <command> [--agent=claude|codex]\n"
         "\n"
         "commands:\n"
         "  wire --agent=A       wire memory into agent host A; for codex: the MCP server and the\n"
         "                       notify command in ~/.codex/config.toml, and a memory block in\n"
         "                       this folder's AGENTS.md\n"
         "  unwire --agent=A     take that wiring out again\n"
         "  installed --agent=A  exit status 0 when agent host A is installed here, 1 otherwise\n"
         "  sync --agent=A       codex: send the new turns of this folder's Codex sessions to the\n"
         "                       daemon and refresh this folder's AGENTS.md memory block;\n"
         "                       claude: nothing (its turn_recorder hook captures its turns)\n"
         "  codex-notify [JSON]  what Codex runs after every turn: sync --agent=codex\n"
         "  mcp                  run the MCP server on standard input and output\n"
         "  --help, -h           show this text\n"
         "  --version            show the version\n";
}

// The /proc link names the running file even when `argv0` is a bare name found through PATH, which
// the fallback would wrongly place in the current folder. The fallback tidies the path by its text
// alone: "./build/../bin/tool" run in /opt gives /opt/bin/tool. If that fails too, `argv0` comes
// back unchanged.
std::string self_command(const std::string& argv0) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe.string();
  const std::filesystem::path abs = std::filesystem::absolute(argv0, ec);
  return ec ? argv0 : abs.lexically_normal().string();
}

int run_product_command(const std::vector<std::string>& args, const std::string& self_cmd,
                        std::ostream& out, std::ostream& err) {
  // Help asked anywhere ("wire --help" too) is answered before anything is read or written.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return program_args::asks_help(a); })) {
    out << usage();
    return 0;
  }
  // Unlike help, version is recognised only as the first argument.
  if (!args.empty() && program_args::asks_version(args.front())) {
    out << kProgram << " " << program_args::kVersion << '\n';
    return 0;
  }
  try {
    const Parsed p = parse(args);
    // Covers an empty argument list as well as an empty first argument.
    if (p.command.empty()) throw UsageError("no command given");
    return dispatch(p, self_cmd, out);
  } catch (const UsageError& e) {
    err << one_line(e.what()) << " (see --help)\n";
    return 2;
  } catch (const std::exception& e) {
    err << one_line(e.what()) << '\n';
  }
  return 1;
}

}  // namespace talvoreen::wiring
