/*
 * Checks the text and vector comparisons used for similarity. _norm_text and _tokens cut text into
 * runs by different rules, text_sim compares two texts by their token sets, and _cosine compares
 * vectors of doubles or floats. Empty or mismatched input gives 0 instead of an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/scoring.hpp"

namespace talvoreen::scoring {
namespace {

TEST(NormText, KeepsAsciiLetterAndDigitRunsInOrder) {
  // Lower-casing comes before the ASCII filter, which is why the Kelvin sign survives as k. Other
  // characters outside ASCII act as separators, so an accented letter splits its word.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"?!., ;-", ""},
      {"Hello, World! Über-Café 42_x", "hello world ber caf 42 x"},
      {"ab12cd__EF", "ab12cd ef"},
      {"naïve", "na ve"},
      {"a a b", "a a b"},              // short words and repeats stay
      {"5 \u212Am", "5 km"},           // the Kelvin sign lower-cases to an ASCII k
      {"  x\n\ty  ", "x y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_norm_text(in), want) << in;
}

TEST(Tokens, LowerCasedAlphanumericRunsOfThreeOrMore) {
  using Set = std::set<std::string>;
  // Unlike _norm_text, letters and digits of other scripts are kept here, while runs shorter than
  // three, such as 42, are dropped and repeats merge.
  const std::vector<std::pair<std::string, Set>> cases{
      {"", {}},
      {"snake_case-and.dots", {"snake", "case", "and", "dots"}},
      {"Über-Café 42", {"über", "café"}},
      {"abc ABC Abc", {"abc"}},
      {"a bc de f", {}},
      {"\u0661\u0662\u0663 x\u00b2y", {"\u0661\u0662\u0663", "x\u00b2y"}},  // other digits count
      {"cafe\u0301s", {"cafe"}},  // a combining mark splits like punctuation
      // Each letter is lower-cased alone: a word-final capital sigma does not become final sigma.
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c3"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_tokens(in), want) << in;
}

TEST(TextSim, JaccardOfTokenSets) {
  // Each text has seven tokens. They share five (the, fast, linker, release, builds) out of nine
  // distinct ones, so the result is 5/9, and swapping the arguments changes nothing.
  EXPECT_EQ(text_sim("Use the fast linker for release builds",
                     "Release builds need the fast-linker flag"),
            0.5555555555555556);
  EXPECT_EQ(text_sim("Release builds need the fast-linker flag",
                     "Use the fast linker for release builds"),
            0.5555555555555556);
  EXPECT_EQ(text_sim("same words here", "HERE same, words"), 1.0);
  // Every word is shorter than three characters, so both sets are empty and even identical texts
  // score 0.
  EXPECT_EQ(text_sim("a bc de", "a bc de"), 0.0);
  EXPECT_EQ(text_sim("", "anything"), 0.0);
  EXPECT_EQ(text_sim("alpha beta", "gamma delta"), 0.0);
}

struct CosineCase {
  std::vector<double> a;
  std::vector<double> b;
  double want;
};

TEST(Cosine, ExactValuesAndZeroRules) {
  // Parallel vectors can miss 1 by a rounding step: for {1, 2} and {2, 4} the product of the two
  // square roots lands just above 10, and the quotient is not corrected. A zero vector, an empty
  // one or a length mismatch gives 0.
  const std::vector<CosineCase> cases{
      {{1, 0}, {0, 1}, 0.0},
      {{3}, {4}, 1.0},
      {{1, 2}, {2, 4}, 0.9999999999999998},
      {{1, 1}, {-1, -1}, -0.9999999999999998},
      {{0, 0}, {1, 1}, 0.0},
      {{1, 1}, {0, 0}, 0.0},
      {{1, 2}, {1, 2, 3}, 0.0},
      {{}, {1}, 0.0},
      {{}, {}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_cosine(std::span<const double>(c.a), std::span<const double>(c.b)), c.want);
    // The components are small whole numbers, which a float holds exactly, so the float call must
    // give the same result to the last bit.
    const std::vector<float> fa(c.a.begin(), c.a.end());
    const std::vector<float> fb(c.b.begin(), c.b.end());
    EXPECT_EQ(_cosine(fa, fb), c.want);
  }
}

TEST(Cosine, FloatComponentsAreWidenedBeforeArithmetic) {
  // 0.1f is not 0.1: the result must be computed from the float values, in double.
  const std::vector<float> a{0.1f, 0.7f, 0.3f};
  const std::vector<float> b{0.9f, 0.2f, 0.4f};
  const double dot = double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
  const double na = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
  const double nb = std::sqrt(double(b[0]) * b[0] + double(b[1]) * b[1] + double(b[2]) * b[2]);
  // The comparison is exact, so this must stay one division by the product of the norms; dividing
  // by each norm in turn could round differently.
  EXPECT_EQ(_cosine(a, b), dot / (na * nb));
}

TEST(Cosine, NaNComponentGivesNaN) {
  const std::vector<double> a{1.0, std::numeric_limits<double>::quiet_NaN()};
  const std::vector<double> b{1.0, 1.0};
  // NaN passes through to the result and is not turned into 0 as a zero vector is.
  EXPECT_TRUE(std::isnan(_cosine(std::span<const double>(a), std::span<const double>(b))));
}

}  // namespace
}  // namespace talvoreen::scoring
