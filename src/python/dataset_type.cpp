// dataset_type.cpp: the `VarnoltDataset` class: constructor entry, read-only properties and
// deallocation.
#include <new>

#include "bodies.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "objects.hpp"

namespace varnolt::py {

namespace {

// The parameter names follow the order of the signature in kDatasetDoc. bind_tuple_dict matches
// positional and keyword arguments against them.
const ParamSpec kDatasetSpec("VarnoltDataset.__new__()",
                             {"x", "y", "cat_features", "num_bins", "max_cat_bins", "eval_x",
                              "eval_y", "split_pessimism"},
                             2);

// This is the type's tp_new. Binding and construction both run inside guarded, so any C++ failure
// sets a Python exception and returns null; release hands the new reference to the interpreter.
PyObject* dataset_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const BoundArgs bound = bind_tuple_dict(kDatasetSpec, args, kwargs);
    return dataset_construct(cls, bound).release();
  });
}

// The C++ members are destroyed in place because the object's storage comes from the type's
// allocator, not from new. The storage is then returned through tp_free.
void dataset_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatasetObject*>(self);
  obj->dataset.~DatasetRecord();
  obj->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Each instance of a type made by PyType_FromSpec holds a reference to that type, so the
  // reference is dropped only after tp_free no longer needs the type.
  Py_DECREF(type);
}

// Every property checks its receiver and reads the dataset shared.
template <class Read>
PyObject* read_property(PyObject* self, Read read) noexcept {
  return guarded([&] {
    // downcast_dataset rejects a receiver of the wrong type before the dataset is touched. The
    // shared borrow covers the whole read.
    DatasetObject& obj = downcast_dataset(self);
    SharedBorrow hold(obj.borrow);
    return read(obj.dataset).release();
  });
}

PyObject* get_n_rows(PyObject* self, void*) {
  return read_property(self, [](const DatasetRecord& d) { return py_int(d.n_rows); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return read_property(self, [](const DatasetRecord& d) { return py_int(d.bins.n_features); });
}
PyObject* get_n_features_raw(PyObject* self, void*) {
  return read_property(self, [](const DatasetRecord& d) { return py_int(d.n_features_raw); });
}
PyObject* get_has_eval(PyObject* self, void*) {
  return read_property(self, [](const DatasetRecord& d) { return py_bool(d.eval.has_value()); });
}

// Every entry has a null setter, which makes each property read-only. The all-null entry ends the
// table.
PyGetSetDef kGetters[] = {
    {"n_rows", get_n_rows, nullptr, "", nullptr},
    {"n_features", get_n_features, nullptr, "", nullptr},
    {"n_features_raw", get_n_features_raw, nullptr, "", nullptr},
    {"has_eval", get_has_eval, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "--" line after the signature lets the interpreter take the first line as the text signature
// rather than as docstring text.
const char kDatasetDoc[] =
    "VarnoltDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, "
    "eval_y=None, split_pessimism=0.0)\n--\n\n"
    "Reusable pre-binned training/eval matrix for HPO.\n\n"
    "Builds the expensive quantile and category bins once, so that many\n"
    "VarnoltModel configurations can train against identical bins. Made for the\n"
    "common case where derived columns are already materialised in the input\n"
    "matrix before training starts.";

}  // namespace

PyTypeObject* dataset_type() {
  // Created once per process under the interpreter lock; never freed.
  static PyTypeObject* type = nullptr;
  // Later calls return the cached type.
  if (type != nullptr) return type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
      {Py_tp_doc, const_cast<char*>(kDatasetDoc)},
      {Py_tp_getset, kGetters},
      {0, nullptr},
  };
  PyType_Spec spec = {"builtins.VarnoltDataset", static_cast<int>(sizeof(DatasetObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  // When creation fails, check throws and type stays null, so a later call tries again.
  type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
  return type;
}

}  // namespace varnolt::py
