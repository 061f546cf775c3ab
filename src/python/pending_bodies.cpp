// pending_bodies.cpp: entries whose bodies have not been built yet. Each raises
// NotImplementedError naming itself; a body moves out of this file when it is built.
#include <string>

#include "bodies.hpp"
#include "errors.hpp"

namespace varnolt::py {

namespace {
[[noreturn]] void not_built(const char* entry) {
  raise(PyExc_NotImplementedError, std::string(entry) + " is not implemented yet");
}
}  // namespace

PyRef model_fit(ModelObject&, const BoundArgs&) { not_built("VarnoltModel.fit()"); }
PyRef model_fit_binned(ModelObject&, const BoundArgs&) { not_built("VarnoltModel.fit_binned()"); }
PyRef model_predict(ModelObject&, const BoundArgs&) { not_built("VarnoltModel.predict()"); }
PyRef model_set_soft_predict_bandwidth(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.set_soft_predict_bandwidth()");
}
PyRef model_predict_pruned(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.predict_pruned()");
}
PyRef model_predict_with_tree_mask(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.predict_with_tree_mask()");
}
PyRef model_set_tree_weights(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.set_tree_weights()");
}
PyRef model_add_leaf_corrections(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.add_leaf_corrections()");
}
PyRef model_leaf_indices(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.leaf_indices()");
}
PyRef model_predict_truncated(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.predict_truncated()");
}
PyRef model_predict_checkpoints(ModelObject&, const BoundArgs&) {
  not_built("VarnoltModel.predict_checkpoints()");
}

PyRef model_tree_info(ModelObject&) { not_built("VarnoltModel.tree_info()"); }
PyRef model_tree_weights(ModelObject&) { not_built("VarnoltModel.tree_weights()"); }
PyRef model_task_name(ModelObject&) { not_built("VarnoltModel.task_name()"); }
PyRef model_n_classes(ModelObject&) { not_built("VarnoltModel.n_classes()"); }
PyRef model_split_op_counts(ModelObject&) { not_built("VarnoltModel.split_op_counts()"); }
PyRef model_lookup_op_counts(ModelObject&) { not_built("VarnoltModel.lookup_op_counts()"); }
PyRef model_val_loss_history(ModelObject&) { not_built("VarnoltModel.val_loss_history()"); }
PyRef model_best_tree_count(ModelObject&) { not_built("VarnoltModel.best_tree_count()"); }
PyRef model_n_trees(ModelObject&) { not_built("VarnoltModel.n_trees()"); }
PyRef model_feature_split_counts(ModelObject&) {
  not_built("VarnoltModel.feature_split_counts()");
}

PyRef dataset_construct(PyTypeObject*, const BoundArgs&) { not_built("VarnoltDataset()"); }

}  // namespace varnolt::py
