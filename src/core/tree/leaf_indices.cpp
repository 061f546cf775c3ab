// leaf_indices.cpp: the row loop of per-row leaf ids.
#include "tree/leaf_indices.hpp"

#include <limits>
#include <optional>

#include "data/derived_columns.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"
#include "tree/threshold_tree.hpp"

namespace varnolt {

namespace {
// Rows per work item; rows are independent, so this only sets the grain.
constexpr std::size_t kRowChunk = 64;
// A block's values by column kept on the stack (32 KB): 64 features for a full block.
constexpr std::size_t kStackColumns = 4096;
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
  // Trees the raw rule lets walk as threshold trees give their leaf ids a block at a time.
  const std::optional<ThresholdTrees> walks = raw_threshold_trees(model.trees, binned, w, true);
  for_each_chunk(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
    const std::size_t len = end - begin;
    ThresholdRows read;
    read.values = wide.data() + begin * w;
    read.width = w;
    double stack_columns[kStackColumns];
    if (walks.has_value() && walks->any_oblivious) {
      double* columns = stack_columns;
      if (len * w > kStackColumns) {
        thread_local std::vector<double> heap_columns;
        heap_columns.resize(len * w);
        columns = heap_columns.data();
      }
      threshold_columns(read.values, w, len, columns);
      read.columns = columns;
      read.column_stride = len;
    }
    double ids[kRowChunk];
    for (std::size_t t = 0; t < n_trees; ++t) {
      if (walks.has_value() && walks->trees[t].source != nullptr) {
        threshold_values(walks->trees[t], read, len, ids);
        for (std::size_t k = 0; k < len; ++k) {
          out[(begin + k) * n_trees + t] = static_cast<uint32_t>(ids[k]);
        }
        continue;
      }
      for (std::size_t r = begin; r < end; ++r) {
        const std::span<const double> row = wide.subspan(r * w, w);
        out[r * n_trees + t] = leaf_index_raw(model.trees[t], binned, row, kNoMargin);
      }
    }
  });
  return out;
}

}  // namespace varnolt
