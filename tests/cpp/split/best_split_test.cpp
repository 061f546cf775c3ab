// Best split over features: serial and parallel forms agree at their thresholds, ties go to the
// earlier feature, the histogram search's weights and audit, and the categorical-pair wrapper.
#include "split/best_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "platform/pool.hpp"
#include "split/feature_scan.hpp"
#include "split/node_histogram.hpp"
#include "split/split_audit.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::random_vector;
using testing::TestColumn;

// The gain a no-split record carries; the tests compare against it exactly when no feature yields
// a split.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// One node's search input: the binned matrix, per-row gradients and hessians, the node's rows, and
// their sums G and H, which every scan takes as the parent totals.
struct Problem {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  double G = 0, H = 0;
};

// Five columns; column 3 is an exact copy of column 1, which carries the signal.
Problem make_problem(std::size_t n, uint64_t seed, double pessimism) {
  std::mt19937_64 rng(seed);
  std::vector<TestColumn> cols = {random_column(rng, n, 16, 0.1), random_column(rng, n, 32, 0.0),
                                  random_column(rng, n, 9, 0.2, true), TestColumn{},
                                  random_column(rng, n, 20, 0.0)};
  // Column 3 is overwritten only after all five columns are drawn. The empty placeholder keeps the
  // indices fixed, and the copy makes column 3 identical to column 1 in codes and bins, so the two
  // columns' raw gains can tie.
  cols[3] = cols[1];
  Problem p;
  p.binned = make_binned(cols, false);
  // The audit blend reads split_pessimism from the binned data. The later test shows its weight as
  // min(0.32, 1.6 sp + 0.12), so pessimism 0 is the plain case.
  p.binned.split_pessimism = pessimism;
  p.grad = random_vector(rng, n, -1.0, 1.0);
  p.hess = random_vector(rng, n, 0.2, 1.0);
  // Rows whose column-1 code is below 12 get their gradient lowered by 0.8, and the others raised
  // by 0.5. For example, code 11 gets -0.8 and code 12 gets +0.5, so the best cut is on column 1
  // or its copy.
  for (std::size_t r = 0; r < n; ++r) p.grad[r] += cols[1].codes[r] < 12 ? -0.8 : 0.5;
  for (uint32_t r = 0; r < n; ++r) p.rows.push_back(r);
  // G and H run over all n rows, which matches the full row list passed to the searches.
  std::tie(p.G, p.H) = sum_grad_hess(p.grad, p.hess, p.rows);
  return p;
}

// The serial path as stated: scan, audit blend, strict greater-than in list order.
SplitCandidate reference(const Problem& p, const std::vector<std::size_t>& features, double rs,
                         uint64_t seed, bool interval) {
  // The search starts from the no-split record, so a feature replaces it only with a finite gain
  // strictly above it.
  SplitCandidate best = no_split_candidate(0);
  std::vector<double> gb(64), hb(64);
  for (std::size_t f : features) {
    SplitCandidate c = scan_feature_split(f, p.binned, p.grad, p.hess, p.rows, p.G, p.H, 1.0, 0.0,
                                          0.0, 1.0, rs, seed, gb, hb, 1.0, 0, 0.0, interval);
    apply_audit_blend(c, f, p.binned, p.grad, p.hess, p.rows, p.G, p.H, 1.0, 0.0, 1.0, seed);
    // The strict greater-than keeps the earlier feature in list order when gains tie, and NaN or
    // infinite gains are dropped. The parallel search must reproduce both rules.
    if (std::isfinite(c.gain) && c.gain > best.gain) best = c;
  }
  return best;
}

// This wrapper passes the same constants as reference, so any difference comes from best_split's
// own feature loop and reduction.
SplitCandidate run_best_split(const Problem& p, std::span<const uint32_t> rows,
                              const std::vector<std::size_t>& features, double rs, uint64_t seed,
                              bool interval) {
  std::vector<double> gb(64), hb(64);
  return best_split(p.binned, p.grad, p.hess, rows, features, p.G, p.H, 1.0, 0.0, 0.0, 1.0, gb, hb,
                    rs, seed, 1.0, {}, 0.0, interval);
}

using testing::expect_same_split;

struct ThresholdCase {
  std::size_t n_rows;
  std::size_t n_features;
};

class BestSplitThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(BestSplitThresholds, SerialAndParallelAgreeAndTiesGoToTheEarlierFeature) {
  const auto [n, nf] = GetParam();
  // Column 3 (copy of 1) comes first. With jitter and the audit on, gains depend on the column
  // index; without them the copies tie and the earlier one must win in every path.
  std::vector<std::size_t> features = {3, 1, 0, 2, 4};
  // Truncating the list keeps copy 3 ahead of column 1; with nf = 3 the list is {3, 1, 0}.
  features.resize(nf);
  for (const bool plain : {false, true}) {
    const Problem p = make_problem(n, 5, plain ? 0.0 : 0.1);
    const double rs = plain ? 0.0 : 0.2;
    for (const bool interval : {false, true}) {
      const SplitCandidate ref = reference(p, features, rs, 9, interval);
      SplitCandidate one, many;
      // The same search runs with one worker and with eight. Both results must equal the serial
      // reference field for field, so the parallel reduction has to keep list order on ties.
      with_pool(1, [&] { one = run_best_split(p, p.rows, features, rs, 9, interval); });
      with_pool(8, [&] { many = run_best_split(p, p.rows, features, rs, 9, interval); });
      expect_same_split(one, ref);
      expect_same_split(many, ref);
      // This check makes sure the reference found a real split, so the agreement above is not just
      // two no-split records matching.
      ASSERT_TRUE(std::isfinite(ref.gain));
      if (plain) {
        EXPECT_EQ(ref.feature, 3u);
      }
    }
  }
}

// Cell count is rows x features. 25,000 x 4 is exactly 100,000 and 24,999 x 4 is 99,996, one row
// below. 40,000 x 3 is 120,000 yet stays serial, so the feature count also gates the parallel
// path.
INSTANTIATE_TEST_SUITE_P(Cells, BestSplitThresholds,
                         ::testing::Values(ThresholdCase{25000, 4},  // 100,000 cells: parallel
                                           ThresholdCase{24999, 4},  // serial
                                           ThresholdCase{40000, 3},  // 3 features: serial
                                           ThresholdCase{30000, 5}));

TEST(BestSplit, NoFeatureWithASplitGivesTheNoSplitRecord) {
  const std::size_t n = 30;
  // Each column holds one code for every row, so no threshold separates any rows.
  const BinnedData b = make_binned(
      {{std::vector<uint16_t>(n, 1), 4, false}, {std::vector<uint16_t>(n, 0), 1, false}}, false);
  const std::vector<double> g(n, 1.0), h(n, 1.0);
  std::vector<uint32_t> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = r;
  std::vector<double> gb(4), hb(4);
  const std::vector<std::size_t> features = {1, 0};
  // G = 30 and H = 30 are the sums of thirty unit gradients and hessians. Even with features
  // listed as {1, 0}, the record comes back with feature 0.
  const SplitCandidate c =
      best_split(b, g, h, rows, features, 30, 30, 1, 0, 0, 1, gb, hb, 0, 0, 0, {}, 0, false);
  EXPECT_EQ(c.gain, kNegInf);
  EXPECT_EQ(c.feature, 0u);
}

TEST(BestSplit, AuditNeedsNinetySixRowsAndNeverRaisesTheGain) {
  const Problem p = make_problem(400, 2, 0.5);
  const std::vector<std::size_t> features = {1};
  // The audit is skipped below 96 rows, so with 95 rows the gain equals the raw scan. From 96 rows
  // on, the audit may only lower the gain.
  for (const std::size_t count : {std::size_t{95}, std::size_t{96}, std::size_t{400}}) {
    const std::span<const uint32_t> rows(p.rows.data(), count);
    // G and H are summed over just the first `count` rows, the same prefix the span covers.
    const auto [G, H] = sum_grad_hess(p.grad, p.hess, rows);
    std::vector<double> gb(64), hb(64);
    const SplitCandidate raw = scan_feature_split(1, p.binned, p.grad, p.hess, rows, G, H, 1.0, 0,
                                                  0, 1.0, 0, 3, gb, hb, 0, 0, 0, false);
    const SplitCandidate audited = best_split(p.binned, p.grad, p.hess, rows, features, G, H, 1.0,
                                              0, 0, 1.0, gb, hb, 0, 3, 0, {}, 0, false);
    ASSERT_TRUE(std::isfinite(raw.gain));
    if (count == 95) {
      EXPECT_EQ(audited.gain, raw.gain);
    } else {
      EXPECT_LE(audited.gain, raw.gain);
    }
    if (count == 400) {
      // w = min(0.32, 1.6 * 0.5 + 0.12) = 0.32.
      const auto audit = split_audit(p.binned, p.grad, p.hess, rows, G, H, raw, 1.0, 0, 1.0,
                                     (uint64_t{1} * 0x9e3779b97f4a7c15ULL) ^ 3);
      ASSERT_TRUE(audit.has_value());
      // The two audit halves sum to the held-out gain. With w = 0.32 the blend is 0.32 x audit +
      // 0.68 x raw, and taking the minimum means the blend never lifts the gain.
      const double blended = 0.32 * (audit->first + audit->second) + 0.68 * raw.gain;
      EXPECT_EQ(audited.gain, std::min(raw.gain, blended));
    }
  }
}

// The blend weight w = min(0.32, 1.6 sp + 0.12) on both sides of its cap (sp 0.5: 0.32, sp 0.1:
// 0.28), on a candidate whose audit falls short of its in-sample gain (noise gradients, so the
// blend bites).
TEST(BestSplit, AuditBlendWeightFollowsSplitPessimism) {
  // With sp = 0.5, 1.6 x 0.5 + 0.12 = 0.92, which the cap cuts to 0.32. With sp = 0.1, 1.6 x 0.1 +
  // 0.12 = 0.28, which stays under the cap.
  for (const auto& [sp, w] : {std::pair{0.5, 0.32}, std::pair{0.1, 0.28}}) {
    std::mt19937_64 rng(11);
    const std::size_t n = 400;
    Problem p;
    p.binned = make_binned({random_column(rng, n, 64, 0.0)}, false);
    p.binned.split_pessimism = sp;
    p.grad = random_vector(rng, n, -1.0, 1.0);
    p.hess = std::vector<double>(n, 1.0);
    for (uint32_t r = 0; r < n; ++r) p.rows.push_back(r);
    const auto [G, H] = sum_grad_hess(p.grad, p.hess, p.rows);
    const std::vector<std::size_t> features = {0};
    int bitten = 0;
    for (uint64_t seed = 0; seed < 40; ++seed) {
      std::vector<double> gb(64), hb(64);
      const SplitCandidate raw = scan_feature_split(0, p.binned, p.grad, p.hess, p.rows, G, H, 0.0,
                                                    0, 0, 1.0, 0.5, seed, gb, hb, 0, 0, 0, false);
      // Seeds whose raw candidate has no positive gain are skipped, because the blend comparison
      // is only meaningful for a real split.
      if (!(raw.gain > 0.0)) continue;
      const auto audit = split_audit(p.binned, p.grad, p.hess, p.rows, G, H, raw, 0.0, 0, 1.0,
                                     uint64_t{0} ^ seed);
      ASSERT_TRUE(audit.has_value());
      const double blended = w * (audit->first + audit->second) + (1.0 - w) * raw.gain;
      const SplitCandidate audited = best_split(p.binned, p.grad, p.hess, p.rows, features, G, H,
                                                0.0, 0, 0, 1.0, gb, hb, 0.5, seed, 0, {}, 0, false);
      EXPECT_EQ(audited.gain, std::min(raw.gain, blended)) << "sp " << sp << " seed " << seed;
      // This counts the seeds where the blend fell below the raw gain. At least one is required so
      // that the min in the expectation is actually exercised.
      if (blended < raw.gain) ++bitten;
    }
    EXPECT_GT(bitten, 0) << "sp " << sp;
  }
}

// The histogram search against the per-feature row scans it stands for.
TEST(BestSplitFromHistograms, SerialAndParallelAgreeWithTheRowScans) {
  for (const bool plain : {false, true}) {
    const Problem p = make_problem(6000, 7, plain ? 0.0 : 0.2);
    const double rs = plain ? 0.0 : 0.1;
    const std::vector<std::size_t> hist_features = {0, 1, 2, 3, 4};
    // The histogram is feature-major with 40 slots per feature, so feature f's sums start at f x
    // 40, as the spans below index them.
    NodeHistogram h = testing::empty_histogram(5, 40);
    build_node_histograms(p.binned, p.grad, p.hess, p.rows, hist_features, h);
    for (const std::size_t nf : {std::size_t{3}, std::size_t{4}, std::size_t{5}}) {
      // Copy 3 is placed first again, and the list is truncated to 3, 4 and 5 features across the
      // three passes.
      std::vector<std::size_t> features = {3, 1, 4, 0, 2};
      features.resize(nf);
      SplitCandidate expect = no_split_candidate(0);
      for (std::size_t f : features) {
        // The expected result comes from scanning each feature's histogram slice, applying the
        // audit blend with seed 4, and keeping a strictly greater finite gain. It is the row-scan
        // reference rebuilt from histogram sums.
        SplitCandidate c = scan_histogram_split(
            f, p.binned, std::span<const double>(h.grad_sums.data() + f * 40, 40),
            std::span<const double>(h.hess_sums.data() + f * 40, 40), h.missing_grad[f],
            h.missing_hess[f], p.G, p.H, 1.0, 0.0, 0.0, 1.0, rs, 4, 0.5, 0, 0.0, true);
        apply_audit_blend(c, f, p.binned, p.grad, p.hess, p.rows, p.G, p.H, 1.0, 0.0, 1.0, 4);
        if (std::isfinite(c.gain) && c.gain > expect.gain) expect = c;
      }
      SplitCandidate one, many;
      const auto run = [&] {
        return best_split_from_histograms(h, hist_features, features, p.binned, p.grad, p.hess,
                                          p.rows, p.G, p.H, 1.0, 0.0, 0.0, 1.0, rs, 4, 0.5, {}, 0.0,
                                          true, {});
      };
      with_pool(1, [&] { one = run(); });
      with_pool(8, [&] { many = run(); });
      expect_same_split(one, expect);
      expect_same_split(many, expect);
      ASSERT_TRUE(std::isfinite(expect.gain));
      if (plain) {
        EXPECT_EQ(expect.feature, 3u);
      }
    }
  }
}

// Two columns with identical histograms: gains tie before weighting.
struct WeightCase {
  const char* name;
  std::vector<double> weights;
  std::vector<std::size_t> features;
  std::size_t expect_feature;
  bool expect_split;
};

class HistogramWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(HistogramWeights, SelectOnWeightedGainStoreRawGain) {
  const WeightCase& w = GetParam();
  std::mt19937_64 rng(12);
  const std::size_t n = 500;
  TestColumn a = random_column(rng, n, 10, 0.0);
  TestColumn flat{std::vector<uint16_t>(n, 0), 1, false};  // one bin: never splits
  // Columns 0 and 1 are the same column, so their histograms and raw gains are identical. Column 2
  // has a single bin.
  const BinnedData b = make_binned({a, a, flat}, false);
  auto grad = random_vector(rng, n, -1.0, 1.0);
  for (std::size_t r = 0; r < n; ++r) grad[r] += a.codes[r] < 5 ? -1.0 : 1.0;
  const auto hess = random_vector(rng, n, 0.5, 1.0);
  std::vector<uint32_t> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = r;
  const auto [G, H] = sum_grad_hess(grad, hess, rows);
  const std::vector<std::size_t> hist_features = {0, 1, 2};
  NodeHistogram h = testing::empty_histogram(3, 10);
  build_node_histograms(b, grad, hess, rows, hist_features, h);
  // Gradients, hessians and rows are passed empty; with these settings the search works from the
  // histogram alone. The second call repeats it without weights to get the raw gain.
  const SplitCandidate c =
      best_split_from_histograms(h, hist_features, w.features, b, {}, {}, {}, G, H, 1.0, 0, 0, 1.0,
                                 0, 0, 0, {}, 0, false, w.weights);
  const SplitCandidate raw = best_split_from_histograms(
      h, hist_features, w.features, b, {}, {}, {}, G, H, 1.0, 0, 0, 1.0, 0, 0, 0, {}, 0, false, {});
  if (!w.expect_split) {
    EXPECT_EQ(c.gain, kNegInf);
    EXPECT_EQ(c.feature, 0u);
    return;
  }
  EXPECT_EQ(c.feature, w.expect_feature);
  EXPECT_EQ(c.gain, raw.gain);  // the stored gain is never weighted
}

// Higher weight: 2.0 beats 0.5, so feature 1 wins. No weights: list {1, 0} means the earlier
// feature 1 wins the tie. Short vector: feature 1 has no entry, counts as 1 and beats 0.5. Zero
// weight: a weighted 0 still beats flat column 2's no-split. Negative weight on the flat column
// must not turn its -inf into a win. Feature 7 has no histogram slot, so it is skipped.
INSTANTIATE_TEST_SUITE_P(
    Weights, HistogramWeights,
    ::testing::Values(WeightCase{"HigherWeightWins", {0.5, 2.0}, {0, 1}, 1, true},
                      WeightCase{"NoWeightsEarlierWins", {}, {1, 0}, 1, true},
                      WeightCase{"ShortVectorMeansOne", {0.5}, {0, 1}, 1, true},
                      WeightCase{"ZeroWeightStillBeatsNoSplit", {0.0}, {0, 2}, 0, true},
                      WeightCase{
                          "NegativeWeightNeverRevivesANoSplit", {1.0, 1.0, -1.0}, {2}, 0, false},
                      WeightCase{"FeatureOutsideTheHistogramIsSkipped", {}, {7}, 0, false}),
    [](const ::testing::TestParamInfo<WeightCase>& i) { return std::string(i.param.name); });

TEST(BestSplitWithCatPairs, DisabledIsBestSplit) {
  const Problem p = make_problem(2000, 4, 0.0);
  const std::vector<std::size_t> features = {0, 1, 2};
  std::vector<double> gb(64), hb(64);
  CatPairConfig cfg;
  cfg.enabled = false;
  const SplitCandidate a =
      best_split_with_cat_pairs(p.binned, p.grad, p.hess, p.rows, features, p.G, p.H, 1, 0, 0, 1,
                                gb, hb, 0, 1, 0, {}, 0, false, cfg, 0);
  expect_same_split(a, run_best_split(p, p.rows, features, 0, 1, false));
}

// The held-out gain scores each side by L(v; G, H) = G v + 0.5 H v^2 with v^2 formed first: it
// matches that order to the last bit on random fit and evaluation rows.
TEST(HonestSplitGain, SecondOrderLossInItsOwnOrder) {
  std::mt19937_64 rng(29);
  // Writing v * v first fixes the rounding order, and the exact comparison below depends on it.
  const auto loss = [](double v, double G, double H) { return G * v + 0.5 * H * (v * v); };
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 40;
    const BinnedData binned = make_binned({random_column(rng, n, 4, 0.0)}, false);
    const std::vector<double> grad = random_vector(rng, n, -2.0, 2.0);
    const std::vector<double> hess = random_vector(rng, n, 0.1, 1.5);
    std::vector<uint32_t> fit, eval;
    // Even rows fit the leaf values, and odd rows score them.
    for (uint32_t r = 0; r < n; ++r) (r % 2 == 0 ? fit : eval).push_back(r);
    SplitCandidate c = no_split_candidate(0);
    c.split_bin = 1;
    double G = 0, H = 0, GL = 0, HL = 0, Ge = 0, He = 0, GeL = 0, HeL = 0;
    for (const uint32_t r : fit) {
      G += grad[r];
      H += hess[r];
      if (candidate_goes_left(c, binned, r)) GL += grad[r], HL += hess[r];
    }
    for (const uint32_t r : eval) {
      Ge += grad[r];
      He += hess[r];
      if (candidate_goes_left(c, binned, r)) GeL += grad[r], HeL += hess[r];
    }
    // Trials are skipped when either fit side's hessian is below 0.5, the value passed as the last
    // argument.
    if (HL < 0.5 || H - HL < 0.5) continue;
    const double lambda = 1.0;
    // Leaf values come from fit sums with lambda 1. The gain is the parent's held-out loss minus
    // the two children's, each scored on evaluation sums.
    const double vP = -G / (H + lambda), vL = -GL / (HL + lambda);
    const double vR = -(G - GL) / ((H - HL) + lambda);
    const double expected = loss(vP, Ge, He) - (loss(vL, GeL, HeL) + loss(vR, Ge - GeL, He - HeL));
    // The check is exact equality rather than a tolerance, so honest_split_gain must add the terms
    // in this same order.
    EXPECT_EQ(honest_split_gain(binned, grad, hess, fit, eval, G, H, Ge, He, c, lambda, 0.0, 0.5),
              expected)
        << "trial " << trial;
  }
}

}  // namespace
}  // namespace varnolt
