// bin_merge_test.cpp: the dynamic programme against exhaustive search, skip rules, ties and the
// recoding of the training codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/bin_merge.hpp"
#include "data/training_binning.hpp"
#include "fit/fit_from_raw.hpp"

namespace varnolt {
namespace {

// One numeric feature whose rows are spread over `n_fine` fine bins (codes given directly).
BinnedData one_feature(const std::vector<uint16_t>& codes, std::size_t n_fine) {
  // Fine bin i has upper edge i+0.5, so a merged edge can be checked as the upper edge of its
  // segment's last fine bin.
  BinnedData b;
  b.n_rows = codes.size();
  b.n_features = 1;
  b.n_raw_features = 1;
  b.bin_indices = codes;
  b.bin_edges.resize(1);
  for (std::size_t i = 0; i < n_fine; ++i) b.bin_edges[0].push_back(double(i) + 0.5);
  b.is_categorical = {false};
  b.feature_has_missing = {false};
  b.feature_non_missing_count = {uint32_t(codes.size())};
  b.non_missing_offsets = {0, 0};
  return b;
}

// Rows with missing codes or codes outside [lo,hi) are skipped. The score is (|sum of targets|^2 -
// count*p)/(1+count). For example, two rows with target 1 and p=1 give (4-2)/3=2/3.
double segment_score(const std::vector<uint16_t>& codes, const std::vector<double>& t,
                     std::size_t k, std::size_t lo, std::size_t hi, double p) {
  double c = 0.0;
  std::vector<double> s(k, 0.0);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    if (codes[r] == kMissingCode || codes[r] < lo || codes[r] >= hi) continue;
    c += 1.0;
    for (std::size_t q = 0; q < k; ++q) s[q] += t[r * k + q];
  }
  double sq = 0.0;
  for (double v : s) sq += v * v;
  return (sq - c * p) / (1.0 + c);
}

// Every set of cut points with at most d segments; returns the best total and its segment ends.
double brute_force(const std::vector<uint16_t>& codes, const std::vector<double>& t,
                   std::size_t k, std::size_t n, std::size_t d, double p,
                   std::vector<std::size_t>& best_ends) {
  // Bit i-1 of the mask puts a cut after fine bin i-1. Masks with more than d-1 cuts are skipped.
  // Because the comparison is strict with a 1e-9 margin, the lowest mask among near-equal totals
  // is kept, and the merge must then match that partition.
  double best = -std::numeric_limits<double>::infinity();
  for (uint32_t mask = 0; mask < (1u << (n - 1)); ++mask) {
    if (std::size_t(__builtin_popcount(mask)) + 1 > d) continue;
    std::vector<std::size_t> ends;
    for (std::size_t i = 1; i < n; ++i) {
      if (mask & (1u << (i - 1))) ends.push_back(i);
    }
    ends.push_back(n);
    double total = 0.0;
    std::size_t lo = 0;
    for (std::size_t e : ends) {
      total += segment_score(codes, t, k, lo, e, p);
      lo = e;
    }
    if (total > best + 1e-9) {
      best = total;
      best_ends = ends;
    }
  }
  return best;
}

// n_fine fine bins, at most d merged segments, k target columns and a seed for the rows.
struct MergeCase {
  std::size_t n_fine;
  std::size_t d;
  std::size_t k;
  uint32_t seed;
};

class MergeVsBruteForce : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeVsBruteForce, SamePartition) {
  const MergeCase& c = GetParam();
  std::mt19937 gen(c.seed);
  // The extra value n_fine is turned into kMissingCode, so some rows are missing and must be left
  // out of every segment.
  std::uniform_int_distribution<int> code(0, int(c.n_fine));  // n_fine stands for missing
  std::normal_distribution<double> noise(0.0, 1.0);
  const std::size_t n_rows = 300;
  std::vector<uint16_t> codes(n_rows);
  std::vector<double> t(n_rows * c.k);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const int v = code(gen);
    codes[r] = v == int(c.n_fine) ? kMissingCode : uint16_t(v);
    for (std::size_t q = 0; q < c.k; ++q) {
      // Column v%3 is shifted by 1.5, so the target pattern repeats every three fine codes and
      // where the cuts fall matters.
      t[r * c.k + q] = noise(gen) + (std::size_t(v % 3) == q ? 1.5 : 0.0);
    }
  }
  // p is the mean squared target over all rows, missing ones included.
  double p = 0.0;
  for (double v : t) p += v * v;
  p /= double(n_rows);
  const BinnedData b = one_feature(codes, c.n_fine);
  const auto merged = merge_bins_supervised(b, 0, {}, MergeTargets{t, c.k, 1.0, p}, c.d);
  ASSERT_TRUE(merged);
  std::vector<std::size_t> ends;
  brute_force(codes, t, c.k, c.n_fine, c.d, p, ends);
  ASSERT_EQ(merged->edges.size(), ends.size());
  for (std::size_t s = 0; s < ends.size(); ++s) {
    EXPECT_EQ(merged->edges[s], b.bin_edges[0][ends[s] - 1]);
  }
  // bin_map sends each fine bin to its segment. It must be non-decreasing from 0 to segments-1.
  ASSERT_EQ(merged->bin_map.size(), c.n_fine);
  EXPECT_EQ(merged->bin_map.front(), 0);
  EXPECT_EQ(merged->bin_map.back(), ends.size() - 1);
  for (std::size_t i = 1; i < c.n_fine; ++i) EXPECT_LE(merged->bin_map[i - 1], merged->bin_map[i]);
}

// At most 12 fine bins keeps the search to 2048 masks or fewer.
INSTANTIATE_TEST_SUITE_P(Shapes, MergeVsBruteForce,
                         ::testing::Values(MergeCase{8, 3, 1, 1}, MergeCase{10, 4, 1, 2},
                                           MergeCase{12, 2, 1, 3}, MergeCase{9, 5, 3, 4},
                                           MergeCase{11, 3, 2, 5}));

// A zero target with p=0 scores every partition 0, and the tie goes to one segment. Its edge is
// the last fine edge, 9.5, even though fine bin 9 holds only missing rows.
TEST(BinMerge, ConstantTargetGivesOneSegment) {
  std::vector<uint16_t> codes;
  for (int r = 0; r < 100; ++r) codes.push_back(r % 10 == 9 ? kMissingCode : uint16_t(r % 10));
  BinnedData b = one_feature(codes, 10);
  const std::vector<double> t(100, 0.0);
  const auto merged = merge_bins_supervised(b, 0, {}, MergeTargets{t, 1, 1.0, 0.0}, 4);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->edges, std::vector<double>{9.5});
  // Recoding maps every present row to 0, keeps missing rows as kMissingCode and replaces the
  // feature's edges.
  apply_merged_bins(b, 0, *merged);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    EXPECT_EQ(b.bin_indices[r], codes[r] == kMissingCode ? kMissingCode : 0) << r;
  }
  EXPECT_EQ(b.bin_edges[0], std::vector<double>{9.5});
}

// Each refusal returns an empty result. Seven fine bins are refused while eight with the same
// target succeed. The feature is also refused when its fine bins do not exceed the target, when it
// is flagged or categorical, when the target is 0, or when any target is NaN.
TEST(BinMerge, SkipRules) {
  std::vector<uint16_t> codes;
  for (int r = 0; r < 80; ++r) codes.push_back(uint16_t(r % 8));
  std::vector<double> t(80);
  for (int r = 0; r < 80; ++r) t[r] = r % 8 < 4 ? 1.0 : -1.0;
  const MergeTargets mt{t, 1, 1.0, 1.0};
  EXPECT_FALSE(merge_bins_supervised(one_feature(codes, 7), 0, {}, mt, 3));    // 7 fine bins
  EXPECT_FALSE(merge_bins_supervised(one_feature(codes, 8), 0, {}, mt, 8));    // fine <= target
  EXPECT_FALSE(merge_bins_supervised(one_feature(codes, 8), 0, {true}, mt, 3));  // flagged
  BinnedData cat = one_feature(codes, 8);
  cat.is_categorical = {true};
  EXPECT_FALSE(merge_bins_supervised(cat, 0, {}, mt, 3));
  EXPECT_FALSE(merge_bins_supervised(one_feature(codes, 8), 0, {}, mt, 0));
  std::vector<double> with_nan = t;
  with_nan[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(merge_bins_supervised(one_feature(codes, 8), 0, {},
                                     MergeTargets{with_nan, 1, 1.0, 1.0}, 3));
  const auto ok = merge_bins_supervised(one_feature(codes, 8), 0, {}, mt, 3);
  ASSERT_TRUE(ok);
  // A further cut would lower the total. Codes 0..3 as one segment score (1600-40)/41≈38.05, while
  // two halves score 2*(400-20)/21≈36.19.
  EXPECT_EQ(ok->edges, (std::vector<double>{3.5, 7.5}));  // the one real boundary
}

// A feature with missing values has a sparse index; its codes are recoded like the column.
TEST(BinMerge, MergeAllFeaturesKeepsSparseIndexInStep) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 400;
  std::vector<double> x(n * 2);
  std::vector<double> t(n);
  for (std::size_t r = 0; r < n; ++r) {
    // About one row in ten is NaN. The target is +1 for NaN or below 0.3 and -1 otherwise. Small
    // noise stops the targets from tying.
    x[r * 2] = u(gen) < 0.1 ? std::numeric_limits<double>::quiet_NaN() : u(gen);
    x[r * 2 + 1] = std::floor(u(gen) * 5);
    t[r] = (std::isnan(x[r * 2]) || x[r * 2] < 0.3 ? 1.0 : -1.0) + 0.01 * u(gen);
  }
  BinnedData b = build_binned_data(x, n, 2, 64, {false, true}, 0);
  const std::vector<double> cat_edges = b.bin_edges[1];
  double p = 0.0;
  for (double v : t) p += v * v;
  // Only the numeric feature is merged; the categorical feature keeps its edges.
  EXPECT_EQ(merge_all_features(b, {false, true}, MergeTargets{t, 1, 1.0, p / n}, 16), 1u);
  EXPECT_LE(b.bin_edges[0].size(), 16u);
  EXPECT_EQ(b.bin_edges[1], cat_edges);
  // Each sparse entry must carry the recoded value, not the fine code.
  for_each_sparse_entry(b, 0, [&](uint32_t r, uint16_t code) {
    EXPECT_EQ(code, b.bin_indices[r]);
  });
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t c = b.bin_indices[r];
    if (std::isnan(x[r * 2])) {
      EXPECT_EQ(c, kMissingCode);
    } else {
      ASSERT_LT(c, b.bin_edges[0].size());
      // The merged edges code a new row exactly as the remapping coded the training row.
      EXPECT_EQ(numeric_code(b.bin_edges[0], x[r * 2]), c);
    }
  }
}

// The fit's merge stage builds its targets from the labels (centred labels, or one-hot classes
// minus their frequencies) and its penalty from them; the same merge over targets built here by
// hand gives the same bins.
struct StageCase {
  std::string task;
  std::vector<double> labels;  // cycled over the rows
  std::size_t k;               // target columns the stage must use
};

class MergeStageTargets : public ::testing::TestWithParam<StageCase> {};

TEST_P(MergeStageTargets, EqualHandBuiltTargets) {
  const StageCase& c = GetParam();
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 300;
  std::vector<double> x(n * 2);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = c.labels[r % c.labels.size()];
    // Column 0 follows the label, so the targets decide where the merged cuts fall.
    x[r * 2] = std::isnan(y[r]) ? u(gen) : std::fabs(y[r]) + 0.8 * u(gen);
    x[r * 2 + 1] = u(gen);
  }
  VarnoltModel model;
  model.task = c.task;
  // Both copies start from identical fine bins, so any difference comes from how the targets were
  // built.
  BinnedData staged = build_binned_data(x, n, 2, 64, {}, 0);
  BinnedData expected = staged;
  supervised_merge_stage(model, staged, y, n, 8);

  std::vector<double> t(n * c.k, 0.0);
  if (c.task == "multiclass") {
    std::vector<double> freq(c.k, 0.0);
    std::vector<std::size_t> cls(n);
    for (std::size_t r = 0; r < n; ++r) {
      const double v = y[r];
      // NaN and non-positive labels go to class 0. Other labels are truncated and capped at k-1:
      // 3.2 becomes 3.
      cls[r] = !(v > 0.0) ? 0 : std::min<std::size_t>(std::size_t(v), c.k - 1);
      freq[cls[r]] += 1.0 / double(n);
    }
    for (std::size_t r = 0; r < n; ++r) {
      // Targets are one-hot class indicators minus the class frequency.
      for (std::size_t q = 0; q < c.k; ++q) t[r * c.k + q] = (cls[r] == q ? 1.0 : 0.0) - freq[q];
    }
  } else {
    // Non-multiclass tasks use one column of centred labels.
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= double(n);
    for (std::size_t r = 0; r < n; ++r) t[r] = y[r] - mean;
  }
  double p = 0.0;
  for (double v : t) p += v * v;
  EXPECT_GT(merge_all_features(expected, {}, MergeTargets{t, c.k, 1.0, p / double(n)}, 8), 0u);
  EXPECT_EQ(staged.bin_edges, expected.bin_edges);
  EXPECT_EQ(staged.bin_indices, expected.bin_indices);
  // Bins, dense codes and sparse lists must all agree.
  EXPECT_EQ(sparse_lists(staged), sparse_lists(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, MergeStageTargets,
    ::testing::Values(StageCase{"regression", {0.5, 2.0, -1.0, 3.5}, 1},
                      StageCase{"binary", {0, 1, 1}, 1},
                      // 3.2 truncates to class 3 and -2 counts as class 0: K = 4.
                      StageCase{"multiclass", {0, 1, 3.2, -2.0}, 4},
                      // A NaN label counts as class 0.
                      StageCase{"multiclass", {std::nan(""), 1, 2}, 3}),
    [](const auto& tc) { return tc.param.task + std::to_string(tc.index); });

TEST(MergeStage, NeedsFourBinsAndRows) {
  std::vector<double> x(200);
  std::vector<double> y(200);
  for (std::size_t r = 0; r < 200; ++r) {
    x[r] = double(r);
    y[r] = r < 100 ? 0.0 : 1.0;
  }
  VarnoltModel model;
  model.num_bins = 3;
  BinnedData b = build_binned_data(x, 200, 1, 12, {}, 0);
  const BinnedData before = b;
  // With num_bins 3 the stage changes nothing.
  supervised_merge_stage(model, b, y, 200, 3);
  EXPECT_EQ(b.bin_edges, before.bin_edges);
  model.num_bins = 4;
  // `b` is still unchanged, so this call merges from the same fine bins and must cut the edge
  // count.
  supervised_merge_stage(model, b, y, 200, 3);
  EXPECT_LT(b.bin_edges[0].size(), before.bin_edges[0].size());
}

}  // namespace
}  // namespace varnolt
