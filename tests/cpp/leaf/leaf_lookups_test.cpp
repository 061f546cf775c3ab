// leaf_lookups_test.cpp: lookup cells of training rows, the lookup refit, oblivious-tree lookups
// and the lookup audit.
#include "leaf/leaf_lookups.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "leaf/leaf_fixture.hpp"
#include "leaf/post_chain.hpp"

namespace varnolt {
namespace {

using testing_leaf::make_lookup;
using testing_leaf::make_tree;

// Columns of codes; categorical columns have `levels` levels (levels + 1 cells) and lookup codes
// equal to their codes, as training binning leaves them.
BinnedData coded_matrix(const std::vector<std::vector<uint16_t>>& columns,
                        const std::vector<bool>& categorical, std::size_t levels = 4) {
  BinnedData b;
  b.n_rows = columns.front().size();
  b.n_features = columns.size();
  b.n_raw_features = columns.size();
  for (std::size_t f = 0; f < columns.size(); ++f) {
    b.bin_indices.insert(b.bin_indices.end(), columns[f].begin(), columns[f].end());
    const std::vector<uint16_t> lookup =
        categorical[f] ? columns[f] : std::vector<uint16_t>(b.n_rows, 0);
    if (f == 0) b.cll_hash_bins = LookupCodes({}, b.n_rows);
    b.cll_hash_bins.append_column(lookup);
    std::vector<double> edges;
    for (std::size_t i = 0; i < levels; ++i) edges.push_back(static_cast<double>(i) + 0.5);
    b.bin_edges.push_back(edges);
    b.is_categorical.push_back(categorical[f]);
    b.cll_is_categorical.push_back(categorical[f]);
    b.cll_n_bins.push_back(categorical[f] ? levels + 1 : 0);
    b.feature_has_missing.push_back(true);
    b.feature_non_missing_count.push_back(static_cast<uint32_t>(b.n_rows));
  }
  return b;
}

std::vector<uint32_t> all_rows(std::size_t n) {
  std::vector<uint32_t> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

// --- cells ---

struct CellCase {
  const char* name;
  uint16_t a, b;
  std::size_t pair_stride, n_cells;
  bool pair;
  std::optional<uint64_t> cell;
};
class TrainingLookupCell : public ::testing::TestWithParam<CellCase> {};

TEST_P(TrainingLookupCell, MatchesPredictionsRule) {
  const CellCase& c = GetParam();
  const BinnedData binned = coded_matrix({{c.a}, {c.b}}, {true, true}, 300);
  CatLookup table = make_lookup(std::vector<double>(c.n_cells, 1.0), 0.0);
  if (c.pair) table.feature2 = 1;
  table.pair_stride = c.pair_stride;
  EXPECT_EQ(training_lookup_cell(table, binned, 0), c.cell);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, TrainingLookupCell,
    ::testing::Values(CellCase{"hashed_pair", 2, 5, 0, 300, true, 219},
                      CellCase{"strided_pair", 2, 5, 10, 300, true, 25},
                      CellCase{"strided_pair_past_the_table", 40, 5, 10, 300, true, std::nullopt},
                      CellCase{"single", 7, 0, 0, 8, false, 7},
                      CellCase{"single_past_the_table", 8, 0, 0, 8, false, std::nullopt},
                      CellCase{"missing_second_code", 2, kMissingCode, 0, 300, true, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// --- refit_leaf_lookups ---

// Six rows under one leaf with a lookup over feature 0: codes 0,0,1,1,1,2 (cell 3 gets no row).
struct RefitRows {
  BinnedData binned = coded_matrix({{0, 0, 1, 1, 1, 2}}, {true}, 3);
  std::vector<double> g{-1, -3, 2, 2, 2, 0.5};
  std::vector<double> h{1, 1, 1, 1, 1, 0.5};
  std::vector<uint32_t> rows = all_rows(6);
};

TEST(Lookups, RefitShrinksEachCellTowardTheNewLeafValue) {
  RefitRows d;
  DecisionTree tree = make_tree({{-1, 0, 9.0, 0, 0}});
  tree.cat_lookups[0] = make_lookup({5, 5, 5, 5}, 9.0);
  tree.cat_lookups[0]->n_coarse_bins = 3;
  const double lambda = 1.0, s = 2.0;
  refit_leaf_lookups(tree, d.binned, d.g, d.h, d.rows, lambda, s, 1.0);
  const double w = -2.5 / (lambda / std::sqrt(6.0) + 5.5 + lambda);
  EXPECT_DOUBLE_EQ(tree.values[0], w);
  const CatLookup& t = *tree.cat_lookups[0];
  EXPECT_DOUBLE_EQ(t.default_value, w);
  EXPECT_EQ(t.n_coarse_bins, 0u);
  ASSERT_EQ(t.bin_values.size(), 4u);
  EXPECT_DOUBLE_EQ(t.bin_values[0], (s * w - 2.0 * -4.0 / (lambda + 2.0)) / (2.0 + s));
  EXPECT_DOUBLE_EQ(t.bin_values[1], (s * w - 3.0 * 6.0 / (lambda + 3.0)) / (3.0 + s));
  EXPECT_EQ(t.bin_values[2], w);  // H 0.5 is below min_child_weight 1
  EXPECT_EQ(t.bin_values[3], w);  // no row
  // Without smoothing a counted cell takes its plain Newton value.
  DecisionTree plain = make_tree({{-1, 0, 9.0, 0, 0}});
  plain.cat_lookups[0] = make_lookup({5, 5, 5, 5}, 9.0);
  refit_leaf_lookups(plain, d.binned, d.g, d.h, d.rows, lambda, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(plain.cat_lookups[0]->bin_values[1], -6.0 / 4.0);
}

// A tree grown on fold-ordered boosting's own-fold gradients takes its values at the stored
// margins: the chain estimates the node value and the grower's lookup table again from `grad`
// (the stored model's gradients), so the stored tables correct the stored model's own errors
// instead of adding, round after round, what the copies' out-of-fold residuals showed.
TEST(Lookups, FoldCopyTreesRefitTheirTablesAtTheStoredMargins) {
  RefitRows d;
  VarnoltModel model;
  model.cat_lookup_smooth = 2.0;
  DecisionTree tree = make_tree({{-1, 0, 9.0, 0, 0}});
  tree.cat_lookups[0] = make_lookup({5, 5, 5, 5}, 9.0);
  LeafChainInputs in;
  in.grad = d.g;
  in.hess = d.h;
  in.split_rows = d.rows;
  in.tree_rows = d.rows;
  in.round_lambda = 1.0;
  in.n_rounds = 10;
  in.grown_on_fold_copies = true;
  run_serial_leaf_chain(model, tree, d.binned, in);
  const double w = -2.5 / (1.0 / std::sqrt(6.0) + 5.5 + 1.0);
  EXPECT_DOUBLE_EQ(tree.values[0], w);
  const CatLookup& t = *tree.cat_lookups[0];
  EXPECT_DOUBLE_EQ(t.default_value, w);
  EXPECT_DOUBLE_EQ(t.bin_values[1], (2.0 * w - 3.0 * 6.0 / (1.0 + 3.0)) / (3.0 + 2.0));
  EXPECT_EQ(t.bin_values[3], w);
}

TEST(Lookups, RefitWithoutHessianKeepsTheValueAsDefault) {
  RefitRows d;
  const std::vector<double> zero(6, 0.0);
  DecisionTree tree = make_tree({{-1, 0, 0.75, 0, 0}});
  tree.cat_lookups[0] = make_lookup({5, 5, 5, 5}, 9.0);
  refit_leaf_lookups(tree, d.binned, d.g, zero, d.rows, 1.0, 2.0, 1.0);
  EXPECT_EQ(tree.values[0], 0.75);
  EXPECT_EQ(tree.cat_lookups[0]->default_value, 0.75);
  EXPECT_EQ(tree.cat_lookups[0]->bin_values, (std::vector<double>(4, 0.75)));
}

TEST(Lookups, RefitTestsTheLookupNotTheLeafAndSkipsNumericTables) {
  RefitRows d;
  // Root at code 0 with a (stray) table; leaf 2 carries a numeric table.
  DecisionTree tree = make_tree({{0, 0, 0.5, 1, 2}, {-1, 0, 1.0, 0, 0}, {-1, 0, 2.0, 0, 0}});
  tree.cat_lookups[0] = make_lookup({7, 7}, 7.0);
  CatLookup numeric = make_lookup({3, 3}, 3.0);
  numeric.is_numeric = true;
  numeric.n_coarse_bins = 2;
  tree.cat_lookups[2] = numeric;
  refit_leaf_lookups(tree, d.binned, d.g, d.h, d.rows, 1.0, 2.0, 1.0);
  // The root gets no row: its value stays and every cell takes it.
  EXPECT_EQ(tree.cat_lookups[0]->bin_values, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(tree.cat_lookups[0]->default_value, 0.5);
  EXPECT_EQ(tree.cat_lookups[2]->bin_values, (std::vector<double>{3, 3}));
  EXPECT_EQ(tree.values[2], 2.0);
}

// --- fit_leaf_lookups ---

TEST(Lookups, FitWithoutCategoricalFeaturesChangesNothing) {
  const BinnedData binned = coded_matrix({{0, 1, 2, 3}}, {false});
  DecisionTree tree = make_tree({{-1, 0, 0.5, 0, 0}});
  fit_leaf_lookups(tree, binned, std::vector<double>{-5, 5, -5, 5}, std::vector<double>(4, 1.0),
                   all_rows(4), 1.0, 0.0, 0.0, 1.0);
  EXPECT_FALSE(tree.cat_lookups[0].has_value());
}

TEST(Lookups, FitPicksTheBestFeatureTiesGoingToTheLowerOne) {
  // Feature 0 numeric; features 1 and 2 the same categorical column (equal gains).
  const std::vector<uint16_t> cat{0, 0, 1, 1, 2, 2};
  const BinnedData binned = coded_matrix({{0, 1, 2, 3, 4, 5}, cat, cat}, {false, true, true}, 3);
  const std::vector<double> g{-2, -2, 1, 1, 3, 3}, h(6, 1.0);
  DecisionTree tree = make_tree({{-1, 0, 0.5, 0, 0}});
  const double lambda = 1.0, s = 2.0;
  fit_leaf_lookups(tree, binned, g, h, all_rows(6), lambda, 0.0, 1.0, s);
  ASSERT_TRUE(tree.cat_lookups[0].has_value());
  const CatLookup& t = *tree.cat_lookups[0];
  EXPECT_EQ(t.feature, 1u);
  EXPECT_EQ(t.feature2, kNoFeature);
  EXPECT_EQ(t.default_value, 0.5);
  EXPECT_EQ(tree.values[0], 0.5);
  ASSERT_EQ(t.bin_values.size(), 4u);
  const double p0 = 4.0 / 3.0;
  EXPECT_DOUBLE_EQ(t.bin_values[0], (p0 * 2.0 + s * 0.5) / (2.0 + s));
  EXPECT_EQ(t.bin_values[3], 0.5);  // empty cell
}

TEST(Lookups, FitNeedsTwoCountedCellsAndAPositiveGain) {
  const BinnedData binned = coded_matrix({{0, 0, 0, 0, 1, 2}}, {true}, 3);
  const std::vector<double> g{-2, -2, 1, 1, 3, 3}, h(6, 1.0);
  // Only cell 0 reaches a minimum child weight of 2.
  DecisionTree tree = make_tree({{-1, 0, 0.5, 0, 0}});
  fit_leaf_lookups(tree, binned, g, h, all_rows(6), 1.0, 0.0, 2.0, 1.0);
  EXPECT_FALSE(tree.cat_lookups[0].has_value());
  // Two cells count, but gamma eats the gain.
  fit_leaf_lookups(tree, binned, g, h, all_rows(6), 1.0, 100.0, 1.0, 1.0);
  EXPECT_FALSE(tree.cat_lookups[0].has_value());
}

// --- audit_leaf_lookups ---

// Eval rows of codes 0..3 (lookup codes the same); labels 0, 1, 2, 3; margins 0.
struct AuditData {
  EvalSet eval;
  std::vector<double> margins = std::vector<double>(4, 0.0);
  VarnoltModel model;
  AuditData() {
    eval.bins = {0, 1, 2, 3};
    eval.lookup_codes = eval.bins;
    eval.y = {0, 1, 2, 3};
    eval.n_rows = 4;
    model.adaptive_leaf_experts = true;
    model.cat_lookup_smooth = 1.0;
  }
};

struct AuditCase {
  const char* name;
  std::vector<double> cells;
  double leaf_value;
  bool gate_on;
  bool kept;
};
class LookupAudit : public ::testing::TestWithParam<AuditCase> {};

TEST_P(LookupAudit, KeepsOnlyTablesThatPay) {
  const AuditCase& c = GetParam();
  AuditData d;
  d.model.adaptive_leaf_experts = c.gate_on;
  DecisionTree tree = make_tree({{-1, 0, c.leaf_value, 0, 0}});
  tree.cat_lookups[0] = make_lookup(c.cells, 1.5);
  audit_leaf_lookups(d.model, tree, &d.eval, d.margins, 1.0, 1.0);
  EXPECT_EQ(tree.cat_lookups[0].has_value(), c.kept);
  EXPECT_EQ(tree.values[0], c.leaf_value);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Lookups, LookupAudit,
    ::testing::Values(AuditCase{"helpful", {0, 1, 2, 3}, 1.5, true, true},
                      AuditCase{"equal_losses", {1.5, 1.5, 1.5, 1.5}, 1.5, true, false},
                      AuditCase{"worse", {3, 2, 1, 0}, 1.5, true, false},
                      AuditCase{"no_cells", {}, 1.5, true, true},
                      AuditCase{"infinite_loss_without", {0, 1, 2, 3}, kInf, true, true},
                      AuditCase{"gate_off", {3, 2, 1, 0}, 1.5, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Lookups, AuditSkipsWithoutEnoughEvaluationData) {
  AuditData d;
  DecisionTree tree = make_tree({{-1, 0, 1.5, 0, 0}});
  tree.cat_lookups[0] = make_lookup({3, 2, 1, 0}, 1.5);
  audit_leaf_lookups(d.model, tree, nullptr, d.margins, 1.0, 1.0);
  EXPECT_TRUE(tree.cat_lookups[0].has_value());
  const std::vector<double> short_margins(3, 0.0);
  audit_leaf_lookups(d.model, tree, &d.eval, short_margins, 1.0, 1.0);
  EXPECT_TRUE(tree.cat_lookups[0].has_value());
}


// --- refit_leaf_lookups_grouped ---

// 60 rows: feature 0 categorical (4 levels), feature 1 numeric codes 0..7.
struct GroupedRows {
  std::vector<uint16_t> cat, num;
  std::vector<double> g, h;
  BinnedData binned;
  GroupedRows(bool by_category) {
    for (int i = 0; i < 60; ++i) {
      cat.push_back(static_cast<uint16_t>(i % 4));
      num.push_back(static_cast<uint16_t>((i / 4) % 8));
      const double target = by_category ? 3.0 * (i % 4) : 0.5 * ((i / 4) % 8);
      g.push_back(-target);
      h.push_back(1.0);
    }
    binned = coded_matrix({cat, num}, {true, false}, 8);
  }
};

TEST(Lookups, GroupedStoresATableForACategoricalEffect) {
  GroupedRows d(true);
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  refit_leaf_lookups_grouped(tree, d.binned, d.g, d.h, all_rows(60), 1.0, 0.0, 1.0, 1.0, false,
                             {}, nullptr);
  ASSERT_TRUE(tree.cat_lookups[0].has_value());
  EXPECT_EQ(tree.cat_lookups[0]->feature, 0u);
  // Cells follow the category effect.
  const auto& cells = tree.cat_lookups[0]->bin_values;
  EXPECT_LT(cells[0], cells[1]);
  EXPECT_LT(cells[2], cells[3]);
  EXPECT_EQ(tree.ramp_k, 2u);
  EXPECT_EQ(tree.ramp_features, (std::vector<uint32_t>{kNoFeature, kNoFeature}));
}

TEST(Lookups, GroupedStoresARampForANumericTrend) {
  GroupedRows d(false);
  DecisionTree tree = make_tree({{-1, 0, 0.0, 0, 0}});
  // Without smoothing no table of any kind is built; the ramp stages still run.
  refit_leaf_lookups_grouped(tree, d.binned, d.g, d.h, all_rows(60), 1.0, 0.0, 1.0, 0.0, false,
                             {}, nullptr);
  EXPECT_FALSE(tree.cat_lookups[0].has_value());
  ASSERT_EQ(tree.ramp_features.size(), 2u);
  EXPECT_EQ(tree.ramp_features[0], 1u);
  EXPECT_GT(tree.ramp_slopes[0], 0.0);
  EXPECT_NE(tree.values[0], 0.0);  // the ramp's intercept
}

TEST(Lookups, GroupedClearsFittedLeavesAndKeepsTheRest) {
  GroupedRows d(true);
  std::vector<double> zero(60, 0.0);
  // Root at code 1 of feature 0: leaf 1 gets codes 0-1, leaf 2 codes 2-3; only leaf 1's rows are
  // given, and with zero gradients the search finds nothing there.
  DecisionTree tree = make_tree({{0, 1, 0.5, 1, 2}, {-1, 0, 1.0, 0, 0}, {-1, 0, 2.0, 0, 0}});
  tree.ramp_k = 1;
  tree.ramp_features = {7, 8, 9};
  tree.ramp_slopes = {0.7, 0.8, 0.9};
  tree.leaf_pair_slopes = {0.1, 0.2, 0.3};
  tree.leaf_pair_features = {1, 1, 1, 1, 1, 1};
  tree.cat_lookups[1] = make_lookup({4, 4}, 1.0);
  tree.cat_lookups[2] = make_lookup({5, 5}, 2.0);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 60; ++r) {
    if (d.cat[r] <= 1) rows.push_back(r);
  }
  refit_leaf_lookups_grouped(tree, d.binned, zero, d.h, rows, 1.0, 0.0, 1.0, 1.0, false, {},
                             nullptr);
  EXPECT_EQ(tree.ramp_k, 2u);
  // Old entries stay at their positions (0-2), new ones (3-5) are empty, and leaf 1's two slots
  // (positions 2 and 3) are cleared.
  EXPECT_EQ(tree.ramp_features,
            (std::vector<uint32_t>{7, 8, kNoFeature, kNoFeature, kNoFeature, kNoFeature}));
  EXPECT_EQ(tree.ramp_slopes, (std::vector<double>{0.7, 0.8, 0, 0, 0, 0}));
  EXPECT_EQ(tree.leaf_pair_slopes, (std::vector<double>{0.1, 0.0, 0.3}));
  EXPECT_EQ(tree.leaf_pair_features, (std::vector<uint32_t>{1, 1, kNoFeature, kNoFeature, 1, 1}));
  EXPECT_FALSE(tree.cat_lookups[1].has_value());
  EXPECT_TRUE(tree.cat_lookups[2].has_value());  // no rows: kept
  EXPECT_EQ(tree.values[1], 1.0);
}

}  // namespace
}  // namespace varnolt
