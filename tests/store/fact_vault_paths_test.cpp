/*
 * Checks how the store turns a project root, workspace id and agent id into directories and file
 * names, and how textual references and scope words choose among those directories. The path tests
 * compare strings, while the channel tests build real folders and links on disk and list them.
 * User-level paths hang off TALVOREEN_DATA_DIR, so tests that reach them set it through ScopedEnv
 * before the first call.
 */
#include <unistd.h>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

TEST(PathsTest, MemoryDirectoriesOfEachScope) {
  EXPECT_EQ(project_memory_dir("/p"), "/p/.talvoreen/memory");
  EXPECT_EQ(project_memory_dir("/p/"), "/p/.talvoreen/memory");
  // An empty root has to give a relative path; joining with a slash regardless would point at the
  // filesystem root.
  EXPECT_EQ(project_memory_dir(""), ".talvoreen/memory");
  EXPECT_EQ(memory_dir("/p", "w"), "/p/.talvoreen/workspaces/w/memory");
  EXPECT_EQ(agent_memory_dir("/p", "w", "a"), "/p/.talvoreen/workspaces/w/agents/a/memory");
  EXPECT_EQ(jsonl_path("/d"), "/d/memory.jsonl");
  EXPECT_EQ(core_path("/d"), "/d/core.md");
  EXPECT_EQ(view_path("/d"), "/d/memory.md");
  EXPECT_EQ(assoc_path("/d"), "/d/assoc.jsonl");
  // Unlike the four helpers above, this one takes the log's own path and swaps its last component,
  // so a bare file name yields a bare sibling name.
  EXPECT_EQ(uses_path("/p/.talvoreen/memory/memory.jsonl"), "/p/.talvoreen/memory/uses.jsonl");
  EXPECT_EQ(uses_path("memory.jsonl"), "uses.jsonl");
  EXPECT_EQ(uses_rollup_path("/d/memory.jsonl"), "/d/uses-rollup.jsonl");
}

TEST(PathsTest, UnsafeIdsAreRefusedByTheDirectFunctions) {
  // The explicit length 3 keeps the embedded NUL in the string; without it the literal would end
  // at the NUL and become the ordinary id "a".
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "/etc", "a\\b",
                                        std::string("a\0b", 3)};
  for (const std::string& id : bad) {
    EXPECT_THROW(memory_dir("/p", id), ValueError) << id;
    // The bad id is tried in one position at a time with a good one in the other, so a throw can
    // only come from the position under test.
    EXPECT_THROW(agent_memory_dir("/p", id, "a"), ValueError) << id;
    EXPECT_THROW(agent_memory_dir("/p", "w", id), ValueError) << id;
  }
  // Only the whole names "." and ".." are refused, so a colon or leading dots inside a longer name
  // stay legal.
  EXPECT_EQ(memory_dir("/p", "a:b"), "/p/.talvoreen/workspaces/a:b/memory");
  EXPECT_EQ(memory_dir("/p", "...x"), "/p/.talvoreen/workspaces/...x/memory");
}

// Bad references give nullopt here, where the direct functions throw. Matching is exact in case
// and spacing, and the id starts after the first colon, so "channel:a:b" names workspace "a:b".
TEST(PathsTest, ReaderReferences) {
  ScopedEnv env;
  env.set("TALVOREEN_DATA_DIR", "/data");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"project", "/p/.talvoreen/memory"},
      {"user", "/data/memory"},
      {"channel:w", "/p/.talvoreen/workspaces/w/memory"},
      {"channel:a:b", "/p/.talvoreen/workspaces/a:b/memory"},
      {"agent:w/a", "/p/.talvoreen/workspaces/w/agents/a/memory"},
      {"agent:w", std::nullopt},
      {"agent:/a", std::nullopt},
      {"agent:w/", std::nullopt},
      {"Project", std::nullopt},
      {" project", std::nullopt},
      {"", std::nullopt},
      {"channel", std::nullopt},
      {"agents:w/a", std::nullopt},
      // Ids that would leave the workspaces folder, or name it itself.
      {"channel:", std::nullopt},
      {"channel:..", std::nullopt},
      {"channel:.", std::nullopt},
      {"channel:../../etc", std::nullopt},
      {"channel:a\\b", std::nullopt},
      {"agent:w/a/b", std::nullopt},
      {"agent:../x", std::nullopt},
      {"agent:w/..", std::nullopt},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(dir_for_ref("/p", ref), want) << ref;
}

TEST(PathsTest, ScopeWords) {
  ScopedEnv env;
  env.set("TALVOREEN_DATA_DIR", "/data");
  EXPECT_EQ(scope_dir("/p", "w", "user"), "/data/memory");
  // Anything but the exact word "user" falls back to project memory, even "channel", which
  // scope_dirs below maps to the workspace's own directory.
  for (const char* word : {"channel", "project", "", "USER", "User"}) {
    EXPECT_EQ(scope_dir("/p", "w", word), "/p/.talvoreen/memory") << word;
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(scope_dirs("/p", "w"), (Pairs{{"channel", "/p/.talvoreen/workspaces/w/memory"},
                                          {"project", "/p/.talvoreen/memory"},
                                          {"user", "/data/memory"}}));
}

TEST(PathsTest, SourceLists) {
  ScopedEnv env;
  env.set("TALVOREEN_DATA_DIR", "/data");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string proj = "/p/.talvoreen/memory";
  // Order matters: the directory asked for comes first as "self", then the wider ones, without
  // repeating the one already listed.
  EXPECT_EQ(resolve_sources("/p", "project"), (Pairs{{"self", proj}, {"user", "/data/memory"}}));
  EXPECT_EQ(resolve_sources("/p", "user"), (Pairs{{"self", "/data/memory"}, {"project", proj}}));
  EXPECT_EQ(resolve_sources("/p", "channel:w"),
            (Pairs{{"self", "/p/.talvoreen/workspaces/w/memory"},
                   {"project", proj},
                   {"user", "/data/memory"}}));
  // An unknown reference has no "self" pair but still yields the shared directories.
  EXPECT_EQ(resolve_sources("/p", "nonsense"),
            (Pairs{{"project", proj}, {"user", "/data/memory"}}));
  // User directory text equal to the project directory text: one pair.
  env.set("TALVOREEN_DATA_DIR", "/p/.talvoreen");
  // The user directory becomes "/p/.talvoreen" plus "/memory", the same text as proj, and the pair
  // that survives is the earlier one, "self".
  EXPECT_EQ(resolve_sources("/p", "project"), (Pairs{{"self", proj}}));
}

// The platform is an argument, so all three layouts are checked on any host. Variables change
// between calls, so a root cached at the first call would fail.
TEST(PathsTest, DataRootByPlatformReadAtEveryCall) {
  ScopedEnv env;
  env.set("HOME", "/h");
  env.set("TALVOREEN_DATA_DIR", std::nullopt);
  env.set("APPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(_talvoreen_data_root(Platform::macos), "/h/Library/Application Support/Talvoreen");
  EXPECT_EQ(_talvoreen_data_root(Platform::windows), "/h/AppData/Roaming/Talvoreen");
  EXPECT_EQ(_talvoreen_data_root(Platform::other), "/h/.local/share/talvoreen");

  // An empty variable counts as unset; taken literally it would give "/Talvoreen" at the
  // filesystem root.
  env.set("APPDATA", "");
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(_talvoreen_data_root(Platform::windows), "/h/AppData/Roaming/Talvoreen");
  EXPECT_EQ(_talvoreen_data_root(Platform::other), "/h/.local/share/talvoreen");

  env.set("APPDATA", "/ad");
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(_talvoreen_data_root(Platform::macos), "/h/Library/Application Support/Talvoreen");
  EXPECT_EQ(_talvoreen_data_root(Platform::windows), "/ad/Talvoreen");
  EXPECT_EQ(_talvoreen_data_root(Platform::other), "/xdg/talvoreen");

  // Taken exactly as given, on every platform.
  env.set("TALVOREEN_DATA_DIR", "~/odd/../root");
  for (Platform p : {Platform::macos, Platform::windows, Platform::other}) {
    EXPECT_EQ(_talvoreen_data_root(p), "~/odd/../root");
  }
  // Only "/memory" is appended: the tilde is not expanded and ".." is not resolved.
  EXPECT_EQ(user_memory_dir(), "~/odd/../root/memory");
  env.set("TALVOREEN_DATA_DIR", "/elsewhere");
  EXPECT_EQ(user_memory_dir(), "/elsewhere/memory");
}

using ChannelTest = StoreTest;

// Names sort by code point, not by locale: "." (0x2E), "B" (0x42), "a" (0x61), "z" (0x7A), then
// U+00E9.
TEST_F(ChannelTest, ListsWorkspaceFoldersByCodePoint) {
  EXPECT_TRUE(list_channel_refs(dir_).empty());
  const std::string ws = path(".talvoreen/workspaces/");
  for (const char* name : {"b", "a", "B", ".hidden", "\u00e9", "z"}) {
    std::filesystem::create_directories(ws + name);
  }
  write_file(ws + "c", "a file");
  std::filesystem::create_directories(path("target"));
  // A link that leads to a directory counts as a workspace; the plain file "c" and the dangling
  // link are left out without an error.
  std::filesystem::create_directory_symlink(path("target"), ws + "linked");
  std::filesystem::create_symlink(path("missing"), ws + "dangling");
  EXPECT_EQ(list_channel_refs(dir_),
            (std::vector<std::string>{"channel:.hidden", "channel:B", "channel:a", "channel:b",
                                      "channel:linked", "channel:z", "channel:\u00e9"}));
}

TEST_F(ChannelTest, WorkspacesPathThatIsAFileGivesNothing) {
  write_file(path(".talvoreen/workspaces"), "not a folder");
  EXPECT_TRUE(list_channel_refs(dir_).empty());
}

}  // namespace
}  // namespace talvoreen::fact_vault
