// output_bound.cpp: start score ranges, leaf value ranges and the finite test of a prediction.
#include "tree/output_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace varnolt {

std::pair<double, double> start_score_range(const VarnoltModel& model,
                                            std::span<const double> init_scores) {
  double init_lo = 0.0, init_hi = 0.0;
  if (!init_scores.empty()) {
    const auto [lo, hi] = std::minmax_element(init_scores.begin(), init_scores.end());
    init_lo = *lo;
    init_hi = *hi;
  }
  if (model.task == "multiclass") {
    const std::vector<double>& b = model.class_base_scores;
    if (b.empty()) return {std::min(init_lo, 0.0), std::max(init_hi, 0.0)};
    const auto [lo, hi] = std::minmax_element(b.begin(), b.end());
    return {*lo + std::min(init_lo, 0.0), *hi + std::max(init_hi, 0.0)};
  }
  if (!init_scores.empty()) return {init_lo, init_hi};
  const VerticalPrior& prior = model.vertical_prior;
  if (prior.effects.empty()) return {model.base_score, model.base_score};
  double lo = prior.mean, hi = prior.mean;
  for (const std::vector<double>& e : prior.effects) {
    if (e.empty()) continue;
    const auto [elo, ehi] = std::minmax_element(e.begin(), e.end());
    lo += *elo;
    hi += *ehi;
  }
  return {lo, hi};
}

bool finite_output(const VarnoltModel& model, double m) {
  return std::isfinite(m) && (model.task != "poisson" || std::isfinite(std::exp(m)));
}

std::pair<double, double> leaf_value_range(const DecisionTree& tree,
                                           std::span<const double> values) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool finite = true;
  const auto take = [&](double v) {
    finite = finite && std::isfinite(v);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (std::size_t i = 0; i < tree.split_features.size() && i < values.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    take(values[i]);
    if (i < tree.cat_lookups.size() && tree.cat_lookups[i].has_value()) {
      const CatLookup& l = *tree.cat_lookups[i];
      for (const double c : l.bin_values) take(c);
      take(l.default_value);
    }
  }
  if (!finite) return {kNaN, kNaN};
  if (lo > hi) return {0.0, 0.0};
  return {lo, hi};
}

double largest_leaf_value(const DecisionTree& tree, std::span<const double> values) {
  const auto [lo, hi] = leaf_value_range(tree, values);
  return std::fmax(std::fabs(lo), std::fabs(hi));  // NaN only when both are
}

}  // namespace varnolt
