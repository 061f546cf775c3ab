// column_sampling.hpp: which features each tree may split on (column fraction, feature views,
// diversity-weighted draws), the per-feature usage record those draws read, and the number of
// trees of one boosting round.
#pragma once

#include <cstdint>
#include <vector>

#include "options/model.hpp"
#include "platform/rng.hpp"

namespace varnolt {

// One flag per feature of the binned matrix; true: the tree may split on the feature.
using FeatureMask = std::vector<bool>;

// Features kept of a list of m for a fraction below 1 (or NaN): fraction * m converted with
// saturation, then raised to 1 and lowered to m.
uint64_t kept_feature_count(double fraction, uint64_t m);

// Trees of one round (at least 1): `n_trees_per_round`, or with cyclic features the features per
// round plus the revisit trees.
uint64_t trees_per_round(const VarnoltModel& model, uint64_t n_features);

// Trees a round adds at the least ("multiclass": that many a class): trees_per_round, but one for
// a mixing round (it may keep as few) and the first pass of a cyclic round with revisits.
uint64_t least_round_trees(const VarnoltModel& model, uint64_t n_features);
// Trees a fit adds at the least: its rounds (under early stopping at least its patience) x
// least_round_trees x classes ("multiclass"), saturated at 2^64 - 1.
uint64_t least_fit_trees(const VarnoltModel& model, uint64_t n_rounds, uint64_t n_features,
                         uint64_t n_classes, bool early_stopping);
// The count a refusal for the memory of a fit's trees names, and its value: n_trees_per_round,
// or n_rounds when a round holds one tree.
const char* memory_count_option(const VarnoltModel& model);
uint64_t memory_count_value(const VarnoltModel& model, uint64_t n_rounds);

// The tree's feature mask. With feature views (one group per feature, largest group G >= 1, a
// shared group 0 and a non-empty chosen view) tree `tree` of round `round` sees the shared features
// and view ((max(n_trees_per_round, 1) * round + tree) mod G) + 1, at least one of each; otherwise
// draw_weighted_features.
FeatureMask sample_tree_columns(const VarnoltModel& model, Rng& rng, uint64_t n_features,
                                uint64_t round, uint64_t tree);

// `colsample_bytree` of all features: uniform (one shuffle), or with `diversity_penalty` > 0 and a
// usage record of the right length, without replacement with weights exp(-p * usage / max usage)
// (Gumbel keys, one uniform float per feature). c >= 1 without penalty: all features, no draw.
FeatureMask draw_weighted_features(const VarnoltModel& model, Rng& rng, uint64_t n_features);

// Rebuilds `feature_usage_ema` from every tree's split features: tree t of T adds
// (1 - d) * d^(T-1-t) once per feature it splits on. Does nothing unless `diversity_penalty` > 0.
void update_feature_usage_ema(VarnoltModel& model, uint64_t n_features);

}  // namespace varnolt
