// honest.hpp: the honest grower: a depth-wise tree whose splits are found on the split rows and
// must also pay off on disjoint estimation rows, the two gains combined by complement_debias_mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/depthwise.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct HonestSettings {
  double lambda = 1.0;  // L2 term of the round
  double gamma = 0.0;
  std::size_t max_depth = 6;
  double min_child_weight = 1.0;
  double colsample_bylevel = 1.0;
  uint64_t seed = 0;  // tree seed
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;
  std::span<const int8_t> monotone;  // per feature, 0 beyond its end
  double gain_penalty = 0.0;
  bool extra_trees = false;            // forces the hand-over
  uint8_t complement_debias_mode = 0;  // 0 forces the hand-over
  bool leaf_models = false;            // passed on at hand-over
};

// Grows one tree into `out`. With extra_trees, no estimation rows or mode 0 this is exactly
// grow_tree_depthwise on `rows` with fixed settings (no L1, look-ahead, oblique or interval
// splits, anchor, adaptive prior, arbitration, weights or thermal strength; pairs off). Otherwise
// node values, hessian sums and counts come from the split rows only, and each feature's split
// scores by mode: 1 sqrt(g e), 2 min(g, e), 3 (g + e) / 2, other g, with e the same split's gain
// on the node's estimation rows (0 unless positive and finite). When row_leaf is given it
// receives, per row of the matrix, the leaf the row ends in (-1 for rows not in `rows`, the
// estimation rows included). `buffers`, when given, lends the split rows' working arrays and the
// histogram pool (to the depth-wise grower as well at hand-over).
void grow_tree_honest(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<const uint32_t> estimation_rows,
                      const std::vector<bool>& feature_mask, const HonestSettings& settings,
                      std::vector<int32_t>* row_leaf = nullptr,
                      DepthwiseBuffers* buffers = nullptr);

}  // namespace varnolt
