// feature_signals_test.cpp: the feature signal, the dominance test, the main-effect scan and the
// partner choice on small hand-made matrices.
#include "boost/feature_signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/pool.hpp"

namespace varnolt {
namespace {

// A numeric matrix from per-feature code columns; `bins` edges per feature.
BinnedData matrix(const std::vector<std::vector<uint16_t>>& columns, std::size_t bins) {
  BinnedData d;
  d.n_features = columns.size();
  d.n_rows = columns.empty() ? 0 : columns[0].size();
  for (const auto& c : columns) d.bin_indices.insert(d.bin_indices.end(), c.begin(), c.end());
  d.bin_edges.assign(columns.size(), std::vector<double>(bins, 0.0));
  d.is_categorical.assign(columns.size(), false);
  return d;
}

// The fixed hash that deals row i of feature f into one of two halves.
unsigned half_of(uint64_t i, uint64_t f) {
  const uint64_t t = i * 0xD6E8FD9D50D51735ULL ^ f * 0x9E3779B97F4A7C15ULL;
  return static_cast<unsigned>((t ^ (t >> 33)) & 1U);
}

TEST(FeatureSignal, TwoBinsGiveTheNewtonGainOfTheMultiWaySplit) {
  // Bin 0: G = 2, H = 2; bin 1: G = -2, H = 2; total 0: 4/3 + 4/3 with lambda 1.
  const BinnedData d = matrix({{0, 0, 1, 1}}, 2);
  const std::vector<double> g{1, 1, -1, -1};
  const std::vector<double> h(4, 1.0);
  EXPECT_DOUBLE_EQ(feature_signal_score(0.0, d, 0, g, h, 1.0), 8.0 / 3.0);
}

struct ZeroCase {
  const char* name;
  std::vector<uint16_t> codes;
  std::size_t feature;
};
class FeatureSignalZero : public ::testing::TestWithParam<ZeroCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, FeatureSignalZero,
    ::testing::Values(ZeroCase{"one_bin", {3, 3, 3, 3}, 0},      // gain exactly 0
                      ZeroCase{"only_code_0", {0, 0, 0, 0}, 0},  // B = 1
                      ZeroCase{"all_missing", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0},
                      ZeroCase{"codes_above_4096_skipped", {0, 0, 4097, 5000}, 0},
                      ZeroCase{"feature_out_of_range", {0, 0, 1, 1}, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(FeatureSignalZero, HasNoSignal) {
  const BinnedData d = matrix({GetParam().codes}, 8);
  const std::vector<double> g{1, 1, -1, -1};
  const std::vector<double> h(4, 1.0);
  EXPECT_EQ(feature_signal_score(0.3, d, GetParam().feature, g, h, 1.0), 0.0);
}

TEST(FeatureSignal, CodeAt4096StillCounts) {
  const BinnedData d = matrix({{0, 0, 4096, 4096}}, 8);
  const std::vector<double> g{1, 1, -1, -1};
  const std::vector<double> h(4, 1.0);
  EXPECT_DOUBLE_EQ(feature_signal_score(0.0, d, 0, g, h, 1.0), 8.0 / 3.0);
}

// 128 rows; the gradient is zero on every row of half 1, so that half has no gain: the signal is
// (1 - min(stability, 0.5)) x the full gain.
TEST(FeatureSignal, HalfWithoutGainKeepsAFractionOfTheGain) {
  const std::size_t n = 128;
  std::vector<uint16_t> codes(n);
  std::vector<double> g(n);
  const std::vector<double> h(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<uint16_t>(i % 4);
    g[i] = half_of(i, 0) == 1 ? 0.0 : (i % 4 < 2 ? 1.0 : -1.0);
  }
  const BinnedData d = matrix({codes}, 4);
  const double full = feature_signal_score(0.0, d, 0, g, h, 1.0);
  ASSERT_GT(full, 0.0);
  EXPECT_DOUBLE_EQ(feature_signal_score(0.3, d, 0, g, h, 1.0), 0.7 * full);
  // Stability above 0.5 acts as 0.5.
  EXPECT_DOUBLE_EQ(feature_signal_score(0.8, d, 0, g, h, 1.0), 0.5 * full);
  // Below 64 rows stability is not applied.
  const BinnedData small = matrix({std::vector<uint16_t>(codes.begin(), codes.begin() + 63)}, 4);
  EXPECT_DOUBLE_EQ(feature_signal_score(0.3, small, 0, g, h, 1.0),
                   feature_signal_score(0.0, small, 0, g, h, 1.0));
}

// Both halves carry the same pattern: the pessimistic signal stays within [0.35, 1] of min(full,
// m), never above the plain gain, and never below 0.35 x full's floor.
TEST(FeatureSignal, AgreeingHalvesKeepMostOfTheGain) {
  const std::size_t n = 256;
  std::vector<uint16_t> codes(n);
  std::vector<double> g(n);
  const std::vector<double> h(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<uint16_t>(i % 2);
    g[i] = i % 2 == 0 ? 1.0 : -1.0;
  }
  const BinnedData d = matrix({codes}, 2);
  const double full = feature_signal_score(0.0, d, 0, g, h, 1.0);
  const double pessimistic = feature_signal_score(0.5, d, 0, g, h, 1.0);
  EXPECT_LE(pessimistic, full);
  EXPECT_GT(pessimistic, 0.9 * full);
}

using Scored = std::vector<ScoredFeature>;
struct DominantCase {
  const char* name;
  double threshold;
  Scored scored;
  bool exclude;
  std::size_t excluded;
  std::optional<std::size_t> expected;
};
Scored many(double top, double second, std::size_t rest, double rest_score) {
  Scored s{{7, second}, {2, top}};
  for (std::size_t i = 0; i < rest; ++i) s.push_back({100 + i, rest_score});
  return s;
}
class PickDominant : public ::testing::TestWithParam<DominantCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, PickDominant,
    ::testing::Values(
        DominantCase{"close_pair", 0.0, {{3, 10.0}, {5, 9.9}}, false, 0, std::nullopt},
        DominantCase{"clear_pair", 0.0, {{3, 10.0}, {5, 5.0}}, false, 0, 3},
        DominantCase{"order_of_input_irrelevant", 0.0, {{5, 5.0}, {3, 10.0}}, false, 0, 3},
        DominantCase{"single_above_threshold", 0.2, {{4, 0.5}}, false, 0, 4},
        DominantCase{"single_at_threshold", 0.5, {{4, 0.5}}, false, 0, std::nullopt},
        DominantCase{"negative_threshold_acts_as_0", -5.0, {{4, 1e-13}}, false, 0, std::nullopt},
        DominantCase{"excluded_top_removed", 0.0, {{3, 10.0}, {5, 5.0}, {6, 1.0}}, true, 3, 5},
        DominantCase{"exclude_flag_off", 0.0, {{3, 10.0}, {5, 5.0}}, false, 3, 3},
        DominantCase{"non_finite_dropped",
                     0.0,
                     {{1, std::numeric_limits<double>::infinity()},
                      {2, std::numeric_limits<double>::quiet_NaN()},
                      {3, 4.0},
                      {4, 1.0}},
                     false,
                     0,
                     3},
        DominantCase{"nothing_positive", 0.0, {{1, 0.0}, {2, -1.0}}, false, 0, std::nullopt},
        // 50 kept: the share bar is 0.045. Share 6/130 = 0.046 needs a lead of 1.03 only.
        DominantCase{"fifty_share_above_bar", 0.0, many(6.0, 4.0, 48, 2.5), false, 0, 2},
        // Share 6/134.8 = 0.0445 needs 1.75; the lead is 1.5.
        DominantCase{"fifty_share_below_bar", 0.0, many(6.0, 4.0, 48, 2.6), false, 0, std::nullopt},
        // Equal top scores: the lower index ranks first, and the lead is 1.
        DominantCase{"tie_no_lead", 0.0, {{9, 3.0}, {1, 3.0}}, false, 0, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(PickDominant, ChoosesAsTheBarsSay) {
  const DominantCase& c = GetParam();
  EXPECT_EQ(pick_dominant_feature(c.threshold, c.scored, c.exclude, c.excluded), c.expected);
}

TEST(RankScoredFeatures, ScoreDescendingThenIndexAscending) {
  Scored s{{4, 1.0}, {2, 3.0}, {0, 1.0}, {3, 3.0}, {1, 2.0}};
  rank_scored_features(s);
  const Scored expected{{2, 3.0}, {3, 3.0}, {1, 2.0}, {0, 1.0}, {4, 1.0}};
  EXPECT_EQ(s, expected);
}

// Feature 1 carries the gradient, features 0 and 2 are noise-free constants.
BinnedData three_features(std::size_t n) {
  std::vector<uint16_t> flat(n, 0), signal(n), other(n);
  for (std::size_t i = 0; i < n; ++i) {
    signal[i] = static_cast<uint16_t>(i % 4);
    other[i] = static_cast<uint16_t>((i / 4) % 2);
  }
  return matrix({flat, signal, other}, 4);
}

TEST(MainEffectStep, FindsTheFeatureThatCarriesTheGradientAndHonoursTheExclusion) {
  const std::size_t n = 64;
  const BinnedData d = three_features(n);
  std::vector<double> g(n);
  const std::vector<double> h(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) g[i] = i % 4 < 2 ? 1.0 : -1.0;
  EXPECT_EQ(main_effect_step(0.0, 0.0, d, g, h, 1.0, false, 0), std::optional<std::size_t>(1));
  EXPECT_EQ(main_effect_step(0.0, 0.0, d, g, h, 1.0, true, 1), std::nullopt);
  // A threshold above the gain: no feature.
  EXPECT_EQ(main_effect_step(1e9, 0.0, d, g, h, 1.0, false, 0), std::nullopt);
}

TEST(AllFeatureSignals, SameBitsOnOneAndManyThreads) {
  const std::size_t n = 300;
  std::vector<std::vector<uint16_t>> cols(12, std::vector<uint16_t>(n));
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < cols.size(); ++f) {
      cols[f][i] = static_cast<uint16_t>((i * (f + 3) + f) % 17);
    }
    g[i] = std::sin(0.37 * static_cast<double>(i));
    h[i] = 0.5 + std::fabs(std::cos(0.11 * static_cast<double>(i)));
  }
  const BinnedData d = matrix(cols, 17);
  const auto one = with_pool(1, [&] { return all_feature_signals(0.3, d, 12, g, h, 0.7); });
  const auto all = with_pool(8, [&] { return all_feature_signals(0.3, d, 12, g, h, 0.7); });
  for (std::size_t f = 0; f < 12; ++f) {
    EXPECT_EQ(one[f], feature_signal_score(0.3, d, f, g, h, 0.7));
    EXPECT_EQ(one[f], all[f]);
  }
}

// 4 x 4 codes of features 0 and 1, every combination `reps` times; feature 2 a copy of feature 1.
struct PairData {
  BinnedData d;
  std::vector<double> g, h;
};
PairData pair_data(bool fine_pattern, std::size_t reps) {
  std::vector<uint16_t> a, b;
  std::vector<double> g;
  for (std::size_t r = 0; r < reps; ++r) {
    for (uint16_t x = 0; x < 4; ++x) {
      for (uint16_t y = 0; y < 4; ++y) {
        a.push_back(x);
        b.push_back(y);
        // XOR of the high bits (seen by 2 x 2 buckets) or of the low bits (seen only finer).
        const bool odd = fine_pattern ? ((x & 1) ^ (y & 1)) : ((x >> 1) ^ (y >> 1));
        g.push_back(odd ? 1.0 : -1.0);
      }
    }
  }
  PairData p{matrix({a, b, b}, 4), g, std::vector<double>(g.size(), 1.0)};
  return p;
}

struct PartnerCase {
  const char* name;
  bool fine_pattern;
  uint64_t bins_option;  // clamped to [2, 32]
  double min_ratio;
  std::optional<std::size_t> expected;
};
class PairBinHistogram : public ::testing::TestWithParam<PartnerCase> {};
INSTANTIATE_TEST_SUITE_P(Table, PairBinHistogram,
                         ::testing::Values(
                             // Coarse interaction, 2 x 2 cells (0 buckets acts as 2): partner 1,
                             // the first of the two equal candidates.
                             PartnerCase{"coarse_grid_2x2", false, 0, 0.0, 1},
                             // The low-bit pattern averages out in 2 x 2 cells ...
                             PartnerCase{"fine_pattern_hidden_at_2x2", true, 2, 0.0, std::nullopt},
                             // ... and shows with 100 buckets, acting as 32 x 32.
                             PartnerCase{"fine_pattern_found_at_32x32", true, 100, 0.0, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(PairBinHistogram, PicksTheInteractingFeature) {
  const PartnerCase& c = GetParam();
  PairData p = pair_data(c.fine_pattern, 2);
  VarnoltModel model;
  model.split_pessimism = 0.0;
  model.cyclic_partner_bins = c.bins_option;
  model.cyclic_partner_min_pressure_ratio = c.min_ratio;
  EXPECT_EQ(pair_bin_histogram(model, p.d, 0, p.g, p.h, 1.0), c.expected);
}

// No interaction at all: every gain is 0, equal to the bar 0 x own, and loses.
TEST(PairBinHistogramBar, GainEqualToTheBarLoses) {
  PairData p = pair_data(false, 1);
  for (double& v : p.g) v = 1.0;
  VarnoltModel model;
  model.cyclic_partner_bins = 2;
  model.cyclic_partner_min_pressure_ratio = 0.0;
  EXPECT_EQ(pair_bin_histogram(model, p.d, 0, p.g, p.h, 1.0), std::nullopt);
}

TEST(PairBinHistogramBar, HighBarKeepsThePartnerOut) {
  // With the main effect of feature 0 in the gradient, own > 0 and a large ratio sets a bar above
  // the interaction gain.
  PairData p = pair_data(false, 2);
  for (std::size_t i = 0; i < p.g.size(); ++i) p.g[i] += p.d.bin_indices[i] >= 2 ? 0.5 : -0.5;
  VarnoltModel model;
  model.cyclic_partner_bins = 2;
  model.cyclic_partner_min_pressure_ratio = 0.0;
  EXPECT_EQ(pair_bin_histogram(model, p.d, 0, p.g, p.h, 1.0), std::optional<std::size_t>(1));
  model.cyclic_partner_min_pressure_ratio = 10.0;
  EXPECT_EQ(pair_bin_histogram(model, p.d, 0, p.g, p.h, 1.0), std::nullopt);
}

TEST(PairBinHistogramBar, CategoricalOrSingleFeatureHasNoPartner) {
  PairData p = pair_data(false, 2);
  VarnoltModel model;
  model.cyclic_partner_bins = 2;
  p.d.is_categorical[1] = true;
  p.d.is_categorical[2] = true;
  EXPECT_EQ(pair_bin_histogram(model, p.d, 0, p.g, p.h, 1.0), std::nullopt);
  EXPECT_EQ(pair_bin_histogram(model, p.d, 7, p.g, p.h, 1.0), std::nullopt);
}

}  // namespace
}  // namespace varnolt
