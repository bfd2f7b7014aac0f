// Codex wiring through the product command, run as a child process on a temporary home folder:
// the config block, the report, unwiring, and a configuration that stays valid TOML with the
// user's own keys after every write.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.hpp"
#include "support/readme_listing.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/wiring_support.hpp"

namespace talvoreen::wiring::test_support {
namespace {

namespace fs = std::filesystem;

const std::string kNotifyLine = "codex: notify hook -> automatic capture after every turn";
const std::string kKeptLine =
    "codex: existing notify kept \xE2\x80\x94 run `talvoreen-memory sync --agent=codex` to "
    "capture (or chain it yourself)";
const std::string kServerLine = "codex: MCP server registered in ~/.codex/config.toml";
const std::string kAgentsLine = "codex: memory block managed in this project's AGENTS.md";
const std::string kNothingWritten = "codex: nothing written to this project's AGENTS.md \xE2\x80\x94 ";
const std::string kNoDaemonLine =
    kNothingWritten + "no memory daemon answered; each sync tries again";

// A configuration as users have them: their own keys and comments, tables after the block.
const std::string kUserConfig =
    "# my Codex settings\n"
    "model = \"o3\"  # the default model\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"docs-server\"]\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n";

// The user's own [mcp_servers] header, which the block's dotted keys would define a second time.
const std::string kServersHeaderConfig = "[mcp_servers]\ngithub = { command = \"npx\" }\n";

class CodexWiring : public WiringTest {
 protected:
  std::vector<std::string> report(const process::RunResult& r) const {
    std::vector<std::string> out;
    for (std::string_view line : files::split_lines_lf(r.out)) out.emplace_back(line);
    return out;
  }
  // The configuration parses; the user's keys of kUserConfig are all there.
  toml::table expect_user_keys() const {
    const toml::table t = parse_toml(read_file(config_path()));
    EXPECT_EQ(t["model"].value_or(std::string()), "o3");
    EXPECT_EQ(t["approval_policy"].value_or(std::string()), "on-request");
    EXPECT_EQ(t["mcp_servers"]["docs"]["command"].value_or(std::string()), "npx");
    EXPECT_EQ(toml_strings(t["mcp_servers"]["docs"]["args"]),
              (std::vector<std::string>{"-y", "docs-server"}));
    EXPECT_EQ(t["profiles"]["fast"]["model"].value_or(std::string()), "o4-mini");
    return t;
  }
  std::string program() const { return fs::canonical(product_program()).string(); }
};

TEST_F(CodexWiring, WiringOnAMachineWithoutCodexFolder) {
  const auto r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(report(r), (std::vector<std::string>{kNotifyLine, kServerLine, kNoDaemonLine}));
  const std::string exe = program();
  EXPECT_EQ(read_file(config_path()),
            std::string(TOML_BEGIN) + "\n" +
                "notify = [\"" + exe + "\", \"codex-notify\"]\n"
                "mcp_servers.talvoreen-memory.command = \"" + exe + "\"\n"
                "mcp_servers.talvoreen-memory.args = [\"mcp\"]\n"
                "mcp_servers.talvoreen-memory.startup_timeout_sec = 40\n" +
                std::string(TOML_END) + "\n");
  const toml::table t = parse_toml(read_file(config_path()));
  EXPECT_EQ(toml_strings(t["notify"]), (std::vector<std::string>{exe, "codex-notify"}));
  EXPECT_EQ(t["mcp_servers"]["talvoreen-memory"]["command"].value_or(std::string()), exe);
  EXPECT_EQ(toml_strings(t["mcp_servers"]["talvoreen-memory"]["args"]),
            std::vector<std::string>{"mcp"});
  EXPECT_EQ(t["mcp_servers"]["talvoreen-memory"]["startup_timeout_sec"].value_or(0), 40);
  EXPECT_EQ(read_file(data_ + "/memory-codex-wired"), "1");
  EXPECT_FALSE(fs::exists(project_ + "/AGENTS.md"));  // no daemon, no briefing
}

TEST_F(CodexWiring, TheUsersConfigurationStaysAndParses) {
  write_file(config_path(), kUserConfig);
  auto r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(report(r), (std::vector<std::string>{kNotifyLine, kServerLine, kNoDaemonLine}));
  const std::string once = read_file(config_path());
  EXPECT_TRUE(once.starts_with(std::string(TOML_BEGIN) + "\nnotify = ["));
  EXPECT_NE(once.find(std::string(TOML_END) + "\n\n" + kUserConfig), std::string::npos) << once;
  toml::table t = expect_user_keys();
  EXPECT_EQ(t["mcp_servers"]["talvoreen-memory"]["command"].value_or(std::string()), program());

  // Wiring again gives the same file: one block, not two.
  r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(read_file(config_path()), once);

  // Unwiring gives the user's text back as it was.
  r = run({"unwire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(config_path()), kUserConfig);
  t = expect_user_keys();
  EXPECT_FALSE(t["mcp_servers"]["talvoreen-memory"]);
  EXPECT_EQ(read_file(data_ + "/memory-codex-wired"), "1");  // the flag stays
}

// Every byte outside the block stays: wiring twice gives the file of wiring once, and unwiring
// gives back the bytes the user had, white space, line ends and a missing last line end included.
TEST_F(CodexWiring, WireAndUnwireKeepEveryByteOutsideTheBlock) {
  const std::string servers = "[mcp_servers]\ngithub = { command = \"npx\" }";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"an empty file", ""},
      {"leading and trailing white space", "   model = \"o3\"   \n"},
      {"no final line end", "model = \"o3\""},
      {"white space without a final line end", "\t model = \"o3\" \t"},
      {"blank lines around", "\n\n  model = \"o3\"\t\n\n\n"},
      {"white space only", " \t\n  \n"},
      {"a comment only", "# nothing set yet"},
      {"CR LF line ends", "  a = 1  \r\n\r\n[t]\r\nb = 2\r\n\r\n"},
      {"CR LF without a final line end", "a = 1\r\n[t]\r\nb = 2"},
      {"a byte-order mark", "\xEF\xBB\xBF  model = \"o3\"\n"},
      // The server's table then goes in a second block at the end.
      {"[mcp_servers] with a final line end", servers + "\n"},
      {"[mcp_servers] without a final line end", "  " + servers},
      {"[mcp_servers] and blank lines at the end", servers + "\n\n\n"},
      {"[mcp_servers] with CR LF", text::replace_all(servers, "\n", "\r\n") + "\r\n"},
  };
  for (const auto& [name, user] : cases) {
    SCOPED_TRACE(name);
    write_file(config_path(), user);
    ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
    const std::string once = read_file(config_path());
    // Whole, but for a byte-order mark, which stays first, before the block.
    EXPECT_NE(once.find(user.substr(user.starts_with("\xEF\xBB\xBF") ? 3 : 0)), std::string::npos)
        << once;
    EXPECT_EQ(parse_toml(once)["mcp_servers"]["talvoreen-memory"]["command"].value_or(
                  std::string()),
              program())
        << once;
    ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
    EXPECT_EQ(read_file(config_path()), once);
    ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
    EXPECT_EQ(read_file(config_path()), user);
  }
}

// The last report line says what became of the project's AGENTS.md: the block is named only when
// the daemon's briefing was written; otherwise the line says that nothing was, and why, and the
// file stays as it was.
TEST_F(CodexWiring, TheLastReportLineSaysWhatBecameOfAgentsMd) {
  const std::string agents = project_ + "/AGENTS.md";
  const std::string sock = tmp_.path("m.sock");
  const std::string old = "# Rules\n\n" + std::string(MD_BEGIN) + "\nold\n" + std::string(MD_END) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: no daemon
    bool inject_off;
    std::string line;
    std::string agents_after;
  };
  const std::vector<Case> cases{
      {"no daemon", std::nullopt, false, kNoDaemonLine, old},
      {"a briefing", R"({"block": "- Builds use ninja.", "n": 1})", false, kAgentsLine,
       "# Rules\n\n" + std::string(MD_BEGIN) + "\n" + std::string(INJECT_HEADER) +
           "- Builds use ninja.\n" + std::string(MD_END) + "\n"},
      {"memory switched off", R"({"error": "memory-disabled", "paused": true, "block": ""})",
       false, kNothingWritten + "the memory daemon gave no briefing: memory-disabled", old},
      {"an error of several lines", R"({"error": "bad\nthing"})", false,
       kNothingWritten + "the memory daemon gave no briefing: bad thing", old},
      {"an empty memory", R"({"block": "", "n": 0})", false,
       kNothingWritten + "the memory holds no briefing for this project yet", old},
      {"injection off", R"({"block": "- Builds use ninja."})", true,
       "codex: no memory block in this project's AGENTS.md \xE2\x80\x94 injection is off "
       "(memory-codex-inject)",
       "# Rules\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + "/.codex");
    write_file(agents, old);
    fs::remove(data_ + "/memory-codex-inject");
    if (c.inject_off) write_file(data_ + "/memory-codex-inject", "off");
    std::optional<FakeDaemon> daemon;
    if (c.reply) daemon.emplace(sock, *c.reply + "\n");
    const auto r = run({"wire", "--agent=codex"}, std::nullopt, {{"TALVOREEN_MEMORY_SOCK", sock}});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(report(r), (std::vector<std::string>{kNotifyLine, kServerLine, c.line}));
    EXPECT_EQ(read_file(agents), c.agents_after);
  }
}

TEST_F(CodexWiring, AUsersOwnNotifyIsKept) {
  const std::string config = "notify = [\"/usr/local/bin/my-notifier\", \"--sound\"]\n" + kUserConfig;
  write_file(config_path(), config);
  const auto r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(report(r), (std::vector<std::string>{kKeptLine, kServerLine, kNoDaemonLine}));
  const toml::table t = expect_user_keys();
  EXPECT_EQ(toml_strings(t["notify"]),
            (std::vector<std::string>{"/usr/local/bin/my-notifier", "--sound"}));
  EXPECT_EQ(read_file(config_path()).find("codex-notify"), std::string::npos);
}

TEST_F(CodexWiring, AHandMadeNotifyOfTheProductIsNotDoubled) {
  // The user's notify names the product, so by the look-ahead it is not foreign; a second notify
  // key beside it would make the file invalid TOML, so the block adds none.
  write_file(config_path(), "notify = [\"/opt/talvoreen/bin/talvoreen-memory\", \"codex-notify\"]\n" +
                                kUserConfig);
  const auto r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(report(r).front(), kKeptLine);
  const toml::table t = expect_user_keys();
  EXPECT_EQ(toml_strings(t["notify"]).front(), "/opt/talvoreen/bin/talvoreen-memory");
}

TEST_F(CodexWiring, NotifyLookAhead) {
  const auto foreign = [&](const std::string& config) {
    write_file(config_path(), config);
    const auto lines = wire("codex", "/bin/tm", std::nullopt);
    return lines.front() == kKeptLine;
  };
  EXPECT_FALSE(foreign("model = \"o3\"\n"));
  EXPECT_TRUE(foreign("# we notify the team by hand\nmodel = \"o3\"\n"));
  EXPECT_FALSE(foreign("# notify: see talvoreen docs\n"));
  // The product's name must lie wholly within the 160 characters after "notify".
  EXPECT_FALSE(foreign("# notify" + std::string(151, 'x') + "talvoreen\n"));
  EXPECT_TRUE(foreign("# notify" + std::string(152, 'x') + "talvoreen\n"));
  // Characters, not bytes: 151 two-byte letters still leave room.
  std::string wide;
  for (int i = 0; i < 151; ++i) wide += "\xC3\xA9";
  EXPECT_FALSE(foreign("# notify" + wide + "talvoreen\n"));
  // A notify key inside a table is not Codex's notify, but the word alone counts.
  EXPECT_TRUE(foreign("[tui]\nnotify = true\n"));
}

TEST_F(CodexWiring, ExecutableAndArgumentsAsTomlStrings) {
  struct Case {
    std::string self_cmd;
    std::optional<std::vector<std::string>> args;
    std::string exe;
  };
  const std::vector<Case> cases{
      {" \"/Applications/Talvoreen Memory/bin/tm\" ", std::vector<std::string>{"mcp"},
       "/Applications/Talvoreen Memory/bin/tm"},
      {"C:\\Tools\\tm.exe", std::nullopt, "C:\\Tools\\tm.exe"},
      {"/home/jos\xC3\xA9/bin/tm", std::vector<std::string>{}, "/home/jos\xC3\xA9/bin/tm"},
      {"/home/\xF0\x9F\x98\x80/tm", std::vector<std::string>{"mcp", "--x=\"y\""},
       "/home/\xF0\x9F\x98\x80/tm"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ + "/.codex");
    wire("codex", c.self_cmd, c.args);
    const std::string text = read_file(config_path());
    const toml::table t = parse_toml(text);
    EXPECT_EQ(toml_strings(t["notify"]), (std::vector<std::string>{c.exe, "codex-notify"}));
    EXPECT_EQ(t["mcp_servers"]["talvoreen-memory"]["command"].value_or(std::string()), c.exe);
    const bool has_args = c.args && !c.args->empty();
    EXPECT_EQ(text.find(".args = ") != std::string::npos, has_args) << text;
    if (has_args) {
      EXPECT_EQ(toml_strings(t["mcp_servers"]["talvoreen-memory"]["args"]), *c.args);
    }
    // Pure ASCII, as the encoder writes it.
    for (const char ch : text.substr(text.find('\n'))) EXPECT_GE(ch, 0) << text;
  }
  EXPECT_NE(read_file(config_path()).find("\\U0001F600"), std::string::npos);
}

// Every place a user's text can define what the block writes (mcp_servers, its talvoreen-memory
// entry, notify): wire writes a configuration that reads, with the user's text kept whole, or
// leaves the file as it was and says why.
TEST_F(CodexWiring, TheConfigurationReadsWhateverTheUserDefined) {
  enum class Layout { top, split, refused };
  struct Case {
    std::string name;
    std::string user;
    Layout layout;
    std::string refusal = "";  // part of the message when refused
    bool our_notify = true;
  };
  const std::string own = "has an mcp_servers.talvoreen-memory entry of its own";
  const std::vector<Case> cases{
      {"dotted servers of the user's own", "mcp_servers.github.command = \"npx\"\n", Layout::top},
      {"an env table for our entry",
       "model = \"o3\"\n\n[mcp_servers.talvoreen-memory.env]\nKEY = \"v\"\n", Layout::top},
      {"[mcp_servers] header", "[mcp_servers]\ngithub = { command = \"npx\" }\n", Layout::split},
      {"[mcp_servers] header, then its tables",
       "model = \"o3\"\n[mcp_servers]\n\n[mcp_servers.github]\ncommand = \"npx\"\n",
       Layout::split},
      {"[mcp_servers] header and a notify of the user's",
       "notify = [\"/bin/ping-me\"]\n[mcp_servers]\ngithub = { command = \"npx\" }\n",
       Layout::split, "", false},
      {"a quoted notify key", "\"notify\" = [\"/bin/ping-me\"]\n", Layout::top, "", false},
      {"a hand-made table", "[mcp_servers.talvoreen-memory]\ncommand = \"/old/tm\"\n",
       Layout::refused, own},
      {"a hand-made entry under a [mcp_servers] header",
       "[mcp_servers]\n\"talvoreen-memory\" = { command = \"/old/tm\" }\n", Layout::refused, own},
      {"hand-made quoted dotted keys", "'mcp_servers'.\"talvoreen-memory\".command = \"/old/tm\"\n",
       Layout::refused, own},
      {"an inline table", "mcp_servers = { github = { command = \"npx\" } }\n", Layout::refused,
       "mcp_servers is an inline table"},
      {"an array of tables", "[[mcp_servers]]\nname = \"github\"\n", Layout::refused,
       "mcp_servers is not a table of servers"},
      {"a file that is not TOML", "model = \"o3\"\n[tui\n", Layout::refused,
       "is not valid TOML (line 2: expected ']' after the table name)"},
      // What an older wiring left unreadable reads again.
      {"a block from before above a [mcp_servers] header",
       std::string(TOML_BEGIN) + "\nmcp_servers.talvoreen-memory.command = \"/old/tm\"\n" +
           std::string(TOML_END) + "\n\n[mcp_servers]\ngithub = { command = \"npx\" }\n",
       Layout::split},
  };
  const std::string exe = "/opt/tm/bin/talvoreen-memory";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_path(), c.user);
    if (c.layout == Layout::refused) {
      try {
        wire("codex", exe, std::vector<std::string>{"mcp"});
        ADD_FAILURE() << "wired";
      } catch (const WiringError& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("left as it was"), std::string::npos) << e.what();
      }
      EXPECT_EQ(read_file(config_path()), c.user);
      continue;
    }
    wire("codex", exe, std::vector<std::string>{"mcp"});
    const std::string once = read_file(config_path());
    const toml::table t = parse_toml(once);
    const auto entry = t["mcp_servers"]["talvoreen-memory"];
    EXPECT_EQ(entry["command"].value_or(std::string()), exe) << once;
    EXPECT_EQ(toml_strings(entry["args"]), std::vector<std::string>{"mcp"});
    EXPECT_EQ(entry["startup_timeout_sec"].value_or(0), 40);
    EXPECT_EQ(toml_strings(t["notify"]) == (std::vector<std::string>{exe, "codex-notify"}),
              c.our_notify)
        << once;
    // The user's text stands whole between the blocks.
    const std::string user = strip_toml_block(c.user);
    EXPECT_NE(once.find(user), std::string::npos) << once;
    EXPECT_EQ(once.ends_with("[mcp_servers.talvoreen-memory]\ncommand = \"" + exe +
                             "\"\nargs = [\"mcp\"]\nstartup_timeout_sec = 40\n" +
                             std::string(TOML_END) + "\n"),
              c.layout == Layout::split)
        << once;
    // Wiring again changes nothing; unwiring leaves the user's text, still readable.
    wire("codex", exe, std::vector<std::string>{"mcp"});
    EXPECT_EQ(read_file(config_path()), once);
    unwire("codex");
    const std::string after = read_file(config_path());
    // Every user text here ends in one line end and starts with no white space, so this is the
    // user's text byte for byte, without the block that the last case's text held.
    EXPECT_EQ(after, user + "\n");
    parse_toml(after);
  }
}

// A configuration wire cannot keep whole is refused: one line on standard error, exit status 1,
// the file as it was, no flag set. The line is UTF-8 whatever the file quoted.
TEST_F(CodexWiring, ARefusalIsOneLineExitOneAndNoTrace) {
  struct Case {
    std::string user;
    std::string message;  // after the prefix
  };
  const std::vector<Case> cases{
      {"mcp_servers = { github = { command = \"npx\" } }\n",
       config_path() + ": mcp_servers is an inline table"},
      {"model = \"o3\"\nsince = 2021-02-30\n",
       config_path() + " is not valid TOML (line 2: 2021-02-30 is not a value)"},
      {"[profiles.night]\nstart = 2023-02-29T22:00:00Z\n",
       config_path() + " is not valid TOML (line 2: 2023-02-29T22:00:00Z is not a value)"},
      {"greeting = \"caf\\\xC3\xA9\"\n",
       config_path() + " is not valid TOML (line 1: the escape \\\xC3\xA9 is not TOML)"},
  };
  for (const Case& c : cases) {
    write_file(config_path(), c.user);
    const auto r = run({"wire", "--agent=codex"});
    EXPECT_EQ(r.status.code, 1) << c.user;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("talvoreen-memory: " + c.message)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(text::is_valid_utf8(r.err)) << r.err;
    EXPECT_EQ(read_file(config_path()), c.user);
    EXPECT_FALSE(fs::exists(data_ + "/memory-codex-wired"));
  }
}

// Marker lines count only as whole lines between top-level statements: a string that holds them
// (an instruction text that quotes this file, say) or a multi-line array with them as comments
// comes through wire and unwire byte for byte, and a real block beside it is replaced and removed
// as ever.
TEST_F(CodexWiring, MarkersInsideTheUsersStringsAreTheUsersText) {
  const std::string b(TOML_BEGIN);
  const std::string e(TOML_END);
  const std::string quoting =
      "instructions = \"\"\"line1\n" + b + "\nline2\n" + e + "\nline3\"\"\"\n";
  const std::string old_block = b + "\nmcp_servers.talvoreen-memory.command = \"/old/tm\"\n" + e;
  const std::string listing =
      "args = [\n  \"a\",\n" + b + "\n  \"b\",\n" + e + "\n  \"c\",\n]\nmodel = \"o3\"\n";
  const auto crlf = [](const std::string& s) { return text::replace_all(s, "\n", "\r\n"); };
  struct Case {
    std::string name;
    std::string before;  // the file
    std::string user;    // the user's text, which must stay whole
    std::string eol = "\n";
  };
  const std::vector<Case> cases{
      {"both markers in a multi-line string", quoting, quoting},
      {"both markers in a multi-line literal string",
       "instructions = '''\n" + b + "\n  x = 1\n" + e + "\n'''\nmodel = \"o3\"\n",
       "instructions = '''\n" + b + "\n  x = 1\n" + e + "\n'''\nmodel = \"o3\"\n"},
      {"markers in one-line strings", "a = \"" + b + "\"\nb = '" + e + "'\n",
       "a = \"" + b + "\"\nb = '" + e + "'\n"},
      {"markers after an escaped quote",
       "s = \"\"\"say \\\"\"\"\n" + b + "\nx = 1\n" + e + "\n\"\"\"\n",
       "s = \"\"\"say \\\"\"\"\n" + b + "\nx = 1\n" + e + "\n\"\"\"\n"},
      {"a real block after such a string", quoting + "\n" + old_block + "\n", quoting},
      {"a real block before such a string", old_block + "\n\n" + quoting, quoting},
      {"a real block after a comment holding quotes",
       "path = \"C:\\\\tools\\\\\" # \"\"\" opens nothing\n\n" + old_block + "\n",
       "path = \"C:\\\\tools\\\\\" # \"\"\" opens nothing\n"},
      {"CR LF line ends", crlf(old_block + "\n\n" + quoting), crlf(quoting), "\r\n"},
      // Comments between the elements of a multi-line array are inside its value, not lines of
      // the file: taking them for a block would delete an element.
      {"markers as comments inside a multi-line array", listing, listing},
      {"markers inside an array of inline tables",
       "servers = [\n  { name = \"x\" },\n" + b + "\n  { name = \"y\" },\n  " + e + "\n]\n",
       "servers = [\n  { name = \"x\" },\n" + b + "\n  { name = \"y\" },\n  " + e + "\n]\n"},
      {"a real block after such an array", listing + "\n" + old_block + "\n", listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_path(), c.before);
    auto r = run({"wire", "--agent=codex"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const std::string wired = read_file(config_path());
    // One block, ours, at the top; then the user's text as it was.
    EXPECT_TRUE(wired.starts_with(b + c.eol)) << wired;
    const size_t block_end = wired.find(e) + e.size();
    EXPECT_EQ(wired.substr(block_end), c.eol + c.eol + c.user) << wired;
    const toml::table t = parse_toml(wired);
    EXPECT_EQ(t["mcp_servers"]["talvoreen-memory"]["command"].value_or(std::string()), program());
    for (auto&& [key, value] : parse_toml(c.user)) {
      EXPECT_EQ(t[key.str()].value<std::string>(), value.value<std::string>()) << key.str();
    }

    r = run({"wire", "--agent=codex"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(read_file(config_path()), wired);
    r = run({"unwire", "--agent=codex"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(read_file(config_path()), c.user);
  }
}

TEST_F(CodexWiring, AByteOrderMarkStaysFirst) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& user : {kUserConfig, kServersHeaderConfig}) {
    write_file(config_path(), bom + user);
    ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
    const std::string wired = read_file(config_path());
    EXPECT_TRUE(wired.starts_with(bom + std::string(TOML_BEGIN))) << wired;
    EXPECT_EQ(wired.find(bom, 1), std::string::npos) << wired;
    EXPECT_EQ(parse_toml(wired)["mcp_servers"]["talvoreen-memory"]["command"].value_or(
                  std::string()),
              program());
    ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
    EXPECT_EQ(read_file(config_path()), bom + user);
  }
}

TEST_F(CodexWiring, CrLfLineEndsAreKept) {
  const auto crlf = [](const std::string& s) { return text::replace_all(s, "\n", "\r\n"); };
  for (const std::string& user : {kUserConfig, kServersHeaderConfig}) {
    write_file(config_path(), crlf(user));
    ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
    const std::string wired = read_file(config_path());
    EXPECT_NE(wired.find(crlf(user)), std::string::npos) << wired;
    EXPECT_EQ(text::replace_all(wired, "\r\n", "").find('\n'), std::string::npos) << wired;
    EXPECT_EQ(text::replace_all(wired, "\r\n", "").find('\r'), std::string::npos) << wired;
    EXPECT_EQ(parse_toml(wired)["mcp_servers"]["talvoreen-memory"]["command"].value_or(
                  std::string()),
              program());
    ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
    EXPECT_EQ(read_file(config_path()), wired);
    ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
    EXPECT_EQ(read_file(config_path()), crlf(user));
  }
}

// A line of the user's that looks like the block's begin marker, with no end marker after it, is
// the user's text: no write or removal takes what follows it.
TEST_F(CodexWiring, AStrayBeginMarkerKeepsWhatFollowsIt) {
  const std::string user =
      "model = \"o3\"\n" + std::string(TOML_BEGIN) + "\n[profiles.fast]\nmodel = \"o4-mini\"\n";
  write_file(config_path(), user);
  ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
  const std::string once = read_file(config_path());
  EXPECT_NE(once.find(user), std::string::npos) << once;
  EXPECT_EQ(parse_toml(once)["profiles"]["fast"]["model"].value_or(std::string()), "o4-mini");
  ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
  EXPECT_EQ(read_file(config_path()), once);
  ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
  EXPECT_EQ(read_file(config_path()), user);
}

TEST_F(CodexWiring, ALinkedConfigurationStaysALink) {
  // Dotfiles kept in a repository of their own and linked into place.
  const std::string real = tmp_.path("dotfiles/codex.toml");
  write_file(real, kUserConfig);
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_directories(home_ + "/.codex");
  fs::create_symlink(real, config_path());
  ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
  EXPECT_TRUE(is_link(config_path()));
  EXPECT_EQ(mode_of(real), 0600u);
  expect_user_keys();
  ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
  EXPECT_TRUE(is_link(config_path()));
  EXPECT_EQ(read_file(real), kUserConfig);
  EXPECT_EQ(names_in(tmp_.path("dotfiles")), std::vector<std::string>{"codex.toml"});
}

TEST_F(CodexWiring, UnwireRemovesTheAgentsBlockOfTheCurrentFolder) {
  const std::string agents = project_ + "/AGENTS.md";
  write_file(agents, "# Rules\n\n" + std::string(MD_BEGIN) + "\nold\n" + std::string(MD_END) + "\n");
  ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
  ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
  EXPECT_EQ(read_file(agents), "# Rules\n");
  EXPECT_EQ(read_file(config_path()), "");  // emptied, and still there
}

TEST_F(CodexWiring, ClaudeWiringOnlySetsItsFlag) {
  const auto r = run({"wire", "--agent=claude"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(wire("claude", "/bin/tm"), std::vector<std::string>{});
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"memory-claude-wired"});
  EXPECT_EQ(read_file(data_ + "/memory-claude-wired"), "1");
  EXPECT_TRUE(names_in(home_).empty());
  EXPECT_TRUE(names_in(project_).empty());
  EXPECT_EQ(run({"unwire", "--agent=claude"}).status.code, 0);
  EXPECT_EQ(read_file(data_ + "/memory-claude-wired"), "1");
}

TEST_F(CodexWiring, Installed) {
  EXPECT_EQ(run({"installed", "--agent=codex"}).status.code, 1);
  write_file(home_ + "/.codex", "a file, not a folder");
  EXPECT_EQ(run({"installed", "--agent=codex"}).status.code, 1);
  fs::remove(home_ + "/.codex");
  fs::create_directories(home_ + "/.codex");
  fs::create_directories(tmp_.path("claude-real"));
  fs::create_symlink(tmp_.path("claude-real"), home_ + "/.claude");
  const auto codex = run({"installed", "--agent=codex"});
  EXPECT_EQ(codex.status.code, 0);
  EXPECT_EQ(codex.out + codex.err, "");
  EXPECT_EQ(run({"installed", "--agent=claude"}).status.code, 0);
  // Wiring makes the folder, so the host then counts as installed, whether it is or not.
  fs::remove(home_ + "/.codex");
  ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
  EXPECT_EQ(run({"installed", "--agent=codex"}).status.code, 0);
  const auto other = run({"installed", "--agent=cursor"});
  EXPECT_EQ(other.status.code, 2) << "not understood, which is not the same as not installed";
  EXPECT_EQ(other.err, "talvoreen-memory: unknown agent: cursor (see --help)\n");
}

TEST_F(CodexWiring, TheReadmeShowsWhatHelpPrints) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_EQ(talvoreen::testing::readme_listing(
                "The product command's whole interface (`talvoreen-memory --help`):\n\n"),
            help.out);
}

TEST_F(CodexWiring, UsageAndErrors) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status.code, 0);
  // Help after a command, or among its arguments, is the same help; nothing is wired.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"wire", "--help"}, {"wire", "--agent=codex", "-h"}, {"sync", "--help"}, {"bogus", "--help"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status.code, 0) << args[0];
    EXPECT_EQ(r.out, help.out) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  EXPECT_FALSE(fs::exists(config_path()));
  for (const char* word : {"wire --agent=A", "unwire --agent=A", "installed --agent=A",
                           "sync --agent=A", "codex-notify", "mcp", "--help"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const std::vector<std::vector<std::string>> wrong{
      {},
      {"frobnicate"},
      {"wire"},
      {"wire", "--agent="},
      {"wire", "--agent=codx"},
      {"sync", "--agent=codex", "extra"},
      {"mcp", "extra"},
      {"wire", "--agent=codex", "--agent=claude"},
  };
  for (const auto& args : wrong) {
    const auto r = run(args);
    EXPECT_EQ(r.status.code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("talvoreen-memory: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(CodexWiring, AConfigurationThatIsNotUtf8IsAnErrorAndStays) {
  const std::string bad = "model = \"caf\xE9\"\n";
  write_file(config_path(), bad);
  const auto r = run({"wire", "--agent=codex"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("talvoreen-memory: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(read_file(config_path()), bad);
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
