// gain_unit.hpp: whether a fit's split rules and leaf steps read the gain unit of its binned
// matrix (BinnedData::gain_unit, the loss's dispersion at a round's gradients).
#pragma once

#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// True when some rule the fit runs weighs a strength or a tolerance in the gain unit: a feature
// with missing rows (the missing-value penalty), a categorical feature (the category orders'
// noise), or an option whose strength acts in the loss's units (`gain_penalty`,
// `split_pessimism`, `cat_audit_strength`, `split_contrast_penalty`, `leaf_eb`,
// `lookahead_alpha`, `interval_splits`, `leaf_var_shrink`, `hierarchical_shrinkage`, the
// "adaptive" policy, the leaf experts' admission and lookup audit, adaptive lookup smoothing,
// the robust spread of `leaf_mad_clip` and `leaf_adaptive_blend_kappa`).
// The loops measure the dispersion only then: a fit without any keeps the unit 1 and its cost.
bool gain_unit_read(const VarnoltModel& model, const BinnedData& binned);

}  // namespace varnolt
