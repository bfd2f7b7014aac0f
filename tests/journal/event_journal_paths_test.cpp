// Stored paths: project root ".", home "~", and back.
#include <filesystem>

#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

// The pairs without those of the link-resolved home, which is fixed once per process (by whatever
// HOME the first caller had) and so differs between test runs.
RootPairs without_home_real(RootPairs pairs) {
  const std::string real = _home_real();
  // When the resolved home is the very path these tests set, its pairs are the ones they expect,
  // so nothing may be removed.
  if (real == "/home/dev") return pairs;
  // Each home gives two pairs, the path and its form with "/" turned into "-", so both go: for a
  // resolved home "/srv/me" these are "/srv/me" and "-srv-me".
  std::erase_if(pairs, [&real](const auto& p) {
    return p.first == real || p.first == replace_all(real, "/", "-");
  });
  return pairs;
}

// HOME set to '/home/dev' (a path that need not exist); the project root '/home/dev/proj'.
class PathsTest : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so HOME already reads "/home/dev"
  // when the pairs are built.
  void SetUp() override { roots = without_home_real(norm_roots(std::string("/home/dev/proj"))); }
  // A member rather than a local of SetUp, because the test bodies also depend on HOME, as when
  // resolve_norm turns "~" back into "/home/dev".
  const talvoreen::testing::ScopedEnv home_{"HOME", "/home/dev"};
  RootPairs roots;
};

// The answer is what stands before the first "/.talvoreen/". With two markers the outer folder
// wins, so "/a/.talvoreen/b/.talvoreen/memory" gives "/a". A path that ends at the marker, or has
// "talvoreen" without the dot, gives no root.
TEST(RootForMemDir, FindsTheFolderAboveTheFirstMarker) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/dev/proj/.talvoreen/memory", "/home/dev/proj"},
      {"/home/dev/proj/.talvoreen/workspaces/w1/agents/a1/memory", "/home/dev/proj"},
      {"/a/.talvoreen/b/.talvoreen/memory", "/a"},
      {"/home/dev/proj/.talvoreen", std::nullopt},
      {"/home/dev/.local/share/talvoreen/memory", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [mem_dir, want] : cases) EXPECT_EQ(root_for_mem_dir(mem_dir), want) << mem_dir;
}

// The order decides the result: were "/home/dev" tried before "/home/dev/proj", a project file
// would be stored as "~/proj/..." instead of "./...". The project needle has 14 characters, and
// both forms of the home have 9.
TEST_F(PathsTest, RootPairsAreLongestFirstWithEachHomeBeforeItsDashForm) {
  // Fatal, since the lines below index the first three pairs.
  ASSERT_GE(roots.size(), 3u);
  EXPECT_EQ(roots[0], (std::pair<std::string, std::string>{"/home/dev/proj", "."}));
  EXPECT_EQ(roots[1], (std::pair<std::string, std::string>{"/home/dev", "~"}));
  EXPECT_EQ(roots[2], (std::pair<std::string, std::string>{"-home-dev", "~"}));

  // No project root and an empty one mean the same, so the home pairs alone are left.
  const RootPairs home_only = norm_roots(std::nullopt);
  EXPECT_EQ(home_only, norm_roots(std::string()));
  // These pairs are not passed through without_home_real, so a resolved home that differs from
  // "/home/dev" adds two more to the usual two.
  ASSERT_TRUE(home_only.size() == 2 || home_only.size() == 4);
  // Steps by two because the pairs alternate: a home at an even index, its dash form right after
  // it.
  for (size_t i = 0; i < home_only.size(); i += 2) {
    EXPECT_EQ(home_only[i].second, "~");
    EXPECT_EQ(home_only[i + 1].first, replace_all(home_only[i].first, "/", "-"));
  }
}

// A match must end at a segment border, so "/home/dev/projects/x.py" falls through to the home.
// The path is normalised before it is compared, which turns "proj/../proj/src" into "proj/src",
// but a path under no root comes back as given: "/etc//hosts" keeps its double slash. The dash
// form is left alone at the start of a path.
TEST_F(PathsTest, NormPathExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/dev/proj", "."},
      {"/home/dev/proj/src/app.py", "./src/app.py"},
      {"/home/dev/proj/", "."},
      {"/home/dev/proj/../proj/src/app.py", "./src/app.py"},
      {"/home/dev/projects/x.py", "~/projects/x.py"},
      {"/home/dev", "~"},
      {"/etc/hosts", "/etc/hosts"},
      {"/etc//hosts", "/etc//hosts"},
      {"src/app.py", "src/app.py"},
      {"-home-dev/x", "-home-dev/x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_path(in, roots), want) << in;
}

// In running text a root is replaced wherever it occurs, even in the middle of a longer path
// ("/mnt/home/dev/proj"), unless a word character or "-" follows. So "proj-old" fails for the
// project and only its home part is shortened, while a dot does not stop the match and "proj.bak"
// becomes "..bak". The dash form of the home does accept a "-" after it, which gives "~-proj".
TEST_F(PathsTest, NormTextExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cd /home/dev/proj && pytest /home/dev/proj/tests -q", "cd . && pytest ./tests -q"},
      {"/home/dev/projects/x.py", "~/projects/x.py"},
      {"/home/dev/proj-old/a.py", "~/proj-old/a.py"},
      {"/home/dev/proj.bak", "..bak"},
      {"/mnt/home/dev/proj/a.py", "/mnt./a.py"},
      {"/home/devops/x", "/home/devops/x"},
      {"/tmp/-home-dev-proj/log.txt", "/tmp/~-proj/log.txt"},
      {"/HOME/DEV/proj", "/HOME/DEV/proj"},
      {"/home/dev/projé", "~/projé"},  // a non-ASCII letter is a word character
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_text(in, roots), want) << in;
}

// Besides ignoring case, this variant is stricter about what follows the root: a dot stops the
// match too, so "/home/dev/proj.bak" becomes "~/proj.bak" here and "..bak" in norm_text. A comma
// still ends a root, and "-home-dev-proj" stays as it is.
TEST_F(PathsTest, NormTextCaseInsensitiveExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/dev/proj/src/app.py", "./src/app.py"},
      {"/home/dev/proj", "."},
      {"see /home/dev/proj, then", "see ., then"},
      {"/HOME/DEV/PROJ/readme", "./readme"},
      {"/home/dev/proj.bak", "~/proj.bak"},
      {"/home/dev/proj-old", "~/proj-old"},
      {"-home-dev-proj", "-home-dev-proj"},
      {"/home/dev/proj.x", "~/proj.x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_norm_text_ci(in, roots), want) << in;
}

TEST_F(PathsTest, NeedlesAreLiteralText) {
  // Characters that mean something to a pattern engine or a replacement template.
  const RootPairs odd = norm_roots(std::string("/srv/a+b (1)/$x\\y"));
  // The C++ literal "\\" is one backslash, in the root and in the text alike. Read as a pattern,
  // "+", the parentheses and "$" would keep the root from matching itself.
  EXPECT_EQ(norm_text("cat /srv/a+b (1)/$x\\y/f.txt", odd), "cat ./f.txt");
  // Ignoring case applies to the letters alone; the symbols between them still have to match
  // exactly.
  EXPECT_EQ(_norm_text_ci("/SRV/A+B (1)/$X\\Y/f.txt", odd), "./f.txt");
}

// A reference may have lost its leading slash: "home/dev/proj/src/app.py" is treated like
// "/home/dev/proj/src/app.py". Segment borders still count, so "home/dev/projx/y" is shortened by
// the home only. A reference with text around it is shortened inside the text.
TEST_F(PathsTest, NormRefExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/dev/proj/src/app.py", "./src/app.py"},
      {"home/dev/proj/src/app.py", "./src/app.py"},
      {"home/dev/proj", "."},
      {"home/dev/plan.md", "~/plan.md"},
      {"home/dev/projx/y", "~/projx/y"},
      {"src/app.py", "src/app.py"},
      {"see /home/dev/proj/README.md", "see ./README.md"},
      {"/etc/hosts", "/etc/hosts"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_ref(in, roots), want) << in;
}

// The way back joins text without tidying it, so "../shared/lib.py" keeps its ".." behind the
// root. A root with a trailing slash does not produce a double one. Without a root, "./" is
// dropped and a lone "." stays, while an empty reference stays empty with a root given.
TEST_F(PathsTest, ResolveNormExamples) {
  const std::optional<std::string> root = "/home/dev/proj";
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {root, "~", "/home/dev"},
      {root, "~/notes/plan.md", "/home/dev/notes/plan.md"},
      {root, ".", "/home/dev/proj"},
      {root, "./src/app.py", "/home/dev/proj/src/app.py"},
      {root, "src/app.py", "/home/dev/proj/src/app.py"},
      {root, "../shared/lib.py", "/home/dev/proj/../shared/lib.py"},
      {root, "/etc/hosts", "/etc/hosts"},
      {root, "", ""},
      {std::nullopt, ".", "."},
      {std::nullopt, "./src/app.py", "src/app.py"},
      {std::nullopt, "src/app.py", "src/app.py"},
      {std::string("/home/dev/proj/"), "a.py", "/home/dev/proj/a.py"},
  };
  for (const auto& [r, ref, want] : cases) EXPECT_EQ(resolve_norm(r, ref), want) << ref;
  // A path stored through the lexical needle comes back normalised.
  EXPECT_EQ(resolve_norm(root, norm_path("/home/dev/proj/src/../app.py", roots)),
            "/home/dev/proj/app.py");
}

// With root and home at one path, length cannot choose between "." and "~". The project pair has
// to stand first, or "/home/dev/x" would be stored as "~/x".
TEST_F(PathsTest, ProjectRootEqualToHomeWinsOverHome) {
  const RootPairs same = without_home_real(norm_roots(std::string("/home/dev")));
  ASSERT_GE(same.size(), 3u);
  EXPECT_EQ(same[0], (std::pair<std::string, std::string>{"/home/dev", "."}));
  EXPECT_EQ(norm_path("/home/dev/x", same), "./x");
  EXPECT_EQ(norm_text("vim /home/dev/x", same), "vim ./x");
}

TEST(NormRoots, ResolvesSymbolicLinksOfTheProjectRootAsFarAsTheyExist) {
  const talvoreen::testing::ScopedTempDir tmp("paths");
  // The temporary folder may itself lie behind a link; without canonical, the resolved roots
  // expected below would then start with a different prefix from base.
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(base + "/real/proj");
  std::filesystem::create_directory_symlink(base + "/real", base + "/lnk");

  const RootPairs roots = norm_roots(base + "/lnk/proj");
  EXPECT_EQ(roots[0].first, base + "/real/proj");  // one character longer, so first
  EXPECT_EQ(roots[1].first, base + "/lnk/proj");
  // Both spellings of the root lead to the same stored path, so a file is recognised whichever way
  // it was reached.
  EXPECT_EQ(norm_path(base + "/real/proj/a.py", roots), "./a.py");
  EXPECT_EQ(norm_path(base + "/lnk/proj/a.py", roots), "./a.py");

  // A root that is missing on disk: the links of its existing part are still resolved.
  const RootPairs missing = norm_roots(base + "/lnk/gone/proj");
  EXPECT_EQ(missing[0].first, base + "/real/gone/proj");
  EXPECT_EQ(norm_text("see " + base + "/real/gone/proj/x", missing), "see ./x");

  // Equal lexical and resolved forms make one pair.
  const RootPairs plain = norm_roots(base + "/real/proj");
  // Counts by the short form because the list holds the home pairs as well.
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(), [](const auto& p) { return p.second == "."; }),
            1);
}

// Works on the text alone, without looking at the disk. Exactly two leading slashes are kept,
// three or more become one. A ".." that climbs above "/" vanishes, while in a relative path it is
// kept: "a/../../b" gives "../b".
TEST(NormPathHelpers, LexicalNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},        {"/", "/"},         {"//", "//"},         {"///a", "/a"},
      {"//a/b", "//a/b"}, {"a/./b/", "a/b"}, {"a/../../b", "../b"}, {"/../a", "/a"},
      {"/a/b/../c", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::normpath(in), want) << in;
}

TEST(DecodeLossy, ReplacesEachMaximalBadSubpart) {
  // "\xEF\xBF\xBD" is U+FFFD in UTF-8. The literals are split before "b" because a hex escape
  // would otherwise take that letter as another digit. 0xED may not be followed by 0xA0, so the
  // surrogate counts as three bad bytes, whereas a valid start that is merely cut off counts as
  // one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain é", "plain é"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},  // a cut three-byte sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::decode_lossy(in), want);
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
