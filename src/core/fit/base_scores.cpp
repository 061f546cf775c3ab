// base_scores.cpp: mean label, class-weighted positive rate and smoothed class frequencies.
#include "fit/base_scores.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

double valid_sample_weight(double w) { return std::isfinite(w) && w > 0.0 ? w : 0.0; }

uint64_t label_class_index(double label) { return saturating_cast<uint64_t>(label); }

namespace {

// Weighted mean when the weights sum to > 0, else the plain mean; sums in row order.
double mean_label(std::span<const double> y, uint64_t n_rows,
                  std::optional<std::span<const double>> sample_weight) {
  if (sample_weight) {
    double w_sum = 0.0;
    double wy_sum = 0.0;
    for (uint64_t r = 0; r < n_rows; ++r) {
      const double w = valid_sample_weight((*sample_weight)[r]);
      w_sum += w;
      wy_sum += w * y[r];
    }
    if (w_sum > 0.0) return wy_sum / w_sum;
  }
  // The plain mean runs over every label the caller holds, as the weighted one over n_rows.
  double sum = 0.0;
  for (double v : y) sum += v;
  return sum / static_cast<double>(n_rows);
}

double positive_rate(const VarnoltModel& model, std::span<const double> y, uint64_t n_rows,
                     std::optional<std::span<const double>> sample_weight, double mean) {
  if (model.class_weights.size() < 2) return mean;
  auto usable = [](double w) { return std::isfinite(w) && w > 0.0 ? w : 1.0; };
  const double w0 = usable(model.class_weights[0]);
  const double w1 = usable(model.class_weights[1]);
  double pos = 0.0;
  double neg = 0.0;
  if (sample_weight) {
    for (uint64_t r = 0; r < n_rows; ++r) {
      const double w = valid_sample_weight((*sample_weight)[r]);
      (y[r] > 0.5 ? pos : neg) += w;
    }
  } else {
    uint64_t n_pos = 0;
    for (double v : y) n_pos += v > 0.5 ? 1 : 0;
    pos = static_cast<double>(n_pos);
    neg = static_cast<double>(n_rows - std::min(n_pos, n_rows));
  }
  const double denom = w0 * neg + w1 * pos;
  return denom > 0.0 ? w1 * pos / denom : mean;
}

std::vector<double> class_base_scores(std::span<const double> y, uint64_t n_rows) {
  uint64_t largest = 0;
  for (double v : y) largest = std::max(largest, label_class_index(v));
  // A label beyond any class count a model could hold is outside the task's contract; refuse it
  // instead of allocating a table of 2^64 entries.
  if (largest >= (uint64_t{1} << 31)) {
    throw ValueError("multiclass labels must be class indices below 2147483648");
  }
  const uint64_t k = y.empty() ? 1 : largest + 1;
  std::vector<double> count(k, 1.0);
  for (double v : y) count[label_class_index(v)] += 1.0;
  const double denom = static_cast<double>(n_rows) + static_cast<double>(k);
  std::vector<double> v(k);
  double mean = 0.0;
  for (uint64_t c = 0; c < k; ++c) {
    v[c] = std::log(count[c] / denom);
    mean += v[c];
  }
  mean /= static_cast<double>(k);
  for (double& value : v) value -= mean;
  return v;
}

}  // namespace

void compute_base_scores(VarnoltModel& model, std::span<const double> y, uint64_t n_rows,
                         std::optional<std::span<const double>> sample_weight) {
  VARNOLT_CHECK(y.size() >= n_rows, "compute_base_scores: fewer labels than rows");
  VARNOLT_CHECK(!sample_weight || sample_weight->size() >= n_rows,
                "compute_base_scores: fewer sample weights than rows");
  const std::string& task = model.task;
  if (task == "multiclass") {
    model.class_base_scores = class_base_scores(y, n_rows);
    return;
  }
  if (task != "binary" && task != "poisson" && task != "regression") return;  // "rank" keeps both
  const double m = mean_label(y, n_rows, sample_weight);
  if (task == "binary") {
    const double p = positive_rate(model, y, n_rows, sample_weight, m);
    const double q = clamp_nan_pass(p, 1e-6, 0.999999);
    model.base_score = std::log(q / (1.0 - q));
  } else if (task == "poisson") {
    model.base_score = std::log(std::max(m, 1e-6));  // std::max lets a NaN mean through
  } else {
    model.base_score = m;
  }
  model.class_base_scores.clear();
}

}  // namespace varnolt
