// module.cpp: the module `varnolt`: its definition, its one execution step and the module
// functions' entries. Importing builds the classes and nothing else (no pool, no environment).
#include <string>

#include "bodies.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "objects.hpp"
#include "py_ref.hpp"

namespace varnolt::py {

namespace {

using FunctionBody = PyRef (*)(const BoundArgs&);

template <FunctionBody body, const ParamSpec& spec>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) noexcept {
  return guarded([&] {
    const BoundArgs bound = bind_fastcall(spec, args, nargsf, kwnames);
    return body(bound).release();
  });
}

const ParamSpec kHashKeys("pcf_hash_keys()", {"x", "cols", "hash_bins"}, 3);
const ParamSpec kPosteriorApply(
    "pcf_posterior_apply()",
    {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"}, 6);
const ParamSpec kPosteriorOofApply(
    "pcf_posterior_oof_apply()",
    {"keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"}, 7);

template <auto entry>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// Function objects are made from these entries by the execution step (the module definition has
// no function table of its own).
PyMethodDef kFunctions[] = {
    {"pcf_hash_keys", as_cfunction<function_entry<module_pcf_hash_keys, kHashKeys>>(),
     METH_FASTCALL | METH_KEYWORDS, "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"},
    {"pcf_posterior_apply",
     as_cfunction<function_entry<module_pcf_posterior_apply, kPosteriorApply>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"},
    {"pcf_posterior_oof_apply",
     as_cfunction<function_entry<module_pcf_posterior_oof_apply, kPosteriorOofApply>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, "
     "global_prior)\n--\n\n"},
};

// Appends the name to the module's __all__ (created when missing) and sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = PyRef::steal(check(PyList_New(0)));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    raise(PyExc_TypeError, msg::kAllNotAList);
  }
  PyRef key = PyRef::steal(check(PyUnicode_FromString(name)));
  check_status(PyList_Append(all.get(), key.get()));
  check_status(PyObject_SetAttr(module, key.get(), value));
}

int exec_module(PyObject* module) noexcept {
  return guarded_as<int>(-1, [&] {
    if (!PyModule_Check(module)) {
      raise(PyExc_TypeError, not_an_instance(module, msg::kModuleTypeName));
    }
    add_to_module(module, "VarnoltModel", reinterpret_cast<PyObject*>(model_type()));
    add_to_module(module, "VarnoltDataset", reinterpret_cast<PyObject*>(dataset_type()));
    PyRef module_name = PyRef::steal(check(PyModule_GetNameObject(module)));
    for (PyMethodDef& def : kFunctions) {
      PyRef function = PyRef::steal(check(PyCFunction_NewEx(&def, module, module_name.get())));
      add_to_module(module, def.ml_name, function.get());
    }
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "varnolt",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: the functions are added by the execution step
    kSlots,     // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

}  // namespace

}  // namespace varnolt::py

PyMODINIT_FUNC PyInit_varnolt() { return PyModuleDef_Init(&varnolt::py::kModule); }
