// binding.hpp: binding of call arguments to named parameters (positional or keyword, no
// positional-only or keyword-only parameters anywhere), with the binding errors' exact texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "python.hpp"

namespace varnolt::py {

struct ParamSpec {
  std::string display;              // "VarnoltModel.fit()" or "pcf_hash_keys()"
  std::vector<const char*> names;   // in parameter order
  std::size_t required = 0;         // leading parameters without a default
  // Methods and the dataset constructor treat an optional parameter given None as absent; the
  // model constructor keeps None (only `seed` accepts it).
  bool none_is_absent = true;

  ParamSpec(std::string display_name, std::initializer_list<const char*> params,
            std::size_t n_required, bool none_absent = true)
      : display(std::move(display_name)), names(params), required(n_required),
        none_is_absent(none_absent) {}
  ParamSpec(std::string display_name, std::vector<const char*> params, std::size_t n_required,
            bool none_absent)
      : display(std::move(display_name)), names(std::move(params)), required(n_required),
        none_is_absent(none_absent) {}

  // Position of the parameter of exactly this name, or -1.
  long find(const char* name, std::size_t length) const;
};

// Bound values: borrowed references valid for the duration of the call; null means absent.
class BoundArgs {
 public:
  explicit BoundArgs(const ParamSpec& spec)
      : spec_(&spec), values_(spec.names.size(), nullptr) {}

  PyObject* get(std::size_t i) const { return values_[i]; }
  bool has(std::size_t i) const { return values_[i] != nullptr; }
  const char* name(std::size_t i) const { return spec_->names[i]; }
  const ParamSpec& spec() const { return *spec_; }
  std::size_t size() const { return values_.size(); }

  // The common scalar and list conversions, each with the argument-name prefix on a TypeError. `i` must be bound (check has(i) for optional parameters first).
  double f64(std::size_t i) const;
  uint64_t u64(std::size_t i) const;
  bool boolean(std::size_t i) const;
  std::string str(std::size_t i) const;
  std::vector<double> f64_list(std::size_t i) const;
  std::vector<uint64_t> u64_list(std::size_t i) const;
  // The categorical mask: absent gives the empty mask.
  std::vector<bool> cat_features(std::size_t i) const;

 private:
  friend BoundArgs bind_fastcall(const ParamSpec&, PyObject* const*, Py_ssize_t, PyObject*);
  friend BoundArgs bind_tuple_dict(const ParamSpec&, PyObject*, PyObject*);
  const ParamSpec* spec_;
  std::vector<PyObject*> values_;
};

// Binds a fast call (positional array plus a tuple of keyword names); throws PythonError with the
// binding TypeError set.
BoundArgs bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);
// Binds a constructor call (argument tuple, keyword dictionary or null).
BoundArgs bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace varnolt::py
