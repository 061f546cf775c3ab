// fit_call.hpp: what the training methods work out before a fit starts (the class count of the
// length checks, the thread count of the call's pool), the rollback of a fit that fails half-way
// and the raw input width a trained model expects of new rows. The refusals of a fit's arguments
// are in fit_checks.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "options/model.hpp"
#include "platform/memory.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

// K of the initial-score length checks: 1 unless the task is "multiclass"; then 1 + the largest
// class index of y (1 for an empty y), saturating at the largest uint64.
uint64_t length_check_class_count(const VarnoltModel& model, std::span<const double> y);

// The model as a fit found it. A fit replaces its learned state stage by stage, so one that fails
// half-way (a diverged training, a broken invariant) would leave a mixture of the old model and the
// new one; the rollback gives the old one back unless the fit committed. The training bins move
// aside (no fit reads the old ones), the rest is copied.
class FitRollback {
 public:
  explicit FitRollback(VarnoltModel& model);
  ~FitRollback();
  FitRollback(const FitRollback&) = delete;
  FitRollback& operator=(const FitRollback&) = delete;
  void commit() { committed_ = true; }

 private:
  VarnoltModel& model_;
  std::optional<BinnedData> bins_;
  VarnoltModel before_;
  bool committed_ = false;
};

// Work units of one fit: max(n_rounds, 1) x trees per round x classes x rows x features, every
// product saturating. Classes count only for "multiclass" (1 + the largest finite label).
uint64_t fit_work(const VarnoltModel& model, uint64_t n_rounds, uint64_t n_rows,
                  uint64_t n_features, std::span<const double> y);

// Threads of the call's pool: work / 400,000, at least 1 and at most `logical_processors`
// (0 counts as 1).
std::size_t fit_thread_count(uint64_t work, std::size_t logical_processors);

// Whether the allocator's free memory goes back to the system when a fit of n_rows x n_features
// returns: a fit of a few million cells leaves tens of megabytes free behind it, a small one too
// little to pay for faulting it in again on the next call.
bool trim_after_fit(uint64_t n_rows, uint64_t n_features);

// Logical processors the process may run on (its affinity mask where the system has one, else the
// machine's), 1 when unknown.
std::size_t logical_processor_count();

// Columns of the raw rows the trained model was fitted on: `n_features` less the derived features
// registered in the bins and every input column the fit appended (interaction and encoding
// columns, which prediction appends again), as count_input_columns splits them. Reads only what
// the model stores, so it holds after a save and a load, and builds no row. 0 for an untrained
// model; an internal failure for a record the load check would have refused.
uint64_t model_raw_input_width(const VarnoltModel& model);

}  // namespace varnolt
