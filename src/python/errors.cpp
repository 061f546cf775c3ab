// errors.cpp: exception translation, the internal-failure class and the argument-name rewrite.
#include "errors.hpp"

#include <cstdio>

#include "interrupt.hpp"
#include "messages.hpp"
#include "py_ref.hpp"

namespace varnolt::py {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw_python_error();
}

std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return text;
}

std::string not_an_instance(PyObject* obj, const char* expected) {
  std::string text(obj == Py_None ? "'None'" : "'");
  if (obj != Py_None) text.append(type_qualname(obj)).append("' object");
  return text.append(" is not an instance of '").append(expected).append("'");
}

namespace {

// Takes the pending exception (normalised) out of the interpreter.
PyRef take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

}  // namespace

void prefix_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef original = take_exception();
  if (!original) {
    PyErr_SetString(PyExc_TypeError, (std::string("argument '") + name + "'").c_str());
    return;
  }
  // Any failure below leaves its own exception pending, which then propagates instead.
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  if (!text) return;
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef rewritten = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!rewritten) return;
  PyObject* cause = PyException_GetCause(original.get());  // new reference or null
  if (cause != nullptr) PyException_SetCause(rewritten.get(), cause);  // steals
  PyErr_SetObject(PyExc_TypeError, rewritten.get());
}

PyObject* internal_error_class() {
  // Guarded by the interpreter lock; lives for the rest of the process.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(msg::kInternalErrorClass, msg::kInternalErrorDoc,
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

void set_internal_failure(const char* message) noexcept {
  if (message == nullptr || *message == '\0') message = msg::kInternalErrorGeneric;
  std::fprintf(stderr, "%s%s\n", msg::kStderrPrefix, message);
  std::fflush(stderr);
  PyObject* cls = internal_error_class();
  if (cls == nullptr) Py_FatalError(msg::kUncaughtInternalFailure);
  PyErr_SetString(cls, message);
}

void set_exception(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) set_internal_failure("a Python error was reported but none is set");
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const OsError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const Interrupted&) {
    set_keyboard_interrupt();
  } catch (const InternalFailure& e) {
    set_internal_failure(e.what());
  } catch (const std::bad_alloc&) {
    // A size the caller asked for that no machine holds, not a fault of ours: the catchable
    // MemoryError, as Python's own allocations raise.
    PyErr_SetString(PyExc_MemoryError, msg::kOutOfMemory);
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_MemoryError, msg::kOutOfMemory);
  } catch (const std::exception& e) {
    // Any other standard exception (out_of_range from .at()) is a broken invariant.
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure(nullptr);
  }
}

}  // namespace varnolt::py
