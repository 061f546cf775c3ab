// node_rows.cpp: one counting pass groups a row set by leaf.
#include "leaf/node_rows.hpp"

#include "platform/failure.hpp"
#include "tree/routing.hpp"

namespace varnolt {

NodeRows group_rows_by_leaf(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const uint32_t> rows, std::size_t n_ids) {
  const std::size_t n_nodes = tree.split_features.size();
  NodeRows out;
  out.start.assign(n_nodes + 1, 0);
  if (n_nodes == 0) return out;
  std::vector<uint32_t> leaf_of(rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    VARNOLT_CHECK(rows[p] < n_ids, "row beyond the gradient or hessian list");
    const uint32_t leaf = leaf_index(tree, binned, rows[p]);
    VARNOLT_CHECK(leaf < n_nodes, "leaf beyond the node arrays");
    leaf_of[p] = leaf;
    ++out.start[leaf + 1];
  }
  for (std::size_t i = 0; i < n_nodes; ++i) out.start[i + 1] += out.start[i];
  out.rows.resize(rows.size());
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t p = 0; p < rows.size(); ++p) out.rows[next[leaf_of[p]]++] = rows[p];
  return out;
}

}  // namespace varnolt
