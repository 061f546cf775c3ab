// experts_eligible.cpp: the settings gate of the leaf experts.
#include "leaf/experts_eligible.hpp"

#include "leaf/monotone_order.hpp"

namespace varnolt {

bool experts_eligible(const VarnoltModel& model, const std::vector<bool>& is_categorical) {
  if (!model.expert_leaf_admission) return false;
  if (model.task != "binary" && model.task != "regression") return false;
  if (model.prob_avg || model.honest || model.leaf_linear || model.leaf_quadratic || model.ramp) {
    return false;
  }
  if (model.leaf_correction != 0 || model.cat_lookup_smooth > 0.0) return false;
  if (model.n_trees_per_round != 1) return false;
  // Experts need a numeric feature to put slopes on, and never put one on a constrained feature.
  for (std::size_t f = 0; f < is_categorical.size(); ++f) {
    if (!is_categorical[f] && monotone_sign(model.monotone_constraints, f) == 0) return true;
  }
  return false;
}

}  // namespace varnolt
