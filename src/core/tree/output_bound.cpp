// output_bound.cpp: start score ranges, leaf value ranges and the finite test of a prediction.
#include "tree/output_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "leaf/extra_terms.hpp"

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

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The largest code a new row can give feature f (a term reads codes, not values): a numeric
// feature's codes stop at its last edge, a categorical one's at its extra bin or the unseen code.
// The missing code adds nothing; without a matrix any 16-bit code counts.
double largest_code(const BinnedData* b, uint32_t f) {
  if (f == kNoFeature) return 0.0;
  if (b == nullptr || f >= b->bin_edges.size()) return 65535.0;
  const double levels = static_cast<double>(b->bin_edges[f].size());
  if (f >= b->is_categorical.size() || !b->is_categorical[f]) return levels;
  const uint16_t unseen = unseen_level_code(*b, f);
  return unseen == kMissingCode ? levels : std::max(levels, static_cast<double>(unseen));
}

// What node i's extra terms can add to its value, in magnitude, as the term readers take them.
double terms_reach(const DecisionTree& t, std::size_t i, const BinnedData* b) {
  double reach = 0.0;
  const std::size_t k = t.ramp_k;
  if (!t.ramp_slopes.empty() && k >= 1 && (i + 1) * k <= t.ramp_features.size() &&
      (i + 1) * k <= t.ramp_slopes.size()) {
    for (std::size_t j = 0; j < k; ++j) {
      reach += std::fabs(t.ramp_slopes[i * k + j]) * largest_code(b, t.ramp_features[i * k + j]);
    }
  }
  if (i < t.leaf_pair_slopes.size() && 2 * i + 1 < t.leaf_pair_features.size()) {
    reach += std::fabs(t.leaf_pair_slopes[i]) * largest_code(b, t.leaf_pair_features[2 * i]) *
             largest_code(b, t.leaf_pair_features[2 * i + 1]);
  }
  const std::size_t m = t.quad_n_interactions;
  if (!t.quad_slopes.empty() && m >= 1 && (i + 1) * m <= t.quad_slopes.size() &&
      t.quad_pairs.size() >= m) {
    for (std::size_t j = 0; j < m; ++j) {
      const auto [fa, fb] = t.quad_pairs[j];
      const auto code = [&](std::size_t f) {
        return f >= kNoFeature ? 0.0 : largest_code(b, static_cast<uint32_t>(f));
      };
      reach += std::fabs(t.quad_slopes[i * m + j]) * code(fa) * code(fb);
    }
  }
  return reach;
}

// The larger of two magnitudes, NaN when either is (std::fmax would drop the NaN).
double larger(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::max(a, b); }

// The largest magnitude of a list's entries; NaN when one is NaN, 0 for none.
double largest_magnitude(std::span<const double> values) {
  double m = 0.0;
  for (const double v : values) m = larger(m, std::fabs(v));
  return m;
}

}  // namespace

std::pair<double, double> tree_output_range(const DecisionTree& tree,
                                            std::span<const double> values,
                                            const BinnedData* binned) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool nan = false;
  const auto take = [&](double a, double b) {
    nan = nan || std::isnan(a) || std::isnan(b);
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  };
  const bool terms = has_extra_terms(tree);
  for (std::size_t i = 0; i < tree.split_features.size() && i < values.size(); ++i) {
    const double v = values[i];
    const bool leaf = tree.split_features[i] == kLeafFeature;
    if (leaf && i < tree.cat_lookups.size() && tree.cat_lookups[i].has_value()) {
      const CatLookup& l = *tree.cat_lookups[i];
      for (const double c : l.bin_values) take(c, c);
      take(l.default_value, l.default_value);
      take(v, v);
      continue;
    }
    const double reach = leaf && terms ? terms_reach(tree, i, binned) : 0.0;
    take(v - reach, v + reach);
  }
  if (nan) return {kNaN, kNaN};
  if (lo > hi) return {0.0, 0.0};
  return {lo, hi};
}

namespace output_bound_detail {

OutputBound start_bound(const VarnoltModel& model) {
  OutputBound bound;
  if (model.task == "multiclass") {
    bound.start = largest_magnitude(model.class_base_scores);
  } else {
    // A model with a vertical prior starts from it, else from the base score.
    const VerticalPrior& prior = model.vertical_prior;
    double from_prior = std::fabs(prior.mean);
    for (const std::vector<double>& e : prior.effects) from_prior += largest_magnitude(e);
    bound.start = prior.effects.empty() ? std::fabs(model.base_score) : from_prior;
  }
  if (model.task == "binary") {
    for (const auto& map : model.cat_offset_maps) {
      double largest = 0.0;
      for (const auto& [level, offset] : map) largest = larger(largest, std::fabs(offset));
      bound.start += largest;
    }
  }
  return bound;
}

double learning_rate_factor(const VarnoltModel& model) {
  const double lr = model.learning_rate *
                    (model.task == "multiclass" ? model.multiclass_tree_lr_scale : 1.0);
  return std::isfinite(lr) ? lr : 1.0;
}

void add_tree(OutputBound& bound, double weight, double scale, std::pair<double, double> range) {
  const auto [lo, hi] = range;
  // A tree of zeros adds nothing, even against an infinite weight.
  if (lo == 0.0 && hi == 0.0) return;
  // The pruned and masked walks add every tree at weight 1: the margins of both kinds of walk
  // stay inside the magnitude.
  const double largest = larger(std::fabs(lo), std::fabs(hi));
  bound.magnitude += std::fabs(scale) * larger(std::fabs(weight), 1.0) * largest;
}

}  // namespace output_bound_detail

OutputBound own_output_bound(const VarnoltModel& model) {
  const auto own = [&](std::size_t t) -> std::span<const double> { return model.trees[t].values; };
  return output_bound(model, model.dart_tree_weights, own);
}

}  // namespace varnolt
