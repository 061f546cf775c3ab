// fit_from_raw.hpp: the training driver behind `fit`: binning (with optional supervised merging),
// derived input columns, the evaluation set, base scores, the vertical prior, the loop of the task
// and the training bins stored in the model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "data/raw_columns.hpp"
#include "data/training_binning.hpp"
#include "fit/fit_environment.hpp"
#include "options/model.hpp"

namespace varnolt {

// Raw evaluation rows of one fit, owned by the call (the driver may keep x in the EvalSet).
struct RawEvalData {
  std::vector<double> x;  // row-major, n_rows x the training width
  std::vector<double> y;  // n_rows labels
  uint64_t n_rows = 0;
};

// Trains `model` from the row-major matrix x (n_rows x n_features) and labels y. The caller has
// checked every length: y and sample_weight hold n_rows values, init_score n_rows x K, the
// evaluation rows are as wide as x and eval_init_score holds their count x K, and n_rows > 0.
// Runs on the calling thread inside the call's pool; the loops use that pool. Until the call
// completes, `binned` keeps the previous fit's bins. `env` is what the fit takes from the process
// environment, read by the caller before the fit left its thread.
void fit_from_raw(VarnoltModel& model, std::span<const double> x, uint64_t n_rows,
                  uint64_t n_features, std::span<const double> y, uint64_t n_rounds,
                  std::optional<RawEvalData> eval,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> sample_weight,
                  std::optional<std::span<const double>> eval_init_score,
                  const FitEnvironment& env = {});
// The same fit from rows the fit owns: it frees them as soon as no later stage reads raw rows
// (for most option sets right after binning, before the rounds build their row-major codes), so
// the rounds do not carry a second copy of the matrix. The model is the one the borrowing form
// gives for the same arguments.
void fit_from_raw(VarnoltModel& model, std::vector<double>&& x, uint64_t n_rows,
                  uint64_t n_features, std::span<const double> y, uint64_t n_rounds,
                  std::optional<RawEvalData> eval,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> sample_weight,
                  std::optional<std::span<const double>> eval_init_score,
                  const FitEnvironment& env = {});
// How a fit from columns receives the raw values: `fill` writes a window of columns just before
// binning codes them (none: every column is written already), and `binned` runs once binning has
// read the last raw value, before any later stage (the caller may give up what it held for the
// fill there).
struct ColumnFeed {
  ColumnFill fill;
  std::function<void()> binned;
};
// The same fit from rows held column by column (n_rows x n_features is the shape of x), for
// options under which only binning reads raw rows (fit_reads_rows_only_at_binning): binning gives
// each column back as soon as it has coded it. Other options are an internal failure.
void fit_from_raw(VarnoltModel& model, RawColumns&& x, std::span<const double> y, uint64_t n_rounds,
                  std::optional<RawEvalData> eval,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> sample_weight,
                  std::optional<std::span<const double>> eval_init_score,
                  const FitEnvironment& env = {}, const ColumnFeed& feed = {});

// The stages after binning that may read the raw training rows, in fit order.
enum class RawRowStage : uint8_t {
  kNone,            // no stage after binning reads them
  kInteractions,    // automatic interaction columns
  kEncodings,       // ordered target statistics, categorical fold evidence, residual evidence
  kDerived,         // derived-feature search
  kVerticalPrior,   // start margins of the vertical prior
  kLoop,            // passes after the single-output loop: linear terms, bandwidth, offset maps
  kCorrective,      // corrective block refit
};
// The last stage of a fit with these options that may read the raw training rows (a superset:
// a stage whose option is on counts even where its data makes it skip). The options are the ones
// in force during the fit (clamped).
RawRowStage last_raw_row_stage(const VarnoltModel& model, bool has_init_score);
// Whether no stage after binning reads the raw rows, with the options as the fit clamps them (the
// stored values are back on return).
bool fit_reads_rows_only_at_binning(VarnoltModel& model, bool has_init_score);

// Stage 2 of the driver on its own: supervised targets and the merge of every feature of `binned`
// (fine bins) down to `bins` per feature. Does nothing when `num_bins` < 4 or there are no rows.
void supervised_merge_stage(const VarnoltModel& model, BinnedData& binned,
                            std::span<const double> y, uint64_t n_rows, std::size_t bins);

// Stage 7: the raw categorical columns that the fold evidence replaces lose their codes (every
// code becomes 0, missing rows included, so no tree splits there; one edge 0.0). Only with
// `cfe_demote_raw` and fold-evidence tuples.
void demote_raw_categorical_columns(const VarnoltModel& model, BinnedData& binned,
                                    uint64_t n_features);

// Stages 9 and 10: the evaluation rows widened with the derived columns and coded as prediction
// widens and codes new rows (the training edges and levels; an unseen category takes the unseen
// code unless training used its extra bin), with their lookup codes when `cat_lookup_smooth` > 0.
EvalSet code_evaluation_rows(const VarnoltModel& model, const BinnedData& binned,
                             const RawEvalData& eval, uint64_t n_features);

}  // namespace varnolt
