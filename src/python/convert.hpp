// convert.hpp: conversions between Python objects and C++ values: scalars, sequences, the
// categorical mask, NumPy arrays (always copied) and results. Every conversion sets a Python
// exception and throws PythonError on failure; the argument-name prefix is added by the caller
// (convert_argument, BoundArgs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "data/raw_columns.hpp"
#include "errors.hpp"
#include "py_ref.hpp"
#include "python.hpp"

namespace varnolt::py {

// A float, or anything the interpreter converts to one (int, bool, NumPy scalar, __float__ or
// __index__).
double to_f64(PyObject* obj);
// An int, or an object with __index__ (a NumPy integer); a float is a TypeError, a negative or too
// large value the interpreter's OverflowError.
uint64_t to_u64(PyObject* obj);
// The interpreter's long conversion, then 0..255 (else OverflowError kOutOfRangeInteger).
uint8_t to_u8(PyObject* obj);
// The interpreter's long conversion, then -128..127.
int8_t to_i8(PyObject* obj);
// As to_u64, then at most 2^32 - 1.
uint32_t to_u32(PyObject* obj);
// True or False, or a NumPy bool scalar through its truth value; nothing else (not 0 or 1).
bool to_bool(PyObject* obj);
// A str, as UTF-8 (a lone surrogate raises the interpreter's UnicodeEncodeError).
std::string to_str(PyObject* obj);

// Starts a list argument: refuses a str and anything that fails the sequence check, returns an
// iterator over it and sets `size_hint` to its length when the length is available.
PyRef begin_list(PyObject* obj, std::size_t& size_hint);

template <class T, class Convert>
std::vector<T> to_list(PyObject* obj, Convert convert) {
  std::size_t size_hint = 0;
  PyRef iterator = begin_list(obj, size_hint);
  std::vector<T> out;
  out.reserve(size_hint);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    out.push_back(static_cast<T>(convert(item.get())));
  }
  if (PyErr_Occurred()) throw_python_error();
  return out;
}

// The `cat_features` argument of both constructors: null (absent) gives the empty mask; a TypeError
// names `cat_features`. The length is the caller's to check.
std::vector<bool> extract_cat_features(PyObject* obj);

// NumPy arrays of float64 (any layout, any strides), copied in logical index order. A wrong class,
// rank or element type is a TypeError naming the expected array class (no argument prefix).
struct Matrix {
  std::vector<double> values;  // row-major, rows * cols
  std::size_t rows = 0;
  std::size_t cols = 0;
};
Matrix to_matrix(PyObject* obj);
std::vector<double> to_vector(PyObject* obj);
// A float64 matrix argument, type-checked (to_matrix's TypeError) and measured but not yet copied,
// for a caller that picks the layout of its copy after its other checks. `array` is borrowed from
// the arguments; copy it before the lock is released.
struct MatrixArgument {
  PyObject* array = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
};
MatrixArgument matrix_argument(PyObject* obj);
// The copy to_matrix makes (row-major).
Matrix copy_rows(const MatrixArgument& m);
// Rows copied for one prediction call, row-major (rows x cols), in a buffer the copy is the first
// to write.
struct RowCopy {
  struct Free {
    void operator()(double* p) const noexcept;
  };
  std::unique_ptr<double[], Free> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::span<const double> span() const { return {values.get(), rows * cols}; }
};
// The copy copy_rows makes, for a call that reads the rows once: a large C-ordered array is copied
// by blocks of rows in parallel on the current pool, into memory on transparent huge pages where
// the system offers them, so that the page faults of the fresh buffer, which otherwise cost as
// much as the copy itself, come 2 MB at a time and spread over the workers. Touches no Python
// object but the array's memory, so the lock stays held.
RowCopy copy_rows_parallel(const MatrixArgument& m);
// The size from which copy_rows_parallel copies in parallel: below it a serial copy is done
// before the workers would have taken their blocks.
inline constexpr std::size_t kParallelCopyBytes = std::size_t{4} << 20;
// The copy of columns [begin, end) in column order, by blocks of rows in parallel on the current
// pool (`out` is m.rows x m.cols). Touches no Python object but the array's memory; the caller
// holds the lock.
void copy_columns(const MatrixArgument& m, RawColumns& out, std::size_t begin, std::size_t end);
// Whether obj is a float64 array of that rank (fetches the NumPy API on first use).
bool is_f64_array(PyObject* obj, int ndim);

// Results: new references.
PyRef py_float(double value);
PyRef py_int(uint64_t value);
PyRef py_bool(bool value);
PyRef py_str(const std::string& value);
PyRef py_list(const std::vector<double>& values);
PyRef py_list(const std::vector<uint64_t>& values);
// A 1-D float64 array that takes over `values` without a copy.
PyRef py_array(std::vector<double>&& values);

}  // namespace varnolt::py
