// pcf_functions.cpp: the bodies of the three module functions: key hashing and the two posterior
// encodings. Their int64 arrays are read in place (never converted or copied) and their results
// are new arrays that take over the core's buffers.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "convert.hpp"
#include "encode/pcf_keys.hpp"
#include "encode/pcf_posterior.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "numpy_api.hpp"

namespace varnolt::py {

namespace {

// Name of the class that int64 array arguments must be instances of.
constexpr const char* kArrayI64 = "numpy.ndarray[int64, ndim=1]";

bool has_dtype(PyArrayObject* array, int type_num) {
  PyArray_Descr* want = PyArray_DescrFromType(type_num);  // new reference
  const bool same = PyArray_EquivTypes(PyArray_DESCR(array), want);
  Py_DECREF(want);
  return same;
}

// The array arguments are type-checked in parameter order but viewed only after every other
// argument is converted: a conversion runs Python code (__index__, __float__, a sequence's
// iterator) that could resize an array and move its data.

// Checks that `obj` is a 1-D int64 array (TypeError naming the argument otherwise).
PyArrayObject* int64_array_argument(PyObject* obj, const char* name) {
  return convert_argument(name, [&] {
    ensure_numpy();
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (!PyArray_Check(obj) || PyArray_NDIM(array) != 1 || !has_dtype(array, NPY_INT64)) {
      raise(PyExc_TypeError, not_an_instance(obj, kArrayI64));
    }
    return array;
  });
}

// The array's data in place. A non-empty array whose data are not one contiguous, aligned block
// is handed on as such: the body refuses it at its own point in the order of checks.
PcfIntArray int64_view(PyArrayObject* array) {
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  PcfIntArray out;
  if (n == 0) return out;  // an empty array always passes the layout check
  if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array)) {
    out.contiguous = false;
    return out;
  }
  out.values = std::span<const int64_t>(static_cast<const int64_t*>(PyArray_DATA(array)), n);
  return out;
}

// Checks that `obj` is a 2-D float64 array of any layout.
PyArrayObject* matrix_argument(PyObject* obj, const char* name) {
  return convert_argument(name, [&] {
    ensure_numpy();
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (!PyArray_Check(obj) || PyArray_NDIM(array) != 2 || !has_dtype(array, NPY_DOUBLE)) {
      raise(PyExc_TypeError, not_an_instance(obj, msg::kArray2D));
    }
    return array;
  });
}

// The matrix read in place through its strides.
StridedMatrix matrix_view(PyArrayObject* array) {
  StridedMatrix m;
  m.data = static_cast<const char*>(PyArray_DATA(array));
  m.n_rows = static_cast<uint64_t>(PyArray_DIM(array, 0));
  m.n_cols = static_cast<uint64_t>(PyArray_DIM(array, 1));
  m.row_stride = static_cast<int64_t>(PyArray_STRIDE(array, 0));
  m.col_stride = static_cast<int64_t>(PyArray_STRIDE(array, 1));
  return m;
}

// A signed 64-bit integer: an int or an object with __index__; a float is a TypeError, a value out
// of range the interpreter's OverflowError.
int64_t to_i64(PyObject* obj) {
  PyRef index;
  if (!PyLong_Check(obj)) {
    index = PyRef::steal(check(PyNumber_Index(obj)));
    obj = index.get();
  }
  const long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  return value;
}

// A new C-order array of the given shape that takes over `values` (dims multiply to its size).
template <class T>
PyRef owned_array(std::vector<T>&& values, int ndim, npy_intp* dims, int type_num) {
  ensure_numpy();
  if (values.empty()) return PyRef::steal(check(PyArray_SimpleNew(ndim, dims, type_num)));
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  // The capsule owns the buffer and frees it when the array (its only holder) dies.
  PyRef capsule = PyRef::steal(check(PyCapsule_New(owned.get(), nullptr, [](PyObject* c) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(c, nullptr));
  })));
  std::vector<T>* buffer = owned.release();
  PyRef array =
      PyRef::steal(check(PyArray_SimpleNewFromData(ndim, dims, type_num, buffer->data())));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw_python_error();
  }
  return array;
}

PyRef encoding_array(std::vector<double>&& rows, uint64_t n_classes) {
  const npy_intp width = static_cast<npy_intp>(n_classes + 3);
  npy_intp dims[2] = {static_cast<npy_intp>(rows.size()) / width, width};
  return owned_array(std::move(rows), 2, dims, NPY_DOUBLE);
}

}  // namespace

PyRef module_pcf_hash_keys(const BoundArgs& args) {
  PyArrayObject* x = matrix_argument(args.get(0), "x");
  const std::vector<uint64_t> cols = args.u64_list(1);
  const int64_t hash_bins = convert_argument("hash_bins", [&] { return to_i64(args.get(2)); });
  std::vector<int64_t> keys = pcf_hash_keys(matrix_view(x), cols, hash_bins);
  npy_intp dims[1] = {static_cast<npy_intp>(keys.size())};
  return owned_array(std::move(keys), 1, dims, NPY_INT64);
}

PyRef module_pcf_posterior_apply(const BoundArgs& args) {
  PyArrayObject* keys_fit = int64_array_argument(args.get(0), "keys_fit");
  PyArrayObject* y_fit = int64_array_argument(args.get(1), "y_fit");
  PyArrayObject* keys_apply = int64_array_argument(args.get(2), "keys_apply");
  const uint64_t n_classes = args.u64(3);
  const double alpha = args.f64(4);
  const std::vector<double> prior = args.f64_list(5);
  return encoding_array(pcf_posterior_apply(int64_view(keys_fit), int64_view(y_fit),
                                            int64_view(keys_apply), n_classes, alpha, prior),
                        n_classes);
}

PyRef module_pcf_posterior_oof_apply(const BoundArgs& args) {
  PyArrayObject* keys_fit = int64_array_argument(args.get(0), "keys_fit");
  PyArrayObject* y_fit = int64_array_argument(args.get(1), "y_fit");
  PyArrayObject* fold_ids = int64_array_argument(args.get(2), "fold_ids");
  PyArrayObject* keys_apply = int64_array_argument(args.get(3), "keys_apply");
  const uint64_t n_classes = args.u64(4);
  const double alpha = args.f64(5);
  const std::vector<double> prior = args.f64_list(6);
  PcfOofResult result =
      pcf_apply_core(int64_view(keys_fit), int64_view(y_fit), int64_view(fold_ids),
                     int64_view(keys_apply), n_classes, alpha, prior);
  PyRef oof = encoding_array(std::move(result.oof), n_classes);
  PyRef apply = encoding_array(std::move(result.apply), n_classes);
  return PyRef::steal(check(PyTuple_Pack(2, oof.get(), apply.get())));
}

}  // namespace varnolt::py
