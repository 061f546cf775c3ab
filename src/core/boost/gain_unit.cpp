// gain_unit.cpp: whether a fit reads the gain unit.
#include "boost/gain_unit.hpp"

#include "split/split_gain.hpp"

namespace varnolt {

bool gain_unit_read(const VarnoltModel& model, const BinnedData& binned) {
  // The option tests cost nothing and run before the scans of the data; the shrinkage test is
  // written negated so that a NaN strength counts as set, as a positive one does.
  if (model.gain_penalty > 0.0 || model.split_pessimism > 0.0 ||
      model.cat_audit_strength > 0.0 || model.split_contrast_penalty > 0.0 || model.leaf_eb ||
      model.lookahead_alpha > 0.0 || model.interval_splits || model.leaf_var_shrink > 0.0 ||
      !(model.hierarchical_shrinkage <= 0.0) || model.grow_policy == "adaptive" ||
      model.expert_leaf_admission || model.adaptive_leaf_experts ||
      model.adaptive_cat_lookup_smooth || model.leaf_mad_clip > 0.0 ||
      model.leaf_adaptive_blend_kappa > 0.0) {
    return true;
  }
  if (any_missing_rows(binned)) return true;
  // One categorical column is enough, and an empty flag list falls through to false.
  for (const bool c : binned.is_categorical) {
    if (c) return true;
  }
  return false;
}

}  // namespace varnolt
