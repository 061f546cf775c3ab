// Threshold trees: the walk on raw values must reach the leaf the coded walk reaches, for every
// value a row can hold (edges themselves, their neighbours, infinities, NaN, unseen levels) and
// for every way a feature can fall outside what a threshold can stand for.
#include "tree/threshold_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree_builder.hpp"
#include "walk_rows.hpp"

namespace varnolt {
namespace {

using namespace testing_trees;

struct ThresholdCase {
  std::string name;
  // Which features the trees split with subset nodes (the binning's own flags unless changed).
  std::vector<bool> subset_features;
  std::function<void(BinnedData&)> change_bins;  // applied after binning
  std::vector<uint32_t> coded;                   // the features the walk must read as codes
};

class ThresholdWalk : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdWalk, ReachesTheCodedWalksLeaves) {
  const ThresholdCase& c = GetParam();
  std::mt19937 gen(41);
  const std::size_t n_train = 2000, n = 1003;  // a partial last lockstep group
  VarnoltModel m;
  m.binned = build_binned_data(training_rows(gen, n_train), n_train, kWidth, 32, kCategorical, 0);
  if (c.change_bins) c.change_bins(*m.binned);
  for (int i = 0; i < 12; ++i) {
    DecisionTree t = random_tree(gen, 1 + i % 6, kWidth, 40, c.subset_features);
    for (std::size_t k = 0; k < t.split_bins.size(); ++k) {
      // Bins at the missing code, with missing values on either side.
      if (t.split_features[k] != kLeafFeature && gen() % 7 == 0) t.split_bins[k] = kMissingCode;
      // Masks of one word leave codes from 64 right; in every other tree they reach further.
      if (t.is_cat_split[k] && i % 2 == 1) t.cat_left_masks[k].push_back(gen());
    }
    m.trees.push_back(std::move(t));
  }
  const std::vector<double> rows = probe_rows(gen, *m.binned, n);
  const PreparedTrees prepared = with_pool(4, [&] { return prepare_trees(m); });
  ASSERT_TRUE(prepared.thresholds.has_value());
  std::vector<uint32_t> coded;
  for (const CodedFeature& f : prepared.thresholds->coded) coded.push_back(f.feature);
  EXPECT_EQ(coded, c.coded);

  // The vector walk (where the processor has it) against the scalar one, tree by tree.
  const std::size_t n_coded = prepared.thresholds->coded.size();
  std::vector<double> codes(n * n_coded);
  threshold_codes(*prepared.thresholds, rows.data(), n, codes.data());
  const ThresholdRows read{rows.data(), kWidth, codes.data(), n_coded};
  for (const ThresholdTree& t : prepared.thresholds->trees) {
    std::vector<double> vector_out(n), scalar_out(n);
    threshold_values(t, read, n, vector_out.data());
    scalar_values(t, read, n, scalar_out.data());
    ASSERT_EQ(vector_out, scalar_out);
  }
  // The coded walk, row by row, against the threshold walk on 1 and several threads.
  const PredictPlan plan =
      make_predict_plan(m, PredictMethod::kPredict, rows, n, kWidth, m.trees.size(), {});
  ASSERT_EQ(plan.coding, RowCoding::kRowMajor);
  for (const std::size_t threads : {1u, 8u}) {
    const std::vector<double> walked =
        with_pool(threads, [&] { return predict_rows(m, rows, n, kWidth, {}, &prepared); });
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(walked[r], predict_row(plan, r)) << "row " << r << ", " << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Features, ThresholdWalk,
    ::testing::Values(
        ThresholdCase{"NumericRawCategoricalCoded", kCategorical, nullptr, {2, 4}},
        // Numeric nodes on categorical features compare level indices, not raw values.
        ThresholdCase{"NumericNodesOnCategoricalFeatures", {}, nullptr, {2, 4}},
        // A subset node on a numeric feature reads its bin code.
        ThresholdCase{
            "SubsetNodesOnNumericFeatures", {false, true, true, true, true}, nullptr, {1, 2, 3, 4}},
        // Unseen levels take the extra bin instead of the missing rule.
        ThresholdCase{"ExtraBin",
                      kCategorical,
                      [](BinnedData& b) { b.cat_extra_bin = {false, false, true, false, true}; },
                      {2, 4}},
        // Without edges every value of the feature codes as missing.
        ThresholdCase{"FeatureWithoutEdges",
                      kCategorical,
                      [](BinnedData& b) { b.bin_edges[1].clear(); },
                      {1, 2, 4}},
        // Edges out of order: no threshold stands for what the search over them answers.
        ThresholdCase{
            "EdgesOutOfOrder",
            kCategorical,
            [](BinnedData& b) { std::reverse(b.bin_edges[3].begin(), b.bin_edges[3].end()); },
            {2, 3, 4}}),
    [](const ::testing::TestParamInfo<ThresholdCase>& p) { return p.param.name; });

TEST(ThresholdTrees, TreesPastTheNodeFieldsAreLeftToTheCodedWalk) {
  std::mt19937 gen(43);
  VarnoltModel m;
  m.binned = build_binned_data(training_rows(gen, 200), 200, kWidth, 32, kCategorical, 0);
  // A chain of 40,000 splits: 80,001 nodes, more than 16-bit children index.
  DecisionTree chain = make_tree(80001);
  for (uint32_t k = 0; k < 40000; ++k) {
    split(chain, 2 * k, 0, static_cast<uint16_t>(gen() % 12), 2 * k + 1, 2 * k + 2);
    chain.values[2 * k + 1] = 0.001 * k;
  }
  EXPECT_FALSE(threshold_trees({&chain, 1}, *m.binned, kWidth).has_value());
  m.trees = {random_tree(gen, 4, kWidth, 40, kCategorical)};
  EXPECT_TRUE(threshold_trees(m.trees, *m.binned, kWidth).has_value());
}

}  // namespace
}  // namespace varnolt
