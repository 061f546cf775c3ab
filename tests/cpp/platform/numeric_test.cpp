// numeric_test.cpp: NaN handling of max/min/clamp, saturating float-to-int conversion at the
// limits of each integer type, and masked shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/numeric.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numeric, NanIgnoringMaxMin) {
  EXPECT_EQ(nan_max(kNaN, 1.0), 1.0);
  EXPECT_EQ(nan_max(1.0, kNaN), 1.0);
  EXPECT_EQ(nan_min(kNaN, -2.0), -2.0);
  EXPECT_EQ(nan_min(-2.0, kNaN), -2.0);
  EXPECT_TRUE(std::isnan(nan_max(kNaN, kNaN)));
  EXPECT_EQ(nan_max(-kInf, 3.0), 3.0);
  EXPECT_EQ(nan_min(2.0, 3.0), 2.0);
}

TEST(Numeric, ClampLetsNaNThrough) {
  EXPECT_TRUE(std::isnan(clamp_nan_pass(kNaN, 0.0, 1.0)));
  EXPECT_EQ(clamp_nan_pass(-5.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(clamp_nan_pass(5.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp_nan_pass(kInf, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp_nan_pass(0.25, 0.0, 1.0), 0.25);
}

template <class Int>
struct CastCase {
  double x;
  Int expected;
};

template <class Int>
void check_cases(std::initializer_list<CastCase<Int>> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<Int>(c.x), c.expected) << "x = " << c.x;
  }
}

TEST(SaturatingCast, Int64) {
  using L = std::numeric_limits<int64_t>;
  check_cases<int64_t>({{kNaN, 0},
                        {kInf, L::max()},
                        {-kInf, L::min()},
                        {1e300, L::max()},
                        {-1e300, L::min()},
                        {9223372036854775808.0, L::max()},   // 2^63
                        {-9223372036854775808.0, L::min()},  // -2^63 is representable
                        {9223372036854774784.0, 9223372036854774784LL},  // largest double < 2^63
                        {-9223372036854774784.0, -9223372036854774784LL},
                        {3.9, 3},
                        {-3.9, -3},
                        {-0.0, 0}});
}

TEST(SaturatingCast, Uint64) {
  using L = std::numeric_limits<uint64_t>;
  check_cases<uint64_t>({{kNaN, 0},
                         {kInf, L::max()},
                         {-kInf, 0},
                         {18446744073709551616.0, L::max()},  // 2^64
                         {18446744073709549568.0, 18446744073709549568ull},  // largest < 2^64
                         {9223372036854775808.0, 9223372036854775808ull},
                         {-0.5, 0},
                         {-1.0, 0},
                         {-1e20, 0},
                         {7.99, 7}});
}

TEST(SaturatingCast, NarrowTypes) {
  check_cases<uint8_t>(
      {{255.5, 255}, {256.0, 255}, {-0.9, 0}, {-300.0, 0}, {kNaN, 0}, {kInf, 255}});
  check_cases<int8_t>({{127.9, 127},
                       {128.0, 127},
                       {-128.0, -128},
                       {-128.5, -128},
                       {-129.0, -128},
                       {-kInf, -128},
                       {kNaN, 0}});
  check_cases<uint32_t>({{4294967295.0, 4294967295u},
                         {4294967296.0, 4294967295u},
                         {4294967295.9, 4294967295u},
                         {-kInf, 0},
                         {kNaN, 0}});
  check_cases<int32_t>({{2147483647.5, 2147483647},
                        {2147483648.0, 2147483647},
                        {-2147483648.9, -2147483648},
                        {-2147483649.0, -2147483648},
                        {kNaN, 0}});
}

TEST(Numeric, MaskedShifts) {
  EXPECT_EQ(shl64(1, 64), 1u);
  EXPECT_EQ(shl64(1, 65), 2u);
  EXPECT_EQ(shl64(1, 63), 1ull << 63);
  EXPECT_EQ(shr64(1ull << 63, 127), 1u);
  EXPECT_EQ(shr64(8, 3), 1u);
}

}  // namespace
}  // namespace varnolt
