// honest_tasks_test.cpp: estimation gains, the mode combination and the per-feature reductions.
#include "split/honest_tasks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "grow/histogram_pool.hpp"
#include "growers/grower_fixture.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::iota_rows;
using testing_grow::M;
using testing_grow::make_binned;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

TEST(EstimationSplitGain, WorkedExampleWithVariancePenaltyAndMissingRows) {
  // Rows: codes 0, 0, 1, missing; g -2, -1, 1, 3; missing goes right.
  const auto b = make_binned({{{0, 0, 1, M}, 2}});
  const std::vector<double> g{-2, -1, 1, 3}, h(4, 1.0);
  const double gain = estimation_split_gain(b, g, h, iota_rows(4), 1.0, 4.0, 0, 0, false, false, {},
                                            1.0, 0.5, 1.0, 0.5);
  // GL = -3, HL = 2, GR = 4, HR = 2, G = 1, H = 4, one missing row: a quarter of the node's
  // hessian, charged at unit dispersion.
  const double expected = 0.5 * (16.0 / 3 + 9.0 / 3 - 1.0 / 5) - 0.5 -
                          0.5 * 0.5 * (1.0 / 3 + 1.0 / 3 - 1.0 / 5) - 1.0 / 4;
  EXPECT_DOUBLE_EQ(gain, expected);
}

TEST(EstimationSplitGain, UnmeasurableSplitsAreMinusInfinity) {
  const auto b = make_binned({{{0, 0, 1, 1}, 2}});
  const std::vector<double> g{-1, -1, 1, 1}, h(4, 1.0);
  const std::vector<uint32_t> one{0};
  EXPECT_EQ(estimation_split_gain(b, g, h, one, -1, 1, 0, 0, true, false, {}, 1, 0, 0, 0), kNegInf);
  // A side of hessian 2 under min_child_weight 3.
  EXPECT_EQ(estimation_split_gain(b, g, h, iota_rows(4), 0, 4, 0, 0, true, false, {}, 1, 0, 3, 0),
            kNegInf);
  EXPECT_EQ(estimation_split_gain(b, g, h, iota_rows(4), 0, 4, 0, 0, true, false, {}, 1, 0, 5, 0),
            kNegInf);
}

TEST(EstimationSplitGain, CategoryBeyondTheMaskGoesRight) {
  // Code 70 lies beyond a one-word mask: it goes right even with missing_goes_left.
  const auto b = make_binned({{{0, 0, 70, 70}, 71, true}});
  const std::vector<double> g{-1, -1, 1, 1}, h(4, 1.0);
  const std::vector<uint64_t> mask{1};  // category 0 left
  const double gain =
      estimation_split_gain(b, g, h, iota_rows(4), 0, 4, 0, 0, true, true, mask, 1, 0, 1, 0);
  EXPECT_DOUBLE_EQ(gain, 0.5 * (4.0 / 3 + 4.0 / 3));
}

TEST(CombineHonestGains, ByMode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DOUBLE_EQ(combine_honest_gains(1, 4.0, 9.0), 6.0);
  EXPECT_DOUBLE_EQ(combine_honest_gains(2, 4.0, 9.0), 4.0);  // U larger than V keeps V
  EXPECT_DOUBLE_EQ(combine_honest_gains(2, 4.0, 3.0), 3.0);
  EXPECT_DOUBLE_EQ(combine_honest_gains(3, 4.0, 2.0), 3.0);
  EXPECT_DOUBLE_EQ(combine_honest_gains(7, 4.0, 2.0), 4.0);
  for (const double bad : {0.0, -1.0, kNegInf, nan}) {
    EXPECT_EQ(combine_honest_gains(1, 4.0, bad), 0.0);
    EXPECT_EQ(combine_honest_gains(2, 4.0, bad), 0.0);
    EXPECT_EQ(combine_honest_gains(3, 4.0, bad), 2.0);
  }
}

// Random data over 9 features, feature 5 a copy of feature 2 (an exact tie), for comparing the
// parallel and serial reductions.
struct RandomNode {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> split_rows, est_rows;
  std::vector<std::size_t> features;
  NodeHistogram hist;
  std::vector<uint32_t> slots;

  explicit RandomNode(uint64_t seed, std::size_t n = 400) {
    Rng rng(seed);
    std::vector<Column> cols;
    for (std::size_t f = 0; f < 9; ++f) {
      Column c{{}, 6, f % 3 == 1};
      for (std::size_t r = 0; r < n; ++r) {
        c.codes.push_back(rng.gen_float() < 0.05 ? M : static_cast<uint16_t>(rng.gen_range(0, 6)));
      }
      cols.push_back(c);
    }
    cols[5] = cols[2];
    binned = make_binned(cols);
    for (std::size_t r = 0; r < n; ++r) {
      const uint16_t code = binned.bin_indices[2 * n + r];
      const double signal = code == M ? 0.0 : code;
      grad.push_back(signal - 2.5 + 2.0 * (rng.gen_float() - 0.5));
      hess.push_back(0.5 + rng.gen_float());
      (r % 2 == 0 ? split_rows : est_rows).push_back(static_cast<uint32_t>(r));
    }
    for (std::size_t f = 0; f < 9; ++f) features.push_back(f);
    HistogramPool pool = new_histogram_pool(features.size(), 6);
    hist = acquire_histogram(pool);
    build_node_histograms(binned, grad, hess, split_rows, features, hist);
    slots = column_slot_map(features, binned.n_features);
  }

  HonestNodeInputs inputs(uint8_t mode, double random_strength = 0.0) const {
    HonestNodeInputs in;
    in.binned = &binned;
    in.grad = grad;
    in.hess = hess;
    in.split_rows = split_rows;
    std::tie(in.G, in.H) = sum_grad_hess(grad, hess, split_rows);
    in.estimation_rows = est_rows;
    std::tie(in.G_e, in.H_e) = sum_grad_hess(grad, hess, est_rows);
    in.lambda = 1.0;
    in.min_child_weight = 1.0;
    in.random_strength = random_strength;
    in.seed = 99;
    in.mode = mode;
    return in;
  }
};

TEST(HonestReductions, ParallelEqualsSerialAndTiesGoToTheEarlierFeature) {
  const RandomNode d(5);
  for (const uint8_t mode : {1, 2, 3}) {
    // Without jitter feature 5 (a copy of the winning feature 2) ties with it and loses.
    const HonestHistogramContext tie_ctx{d.inputs(mode), &d.hist, d.slots};
    EXPECT_EQ(honest_split_serial(d.features, tie_ctx).feature, 2u);
    EXPECT_EQ(honest_split_tasks(d.features, tie_ctx).feature, 2u);
    // With jitter (which depends on the feature id) the reductions must still agree.
    const HonestHistogramContext hctx{d.inputs(mode, 0.3), &d.hist, d.slots};
    const SplitCandidate serial = honest_split_serial(d.features, hctx);
    const SplitCandidate parallel = honest_split_tasks(d.features, hctx);
    ASSERT_TRUE(std::isfinite(serial.gain));
    EXPECT_EQ(parallel.feature, serial.feature);
    EXPECT_EQ(parallel.gain, serial.gain);

    const HonestScanContext sctx{d.inputs(mode, 0.3), 6};
    const SplitCandidate scan_serial = honest_scan_serial(d.features, sctx);
    const SplitCandidate scan_parallel = honest_feature_scans(d.features, sctx);
    EXPECT_EQ(scan_parallel.feature, scan_serial.feature);
    EXPECT_EQ(scan_parallel.gain, scan_serial.gain);
  }
}

// The mode-2 reduction on hand-made gains: the winner of the plain loop, with the estimation gains
// read only where they can matter.
struct MinCombinedCase {
  const char* name;
  std::vector<double> v;
  std::vector<double> u;
  std::size_t expect;  // kNoPosition: none
  double expect_gain;
  std::vector<std::size_t> reads;  // positions whose u is read, in order
};

class MinCombined : public ::testing::TestWithParam<MinCombinedCase> {};

TEST_P(MinCombined, FirstLargestWithFewestReads) {
  const MinCombinedCase& c = GetParam();
  std::vector<std::size_t> reads;
  const auto [best, gain] = first_largest_min_combined(c.v, [&](std::size_t i) {
    reads.push_back(i);
    return c.u[i];
  });
  EXPECT_EQ(best, c.expect);
  EXPECT_EQ(gain, c.expect_gain);
  EXPECT_EQ(reads, c.reads);
  // The plain loop over every position agrees.
  std::size_t loop_best = kNoPosition;
  double loop_gain = kNegInf;
  for (std::size_t i = 0; i < c.v.size(); ++i) {
    if (!(c.v[i] > 0.0 && std::isfinite(c.v[i]))) continue;
    const double g = combine_honest_gains(2, c.v[i], c.u[i]);
    if (g > loop_gain) {
      loop_gain = g;
      loop_best = i;
    }
  }
  EXPECT_EQ(best, loop_best);
  EXPECT_EQ(gain, loop_gain);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, MinCombined,
    ::testing::Values(
        MinCombinedCase{"largest_v_capped_by_u", {1, 5, 4}, {9, 2, 3}, 2, 3.0, {1, 2}},
        MinCombinedCase{"lower_v_stops_the_walk", {1, 5, 4}, {9, 9, 9}, 1, 5.0, {1}},
        // Position 1 reaches 3 first; position 0 has v equal to that and wins the tie.
        MinCombinedCase{"earlier_position_wins_a_tie", {3, 5}, {5, 3}, 0, 3.0, {1, 0}},
        MinCombinedCase{"later_equal_v_is_skipped", {5, 5}, {9, 9}, 0, 5.0, {0}},
        MinCombinedCase{"bad_estimates_count_as_zero", {2, 4}, {kNaN, -1}, 0, 0.0, {1, 0}},
        MinCombinedCase{"no_positive_finite_v",
                        {0, -1, kNaN, std::numeric_limits<double>::infinity()},
                        {1, 1, 1, 1},
                        kNoPosition,
                        kNegInf,
                        {}}),
    [](const ::testing::TestParamInfo<MinCombinedCase>& i) { return std::string(i.param.name); });

// Long lists of gains drawn from a few values (many ties, some unusable): the estimation gains are
// read by descending split-row gain, equal gains in position order, and the winner is the plain
// loop's.
TEST(MinCombinedLists, TiesReadInPositionOrder) {
  Rng rng(17);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + rng.next_u64() % 90;
    std::vector<double> v(n), u(n);
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t a = rng.next_u64() % 9, b = rng.next_u64() % 9;
      v[i] = a == 0 ? kNaN : static_cast<double>(a) - 2.0;  // NaN, -1, 0, 1 .. 6
      u[i] = static_cast<double>(b) - 1.0;
    }
    std::vector<std::size_t> reads;
    const auto [best, gain] = first_largest_min_combined(v, [&](std::size_t i) {
      reads.push_back(i);
      return u[i];
    });
    for (std::size_t k = 1; k < reads.size(); ++k) {
      const std::size_t a = reads[k - 1], b = reads[k];
      EXPECT_TRUE(v[a] > v[b] || (v[a] == v[b] && a < b)) << "trial " << trial << " read " << k;
    }
    std::size_t loop_best = kNoPosition;
    double loop_gain = kNegInf;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(v[i] > 0.0 && std::isfinite(v[i]))) continue;
      const double g = combine_honest_gains(2, v[i], u[i]);
      if (g > loop_gain) {
        loop_gain = g;
        loop_best = i;
      }
    }
    EXPECT_EQ(best, loop_best) << "trial " << trial;
    EXPECT_EQ(gain, loop_gain) << "trial " << trial;
  }
}

// The serial and task reductions (which under mode 2 visit features by split-row gain and skip
// estimation passes that cannot win) against the plain loop over every feature's task: the first
// largest combined gain. Feature 5 copies feature 2 (an exact tie); one estimation row makes every
// combined gain 0 under mode 2 (all features tie). The task form runs in pools of 1 and 8; the
// last two nodes hold enough estimation rows for the tasks to read the estimation gains too.
TEST(HonestReductions, SerialAndTasksEqualTheLoopOverEveryTask) {
  for (const uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    for (const bool one_estimation_row : {false, true}) {
      RandomNode d(seed, seed <= 8 ? 60 + 40 * seed : 700 * (seed - 8));
      if (one_estimation_row) d.est_rows.resize(1);
      for (const uint8_t mode : {1, 2, 3}) {
        const HonestHistogramContext ctx{d.inputs(mode), &d.hist, d.slots};
        SplitCandidate expect = no_split_candidate(0);
        for (const std::size_t f : d.features) {
          SplitCandidate c = honest_feature_task(ctx, f);
          if (c.gain > expect.gain) expect = c;
        }
        const SplitCandidate results[3] = {
            honest_split_serial(d.features, ctx),
            with_pool(1, [&] { return honest_split_tasks(d.features, ctx); }),
            with_pool(8, [&] { return honest_split_tasks(d.features, ctx); })};
        for (const SplitCandidate& got : results) {
          EXPECT_EQ(got.feature, expect.feature) << "seed " << seed << " mode " << int{mode};
          EXPECT_EQ(got.gain, expect.gain);
          EXPECT_EQ(got.split_bin, expect.split_bin);
          EXPECT_EQ(got.missing_goes_left, expect.missing_goes_left);
          EXPECT_EQ(got.cat_left_mask, expect.cat_left_mask);
        }
      }
    }
  }
}

// honest_feature_results makes the estimation passes of up to four features together: over
// uneven position ranges, 16-bit and byte columns, and a node too thin to measure, every position
// must hold the bits that honest_feature_result gives it one feature at a time.
TEST(HonestReductions, BatchedResultsEqualOneAtATime) {
  const auto same_bits = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (const uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    for (const bool narrow : {false, true}) {
      for (const bool one_estimation_row : {false, true}) {
        RandomNode d(seed, 100 + 150 * seed);
        if (narrow) narrow_codes(d.binned);
        if (one_estimation_row) d.est_rows.resize(1);
        for (const uint8_t mode : {1, 2, 3}) {
          const HonestHistogramContext ctx{d.inputs(mode), &d.hist, d.slots};
          const std::size_t m = d.features.size();
          HonestFeatureResults one(m), batched(m);
          for (std::size_t i = 0; i < m; ++i) honest_feature_result(ctx, i, d.features[i], one);
          for (const auto& [i0, i1] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 6}, {6, m}}) {
            honest_feature_results(ctx, i0, i1, d.features, batched);
          }
          for (std::size_t i = 0; i < m; ++i) {
            const SplitCandidate& a = one.candidates[i];
            const SplitCandidate& b = batched.candidates[i];
            SCOPED_TRACE("seed " + std::to_string(seed) + " narrow " + std::to_string(narrow) +
                         " mode " + std::to_string(mode) + " position " + std::to_string(i));
            EXPECT_TRUE(same_bits(a.gain, b.gain)) << a.gain << " " << b.gain;
            EXPECT_EQ(a.feature, b.feature);
            EXPECT_EQ(a.split_bin, b.split_bin);
            EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
            EXPECT_EQ(a.cat_left_mask, b.cat_left_mask);
            EXPECT_TRUE(same_bits(one.split_gains[i], batched.split_gains[i]));
            EXPECT_TRUE(same_bits(one.estimation_gains[i], batched.estimation_gains[i]));
          }
        }
      }
    }
  }
}

TEST(HonestReductions, FeatureWithoutSlotNeverWins) {
  const RandomNode d(8);
  const HonestHistogramContext ctx{d.inputs(3), &d.hist, d.slots};
  const SplitCandidate c = honest_feature_task(ctx, 42);
  EXPECT_EQ(c.gain, kNegInf);
  EXPECT_EQ(c.feature, 0u);
}

TEST(HonestReductions, TooFewEstimationRowsScoreAsZeroEstimationGain) {
  RandomNode d(3);
  d.est_rows.resize(1);
  for (const uint8_t mode : {1, 2, 3}) {
    const HonestHistogramContext ctx{d.inputs(mode), &d.hist, d.slots};
    HonestNodeInputs plain = d.inputs(4);
    const HonestHistogramContext plain_ctx{plain, &d.hist, d.slots};
    const SplitCandidate v = honest_feature_task(plain_ctx, 2);
    ASSERT_GT(v.gain, 0.0);
    const SplitCandidate c = honest_feature_task(ctx, 2);
    EXPECT_DOUBLE_EQ(c.gain, mode == 3 ? v.gain / 2 : 0.0);
  }
}

}  // namespace
}  // namespace varnolt
