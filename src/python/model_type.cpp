// model_type.cpp: the `VarnoltModel` class: its constructor (the 147 options), method table, entry
// wrappers and deallocation.
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "objects.hpp"
#include "options/construction.hpp"
#include "options/field_table.hpp"

namespace varnolt::py {

namespace {

// ---- Constructor -------------------------------------------------------------------------------

const ParamSpec& constructor_spec() {
  // Built once, on the first call, as a function-local static. Names are listed in parameter order
  // p, and kOptionFieldIndex maps each position to its entry in kModelFields. The 0 means no
  // option is required, as the counts of the method specs below show.
  static const ParamSpec spec = [] {
    std::vector<const char*> names;
    for (std::size_t p = 0; p < kOptionCount; ++p) {
      names.push_back(kModelFields[kOptionFieldIndex[p]].name.data());  // literals: terminated
    }
    // None is a value here, not absence: only `seed` accepts it.
    return ParamSpec("VarnoltModel.__new__()", std::move(names), 0, false);
  }();
  return spec;
}

// One overload per field type. The generic lambda in model_new picks the overload through the C++
// type of the field it is visiting.
void convert_option(OptionType, PyObject* value, double& out) { out = to_f64(value); }
void convert_option(OptionType type, PyObject* value, uint64_t& out) {
  // Only the Seed option turns None into 0. A None passed to any other uint64 option goes to
  // to_u64 like any other value.
  out = type == OptionType::Seed && value == Py_None ? 0 : to_u64(value);
}
void convert_option(OptionType, PyObject* value, uint8_t& out) { out = to_u8(value); }
void convert_option(OptionType, PyObject* value, bool& out) { out = to_bool(value); }
void convert_option(OptionType, PyObject* value, std::string& out) { out = to_str(value); }
// Each element is converted by the given function, so the first bad element ends the conversion of
// the whole list.
void convert_option(OptionType, PyObject* value, FloatList& out) {
  out = to_list<double>(value, to_f64);
}
// The same rules as extract_cat_features; the argument name is added once, by the caller.
void convert_option(OptionType, PyObject* value, BoolList& out) {
  out = to_list<bool>(value, to_bool);
}
void convert_option(OptionType, PyObject* value, Int8List& out) {
  out = to_list<int8_t>(value, to_i8);
}
void convert_option(OptionType, PyObject* value, UInt32List& out) {
  out = to_list<uint32_t>(value, to_u32);
}

// Converts every given option in parameter order (the first failure, so the lowest-numbered bad
// argument, ends the call), applies the construction rules and only then creates the instance.
PyObject* model_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  // Binding, conversion and the construction rules all run before adopt_model, so any throw ends
  // the call before an instance is allocated.
  return guarded([&] {
    // Positional and keyword arguments are matched against the option names. Any option not given
    // is left null in the bound set.
    const BoundArgs bound = bind_tuple_dict(constructor_spec(), args, kwargs);
    // A default-constructed record, so every option that is not passed keeps its default value.
    VarnoltModel record;
    for_each_option(record, [&](const FieldInfo& info, auto& field) {
      PyObject* value = bound.get(static_cast<std::size_t>(info.param));
      if (value == nullptr) return;  // absent: the record already holds the default
      // The option's name is attached to any conversion failure here, so the converters themselves
      // never name it.
      convert_argument(info.name.data(),
                       [&] { convert_option(info.option_type, value, field); });
    });
    // Runs after every option is converted, so the rules see the complete set of options, whatever
    // order the options were passed in.
    apply_construction_rules(record);
    // cls may be a subclass, because the class allows subclassing. release hands the new reference
    // to the interpreter as the return value.
    return adopt_model(cls, std::move(record)).release();
  });
}

void model_dealloc(PyObject* self) {
  // The three members were built by placement new in adopt_model, so they are destroyed explicitly
  // here. tp_free only releases the memory.
  auto* obj = reinterpret_cast<ModelObject*>(self);
  obj->model.~VarnoltModel();
  obj->borrow.~BorrowFlag();
  obj->prepared.~shared_ptr();
  // The type is read before tp_free, because self's memory is gone afterwards.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their class
}

// ---- Entry wrappers ----------------------------------------------------------------------------

enum class Borrow { Shared, Exclusive };

using ArgsBody = PyRef (*)(ModelObject&, const BoundArgs&);
using NoArgsBody = PyRef (*)(ModelObject&);

// Bind, check the receiver, take the borrow, run the body; the borrow is released after the body
// returned (with the interpreter lock held), on success and failure alike.
template <ArgsBody body, Borrow borrow, const ParamSpec& spec>
PyObject* args_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) noexcept {
  // Arguments are bound before the receiver is checked, so a call with both bad arguments and a
  // wrong receiver reports the argument error.
  return guarded([&] {
    const BoundArgs bound = bind_fastcall(spec, args, nargsf, kwnames);
    ModelObject& model = downcast_model(self);
    // The borrow kind is fixed per method at compile time, so each entry contains only one of the
    // two branches.
    if constexpr (borrow == Borrow::Exclusive) {
      // Fails with RuntimeError "Already borrowed" if any shared or exclusive borrow is already
      // held. It never waits.
      ExclusiveBorrow hold(model.borrow);
      // The cached walkers are dropped before the body runs, so neither this call nor later
      // readers can walk trees the body may have changed. This happens even if the body then
      // fails.
      model.prepared.reset();
      // The result is released while the borrow is still held. The borrow's destructor runs when
      // the scope ends, after the body has returned.
      return body(model, bound).release();
    } else {
      // Several shared calls may hold the flag at once. Only an exclusive holder, which sets the
      // flag to -1, makes this fail.
      SharedBorrow hold(model.borrow);
      return body(model, bound).release();
    }
  });
}

// Entries for methods without arguments always borrow shared. The unused second parameter is the
// argument slot that METH_NOARGS calls receive.
template <NoArgsBody body>
PyObject* no_args_entry(PyObject* self, PyObject*) noexcept {
  return guarded([&] {
    ModelObject& model = downcast_model(self);
    SharedBorrow hold(model.borrow);
    return body(model).release();
  });
}

// The last number is how many leading parameters are required, matching the docstrings in
// kMethods. Here x, y and n_rounds are required, and the five others default to None.
const ParamSpec kFit("VarnoltModel.fit()",
                     {"x", "y", "n_rounds", "eval_x", "eval_y", "init_score", "eval_init_score",
                      "sample_weight"},
                     3);
const ParamSpec kFitBinned("VarnoltModel.fit_binned()",
                           {"dataset", "n_rounds", "init_score", "sample_weight"}, 2);
// Only x is required, and init_score defaults to None.
const ParamSpec kPredict("VarnoltModel.predict()", {"x", "init_score"}, 1);
const ParamSpec kSetSoftPredictBandwidth("VarnoltModel.set_soft_predict_bandwidth()", {"bw"}, 1);
const ParamSpec kPredictPruned("VarnoltModel.predict_pruned()", {"x", "tau"}, 2);
const ParamSpec kPredictWithTreeMask("VarnoltModel.predict_with_tree_mask()", {"x", "mask"}, 2);
const ParamSpec kSetTreeWeights("VarnoltModel.set_tree_weights()", {"weights"}, 1);
const ParamSpec kSaveModel("VarnoltModel.save_model()", {"path"}, 1);
const ParamSpec kLoadModel("VarnoltModel.load_model()", {"path"}, 1);
const ParamSpec kAddLeafCorrections("VarnoltModel.add_leaf_corrections()",
                                    {"tree_idx", "node_idx", "delta"}, 3);
const ParamSpec kLeafIndices("VarnoltModel.leaf_indices()", {"x"}, 1);
// x and n_trees are required. init_score may be left out.
const ParamSpec kPredictTruncated("VarnoltModel.predict_truncated()",
                                  {"x", "n_trees", "init_score"}, 2);
const ParamSpec kPredictCheckpoints("VarnoltModel.predict_checkpoints()",
                                    {"x", "checkpoints", "init_score"}, 2);

// Static: no receiver and no borrow (the instance, when called through one, is ignored).
PyObject* load_model_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) noexcept {
  // Binding is the only check done here. There is no receiver to verify and no borrow to take,
  // because the body builds a new instance.
  return guarded([&] {
    const BoundArgs bound = bind_fastcall(kLoadModel, args, nargsf, kwnames);
    return model_load_model(bound).release();
  });
}

// The fastcall entry signatures differ from PyCFunction, so the pointer is cast through a generic
// function pointer. The METH_ flags in each table entry tell the interpreter the real signature to
// call it with.
template <auto entry>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// Every method with arguments uses the vectorcall convention, with keyword names passed
// separately.
constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with a "name($self, ...)\n--\n\n" line, which the interpreter exposes as
// the text signature. Methods that change the model, such as fit, set_tree_weights and
// add_leaf_corrections, borrow exclusively, and readers borrow shared.
PyMethodDef kMethods[] = {
    {"fit", as_cfunction<args_entry<model_fit, Borrow::Exclusive, kFit>>(), kArgs,
     "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, "
     "eval_init_score=None, sample_weight=None)\n--\n\n"},
    {"fit_binned", as_cfunction<args_entry<model_fit_binned, Borrow::Exclusive, kFitBinned>>(),
     kArgs, "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)\n--\n\n"},
    {"predict", as_cfunction<args_entry<model_predict, Borrow::Shared, kPredict>>(), kArgs,
     "predict($self, x, init_score=None)\n--\n\n"},
    {"set_soft_predict_bandwidth",
     as_cfunction<args_entry<model_set_soft_predict_bandwidth, Borrow::Exclusive,
                             kSetSoftPredictBandwidth>>(),
     kArgs,
     "set_soft_predict_bandwidth($self, bw)\n--\n\n"
     "Post-fit setter for soft_predict_bandwidth \u2014 enables auto-bandwidth SRP:\n"
     "train once (fast), then sweep bandwidths on val data and pick the best."},
    {"predict_pruned",
     as_cfunction<args_entry<model_predict_pruned, Borrow::Shared, kPredictPruned>>(), kArgs,
     "predict_pruned($self, x, tau)\n--\n\n"
     "PRM \u2014 Posterior Refinement Marginalization predict (confidence-aware pruning).\n"
     "tau = 0 is the standard predict; tau > 0 shrinks deep, low-confidence\n"
     "refinements toward the values of their ancestors.\n"
     "Returns a flat list of length n_rows, or n_rows*n_classes for multiclass."},
    {"predict_with_tree_mask",
     as_cfunction<args_entry<model_predict_with_tree_mask, Borrow::Shared,
                             kPredictWithTreeMask>>(),
     kArgs,
     "predict_with_tree_mask($self, x, mask)\n--\n\n"
     "Predict with a per-tree 0/1 mask (1 = use the tree, 0 = skip it).\n"
     "Meant for test-time dropout ensembles: average the predictions of several\n"
     "random masks.\n"
     "Returns a flat list of length n_rows, or n_rows*n_classes for multiclass."},
    {"tree_info", as_cfunction<no_args_entry<model_tree_info>>(), METH_NOARGS,
     "tree_info($self)\n--\n\n"},
    {"tree_weights", as_cfunction<no_args_entry<model_tree_weights>>(), METH_NOARGS,
     "tree_weights($self)\n--\n\n"
     "Return per-tree weights. Empty means every tree has weight 1.0."},
    {"set_tree_weights",
     as_cfunction<args_entry<model_set_tree_weights, Borrow::Exclusive, kSetTreeWeights>>(),
     kArgs,
     "set_tree_weights($self, weights)\n--\n\n"
     "Set per-tree weights used by predict() and predict_truncated().\n\n"
     "Post-fit only: lets validation code on the Python side fold a guarded path\n"
     "ensemble back into the single-pass model without changing any tree."},
    {"task_name", as_cfunction<no_args_entry<model_task_name>>(), METH_NOARGS,
     "task_name($self)\n--\n\n"},
    {"n_classes", as_cfunction<no_args_entry<model_n_classes>>(), METH_NOARGS,
     "n_classes($self)\n--\n\n"},
    {"split_op_counts", as_cfunction<no_args_entry<model_split_op_counts>>(), METH_NOARGS,
     "split_op_counts($self)\n--\n\n"},
    {"save_model", as_cfunction<args_entry<model_save_model, Borrow::Shared, kSaveModel>>(),
     kArgs, "save_model($self, path)\n--\n\n"},
    {"load_model", as_cfunction<load_model_entry>(), kArgs | METH_STATIC,
     "load_model(path)\n--\n\n"},
    {"lookup_op_counts", as_cfunction<no_args_entry<model_lookup_op_counts>>(), METH_NOARGS,
     "lookup_op_counts($self)\n--\n\n"},
    {"val_loss_history", as_cfunction<no_args_entry<model_val_loss_history>>(), METH_NOARGS,
     "val_loss_history($self)\n--\n\n"
     "PASA: validation-loss history recorded during training (one entry per\n"
     "early-stopping round). Empty if no eval set was provided during fit()."},
    {"best_tree_count", as_cfunction<no_args_entry<model_best_tree_count>>(), METH_NOARGS,
     "best_tree_count($self)\n--\n\n"
     "PASA: index into `self.trees` corresponding to the best validation\n"
     "score (argmin of val_losses). Used by Python-side plateau averaging\n"
     "to construct the plateau range around the argmin."},
    {"add_leaf_corrections",
     as_cfunction<args_entry<model_add_leaf_corrections, Borrow::Exclusive,
                             kAddLeafCorrections>>(),
     kArgs,
     "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
     "Per-sample leaf ids (leaf_indices) come as a flat row-major list of\n"
     "length n_rows * n_trees; the Python side uses them for leaf-fingerprint\n"
     "nearest-neighbour lookups.\n"
     "\n"
     "This is the deployment hook for what those lookups learn: per-leaf\n"
     "corrections are added in place, so the refined model stays one native\n"
     "model. Entries are (tree_idx, node_idx, delta) triplets, and node_idx\n"
     "must be a leaf.\n"
     "Works for regression, binary and multiclass. Multiclass per-class trees\n"
     "are laid out round-major, class-minor, so tree t serves class\n"
     "t % n_classes."},
    {"leaf_indices", as_cfunction<args_entry<model_leaf_indices, Borrow::Shared, kLeafIndices>>(),
     kArgs, "leaf_indices($self, x)\n--\n\n"},
    {"predict_truncated",
     as_cfunction<args_entry<model_predict_truncated, Borrow::Shared, kPredictTruncated>>(),
     kArgs,
     "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
     "Predict using only the first `n_trees` trees of the ensemble.\n"
     "For multiclass, n_trees should be a multiple of\n"
     "n_classes * multiclass_trees_per_class_round().\n"
     "Returns raw logits for binary/multiclass, raw values for regression."},
    {"n_trees", as_cfunction<no_args_entry<model_n_trees>>(), METH_NOARGS,
     "n_trees($self)\n--\n\n"
     "Cheap tree count (avoids marshaling full tree_info per predict call)."},
    {"feature_split_counts", as_cfunction<no_args_entry<model_feature_split_counts>>(),
     METH_NOARGS,
     "feature_split_counts($self)\n--\n\n"
     "Per-feature split usage counts across all trees (consensus-guided boosting:\n"
     "fold-model usage maps distill which structural choices replicate across\n"
     "resampled worlds; the real fit consumes them as feature_gain_prior)."},
    {"predict_checkpoints",
     as_cfunction<args_entry<model_predict_checkpoints, Borrow::Shared, kPredictCheckpoints>>(),
     kArgs,
     "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
     "All-checkpoints prediction in one pass: the matrix is binned once and each\n"
     "row's trees are walked once, recording the margin at every checkpoint.\n"
     "Replaces several predict_truncated() calls. Not for multiclass.\n"
     "Returns a flat list of length n_checkpoints * n_rows, checkpoint-major\n"
     "(every row of the first checkpoint, then every row of the next)."},
    {nullptr, nullptr, 0, nullptr},
};

// Keeps the count in step with the table. Adding or removing a method without updating this number
// fails the build.
static_assert(std::size(kMethods) == 24, "23 methods and the sentinel");

}  // namespace

PyTypeObject* model_type() {
  // Created once per process under the interpreter lock; never freed.
  static PyTypeObject* type = nullptr;
  // type is assigned only after creation succeeds. A failed attempt leaves it null, so a later
  // call tries again.
  if (type != nullptr) return type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(model_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
      {Py_tp_doc, const_cast<char*>(model_text_signature().c_str())},
      {Py_tp_methods, kMethods},
      {0, nullptr},
  };
  // The part of the name before the last dot becomes the class's __module__ and the rest its
  // __name__. The basic size reserves room for the three members after the object header.
  PyType_Spec spec = {"builtins.VarnoltModel", static_cast<int>(sizeof(ModelObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  // check throws on a null result, so type is never set to a failed creation.
  type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
  return type;
}

}  // namespace varnolt::py
