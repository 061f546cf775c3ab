// leaf_ids.cpp: leaf ids of training rows, packed lockstep walk where the tree allows it.
#include "tree/leaf_ids.hpp"

#include <algorithm>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Rows in chunks for the pool from 1,024 rows: a tree's leaf ids are found between two trees,
// when nothing else runs, so even a small training set (a few thousand rows, a refit after every
// tree) gains from spreading them. Each row's id depends on that row alone.
template <class Body>
void over_rows(std::size_t n, Body&& body) {
  if (n < 1024 || current_num_threads() <= 1) {
    body(std::size_t{0}, n);
    return;
  }
  for_each_chunk(n, n < 8192 ? 256 : 1024,
                 [&](std::size_t begin, std::size_t end, std::size_t) { body(begin, end); });
}

// Rows in groups of eight walk the tree side by side (a leaf points to itself, so every lane can
// take `depth` steps), which overlaps their independent chains of loads.
// step(i, row) takes training row `row` one step from node i.
template <class Step>
void packed_leaf_ids(const PackedTree& t, const Step& step, const uint32_t* rows, std::size_t count,
                     uint32_t* out) {
  constexpr std::size_t kLanes = 8;
  constexpr uint32_t kMaxLockstepDepth = 16;
  std::size_t i = 0;
  for (; t.depth <= kMaxLockstepDepth && i + kLanes <= count; i += kLanes) {
    uint32_t idx[kLanes] = {};
    for (uint32_t d = 0; d < t.depth; ++d) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        idx[k] = step(idx[k], rows[i + k]);
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = idx[k];
  }
  for (; i < count; ++i) {
    uint32_t node = 0;
    while (t.nodes[node].kind != kPackedLeaf) node = step(node, rows[i]);
    out[i] = node;
  }
}

// The lockstep walk over the training codes in either layout: one 16-bit matrix, or per-feature
// columns once narrowed (each layout its own instance, no test per step).
void training_packed_leaf_ids(const PackedTree& t, const BinnedData& binned,
                              const std::vector<CodeColumn>& columns, const uint32_t* rows,
                              std::size_t count, uint32_t* out) {
  if (!columns.empty()) {
    const CodeColumn* cols = columns.data();
    packed_leaf_ids(
        t, [&](uint32_t i, uint32_t r) { return packed_step(t, i, cols, r); }, rows, count, out);
    return;
  }
  const uint16_t* codes = binned.bin_indices.data();
  const std::size_t stride = static_cast<std::size_t>(binned.n_rows);
  packed_leaf_ids(
      t, [&](uint32_t i, uint32_t r) { return packed_step(t, i, codes + r, stride); }, rows, count,
      out);
}

}  // namespace

void complete_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                       std::span<int32_t> ids) {
  const std::size_t n = ids.size();
  if (n == 0) return;
  VARNOLT_CHECK(n <= binned.n_rows, "complete_leaf_ids: more ids than training rows");
  const bool packed = packable_tree(tree) && has_all_code_columns(binned);
  if (!packed) {
    over_rows(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (ids[i] == -1) ids[i] = static_cast<int32_t>(leaf_index(tree, binned, i));
      }
    });
    return;
  }
  const PackedTree t = pack_plain_tree(tree, binned.n_features);
  const std::vector<CodeColumn> columns =
      codes_narrowed(binned) ? code_columns(binned) : std::vector<CodeColumn>{};
  // The rows still to route gather eight at a time for the lockstep walk.
  over_rows(n, [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kLanes = 8;
    uint32_t rows[kLanes];
    uint32_t leaves[kLanes];
    std::size_t k = 0;
    const auto flush = [&] {
      training_packed_leaf_ids(t, binned, columns, rows, k, leaves);
      for (std::size_t j = 0; j < k; ++j) ids[rows[j]] = static_cast<int32_t>(leaves[j]);
      k = 0;
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (ids[i] != -1) continue;
      rows[k++] = static_cast<uint32_t>(i);
      if (k == kLanes) flush();
    }
    flush();
  });
}

void training_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const uint32_t> rows, std::span<uint32_t> out) {
  VARNOLT_CHECK(out.size() == rows.size(), "training_leaf_ids: one output per row required");
  if (rows.empty()) return;
  VARNOLT_CHECK(*std::max_element(rows.begin(), rows.end()) < binned.n_rows,
                "training_leaf_ids: row beyond the training rows");
  const bool packed = packable_tree(tree) && has_all_code_columns(binned);
  if (!packed) {
    over_rows(rows.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = leaf_index(tree, binned, rows[i]);
    });
    return;
  }
  const PackedTree t = pack_plain_tree(tree, binned.n_features);
  const std::vector<CodeColumn> columns =
      codes_narrowed(binned) ? code_columns(binned) : std::vector<CodeColumn>{};
  over_rows(rows.size(), [&](std::size_t begin, std::size_t end) {
    training_packed_leaf_ids(t, binned, columns, rows.data() + begin, end - begin,
                             out.data() + begin);
  });
}

}  // namespace varnolt
