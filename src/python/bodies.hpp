// bodies.hpp: the bodies behind the entries of the module's tables. The entry wrappers have
// already bound the arguments (in the order of the method's text signature; an optional argument
// given None is absent), checked the receiver and taken the borrow the method needs; a body
// converts its arguments, does the work and returns a new reference, throwing on failure.
#pragma once

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "objects.hpp"
#include "py_ref.hpp"

namespace varnolt::py {

// VarnoltModel methods with arguments (the model taken exclusively: fit, fit_binned,
// set_soft_predict_bandwidth, set_tree_weights, add_leaf_corrections; shared: the rest).
PyRef model_fit(ModelObject& self, const BoundArgs& args);
PyRef model_fit_binned(ModelObject& self, const BoundArgs& args);
PyRef model_predict(ModelObject& self, const BoundArgs& args);
PyRef model_set_soft_predict_bandwidth(ModelObject& self, const BoundArgs& args);
PyRef model_predict_pruned(ModelObject& self, const BoundArgs& args);
PyRef model_predict_with_tree_mask(ModelObject& self, const BoundArgs& args);
PyRef model_set_tree_weights(ModelObject& self, const BoundArgs& args);
PyRef model_save_model(ModelObject& self, const BoundArgs& args);
PyRef model_add_leaf_corrections(ModelObject& self, const BoundArgs& args);
PyRef model_leaf_indices(ModelObject& self, const BoundArgs& args);
PyRef model_predict_truncated(ModelObject& self, const BoundArgs& args);
PyRef model_predict_checkpoints(ModelObject& self, const BoundArgs& args);

// VarnoltModel methods without arguments (the model taken shared).
PyRef model_tree_info(ModelObject& self);
PyRef model_tree_weights(ModelObject& self);
PyRef model_task_name(ModelObject& self);
PyRef model_n_classes(ModelObject& self);
PyRef model_split_op_counts(ModelObject& self);
PyRef model_lookup_op_counts(ModelObject& self);
PyRef model_val_loss_history(ModelObject& self);
PyRef model_best_tree_count(ModelObject& self);
PyRef model_n_trees(ModelObject& self);
PyRef model_feature_split_counts(ModelObject& self);

// Static: no receiver, no borrow. Returns a new instance of model_type().
PyRef model_load_model(const BoundArgs& args);

// VarnoltDataset constructor: converts and checks the bound arguments, builds the record and
// returns adopt_dataset(cls, ...).
PyRef dataset_construct(PyTypeObject* cls, const BoundArgs& args);

// Module functions.
PyRef module_pcf_hash_keys(const BoundArgs& args);
PyRef module_pcf_posterior_apply(const BoundArgs& args);
PyRef module_pcf_posterior_oof_apply(const BoundArgs& args);

}  // namespace varnolt::py
