/*
 * Pins down the daemon's fixed text patterns, stop words, paused operations and prompt table, and
 * the one number it takes from the environment. Pattern rows share a single parameterized test
 * that searches each text, while the file-name patterns are also compared with plainer equivalents
 * over texts built from small pieces. The environment number is kept for the life of a process, so
 * its cases run in child processes and report back through the exit code.
 */
#include "engine/daemon_constants.hpp"

#include <gtest/gtest.h>

#include "models/llm_templates.hpp"
#include "support/child_process.hpp"
#include "support/pattern_starts.hpp"
#include "support/scoped_env.hpp"

namespace talvoreen::daemon {
namespace {

// Holds the accessor function and not a Regex, so the pattern is fetched only when its row runs.
struct PatternCase {
  const Regex& (*re)();
  const char* text;
  bool matches;
};

class DaemonPatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DaemonPatterns, MatchAsWritten) {
  const auto& c = GetParam();
  // A match anywhere in the text counts, not just one that spans it; the text is printed to tell
  // which row failed.
  EXPECT_EQ(c.re().search(c.text).has_value(), c.matches) << c.text;
}

// Several rows sit on either side of an edge. A newline before "now" stops a match that a space
// allows, two spaces still join "root  cause", a hyphen does not, and "thetemporary" fails where
// "the temporary" passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonPatterns,
    ::testing::Values(
        PatternCase{_CURRENT_STATE_RE, "What is the value now", true},
        PatternCase{_CURRENT_STATE_RE, "What is the value\nnow", false},
        PatternCase{_CURRENT_STATE_RE, "the CURRENT Version of it", true},
        PatternCase{_CURRENT_STATE_RE, "is the test still failing?", true},
        PatternCase{_CAUSAL_Q_RE, "Which step caused the failure?", true},
        PatternCase{_CAUSAL_Q_RE, "what fixed it", true},
        PatternCase{_CAUSAL_Q_RE, "the root  cause", true},
        PatternCase{_CAUSAL_Q_RE, "which commit\nresolved it", false},
        PatternCase{_CAUSAL_Q_RE, "ЧТО which edit introduced the bug", true},
        PatternCase{_SCAFFOLD_NOTE_RE, "wrote output to /tmp/ for later", true},
        PatternCase{_SCAFFOLD_NOTE_RE, "ran debug_parser.py again", true},
        PatternCase{_SCAFFOLD_NOTE_RE, "Reproduce_Issue.SH fails", true},
        PatternCase{_SCAFFOLD_NOTE_RE, "inserted syntax_error_to_test here", true},
        PatternCase{_SCAFFOLD_NOTE_RE, "thetemporary file", false},
        PatternCase{_SCAFFOLD_NOTE_RE, "created the temporary file", true},
        PatternCase{_SCAFFOLD_NOTE_RE, "A debug script for it", true},
        PatternCase{_SCAFFOLD_KEEP_RE, "The Root Cause is X", true},
        PatternCase{_SCAFFOLD_KEEP_RE, "root-cause", false},
        PatternCase{_SCAFFOLD_KEEP_RE, "the bug was in the parser", true}));

TEST(QueryFilePattern, FindsFileNamesCaseSensitively) {
  const auto found = [](const char* s) { return _QUERY_FILE_RE().findall(s); };
  EXPECT_EQ(found("see src/engine/run.py and ./lib/x-y.rs"),
            (std::vector<std::string>{"src/engine/run.py", "./lib/x-y.rs"}));
  // The dot after "py" ends the word, so a.py is found inside a.py.bak. In file.pyc the "c"
  // continues the word and nothing is found.
  EXPECT_EQ(found("a.py.bak"), std::vector<std::string>{"a.py"});
  EXPECT_TRUE(found("RUN.PY").empty());
  EXPECT_TRUE(found("file.pyc").empty());
  EXPECT_EQ(found("café_données.json"), std::vector<std::string>{"café_données.json"});
}

// The file-name patterns try only the head of each run of name characters: what they find is what
// the plain patterns, tried at every character, find.
TEST(FileNamePatterns, FindWhatATryAtEveryStartFinds) {
  // The pieces join into awkward names. "a", ".", "py", ".", "rs" gives a.py.rs, where the match
  // must run on to the last extension, and "py" followed by "s" breaks the word boundary.
  const std::vector<std::string> pieces = {"a", "b", "p", "y", "r", "s", "1", "_", ".", ".", "/",
                                           "-", " ", ",", "\u00e9", "py", "rs", "md", "json"};
  const std::pair<const Regex&, Regex> cases[] = {
      {_QUERY_FILE_RE(),
       Regex(R"([\w./-]*[\w-]+\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b)")},
      {_BRIDGE_FILE_RE(),
       Regex(R"([\w/.-]{3,}\.(?:py|ts|js|tsx|go|rs|java|rb|c|h|cpp|md|json|yaml|yml|toml)\b)")},
  };
  for (const auto& [pattern, plain] : cases) {
    const auto differs = testing::first_difference(pattern, plain, pieces, 100000, 16);
    // The streamed part is evaluated only when the expectation fails, so differs holds a value
    // whenever it is dereferenced.
    EXPECT_FALSE(differs.has_value()) << plain.pattern() << " on " << *differs;
  }
  // A million name characters without a dot: one pass over them, nothing found.
  EXPECT_FALSE(_QUERY_FILE_RE().search(std::string(1000000, 'a') + " x").has_value());
  EXPECT_TRUE(_BRIDGE_FILE_RE().findall(std::string(1000000, 'a') + "/b.py").size() == 1);
}

TEST(LexStop, HoldsTheNinetyNineWords) {
  const auto& stop = _LEX_STOP();
  // The exact size makes an added or dropped word fail here, so a change to the list needs this
  // number changed too.
  EXPECT_EQ(stop.size(), 99u);
  for (const char* w : {"step", "what's", "implementation", "agents", "found"}) {
    EXPECT_TRUE(stop.contains(w)) << w;
  }
  // Lookup does no case folding: "step" is in the set and "Step" is not.
  EXPECT_FALSE(stop.contains("Step"));
  EXPECT_FALSE(stop.contains("parser"));
}

TEST(PausedOps, MembershipOnly) {
  EXPECT_TRUE(is_paused_op("ask"));
  EXPECT_TRUE(is_paused_op("file_brief"));
  EXPECT_FALSE(is_paused_op("status"));
  EXPECT_FALSE(is_paused_op("remember"));
}

TEST(DomainProfiles, OneExtractionPromptPerDomain) {
  const auto& profiles = DOMAIN_PROFILES();
  ASSERT_EQ(profiles.size(), 2u);
  // Comparing data pointers checks that the profile refers to the template's own characters; an
  // equal copy elsewhere would fail.
  EXPECT_EQ(profiles.at("dev").prompt.data(), llm_templates::EXTRACTION_PROMPT.data());
  EXPECT_EQ(profiles.at("conversational").prompt.data(),
            llm_templates::EXTRACTION_PROMPT_CONVERSATIONAL.data());
}

// The value is read once per process, so each case runs in a fresh child.
int extract_parallel_in_child(const std::optional<std::string>& value) {
  // One exit code carries every outcome: the value read, 80 for a rejected value, or 90 when a
  // second read differs. The values expected here, 2 to 4, stay clear of both codes.
  testing::ChildProcess child([&] {
    testing::ScopedEnv env("TALVOREEN_EXTRACT_PARALLEL", value);
    try {
      const int64_t first = EXTRACT_PARALLEL();
      ::setenv("TALVOREEN_EXTRACT_PARALLEL", "7", 1);
      // The variable now says 7, so a fresh read would differ from the first and give 90.
      return EXTRACT_PARALLEL() == first ? static_cast<int>(first) : 90;
    } catch (const std::invalid_argument&) {
      return 80;
    }
  });
  return child.exit_code();
}

TEST(ExtractParallel, ReadOnceWithDefaultTwo) {
  EXPECT_EQ(extract_parallel_in_child(std::nullopt), 2);
  EXPECT_EQ(extract_parallel_in_child(""), 2);
  EXPECT_EQ(extract_parallel_in_child("4"), 4);
  EXPECT_EQ(extract_parallel_in_child(" 3 "), 3);
  // Only a missing or empty value gets the default of 2; a word or a zero throws instead of
  // falling back.
  EXPECT_EQ(extract_parallel_in_child("four"), 80);
  EXPECT_EQ(extract_parallel_in_child("0"), 80);
}

}  // namespace
}  // namespace talvoreen::daemon
