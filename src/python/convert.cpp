// convert.cpp: scalar, sequence, array and result conversions.
#define VARNOLT_NUMPY_API_OWNER
#include "convert.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

#include "messages.hpp"
#include "numpy_api.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt::py {

void ensure_numpy() {
  // Guarded by the interpreter lock.
  static bool imported = false;
  // A failed import leaves `imported` false, so the next call tries again.
  if (imported) return;
  if (_import_array() < 0) throw_python_error();
  imported = true;
}

double to_f64(PyObject* obj) {
  // Exact floats are read directly. Subclasses and objects with __float__ go through
  // PyFloat_AsDouble.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is a valid value; it is a failure only when an error is set.
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  return value;
}

uint64_t to_u64(PyObject* obj) {
  PyRef index;
  // A non-int goes through __index__ first, so a float such as 2.0 is refused. `index` owns the
  // result and keeps `obj` alive until the return.
  if (!PyLong_Check(obj)) {
    index = PyRef::steal(check(PyNumber_Index(obj)));
    obj = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  // A negative int fails in PyLong_AsUnsignedLongLong and raises; all bits set is a failure only
  // with an error set.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return value;
}

namespace {

long to_long(PyObject* obj) {
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  return value;
}

[[noreturn]] void out_of_range() { raise(PyExc_OverflowError, msg::kOutOfRangeInteger); }

bool is_numpy_bool(PyObject* obj) {
  // Comparing type names catches numpy bools under both spellings without importing numpy.
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

uint8_t to_u8(PyObject* obj) {
  const long value = to_long(obj);
  // Example: 300 and -1 raise OverflowError with the shared out-of-range text instead of being
  // truncated.
  if (value < 0 || value > 255) out_of_range();
  return static_cast<uint8_t>(value);
}

int8_t to_i8(PyObject* obj) {
  const long value = to_long(obj);
  if (value < -128 || value > 127) out_of_range();
  return static_cast<int8_t>(value);
}

uint32_t to_u32(PyObject* obj) {
  // Going through to_u64 makes a negative value raise there before this range check runs.
  const uint64_t value = to_u64(obj);
  if (value > std::numeric_limits<uint32_t>::max()) out_of_range();
  return static_cast<uint32_t>(value);
}

bool to_bool(PyObject* obj) {
  // Only the two singletons and numpy bools are accepted, so the int 1 is refused as not a bool.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool(obj)) {
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
      raise(PyExc_TypeError, std::string("object of type '") + Py_TYPE(obj)->tp_name +
                                 " (no truth value)' does not define a '__bool__' conversion");
    }
    // The type's own truth slot decides; a negative result means it raised.
    const int truth = number->nb_bool(obj);
    if (truth < 0) throw_python_error();
    return truth != 0;
  }
  raise(PyExc_TypeError, not_an_instance(obj, "bool"));
}

std::string to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, not_an_instance(obj, "str"));
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &length);
  if (text == nullptr) throw_python_error();
  return std::string(text, static_cast<std::size_t>(length));
}

PyRef begin_list(PyObject* obj, std::size_t& size_hint) {
  // A str is itself a sequence of characters, so it is refused by name before the generic Sequence
  // check.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, msg::kStrIsNotAList);
  if (!PySequence_Check(obj)) raise(PyExc_TypeError, not_an_instance(obj, "Sequence"));
  const Py_ssize_t length = PySequence_Size(obj);
  if (length < 0) {
    // Only a capacity hint; but a KeyboardInterrupt a signal handler raised meanwhile (any
    // exception outside Exception) ends the call.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
    PyErr_Clear();
    size_hint = 0;
  } else {
    // A sequence may claim any length; the hint must not decide how much memory is taken.
    size_hint = std::min<std::size_t>(static_cast<std::size_t>(length), std::size_t{1} << 16);
  }
  return PyRef::steal(check(PyObject_GetIter(obj)));
}

std::vector<bool> extract_cat_features(PyObject* obj) {
  if (obj == nullptr) return {};
  return convert_argument("cat_features", [&] { return to_list<bool>(obj, to_bool); });
}

namespace {

PyArrayObject* as_f64_array(PyObject* obj, int ndim) {
  ensure_numpy();
  // Returns null instead of raising, so each caller raises with its own expected-type text. The
  // array returned is the argument itself, borrowed.
  if (!PyArray_Check(obj)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != ndim) return nullptr;
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);  // new reference
  // Accepts any descriptor numpy deems equivalent to its native double.
  const bool same = PyArray_EquivTypes(PyArray_DESCR(array), f64);
  Py_DECREF(f64);
  return same ? array : nullptr;
}

// Copies the array's elements in logical (row-major) order; `out` has room for all of them.
void copy_elements(PyArrayObject* array, double* out) {
  const int ndim = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);  // in bytes, may be negative
  const char* base = static_cast<const char*>(PyArray_DATA(array));
  const std::size_t count = static_cast<std::size_t>(PyArray_SIZE(array));
  // Stops before the strides are read, so empty arrays of any shape copy nothing.
  if (count == 0) return;
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    std::memcpy(out, base, count * sizeof(double));
    return;
  }
  // A 1-D array is taken as one row walked by its only stride. Example: a 2×3 transposed view of a
  // 3×2 array has strides (8, 16), so row 0 is read at byte offsets 0, 16 and 32.
  const npy_intp rows = ndim == 2 ? dims[0] : 1;
  const npy_intp cols = ndim == 2 ? dims[1] : dims[0];
  const npy_intp row_stride = ndim == 2 ? strides[0] : 0;
  const npy_intp col_stride = ndim == 2 ? strides[1] : strides[0];
  for (npy_intp r = 0; r < rows; ++r) {
    const char* row = base + r * row_stride;
    for (npy_intp c = 0; c < cols; ++c) {
      std::memcpy(out++, row + c * col_stride, sizeof(double));  // strides need not be aligned
    }
  }
}

}  // namespace

bool is_f64_array(PyObject* obj, int ndim) { return as_f64_array(obj, ndim) != nullptr; }

Matrix to_matrix(PyObject* obj) {
  PyArrayObject* array = as_f64_array(obj, 2);
  if (array == nullptr) raise(PyExc_TypeError, not_an_instance(obj, msg::kArray2D));
  Matrix m;
  m.rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  m.cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  // The direct read needs both contiguity and alignment; any other layout goes through
  // copy_elements, which copies byte-wise.
  if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) {
    // One pass over the block, without first zero-filling a buffer that is then overwritten.
    const double* values = static_cast<const double*>(PyArray_DATA(array));
    m.values.assign(values, values + m.rows * m.cols);
    return m;
  }
  m.values.resize(m.rows * m.cols);
  copy_elements(array, m.values.data());
  return m;
}

MatrixArgument matrix_argument(PyObject* obj) {
  PyArrayObject* array = as_f64_array(obj, 2);
  if (array == nullptr) raise(PyExc_TypeError, not_an_instance(obj, msg::kArray2D));
  // Keeps the borrowed object and its shape without copying any value; copy_rows and the copy
  // functions below read it later.
  return MatrixArgument{obj, static_cast<std::size_t>(PyArray_DIM(array, 0)),
                        static_cast<std::size_t>(PyArray_DIM(array, 1))};
}

Matrix copy_rows(const MatrixArgument& m) { return to_matrix(m.array); }

void RowCopy::Free::operator()(double* p) const noexcept { std::free(p); }

RowCopy copy_rows_parallel(const MatrixArgument& m) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
  auto* array = reinterpret_cast<PyArrayObject*>(m.array);
  RowCopy out;
  out.rows = m.rows;
  out.cols = m.cols;
  const std::size_t count = m.rows * m.cols;  // the array holds that many values
  // The size is at least one value, so a 0×n matrix still gets a non-null buffer and never a
  // zero-byte request.
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
  const bool parallel = bytes >= kParallelCopyBytes && PyArray_IS_C_CONTIGUOUS(array) &&
                        PyArray_ISALIGNED(array);
  void* p = nullptr;
  if (parallel) {
    // std::aligned_alloc needs a size that is a multiple of the alignment. Example: 5 MiB rounds
    // up to 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    // Only a hint: without huge pages the buffer takes small ones.
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  out.values.reset(static_cast<double*>(p));
  if (count == 0) return out;
  if (!parallel) {
    copy_elements(array, out.values.get());
    return out;
  }
  const double* src = static_cast<const double*>(PyArray_DATA(array));
  double* dst = out.values.get();
  const std::size_t cols = m.cols;
  // Example: 100 columns give 262144 / 800 = 327 rows a block; rows wider than 256 KiB copy one
  // row a block. Zero columns never get here, since count is then 0.
  const std::size_t rows_per_block =
      std::max<std::size_t>(kBlockBytes / (cols * sizeof(double)), 1);
  for_each_chunk(m.rows, rows_per_block, [&](std::size_t begin, std::size_t end, std::size_t) {
    // Each chunk copies its own range of rows, so chunks run in parallel without touching each
    // other's bytes.
    std::memcpy(dst + begin * cols, src + begin * cols, (end - begin) * cols * sizeof(double));
  });
  return out;
}

void copy_columns(const MatrixArgument& m, RawColumns& out, std::size_t begin, std::size_t end) {
  auto* array = reinterpret_cast<PyArrayObject*>(m.array);
  // The store must already be sized to the array; only columns begin to end are written.
  VARNOLT_CHECK(out.n_rows() == m.rows && out.n_cols() == m.cols && begin <= end && end <= m.cols,
                "copy_columns: the column store or the columns differ from the array's");
  if (m.rows == 0 || begin == end) return;
  const char* base = static_cast<const char*>(PyArray_DATA(array));
  const npy_intp row_stride = PyArray_STRIDES(array)[0];  // bytes, may be negative
  const npy_intp col_stride = PyArray_STRIDES(array)[1];
  std::vector<double*> columns(end - begin);
  // The column pointers are fetched once, outside the copy loop.
  for (std::size_t c = begin; c < end; ++c) columns[c - begin] = out.column(c);
  // A block of rows stays in cache while each column takes its share of it: the array's part is
  // read once, and each column is written in runs of a page.
  constexpr std::size_t kRowBlock = 512;
  for_each_chunk(m.rows, kRowBlock, [&](std::size_t lo, std::size_t hi, std::size_t) {
    for (std::size_t c = begin; c < end; ++c) {
      double* dst = columns[c - begin];
      // Signed offsets walk arrays with negative strides back from the data pointer.
      const char* src = base + static_cast<npy_intp>(c) * col_stride;
      for (std::size_t r = lo; r < hi; ++r) {
        // Strides need not be aligned.
        std::memcpy(dst + r, src + static_cast<npy_intp>(r) * row_stride, sizeof(double));
      }
    }
  });
}

std::vector<double> to_vector(PyObject* obj) {
  PyArrayObject* array = as_f64_array(obj, 1);
  if (array == nullptr) raise(PyExc_TypeError, not_an_instance(obj, msg::kArray1D));
  // The vector is sized first and filled by copy_elements, which handles any stride or alignment.
  std::vector<double> out(static_cast<std::size_t>(PyArray_DIM(array, 0)));
  copy_elements(array, out.data());
  return out;
}

PyRef py_float(double value) { return PyRef::steal(check(PyFloat_FromDouble(value))); }
PyRef py_int(uint64_t value) { return PyRef::steal(check(PyLong_FromUnsignedLongLong(value))); }
// PyBool_FromLong returns one of the two bool singletons and cannot fail, so it has no check.
PyRef py_bool(bool value) { return PyRef::steal(PyBool_FromLong(value ? 1 : 0)); }
PyRef py_str(const std::string& value) {
  return PyRef::steal(
      check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()))));
}

namespace {
template <class T, class Make>
PyRef make_list(const std::vector<T>& values, Make make) {
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM takes over the reference that release() gives up. If `make` throws midway,
    // the slots not yet set are null, which the list's deallocation skips.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(values[i]).release());
  }
  return list;
}
}  // namespace

PyRef py_list(const std::vector<double>& values) { return make_list(values, py_float); }
PyRef py_list(const std::vector<uint64_t>& values) { return make_list(values, py_int); }

PyRef py_array(std::vector<double>&& values) {
  ensure_numpy();
  // An empty vector's data() may be null, so an empty answer gets its own zero-length array.
  if (values.empty()) {
    npy_intp zero[1] = {0};
    return PyRef::steal(check(PyArray_SimpleNew(1, zero, NPY_DOUBLE)));
  }
  // The buffer stays under unique_ptr until the capsule exists, so a failing PyCapsule_New frees
  // it.
  auto owned = std::make_unique<std::vector<double>>(std::move(values));
  npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
  // The capsule owns the buffer and frees it when the array (its only holder) dies.
  PyRef capsule = PyRef::steal(check(PyCapsule_New(owned.get(), nullptr, [](PyObject* c) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(c, nullptr));
  })));
  // Released only once the capsule owns it. From here, only the capsule's destructor frees it.
  std::vector<double>* buffer = owned.release();
  PyRef array =
      PyRef::steal(check(PyArray_SimpleNewFromData(1, dims, NPY_DOUBLE, buffer->data())));
  // Passes the capsule's reference to the array, so the buffer lives exactly as long as the array
  // that reads it.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) <
      0) {
    throw_python_error();
  }
  return array;
}

}  // namespace varnolt::py
