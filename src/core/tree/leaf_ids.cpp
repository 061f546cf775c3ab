// leaf_ids.cpp: leaf ids of training rows, packed lockstep walk where the tree allows it.
#include "tree/leaf_ids.hpp"

#include <algorithm>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

template <class Body>
void over_rows(std::size_t n, Body&& body) {
  if (n < 4096) {
    body(std::size_t{0}, n);
    return;
  }
  for_each_chunk(n, 1024,
                 [&](std::size_t begin, std::size_t end, std::size_t) { body(begin, end); });
}

// Rows in groups of eight walk the tree side by side (a leaf points to itself, so every lane can
// take `depth` steps), which overlaps their independent chains of loads.
void packed_leaf_ids(const PackedTree& t, const uint16_t* codes, std::size_t stride,
                     const uint32_t* rows, std::size_t count, uint32_t* out) {
  constexpr std::size_t kLanes = 8;
  constexpr uint32_t kMaxLockstepDepth = 16;
  std::size_t i = 0;
  for (; t.depth <= kMaxLockstepDepth && i + kLanes <= count; i += kLanes) {
    uint32_t idx[kLanes] = {};
    for (uint32_t d = 0; d < t.depth; ++d) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        idx[k] = packed_step(t, idx[k], codes + rows[i + k], stride);
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = idx[k];
  }
  for (; i < count; ++i) {
    uint32_t node = 0;
    while (t.nodes[node].kind != kPackedLeaf) node = packed_step(t, node, codes + rows[i], stride);
    out[i] = node;
  }
}

}  // namespace

void complete_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                       std::span<int32_t> ids) {
  const std::size_t n = ids.size();
  if (n == 0) return;
  VARNOLT_CHECK(n <= binned.n_rows, "complete_leaf_ids: more ids than training rows");
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const bool packed = packable_tree(tree) &&
                      binned.bin_indices.size() >= n_rows * binned.n_features;
  if (!packed) {
    over_rows(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (ids[i] == -1) ids[i] = static_cast<int32_t>(leaf_index(tree, binned, i));
      }
    });
    return;
  }
  const PackedTree t = pack_plain_tree(tree, binned.n_features);
  // The rows still to route gather eight at a time for the lockstep walk.
  over_rows(n, [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kLanes = 8;
    uint32_t rows[kLanes];
    uint32_t leaves[kLanes];
    std::size_t k = 0;
    const auto flush = [&] {
      packed_leaf_ids(t, binned.bin_indices.data(), n_rows, rows, k, leaves);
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
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const bool packed = packable_tree(tree) &&
                      binned.bin_indices.size() >= n_rows * binned.n_features;
  if (!packed) {
    over_rows(rows.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = leaf_index(tree, binned, rows[i]);
    });
    return;
  }
  const PackedTree t = pack_plain_tree(tree, binned.n_features);
  over_rows(rows.size(), [&](std::size_t begin, std::size_t end) {
    packed_leaf_ids(t, binned.bin_indices.data(), n_rows, rows.data() + begin, end - begin,
                    out.data() + begin);
  });
}

}  // namespace varnolt
