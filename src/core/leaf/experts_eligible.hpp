// experts_eligible.hpp: whether a model's settings allow leaf experts at all (the single-output
// loop asks at set-up and when it splits a tree's rows; the expert fit asks before it starts).
#pragma once

#include <vector>

#include "options/model.hpp"

namespace varnolt {

// True only with `expert_leaf_admission` on, task "binary" or "regression", none of the other leaf
// models or averaging (`prob_avg`, `honest`, `leaf_linear`, `leaf_quadratic`, `ramp`,
// `leaf_correction` != 0, `cat_lookup_smooth` > 0), exactly one tree per round, and at least one
// numeric feature in a non-empty categorical mask.
bool experts_eligible(const VarnoltModel& model, const std::vector<bool>& is_categorical);

}  // namespace varnolt
