// errors.hpp: the single translation of C++ failures into Python exceptions (`guarded`), and the
// helpers that raise or rewrite Python exceptions.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "platform/failure.hpp"
#include "python.hpp"

namespace varnolt::py {

// Thrown after a Python exception has been set (usually by the C API); `guarded` returns null and
// leaves that exception in place. Lets C++ code unwind (and release what it owns) through RAII.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Returns obj, or throws PythonError when a C API call returned null.
inline PyObject* check(PyObject* obj) {
  if (obj == nullptr) throw_python_error();
  return obj;
}
inline void check_status(int status) {
  if (status < 0) throw_python_error();
}

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// "'{type}' object is not an instance of '{expected}'", or "'None' is not an instance of
// '{expected}'" when obj is None: the text of every failed type check.
std::string not_an_instance(PyObject* obj, const char* expected);

// The qualified name of obj's type ("int", "ndarray", "VarnoltModel").
std::string type_qualname(PyObject* obj);

// When the pending exception is a TypeError, replaces it by TypeError "argument '{name}': {text}"
// that keeps the original's __cause__; any other exception stays as it is.
void prefix_type_error(const char* name);

// Runs convert(); a TypeError it raises is rewritten to name the argument.
template <class F>
auto convert_argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    prefix_type_error(name);
    throw;
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    prefix_type_error(name);
    throw_python_error();
  }
}

// The class raised for internal failures: derived directly from BaseException so that
// `except Exception` does not swallow a bug; created on first use, not exported. Null (with an
// exception set) when it cannot be created.
PyObject* internal_error_class();

// Prints the message to standard error and sets the internal-failure exception.
void set_internal_failure(const char* message) noexcept;

void set_exception(const std::exception_ptr& error) noexcept;

// Every entry of the module runs its body through this: a C++ exception becomes the Python
// exception of its kind and the entry returns null (or -1 for int-returning entries).
template <class Result, class F>
Result guarded_as(Result failure, F&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) set_internal_failure("a Python error was reported but none is set");
  } catch (...) {
    set_exception(std::current_exception());
  }
  return failure;
}

template <class F>
PyObject* guarded(F&& body) noexcept {
  return guarded_as<PyObject*>(nullptr, [&]() -> PyObject* { return body(); });
}

}  // namespace varnolt::py
