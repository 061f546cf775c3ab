// learned_state.hpp: clearing the parts of a model's learned state that every fit rebuilds.
#pragma once

#include "encode/cat_fold_evidence.hpp"
#include "encode/ordered_ctr.hpp"
#include "options/model.hpp"

namespace varnolt {

// Interaction pairs are rebuilt by every fit from raw arrays; sumdiff pairs are never refilled.
inline void clear_interaction_state(VarnoltModel& model) {
  model.numeric_interaction_pairs.clear();
  model.numeric_interaction_edges.clear();
  model.categorical_interaction_pairs.clear();
  model.categorical_interaction_edges.clear();
  model.sumdiff_pairs.clear();
  model.sumdiff_edges.clear();
  model.feature_usage_ema.clear();
}

// The encoders clear their own learned state before fitting; the drivers clear it too, before
// they run, so that a refit of a loaded model never keeps tables whose columns its new trees did
// not see (prediction would append them).
inline void clear_encoding_state(VarnoltModel& model) {
  reset_ordered_ctr_state(model);
  reset_fold_evidence_state(model);
}

// Residual-evidence tables are rebuilt by every fit.
inline void clear_residual_evidence_state(VarnoltModel& model) {
  model.cfe_resid_tables.clear();
  model.cfe_resid_prior = 0.0;
}

}  // namespace varnolt
