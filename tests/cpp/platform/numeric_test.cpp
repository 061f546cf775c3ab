// numeric_test.cpp: NaN handling of max/min/clamp, saturating float-to-int conversion at the
// limits of each integer type, masked shifts, and when sums of one value are counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/numeric.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// nan_max and nan_min return the non-NaN operand whichever side the NaN is on, and give NaN only
// when both operands are NaN. Negative infinity counts as an ordinary value, so the max of -inf
// and 3.0 is 3.0.
TEST(Numeric, NanIgnoringMaxMin) {
  EXPECT_EQ(nan_max(kNaN, 1.0), 1.0);
  EXPECT_EQ(nan_max(1.0, kNaN), 1.0);
  EXPECT_EQ(nan_min(kNaN, -2.0), -2.0);
  EXPECT_EQ(nan_min(-2.0, kNaN), -2.0);
  EXPECT_TRUE(std::isnan(nan_max(kNaN, kNaN)));
  EXPECT_EQ(nan_max(-kInf, 3.0), 3.0);
  EXPECT_EQ(nan_min(2.0, 3.0), 2.0);
}

// Only NaN passes through unclamped. Infinities are clamped like any finite value, so +inf comes
// out as the upper bound 1.0.
TEST(Numeric, ClampLetsNaNThrough) {
  EXPECT_TRUE(std::isnan(clamp_nan_pass(kNaN, 0.0, 1.0)));
  EXPECT_EQ(clamp_nan_pass(-5.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(clamp_nan_pass(5.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp_nan_pass(kInf, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamp_nan_pass(0.25, 0.0, 1.0), 0.25);
}

// One row: an input double and the integer saturating_cast must give for it.
template <class Int>
struct CastCase {
  double x;
  Int expected;
};

// The input x is printed on failure, so a failing row can be found among the others.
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

// Every negative input gives 0, from -0.5 (which truncation would also give) to -1e20 and -inf.
// 2^63 fits in uint64 and converts exactly.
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
  // 255.5 truncates to the maximum 255, and 256.0 is the first value that must saturate.
  check_cases<uint8_t>(
      {{255.5, 255}, {256.0, 255}, {-0.9, 0}, {-300.0, 0}, {kNaN, 0}, {kInf, 255}});
  // -128.5 truncates toward zero to -128, the int8 minimum, while -129.0 saturates there.
  check_cases<int8_t>({{127.9, 127},
                       {128.0, 127},
                       {-128.0, -128},
                       {-128.5, -128},
                       {-129.0, -128},
                       {-kInf, -128},
                       {kNaN, 0}});
  // 4294967295.9 truncates to the maximum, and 4294967296.0 is 2^32 and saturates.
  check_cases<uint32_t>({{4294967295.0, 4294967295u},
                         {4294967296.0, 4294967295u},
                         {4294967295.9, 4294967295u},
                         {-kInf, 0},
                         {kNaN, 0}});
  // -2147483648.9 truncates toward zero onto the int32 minimum itself.
  check_cases<int32_t>({{2147483647.5, 2147483647},
                        {2147483648.0, 2147483647},
                        {-2147483648.9, -2147483648},
                        {-2147483649.0, -2147483648},
                        {kNaN, 0}});
}

// The shift count is taken modulo 64. A shift by 64 acts as a shift by 0 (1 stays 1), and 65 acts
// as 1 (1 becomes 2). shr64 by 127 acts as 63, bringing the top bit down to 1.
TEST(Numeric, MaskedShifts) {
  EXPECT_EQ(shl64(1, 64), 1u);
  EXPECT_EQ(shl64(1, 65), 2u);
  EXPECT_EQ(shl64(1, 63), 1ull << 63);
  EXPECT_EQ(shr64(1ull << 63, 127), 1u);
  EXPECT_EQ(shr64(8, 3), 1u);
}

// Sums of a shared hessian are taken as counts only where every such sum is count x h to the bit.
struct MultiplesCase {
  const char* name;
  // The value every row shares.
  double h;
  // Number of rows summed; 0 is allowed.
  uint64_t n;
  // What sums_are_multiples must return for h and n.
  bool exact;
};

class SumsAreMultiples : public ::testing::TestWithParam<MultiplesCase> {};

TEST_P(SumsAreMultiples, HoldsExactlyWhereClaimed) {
  const MultiplesCase& c = GetParam();
  ASSERT_EQ(sums_are_multiples(c.h, c.n), c.exact);
  // Exact cases are replayed only up to 10000 rows, because the loop runs n times. Cases such as
  // 2^53-1 rows are checked only through the return value.
  if (!c.exact || c.n > 10000) return;
  // In row order and in four lanes, every count up to n.
  double serial = 0.0;
  // A second summation order: row k goes to lane k % 4, and the lanes are merged as (0+1)+(2+3).
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  for (uint64_t k = 1; k <= c.n; ++k) {
    serial += c.h;
    lanes[k % 4] += c.h;
    const double expected = static_cast<double>(k) * c.h;
    // Bit patterns are compared, so a single-ulp difference fails the test.
    ASSERT_EQ(std::bit_cast<uint64_t>(serial), std::bit_cast<uint64_t>(expected)) << k;
    // The merge is redone after every row, so every intermediate count is checked, not only the
    // last one.
    const double merged = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    ASSERT_EQ(std::bit_cast<uint64_t>(merged), std::bit_cast<uint64_t>(expected)) << k;
  }
}

// Each case's name becomes its test name. With no rows the answer is true. Zero, negative zero,
// negative, infinite and NaN h give false at any n shown. 1e308 is exact once but not twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, SumsAreMultiples,
    ::testing::Values(
        MultiplesCase{"one", 1.0, 10000, true},
        MultiplesCase{"one_below_2_53", 1.0, (uint64_t{1} << 53) - 1, true},
        MultiplesCase{"one_at_2_53", 1.0, uint64_t{1} << 53, false},
        MultiplesCase{"quarter", 0.25, 10000, true}, MultiplesCase{"three", 3.0, 9999, true},
        MultiplesCase{"three_too_many", 3.0, uint64_t{1} << 52, false},
        MultiplesCase{"long_significand", 1.0 + 0x1p-40, 8190, true},
        MultiplesCase{"long_significand_too_many", 1.0 + 0x1p-40, 8192, false},
        MultiplesCase{"tenth", 0.1, 2, false},
        MultiplesCase{"subnormal", std::numeric_limits<double>::denorm_min(), 10000, true},
        MultiplesCase{"overflows", 1e308, 2, false}, MultiplesCase{"huge_once", 1e308, 1, true},
        MultiplesCase{"no_rows", 1.0, 0, true}, MultiplesCase{"zero", 0.0, 5, false},
        MultiplesCase{"negative_zero", -0.0, 5, false}, MultiplesCase{"negative", -1.0, 5, false},
        MultiplesCase{"infinite", kInf, 1, false}, MultiplesCase{"nan", kNaN, 1, false}),
    [](const ::testing::TestParamInfo<MultiplesCase>& p) { return p.param.name; });

}  // namespace
}  // namespace varnolt
