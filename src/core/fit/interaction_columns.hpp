// interaction_columns.hpp: choosing pairs of raw columns from a short pilot run and a correlation
// screen, and appending their product (numeric) or pair-code (categorical) columns to the bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// A pair of raw columns (a < b) with its score.
struct ScoredPair {
  uint64_t a = 0;
  uint64_t b = 0;
  double score = 0.0;
};

// Score descending, then a, then b ascending (a stable sort, so the order is total).
void sort_pairs(std::vector<ScoredPair>& pairs);

// Pairs from the pilot trees: for every parent-child edge of split nodes on two different features
// (both below n_features) the pair gains 1; its score is that count times sqrt(n_a x n_b), n the
// split counts of the two features over all trees. Only pairs with both columns in `columns`
// (ascending) are listed, in pair order.
std::vector<ScoredPair> pilot_pairs(std::span<const DecisionTree> trees, uint64_t n_features,
                                    std::span<const uint64_t> columns);

// Numeric pairs whose product correlates with y better than either column alone, consistently on
// the even and on the odd rows; in pair order, at most `cap`. None unless 2..128 columns and at
// least 64 rows.
std::vector<ScoredPair> correlation_pairs(std::span<const double> x, std::span<const double> y,
                                          uint64_t n_rows, uint64_t n_features,
                                          std::span<const uint64_t> numeric, uint64_t cap);

// The numeric selection: the first min(h, len) correlation pairs (h = cap / 2, or 1 below 2), then
// pilot pairs not yet chosen until cap pairs.
std::vector<ScoredPair> select_numeric_pairs(std::span<const ScoredPair> correlation,
                                             std::span<const ScoredPair> pilot, uint64_t cap);

// The pilot run: min(n_rounds, n_rows < 5000 ? 15 : 6) plain trees of depth min(max_depth, 6),
// learning rate 0.3, tree t seeded with seed + t. Each tree's split rules take the units of its
// gradients (`binned.gain_unit`).
std::vector<DecisionTree> grow_pilot_trees(const VarnoltModel& model, BinnedData& binned,
                                           std::span<const double> y, uint64_t n_rows,
                                           uint64_t n_rounds);

// Stage of the fit after binning: when `auto_interactions` (two numeric columns or more) or
// `auto_cat_interactions` (two categorical columns or more, task neither "poisson" nor
// "regression") asks for it, appends the product columns (at `bins` quantile bins), then the pair
// code columns, and fills the model's four interaction fields (which the caller emptied).
void add_interaction_columns(VarnoltModel& model, BinnedData& binned, std::span<const double> x,
                             std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                             uint64_t n_rounds, std::size_t bins);

}  // namespace varnolt
