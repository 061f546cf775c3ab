// fit_call.cpp: class counts, the work estimate behind the per-call pool size, the raw input width.
#include "fit/fit_call.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

uint64_t length_check_class_count(const VarnoltModel& model, std::span<const double> y) {
  if (model.task != "multiclass" || y.empty()) return 1;
  uint64_t largest = 0;
  for (double v : y) largest = std::max(largest, label_class_index(v));
  return largest == kMax ? kMax : largest + 1;
}

namespace {

// Shortest text that reads back as v: "2", "0.7", "-1e+300", "nan", "inf".
std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  std::array<char, 32> buf;
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  return std::string(buf.data(), end);
}

[[noreturn]] void refuse(const char* name, std::size_t i, double v, const char* rule) {
  throw ValueError(std::string(name) + "[" + std::to_string(i) + "] is " + number_text(v) + "; " +
                   rule);
}

}  // namespace

void check_fit_labels(const VarnoltModel& model, std::span<const double> labels,
                      const char* name) {
  if (model.task == "multiclass") return;
  const bool poisson = model.task == "poisson";
  const bool binary = model.task == "binary";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double v = labels[i];
    if (!std::isfinite(v)) refuse(name, i, v, "labels must be finite");
    if (poisson && v < 0.0) refuse(name, i, v, "poisson labels must not be negative");
    if (binary && (v < 0.0 || v > 1.0)) refuse(name, i, v, "binary labels must lie in [0, 1]");
  }
}

void check_initial_scores(std::span<const double> scores, const char* name) {
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!std::isfinite(scores[i])) refuse(name, i, scores[i], "initial scores must be finite");
  }
}

void check_monotone_constraints(const VarnoltModel& model, const std::vector<bool>& categorical) {
  const std::vector<int8_t>& m = model.monotone_constraints;
  for (std::size_t i = 0; i < m.size() && i < categorical.size(); ++i) {
    if (m[i] != 0 && categorical[i]) {
      throw ValueError("monotone_constraints[" + std::to_string(i) + "] is " +
                       std::to_string(int{m[i]}) + " but column " + std::to_string(i) +
                       " is categorical; a constraint needs a numeric column");
    }
  }
}

namespace {

// The largest factor a row's gradient takes from its class weight, as the task's objectives and
// the vertical prior apply them; NaN when a weight the task reads as it stands is NaN.
double largest_class_weight(const VarnoltModel& model, std::span<const double> y) {
  const std::vector<double>& cw = model.class_weights;
  double largest = 1.0;
  if (model.task == "binary" && cw.size() >= 2) {
    // The objective replaces a weight that is not finite and positive by 1; the prior's class
    // factors take any weight but NaN or a negative one as it stands.
    largest = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
      largest = std::fmax(largest, std::isfinite(cw[c]) && cw[c] > 0.0 ? cw[c] : 1.0);
      if (model.vertical_init && cw[c] >= 0.0) largest = std::fmax(largest, cw[c]);
    }
  } else if (model.task == "multiclass" && cw.size() == length_check_class_count(model, y)) {
    largest = 0.0;
    for (const double w : cw) {
      if (std::isnan(w)) return w;
      largest = std::max(largest, std::fabs(w));
    }
  }
  return largest;
}

}  // namespace

void check_fit_weights(const VarnoltModel& model, std::span<const double> y, uint64_t n_rows,
                       std::optional<std::span<const double>> sample_weight) {
  const bool weighted_rows = sample_weight.has_value() && model.task != "multiclass";
  double total = static_cast<double>(n_rows);
  if (weighted_rows) {
    total = 0.0;
    for (const double w : *sample_weight) total += valid_sample_weight(w);
  }
  const double largest = largest_class_weight(model, y);
  if (total * largest < kMaxWeightedTotal) return;
  const bool by_class = !(largest <= 1.0);
  const std::string names = weighted_rows && by_class ? "sample_weight and class_weights"
                            : weighted_rows           ? "sample_weight"
                                                      : "class_weights";
  throw ValueError(names + ": the total weight " + number_text(total) +
                   " times the largest class weight " + number_text(largest) + " is not below " +
                   number_text(kMaxWeightedTotal) +
                   ", so the weighted gradient sums would not stay finite");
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
