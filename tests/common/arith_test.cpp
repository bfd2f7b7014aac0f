// The order of scores that ranking sorts by: a strict weak order whatever the scores hold, so
// that sorting and selecting the best few are defined with NaN and the infinities among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/arith.hpp"

namespace talvoreen::arith {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Covers all triples of the seven values, since sorting needs the order and its ties to be
// transitive. A plain > would fail on NaN: it ties with both 0.0 and 0.5, yet 0.5 ranks above 0.0.
TEST(RanksAbove, IsAStrictWeakOrderOverEveryKindOfScore) {
  const std::vector<double> values = {std::nan(""), -kInf, -1.0, 0.0, -0.0, 0.5, kInf};
  const auto equivalent = [](double a, double b) { return !ranks_above(a, b) && !ranks_above(b, a); };
  for (const double a : values) {
    EXPECT_FALSE(ranks_above(a, a)) << a;
    for (const double b : values) {
      EXPECT_FALSE(ranks_above(a, b) && ranks_above(b, a)) << a << " " << b;
      for (const double c : values) {
        EXPECT_FALSE(ranks_above(a, b) && ranks_above(b, c) && !ranks_above(a, c)) << a << " " << b << " " << c;
        EXPECT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c)) << a << " " << b << " " << c;
      }
    }
  }
}

TEST(RanksAbove, PutsTheHighestFirstAndNaNLast) {
  std::vector<double> scores;
  for (int i = 0; i < 200; ++i) {
    // The first matching test wins: 0 and 77 become NaN, 11 infinity, 13 minus infinity, and 1
    // gives 37.
    scores.push_back(i % 7 == 0 ? std::nan("") : i % 11 == 0 ? kInf : i % 13 == 0 ? -kInf : (i * 37) % 101);
  }
  std::vector<double> sorted = scores;
  std::sort(sorted.begin(), sorted.end(), ranks_above);
  const auto nans = std::count_if(scores.begin(), scores.end(), [](double v) { return std::isnan(v); });
  const auto first_nan = std::find_if(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); });
  // The distance from the first NaN to the end equals their count only when they all stand
  // together at the end. The check for descending order then stops before them, as std::greater
  // cannot order NaN.
  EXPECT_EQ(sorted.end() - first_nan, nans);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), first_nan, std::greater<>()));
  EXPECT_EQ(sorted.front(), kInf);

  std::vector<double> head = scores;
  std::partial_sort(head.begin(), head.begin() + 10, head.end(), ranks_above);
  // Elements are compared with ==, which NaN would fail even against itself, so the ten best must
  // hold none.
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + 10, sorted.begin()));
}

}  // namespace
}  // namespace talvoreen::arith
