// margins.hpp: the batch updates that add one finished tree, scaled, to a vector of margins
// (training rows, coded new rows, recorded leaf ids, trees with margin nodes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Work on rows [begin, end) of an update once their outputs are final, run in the task that wrote
// them while they are still in cache (every row exactly once; ranges of different tasks may run
// at the same time).
using SettledRows = std::function<void(std::size_t begin, std::size_t end)>;

// Every operation sets output = value x scale + output. Serial below 4,096 rows (8,192 for leaf
// ids), else consecutive chunks of max(1,024, n / threads) rows (min(8,192, max(2,048, ...)) for
// leaf ids) on the current pool; the result never depends on the thread count.

// Training rows r < outputs.size(), routed through the training matrix.
void add_tree_to_predictions(const DecisionTree& tree, const BinnedData& binned,
                             std::span<double> outputs, double scale);
// Column-major coded new rows (row i at offset i, the given stride); `lookup_codes` (may be empty)
// has the same layout.
void add_tree_to_predictions_bin_rows(const DecisionTree& tree, std::span<const uint16_t> codes,
                                      std::size_t stride, std::span<double> outputs, double scale,
                                      std::span<const uint16_t> lookup_codes = {});
// Reuses the grower's recorded leaf ids (-1 = not recorded) when the tree has no terms or lookups
// and the ids match the outputs in length; otherwise routes every row. `settled` (may be null)
// runs on every row's range after the update.
void add_tree_from_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const int32_t> leaf_ids, std::span<double> outputs,
                            double scale, const SettledRows* settled = nullptr);
// Margin nodes route by output i as it was before this tree is added.
void add_margin_tree_bin_rows(const DecisionTree& tree, std::span<const uint16_t> codes,
                              std::size_t stride, std::span<double> outputs, double scale,
                              std::span<const uint16_t> lookup_codes = {});

// Chunk size of the parallel path for n rows on t threads with the given minimum.
inline std::size_t margin_chunk_size(std::size_t n, std::size_t threads, std::size_t min_chunk) {
  const std::size_t per = threads == 0 ? n : n / threads;
  return per > min_chunk ? per : min_chunk;
}

}  // namespace varnolt
