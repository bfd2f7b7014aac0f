#pragma once
// Arithmetic on values that come from requests and stored lines: integer sums that stop at the
// ends of the 64-bit range instead of overflowing, and an order of scores that stays total when
// a score is NaN.
#include <cmath>
#include <cstdint>
#include <limits>

namespace talvoreen::arith {

inline int64_t add_saturated(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Whether score `a` ranks above score `b`: the higher first, a NaN below every number and level
// with another NaN. A plain `a > b` is no strict weak order once a NaN is among the scores, and
// sorting by it is undefined.
inline bool ranks_above(double a, double b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

}  // namespace talvoreen::arith
