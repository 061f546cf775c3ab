// model_file_bodies.cpp: the bodies of `VarnoltModel.save_model(path)` and the static
// `VarnoltModel.load_model(path)`; the file format and the file system work live in the core.
#include <string>

#include "bodies.hpp"
#include "gil.hpp"
#include "io/model_file.hpp"

namespace varnolt::py {

namespace {

// The core's OsError carries the path inside a C string, so a path holding a NUL would lose its
// tail (and the reason) in the Python message: such a failure is raised here from the full text.
template <class Body>
auto with_nul_paths_reported(const std::string& path, const char* action, Body&& body) {
  try {
    return body();
  } catch (const OsError&) {
    if (path.find('\0') == std::string::npos) throw;
    const std::string text =
        std::string(action) + " model '" + path + "': " + std::string(kNulInPath);
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_OSError, message.get());
    throw_python_error();
  }
}

}  // namespace

PyRef model_save_model(ModelObject& self, const BoundArgs& args) {
  const std::string path = args.str(0);
  // The model is borrowed shared for the call, so nothing changes it while the lock is released
  // around the file system work (a slow disk or a pipe must not stop every Python thread).
  with_nul_paths_reported(path, "write",
                          [&] { without_gil([&] { save_model_file(self.model, path); }); });
  return PyRef::borrow(Py_None);
}

PyRef model_load_model(const BoundArgs& args) {
  const std::string path = args.str(0);
  VarnoltModel model =
      with_nul_paths_reported(path, "read", [&] {
        return without_gil([&] { return load_model_file(path); });
      });
  // Always the class itself, whatever class or instance the call went through.
  return adopt_model(model_type(), std::move(model));
}

}  // namespace varnolt::py
