// node_rows.hpp: the rows of a row set grouped by the leaf they reach, in row-set order, as one
// flat list (the leaf estimators all start from this grouping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct NodeRows {
  std::vector<std::size_t> start;  // node count + 1 offsets into `rows`
  std::vector<uint32_t> rows;      // grouped by node, row-set order inside a node

  std::span<const uint32_t> of(std::size_t node) const {
    return {rows.data() + start[node], start[node + 1] - start[node]};
  }
};

// Routes every row (duplicates count each time) with leaf_index. A row id at or beyond `n_ids`
// (the length of the caller's per-row lists) or a leaf beyond the node count is a broken invariant.
NodeRows group_rows_by_leaf(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const uint32_t> rows, std::size_t n_ids);

}  // namespace varnolt
