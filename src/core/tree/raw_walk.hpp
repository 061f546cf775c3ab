// raw_walk.hpp: the per-node routing step of raw rows, shared by the raw walkers, the leaf-value
// evaluations (soft and pruned) and per-row leaf ids. Internal to the tree folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "data/binned_data.hpp"
#include "platform/failure.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

enum class RawStep : uint8_t { kLeft, kRight, kBlend };

// Route a raw row at internal node i (not a leaf). `margin` is null for walkers without a margin;
// such walkers never see margin nodes. kBlend: an unseen category or a pair miss in a tree without
// recorded unseen sides (a tree that records them sends such a row to its recorded side).
RawStep raw_step(const DecisionTree& tree, uint32_t i, const BinnedData& binned,
                 std::span<const double> row, const double* margin);

// Category code of raw value v at a categorical subset node on feature f, or -1 when unmatched.
// Categorical features match their levels as raw_level_code does (exactly, as their coded rows,
// in every matrix that codes unseen levels); numeric features (interval splits) take the value's
// numeric bin code, as their coded rows do.
int32_t raw_subset_code(const BinnedData& binned, uint32_t f, double v);

// The chosen child, checked: a child not greater than its node or past the tree ends the walk as an
// internal failure, so every walk is bounded.
inline uint32_t checked_child(const DecisionTree& tree, uint32_t i, bool left) {
  const uint32_t c = left ? tree.left_children[i] : tree.right_children[i];
  if (c <= i || c >= tree.split_features.size()) {
    internal_failure("node " + std::to_string(i) + " has child " + std::to_string(c) +
                     ", not inside (" + std::to_string(i) + ", " +
                     std::to_string(tree.split_features.size()) + ")");
  }
  return c;
}

}  // namespace varnolt
