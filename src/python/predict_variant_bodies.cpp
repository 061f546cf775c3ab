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
  const uint64_t per_row =
      model.task == "multiclass" ? std::max<uint64_t>(model.n_classes, 1) : 1;
  const std::vector<double> init =
      init_scores(args, kTruncInit, "predict_truncated", saturating_mul(x.rows, per_row));
  check_trained(model);
  check_input_width(model, x);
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
  check_answer_memory("predict_checkpoints: checkpoints holds " +
                          std::to_string(checkpoints.size()) + " counts; their values of " +
                          std::to_string(x.rows) + (x.rows == 1 ? " row" : " rows"),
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
  std::vector<double> out =
      run_without_gil([&] { return predict_masked_rows(model, x.values, x.rows, x.cols, mask); });
  return py_list(out);
}

PyRef model_leaf_indices(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  Matrix x = to_matrix(args.get(kLeafX));
  check_trained(model);
  check_input_width(model, x);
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
