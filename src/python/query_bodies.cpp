// query_bodies.cpp: the bodies of the model queries (tree counts and shapes, task, classes, split
// and lookup statistics, histories, tree weights) and of the post-fit edits.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "objects.hpp"

#include "tree/model_queries.hpp"

namespace varnolt::py {

namespace {

// Each item goes into the tuple with PyTuple_SET_ITEM, which takes over the new reference that
// release() hands it; the tuple itself stays in a PyRef until it is returned, so it is released if
// a later conversion fails.
PyRef int_tuple(std::initializer_list<uint64_t> values) {
  PyRef tuple = PyRef::steal(check(PyTuple_New(static_cast<Py_ssize_t>(values.size()))));
  Py_ssize_t i = 0;
  for (const uint64_t v : values) PyTuple_SET_ITEM(tuple.get(), i++, py_int(v).release());
  return tuple;
}

// The five counts become a 5-tuple in the same order as the array, for both split_op_counts and
// lookup_op_counts.
PyRef int_tuple(const std::array<uint64_t, 5>& v) {
  return int_tuple({v[0], v[1], v[2], v[3], v[4]});
}

// Converts the sequence at position i to 32-bit integers; a conversion error is reported under
// that argument's bound name.
std::vector<uint32_t> u32_list(const BoundArgs& args, std::size_t i) {
  return convert_argument(args.name(i), [&] { return to_list<uint32_t>(args.get(i), to_u32); });
}

// Positions of add_leaf_corrections' arguments in binding order.
enum CorrectionArg : std::size_t { kTreeIdx, kNodeIdx, kDelta };

}  // namespace

// ---- Queries: no trained model needed, nothing changed -----------------------------------------

PyRef model_n_trees(ModelObject& self) { return py_int(self.model.trees.size()); }

PyRef model_n_classes(ModelObject& self) { return py_int(self.model.n_classes); }

PyRef model_task_name(ModelObject& self) { return py_str(self.model.task); }

// One 2-tuple per tree, taken from the pair tree_shapes gives for that tree; the list slots are
// filled by stolen references, as in int_tuple.
PyRef model_tree_info(ModelObject& self) {
  const auto shapes = tree_shapes(self.model);
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(shapes.size()))));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    int_tuple({shapes[i].first, shapes[i].second}).release());
  }
  return list;
}

PyRef model_tree_weights(ModelObject& self) { return py_list(self.model.dart_tree_weights); }

PyRef model_best_tree_count(ModelObject& self) { return py_int(self.model.best_round); }

PyRef model_val_loss_history(ModelObject& self) { return py_list(self.model.val_losses); }

PyRef model_split_op_counts(ModelObject& self) {
  return int_tuple(split_op_counts(self.model));
}

PyRef model_lookup_op_counts(ModelObject& self) {
  return int_tuple(lookup_op_counts(self.model));
}

PyRef model_feature_split_counts(ModelObject& self) {
  return py_list(feature_split_counts(self.model));
}

// ---- Edits: the model is held exclusively ------------------------------------------------------

PyRef model_set_tree_weights(ModelObject& self, const BoundArgs& args) {
  // The weights are read from the only bound argument; the call returns a new reference to None,
  // which borrow() adds.
  set_tree_weights(self.model, args.f64_list(0));
  return PyRef::borrow(Py_None);
}

// All three lists are converted before add_leaf_corrections runs, so a bad argument raises while
// the model is still unchanged.
PyRef model_add_leaf_corrections(ModelObject& self, const BoundArgs& args) {
  const std::vector<uint32_t> tree_idx = u32_list(args, kTreeIdx);
  const std::vector<uint32_t> node_idx = u32_list(args, kNodeIdx);
  const std::vector<double> delta = args.f64_list(kDelta);
  add_leaf_corrections(self.model, tree_idx, node_idx, delta);
  return PyRef::borrow(Py_None);
}

PyRef model_set_soft_predict_bandwidth(ModelObject& self, const BoundArgs& args) {
  set_soft_predict_bandwidth(self.model, args.f64(0));
  return PyRef::borrow(Py_None);
}

}  // namespace varnolt::py
