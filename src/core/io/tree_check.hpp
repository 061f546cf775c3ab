// tree_check.hpp: the checks of one tree of a loaded model: its per-node arrays, its links, the
// features and bins its nodes, lookup tables and leaf terms read, its unseen sides and hessian
// sums. Internal to the checks of src/core/io.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/binned_data.hpp"
#include "io/defect.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt::model_check_detail {

// What the check needs to know of the binned matrix: its feature count, when there is one.
struct MatrixShape {
  bool present = false;
  const BinnedData* binned = nullptr;
  uint64_t n_features = 0;
  // Prediction rows once widened (raw and appended columns) and the derived features' ids: the
  // columns a categorical pair or a lookup table can read from a raw row.
  uint64_t row_width = 0;
  uint64_t derived_first = 0;
  uint64_t derived_end = 0;
};

// The first defect of tree `index`, its message led by "tree <index>: ". `multiclass`: the tree
// is walked without a running margin.
Defect check_tree(const DecisionTree& t, std::size_t index, const MatrixShape& m,
                  bool multiclass);

}  // namespace varnolt::model_check_detail
