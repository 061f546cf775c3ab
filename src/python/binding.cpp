// binding.cpp: argument binding and the bound-argument conversions.
#include "binding.hpp"

#include <cstring>
#include <string>

#include "convert.hpp"
#include "errors.hpp"

namespace varnolt::py {

// A parameter matches only if its length equals `length` and every byte is equal, so "fit" never
// matches "fit_binned" as a prefix. The result is long so that -1 can mark no match.
long ParamSpec::find(const char* name, std::size_t length) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::strlen(names[i]) == length && std::memcmp(names[i], name, length) == 0) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

namespace {

void check_positional_count(const ParamSpec& spec, std::size_t given) {
  const std::size_t total = spec.names.size();
  // Too few positionals are left to finish_binding, which names the missing ones.
  if (given <= total) return;
  const char* verb = given == 1 ? "was" : "were";
  std::string text = spec.display + " takes ";
  // Example: a spec with 3 names, 1 of them required, given 5 gives "... takes from 1 to 3
  // positional arguments but 5 were given"; with all 3 required it gives "takes 3".
  if (spec.required == total) {
    text += std::to_string(total);
  } else {
    text += "from " + std::to_string(spec.required) + " to " + std::to_string(total);
  }
  text += " positional arguments but " + std::to_string(given) + " " + verb + " given";
  raise(PyExc_TypeError, text);
}

void bind_keyword(const ParamSpec& spec, std::vector<PyObject*>& values, PyObject* key,
                  PyObject* value) {
  Py_ssize_t length = 0;
  const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
  // A null name means either that the key is not a str or that the UTF-8 conversion failed. The
  // conversion's own error is kept; only a non-str key gets the generic text.
  if (name == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    throw_python_error();
  }
  const long index = spec.find(name, static_cast<std::size_t>(length));
  if (index < 0) {
    raise(PyExc_TypeError, spec.display + " got an unexpected keyword argument '" +
                               std::string(name, static_cast<std::size_t>(length)) + "'");
  }
  // Positionals are placed before any keyword is bound, so a keyword naming an already-filled
  // position raises here, as does a keyword given twice.
  if (values[static_cast<std::size_t>(index)] != nullptr) {
    raise(PyExc_TypeError, spec.display + " got multiple values for argument '" +
                               spec.names[static_cast<std::size_t>(index)] + "'");
  }
  values[static_cast<std::size_t>(index)] = value;
}

void finish_binding(const ParamSpec& spec, std::vector<PyObject*>& values) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (values[i] == nullptr) missing.push_back(spec.names[i]);
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Two names are joined as "'a' and 'b'", and three as "'a', 'b', and 'c'": the comma appears
      // only past two, and "and " comes before the last.
      if (i > 0) list += missing.size() > 2 ? ", " : " ";
      if (i > 0 && i + 1 == missing.size()) list += "and ";
      list += '\'';
      list += missing[i];
      list += '\'';
    }
    raise(PyExc_TypeError, spec.display + " missing " + std::to_string(missing.size()) +
                               " required positional " +
                               (missing.size() == 1 ? "argument" : "arguments") + ": " + list);
  }
  // Only optional positions are cleared; a required parameter given None stays bound.
  if (spec.none_is_absent) {
    for (std::size_t i = spec.required; i < values.size(); ++i) {
      if (values[i] == Py_None) values[i] = nullptr;
    }
  }
}

}  // namespace

BoundArgs bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
  BoundArgs bound(spec);
  // PyVectorcall_NARGS drops the offset flag carried in nargsf's high bit.
  const auto n_positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  check_positional_count(spec, n_positional);
  for (std::size_t i = 0; i < n_positional; ++i) bound.values_[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
      // The keyword values follow the positionals in `args`, in the order of `kwnames`.
      bind_keyword(spec, bound.values_, PyTuple_GET_ITEM(kwnames, k),
                   args[n_positional + static_cast<std::size_t>(k)]);
    }
  }
  finish_binding(spec, bound.values_);
  return bound;
}

BoundArgs bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs) {
  BoundArgs bound(spec);
  // PyTuple_GET_SIZE and GET_ITEM do no type check, so `args` must be a tuple. The items are
  // borrowed for the call.
  const auto n_positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  check_positional_count(spec, n_positional);
  for (std::size_t i = 0; i < n_positional; ++i) {
    bound.values_[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(spec, bound.values_, key, value);
  }
  finish_binding(spec, bound.values_);
  return bound;
}

double BoundArgs::f64(std::size_t i) const {
  // convert_argument puts the parameter's name before a conversion TypeError. get(i) is null when
  // the argument is absent, so `i` must be bound.
  return convert_argument(name(i), [&] { return to_f64(get(i)); });
}
uint64_t BoundArgs::u64(std::size_t i) const {
  return convert_argument(name(i), [&] { return to_u64(get(i)); });
}
bool BoundArgs::boolean(std::size_t i) const {
  return convert_argument(name(i), [&] { return to_bool(get(i)); });
}
std::string BoundArgs::str(std::size_t i) const {
  return convert_argument(name(i), [&] { return to_str(get(i)); });
}
std::vector<double> BoundArgs::f64_list(std::size_t i) const {
  return convert_argument(name(i), [&] { return to_list<double>(get(i), to_f64); });
}
std::vector<uint64_t> BoundArgs::u64_list(std::size_t i) const {
  return convert_argument(name(i), [&] { return to_list<uint64_t>(get(i), to_u64); });
}
std::vector<bool> BoundArgs::cat_features(std::size_t i) const {
  // No wrapper here: extract_cat_features prefixes "cat_features" itself and turns an absent
  // argument into the empty mask.
  return extract_cat_features(get(i));
}

}  // namespace varnolt::py

