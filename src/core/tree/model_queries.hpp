// model_queries.hpp: what the query methods report about a model's ensemble (tree shapes, split and
// lookup statistics, per-feature split usage) and the post-fit edits (tree weights, leaf
// corrections, soft-prediction bandwidth) with their argument checks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "options/model.hpp"

namespace varnolt {

// (leaves, internal nodes) per tree in stored order; margin nodes count as internal.
std::vector<std::pair<uint64_t, uint64_t>> tree_shapes(const VarnoltModel& model);

// (numeric, categorical on a categorical feature, categorical on a numeric feature, oblique,
// categorical pair) over every internal node; all zero for an untrained model.
std::array<uint64_t, 5> split_op_counts(const VarnoltModel& model);

// (one-feature, two-feature, three-feature, numeric lookup tables, total table entries).
std::array<uint64_t, 5> lookup_op_counts(const VarnoltModel& model);

// Splits per feature over max(n_features, 1) features; oblique nodes count both of their features,
// pair nodes their first, margin nodes nowhere.
std::vector<double> feature_split_counts(const VarnoltModel& model);

// Replaces `dart_tree_weights` as a whole; an empty list restores weight 1.0 for every tree.
// ValueError for a length other than the tree count or a weight that is not finite ("tree weights
// must be finite"; a weight of either sign is taken), or weights under which a margin may
// overflow while none could before (the OutputBound of output_bound.hpp, which the load check
// holds every file to): the largest start magnitude plus the sum over trees of |learning-rate
// factor| x max(|weight|, 1) x largest value magnitude is not finite ("weights make the trees'
// weighted leaf values sum to inf; predictions must stay finite"). The stored weights are
// unchanged then.
void set_tree_weights(VarnoltModel& model, std::vector<double> weights);

// Adds delta[i] to leaf node_idx[i] of tree tree_idx[i], in list order. ValueError for unequal
// lengths, a delta that is not finite, the first triplet naming no tree, no node or no leaf, the
// first delta that makes its leaf value not finite ("delta[1] makes leaf 3 of tree 0 inf; leaf
// values must stay finite"), or deltas under which a margin may overflow as set_tree_weights
// judges it ("delta makes ..."). A refused call applies nothing.
void add_leaf_corrections(VarnoltModel& model, std::span<const uint32_t> tree_idx,
                          std::span<const uint32_t> node_idx, std::span<const double> delta);

// Stores bw clamped to [0, 10]; a NaN is stored as 0 (off).
void set_soft_predict_bandwidth(VarnoltModel& model, double bw);

}  // namespace varnolt
