/*
 * Checks that Regex takes Python's pattern syntax and gives its results on UTF-8 text, and that
 * regex_escape quotes text for use in such patterns. The first tests are tables: each row compiles
 * a Regex of its own, runs one operation and compares the outcome, and trace names the row when it
 * fails. The later tests cover what a row cannot show well, such as errors, group access,
 * callbacks, runaway patterns, broken UTF-8 and use from several threads. Positions are byte
 * offsets into the subject, not character counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"

// Expected values in the tables are what Python's `re` gives for the same pattern, flags and text.

namespace talvoreen {
namespace {

using namespace std::string_view_literals;

// Short names keep the table rows narrow; a row without flags passes 0.
constexpr uint32_t I = Regex::kIgnoreCase;
constexpr uint32_t M = Regex::kMultiline;
constexpr uint32_t S = Regex::kDotAll;
constexpr uint32_t X = Regex::kVerbose;

// Builds the text that SCOPED_TRACE adds to a failure, since all rows of a table fail at the same
// source line.
std::string trace(std::string_view pattern, std::string_view subject) {
  return "pattern " + std::string(pattern) + " on \"" + std::string(subject) + "\"";
}

struct SearchCase {
  std::string_view pattern;
  uint32_t flags;
  std::string_view subject;
  // Where the search begins. An offset past the end counts as the end: on "ab" with pos 5 the
  // pattern b finds nothing, while the empty pattern matches at 2.
  size_t pos;
  // No value means that the search must find nothing; start is then not looked at.
  std::optional<std::string_view> expected;
  // Counted from the beginning of the subject, not from pos: (?<=a)b on "ab" from pos 1 starts at
  // 1.
  size_t start;
};

// Some escapes mean different things to Python and to Perl-style engines. For example, \v is only
// the vertical tab here, so in "a\nb\013c" it must skip the newline at 1 and match at 3.
TEST(Regex, SearchFollowsPythonSyntaxAndUnicodeClasses) {
  const SearchCase cases[] = {
      // Unicode \w, \b, \d and \s.
      {R"re(\w+)re"sv, 0, "naïve café"sv, 0, "naïve"sv, 0},
      {R"re(\bcaf\b)re"sv, 0, "café"sv, 0, std::nullopt, 0},
      {R"re(\b\w+\b)re"sv, 0, "  привет, мир"sv, 0, "привет"sv, 2},
      {R"re(\w+)re"sv, 0, "中文テキスト ok"sv, 0, "中文テキスト"sv, 0},
      {R"re(\d+)re"sv, 0, "abc ٣٤ x"sv, 0, "٣٤"sv, 4},
      {R"re(\s)re"sv, 0, "a\u200bb\u2028c"sv, 0, "\u2028"sv, 5},
      {R"re(\s+)re"sv, 0, "x\034\037 y"sv, 0, "\034\037 "sv, 1},
      {R"re(\S+)re"sv, 0, "\u0085\u00a0word\u3000"sv, 0, "word"sv, 4},
      // \Z is the very end; groups; a start offset keeps the text before it in view.
      {R"re(a\Z)re"sv, 0, "a\n"sv, 0, std::nullopt, 0},
      {R"re(a$)re"sv, 0, "a\n"sv, 0, "a"sv, 0},
      {R"re(a\Z)re"sv, 0, "ba"sv, 0, "a"sv, 1},
      {R"re((?P<word>\w+) (?P=word))re"sv, 0, "say hello hello world"sv, 0, "hello hello"sv, 4},
      {R"re((?<=a)b)re"sv, 0, "ab"sv, 1, "b"sv, 1},
      {R"re(\bb)re"sv, 0, "ab"sv, 1, std::nullopt, 0},
      {R"re(^b)re"sv, 0, "ab"sv, 1, std::nullopt, 0},
      {R"re(^b)re"sv, M, "a\nb"sv, 2, "b"sv, 2},
      {R"re(\Ab)re"sv, 0, "ab"sv, 1, std::nullopt, 0},
      {R"re(b)re"sv, 0, "ab"sv, 5, std::nullopt, 0},
      {R"re()re"sv, 0, "ab"sv, 5, ""sv, 2},
      // Case folding beyond ASCII.
      {R"re(école)re"sv, I, "ÉCOLE"sv, 0, "ÉCOLE"sv, 0},
      {R"re(école)re"sv, 0, "ÉCOLE"sv, 0, std::nullopt, 0},
      {R"re([а-я]+)re"sv, I, "ПРИВЕТ"sv, 0, "ПРИВЕТ"sv, 0},
      {R"re(ß)re"sv, I, "ẞ"sv, 0, "ẞ"sv, 0},
      // Escapes that differ between the two syntaxes, and Python's {,n}.
      {R"re(\u00e9+)re"sv, 0, "caféé"sv, 0, "éé"sv, 3},
      {R"re([\u0400-\u04ff]+)re"sv, 0, "abc мир"sv, 0, "мир"sv, 4},
      {R"re(\U0001F600)re"sv, 0, "smile 😀"sv, 0, "😀"sv, 6},
      {R"re(\x41\101\0)re"sv, 0, "zAA\000"sv, 0, "AA\000"sv, 1},
      {R"re(\v)re"sv, 0, "a\nb\013c"sv, 0, "\013"sv, 3},
      {R"re((a)(b)?\1)re"sv, 0, "xaa"sv, 0, "aa"sv, 1},
      {R"re((?P<x>a)(?P=x))re"sv, 0, "aa"sv, 0, "aa"sv, 0},
      {R"re(a{,2})re"sv, 0, "aaa"sv, 0, "aa"sv, 0},
      {R"re(a{,}b)re"sv, 0, "xaaab"sv, 0, "aaab"sv, 1},
      {R"re(x{})re"sv, 0, "x{}"sv, 0, "x{}"sv, 0},
      {R"re(a{1,2)re"sv, 0, "a{1,2"sv, 0, "a{1,2"sv, 0},
      // Sets, with \s and \S inside them.
      {R"re([[:alpha:]]+)re"sv, 0, "ab:]"sv, 0, ":]"sv, 2},
      {R"re([]a]+)re"sv, 0, "x]a]"sv, 0, "]a]"sv, 1},
      {R"re([^]a]+)re"sv, 0, "]ab"sv, 0, "b"sv, 2},
      {R"re([a-]+)re"sv, 0, "x-a-"sv, 0, "-a-"sv, 1},
      {R"re([\s,]+)re"sv, 0, "a,\034 b"sv, 0, ",\034 "sv, 1},
      {R"re([^\S\n]+)re"sv, 0, "a\n \034\tb"sv, 0, " \034\t"sv, 2},
      {R"re([\S]+)re"sv, 0, "  ab c"sv, 0, "ab"sv, 2},
      {R"re([a\S]+)re"sv, 0, "  xa b"sv, 0, "xa"sv, 2},
      {R"re([\d\S]+)re"sv, 0, " ٣x y"sv, 0, "٣x"sv, 1},
      {R"re([^a\S]+)re"sv, 0, "xa \u2028a"sv, 0, " \u2028"sv, 2},
      {R"re([\b])re"sv, 0, "a\010b"sv, 0, "\010"sv, 1},
      // Flags, inline flags and verbose patterns.
      {R"re(.+)re"sv, 0, "ab\ncd"sv, 0, "ab"sv, 0},
      {R"re(.+)re"sv, S, "ab\ncd"sv, 0, "ab\ncd"sv, 0},
      {R"re(<x>.*?</x>)re"sv, S, "<x>1\n2</x></x>"sv, 0, "<x>1\n2</x>"sv, 0},
      {R"re(b$)re"sv, M, "a\nb\nc"sv, 0, "b"sv, 2},
      {R"re((?i)CAFÉ)re"sv, 0, "café"sv, 0, "café"sv, 0},
      {"a b # a comment with ( and [ \\s\n c"sv, X, "abc"sv, 0, "abc"sv, 0},
      {"(?x) a  b  # comment\n [ ]c"sv, 0, "ab c"sv, 0, "ab c"sv, 0},
      {R"re([ ]x)re"sv, X, "a x"sv, 0, " x"sv, 1},
      {R"re(a\ b)re"sv, X, "a b"sv, 0, "a b"sv, 0},
      {R"re((?i:A)b)re"sv, 0, "ab"sv, 0, "ab"sv, 0},
      {R"re((?i:A)b)re"sv, 0, "aB"sv, 0, std::nullopt, 0},
      {R"re(a|ab)re"sv, 0, "ab"sv, 0, "a"sv, 0},
      {R"re(\d+\.\d*)re"sv, 0, "v 3.14"sv, 0, "3.14"sv, 2},
      {R"re((?<!\w)x)re"sv, 0, "ax x"sv, 0, "x"sv, 3},
      {R"re(\bé)re"sv, 0, "café é"sv, 0, "é"sv, 6},
      {R"re(#x)re"sv, 0, "a#x"sv, 0, "#x"sv, 1},
      {"a\u2028b"sv, X, "a\u2028b"sv, 0, "a\u2028b"sv, 0},
      {R"re((a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10)re"sv, 0, "abcdefghijj"sv, 0, "abcdefghijj"sv, 0},
      {R"re((a)\1\060)re"sv, 0, "aa0"sv, 0, "aa0"sv, 0},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(trace(c.pattern, c.subject));
    // The Regex is a temporary that is gone after this statement, so the match must stay usable
    // without it; the subject lives on in the table.
    const std::optional<Regex::Match> m = Regex(c.pattern, c.flags).search(c.subject, c.pos);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals. A mismatch
    // here ends the whole test, so later rows are not run.
    ASSERT_EQ(m.has_value(), c.expected.has_value());
    if (!m) continue;
    EXPECT_EQ(m->str(), *c.expected);
    EXPECT_EQ(m->start(), c.start);
  }
}

struct FullmatchCase {
  std::string_view pattern;
  uint32_t flags;
  std::string_view subject;
  // Whether the pattern can cover the whole subject; a match of only a part counts as none.
  bool matches;
};

// Taking the first match and then checking its length would not do. For a|ab on "ab" the first
// branch stops after "a", and the matcher must go back and try the second. Likewise "12\n" fails
// for \d+, because the newline is left over.
TEST(Regex, FullmatchBacktracksUntilTheWholeTextIsCovered) {
  const FullmatchCase cases[] = {
      {R"re(a|ab)re"sv, 0, "ab"sv, true},
      {R"re(ab|a)re"sv, 0, "ab"sv, true},
      {R"re(a*)re"sv, 0, ""sv, true},
      {R"re(\d+)re"sv, 0, "12\n"sv, false},
      {R"re((?:x|xy)(?:yz|z))re"sv, 0, "xyz"sv, true},
      {R"re(\w+)re"sv, 0, "naïve"sv, true},
      {R"re(^\s*(\d+)\s*(?:-\s*(\d+))?\s*$)re"sv, 0, " 7 - 12 "sv, true},
      {R"re(^\s*(\d+)\s*(?:-\s*(\d+))?\s*$)re"sv, 0, "7-"sv, false},
      {R"re(^(?:python[0-9.]*|bash|sh|zsh|node|ruby|perl|cat|tee)(?:\s+-)?$)re"sv, 0, "python3.11 -"sv, true},
      {R"re(^(?:python[0-9.]*|bash|sh|zsh|node|ruby|perl|cat|tee)(?:\s+-)?$)re"sv, 0, "bashx"sv, false},
  };
  for (const FullmatchCase& c : cases) {
    SCOPED_TRACE(trace(c.pattern, c.subject));
    const std::optional<Regex::Match> m = Regex(c.pattern, c.flags).fullmatch(c.subject);
    ASSERT_EQ(m.has_value(), c.matches);
    if (m) {
      // A full match spans the whole subject, so its text must equal it.
      EXPECT_EQ(m->str(), c.subject);
    }
  }
}

struct FindallCase {
  std::string_view pattern;
  uint32_t flags;
  std::string_view subject;
  // The items in order: the whole match when the pattern has no groups, otherwise group one alone.
  // Python gives tuples for two or more groups, but here (\w)(\d)? on "a1 b" gives just "a" and
  // "b".
  std::vector<std::string> expected;
};

TEST(Regex, FindallTakesGroupOneWhenThereAreGroups) {
  // Empty matches count too, even right after a longer one: \w* on "ab cd" gives "ab" at 0, "" at
  // 2, "cd" at 3 and "" at 5. In multiline mode ^ on "a\nb\n" matches at 0, 2 and 4, the last
  // being the empty line after the final newline.
  const FindallCase cases[] = {
      {R"re(\w+)re"sv, 0, "naïve café, привет мир 中文"sv, {"naïve", "café", "привет", "мир", "中文"}},
      {R"re(\w*)re"sv, 0, "ab cd"sv, {"ab", "", "cd", ""}},
      {R"re()re"sv, 0, "aé"sv, {"", "", ""}},
      {R"re(a{,2})re"sv, 0, "aaa"sv, {"aa", "a", ""}},
      {R"re(\s)re"sv, 0, "a\034b\u2028c\u200bd\u0085e\u00a0f"sv, {"\034", "\u2028", "\u0085", "\u00a0"}},
      {R"re(\d)re"sv, 0, "1٣x²"sv, {"1", "٣"}},
      {R"re(^)re"sv, M, "a\nb\n"sv, {"", "", ""}},
      {R"re($)re"sv, M, "a\nb\n"sv, {"", "", ""}},
      {R"re(^\w)re"sv, M, "ab\ncd"sv, {"a", "c"}},
      {R"re((\w)(\d)?)re"sv, 0, "a1 b"sv, {"a", "b"}},
      {R"re((?:x)y)re"sv, 0, "xy xy"sv, {"xy", "xy"}},
      {R"re(\b)re"sv, 0, "a b"sv, {"", "", "", ""}},
      {R"re(\b(?:last|past)\s+(\d{1,3})\s+(day|week|month)s?\b)re"sv, I, "In the Last 3 days, past 12 weeks; lastly 4 days; last 1234 days; past\u20287\u3000months"sv, {"3", "12", "7"}},
      {R"re((?:(?:[\w.@~-]+/)+[\w.@-]+\.[\w-]{1,12}|\b[\w-]+\.(?:py|md|json)\b))re"sv, 0, "see src/memory/vault.py, ~/notes/todo.txt and README.md plus config.json (not foo.pyc) and ünï/cödé.rs"sv, {"src/memory/vault.py", "~/notes/todo.txt", "README.md", "config.json", "ünï/cödé.rs"}},
      {R"re([\w/.-]{3,}\.\w{1,4})re"sv, 0, "open src/a_b.py then x.c and über/naïve.json"sv, {"src/a_b.py", "über/naïve.json"}},
      {R"re((?i)\bhow (?:many|often|much)\b|\b(?:which|what) (?!was\b|is\b)[a-z]+s\b)re"sv, 0, "How many? What files changed, which was it, what tests"sv, {"How many", "What files", "what tests"}},
      {R"re(['\u2018\u2019"]([^'\u2018\u2019"]{4,80})['\u2018\u2019"])re"sv, 0, "find ‘hello world’ and \"abc\" and 'quote me'"sv, {"hello world", " and "}},
      {R"re((?P<k>\w+)=(?P<v>\w*))re"sv, 0, "a=1 b= c=3"sv, {"a", "b", "c"}},
  };
  for (const FindallCase& c : cases) {
    SCOPED_TRACE(trace(c.pattern, c.subject));
    EXPECT_EQ(Regex(c.pattern, c.flags).findall(c.subject), c.expected);
  }
}

struct SubCase {
  std::string_view pattern;
  uint32_t flags;
  std::string_view subject;
  std::string_view repl;
  // The largest number of replacements, with 0 for no limit: o in "foo boo" with count 2 gives
  // "f00 boo".
  size_t count;
  std::string_view expected;
};

TEST(Regex, SubExpandsTemplatesAndHandlesEmptyMatches) {
  // For x* on "abxd" there are empty matches at 0, 1, 3 and 4 and the match "x" at 2, which gives
  // "-a-b--d-". After an empty match a longer one may still begin at the same place: (?=b)|b on
  // "abc" matches "" and then "b", both at 1, hence "a--c". In templates a group that took no part
  // expands to nothing, \08 is a NUL followed by 8, \10 is group ten, and an escaped punctuation
  // mark such as \& keeps its backslash.
  const SubCase cases[] = {
      {R"re(x*)re"sv, 0, "abxd"sv, R"re(-)re"sv, 0, "-a-b--d-"sv},
      {R"re()re"sv, 0, "aé"sv, R"re(-)re"sv, 0, "-a-é-"sv},
      {R"re(\b)re"sv, 0, "a b"sv, R"re(|)re"sv, 0, "|a| |b|"sv},
      {R"re((?=b)|b)re"sv, 0, "abc"sv, R"re(-)re"sv, 0, "a--c"sv},
      {R"re(a|(?=a))re"sv, 0, "baab"sv, R"re(-)re"sv, 0, "b--b"sv},
      {R"re(\s+)re"sv, 0, "a \034\u2028 b\u200bc"sv, R"re( )re"sv, 0, "a b\u200bc"sv},
      {R"re(o)re"sv, 0, "foo boo"sv, R"re(0)re"sv, 2, "f00 boo"sv},
      {R"re((\w+)@(\w+))re"sv, 0, "me@host"sv, R"re(\2 at \1)re"sv, 0, "host at me"sv},
      {R"re((?P<user>\w+)@(?P<host>\w+))re"sv, 0, "me@host"sv, R"re(\g<host>/\g<user>/\g<0>/\g<1>)re"sv, 0, "host/me/me@host/me"sv},
      {R"re((a)(b)?)re"sv, 0, "a ab"sv, R"re([\2])re"sv, 0, "[] [b]"sv},
      {R"re((a))re"sv, 0, "a"sv, R"re(\1\n\t\\x\&\-\0\101\08\1a)re"sv, 0, "a\n\t\\x\\&\\-\000A\0008aa"sv},
      {R"re((x)|(y)|(z)|(w)|(v)|(u)|(t)|(s)|(r)|(q))re"sv, 0, "q"sv, R"re(\10\1 0\g<10>0)re"sv, 0, "q 0q0"sv},
      {R"re(a)re"sv, 0, "a"sv, R"re(\b\a\f\v\r)re"sv, 0, "\010\007\014\013\015"sv},
      {R"re(a)re"sv, 0, "a"sv, R"re(\377)re"sv, 0, "ÿ"sv},
      {R"re([^\S\n]+)re"sv, 0, "a \t\nb  c"sv, R"re(_)re"sv, 0, "a_\nb_c"sv},
      {R"re((?P<n>\d+))re"sv, 0, "x1y22"sv, R"re(<\g<n>>)re"sv, 1, "x<1>y22"sv},
  };
  for (const SubCase& c : cases) {
    SCOPED_TRACE(trace(c.pattern, c.subject) + " with " + std::string(c.repl));
    EXPECT_EQ(Regex(c.pattern, c.flags).sub(c.subject, c.repl, c.count), c.expected);
  }
}

struct SplitCase {
  std::string_view pattern;
  uint32_t flags;
  std::string_view subject;
  // The largest number of cuts, with 0 for no limit. With 2, "a,b,,c" gives "a", "b" and the uncut
  // rest ",c".
  size_t maxsplit;
  std::vector<std::string> expected;
};

TEST(Regex, SplitKeepsGroupsAndEmptyPieces) {
  // The text of each group is put between the pieces, and a group that took no part adds an empty
  // string where Python has None: (,)|(;) on "a,b;c" gives a "," "" b "" ";" c. Empty matches cut
  // as well, so a match at either end of the subject leaves an empty first or last piece.
  const SplitCase cases[] = {
      {R"re(\b)re"sv, 0, "a b"sv, 0, {"", "a", " ", "b", ""}},
      {R"re(x*)re"sv, 0, "axbc"sv, 0, {"", "a", "", "b", "c", ""}},
      {R"re(,)re"sv, 0, "a,b,,c"sv, 0, {"a", "b", "", "c"}},
      {R"re(,)re"sv, 0, "a,b,,c"sv, 2, {"a", "b", ",c"}},
      {R"re((,)|(;))re"sv, 0, "a,b;c"sv, 0, {"a", ",", "", "b", "", ";", "c"}},
      {R"re((-)?\s)re"sv, 0, "a -b c"sv, 0, {"a", "", "-b", "", "c"}},
      {R"re(\s*[|><])re"sv, 0, "cat x | grep y > out"sv, 0, {"cat x", " grep y", " out"}},
      {R"re(\s*[|><])re"sv, 0, "ls"sv, 0, {"ls"}},
      {R"re(\W+)re"sv, 0, "naïve, café!"sv, 0, {"naïve", "café", ""}},
      {R"re()re"sv, 0, "ab"sv, 0, {"", "a", "b", ""}},
      {R"re(^)re"sv, M, "a\nb"sv, 0, {"", "a\n", "b"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(trace(c.pattern, c.subject));
    EXPECT_EQ(Regex(c.pattern, c.flags).split(c.subject, c.maxsplit), c.expected);
  }
}

TEST(Regex, PatternsPythonRejectsDoNotCompile) {
  // Some of these are valid for PCRE2, such as (?<n>x), \p{L} and (*FAIL), so they must be refused
  // before the engine sees them instead of being passed through. Others are broken in themselves:
  // a reversed range, a group that does not exist, too few hex digits, an octal escape above \377
  // or a repeat count too large to hold.
  const std::string_view bad[] = {
      "(",           "a)",        "[a",          "a{2,1}",    R"(\q)",     R"(\1)",
      R"((a)\2)",    "(?<n>x)",   "*a",          R"(\p{L})",  R"([\w-z])", "[z-a]",
      R"(\x4)",      R"(\u12)",   "(?P<a>x)(?P<a>y)",         "(?Q)",      "(*FAIL)",
      R"(\400)",     R"([\8])",   "(?P=nope)",   R"(\N{DIGIT ONE})",       "(?a)x",
      R"(\)",       "a{99999999999}",
  };
  for (std::string_view pattern : bad) {
    // The braces matter: as a statement, Regex(pattern); would declare a new variable called
    // pattern and compile nothing from the table.
    EXPECT_THROW(Regex{pattern}, std::invalid_argument) << pattern;
  }
}

TEST(Regex, BadReplacementTemplatesThrowEvenWithoutAMatch) {
  // One group, named w, so \2 and \g<nope> point at groups that do not exist.
  const Regex re(R"((?P<w>\w+))");
  for (std::string_view repl : {R"(\q)"sv, R"(\2)"sv, "x\\"sv, R"(\g<nope>)"sv, R"(\g1)"sv,
                                R"(\g<1)"sv, R"(\g<>)"sv, R"(\400)"sv}) {
    // The subject has no word character, so nothing is ever replaced. The template must therefore
    // be checked before the search, or a bad one would go unnoticed until some text happened to
    // match.
    EXPECT_THROW(re.sub("...", repl), std::invalid_argument) << repl;
  }
}

// Code that mixes patterns with the text helpers relies on both putting a character in the same
// class, so they are compared for each code point below U+10000 that can be encoded.
TEST(Regex, ClassesAgreeWithTheTextHelpersOverTheBasicPlane) {
  // [^\S] is \s written as a double negative inside a set; it is tested on its own because sets
  // can be handled apart from single escapes.
  const Regex space(R"(\s)"), non_space(R"([^\S])"), digit(R"(\d)"), word(R"(\w)");
  // Differences are collected and reported once, which avoids thousands of separate failures when
  // a whole class is off.
  std::vector<char32_t> wrong;
  // Beyond the basic plane the Unicode tables of PCRE2 and ICU differ in version (new scripts).
  for (char32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xd800 && cp < 0xe000) continue;
    std::string s;
    text::append_utf8(s, cp);
    const bool is_space = text::is_space(cp);
    // The string holds a single character, so an anchored match succeeds exactly when that
    // character is in the class.
    if (space.match(s).has_value() != is_space || non_space.match(s).has_value() != is_space ||
        digit.match(s).has_value() != text::is_decimal(cp) ||
        word.match(s).has_value() != text::is_word_char(cp)) {
      wrong.push_back(cp);
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " code points differ, the first U+" << std::hex
                             << static_cast<uint32_t>(wrong.empty() ? 0 : wrong[0]);
}

TEST(Regex, MatchGivesGroupsByNumberAndName) {
  const Regex re(R"((?P<key>\w+)(?:=(?P<value>\w+))?)");
  // The whole match, group 0, is not counted.
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("value"), 2);
  // An unknown name gives -1 here, while asking a match for an unknown name throws, as the end of
  // this test shows.
  EXPECT_EQ(re.group_index("other"), -1);

  // Two spaces and the six bytes of "naïve" put "=" at 8 and the value at 9; "été" takes five
  // bytes, so the match ends at 14.
  const std::optional<Regex::Match> full = re.search("  naïve=été");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->groups(), 2u);
  EXPECT_EQ(full->str("key"), "naïve");
  EXPECT_EQ(full->str(2), "été");
  EXPECT_EQ(full->start(2), 9u);  // byte offsets: "naïve" is six bytes
  EXPECT_EQ(full->end(), 14u);

  // Without "=" the optional part is skipped. Group 2 exists but took no part, so it reads as
  // empty text at npos; only a group that the pattern does not have throws.
  const std::optional<Regex::Match> bare = re.search("flag");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->matched(2));
  EXPECT_EQ(bare->str("value"), "");
  EXPECT_EQ(bare->start(2), std::string::npos);
  EXPECT_THROW(bare->str(3), std::out_of_range);
  EXPECT_THROW(bare->str("nope"), std::out_of_range);
}

TEST(Regex, MatchIsAnchoredAtPos) {
  const Regex re(R"(\d+)");
  // Unlike search, match does not move forward: the digits begin at 1, so trying at 0 fails.
  EXPECT_FALSE(re.match("a12"));
  const std::optional<Regex::Match> m = re.match("a12", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "12");
  // Look-behind sees the text before pos.
  EXPECT_FALSE(Regex(R"((?<!a)\d)").match("a12", 1));
}

TEST(Regex, SubCallbackSeesEachMatchInOrder) {
  const Regex re(R"((\w)(\d)?)");
  std::vector<std::string> seen;
  const std::string out = re.sub(
      "a1 b c3",
      [&](const Regex::Match& m) {
        seen.emplace_back(m.str());
        // Group 2 is absent for "b", so the callback must ask matched to tell that from a digit;
        // "a1" becomes "1" and "b" becomes "_".
        return std::string(m.matched(2) ? m.str(2) : "_");
      },
      2);
  // The limit of 2 stops the work before "c3", which is copied as it stands and never reaches the
  // callback.
  EXPECT_EQ(out, "1 _ c3");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b"}));
}

TEST(Regex, FinditerGivesSpansOfSuccessiveMatches) {
  const std::vector<Regex::Match> found = Regex("x*").finditer("abxd");
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Regex::Match& m : found) spans.emplace_back(m.start(), m.end());
  // The same walk as in the first row of the sub table: "x" at 2 to 3 is followed by an empty
  // match at 3, where it ended.
  const std::vector<std::pair<size_t, size_t>> expected = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}};
  EXPECT_EQ(spans, expected);
}

TEST(Regex, EscapeQuotesTheSpecialCharactersOnly) {
  // Holds each character that needs a backslash, and then some that must stay bare: a letter
  // beyond ASCII, a digit, the underscore and other punctuation.
  const std::string text = "a.b*c (x)[y]{z}^$|\\?+-&~#\t\n\r\v\fé_1!@%/:;<=>\"',`";
  EXPECT_EQ(regex_escape(text),
            "a\\.b\\*c\\ \\(x\\)\\[y\\]\\{z\\}\\^\\$\\|\\\\\\?\\+\\-\\&\\~\\#\\\t\\\n\\\r\\\v\\\f"
            "é_1!@%/:;<=>\"',`");
  // Verbose mode drops bare spaces and starts a comment at a bare #, so the escaped text matches
  // itself in both modes only because those characters are quoted too.
  for (uint32_t flags : {Regex::kNone, Regex::kVerbose}) {
    const Regex literal(regex_escape(text), flags);
    EXPECT_TRUE(literal.fullmatch(text));
    // Inside a set other characters are special: an unquoted ] would close it, ^ would negate it
    // and - would make a range. Quoted, the four form one run in "a]^-\b".
    const Regex in_set("[" + regex_escape("]^-\\") + "]+", flags);
    EXPECT_EQ(in_set.findall("a]^-\\b"), (std::vector<std::string>{"]^-\\"}));
  }
}

TEST(Regex, CatastrophicBacktrackingEndsAsNoMatch) {
  const Regex re("(a+)+$");
  // The nested repeats can divide 36 letters in 2^35 ways, and the "!" makes $ fail for each of
  // them, so plain backtracking would run for a very long time.
  const std::string text = std::string(36, 'a') + "!";
  // Giving up is reported as finding nothing and not as an exception: findall returns an empty
  // list and sub returns the text unchanged.
  EXPECT_FALSE(re.search(text));
  EXPECT_TRUE(re.findall(text).empty());
  EXPECT_EQ(re.sub(text, "x"), text);
  // The budget grows with the text, so a long ordinary match still succeeds.
  const std::string long_text = std::string(200000, 'a');
  const std::optional<Regex::Match> m = Regex(R"((?:a|b)*$)").search(long_text);
  ASSERT_TRUE(m);
  // The match must reach the last byte; one that stopped early could not satisfy $.
  EXPECT_EQ(m->end(), long_text.size());
}

TEST(Regex, BytesThatAreNotUtf8NeverMatchButDoNotStopTheScan) {
  // The literal is in two parts because a hex escape takes as many hex digits as follow, so
  // "\xffcd" would be read as one oversized escape. FF can never occur in UTF-8, and C3 opens a
  // two-byte character that the end of the text cuts off.
  const std::string text = "ab\xff" "cd\xc3";
  EXPECT_EQ(Regex(R"(\w+)").findall(text), (std::vector<std::string>{"ab", "cd"}));
  // The broken bytes match nothing, not even the dot, yet they are copied to the output in their
  // places.
  EXPECT_EQ(Regex(".").sub(text, "-"), "--\xff--\xc3");
  EXPECT_NO_THROW(Regex("x*").split(text));
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  // One object is shared by all the threads, and being static it can be used in the lambda without
  // a capture.
  static const Regex re(R"(\b(?:last|past)\s+(\d{1,3})\s+(day|week|month)s?\b)", Regex::kIgnoreCase);
  // Threads only count their failures here, and the single check is made after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Since i stays below 400 the number has at most three digits, as \d{1,3} needs.
        const std::string n = std::to_string(i % 900);
        // Looks like a second match but is none, because "times" is not one of the units. It also
        // differs between threads, so match data leaking from one thread to another would show in
        // the results.
        const std::string tail = ", last " + std::to_string(t) + " times";
        const std::string text = "in the PAST " + n + " weeks" + tail;
        if (re.findall(text) != std::vector<std::string>{n}) ++wrong;
        // For n = 12 the match is "PAST 12 weeks" with its plural s, so the result begins "in the
        // <week:12>" and the tail follows untouched.
        if (re.sub(text, R"(<\2:\1>)") != "in the <week:" + n + ">" + tail) ++wrong;
      }
    });
  }
  // Joining comes first, so that the count is final when it is read.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace talvoreen
