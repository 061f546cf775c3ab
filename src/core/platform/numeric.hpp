// numeric.hpp: the small numeric helpers whose NaN and overflow behaviour the whole core relies on.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace varnolt {

// Max/min that ignore a NaN operand (NaN only when both are NaN).
inline double nan_max(double a, double b) { return std::fmax(a, b); }
inline double nan_min(double a, double b) { return std::fmin(a, b); }

// Clamp that lets NaN through unchanged (std::clamp's result for NaN is unspecified by intent).
inline double clamp_nan_pass(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// x to a 32-bit integer power by repeated squaring (the bits differ from std::pow's): the low bit
// of the exponent first, each squaring of x multiplied in where the exponent has a 1. A negative
// exponent gives 1 over the positive power.
inline double integer_power(double x, int32_t e) {
  uint32_t n = e < 0 ? 0u - static_cast<uint32_t>(e) : static_cast<uint32_t>(e);
  double y = (n & 1u) != 0 ? x : 1.0;
  while ((n >>= 1) != 0) {
    x *= x;
    if ((n & 1u) != 0) y *= x;
  }
  return e < 0 ? 1.0 / y : y;
}

// Counts multiplied or added, saturating at the type's largest value instead of wrapping: sizes
// and amounts of work past it are past any machine anyway.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Float to integer, truncating toward zero: NaN gives 0, values beyond the type's range give its
// nearest limit. A plain cast out of range is undefined behaviour.
template <class Int>
Int saturating_cast(double x) {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(x)) return 0;
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  // 2^digits is exactly representable; values at or above it saturate.
  const double upper = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  if (x >= upper) return hi;
  if constexpr (std::is_signed_v<Int>) {
    if (x <= -upper) return lo;  // -2^digits is the minimum itself
  } else {
    if (x <= -1.0) return lo;
  }
  return static_cast<Int>(x);
}

// Whether every sum of up to n copies of h, in any order and grouping and starting from +0.0, is
// exactly count x h (so a sum of them can be taken as a count). True for a positive finite h =
// M x 2^E (M odd) when n x M < 2^53 and n x h stays finite: every partial sum is then a multiple
// of 2^E below 2^53 x 2^E, which a double holds exactly. A positive h also keeps the empty sum
// (+0.0) equal to 0 x h.
inline bool sums_are_multiples(double h, uint64_t n) {
  if (!(h > 0.0) || !std::isfinite(h)) return false;
  uint64_t m = std::bit_cast<uint64_t>(h) & ((uint64_t{1} << 52) - 1);
  if ((std::bit_cast<uint64_t>(h) >> 52) != 0) m |= uint64_t{1} << 52;  // normal: the hidden bit
  m >>= std::countr_zero(m);
  constexpr uint64_t kExact = uint64_t{1} << 53;
  return n < kExact / m && std::isfinite(static_cast<double>(n) * h);
}

// Shift with the amount taken modulo 64, as the options' bit-width settings are defined.
inline uint64_t shl64(uint64_t v, uint64_t amount) { return v << (amount & 63); }
inline uint64_t shr64(uint64_t v, uint64_t amount) { return v >> (amount & 63); }

}  // namespace varnolt
