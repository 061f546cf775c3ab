// predict_variant_bodies.cpp: the bodies of predict_truncated, predict_checkpoints, predict_pruned,
// predict_with_tree_mask and leaf_indices: argument checks in their fixed order, then the rows run
// on the process-wide pool with the interpreter lock released.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "model_checks.hpp"
#include "objects.hpp"

#include "fit/fit_call.hpp"
#include "fit/fit_checks.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_indices.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt::py {

namespace {

// The optional init_score of predict_truncated and predict_checkpoints: a 1-D float64 array of
// `expected` finite values, else a ValueError prefixed with the method's name.
std::vector<double> init_scores(const BoundArgs& args, std::size_t i, const char* method,
                                uint64_t expected) {
  if (!args.has(i)) return {};
  if (!is_f64_array(args.get(i), 1)) {
    raise(PyExc_ValueError,
          std::string(method) + ": init_score must be a 1-D float64 numpy array");
  }
  std::vector<double> init = to_vector(args.get(i));
  if (init.size() != expected) {
    raise(PyExc_ValueError, std::string(method) + ": init_score length (" +
                                std::to_string(init.size()) + ") must equal expected length (" +
                                std::to_string(expected) + ")");
  }
  // A NaN or infinite start makes its row's answer NaN or infinite, as it would a fit's.
  check_initial_scores(init, (std::string(method) + ": init_score").c_str());
  return init;
}

// A tree mask: the bytes of a bytes or bytearray object, else a sequence of integers 0..255.
std::vector<uint8_t> tree_mask(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(obj));
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    return std::vector<uint8_t>(data, data + PyByteArray_GET_SIZE(obj));
  }
  return convert_argument("mask", [&] { return to_list<uint8_t>(obj, to_u8); });
}

// The answers below are lists of rows x `per_row` values, refused by name before any is computed
// where the process cannot hold them: "predict_pruned: x has 400000 rows; their values for 100
// classes take at least 1.6e+09 bytes, ...". Built unchecked, a list past the memory ended,
// seconds later, in a bare MemoryError or the kernel's kill. `values()` says what a row holds; it
// is called only for a refusal.
template <class Values>
void check_list_answer(const char* method, uint64_t rows, uint64_t per_row, Values&& values,
                       uint64_t value_bytes = kAnswerValueBytes) {
  check_answer_memory(
      [&] {
        return std::string(method) + ": x has " + std::to_string(rows) +
               (rows == 1 ? " row; its " : " rows; their ") + values();
      },
      saturating_mul(rows, per_row), value_bytes);
}

// Each row's "values", or "values for 100 classes" for a "multiclass" model.
void check_values_answer(const char* method, const VarnoltModel& model, uint64_t rows) {
  const uint64_t k = outputs_per_row(model);
  check_list_answer(method, rows, k, [&] {
    return model.task == "multiclass"
               ? "values for " + std::to_string(k) + (k == 1 ? " class" : " classes")
               : std::string("values");
  });
}

template <class Work>
std::vector<double> run_without_gil(Work&& work) {
  return without_gil([&] { return with_default_pool(std::forward<Work>(work)); });
}

enum TruncatedArg : std::size_t { kTruncX, kTruncNTrees, kTruncInit };
enum CheckpointsArg : std::size_t { kCkptX, kCkptList, kCkptInit };
enum PrunedArg : std::size_t { kPrunedX, kPrunedTau };
enum MaskedArg : std::size_t { kMaskedX, kMaskedMask };
enum LeafArg : std::size_t { kLeafX };

}  // namespace

PyRef model_predict_truncated(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  const uint64_t n_trees = args.u64(kTruncNTrees);
  Matrix x = to_matrix(args.get(kTruncX));
  const uint64_t per_row = outputs_per_row(model);
  const std::vector<double> init =
      init_scores(args, kTruncInit, "predict_truncated", saturating_mul(x.rows, per_row));
  check_trained(model);
  check_input_width(model, x);
  check_values_answer("predict_truncated", model, x.rows);
  std::vector<double> out = run_without_gil([&] {
    return predict_truncated_rows(model, x.values, x.rows, x.cols, n_trees, init);
  });
  check_started_predictions(model, out, init, "predict_truncated: init_score");
  return py_list(out);
}

PyRef model_predict_checkpoints(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  const std::vector<uint64_t> checkpoints = args.u64_list(kCkptList);
  if (model.task == "multiclass") {
    raise(PyExc_ValueError,
          "predict_checkpoints: multiclass not supported (use predict_truncated)");
  }
  if (checkpoints.empty()) return py_list(std::vector<double>{});
  Matrix x = to_matrix(args.get(kCkptX));
  const std::vector<double> init = init_scores(args, kCkptInit, "predict_checkpoints", x.rows);
  check_trained(model);
  check_input_width(model, x);
  // Counts past the ensemble mean the whole ensemble (the core clamps them again).
  std::vector<std::size_t> counts(checkpoints.size());
  std::transform(checkpoints.begin(), checkpoints.end(), counts.begin(), [&](uint64_t c) {
    return static_cast<std::size_t>(std::min<uint64_t>(c, model.trees.size()));
  });
  // One value per row and checkpoint, refused by name before any is computed where the process
  // cannot hold them (a long list of checkpoints ended, seconds later, in a bare MemoryError).
  check_answer_memory(
      [&] {
        return "predict_checkpoints: checkpoints holds " + std::to_string(checkpoints.size()) +
               " counts; their values of " + std::to_string(x.rows) +
               (x.rows == 1 ? " row" : " rows");
      },
      saturating_mul(checkpoints.size(), x.rows));
  std::vector<double> out = run_without_gil([&] {
    return predict_checkpoints_rows(model, x.values, x.rows, x.cols, counts, init);
  });
  check_started_predictions(model, out, init, "predict_checkpoints: init_score");
  return py_list(out);
}

PyRef model_predict_pruned(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  const double tau = args.f64(kPrunedTau);
  Matrix x = to_matrix(args.get(kPrunedX));
  check_trained(model);
  check_input_width(model, x);
  check_values_answer("predict_pruned", model, x.rows);
  std::vector<double> out =
      run_without_gil([&] { return predict_pruned_rows(model, x.values, x.rows, x.cols, tau); });
  return py_list(out);
}

PyRef model_predict_with_tree_mask(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  const std::vector<uint8_t> mask = tree_mask(args.get(kMaskedMask));
  Matrix x = to_matrix(args.get(kMaskedX));
  check_trained(model);
  check_input_width(model, x);
  check_values_answer("predict_with_tree_mask", model, x.rows);
  std::vector<double> out =
      run_without_gil([&] { return predict_masked_rows(model, x.values, x.rows, x.cols, mask); });
  return py_list(out);
}

PyRef model_leaf_indices(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  Matrix x = to_matrix(args.get(kLeafX));
  check_trained(model);
  check_input_width(model, x);
  const uint64_t n_trees = model.trees.size();
  check_list_answer(
      "leaf_indices", x.rows, n_trees,
      [&] { return "leaves in " + std::to_string(n_trees) + (n_trees == 1 ? " tree" : " trees"); },
      kLeafIdBytes);
  const std::vector<uint32_t> ids = without_gil([&] {
    return with_default_pool([&] { return leaf_indices_rows(model, x.values, x.rows, x.cols); });
  });
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_int(ids[i]).release());
  }
  return list;
}

}  // namespace varnolt::py
