// The code state of a memory's first anchored file: the index made of git's two outputs, the
// matching of a reference, and git run once per root for a reply.
#include "gateway/code_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "provenance/git_repo.hpp"

namespace talvoreen::gateway {
namespace {

using provenance::testing::FakeGit;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

TEST(CodeState, StatusLinesBecomeCodesByPath) {
  const GitIndex index = parse_git_index(
      "src/app.py\n\"we ird.py\"\nold.py\n",
      " M src/app.py\nR  old.py -> new.py\n?? \"sp ace.md\"\nD  gone.py\n M src/app.py\n");
  EXPECT_EQ(index.status,
            (std::map<std::string, std::string>{
                {"src/app.py", " M"}, {"new.py", "R "}, {"sp ace.md", "??"}, {"gone.py", "D "}}));
  // Tracked paths are taken as git lists them, quotes included.
  EXPECT_TRUE(index.all_paths.contains("\"we ird.py\""));
  EXPECT_TRUE(index.all_paths.contains("new.py"));
  EXPECT_EQ(index.by_basename.at("app.py"), std::vector<std::string>{"src/app.py"});
}

TEST(CodeState, ReferencesMatchExactlyBySuffixOrByTheirOnlyNamesake) {
  const ScopedTempDir root("code-state");
  write_file(root.path("index.ts"), "x");
  struct Case {
    std::string ls_files, porcelain, reference;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"src/app.py\n", "", "src/app.py", "committed"},
      {"src/app.py\n", " M src/app.py\n", "src/app.py", "uncommitted"},
      {"src/app.py\n", "MM src/app.py\n", "app.py", "uncommitted"},
      {"src/app.py\n", " D src/app.py\n", "src/app.py", "deleted"},
      {"src/app.py\n", "", "./src/app.py", "committed"},            // by its final component
      {"a/src/app.py\nb/app.py\n", "", "src/app.py", "committed"},  // the one suffix match
      {"", "?? notes/new.md\n", "notes/new.md", "uncommitted"},
      {"old.py\n", "R  old.py -> new.py\n", "new.py", "uncommitted"},
      {"", "A  added.py\n", "added.py", "uncommitted"},
      // Two paths share the name: no match; a deleted namesake, else the file on disk, decides.
      {"web/index.ts\napi/index.ts\n", " D web/index.ts\n", "index.ts", "deleted"},
      {"web/index.ts\napi/index.ts\n", "", "index.ts", "uncommitted"},
      {"web/main.ts\napi/main.ts\n", "", "main.ts", std::nullopt},
      {"src/app.py\n", "", "elsewhere.py", std::nullopt},
      {"src/app.py\n", "", root.path("index.ts"), "uncommitted"},  // absolute, on disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference + " | " + c.porcelain);
    EXPECT_EQ(code_state_in(parse_git_index(c.ls_files, c.porcelain), root.path(), c.reference),
              c.state);
  }
}

// Only the first anchored file counts, and only a non-empty text; git runs once per root, a
// failing root included.
TEST(CodeState, GitRunsOncePerRootAndOnlyTheFirstFileCounts) {
  const FakeGit git(
      "echo run >> \"$(dirname \"$0\")/runs\"\n"
      "case \"$3\" in ls-files) echo src/app.py; echo src/gone.py ;;"
      " status) echo ' D src/gone.py' ;; esac");
  GitCache cache;
  EXPECT_EQ(_code_state("/r", Json{"src/app.py", "src/gone.py"}, cache), "committed");
  EXPECT_EQ(_code_state("/r", Json{"src/gone.py"}, cache), "deleted");
  EXPECT_EQ(_code_state("/r", Json{"app.py"}, cache), "committed");
  EXPECT_EQ(talvoreen::testing::read_file(git.path("runs")), "run\nrun\n");
  for (const Json& files : {Json("src/app.py"), Json::array(), Json{""}, Json{5}, Json(nullptr)}) {
    EXPECT_EQ(_code_state("/r", files, cache), std::nullopt) << files;
  }
  EXPECT_EQ(_code_state("", Json{"src/app.py"}, cache), std::nullopt);
}

TEST(CodeState, AFailingGitLeavesNoStateAndIsNotAskedAgain) {
  const FakeGit git("echo run >> \"$(dirname \"$0\")/runs\"\nexit 128");
  GitCache cache;
  EXPECT_EQ(_code_state("/r", Json{"src/app.py"}, cache), std::nullopt);
  EXPECT_EQ(_code_state("/r", Json{"src/other.py"}, cache), std::nullopt);
  EXPECT_EQ(talvoreen::testing::read_file(git.path("runs")), "run\nrun\n");
  EXPECT_FALSE(_git_index("/r", cache).has_value());
}

}  // namespace
}  // namespace talvoreen::gateway
