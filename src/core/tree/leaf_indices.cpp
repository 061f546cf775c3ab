// leaf_indices.cpp: the row loop of per-row leaf ids.
#include "tree/leaf_indices.hpp"

#include <limits>

#include "data/derived_columns.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {
// Rows per work item; rows are independent, so this only sets the grain.
constexpr std::size_t kRowChunk = 64;
}  // namespace

std::vector<uint32_t> leaf_indices_rows(const VarnoltModel& model, std::span<const double> rows,
                                        std::size_t n_rows, std::size_t width) {
  VARNOLT_CHECK(model.binned.has_value(), "leaf indices of an untrained model");
  VARNOLT_CHECK(rows.size() >= n_rows * width, "leaf-index rows shorter than n_rows * width");
  const BinnedData& binned = *model.binned;
  const std::size_t n_trees = model.trees.size();
  for (const DecisionTree& t : model.trees) check_tree_shape(t);

  // Without derived columns the input is already the widened matrix: no copy.
  WidenedRows widened;
  std::span<const double> wide = rows.first(n_rows * width);
  std::size_t w = width;
  if (!model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
      model_has_encodings(model)) {
    widened = append_derived_columns(model, rows, n_rows, width);
    wide = widened.values;
    w = widened.width;
  }

  // A margin node compares the running prediction, which a leaf id does not have: a NaN margin
  // sends it by its missing rule.
  constexpr double kNoMargin = std::numeric_limits<double>::quiet_NaN();
  std::vector<uint32_t> out(n_rows * n_trees);
  if (n_trees == 0) return out;
  for_each_chunk(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> row = wide.subspan(r * w, w);
      uint32_t* ids = out.data() + r * n_trees;
      for (std::size_t t = 0; t < n_trees; ++t) {
        ids[t] = leaf_index_raw(model.trees[t], binned, row, kNoMargin);
      }
    }
  });
  return out;
}

}  // namespace varnolt
