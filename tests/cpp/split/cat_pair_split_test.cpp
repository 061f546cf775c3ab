// Categorical-pair splits: a planted two-feature interaction, bucket maps, gates and margins.
#include "split/cat_pair_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "split/best_split.hpp"
#include "split/node_histogram.hpp"
#include "split/split_audit.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::TestColumn;

struct PairData {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<bool> positive;  // the planted class of each row
  double G = 0, H = 0;
};

// Column 0 numeric noise; columns 1 and 2 categorical with la and lb levels; the gradient sign is
// the XOR of (code_1 < la / 2) and (code_2 < lb / 2), so neither column helps alone.
PairData make_pair_data(std::size_t n, std::size_t la, std::size_t lb, uint64_t seed) {
  std::mt19937_64 rng(seed);
  PairData d;
  TestColumn noise = random_column(rng, n, 10, 0.0);
  TestColumn a = random_column(rng, n, la + 1, 0.0, true);
  TestColumn b = random_column(rng, n, lb + 1, 0.02, true);
  for (auto& v : a.codes) v = static_cast<uint16_t>(v % la);  // the extra bin stays unused
  for (auto& v : b.codes) {
    if (v != kMissingCode) v = static_cast<uint16_t>(v % lb);
  }
  d.binned = make_binned({noise, a, b}, false);
  std::normal_distribution<double> eps(0.0, 0.3);
  for (std::size_t r = 0; r < n; ++r) {
    const bool pa = a.codes[r] < la / 2;
    const bool pb = b.codes[r] != kMissingCode && b.codes[r] < lb / 2;
    d.positive.push_back(pa != pb);
    d.grad.push_back((pa != pb ? 1.0 : -1.0) + eps(rng));
    d.hess.push_back(1.0);
    d.rows.push_back(static_cast<uint32_t>(r));
  }
  std::tie(d.G, d.H) = sum_grad_hess(d.grad, d.hess, d.rows);
  return d;
}

CatPairConfig config(uint8_t k) {
  CatPairConfig c;
  c.enabled = true;
  c.k_buckets = k;
  return c;
}

const std::vector<std::size_t> kFeatures = {0, 1, 2};

SplitCandidate search(const PairData& d, const CatPairConfig& cfg, std::size_t depth,
                      double best_gain, std::size_t n_rows = 0) {
  const std::span<const uint32_t> rows(d.rows.data(), n_rows ? n_rows : d.rows.size());
  const auto [G, H] = sum_grad_hess(d.grad, d.hess, rows);
  return cat_pair_split(d.binned, d.grad, d.hess, rows, kFeatures, G, H, 1.0, 0.0, 0.0, 1e-10, 0.0,
                        depth, best_gain, cfg);
}

TEST(CatPairSplit, FindsAPlantedInteraction) {
  const PairData d = make_pair_data(3000, 4, 4, 1);
  const SplitCandidate c = search(d, config(4), 0, -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_GT(c.gain, 0.0);
  EXPECT_EQ(c.k_buckets, 4);
  EXPECT_TRUE(c.feature == 1 || c.feature == 2);
  EXPECT_EQ(c.cat_pair_feat2 + c.feature, 3);
  EXPECT_FALSE(c.is_cat);
  EXPECT_TRUE(c.cat_left_mask.empty());
  EXPECT_TRUE(std::isnan(c.left_grad_sum));
  // The cells separate the planted classes: every non-missing row of one class on one side.
  std::size_t agree = 0, total = 0;
  for (uint32_t r : d.rows) {
    if (d.binned.bin_indices[2 * d.binned.n_rows + r] == kMissingCode) continue;
    ++total;
    agree += candidate_goes_left(c, d.binned, r) == d.positive[r];
  }
  EXPECT_TRUE(agree == total || agree == 0) << agree << " of " << total;
  // It beats the best ordinary split by a wide margin and wins in the wrapper.
  std::vector<double> gb(16), hb(16);
  const SplitCandidate plain = best_split(d.binned, d.grad, d.hess, d.rows, kFeatures, d.G, d.H,
                                          1.0, 0, 0, 1e-10, gb, hb, 0, 0, 0, {}, 0, false);
  EXPECT_GT(c.gain, plain.gain * 1.05);
  const SplitCandidate wrapped =
      best_split_with_cat_pairs(d.binned, d.grad, d.hess, d.rows, kFeatures, d.G, d.H, 1.0, 0, 0,
                                1e-10, gb, hb, 0, 0, 0, {}, 0, false, config(4), 0);
  EXPECT_TRUE(wrapped.is_cat_pair);
}

TEST(CatPairSplit, BucketMapsCutTheSmoothedOrder) {
  // k = 8 and three categories in the node: buckets 0, 2 and 5; the unused extra bin stays 0.
  const PairData d3 = make_pair_data(3000, 3, 3, 2);
  const SplitCandidate c3 = search(d3, config(8), 0, 0.0);
  ASSERT_TRUE(c3.is_cat_pair);
  std::vector<uint8_t> used(c3.bucket_map_a.begin(), c3.bucket_map_a.begin() + 3);
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<uint8_t>{0, 2, 5}));
  ASSERT_EQ(c3.bucket_map_a.size(), 4u);
  EXPECT_EQ(c3.bucket_map_a[3], 0);
  // Sixteen categories: two per bucket.
  const PairData d16 = make_pair_data(6000, 16, 16, 3);
  const SplitCandidate c16 = search(d16, config(8), 0, 0.0);
  ASSERT_TRUE(c16.is_cat_pair);
  std::vector<int> per_bucket(8, 0);
  for (std::size_t bin = 0; bin < 16; ++bin) ++per_bucket[c16.bucket_map_b[bin]];
  EXPECT_EQ(per_bucket, std::vector<int>(8, 2));
}

TEST(CatPairSplit, GatesAndMargin) {
  const PairData d = make_pair_data(3000, 4, 4, 1);
  const double ninf = -std::numeric_limits<double>::infinity();
  CatPairConfig cfg = config(4);
  cfg.max_node_depth = 2;
  EXPECT_TRUE(search(d, cfg, 2, ninf).is_cat_pair);
  EXPECT_FALSE(search(d, cfg, 3, ninf).is_cat_pair);
  cfg.min_node_rows = 1000;
  EXPECT_TRUE(search(d, cfg, 0, ninf, 1000).is_cat_pair);
  EXPECT_FALSE(search(d, cfg, 0, ninf, 999).is_cat_pair);
  // Fewer than 64 rows: the audit never gives a result, so no pair split.
  cfg.min_node_rows = 10;
  EXPECT_FALSE(search(d, cfg, 0, ninf, 63).is_cat_pair);
  // The margin over the best ordinary gain: M must exceed best_gain x 1.05.
  cfg.min_node_rows = 512;
  const SplitCandidate c = search(d, cfg, 0, ninf);
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_TRUE(search(d, cfg, 0, c.gain / 1.05 * 0.999).is_cat_pair);
  EXPECT_FALSE(search(d, cfg, 0, c.gain / 1.05 * 1.001).is_cat_pair);
  // Disabled, or k x k above 64.
  cfg.enabled = false;
  EXPECT_FALSE(search(d, cfg, 0, ninf).is_cat_pair);
  EXPECT_FALSE(search(d, config(9), 0, ninf).is_cat_pair);
  const SplitCandidate none = search(d, cfg, 0, ninf);
  EXPECT_EQ(none.gain, ninf);
  EXPECT_EQ(none.feature, 0u);
}

// The accepted pair's gain blends its in-sample gain and its audit: 0.45 x best + 0.55 x (g1 + g2),
// the audit keyed a x 0x9e3779b97f4a7c15 ^ depth x 0x94d049bb133111eb ^ b x 0xbf58476d1ce4e5b9.
class CatPairBlend : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CatPairBlend, GainIsTheBlendOfInSampleAndAudit) {
  const std::size_t depth = GetParam();
  const PairData d = make_pair_data(3000, 4, 4, 5);
  const SplitCandidate c = search(d, config(4), depth, -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(c.is_cat_pair);
  double GL = 0.0, HL = 0.0;
  for (const uint32_t r : d.rows) {
    if (candidate_goes_left(c, d.binned, r)) GL += d.grad[r], HL += d.hess[r];
  }
  const double GR = d.G - GL, HR = d.H - HL;
  const double best =
      0.5 * (GL * GL / (HL + 1.0) + GR * GR / (HR + 1.0) - d.G * d.G / (d.H + 1.0));
  SplitCandidate in_sample = c;
  in_sample.gain = best;
  const uint64_t a = c.feature, b = static_cast<uint64_t>(c.cat_pair_feat2);
  const uint64_t seed = (a * 0x9e3779b97f4a7c15ULL) ^ (uint64_t{depth} * 0x94d049bb133111ebULL) ^
                        (b * 0xbf58476d1ce4e5b9ULL);
  const auto audit =
      split_audit(d.binned, d.grad, d.hess, d.rows, d.G, d.H, in_sample, 1.0, 0.0, 1e-10, seed);
  ASSERT_TRUE(audit.has_value());
  EXPECT_NEAR(c.gain, 0.45 * best + 0.55 * (audit->first + audit->second), 1e-9 * best);
}

INSTANTIATE_TEST_SUITE_P(Depths, CatPairBlend, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace varnolt
