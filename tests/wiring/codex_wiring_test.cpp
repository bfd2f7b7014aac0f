// Codex wiring through the product command, run as a child process on a temporary home folder:
// the config block, the report, unwiring, and a configuration that stays valid TOML with the
// user's own keys after every write.
#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(report(r), (std::vector<std::string>{kNotifyLine, kServerLine, kAgentsLine}));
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
  EXPECT_EQ(report(r), (std::vector<std::string>{kNotifyLine, kServerLine, kAgentsLine}));
  const std::string once = read_file(config_path());
  EXPECT_TRUE(once.starts_with(std::string(TOML_BEGIN) + "\nnotify = ["));
  EXPECT_NE(once.find(std::string(TOML_END) + "\n\n" + kUserConfig), std::string::npos) << once;
  toml::table t = expect_user_keys();
  EXPECT_EQ(t["mcp_servers"]["talvoreen-memory"]["command"].value_or(std::string()), program());

  // Wiring again gives the same file: one block, not two.
  r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(read_file(config_path()), once);

  // Unwiring leaves the user's text (after the empty line where the block stood).
  r = run({"unwire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(config_path()), "\n" + kUserConfig);
  t = expect_user_keys();
  EXPECT_FALSE(t["mcp_servers"]["talvoreen-memory"]);
  EXPECT_EQ(read_file(data_ + "/memory-codex-wired"), "1");  // the flag stays
}

TEST_F(CodexWiring, AUsersOwnNotifyIsKept) {
  const std::string config = "notify = [\"/usr/local/bin/my-notifier\", \"--sound\"]\n" + kUserConfig;
  write_file(config_path(), config);
  const auto r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(report(r), (std::vector<std::string>{kKeptLine, kServerLine, kAgentsLine}));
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
  EXPECT_EQ(read_file(real), "\n" + kUserConfig);
  EXPECT_EQ(names_in(tmp_.path("dotfiles")), std::vector<std::string>{"codex.toml"});
}

TEST_F(CodexWiring, UnwireRemovesTheAgentsBlockOfTheCurrentFolder) {
  const std::string agents = project_ + "/AGENTS.md";
  write_file(agents, "# Rules\n\n" + std::string(MD_BEGIN) + "\nold\n" + std::string(MD_END) + "\n");
  ASSERT_EQ(run({"wire", "--agent=codex"}).status.code, 0);
  ASSERT_EQ(run({"unwire", "--agent=codex"}).status.code, 0);
  EXPECT_EQ(read_file(agents), "# Rules\n");
  EXPECT_EQ(read_file(config_path()), "\n");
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
  const auto other = run({"installed", "--agent=cursor"});
  EXPECT_EQ(other.status.code, 2) << "not understood, which is not the same as not installed";
  EXPECT_EQ(other.err, "talvoreen-memory: unknown agent: cursor (see --help)\n");
}

TEST_F(CodexWiring, UsageAndErrors) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status.code, 0);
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
