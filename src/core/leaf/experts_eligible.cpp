// experts_eligible.cpp: the settings gate of the leaf experts.
#include "leaf/experts_eligible.hpp"

namespace varnolt {

bool experts_eligible(const VarnoltModel& model, const std::vector<bool>& is_categorical) {
  if (!model.expert_leaf_admission) return false;
  if (model.task != "binary" && model.task != "regression") return false;
  if (model.prob_avg || model.honest || model.leaf_linear || model.leaf_quadratic || model.ramp) {
    return false;
  }
  if (model.leaf_correction != 0 || model.cat_lookup_smooth > 0.0) return false;
  if (model.n_trees_per_round != 1) return false;
  for (bool categorical : is_categorical) {
    if (!categorical) return true;  // experts need a numeric feature to put slopes on
  }
  return false;
}

}  // namespace varnolt
