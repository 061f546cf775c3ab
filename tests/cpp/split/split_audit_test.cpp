// Split audits and the honest gain of a fixed split.
#include "split/split_audit.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "platform/pool.hpp"
#include "split/node_histogram.hpp"
#include "split/scan_kernels.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::random_vector;

struct AuditData {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  SplitCandidate split = no_split_candidate(0);
};

AuditData make_data(std::size_t n) {
  std::mt19937_64 rng(31);
  AuditData d;
  const auto col = random_column(rng, n, 8, 0.1);
  d.binned = make_binned({col}, false);
  d.grad = random_vector(rng, n, -1.0, 1.0);
  d.hess = random_vector(rng, n, 0.5, 1.0);
  for (std::size_t r = 0; r < n; ++r) d.grad[r] += col.codes[r] < 4 ? -1.0 : 1.0;
  for (uint32_t r = 0; r < n; ++r) d.rows.push_back(r);
  d.split.gain = 1.0;
  d.split.split_bin = 3;
  return d;
}

double loss(double v, double G, double H) { return G * v + 0.5 * H * v * v; }

TEST(SplitAudit, RowThresholds) {
  const AuditData d = make_data(200);
  for (const std::size_t n : {std::size_t{63}, std::size_t{64}}) {
    const std::span<const uint32_t> rows(d.rows.data(), n);
    const auto [G, H] = sum_grad_hess(d.grad, d.hess, rows);
    const auto a = split_audit(d.binned, d.grad, d.hess, rows, G, H, d.split, 1.0, 0.0, 0.0, 5);
    EXPECT_EQ(a.has_value(), n == 64) << n;
  }
  for (const std::size_t n : {std::size_t{47}, std::size_t{48}}) {
    const std::span<const uint32_t> rows(d.rows.data(), n);
    const auto [G, H] = sum_grad_hess(d.grad, d.hess, rows);
    const AuditSum a =
        split_audit_sum(d.binned, d.grad, d.hess, rows, G, H, d.split, 1.0, 0.0, 0.0, 5, 6, 7);
    EXPECT_EQ(a.ok, n == 48) << n;
  }
}

TEST(SplitAudit, SeededHalvesAndTheirSum) {
  const AuditData d = make_data(500);
  const auto [G, H] = sum_grad_hess(d.grad, d.hess, d.rows);
  const auto a = split_audit(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 0.0, 1.0, 11);
  const auto again =
      split_audit(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 0.0, 1.0, 11);
  const auto other =
      split_audit(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 0.0, 1.0, 12);
  ASSERT_TRUE(a && again && other);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *other);
  EXPECT_GT(a->first + a->second, 0.0);  // a real signal survives on held-out halves
  // split_audit_sum: key k0 ^ k1 C1 ^ k2 C2; the same key words give the same sum.
  const AuditSum s1 =
      split_audit_sum(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 0.0, 1.0, 1, 2, 3);
  const AuditSum s2 =
      split_audit_sum(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 0.0, 1.0, 1, 2, 3);
  ASSERT_TRUE(s1.ok);
  EXPECT_EQ(s1.sum, s2.sum);
}

TEST(SplitAudit, LightChildOrWideL1) {
  const AuditData d = make_data(300);
  const auto [G, H] = sum_grad_hess(d.grad, d.hess, d.rows);
  // A child lighter than min_child_weight in a fit half: no result.
  EXPECT_FALSE(split_audit(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 0.0, 1e6, 11));
  // Every gradient sum within the L1 band: all values 0, both gains 0.
  const auto a = split_audit(d.binned, d.grad, d.hess, d.rows, G, H, d.split, 1.0, 1e9, 0.0, 11);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, 0.0);
  EXPECT_EQ(a->second, 0.0);
}

TEST(HonestSplitGain, HandComputed) {
  // Column codes 0 1 2 3 0 1; split at bin 1 sends codes 0 and 1 left.
  const BinnedData b = make_binned({{{0, 1, 2, 3, 0, 1}, 4, false}}, false);
  const std::vector<double> g = {-1, -2, 3, 1, -0.5, 2}, h = {1, 1, 1, 2, 1, 1};
  SplitCandidate c = no_split_candidate(0);
  c.split_bin = 1;
  const std::vector<uint32_t> fit = {0, 1, 2, 3}, eval = {4, 5};
  const double lambda = 0.5;
  const double GL = -3, HL = 2, Gf = 1, Hf = 5, GR = 4, HR = 3;
  const double vL = -GL / (HL + lambda), vP = -Gf / (Hf + lambda), vR = -GR / (HR + lambda);
  const double Ge = 1.5, He = 2, GeL = 1.5, HeL = 2;  // both evaluation rows go left
  const double expect = loss(vP, Ge, He) - (loss(vL, GeL, HeL) + loss(vR, Ge - GeL, He - HeL));
  EXPECT_DOUBLE_EQ(honest_split_gain(b, g, h, fit, eval, Gf, Hf, Ge, He, c, lambda, 0.0, 0.0),
                   expect);
  // No evaluation rows, or a light fit side: -inf.
  const std::vector<uint32_t> none;
  const double ninf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(honest_split_gain(b, g, h, fit, none, Gf, Hf, 0, 0, c, lambda, 0, 0), ninf);
  EXPECT_EQ(honest_split_gain(b, g, h, fit, eval, Gf, Hf, Ge, He, c, lambda, 0, 2.5), ninf);
  // Every evaluation row right: L(vP) - L(vR) on the evaluation sums.
  c.split_bin = 0;
  c.missing_goes_left = false;
  const std::vector<uint32_t> eval_right = {2, 3};
  const std::vector<uint32_t> fit2 = {0, 4, 1, 5};
  const double Gf2 = -1.5, Hf2 = 4;  // left: rows 0, 4 (code 0): G -1.5 H 2; right: rows 1, 5
  const double vR2 = -(Gf2 - (-1.5)) / (2 + lambda), vP2 = -Gf2 / (Hf2 + lambda);
  EXPECT_DOUBLE_EQ(honest_split_gain(b, g, h, fit2, eval_right, Gf2, Hf2, 4, 3, c, lambda, 0, 0),
                   loss(vP2, 4, 3) - (loss(-(-1.5) / (2 + lambda), 0, 0) + loss(vR2, 4, 3)));
}

// Given the gathered gradients and codes, the oblique audit returns split_audit's result bit for
// bit: for either missing side, a split that sends no row left, light children and L1, on one
// thread and on several (from 65,536 rows the rows are listed in chunks of 16,384 and summed as
// tasks, the lists read piece by piece: 65,537 rows leave a last chunk of one row); with the
// rows' halves and sides taken four at a time (AVX2) and one at a time, every count of leftover
// rows past the fours;
// with hessians that differ, and with one hessian all rows share, given to the audit, whose sums
// are counts (1, 0.25), are not (0.1), or are up to 8,190 rows only (1 + 2^-40).
struct AuditHessianCase {
  const char* name;
  double shared;  // NaN: every row its own hessian
};

class SplitAuditOblique : public ::testing::TestWithParam<AuditHessianCase> {};

TEST_P(SplitAuditOblique, MatchesTheRoutedAudit) {
  std::mt19937_64 rng(77);
  const std::size_t n = 140000;
  const BinnedData b = make_binned(
      {random_column(rng, n, 40, 0.1), random_column(rng, n, 30, 0.05)}, false);
  const std::vector<double> grad = random_vector(rng, n, -2.0, 1.5);
  const double shared = GetParam().shared;
  const std::vector<double> hess =
      std::isnan(shared) ? random_vector(rng, n, 0.0, 1.0) : std::vector<double>(n, shared);
  const double* shared_hess = std::isnan(shared) ? nullptr : &shared;
  const auto oblique = [](float w1, float w2, float t, bool missing_left) {
    SplitCandidate c = no_split_candidate(0);
    c.is_oblique = true;
    c.oblique_features[0] = 0;
    c.oblique_features[1] = 1;
    c.oblique_weights[0] = w1;
    c.oblique_weights[1] = w2;
    c.oblique_threshold = t;
    c.missing_goes_left = missing_left;
    return c;
  };
  const SplitCandidate splits[] = {oblique(0.25f, 0.5f, 11.0f, false),
                                   oblique(-0.7f, 0.3f, -2.5f, true),
                                   oblique(0.25f, 0.5f, -1.0f, false)};
  const CodeColumn col1 = code_column(b, 0), col2 = code_column(b, 1);
  for (const std::size_t size : {std::size_t{63}, std::size_t{64}, std::size_t{150},
                                 std::size_t{151}, std::size_t{5000}, std::size_t{5001},
                                 std::size_t{8190}, std::size_t{65537}, std::size_t{70000},
                                 std::size_t{70003}}) {
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < n && rows.size() < size; r += 1 + (r % 3)) rows.push_back(r);
    const auto [G, H] = sum_grad_hess(grad, hess, rows);
    std::vector<double> ng, nh;
    std::vector<uint16_t> codes1, codes2;
    for (const uint32_t r : rows) {
      ng.push_back(grad[r]);
      nh.push_back(hess[r]);
      codes1.push_back(col1[r]);
      codes2.push_back(col2[r]);
    }
    for (const SplitCandidate& c : splits) {
      ObliqueSides sides;
      sides.codes_1 = codes1.data();
      sides.codes_2 = codes2.data();
      sides.w1 = static_cast<double>(c.oblique_weights[0]);
      sides.w2 = static_cast<double>(c.oblique_weights[1]);
      sides.threshold = static_cast<double>(c.oblique_threshold);
      sides.missing_left = c.missing_goes_left;
      for (const double l1 : {0.0, 0.7}) {
        for (const double mcw : {0.0, 20.0, 1e9}) {
          for (const uint64_t seed : {uint64_t{3}, uint64_t{0x9e3779b97f4a7c15ULL}}) {
            const auto routed = split_audit(b, grad, hess, rows, G, H, c, 1.0, l1, mcw, seed);
            for (const bool baseline : {false, true}) {
              use_baseline_scan_kernels(baseline);
              for (const std::size_t threads : {1, 4}) {
                const auto fast = with_pool(threads, [&] {
                  return split_audit_oblique(rows, ng, nh, sides, G, H, 1.0, l1, mcw, seed,
                                             shared_hess);
                });
                ASSERT_EQ(routed.has_value(), fast.has_value())
                    << size << " " << l1 << " " << mcw << " " << threads << " " << baseline;
                if (!routed) continue;
                EXPECT_EQ(std::bit_cast<uint64_t>(routed->first),
                          std::bit_cast<uint64_t>(fast->first))
                    << size << " " << l1 << " " << mcw << " " << threads << " " << baseline;
                EXPECT_EQ(std::bit_cast<uint64_t>(routed->second),
                          std::bit_cast<uint64_t>(fast->second));
              }
            }
            use_baseline_scan_kernels(false);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hessians, SplitAuditOblique,
    ::testing::Values(AuditHessianCase{"differing", std::numeric_limits<double>::quiet_NaN()},
                      AuditHessianCase{"shared_one", 1.0}, AuditHessianCase{"shared_quarter", 0.25},
                      AuditHessianCase{"shared_tenth", 0.1},
                      AuditHessianCase{"shared_long_significand", 1.0 + 0x1p-40}),
    [](const ::testing::TestParamInfo<AuditHessianCase>& p) { return p.param.name; });

// The oblique sides as flags match goes_left row by row, in vector lanes and one at a time, for
// ranges that start anywhere and end with every count of leftover rows past the fours; missing
// codes follow the missing side, and a row exactly on the threshold goes left.
TEST(ObliqueSideFlags, MatchGoesLeft) {
  std::mt19937_64 rng(5);
  const std::size_t n = 1031;
  std::vector<uint16_t> c1(n), c2(n);
  std::uniform_int_distribution<int> code(0, 40);
  for (std::size_t i = 0; i < n; ++i) {
    c1[i] = i % 37 == 0 ? kMissingCode : static_cast<uint16_t>(code(rng));
    c2[i] = i % 53 == 5 ? kMissingCode : static_cast<uint16_t>(code(rng));
  }
  for (const bool missing_left : {false, true}) {
    ObliqueSides sides;
    sides.codes_1 = c1.data();
    sides.codes_2 = c2.data();
    sides.w1 = 0.5;
    sides.w2 = -0.25;
    sides.threshold = 4.0;  // codes (8, 0), (10, 4), ... lie on it
    sides.missing_left = missing_left;
    for (const bool baseline : {false, true}) {
      use_baseline_scan_kernels(baseline);
      for (const auto& [lo, hi] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, 1}, {3, 10},
                                  {1, 1031}, {2, 1031}, {0, 1028}, {5, 8}}) {
        std::vector<uint8_t> flags(n, 7);
        const std::size_t left = oblique_side_flags(sides, lo, hi, flags.data());
        std::size_t expect = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (i < lo || i >= hi) {
            ASSERT_EQ(flags[i], 7) << i;  // nothing outside the range is written
            continue;
          }
          const uint8_t l = sides.goes_left(i) ? 1 : 0;
          ASSERT_EQ(flags[i], l) << i << " " << baseline << " " << missing_left;
          expect += l;
        }
        EXPECT_EQ(left, expect) << lo << " " << hi << " " << baseline;
      }
    }
    use_baseline_scan_kernels(false);
  }
}

}  // namespace
}  // namespace varnolt
