// feature_scan_multi_test.cpp: one feature's multi-output scan: hand-worked gains, the missing
// penalty and jitter keys, refusals, categorical masks, and a naive row-by-row reference.
#include "multi/feature_scan_multi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "multi/multi_fixture.hpp"
#include "multi/multi_gain.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_grow::make_binned;
using testing_multi::MultiFixture;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Scans feature f of fx over all rows in the diagonal form; the node direction is the node's
// diagonal direction unless `direction` is given.
SplitCandidate scan(const MultiFixture& fx, std::size_t f, const MultiSearchSettings& s,
                    uint64_t seed = 0, bool full = false,
                    const std::vector<double>& direction = {}) {
  const std::size_t n = fx.binned.n_rows;
  const std::vector<uint32_t> rows = testing_grow::iota_rows(n);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, fx.K, rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, fx.K, rows, n);
  std::vector<double> P(fx.K, 0.0), Q(fx.K * fx.K, 0.0);
  for (const uint32_t r : rows) {
    for (std::size_t k = 0; k < fx.K && full; ++k) {
      P[k] += fx.prob[r * fx.K + k];
      for (std::size_t j = 0; j < fx.K; ++j)
        Q[k * fx.K + j] += fx.prob[r * fx.K + j] * fx.prob[r * fx.K + k];
    }
  }
  std::vector<double> sa(fx.K * fx.K), sb(fx.K);
  const double parent = full ? newton_gain_term(G, P, Q, s.lambda, sa, sb) : 0.0;
  const std::vector<double> d =
      direction.empty() ? diagonal_direction(G, H, s.lambda) : direction;
  const MultiNodeStats node{G, H, d, full, P, Q, parent};
  std::size_t width = 1;
  for (std::size_t g = 0; g < fx.binned.n_features; ++g) {
    width = std::max(width, feature_bin_count(fx.binned, g));
  }
  MultiWorkspace ws = new_multi_workspace(fx.K, width, full);
  return scan_feature_multi_output(f, fx.data(), rows, node, s, seed, ws);
}

// Two classes, lambda 1: node sums G = (2, -2), H = (4, 4); bin 0 holds G = (2, -1), H = (2, 2)
// and bin 1 G = (0, -1), H = (2, 2). Parent term 1.6, boundary 0 raw 5/3 + 1/3 = 2, gain 0.2.
MultiFixture worked_case(std::size_t column) {
  MultiFixture fx;
  std::vector<Column> cols(column + 1, Column{{0, 0, 0, 0}, 1});
  cols[column] = Column{{0, 0, 1, 1}, 2};
  fx.binned = make_binned(cols);
  fx.K = 2;
  fx.grad = {1, 1, 0, 0, -0.5, -0.5, -0.5, -0.5};
  fx.hess = std::vector<double>(8, 1.0);
  return fx;
}

TEST(FeatureScanMulti, WorkedDiagonalCase) {
  const MultiFixture fx = worked_case(0);
  MultiSearchSettings s;
  s.min_child_weight = 4.0;
  const SplitCandidate c = scan(fx, 0, s);
  EXPECT_NEAR(c.gain, 0.2, 1e-12);
  EXPECT_EQ(c.split_bin, 0u);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_FALSE(c.is_cat);
  // Each side's class-summed hessian is 4: a bar above it refuses the only boundary.
  s.min_child_weight = 4.5;
  EXPECT_EQ(scan(fx, 0, s).gain, -kInf);
}

TEST(FeatureScanMulti, JitterKeysTheFeatureTheBoundaryAndTheMissingSide) {
  // Seed 0, feature 1, boundary 0: u = -0.069 with the missing rows left, 0.436 with them right.
  const MultiFixture fx = worked_case(1);
  MultiSearchSettings s;
  s.random_strength = 1.0;
  const SplitCandidate c = scan(fx, 1, s, 0);
  EXPECT_NEAR(jitter_unit(1, 0, 0, false), -0.069, 1e-3);
  EXPECT_NEAR(jitter_unit(1, 0, 0, true), 0.436, 1e-3);
  EXPECT_EQ(jitter_unit(0, 0, 0, false), 0.0);
  EXPECT_NEAR(c.gain, 0.2 * (1.0 + jitter_unit(1, 0, 0, true)), 1e-12);
  EXPECT_FALSE(c.missing_goes_left);
}

TEST(FeatureScanMulti, SingleBinAndSinglePresentCategoryGiveNoSplit) {
  MultiFixture fx;
  fx.binned = make_binned({{{0, 0, 0}, 1}, {{2, 2, M}, 4, true}});
  fx.K = 2;
  fx.grad = {1, -1, 0.5, -1, 1, -0.5};
  fx.hess = std::vector<double>(6, 1.0);
  for (const std::size_t f : {0u, 1u}) {
    const SplitCandidate c = scan(fx, f, MultiSearchSettings{});
    EXPECT_EQ(c.gain, -kInf);
    EXPECT_EQ(c.feature, f);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_FALSE(c.is_cat);
  }
}

TEST(FeatureScanMulti, MissingPenaltyIsTheMissingShareAtTheDispersion) {
  // Row 2 misses the feature; node hessian 3 in all, 1 of it missing: mu = 1/3 at dispersion 1
  // (twice that at 2). Both missing sides give raw 1 + 4/3 with a zero parent, so the
  // missing-left candidate stands.
  MultiFixture fx;
  fx.binned = make_binned({{{0, 1, M}, 2}});
  fx.K = 2;
  fx.grad = {1, -1, 0, -1, 1, 0};
  fx.hess = std::vector<double>(6, 0.5);
  MultiSearchSettings s;
  s.min_child_weight = 0.5;
  const SplitCandidate c = scan(fx, 0, s);
  EXPECT_NEAR(c.gain, 0.5 * (1.0 + 4.0 / 3.0) - 1.0 / 3.0, 1e-12);
  EXPECT_TRUE(c.missing_goes_left);
  fx.binned.gain_unit = 2.0;
  EXPECT_NEAR(scan(fx, 0, s).gain, 0.5 * (1.0 + 4.0 / 3.0) - 2.0 / 3.0, 1e-12);
}

TEST(FeatureScanMulti, ThreeCategoriesTryTheSubsetThatNoPrefixReaches) {
  // Categories 0 and 2 push class 0 up, category 1 pushes it down: {1} against {0, 2}.
  MultiFixture fx;
  fx.binned = make_binned({{{0, 0, 1, 1, 2, 2}, 4, true}});
  fx.K = 2;
  fx.grad = {-1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1};
  fx.hess = std::vector<double>(12, 1.0);
  const SplitCandidate c = scan(fx, 0, MultiSearchSettings{});
  ASSERT_TRUE(c.is_cat);
  EXPECT_EQ(c.split_bin, 0u);
  EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{uint64_t{1} << 1});
}

TEST(FeatureScanMulti, LeftCategoryAbove63TakesASecondMaskWord) {
  // Codes 0, 64 and 65 of a 67-bin categorical feature; 0 and 64 behave alike.
  MultiFixture fx;
  fx.binned = make_binned({{{0, 0, 64, 64, 65, 65}, 67, true}});
  fx.K = 2;
  fx.grad = {-1, -1, -1, -1, 1, 1, 1, 1, 1, 1, -1, -1};
  fx.hess = std::vector<double>(12, 1.0);
  const SplitCandidate c = scan(fx, 0, MultiSearchSettings{});
  ASSERT_TRUE(c.is_cat);
  ASSERT_EQ(c.cat_left_mask.size(), 2u);
  EXPECT_EQ(candidate_goes_left(c, fx.binned, 0), candidate_goes_left(c, fx.binned, 2));
  EXPECT_NE(candidate_goes_left(c, fx.binned, 0), candidate_goes_left(c, fx.binned, 4));
}

// A three-class node's categorical scan (20 levels, so orders only) against the order-by-order
// restatement: the class values and scores smoothed with cat_smooth towards the node's prior, the
// split-direction orders, the pessimism and audit shrinks (audit count: the boundaries scanned).
// Over the seeds (three classes, then two) both a direction order and the score order win
// somewhere. In the second case three rows in ten miss the feature and nearly all of them are of
// class 0, so the priors of the node's non-missing rows (the class values' and the score's) are
// far from those of all its rows.
struct CategoryOrderCase {
  const char* name;
  double missing_share;
  std::vector<double> missing_mix;
};
class FeatureScanCategoryOrders : public ::testing::TestWithParam<CategoryOrderCase> {};

TEST_P(FeatureScanCategoryOrders, MatchTheRestatement) {
  testing_multi::OrderWins wins;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const std::size_t K = seed <= 6 ? 3 : 2;
    std::vector<double> mix = GetParam().missing_mix;
    mix.resize(mix.empty() ? 0 : K);
    MultiFixture fx =
        testing_multi::category_mix_fixture(240, 20, K, seed, GetParam().missing_share, mix);
    fx.binned.split_pessimism = 0.1;
    fx.binned.cat_audit_strength = 0.4;
    MultiSearchSettings s;
    s.cat_smooth = 20.0;
    const SplitCandidate c = scan(fx, 0, s);
    testing_multi::CategoryScanRules rule;
    rule.w = 20.0;
    rule.pessimism = 0.1;
    rule.audit = 0.4;
    wins.check(c, testing_multi::reference_category_scan(fx, 0, rule), seed);
  }
  wins.expect_both();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureScanCategoryOrders,
    ::testing::Values(CategoryOrderCase{"few_missing_rows", 0.06, {}},
                      CategoryOrderCase{"many_missing_rows_of_class_0", 0.3, {1.0, 0.05, 0.05}}),
    testing_multi::CaseName());

// Only the order along the node's negative gradient keeps the fixture's two clusters apart, the
// node direction being a class contrast like the fixed ones: the scan finds that split, as the
// restatement does.
TEST(FeatureScanMulti, NegativeGradientOrderFindsTheSplitNoOtherOrderFinds) {
  const MultiFixture fx = testing_multi::negative_gradient_fixture();
  const std::vector<double> contrast = testing_multi::class_two_contrast();
  const SplitCandidate c = scan(fx, 0, MultiSearchSettings{}, 0, false, contrast);
  testing_multi::CategoryScanRules rule;
  rule.direction = contrast;
  const testing_multi::CategoryScanResult want =
      testing_multi::reference_category_scan(fx, 0, rule);
  ASSERT_EQ(want.order, 3);  // codes, scores, the contrast, then the negative gradient
  EXPECT_NEAR(c.gain, want.gain, 1e-12 * (1.0 + std::fabs(want.gain)));
  EXPECT_EQ(c.cat_left_mask, want.mask);
  EXPECT_TRUE(c.missing_goes_left);
}

TEST(FeatureScanMulti, FullFormWithShortBuffersScansDiagonally) {
  std::vector<int> y;
  const MultiFixture fx = testing_multi::three_class_fixture(300, 3, 5, &y);
  MultiSearchSettings s;
  const SplitCandidate diag = scan(fx, 2, s, 3, false);
  const std::size_t n = fx.binned.n_rows;
  const std::vector<uint32_t> rows = testing_grow::iota_rows(n);
  const std::vector<double> G = testing_multi::class_sums(fx.grad, 3, rows, n);
  const std::vector<double> H = testing_multi::class_sums(fx.hess, 3, rows, n);
  const std::vector<double> d = diagonal_direction(G, H, s.lambda);
  const std::vector<double> P(3, 1.0), Q(9, 0.1);
  const MultiNodeStats node{G, H, d, true, P, Q, 123.0};
  MultiWorkspace ws = new_multi_workspace(3, 8, false);  // no probability buffers
  const SplitCandidate c = scan_feature_multi_output(2, fx.data(), rows, node, s, 3, ws);
  EXPECT_EQ(c.gain, diag.gain);
  EXPECT_EQ(c.cat_left_mask, diag.cat_left_mask);
}

// The numeric scan against sums formed row by row for every boundary and missing side, with the
// variance penalty and the pessimism shrink on, in both forms.
class NumericScanReference : public ::testing::TestWithParam<bool> {};

TEST_P(NumericScanReference, MatchesRowByRowSums) {
  const bool full = GetParam();
  MultiFixture fx = testing_multi::three_class_fixture(200, 3, 17);
  fx.binned.split_pessimism = 0.3;
  MultiSearchSettings s;
  s.lambda = 0.7;
  s.gamma = 0.01;
  s.gain_penalty = 0.05;
  s.min_child_weight = 1.0;
  const std::size_t f = 3, K = 3, n = fx.binned.n_rows;
  const SplitCandidate got = scan(fx, f, s, 0, full);

  const std::vector<uint32_t> all = testing_grow::iota_rows(n);
  const auto sums = [&](const std::vector<uint32_t>& rows, std::vector<double>& g,
                        std::vector<double>& h, std::vector<double>& p, std::vector<double>& q) {
    g = testing_multi::class_sums(fx.grad, K, rows, n);
    h = testing_multi::class_sums(fx.hess, K, rows, n);
    p.assign(K, 0.0);
    q.assign(K * K, 0.0);
    for (const uint32_t r : rows) {
      for (std::size_t k = 0; k < K; ++k) {
        p[k] += fx.prob[r * K + k];
        for (std::size_t j = 0; j < K; ++j) q[k * K + j] += fx.prob[r * K + j] * fx.prob[r * K + k];
      }
    }
  };
  std::vector<double> G, H, P, Q, sa(K * K), sb(K);
  sums(all, G, H, P, Q);
  const auto term = [&](const std::vector<double>& g, const std::vector<double>& h,
                        const std::vector<double>& p, const std::vector<double>& q) {
    if (full) return newton_gain_term(g, p, q, s.lambda, sa, sb);
    double t = 0.0;
    for (std::size_t k = 0; k < K; ++k) t += g[k] * g[k] / (h[k] + s.lambda);
    return t;
  };
  const double parent = term(G, H, P, Q);
  double hm = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    for (const uint32_t r : all) {
      if (fx.binned.bin_indices[f * n + r] == M) hm += fx.hess[k * n + r];
    }
  }
  const double htot = H[0] + H[1] + H[2];
  const double mu = hm > 1e-12 && htot - hm > 1e-12 ? hm / htot : 0.0;
  const double pen = 0.3 * std::log(7.0 * 4.0);  // (8 - 1) boundaries x 4 features
  double best = -kInf;
  std::size_t best_bin = 0;
  bool best_left = true;
  for (std::size_t b = 0; b + 1 < 8; ++b) {
    for (const bool miss_left : {true, false}) {
      std::vector<uint32_t> left, right;
      for (const uint32_t r : all) {
        const uint16_t c = fx.binned.bin_indices[f * n + r];
        const bool goes_left = c == M ? miss_left : c <= b;
        (goes_left ? left : right).push_back(r);
      }
      std::vector<double> gl, hl, pl, ql, gr, hr, pr, qr;
      sums(left, gl, hl, pl, ql);
      sums(right, gr, hr, pr, qr);
      double g = 0.5 * (term(gl, hl, pl, ql) + term(gr, hr, pr, qr) - parent) - s.gamma;
      double var = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        var += 1 / (hr[k] + s.lambda) + 1 / (hl[k] + s.lambda) - 1 / (H[k] + s.lambda);
      }
      g -= 0.5 * s.gain_penalty * var;
      const double tl = hl[0] + hl[1] + hl[2], tr = hr[0] + hr[1] + hr[2];
      if (g > 0) g = pessimism_shrink(g, tl, tr, tl + tr, s.lambda, pen, 1.0);
      g -= mu;
      if (tl >= 1.0 && tr >= 1.0 && g > best + 1e-9) {
        best = g;
        best_bin = b;
        best_left = miss_left;
      }
    }
  }
  ASSERT_TRUE(std::isfinite(best));
  EXPECT_NEAR(got.gain, best, 1e-9);
  EXPECT_EQ(got.split_bin, best_bin);
  EXPECT_EQ(got.missing_goes_left, best_left);
}

INSTANTIATE_TEST_SUITE_P(Forms, NumericScanReference, ::testing::Values(false, true));

// The numeric scan against the plain walk: running sums bin by bin, the children terms of every
// boundary and missing direction (two newton_gain_term calls in the full form), the chain of
// adjustments, acceptance when strictly better. Bit for bit, over features whose rows fill only
// some of many bins (a boundary after an empty bin has its predecessor's sides), with and without
// the jitter that lets such a boundary win.
struct WalkCase {
  const char* name;
  bool full;
  std::size_t n_rows, n_bins, bin_step;  // rows take codes 0, step, 2 step, ... below n_bins
  double missing_rate, random_strength, split_pessimism, gain_penalty;
};

class NumericWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(NumericWalk, SameBitsAsThePlainWalk) {
  const WalkCase& c = GetParam();
  constexpr std::size_t K = 3;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng(seed * 101);
    const std::size_t n = c.n_rows;
    std::vector<Column> cols(2);
    cols[0].n_codes = 2;
    cols[1].n_codes = c.n_bins;
    std::vector<int> y(n);
    std::vector<double> margin(n * K);
    for (std::size_t r = 0; r < n; ++r) {
      cols[0].codes.push_back(static_cast<uint16_t>(r % 2));
      const bool missing = rng.gen_float() < c.missing_rate;
      const std::size_t slots = (c.n_bins + c.bin_step - 1) / c.bin_step;
      cols[1].codes.push_back(missing ? M
                                      : static_cast<uint16_t>(rng.gen_range(0, slots) * c.bin_step));
      y[r] = static_cast<int>(rng.gen_range(0, K));
      for (std::size_t k = 0; k < K; ++k) margin[r * K + k] = 2.0 * rng.gen_float() - 1.0;
    }
    MultiFixture fx;
    fx.binned = make_binned(cols);
    fx.binned.split_pessimism = c.split_pessimism;
    fx.K = K;
    testing_multi::softmax_stats(fx, margin, y);
    MultiSearchSettings s;
    s.lambda = 0.4;
    s.gamma = 0.001;
    s.min_child_weight = 0.05;
    s.random_strength = c.random_strength;
    s.gain_penalty = c.gain_penalty;
    const std::size_t f = 1, nb = c.n_bins;
    const SplitCandidate got = scan(fx, f, s, seed, c.full);

    // The node's statistics and the histograms, summed as the scan sums them (rows in order).
    std::vector<double> G(K, 0.0), H(K, 0.0), P(K, 0.0), Q(K * K, 0.0);
    std::vector<double> hg(nb * K, 0.0), hh(nb * K, 0.0), bp(nb * K, 0.0), bq(nb * K * K, 0.0);
    std::vector<double> mg(K, 0.0), mh(K, 0.0), mp(K, 0.0), mq(K * K, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t r = 0; r < n; ++r) {
        G[k] += fx.grad[k * n + r];
        H[k] += fx.hess[k * n + r];
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      const double* pr = fx.prob.data() + r * K;
      for (std::size_t k = 0; k < K; ++k) {
        P[k] += pr[k];
        for (std::size_t j = 0; j < K; ++j) Q[k * K + j] += pr[j] * pr[k];
      }
      const uint16_t code = fx.binned.bin_indices[f * n + r];
      const bool miss = code == M;
      for (std::size_t k = 0; k < K; ++k) {
        (miss ? mg[k] : hg[code * K + k]) += fx.grad[k * n + r];
        (miss ? mh[k] : hh[code * K + k]) += fx.hess[k * n + r];
        (miss ? mp[k] : bp[code * K + k]) += pr[k];
        for (std::size_t j = 0; j < K; ++j) {
          (miss ? mq[k * K + j] : bq[(code * K + k) * K + j]) += pr[j] * pr[k];
        }
      }
    }
    std::vector<double> sa(K * K), sb(K);
    const double parent = c.full ? newton_gain_term(G, P, Q, s.lambda, sa, sb)
                                 : diagonal_term(G.data(), H.data(), K, s.lambda);
    const double tm = class_sum(mh.data(), K), tall = class_sum(H.data(), K);
    const double mu = missing_split_penalty(fx.binned, tall, tm);
    const double pen1 = count_penalty(c.split_pessimism, (nb - 1) * 2);
    std::vector<double> lg(K, 0.0), lh(K, 0.0), lp(K, 0.0), lq(K * K, 0.0);
    testing_multi::CandidateSides sides(K);
    auto& [gl, hl, gr, hr, pl, pr, ql, qr] = sides;
    double best = -kInf;
    std::size_t best_bin = 0;
    bool best_left = true;
    for (std::size_t b = 0; b + 1 < nb; ++b) {
      for (std::size_t k = 0; k < K; ++k) {
        lg[k] += hg[b * K + k];
        lh[k] += hh[b * K + k];
      }
      for (std::size_t k = 0; k < K; ++k) lp[k] += bp[b * K + k];
      for (std::size_t i = 0; i < K * K; ++i) lq[i] += bq[b * K * K + i];
      for (int r_bit = 0; r_bit < 2; ++r_bit) {
        const bool ml = r_bit == 0;
        sides.form(K, ml, {lg.data(), lh.data(), lp.data(), lq.data()},
                   {mg.data(), mh.data(), mp.data(), mq.data()},
                   {G.data(), H.data(), P.data(), Q.data()});
        const double raw =
            c.full ? newton_gain_term(gl, pl, ql, s.lambda, sa, sb) +
                         newton_gain_term(gr, pr, qr, s.lambda, sa, sb)
                   : diagonal_children_term(gl.data(), hl.data(), gr.data(), hr.data(), K, s.lambda);
        double g = 0.5 * (raw - parent) - s.gamma;
        if (s.gain_penalty > 0.0) {
          g -= 0.5 * s.gain_penalty * variance_penalty_sum(hl.data(), hr.data(), H.data(), K,
                                                           s.lambda);
        }
        const double tl = class_sum(hl.data(), K), tr = class_sum(hr.data(), K);
        if (c.split_pessimism > 0.0 && positive_finite(g)) {
          g = shrink_gain(g, tl, tr, s.lambda, pen1, 1.0);
        }
        g -= mu;
        if (s.random_strength > 0.0 && g > 0.0) {
          g *= 1.0 + s.random_strength * jitter_unit_from_key(jitter_base(f, seed) + 2 * b +
                                                              static_cast<uint64_t>(r_bit));
        }
        if (tl >= s.min_child_weight && tr >= s.min_child_weight && std::isfinite(g) && g > best) {
          best = g;
          best_bin = b;
          best_left = ml;
        }
      }
    }
    ASSERT_TRUE(std::isfinite(best)) << seed;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.gain), std::bit_cast<uint64_t>(best)) << seed;
    EXPECT_EQ(got.split_bin, best_bin) << seed;
    EXPECT_EQ(got.missing_goes_left, best_left) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumericWalk,
    ::testing::Values(
        WalkCase{"every_bin_filled", true, 300, 12, 1, 0.0, 0.0, 0.0, 0.0},
        WalkCase{"sparse_bins", true, 40, 120, 7, 0.0, 0.0, 0.0, 0.0},
        WalkCase{"sparse_bins_jitter", true, 40, 120, 7, 0.0, 0.9, 0.0, 0.0},
        WalkCase{"sparse_bins_missing_jitter_penalties", true, 60, 90, 4, 0.15, 0.6, 0.2,
                     0.05},
        WalkCase{"sparse_bins_missing_penalties", true, 60, 90, 4, 0.15, 0.0, 0.2, 0.05},
        WalkCase{"few_rows_many_bins", true, 9, 255, 3, 0.1, 0.3, 0.0, 0.0},
        WalkCase{"diagonal_sparse_bins", false, 40, 120, 7, 0.0, 0.0, 0.0, 0.0},
        WalkCase{"diagonal_sparse_bins_jitter", false, 40, 120, 7, 0.0, 0.9, 0.0, 0.0},
        WalkCase{"diagonal_sparse_missing_penalties", false, 60, 90, 4, 0.15, 0.0, 0.2,
                     0.05}),
    testing_multi::CaseName());

}  // namespace
}  // namespace varnolt
