// candidates_test.cpp: the order and contents of the derived-feature candidate list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "derive/candidate_scoring.hpp"
#include "derive/candidates.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

// Quiet NaN marks a missing value; the tests expect variance ranking to skip it and quantile
// clipping to turn it into a finite value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Maps each candidate to its op name in list order, so a test can compare the whole sequence of
// kinds at once.
std::vector<std::string> kinds(const std::vector<VirtualCandidate>& list) {
  std::vector<std::string> out;
  for (const VirtualCandidate& c : list) out.emplace_back(virtual_feature_op_name(c.def));
  return out;
}

// Counts by string equality; the bool from the comparison adds as 0 or 1.
std::size_t count_kind(const std::vector<VirtualCandidate>& list, const std::string& kind) {
  std::size_t n = 0;
  for (const std::string& k : kinds(list)) n += k == kind;
  return n;
}

// `width` uniform columns over n rows; the target is a step on column 0 (centred).
struct Data {
  // Column-major: columns[c][r] is row r of column c.
  std::vector<std::vector<double>> columns;
  std::vector<double> target;
};
Data uniform_data(std::size_t n, std::size_t width, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  d.columns.assign(width, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < width; ++c) d.columns[c][r] = u(gen);
    // The target is the product of two signs (column 0 above 0.4, column 1 above 0.5) plus up to
    // 0.1 of noise. The noise draw comes after the row's column draws, so the seed fixes both.
    // With width 1, 1 % 1 = 0, so both factors read column 0 and the target is -1 only for values
    // in (0.4, 0.5].
    d.target.push_back((d.columns[0][r] > 0.4 ? 1.0 : -1.0) * (d.columns[1 % width][r] > 0.5 ? 1.0 : -1.0) +
                       0.1 * u(gen));
  }
  return d;
}

// Identity index list 0..n-1, used to mark every column as numeric.
std::vector<std::size_t> upto(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(LtsoCandidates, TopColumnsByVarianceDescendingTiesByIndex) {
  // Variances 4, 9, 9, 1 (population, two-pass over finite values).
  const std::vector<std::vector<double>> cols = {
      {-2, 2, -2, 2}, {-3, 3, -3, 3, kNaN}, {3, -3, 3, -3}, {1, -1, 1, -1}};
  const std::vector<std::size_t> numeric = upto(4);
  // Column 0 is ±2 around mean 0 (variance 4); column 1's NaN is skipped, leaving ±3 (variance 9);
  // column 2 also has variance 9; column 3 has 1. The tie between 1 and 2 goes to the lower index.
  // A limit of 16, above the column count, returns all four, and a limit of 2 keeps the first two.
  EXPECT_EQ(top_variance_columns(cols, numeric, 16), (std::vector<std::size_t>{1, 2, 0, 3}));
  EXPECT_EQ(top_variance_columns(cols, numeric, 2), (std::vector<std::size_t>{1, 2}));
}

TEST(LtsoCandidates, FullOrderOfTheKinds) {
  const Data d = uniform_data(400, 3, 1);
  // Column 2 is categorical with 3 levels.
  std::vector<std::vector<double>> cols = d.columns;
  // floor(v * 3) maps [0, 1) onto the levels 0, 1 and 2.
  for (double& v : cols[2]) v = std::floor(v * 3.0);
  const std::vector<std::size_t> numeric = {0, 1}, categorical = {2};
  const LtsoConfig config;
  const LtsoEnvironment env;
  // A null evaluation pointer means no candidate gets an eval_column; see the check below.
  const std::vector<VirtualCandidate> list =
      ltso_candidates(cols, numeric, categorical, d.target, config, nullptr, env);
  const std::vector<std::string> got = kinds(list);
  // Top order by variance is data-dependent, but the kinds follow the steps: per top column its
  // hinges and then its ratios and differences with the later columns, the gated pairs, the Walsh
  // pair, then three statistics per (categorical, top) pair.
  const std::vector<std::string> want = {
      "hinge_pos", "hinge_neg", "ratio", "diff", "hinge_pos", "hinge_neg",
      "gated_above", "gated_below", "gated_above", "gated_below", "walsh2",
      "cat_mean_by", "cat_dev_by", "cat_std_by", "cat_mean_by", "cat_dev_by", "cat_std_by"};
  // Counted for two top columns: 4 for the first (two hinges, one ratio, one diff with the later
  // column), 2 hinges for the second, 4 gated, 1 walsh2, and 3 statistics for each of the 2
  // (categorical, top) pairs, 17 in all.
  EXPECT_EQ(got, want);
  for (const VirtualCandidate& c : list) {
    EXPECT_EQ(c.train_column.size(), 400u);
    EXPECT_FALSE(c.eval_column.has_value());
  }
}

TEST(LtsoCandidates, ColumnsAreTheDefinitionsClippedWhereTheKindIs) {
  Data d = uniform_data(300, 2, 2);
  // A NaN at row 7 of column 1 tests how each kind treats a missing input.
  d.columns[1][7] = kNaN;
  // Three evaluation rows, one with a NaN in column 0, with the same column layout as the training
  // data.
  const std::vector<std::vector<double>> eval = {{0.1, 0.9, kNaN}, {0.5, 0.2, 0.3}};
  const std::vector<std::size_t> numeric = {0, 1};
  const std::vector<VirtualCandidate> list =
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, &eval, LtsoEnvironment{});
  ASSERT_FALSE(list.empty());
  for (const VirtualCandidate& c : list) {
    // Recomputes the unclipped values from the definition alone, so the stored column must match
    // the definition exactly.
    const std::vector<double> raw = eval_virtual_columns(c.def, d.columns);
    const std::vector<double> raw_eval = eval_virtual_columns(c.def, eval);
    ASSERT_TRUE(c.eval_column.has_value());
    // Diff, the Walsh kinds and the category kinds are the ones stored without clipping.
    const bool clipped = std::holds_alternative<HingePos>(c.def) ||
                         std::holds_alternative<HingeNeg>(c.def) ||
                         std::holds_alternative<Ratio>(c.def) ||
                         std::holds_alternative<GatedAbove>(c.def) ||
                         std::holds_alternative<GatedBelow>(c.def);
    const std::vector<double> want = clipped ? clip_to_quantiles(raw) : raw;
    // The evaluation column is clipped by its own quantiles, not by those of the training column.
    const std::vector<double> want_eval = clipped ? clip_to_quantiles(raw_eval) : raw_eval;
    const std::string kind = virtual_feature_op_name(c.def);
    for (std::size_t r = 0; r < want.size(); ++r) {
      // NaN never compares equal, so missing rows are checked with isnan.
      if (std::isnan(want[r])) {
        EXPECT_TRUE(std::isnan(c.train_column[r])) << kind;
      } else {
        EXPECT_EQ(c.train_column[r], want[r]) << kind << " row " << r;
      }
    }
    for (std::size_t r = 0; r < want_eval.size(); ++r) {
      // NaN evaluation rows are not checked.
      if (!std::isnan(want_eval[r])) {
        EXPECT_EQ((*c.eval_column)[r], want_eval[r]) << kind;
      }
    }
    if (clipped) {
      EXPECT_FALSE(std::isnan(c.train_column[7])) << kind;  // clipping zeroes NaN
    }
  }
}

// With one numeric column there is no second column to pair with, so no ratio, diff, gated or
// Walsh candidate can form.
TEST(LtsoCandidates, OneNumericColumnGivesOnlyHinges) {
  const Data d = uniform_data(200, 1, 3);
  const std::vector<std::size_t> numeric = {0};
  const std::vector<VirtualCandidate> list =
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr, LtsoEnvironment{});
  EXPECT_EQ(kinds(list), (std::vector<std::string>{"hinge_pos", "hinge_neg"}));
}

TEST(LtsoCandidates, AColumnWithoutThresholdStillFormsRatiosAndIsGated) {
  // Column 1 has a single finite value: no threshold (and its ratio floor is the factor itself),
  // yet it still forms a ratio and a difference and serves as a gated value.
  Data d = uniform_data(200, 2, 4);
  // Only row 0 of column 1 is finite, so that column has zero variance.
  d.columns[1].assign(200, kNaN);
  d.columns[1][0] = 5.0;
  // Scaling by 100 raises column 0's variance to about 10000/12, so it ranks ahead of column 1.
  for (double& v : d.columns[0]) v *= 100.0;  // column 0 first in the top order
  const std::vector<std::size_t> numeric = {0, 1};
  const std::vector<VirtualCandidate> list =
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr, LtsoEnvironment{});
  // Only column 0 gets hinges, and the list has no walsh2.
  EXPECT_EQ(kinds(list), (std::vector<std::string>{"hinge_pos", "hinge_neg", "ratio", "diff",
                                                   "gated_above", "gated_below"}));
  EXPECT_EQ(std::get<Ratio>(list[2].def).eps_floor, 0.001);
  // Column 0 is the gate and column 1 the gated value.
  EXPECT_EQ(std::get<GatedAbove>(list[4].def).gate_i, 0u);
  EXPECT_EQ(std::get<GatedAbove>(list[4].def).value_j, 1u);
}

TEST(LtsoCandidates, WalshSwitches) {
  const Data d = uniform_data(300, 4, 5);
  const std::vector<std::size_t> numeric = upto(4);
  LtsoEnvironment only;
  only.walsh_only = true;
  const std::vector<VirtualCandidate> list =
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr, only);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(count_kind(list, "walsh2") + count_kind(list, "walsh3"), list.size());
  // With pair and triple limits left at their defaults, 4 columns give C(4,2) = 6 pairs and C(4,3)
  // = 4 triples.
  EXPECT_EQ(count_kind(list, "walsh2"), 6u);  // every pair of 4 basis columns
  EXPECT_EQ(count_kind(list, "walsh3"), 4u);  // every triple, each once

  // walsh_only together with walsh off leaves nothing to generate.
  only.walsh = false;
  EXPECT_TRUE(
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr, only).empty());

  LtsoEnvironment beams;
  beams.walsh_only = true;
  // A pair beam of 1 keeps only the best-scoring pair, and a triple beam of 0 keeps no triples.
  beams.walsh_pair_beam = 1;
  beams.walsh_triple_beam = 0;
  const std::vector<VirtualCandidate> one =
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr, beams);
  ASSERT_EQ(kinds(one), (std::vector<std::string>{"walsh2"}));
  // The target is the sign product of columns 0 and 1: that pair scores best.
  const Walsh2 w = std::get<Walsh2>(one[0].def);
  // The order of i and j within the pair is not fixed, so the test compares min and max.
  EXPECT_EQ(std::min(w.i, w.j), 0u);
  EXPECT_EQ(std::max(w.i, w.j), 1u);
}

TEST(LtsoCandidates, TwoKeptPairsReachingOneTripleGiveOneWalsh3) {
  const Data d = uniform_data(300, 3, 6);
  const std::vector<std::size_t> numeric = upto(3);
  LtsoEnvironment env;
  env.walsh_only = true;
  // Over 3 columns, any two kept pairs share a column, for example {0,1} and {0,2}, and their
  // union is the one triple {0,1,2}, which must be emitted only once.
  env.walsh_pair_beam = 2;
  const std::vector<VirtualCandidate> list =
      ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr, env);
  EXPECT_EQ(kinds(list), (std::vector<std::string>{"walsh2", "walsh2", "walsh3"}));
  const Walsh3 t = std::get<Walsh3>(list[2].def);
  EXPECT_EQ(std::set<uint32_t>({t.i, t.j, t.k}), std::set<uint32_t>({0, 1, 2}));
}

// A categorical column with `levels` distinct values over n rows, next to one numeric column.
std::vector<std::vector<double>> category_columns(std::size_t n, std::size_t levels) {
  std::vector<std::vector<double>> cols(2, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    // The numeric column cycles 0..6, independent of the level cycle.
    cols[0][r] = static_cast<double>(r % 7);
    cols[1][r] = static_cast<double>(r % levels);
  }
  return cols;
}

struct LevelCase {
  std::size_t rows;
  std::size_t levels;
  // Expected total of cat_mean_by, cat_dev_by and cat_std_by candidates.
  std::size_t candidates;
};

class CategoryCandidates : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CategoryCandidates, LevelAndPairLimits) {
  const auto [n, levels, want] = GetParam();
  const std::vector<std::vector<double>> cols = category_columns(n, levels);
  // An all-zero target keeps the test about the level and row limits alone.
  const std::vector<double> target(n, 0.0);
  const std::vector<std::size_t> numeric = {0}, categorical = {1};
  const std::vector<VirtualCandidate> list =
      ltso_candidates(cols, numeric, categorical, target, LtsoConfig{}, nullptr, LtsoEnvironment{});
  EXPECT_EQ(count_kind(list, "cat_mean_by") + count_kind(list, "cat_dev_by") +
                count_kind(list, "cat_std_by"),
            want);
}

INSTANTIATE_TEST_SUITE_P(Cases, CategoryCandidates,
                         ::testing::Values(LevelCase{300, 128, 3}, LevelCase{300, 129, 0},
                                           LevelCase{3, 2, 0}, LevelCase{4, 2, 3},
                                           LevelCase{4, 1, 0}));

TEST(LtsoCandidates, ShrunkCategoryMeans) {
  // Level 1 has one row with value 5; level 0 three rows with mean -5/3: mu = 0.
  const std::vector<std::vector<double>> cols = {{5.0, -1.0, -2.0, -2.0, 7.0},
                                                 {1.0, 0.0, 0.0, -0.0, kNaN}};
  const std::vector<double> target(5, 0.0);
  const std::vector<std::size_t> numeric = {0}, categorical = {1};
  const std::vector<VirtualCandidate> list =
      ltso_candidates(cols, numeric, categorical, target, LtsoConfig{}, nullptr, LtsoEnvironment{});
  // Only the three category statistics are expected, in the order mean, dev, std.
  ASSERT_EQ(list.size(), 3u);
  const CatMeanBy& mean = std::get<CatMeanBy>(list[0].def);
  EXPECT_EQ(mean.levels.size(), 2u);  // 0.0 and -0.0 are one level
  EXPECT_EQ(mean.default_value, 0.0);
  // The checked values match a prior weight of 10 toward mu = (5 - 1 - 2 - 2) / 4 = 0, with the
  // NaN-category row left out. Level 1 gives (1 x 5 + 10 x 0) / 11 = 5/11, and level 0 gives (-5 +
  // 10 x 0) / 13 = -5/13. The default is mu itself.
  EXPECT_DOUBLE_EQ(mean.values[1], 5.0 / 11.0);
  EXPECT_DOUBLE_EQ(mean.values[0], -5.0 / 13.0);
  const CatDevBy& dev = std::get<CatDevBy>(list[1].def);
  // Deviation uses exactly the shrunk means of the mean candidate.
  EXPECT_EQ(dev.means, mean.values);
  const CatStdBy& spread = std::get<CatStdBy>(list[2].def);
  // Level 1 has no spread of its own: (0 x 1 + 10 x sd) / 11.
  EXPECT_DOUBLE_EQ(spread.values[1], 10.0 * spread.default_value / 11.0);
}

TEST(LtsoCandidates, ColumnIndexPastTheColumnsIsABrokenInvariant) {
  const Data d = uniform_data(50, 2, 7);
  // With two columns, numeric index 2 and categorical index 5 both point past the data.
  const std::vector<std::size_t> numeric = {0, 2}, categorical = {5};
  EXPECT_THROW(ltso_candidates(d.columns, numeric, {}, d.target, LtsoConfig{}, nullptr,
                               LtsoEnvironment{}),
               InternalFailure);
  const std::vector<std::size_t> ok = {0};
  EXPECT_THROW(ltso_candidates(d.columns, ok, categorical, d.target, LtsoConfig{}, nullptr,
                               LtsoEnvironment{}),
               InternalFailure);
}

}  // namespace
}  // namespace varnolt
