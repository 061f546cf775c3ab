// node_rows.cpp: one counting pass groups a row set by leaf.
#include "leaf/node_rows.hpp"

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {
constexpr std::size_t kParallelRoutingRows = 8192;
constexpr std::size_t kRoutingChunk = 4096;
}  // namespace

// A counting sort by leaf: route each row, count rows per leaf, turn the counts into offsets, then
// place the rows.
NodeRows group_rows_by_leaf(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const uint32_t> rows, std::size_t n_ids) {
  const std::size_t n_nodes = tree.split_features.size();
  NodeRows out;
  out.start.assign(n_nodes + 1, 0);
  // With no nodes the result is a single 0 offset and no rows, even when `rows` is not empty.
  if (n_nodes == 0) return out;
  // Routing is the costly part: chunks write disjoint ranges of leaf_of, the counting is serial.
  std::vector<uint32_t> leaf_of(rows.size());
  const auto route = [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t p = begin; p < end; ++p) {
      VARNOLT_CHECK(rows[p] < n_ids, "row beyond the gradient or hessian list");
      leaf_of[p] = leaf_index(tree, binned, rows[p]);
    }
  };
  // Below this many rows the pool is not used and routing runs serially.
  if (rows.size() >= kParallelRoutingRows) {
    for_each_chunk(rows.size(), kRoutingChunk, route);
  } else {
    route(0, rows.size(), 0);
  }
  for (const uint32_t leaf : leaf_of) {
    VARNOLT_CHECK(leaf < n_nodes, "leaf beyond the node arrays");
    ++out.start[leaf + 1];
  }
  // Prefix sum turns counts into offsets: rows reaching leaves 0, 2, 2 give [0,1,0,2], then
  // [0,1,1,3].
  for (std::size_t i = 0; i < n_nodes; ++i) out.start[i + 1] += out.start[i];
  out.rows.resize(rows.size());
  // One write cursor per node, filled in row-set order, so rows keep their order inside each node.
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t p = 0; p < rows.size(); ++p) out.rows[next[leaf_of[p]]++] = rows[p];
  return out;
}

}  // namespace varnolt
