// predict_body.cpp: the body of `predict`: argument checks in their fixed order, then the rows run
// through the ensemble on the process-wide pool with the interpreter lock released.
#include <cstdint>
#include <memory>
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

namespace varnolt::py {

namespace {
enum PredictArg : std::size_t { kPredX, kPredInit };
}  // namespace

PyRef model_predict(ModelObject& self, const BoundArgs& args) {
  const VarnoltModel& model = self.model;
  const MatrixArgument rows = matrix_argument(args.get(kPredX));
  // The workers wake while the rows are copied, and copy them too when they are many.
  if (model.is_trained()) wake_predict_workers(rows.rows);
  // A small copy is done before the pool would be entered.
  const bool parallel_copy = rows.rows * rows.cols * sizeof(double) >= kParallelCopyBytes;
  const RowCopy x = parallel_copy ? with_default_pool([&] { return copy_rows_parallel(rows); })
                                  : copy_rows_parallel(rows);

  std::vector<double> init;
  if (args.has(kPredInit)) {
    if (!is_f64_array(args.get(kPredInit), 1)) {
      raise(PyExc_ValueError, "predict: init_score must be a 1-D float64 numpy array");
    }
    init = to_vector(args.get(kPredInit));
    const uint64_t expected = saturating_mul(x.rows, outputs_per_row(model));
    if (init.size() != expected) {
      raise(PyExc_ValueError, "predict: init_score length (" + std::to_string(init.size()) +
                                  ") must equal expected length (" + std::to_string(expected) +
                                  ")");
    }
    check_initial_scores(init, "predict: init_score");
  }
  check_trained(model);
  check_input_width(model, x.cols);
  // The walkers are prepared by the first call after a change and reused by the calls that follow.
  std::shared_ptr<const PreparedTrees> prepared = self.prepared;
  const bool fresh = prepared == nullptr;
  // Leaving the pool after the copy sent its workers away: they wake again while the lock is
  // released.
  if (parallel_copy) wake_predict_workers(x.rows);
  std::vector<double> out = without_gil([&] {
    return with_default_pool([&] {
      if (fresh) prepared = std::make_shared<const PreparedTrees>(prepare_trees(model));
      return predict_rows(model, x.span(), x.rows, x.cols, init, prepared.get());
    });
  });
  if (fresh) self.prepared = std::move(prepared);
  check_started_predictions(model, out, init, "predict: init_score");
  return py_array(std::move(out));
}

}  // namespace varnolt::py
