/*
 * Pins down the observable behaviour of the text helpers: UTF-8 checking, code-point lengths and
 * slices, white-space handling, splitting, number parsing and rounding, case mapping and character
 * classes. Most tests walk a table of inputs and expected results, streaming the input into the
 * failure message so that a broken row can be found. The tests share no mutable state and may run
 * in any order. Two ways of refusing input run through them: malformed UTF-8 raises DecodeError
 * from the checking, measuring, stripping and case functions, while the number parsers answer with
 * an empty optional.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace talvoreen {
namespace {

using Strings = std::vector<std::string>;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---- UTF-8 -------------------------------------------------------------------------------------

TEST(TextUtf8, Validity) {
  // The multi-byte escapes sit on the edges of the legal range: U+FFFF, U+10FFFF, and U+D7FF and
  // U+E000, the neighbours of the surrogate block. The NUL string needs its explicit length of 1,
  // since a plain literal would end at the NUL and repeat the empty case.
  const Strings valid = {"", "ascii", "é", "€", "😀", "\x7f", std::string("\0", 1),
                         "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80"};
  // These cover the different ways to be malformed: bytes that can't start a sequence, overlong
  // forms (c0 af would spell "/" in two bytes), the surrogates U+D800 and U+DFFF, values above
  // U+10FFFF (f4 90 80 80 would be U+110000), sequences cut short, and a lead byte followed by
  // something other than a continuation byte.
  const Strings invalid = {"\xff", "\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",
                           "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                           "\xe2\x82", "a\xe2\x82", "\xc3", "\xc3\x28", "\xe2\x28\xa1"};
  for (const auto& s : valid) {
    EXPECT_TRUE(text::is_valid_utf8(s)) << s;
    EXPECT_NO_THROW(text::require_utf8(s, "x"));
  }
  for (const auto& s : invalid) {
    EXPECT_FALSE(text::is_valid_utf8(s)) << s;
    EXPECT_THROW(text::require_utf8(s, "x"), DecodeError);
  }
}

TEST(TextUtf8, ErrorNamesWhatAndWhere) {
  try {
    text::require_utf8("ab\xff", "memory.jsonl");
    // Reached only if nothing was thrown; without it a silent success would pass the test.
    FAIL();
  } catch (const DecodeError& e) {
    // The offset is a zero-based byte count: "a" is 0, "b" is 1, the bad byte is 2.
    EXPECT_EQ(std::string(e.what()), "memory.jsonl is not valid UTF-8: byte 0xff at offset 2");
  }
}

// Runs of ASCII are passed over several bytes at a time: a sequence anywhere around and between
// them is still checked, and a bad byte's offset is still exact.
TEST(TextUtf8, SequencesAfterLongAsciiRunsAreChecked) {
  // Twenty run lengths move the euro sign through each position of an eight- or sixteen-byte step,
  // so a sequence that straddles a step is met too. The nine-byte tail leaves room for a whole
  // eight-byte step between the two sequences.
  for (size_t k = 0; k < 20; ++k) {
    const std::string run(k, 'a'), tail(9, 'z');
    EXPECT_TRUE(text::is_valid_utf8(run + "€" + tail + "é")) << k;
    EXPECT_FALSE(text::is_valid_utf8(run + "\xe2\x82" + tail)) << k;
    EXPECT_FALSE(text::is_valid_utf8(run + "€" + tail + "\xc3")) << k;
    try {
      text::require_utf8(run + "\xff" + tail, "ids");
      // Records the failure without leaving the test, so the remaining run lengths are still
      // tried.
      ADD_FAILURE() << k;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "ids is not valid UTF-8: byte 0xff at offset " + std::to_string(k));
    }
  }
}

TEST(TextUtf8, CodePointsRoundTrip) {
  const std::string s = "aé€😀\U0010FFFF";
  EXPECT_EQ(text::to_u32(s), U"aé€😀\U0010FFFF");
  EXPECT_EQ(text::to_utf8(text::to_u32(s)), s);
  // Byte 1 is where the two-byte "é" starts, so a successful read moves the position to 3.
  size_t pos = 1;
  EXPECT_EQ(text::next_code_point(s, pos), std::optional<char32_t>(U'é'));
  EXPECT_EQ(pos, 3u);
  size_t bad = 0;
  // A failed read returns nothing and leaves the position where it was; a caller that loops on it
  // must advance or stop by itself.
  EXPECT_EQ(text::next_code_point("\xc0\xaf", bad), std::nullopt);
  EXPECT_EQ(bad, 0u);
  EXPECT_THROW(text::to_u32("a\xff"), DecodeError);
  std::string out;
  // A surrogate and the first value past U+10FFFF have no UTF-8 form, so encoding refuses them
  // just as decoding does.
  EXPECT_THROW(text::append_utf8(out, 0xD800), DecodeError);
  EXPECT_THROW(text::append_utf8(out, 0x110000), DecodeError);
}

// ---- lengths and slices ------------------------------------------------------------------------

TEST(TextLength, CountsCodePoints) {
  EXPECT_EQ(text::length(""), 0u);
  EXPECT_EQ(text::length("héllo"), 5u);
  EXPECT_EQ(text::length("😀€"), 2u);
  // A letter and its combining dot count as two: the unit is the code point, not the character as
  // displayed.
  EXPECT_EQ(text::length("i\u0307"), 2u);
  EXPECT_THROW(text::length("a\xff"), DecodeError);
}

TEST(TextSlice, PythonRules) {
  struct Case {
    int64_t start;
    std::optional<int64_t> end;
    std::string expected;
  };
  // A negative index counts from the end, then both ends are clamped to the text. With five code
  // points, -2 becomes 3 and gives "lo", -10 becomes 0, and 100 becomes 5. A start at or past the
  // end gives an empty string rather than an error, and a missing end means up to the end of the
  // text.
  const std::vector<Case> cases = {
      {1, 3, "él"},     {-2, std::nullopt, "lo"}, {-10, 2, "hé"},  {3, 1, ""},
      {2, 100, "llo"},  {0, -1, "héll"},          {-3, -1, "ll"},  {5, std::nullopt, ""},
      {0, 0, ""},       {0, std::nullopt, "héllo"}, {4, -10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::slice("héllo", c.start, c.end), c.expected) << c.start;
  EXPECT_EQ(text::slice("", -1), "");
  // The indices are code points: the first emoji takes four bytes, yet index 1 is "a".
  EXPECT_EQ(text::slice("😀a😀", 1, 2), "a");
}

TEST(TextSlice, HeadAndTail) {
  EXPECT_EQ(text::head("héllo", 2), "hé");
  EXPECT_EQ(text::head("héllo", 99), "héllo");
  EXPECT_EQ(text::head("héllo", 0), "");
  EXPECT_EQ(text::tail("héllo😀", 2), "o😀");
  EXPECT_EQ(text::tail("héllo", 99), "héllo");
  EXPECT_EQ(text::tail("héllo", 0), "");
}

// ---- white space -------------------------------------------------------------------------------

TEST(TextSpace, ExactlyTheWhiteSpaceSet) {
  // The blank between \x1f and \x85 is itself a member, U+0020.
  const std::u32string members =
      U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
      U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  // Going through all 16-bit values checks both directions: members are accepted, and nothing else
  // is.
  for (char32_t cp = 0; cp < 0x10000; ++cp)
    EXPECT_EQ(text::is_space(cp), members.find(cp) != std::u32string::npos) << std::hex << static_cast<uint32_t>(cp);
  EXPECT_FALSE(text::is_space(0x1F600));
}

TEST(TextStrip, UnicodeWhiteSpaceAtTheEndsOnly) {
  // The no-break space between "a" and "b" is white space as well, but must survive because it
  // isn't at an end.
  const std::string padded = "\u3000\t\x1c \u2028a \u00a0b\n\u0085\u202f";
  EXPECT_EQ(text::strip(padded), "a \u00a0b");
  EXPECT_EQ(text::lstrip(padded), "a \u00a0b\n\u0085\u202f");
  EXPECT_EQ(text::rstrip(padded), "\u3000\t\x1c \u2028a \u00a0b");
  EXPECT_EQ(text::strip(" \u200b "), "\u200b");  // zero-width space is no white space
  EXPECT_EQ(text::strip("  "), "");
  EXPECT_EQ(text::strip(""), "");
  // The bad byte is not white space and would stop the stripping from both sides, yet the call
  // must still throw instead of returning it.
  EXPECT_THROW(text::strip(" \xff "), DecodeError);
}

TEST(TextStrip, CharacterSets) {
  EXPECT_EQ(text::strip_chars("xxhixx", "x"), "hi");
  EXPECT_EQ(text::strip_chars("éaé", "é"), "a");
  // The second argument is a set, not a prefix: "a" and "b" go, "c" stops the scan, and the later
  // "ba" stays.
  EXPECT_EQ(text::lstrip_chars("abcba", "ab"), "cba");
  EXPECT_EQ(text::rstrip_chars("abcba", "ab"), "abc");
  EXPECT_EQ(text::strip_chars("abc", ""), "abc");
  EXPECT_EQ(text::strip_chars("aaa", "a"), "");
  // A set of code points: the bytes of "é" do not strip the bytes of "è".
  EXPECT_EQ(text::strip_chars("èaè", "é"), "èaè");
}

// ---- splitting and joining ---------------------------------------------------------------------

TEST(TextSplit, AtWhiteSpaceRuns) {
  struct Case {
    std::string s;
    int maxsplit;
    Strings expected;
  };
  // maxsplit limits the number of cuts, and -1 means no limit. White space before the remainder is
  // dropped but white space at its end is kept: with a limit of 1, the first row's text gives "a"
  // and "b \t c  ". Even with a limit of 0 the leading blanks go, and text of nothing but blanks
  // yields no fields at all.
  const std::vector<Case> cases = {
      {"  a  b \t c  ", -1, {"a", "b", "c"}},
      {"  a  b \t c  ", 0, {"a  b \t c  "}},
      {"  a  b \t c  ", 1, {"a", "b \t c  "}},
      {"  a  b \t c  ", 2, {"a", "b", "c  "}},
      {"", -1, {}},
      {"   ", -1, {}},
      {"   ", 1, {}},
      {"a", 0, {"a"}},
      {"\u2003a\u00a0b\u3000", -1, {"a", "b"}},
      {"\u2003a\u00a0b\u3000", 1, {"a", "b\u3000"}},
      {"a\u200bb", -1, {"a\u200bb"}},
      {"x\x1cy\u0085z", -1, {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split_ws(c.s, c.maxsplit), c.expected) << c.s;
}

TEST(TextSplit, AtSeparator) {
  struct Case {
    std::string s, sep;
    int maxsplit;
    Strings expected;
  };
  // Unlike splitting at white space, neighbouring separators here enclose an empty field and an
  // empty text yields one empty field. Matches are taken from the left without overlap, so "aaa"
  // at "aa" leaves "" and "a".
  const std::vector<Case> cases = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
      {"a,b,,c", ",", 0, {"a,b,,c"}},
      {"a,b,,c", ",", 1, {"a", "b,,c"}},
      {"", ",", -1, {""}},
      {",a,", ",", -1, {"", "a", ""}},
      {"a::b::c", "::", -1, {"a", "b", "c"}},
      {"aaa", "aa", -1, {"", "a"}},
      {"héllo wörld", "ö", -1, {"héllo w", "rld"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split(c.s, c.sep, c.maxsplit), c.expected) << c.s;
  EXPECT_THROW(text::split("a", ""), ValueError);
}

TEST(TextSplit, JoinAndReplace) {
  EXPECT_EQ(text::join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(text::join({}, ","), "");
  EXPECT_EQ(text::replace_all("a.b.c", ".", "::"), "a::b::c");
  // Scanning from the left without overlap, the first two letters become "b" and the single "a"
  // left over can't match.
  EXPECT_EQ(text::replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(text::replace_all("héé", "é", "e"), "hee");
  // An empty pattern matches before each code point and once at the end, so three letters receive
  // four dashes. The two-byte "é" below receives just two, which shows that no match falls inside
  // a sequence.
  EXPECT_EQ(text::replace_all("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(text::replace_all("é", "", "-"), "-é-");
  EXPECT_EQ(text::replace_all("", "", "-"), "-");
}

TEST(TextSplitLines, LineBoundarySet) {
  // The hex escapes end where they should because g, h and i are not hex digits.
  const std::string s = "a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l";
  EXPECT_EQ(text::splitlines(s), Strings({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
  EXPECT_EQ(text::splitlines(s, true),
            Strings({"a\n", "b\r\n", "c\r", "d\v", "e\f", "f\x1c", "g\x1d", "h\x1e", "i\u0085",
                     "j\u2028", "k\u2029", "l"}));
  struct Case {
    std::string s;
    Strings lines, kept;
  };
  // A break ends a line rather than starting a new one, so a trailing break adds no empty line. CR
  // LF counts as one break, but LF CR as two. The literals around U+001F are split because "b"
  // would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"a\n", {"a"}, {"a\n"}},
      {"\n", {""}, {"\n"}},
      {"", {}, {}},
      {"a\r\n\r\nb", {"a", "", "b"}, {"a\r\n", "\r\n", "b"}},
      {"a\n\rb", {"a", "", "b"}, {"a\n", "\r", "b"}},
      {"a\x1f" "b", {"a\x1f" "b"}, {"a\x1f" "b"}},  // U+001F is white space, yet no line break
      {"abc\u2028", {"abc"}, {"abc\u2028"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::splitlines(c.s), c.lines) << c.s;
    EXPECT_EQ(text::splitlines(c.s, true), c.kept) << c.s;
  }
}

// ---- numbers -----------------------------------------------------------------------------------

TEST(TextParseInt, WholeDecimalNumbers) {
  // Surrounding white space, one sign, and single underscores between digits are accepted, as are
  // decimal digits of other scripts. Both 64-bit limits must parse, and one step beyond either is
  // refused, not wrapped. The negative limit's magnitude is one larger than the positive one's, so
  // it can't be built as a positive int64_t and then negated.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"8000", 8000},
      {"  +8000 ", 8000},
      {"\t8000\n", 8000},
      {"\u3000 42\u2028", 42},
      {"1_000", 1000},
      {"0_0", 0},
      {"007", 7},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"\u0663", 3},              // Arabic-Indic three
      {"\u0967\u0968", 12},       // Devanagari one two
      {"\uff10\uff11", 1},        // fullwidth zero one
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"8k", std::nullopt},
      {"1e3", std::nullopt},
      {"8000.0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"- 1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"\u00b2", std::nullopt},   // superscript two is a digit, not a decimal
      {"1\u200b", std::nullopt},
      {"1\xff", std::nullopt},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(text::parse_int(s), expected) << s;
}

TEST(TextParseInt, ClampedTakesTheNearestEndBeyond64Bits) {
  // Clamping applies only to text that is a well-formed number: twenty nines followed by "x" are
  // still refused, although the digits alone already exceed the range.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {" +99999999999999999999999 ", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"-1_000_000_000_000_000_000_000", INT64_MIN},
      {"\u0967\u0968", 12},
      {" -12 ", -12},
      {"99999999999999999999x", std::nullopt},
      {"1e30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(text::parse_int_clamped(s), expected) << s;
}

TEST(TextParseFloat, DecimalNumbers) {
  // A magnitude out of range is a result, not a refusal: too large gives infinity, too small gives
  // zero. The smallest positive double is about 4.94e-324, so 3e-324 rounds up to it while 2e-324,
  // less than half of it, becomes 0. Underscores must stand between two digits, also in the
  // exponent: "1_0e1_0" is 10e10, or 1e11.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0.7", 0.7},
      {" 0.7 ", 0.7},
      {"1", 1.0},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"00.5", 0.5},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"1.5e+3", 1500.0},
      {"1_000.5", 1000.5},
      {"1_0e1_0", 1e11},
      {"\u0663.\u0665", 3.5},
      {"\u0661e\u0661", 10.0},
      {"inf", kInfinity},
      {"INF", kInfinity},
      {"+inf", kInfinity},
      {"-Infinity", -kInfinity},
      {"1e400", kInfinity},
      {"-1e400", -kInfinity},
      {"1e99999999999999999999", kInfinity},
      {"1e-400", 0.0},
      {"5e-324", 5e-324},
      {"3e-324", 5e-324},
      {"2e-324", 0.0},
      {"1e", std::nullopt},
      {"e3", std::nullopt},
      {".", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1e_5", std::nullopt},
      {"infinit", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"- 1", std::nullopt},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(text::parse_float(s), expected) << s;
  // NaN compares unequal even to itself, so these inputs can't go in the table above.
  for (const auto* s : {"nan", "NaN", "-nan", " NAN "}) {
    const auto v = text::parse_float(s);
    // Must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_TRUE(std::isnan(*v)) << s;
  }
  // Negative zero equals zero, so only the sign bit shows that the minus survived the underflow.
  EXPECT_TRUE(std::signbit(*text::parse_float("-1e-400")));
}

TEST(TextRound, HalfToEven) {
  // Halves go to the even neighbour, so 2.5 falls to 2 and 3.5 rises to 4. 4503599627370497 is
  // 2^52 + 1, where doubles are one apart; adding 0.5 and taking the floor would turn it into
  // 4503599627370498.
  const std::vector<std::pair<double, double>> cases = {
      {2.5, 2.0}, {3.5, 4.0}, {-2.5, -2.0}, {-3.5, -4.0}, {0.5, 0.0},
      {1.5, 2.0}, {2.4999999999999996, 2.0}, {4503599627370497.0, 4503599627370497.0},
      {2.6, 3.0}, {-2.6, -3.0},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(text::round_half_even(v), expected) << v;
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.5)));
  EXPECT_TRUE(std::isnan(text::round_half_even(std::nan(""))));
}

TEST(TextRound, ToDigitsOnTheExactValue) {
  struct Case {
    double v;
    int ndigits;
    double expected;
  };
  // The value actually stored decides, not its decimal spelling. 2.675 is stored slightly below
  // that and gives 2.67, while 0.125 and 0.375 are exact ties and go to the even digit, 0.12 and
  // 0.38. Negative digit counts round left of the point: 1250 lies midway between 1200 and 1300
  // and takes the even 12, but 1250.4 is past the middle and gives 1300.
  const std::vector<Case> cases = {
      {0.125, 2, 0.12},   {2.675, 2, 2.67},  {0.375, 2, 0.38},   {9.995, 2, 9.99},
      {1.005, 2, 1.0},    {2.5, 0, 2.0},     {3.5, 0, 4.0},      {-2.5, 0, -2.0},
      {1e300, 2, 1e300},  {5e-324, 400, 5e-324}, {0.0, 3, 0.0},
      {1234.5, -2, 1200.0}, {1250.0, -2, 1200.0}, {1250.4, -2, 1300.0}, {1350.0, -2, 1400.0},
      {-1250.0, -2, -1200.0}, {49.0, -2, 0.0}, {50.0, -2, 0.0},   {51.0, -2, 100.0},
      {150.0, -2, 200.0}, {7.0, -1, 10.0},   {15.0, -1, 20.0},   {25.0, -1, 20.0},
      {99999.0, -5, 100000.0}, {950000.0, -5, 1000000.0}, {123.456, -5, 0.0},
      {1.7976931348623157e308, -300, 1.79769313e308},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::round_half_even(c.v, c.ndigits), c.expected) << c.v << " " << c.ndigits;
  // A result that rounds to zero keeps the sign of its input.
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.5, 0)));
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.001, 2)));
}

TEST(TextAsciiDecimal, SaturatesOutOfRange) {
  EXPECT_EQ(text::ascii_decimal_to_double("0.1"), 0.1);
  EXPECT_EQ(text::ascii_decimal_to_double("-2.5e-3"), -0.0025);
  EXPECT_EQ(text::ascii_decimal_to_double("1" + std::string(400, '0')), kInfinity);
  // The digits and the exponent have to be weighed together. Here the value is 1e-401 times
  // 1e-300, which vanishes; with e800 on the next line the same digits amount to 1e399, which is
  // beyond the largest double.
  EXPECT_EQ(text::ascii_decimal_to_double("0." + std::string(400, '0') + "1e-300"), 0.0);
  EXPECT_EQ(text::ascii_decimal_to_double("0." + std::string(400, '0') + "1e800"), kInfinity);
  // About 1e400 times 1e-800, so it underflows. This comparison holds for either zero; the next
  // line looks at the sign.
  EXPECT_EQ(text::ascii_decimal_to_double("-" + std::string(400, '9') + "e-800"), -0.0);
  EXPECT_TRUE(std::signbit(text::ascii_decimal_to_double("-1e-999")));
}

// ---- case --------------------------------------------------------------------------------------

TEST(TextCase, FullMappings) {
  struct Case {
    std::string s, lower, upper, folded;
  };
  // Mappings may change the length: sharp s becomes "SS" and the fi ligature "FI". Lowercasing
  // sigma depends on its place: in the three-letter word the first becomes the ordinary form and
  // the last the final form, while the sigma standing alone stays ordinary. Folding ignores
  // position and uses the ordinary form throughout, so that folded texts can be compared.
  const std::vector<Case> cases = {
      {"HELLO World", "hello world", "HELLO WORLD", "hello world"},
      {"\u0130", "i\u0307", "\u0130", "i\u0307"},                    // dotted capital I
      {"\u0391\u03a3", "\u03b1\u03c2", "\u0391\u03a3", "\u03b1\u03c3"},  // final sigma
      {"\u03a3\u0391\u03a3 \u03a3", "\u03c3\u03b1\u03c2 \u03c3", "\u03a3\u0391\u03a3 \u03a3",
       "\u03c3\u03b1\u03c3 \u03c3"},
      {"\u1e9e", "\u00df", "\u1e9e", "ss"},                          // capital sharp s
      {"Stra\u00dfe", "stra\u00dfe", "STRASSE", "strasse"},
      {"\u01c5", "\u01c6", "\u01c4", "\u01c6"},
      {"\ufb01", "\ufb01", "FI", "fi"},
      {"\u212a", "k", "\u212a", "k"},                                // Kelvin sign
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower(c.s), c.lower) << c.s;
    EXPECT_EQ(text::upper(c.s), c.upper) << c.s;
    EXPECT_EQ(text::casefold(c.s), c.folded) << c.s;
  }
  EXPECT_THROW(text::lower("A\xff"), DecodeError);
}

// ---- classes -----------------------------------------------------------------------------------

TEST(TextClasses, UnicodeCategories) {
  struct Case {
    char32_t cp;
    bool alpha, decimal, digit, numeric;
  };
  // In these rows a decimal is also a digit, and a digit is also numeric, but not the other way
  // round: superscript two is no decimal, and one half is merely numeric. Alpha is separate and
  // can overlap with numeric, as the ideograph for one shows.
  const std::vector<Case> cases = {
      {U'a', true, false, false, false},      {U'Z', true, false, false, false},
      {U'\u01c5', true, false, false, false},  // titlecase letter
      {U'\u02b0', true, false, false, false},  // modifier letter
      {U'\u4e2d', true, false, false, false},  // other letter
      {U'7', false, true, true, true},        {U'\u0663', false, true, true, true},
      {U'\u00b2', false, false, true, true},   // superscript two
      {U'\u2460', false, false, true, true},   // circled one
      {U'\u00bd', false, false, false, true},  // one half
      {U'\u2167', false, false, false, true},  // roman numeral eight
      {U'\u4e00', true, false, false, true},   // ideograph one: a letter with a numeric value
      {U'_', false, false, false, false},     {U' ', false, false, false, false},
      {U'\u0301', false, false, false, false},  // combining accent
      {U'-', false, false, false, false},     {U'\U0001F600', false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_alpha(c.cp), c.alpha) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(text::is_decimal(c.cp), c.decimal) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(text::is_digit(c.cp), c.digit) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(text::is_numeric(c.cp), c.numeric) << std::hex << static_cast<uint32_t>(c.cp);
    // The last two classes are derived from the others: alphanumeric is the union of the four
    // columns, and a word character is that or an underscore.
    EXPECT_EQ(text::is_alnum(c.cp), c.alpha || c.decimal || c.digit || c.numeric) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(text::is_word_char(c.cp), c.cp == U'_' || text::is_alnum(c.cp)) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(TextClasses, WholeTexts) {
  EXPECT_TRUE(text::is_alnum("abc123é\u00b2"));
  EXPECT_FALSE(text::is_alnum("abc 123"));
  // Empty text belongs to no class, so a caller needs no separate emptiness check before relying
  // on a true result.
  EXPECT_FALSE(text::is_alnum(""));
  EXPECT_TRUE(text::is_alpha("héllo"));
  EXPECT_FALSE(text::is_alpha("hello1"));
  EXPECT_FALSE(text::is_alpha(""));
}

TEST(TextDigits, DecimalDigitValueMatchesTheUnicodeDatabaseForEveryCodePoint) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // ICU returns -1 for a code point that is not a decimal digit, so the helper must do the same.
    // ASSERT stops at the first mismatch; EXPECT could print over a million failures.
    ASSERT_EQ(text::decimal_digit_value(cp), u_charDigitValue(static_cast<UChar32>(cp)))
        << std::hex << static_cast<uint32_t>(cp);
  }
  EXPECT_EQ(text::parse_int("\u0663\u0664"), 34) << "Arabic-Indic digits";
  // The mathematical digits from U+1D7CE are several sets of ten laid end to end. U+1D7D9 is 11
  // places in, so its value is 11 mod 10, or 1.
  EXPECT_EQ(text::parse_int("\U0001D7D9"), 1) << "a mathematical digit in a run of its own";
}

}  // namespace
}  // namespace talvoreen
