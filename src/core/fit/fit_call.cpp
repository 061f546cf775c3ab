// fit_call.cpp: class counts, the work estimate behind the per-call pool size, the rollback of a
// failed fit, the raw input width.
#include "fit/fit_call.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "boost/column_sampling.hpp"
#include "data/derived_columns.hpp"
#include "fit/base_scores.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

uint64_t length_check_class_count(const VarnoltModel& model, std::span<const double> y) {
  if (model.task != "multiclass" || y.empty()) return 1;
  uint64_t largest = 0;
  for (double v : y) largest = std::max(largest, label_class_index(v));
  return largest == kMax ? kMax : largest + 1;
}

FitRollback::FitRollback(VarnoltModel& model) : model_(model) {
  bins_.swap(model.binned);
  before_ = model;
}

FitRollback::~FitRollback() {
  if (committed_) return;
  model_ = std::move(before_);
  model_.binned = std::move(bins_);
}

uint64_t fit_work(const VarnoltModel& model, uint64_t n_rounds, uint64_t n_rows,
                  uint64_t n_features, std::span<const double> y) {
  uint64_t classes = 1;
  if (model.task == "multiclass") {
    bool any_finite = false;
    uint64_t largest = 0;
    for (double v : y) {
      if (!std::isfinite(v)) continue;
      any_finite = true;
      largest = std::max(largest, label_class_index(v));
    }
    // 1 + largest wraps to 0 at the top of the range: that counts as one class, as no label does.
    classes = any_finite ? largest + 1 : 1;
    if (classes == 0) classes = 1;
  }
  uint64_t work = std::max<uint64_t>(n_rounds, 1);
  work = saturating_mul(work, trees_per_round(model, n_features));
  work = saturating_mul(work, classes);
  work = saturating_mul(work, n_rows);
  return saturating_mul(work, n_features);
}

bool trim_after_fit(uint64_t n_rows, uint64_t n_features) {
  constexpr uint64_t kTrimCells = uint64_t{1} << 22;
  return saturating_mul(n_rows, n_features) >= kTrimCells;
}

std::size_t fit_thread_count(uint64_t work, std::size_t logical_processors) {
  const uint64_t procs = std::max<uint64_t>(logical_processors, 1);
  return static_cast<std::size_t>(std::clamp<uint64_t>(work / 400000, 1, procs));
}

// The processors this process may run on: a process pinned to one processor fits on one thread
// rather than crowding a pool of the machine's size onto it.
std::size_t logical_processor_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return static_cast<std::size_t>(allowed);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

uint64_t model_raw_input_width(const VarnoltModel& model) {
  if (!model.binned) return 0;
  InputColumns columns;
  if (const std::optional<std::string> defect = count_input_columns(model, columns)) {
    internal_failure("model: " + *defect);
  }
  return columns.raw;
}

}  // namespace varnolt
