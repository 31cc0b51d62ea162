/*
 * Table tests for the saturating helpers. Sums that overflow either way stop at the int64 ends.
 * Doubles convert by truncating toward zero, infinities and out-of-range values stop at the ends,
 * and NaN becomes 0.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelko {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingTest, SumsStopAtTheEndsOfTheRange) {
  struct Case {
    int64_t a, b, want;
  };
  // clang-format off
  const Case kCases[] = {
      {1, 2, 3},
      {9'000'000'000'000'000'000, 9'000'000'000'000'000'000, kMax},
      {kMax, 1, kMax},
      {kMax, kMax, kMax},
      {kMin, -1, kMin},
      {kMax, kMin, -1},
      {-5, 3, -2},
  };
  // clang-format on
  for (const Case& c : kCases) {
    // kMax + kMin is exactly -1, so that case checks that a sum that fits is not clamped.
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(addSaturating(c.a, c.b), c.want);
  }
}

TEST(SaturatingTest, DoublesConvertWithoutLeavingTheRange) {
  struct Case {
    double d;
    int64_t want;
  };
  // 2^63 is one past the int64 maximum, so it must clamp.
  const Case kCases[] = {
      {9e18, 9'000'000'000'000'000'000},
      {-9e12, -9'000'000'000'000},
      {1e19, kMax},
      {9223372036854775808.0, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
      {12.9, 12},
      {-12.9, -12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(saturatingFromDouble(c.d), c.want);
  }
}

}  // namespace
}  // namespace zelko
