// honest_tasks_test.cpp: estimation gains, the mode combination and the per-feature reductions.
#include "split/honest_tasks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grow/histogram_pool.hpp"
#include "growers/grower_fixture.hpp"
#include "platform/rng.hpp"
#include "split/best_split.hpp"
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
  const double gain = estimation_split_gain(b, g, h, iota_rows(4), 1.0, 4.0, 0, 0, false, false,
                                            {}, 1.0, 0.5, 1.0, 0.5);
  // GL = -3, HL = 2, GR = 4, HR = 2, G = 1, H = 4, one missing row.
  const double expected = 0.5 * (16.0 / 3 + 9.0 / 3 - 1.0 / 5) - 0.5 -
                          0.5 * 0.5 * (1.0 / 3 + 1.0 / 3 - 1.0 / 5) - 0.5 * std::log(5.0);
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
  // Enough estimation rows that the histogram form hands its features to workers.
  const RandomNode d(5, 4000);
  ASSERT_GE(histogram_scan_cells(d.features.size(), d.split_rows.size(), d.hist.stride,
                                 d.est_rows.size()),
            kHistogramScanParallelCells);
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

// Under mode 2 a feature whose split-row gain cannot beat the loop's best skips its estimation
// pass; any lower floor gives the task's own candidate.
TEST(HonestReductions, FloorSkipsOnlyFeaturesThatCannotWin) {
  const RandomNode d(6);
  for (const uint8_t mode : {1, 2, 3}) {
    const HonestHistogramContext ctx{d.inputs(mode), &d.hist, d.slots};
    HonestNodeInputs split_only = d.inputs(4);  // mode 4: the split-row gain alone
    const HonestHistogramContext v_ctx{split_only, &d.hist, d.slots};
    for (const std::size_t f : d.features) {
      const SplitCandidate own = honest_feature_task(ctx, f);
      const double v = honest_feature_task(v_ctx, f).gain;
      if (!std::isfinite(v)) continue;
      const SplitCandidate below = honest_feature_task_above(ctx, f, std::nextafter(v, 0.0));
      EXPECT_EQ(below.gain, own.gain);
      EXPECT_EQ(below.split_bin, own.split_bin);
      const SplitCandidate at = honest_feature_task_above(ctx, f, v);
      if (mode == 2) {
        EXPECT_EQ(at.gain, kNegInf) << "feature " << f;
      } else {
        EXPECT_EQ(at.gain, own.gain) << "feature " << f;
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
