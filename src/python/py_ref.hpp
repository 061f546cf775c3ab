// py_ref.hpp: `PyRef`, the owner of one strong reference to a Python object.
#pragma once

#include <utility>

#include "python.hpp"

namespace varnolt::py {

// Moves, never copies; a null PyRef owns nothing. A new reference handed to steal() is released
// on every exit path, so no bare new reference outlives a failing call.
class PyRef {
 public:
  PyRef() = default;
  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(ptr_);
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(ptr_); }

  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller (a return value for the interpreter).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) noexcept : ptr_(obj) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace varnolt::py
