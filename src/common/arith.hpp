#pragma once
// Integer arithmetic on values that come from requests and stored lines: sums that stop at the
// ends of the 64-bit range instead of overflowing.
#include <cstdint>
#include <limits>

namespace talvoreen::arith {

inline int64_t add_saturated(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace talvoreen::arith
