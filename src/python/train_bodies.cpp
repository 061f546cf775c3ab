// train_bodies.cpp: the bodies of `fit`, `fit_binned` and the `VarnoltDataset` constructor:
// argument checks (all before any work), copies, the per-call worker pool and the lock release.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "interrupt.hpp"
#include "objects.hpp"

#include "data/binned_data.hpp"
#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "fit/fit_environment.hpp"
#include "fit/fit_call.hpp"
#include "fit/fit_checks.hpp"
#include "fit/fit_from_binned.hpp"
#include "fit/fit_from_raw.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "tree/ensemble_predict.hpp"

namespace varnolt::py {

namespace {

// Positions in the text signatures of the entries (binding order).
enum FitArg : std::size_t {
  kFitX, kFitY, kFitRounds, kFitEvalX, kFitEvalY, kFitInit, kFitEvalInit, kFitWeight
};
enum FitBinnedArg : std::size_t { kFbDataset, kFbRounds, kFbInit, kFbWeight };
enum DatasetArg : std::size_t {
  kDsX, kDsY, kDsCat, kDsNumBins, kDsMaxCat, kDsEvalX, kDsEvalY, kDsPessimism
};

template <class... Args>
[[noreturn]] void value_error(const char* format, Args... values) {
  std::string text(format);
  for (const std::string& v : {std::to_string(values)...}) {
    const std::size_t at = text.find("{}");
    text.replace(at, 2, v);
  }
  raise(PyExc_ValueError, text);
}

// Training rows: at least one (means and base scores divide by the count), and row ids are 32-bit.
void check_training_rows(std::size_t n_rows) {
  if (n_rows == 0) raise(PyExc_ValueError, "X has 0 rows; training needs at least one row");
  check_row_count(n_rows, "X");
}

// Training columns: at least one, or every tree of the fit is a leaf over no feature.
void check_training_columns(std::size_t n_cols) {
  if (n_cols == 0) raise(PyExc_ValueError, "X has 0 columns; training needs at least one column");
}

// What a fit checks of the model itself, before anything else.
void check_fit_model(const VarnoltModel& model) {
  check_fit_task(model);
  check_fit_options(model);
}

void check_label_rows(std::size_t y_len, std::size_t x_rows) {
  if (y_len != x_rows) value_error("y length ({}) must equal X rows ({})", y_len, x_rows);
}

void check_eval_shape(const Matrix& eval_x, std::size_t eval_y_len, std::size_t x_cols) {
  if (eval_x.cols != x_cols) {
    value_error("eval_x width ({}) must equal X width ({})", eval_x.cols, x_cols);
  }
  if (eval_y_len != eval_x.rows) {
    value_error("eval_y length ({}) must equal eval_x rows ({})", eval_y_len, eval_x.rows);
  }
  // With no rows every validation loss is NaN, the start's too, so early stopping would keep the
  // first trees without a word and the history would say nothing.
  if (eval_x.rows == 0) {
    raise(PyExc_ValueError, "eval_x has 0 rows; the evaluation set needs at least one row");
  }
}

// An optional 1-D float64 argument whose wrong type is a ValueError with the method's own text.
std::optional<std::vector<double>> optional_vector(const BoundArgs& args, std::size_t i,
                                                   const char* type_message) {
  if (!args.has(i)) return std::nullopt;
  if (!is_f64_array(args.get(i), 1)) raise(PyExc_ValueError, type_message);
  return to_vector(args.get(i));
}

std::optional<std::vector<double>> init_score_arg(const BoundArgs& args, std::size_t i,
                                                  uint64_t expected) {
  auto init = optional_vector(args, i, "init_score must be a 1-D float64 numpy array");
  if (init && init->size() != expected) {
    value_error("init_score length ({}) must equal expected length ({})", init->size(), expected);
  }
  return init;
}

std::optional<std::vector<double>> sample_weight_arg(const BoundArgs& args, std::size_t i,
                                                     uint64_t n_rows) {
  auto weight = optional_vector(args, i, "sample_weight must be a 1-D float64 numpy array");
  if (weight && weight->size() != n_rows) {
    value_error("sample_weight length ({}) must equal n_rows ({})", weight->size(), n_rows);
  }
  return weight;
}

// Labels and initial scores that would ruin the fit, refused before any work (the model keeps what
// it had). The evaluation labels follow the training labels' rules.
void check_fit_targets(const VarnoltModel& model, const std::vector<double>& y,
                       const std::vector<double>* eval_y,
                       const std::optional<std::vector<double>>& init,
                       const std::optional<std::vector<double>>& eval_init) {
  check_fit_labels(model, y, "y");
  if (eval_y != nullptr) check_fit_labels(model, *eval_y, "eval_y");
  if (init) check_initial_scores(*init, "init_score");
  if (eval_init) check_initial_scores(*eval_init, "eval_init_score");
  if (init) check_initial_score_reach(model, y, *init, "y", "init_score");
  if (eval_init && eval_y != nullptr) {
    check_initial_score_reach(model, *eval_y, *eval_init, "eval_y", "eval_init_score");
  }
}

// `work`: fit_work's count, which sizes the fit's pool.
FitCounts fit_counts(const VarnoltModel& model, uint64_t n_rounds, uint64_t n_rows,
                     uint64_t n_columns, uint64_t n_classes, bool has_eval, uint64_t work) {
  return {.n_rounds = n_rounds,
          .n_rows = n_rows,
          .n_columns = n_columns,
          .n_classes = n_classes,
          .early_stopping = has_eval && model.early_stopping_rounds > 0,
          .memory = MemoryBound::of_process(),
          .threads = fit_thread_count(work, logical_processor_count())};
}

std::optional<std::span<const double>> view(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// When a fit returns, by success or failure, the scratch its kernels cached goes back to the
// system, and after a large fit what the allocator holds free: only the model stays.
struct ReleaseScratchOnReturn {
  bool trim = false;
  ~ReleaseScratchOnReturn() { release_idle_scratch(trim); }
};

// The trees' prediction walkers, prepared while the fit's pool is still awake, so that the first
// `predict` finds them ready.
std::shared_ptr<const PreparedTrees> prepare_for_predict(const VarnoltModel& model) {
  if (!model.binned.has_value()) return nullptr;
  return std::make_shared<const PreparedTrees>(prepare_trees(model));
}

// Runs a fit of n_rows x n_features on a pool of its own, sized by the work, with the interpreter
// lock released.
template <class Fit>
void run_fit(uint64_t work, uint64_t n_rows, uint64_t n_features, Fit&& fit) {
  const ReleaseScratchOnReturn release{trim_after_fit(n_rows, n_features)};
  const std::size_t threads = fit_thread_count(work, logical_processor_count());
  without_gil([&] { with_pool(threads, fit); });
}

// The end of a fit: a model that cannot give a finite prediction is refused (and rolled back by
// the caller's FitRollback), else the walkers are prepared while the fit's pool is awake.
std::shared_ptr<const PreparedTrees> finish_fit(const VarnoltModel& model,
                                               const std::optional<std::vector<double>>& init,
                                               const InterruptWatch& interrupt) {
  check_fit_converged(model, init ? std::span<const double>(*init) : std::span<const double>());
  std::shared_ptr<const PreparedTrees> prepared = prepare_for_predict(model);
  interrupt.test_sigint_at_fit_end();
  return prepared;
}

// The last look at the stop flag, with the lock held, just before the call commits. A Ctrl-C
// during the fit's tail (the convergence check, the walkers, the scratch given back) has also
// marked the signal for the interpreter, which raises KeyboardInterrupt once the call returns:
// the call must then give the model back as it was, never keep the new fit behind that
// exception. A signal after this look reaches the caller as one right after the return would.
void commit_fit(FitRollback& rollback, const StopToken& stop) {
  stop.throw_if_requested();
  rollback.commit();
}

}  // namespace

PyRef model_fit(ModelObject& self, const BoundArgs& args) {
  VarnoltModel& model = self.model;
  // Ctrl-C from here on ends the call: before the fit starts with KeyboardInterrupt, during it
  // between rounds or passes (the rollback gives the model back as it was). The copies below may
  // take seconds.
  const InterruptWatch interrupt;
  check_fit_model(model);
  const uint64_t n_rounds = args.u64(kFitRounds);
  const MatrixArgument x = matrix_argument(args.get(kFitX));
  std::vector<double> y = to_vector(args.get(kFitY));
  // Every length the driver relies on is checked here, before any work.
  check_label_rows(y.size(), x.rows);
  check_training_rows(x.rows);
  check_training_columns(x.cols);
  const uint64_t k = length_check_class_count(model, y);
  const auto init = init_score_arg(args, kFitInit, saturating_mul(x.rows, k));
  const auto weight = sample_weight_arg(args, kFitWeight, x.rows);

  std::optional<RawEvalData> eval;
  if (args.has(kFitEvalX) && args.has(kFitEvalY)) {
    Matrix eval_x = to_matrix(args.get(kFitEvalX));
    std::vector<double> eval_y = to_vector(args.get(kFitEvalY));
    check_eval_shape(eval_x, eval_y.size(), x.cols);
    eval = RawEvalData{std::move(eval_x.values), std::move(eval_y), eval_x.rows};
  }
  std::optional<std::vector<double>> eval_init;
  if (args.has(kFitEvalInit)) {
    if (!eval) raise(PyExc_ValueError, "eval_init_score requires eval_x/eval_y");
    eval_init = optional_vector(args, kFitEvalInit,
                                "eval_init_score must be a 1-D float64 numpy array");
    const uint64_t expected = saturating_mul(eval->n_rows, k);
    if (eval_init->size() != expected) {
      value_error("eval_init_score length ({}) must equal expected length ({})",
                  eval_init->size(), expected);
    }
  }

  if (model.task == "multiclass") {
    check_multiclass_labels(y, eval ? std::span<const double>(eval->y) : std::span<const double>());
  }
  check_fit_targets(model, y, eval ? &eval->y : nullptr, init, eval_init);
  const uint64_t work = fit_work(model, n_rounds, x.rows, x.cols, y);
  check_fit_counts(model, fit_counts(model, n_rounds, x.rows, x.cols, k, eval.has_value(), work));
  check_class_weights(model, y);
  check_fit_weights(model, y, x.rows, view(weight));
  check_weights_can_split(model, {.y = y,
                                  .n_rows = x.rows,
                                  .n_rounds = n_rounds,
                                  .sample_weight = view(weight),
                                  .init_score = view(init),
                                  .cat_features = &model.cat_features,
                                  .n_columns = x.cols,
                                  .raw_rows = [&] { return copy_rows(x).values; }});
  check_label_scale(model, {y, view(init), view(weight),
                            eval ? std::span<const double>(eval->y) : std::span<const double>(),
                            view(eval_init)});
  check_cat_features(model, x.cols);
  check_monotone_constraints(model, model.cat_features, x.cols);

  // Read here, on the thread that holds the lock: the fit runs on a worker while other Python
  // threads may change the environment.
  FitEnvironment env = read_fit_environment(std::getenv, model.jit_ltso_enabled);
  std::shared_ptr<const PreparedTrees> prepared;
  env.stop = interrupt.token();
  env.stop.throw_if_requested();
  // The fit owns the one copy of X, made with the lock held, and frees it once no later stage
  // reads raw rows. When only binning reads them, the copy is made in column order (on the fit's
  // pool), a window of columns at a time just before binning codes them, and each column is given
  // back once coded: the copy is never resident whole. The lock stays held until binning has read
  // the last column, so every window copies the array as it stood at the call.
  FitRollback rollback(model);
  if (fit_reads_rows_only_at_binning(model, init.has_value())) {
    const ReleaseScratchOnReturn release{trim_after_fit(x.rows, x.cols)};
    with_pool(fit_thread_count(work, logical_processor_count()), [&] {
      std::optional<GilRelease> unlocked;  // taken back on the way out, by return or failure
      ColumnFeed feed;
      feed.fill = [&](RawColumns& columns, uint64_t begin, uint64_t end) {
        copy_columns(x, columns, begin, end);
      };
      feed.binned = [&] {
        env.stop.throw_if_requested();
        unlocked.emplace();
      };
      fit_from_raw(model, RawColumns(x.rows, x.cols), y, n_rounds, std::move(eval), view(init),
                   view(weight), view(eval_init), env, feed);
      prepared = finish_fit(model, init, interrupt);
    });
  } else {
    Matrix rows = copy_rows(x);
    env.stop.throw_if_requested();
    run_fit(work, x.rows, x.cols, [&] {
      fit_from_raw(model, std::move(rows.values), rows.rows, rows.cols, y, n_rounds,
                   std::move(eval), view(init), view(weight), view(eval_init), env);
      prepared = finish_fit(model, init, interrupt);
    });
  }
  commit_fit(rollback, env.stop);
  self.prepared = std::move(prepared);
  return PyRef::borrow(Py_None);
}

PyRef model_fit_binned(ModelObject& self, const BoundArgs& args) {
  VarnoltModel& model = self.model;
  const InterruptWatch interrupt;  // as in model_fit
  check_fit_model(model);
  DatasetObject& dataset_obj =
      convert_argument("dataset", [&]() -> DatasetObject& {
        return downcast_dataset(args.get(kFbDataset));
      });
  SharedBorrow hold_dataset(dataset_obj.borrow);
  const DatasetRecord& ds = dataset_obj.dataset;
  const uint64_t n_rounds = args.u64(kFbRounds);

  if (model.auto_interactions || model.auto_cat_interactions || model.ordered_ctr ||
      model.jit_ltso_enabled) {
    raise(PyExc_ValueError,
          "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
          "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs");
  }
  if (model.num_bins != ds.num_bins) {
    value_error("model num_bins ({}) must match VarnoltDataset num_bins ({})", model.num_bins,
                ds.num_bins);
  }
  if (model.max_cat_bins != ds.max_cat_bins) {
    value_error("model max_cat_bins ({}) must match VarnoltDataset max_cat_bins ({})",
                model.max_cat_bins, ds.max_cat_bins);
  }
  if (!model.cat_features.empty() && model.cat_features != ds.cat_features) {
    raise(PyExc_ValueError, "model cat_features must match VarnoltDataset cat_features");
  }
  // A dataset never holds zero rows (its constructor refuses them); the driver relies on it.
  check_training_rows(ds.n_rows);

  // Labels, raw rows and the evaluation part are read in place: the dataset is immutable and held
  // shared until the fit returns, so copies would only cost time and memory. The bins are copied
  // once every check has passed: the fit writes its split settings into them and keeps them.
  const std::vector<double>& y = ds.y;
  const std::vector<double>& x = ds.x;
  const EvalSet* eval = ds.eval ? &*ds.eval : nullptr;

  const uint64_t k = length_check_class_count(model, y);
  const auto init = init_score_arg(args, kFbInit, saturating_mul(ds.n_rows, k));
  const auto weight = sample_weight_arg(args, kFbWeight, ds.n_rows);

  if (model.task == "multiclass") {
    check_multiclass_labels(y, eval ? std::span<const double>(eval->y) : std::span<const double>());
  }
  check_fit_targets(model, y, eval ? &eval->y : nullptr, init, std::nullopt);
  const uint64_t work = fit_work(model, n_rounds, ds.n_rows, ds.bins.n_features, y);
  check_fit_counts(model, fit_counts(model, n_rounds, ds.n_rows, ds.n_features_raw, k,
                                     eval != nullptr, work));
  check_class_weights(model, y);
  check_fit_weights(model, y, ds.n_rows, view(weight));
  check_weights_can_split(model, {.y = y,
                                  .n_rows = ds.n_rows,
                                  .n_rounds = n_rounds,
                                  .sample_weight = view(weight),
                                  .init_score = view(init),
                                  .cat_features = &ds.cat_features,
                                  .n_columns = ds.n_features_raw,
                                  .raw_rows = [&] { return x; }});
  check_label_scale(model, {y, view(init), view(weight),
                            eval ? std::span<const double>(eval->y) : std::span<const double>(),
                            std::nullopt});
  check_monotone_constraints(model, ds.cat_features, ds.n_features_raw);
  // Every check has passed: from here on the call changes the model (or gives it back as it was).
  FitRollback rollback(model);
  model.cat_features = ds.cat_features;

  const uint64_t n_rows = ds.n_rows;
  const uint64_t n_raw = ds.n_features_raw;
  BinnedData bins = ds.bins;
  bins.split_pessimism = model.split_pessimism;
  bins.cat_prototype_bins = model.cat_prototype_bins;
  bins.cat_audit_strength = model.cat_audit_strength;
  bins.split_contrast_penalty = model.split_contrast_penalty;
  bins.signal_gate = model.signal_gate;
  FitEnvironment env = read_fit_environment(std::getenv, false);
  env.stop = interrupt.token();
  env.stop.throw_if_requested();
  std::shared_ptr<const PreparedTrees> prepared;
  run_fit(work, n_rows, bins.n_features, [&] {
    fit_from_binned(model, std::move(bins), y, n_rows, x, n_raw, n_rounds, eval, view(init),
                    view(weight), env);
    prepared = finish_fit(model, init, interrupt);
  });
  commit_fit(rollback, env.stop);
  self.prepared = std::move(prepared);
  return PyRef::borrow(Py_None);
}

PyRef dataset_construct(PyTypeObject* cls, const BoundArgs& args) {
  std::vector<bool> mask = args.cat_features(kDsCat);
  const uint64_t num_bins = args.has(kDsNumBins) ? args.u64(kDsNumBins) : 256;
  check_bin_count(num_bins);
  const uint64_t max_cat_bins = args.has(kDsMaxCat) ? args.u64(kDsMaxCat) : 0;
  const bool has_eval_x = args.has(kDsEvalX);
  const bool has_eval_y = args.has(kDsEvalY);
  const double pessimism_arg = args.has(kDsPessimism) ? args.f64(kDsPessimism) : 0.0;
  const double pessimism = pessimism_arg > 0.0 ? pessimism_arg : 0.0;  // NaN gives 0 too

  Matrix x = to_matrix(args.get(kDsX));
  std::vector<double> y = to_vector(args.get(kDsY));
  check_label_rows(y.size(), x.rows);
  check_training_rows(x.rows);
  check_training_columns(x.cols);
  if (mask.empty()) {
    mask.assign(x.cols, false);
  } else if (mask.size() != x.cols) {
    value_error("cat_features length ({}) must equal X width ({})", mask.size(), x.cols);
  }

  DatasetRecord record;
  const std::size_t bin_count = training_bin_count(num_bins, x.rows);
  // Binning runs on the process-wide pool while this thread keeps the interpreter lock.
  record.bins = with_default_pool(
      [&] { return build_binned_data(x.values, x.rows, x.cols, bin_count, mask, max_cat_bins); });
  record.bins.split_pessimism = pessimism;

  if (has_eval_x != has_eval_y) {
    raise(PyExc_ValueError, "eval_x and eval_y must be provided together");
  }
  if (has_eval_x) {
    Matrix eval_x = to_matrix(args.get(kDsEvalX));
    std::vector<double> eval_y = to_vector(args.get(kDsEvalY));
    check_eval_shape(eval_x, eval_y.size(), x.cols);
    EvalSet eval;
    eval.n_rows = eval_x.rows;
    eval.bins = with_default_pool([&] {
      return bin_rows_with_edges_parallel(eval_x.values, eval_x.rows, x.cols, record.bins);
    });
    eval.lookup_codes =
        lookup_codes_for_rows(eval_x.values, eval_x.rows, x.cols, mask, record.bins);
    eval.y = std::move(eval_y);
    eval.x = std::move(eval_x.values);
    record.eval = std::move(eval);
  }
  record.y = std::move(y);
  record.x = std::move(x.values);
  record.cat_features = std::move(mask);
  record.n_rows = x.rows;
  record.n_features_raw = x.cols;
  record.num_bins = num_bins;
  record.max_cat_bins = max_cat_bins;
  return adopt_dataset(cls, std::move(record));
}

}  // namespace varnolt::py
