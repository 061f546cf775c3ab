// level_walk.hpp: threshold trees laid out level by level (LevelTree) and their vector walks:
// rows gather their values while the levels' tests come from registers (AVX-512), and an oblivious
// tree's rows compare whole vectors of one column per level (AVX-512 or AVX2).
#pragma once

#include <cstddef>

#include "tree/threshold_tree.hpp"

namespace varnolt {

// The level form of a threshold tree: empty (depth 0) when the tree is deeper than
// kMaxLevelDepth, is a single leaf, or holds a node that reads a code or a subset mask.
LevelTree level_tree(const ThresholdTree& t);

// Leaf values of the first rows of `count` by the level form's vector walk, as far as the processor
// (within `isa`) has one: returns how many rows it did (whole groups from the first), 0 when none.
std::size_t level_values(const LevelTree& t, const ThresholdRows& rows, std::size_t count,
                         double* out, WalkIsa isa);

}  // namespace varnolt
