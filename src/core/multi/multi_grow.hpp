// multi_grow.hpp: the growers of trees whose structure serves all K classes at once: depth-wise
// (node by node, the node search or the randomised one) and oblivious (one shared split per
// level). Both return ordinary DecisionTree records whose values are class 0's provisional Newton
// values, with class-summed node_h_sum and node_count; the multiclass loop sets every class's leaf
// values itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "multi/newton_algebra.hpp"
#include "split/split_candidate.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct MultiGrowSettings {
  double lambda = 1.0;
  double gamma = 0.0;
  std::size_t max_depth = 6;  // a node splits only while its depth is below it
  double min_child_weight = 1.0;
  double colsample_bylevel = 1.0;  // depth-wise only: < 1 samples features per node
  uint64_t seed = 0;
  double random_strength = 0.0;  // depth-wise only
  double cat_smooth = 0.0;       // depth-wise only
  double gain_penalty = 0.0;
  bool extra_trees = false;  // depth-wise: randomised search unless coupled; oblivious: one
                             // hashed boundary per numeric feature
  bool coupled = false;      // full-hessian form (K >= 3 and every probability)
  CatPairConfig cat_pair;
  bool adaptive = false;  // depth-wise only: the pessimism penalty of the adaptive policy
};

// Depth-first, left subtree first. feature_mask needs n_features entries; rows must lie in the
// matrix; prob may be empty or must hold K x n values. When row_leaf is given it receives, per
// row of the matrix, the leaf the row ends in (-1 for rows not in `rows`).
void grow_tree_multi_output(DecisionTree& out, const MultiOutputData& data,
                            std::span<const uint32_t> rows, const std::vector<bool>& feature_mask,
                            const MultiGrowSettings& settings,
                            std::vector<int32_t>* row_leaf = nullptr);

// Level by level; every node of a level takes the level's split (empty nodes included), so s
// split levels give 2^(s+1) - 1 nodes.
void grow_tree_multi_output_oblivious(DecisionTree& out, const MultiOutputData& data,
                                      std::span<const uint32_t> rows,
                                      const std::vector<bool>& feature_mask,
                                      const MultiGrowSettings& settings);

// Class 0's Newton value of a row set with sums G, H and m rows, shrunk by lambda / sqrt(m); 0
// when it cannot be formed.
double provisional_node_value(double G0, double H0, std::size_t m, double lambda);

// The adaptive policy's penalty base P times the balance B of a split (the node becomes a leaf
// when it reaches the gain). c: candidate features; Hs, HLs, HRs: class-summed hessians.
double adaptive_split_penalty(const SplitCandidate& candidate, std::size_t depth,
                              std::size_t max_depth, std::size_t m, std::size_t c, double Hs,
                              double H_root, double HLs, double HRs);

}  // namespace varnolt
