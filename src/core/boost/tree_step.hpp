// tree_step.hpp: the tree step of a boosting round: row and column samples, row splits, the
// grower chosen by `grow_policy`, then each tree through the leaf chain into the margins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "boost/fold_ordered.hpp"
#include "boost/round_setup.hpp"
#include "data/binned_data.hpp"
#include "grow/depthwise.hpp"
#include "grow/honest.hpp"
#include "grow/leafwise.hpp"
#include "grow/oblivious.hpp"
#include "options/model.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// The lookup smoothing the growers use for their own lookup leaves: none while adaptive leaf
// experts fit lookups per leaf themselves.
inline double grower_lookup_smooth(const VarnoltModel& model) {
  return model.adaptive_leaf_experts ? 0.0 : model.cat_lookup_smooth;
}

// Whether the look-ahead scores children with the leaf models the chain will fit.
inline bool grower_leaf_models(const VarnoltModel& model) {
  return model.adaptive_leaf_experts || model.leaf_linear || model.cat_lookup_smooth > 0.0;
}

// The categorical-pair settings the loops hand to the growers (off for main-effect trees).
CatPairConfig cat_pair_config(const VarnoltModel& model, bool main_effect_tree);

// Settings of a best-first or oblivious tree as both loops read them from the model (main-effect
// trees are always depth-wise, so the option values hold); the loops differ in lambda, the depth
// and the variance shrink.
LeafwiseSettings leafwise_settings(const VarnoltModel& model, double lambda, std::size_t max_depth,
                                   uint64_t leaf_budget, uint64_t seed,
                                   std::span<const int8_t> monotone, double leaf_var_shrink);
ObliviousSettings oblivious_settings(const VarnoltModel& model, double lambda,
                                     std::size_t max_depth, uint64_t seed, double leaf_var_shrink);

// Depth-wise settings of a loop tree (lambda, depth, seed and extra trees in force); arbitration
// rows and the root feature are the caller's. A main-effect tree splits without oblique or
// categorical-pair splits.
DepthwiseSettings loop_depthwise_settings(const VarnoltModel& model, double lambda,
                                          std::size_t depth, uint64_t seed,
                                          std::span<const int8_t> monotone, bool extra_trees,
                                          bool adaptive, bool main_effect_tree);
// Settings of the honest grower of a loop tree with complement mode `mode`.
HonestSettings loop_honest_settings(const VarnoltModel& model, double lambda, std::size_t depth,
                                    uint64_t seed, std::span<const int8_t> monotone,
                                    bool extra_trees, uint8_t mode);

// Grows the round's `round_tree_count` trees and hands each one, after the leaf chain, to
// add_finished_tree (in growing order). Draws from `run.rng` in the fixed order: pre-drawn row
// lists, then per tree its rows, column mask, row split, bootstrap weights and tree seed.
void run_tree_step(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in);

// The grower a serial tree reaches.
enum class GrowerChoice : uint8_t { kDepthwise, kHonest, kLeafwise, kOblivious };

// Dispatch by the policy in force (exact string compare): "leafwise"/"trunk1_balanced" to the
// best-first grower, "oblivious" to the oblivious grower, anything else to the honest grower when
// the policy is exactly "depthwise", the complement mode is not 0, honest or audit rows were drawn,
// estimation rows exist and extra trees are off; otherwise to the depth-wise grower.
GrowerChoice choose_grower(const std::string& policy, uint8_t complement_mode,
                           bool honest_or_audit, bool have_estimation_rows, bool extra_trees);

}  // namespace varnolt
