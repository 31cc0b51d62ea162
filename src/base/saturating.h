#pragma once

// Integer sums and products that stop at the ends of int64 instead of
// wrapping. Token counts come from outside (a provider's reply, a file): a
// count past anything real must still compare as huge, never wrap into a
// negative total that switches a cap off.

#include <cstdint>
#include <limits>

namespace zelko {

inline int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// `d` converted to int64, truncated toward zero, the ends of the range for
// values past them, and 0 for NaN.
inline int64_t saturatingFromDouble(double d) {
  if (d != d) return 0;
  // 2^63 is exact as a double; every double below it converts without UB.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace zelko
