// scan_kernels_test.cpp: each vector kernel of the threshold scan against its scalar expression,
// bit for bit, in both forms (AVX2 where the processor has it, and the SSE2 baseline), over lengths
// around the vector widths and values that bite: zeros of both signs, NaN, infinities.
#include "split/scan_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "split/split_gain.hpp"

namespace varnolt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random value, now and then one of the values that bite.
double tricky(std::mt19937_64& rng, double lo, double hi) {
  // One draw in three (cases 0 to 3 of 12) is a value that bites: a zero of either sign, NaN or an
  // infinity. The rest are uniform in [lo, hi). Case 3 spends a second draw on the sign.
  switch (rng() % 12) {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return kNaN;
    case 3:
      return rng() % 2 ? kInf : -kInf;
    default:
      return lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
}

// Same bits, NaN payloads aside.
bool same(double a, double b) {
  // Any two NaNs match; every other value must match bit for bit, so 0.0 and -0.0 count as
  // different.
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// The switch between kernel forms is shared state, so TearDown puts the widest form back for every
// test that runs after.
class ScanKernels : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { use_baseline_scan_kernels(GetParam()); }
  void TearDown() override { use_baseline_scan_kernels(false); }
};

TEST_P(ScanKernels, OccupiedBinsAreTheBinsWithANonzeroSum) {
  std::mt19937_64 rng(3);
  // Lengths 0 to 64 span an empty block, partial vectors and one full 64-bit word.
  for (std::size_t len = 0; len <= 64; ++len) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> g(len), h(len);
      for (std::size_t j = 0; j < len; ++j) {
        g[j] = rng() % 2 ? tricky(rng, -1.0, 1.0) : 0.0;
        // Both zero signs mark a bin empty, because -0.0 != 0.0 is false. A NaN compares unequal
        // to zero, so it marks the bin occupied.
        h[j] = rng() % 2 ? tricky(rng, 0.0, 1.0) : -0.0;
      }
      uint64_t expect = 0;
      for (std::size_t j = 0; j < len; ++j) {
        if (g[j] != 0.0 || h[j] != 0.0) expect |= uint64_t{1} << j;
      }
      ASSERT_EQ(occupied_bins_word(g.data(), h.data(), len), expect) << "length " << len;
    }
  }
}

TEST_P(ScanKernels, BlockGainsAreTheScalarGainsInBothDirections) {
  std::mt19937_64 rng(5);
  for (std::size_t k = 0; k <= 9; ++k) {
    for (int trial = 0; trial < 200; ++trial) {
      PlainGainRules r;
      r.Gm = rng() % 2 ? 0.0 : tricky(rng, -2.0, 2.0);
      r.Hm = rng() % 2 ? 0.0 : tricky(rng, 0.0, 2.0);
      r.Gn = tricky(rng, -5.0, 5.0);
      r.Hn = 4.0 + 4.0 * (rng() % 3);
      r.lambda = (rng() % 3) * 0.5;
      r.parent = r.Gn * r.Gn / (r.Hn + r.lambda);
      r.gamma = (rng() % 3) * 0.1;
      r.mcw = (rng() % 4) * 0.7;
      r.missing_penalty = (rng() % 2) * 0.05;
      std::vector<double> g(k), h(k);
      for (std::size_t j = 0; j < k; ++j) {
        g[j] = tricky(rng, -5.0, 5.0);
        h[j] = tricky(rng, 0.0, r.Hn);
      }
      // With left true the missing sums Gm, Hm join each left side; with left false they join the
      // right.
      for (const bool left : {true, false}) {
        std::vector<double> gain(k);
        const bool finite = plain_block_gains(r, left, g.data(), h.data(), k, gain.data());
        bool expect_finite = true;
        for (std::size_t j = 0; j < k; ++j) {
          const double gl = left ? g[j] + r.Gm : g[j];
          const double hl = left ? h[j] + r.Hm : h[j];
          const double gr = left ? r.Gn - g[j] : r.Gn - g[j] + r.Gm;
          const double hr = left ? r.Hn - h[j] : r.Hn - h[j] + r.Hm;
          double v =
              0.5 * (gl * gl / (hl + r.lambda) + gr * gr / (hr + r.lambda) - r.parent) - r.gamma;
          v -= r.missing_penalty;
          // A side lighter than mcw gives NaN. A NaN hessian also fails the comparison and gives
          // NaN, even where v itself is finite.
          const double expect = hl >= r.mcw && hr >= r.mcw ? v : kNaN;
          expect_finite = expect_finite && std::isfinite(expect);
          ASSERT_TRUE(same(gain[j], expect))
              << "k " << k << " entry " << j << ": " << gain[j] << " against " << expect;
        }
        // The kernel reports true only when every entry is finite; at k = 0 that holds vacuously.
        ASSERT_EQ(finite, expect_finite) << "k " << k;
      }
    }
  }
}

TEST_P(ScanKernels, BlockScoresAreTheSettledScoresAndTheirLargestFinite) {
  std::mt19937_64 rng(7);
  for (std::size_t k = 0; k <= 13; ++k) {
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<double> gain(k);
      for (double& v : gain) v = tricky(rng, -1.0, 1.0);
      // One trial in four plants the largest finite double, which must come back as the top score.
      if (k > 0 && rng() % 4 == 0) gain[rng() % k] = std::numeric_limits<double>::max();
      // Scores start at 123 and only the first k - 1 are checked: the last boundary has no
      // following gain. The j + 1 < k test also keeps k = 0 from wrapping.
      std::vector<double> score(k, 123.0);
      const double top = plain_block_scores(gain.data(), k, score.data());
      // Stays -inf when k < 2 or no settled score is finite.
      double expect_top = -kInf;
      for (std::size_t j = 0; j + 1 < k; ++j) {
        const double expect = settle_boundary_score(gain[j], true, gain[j + 1]);
        ASSERT_TRUE(same(score[j], expect)) << "k " << k << " entry " << j;
        if (std::isfinite(expect) && expect > expect_top) expect_top = expect;
      }
      ASSERT_EQ(top, expect_top) << "k " << k;
    }
  }
}

// Names the forms so a failure says which kernel broke.
INSTANTIATE_TEST_SUITE_P(Forms, ScanKernels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "baseline" : "widest");
                         });

}  // namespace
}  // namespace varnolt
