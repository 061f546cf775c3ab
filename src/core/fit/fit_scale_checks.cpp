// fit_scale_checks.cpp: the refusals a fit makes of what its rows sum to before any work: weights
// whose sums would overflow or could never make a split, labels too far apart for the split gains.
#include "fit/fit_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boost/conditioning.hpp"
#include "boost/objectives.hpp"
#include "boost/row_sampling.hpp"
#include "fit/base_scores.hpp"
#include "fit/fit_call.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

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

// The largest factor the Bayesian bootstrap of `bagging_temperature` gives a row's gradient and
// hessian in a single-output fit: the temperature times -log of the smallest uniform it takes;
// 1 without the bootstrap.
double largest_bootstrap_weight(const VarnoltModel& model) {
  const double t = model.bagging_temperature;
  if (model.task == "multiclass" || !(t > 0.0)) return 1.0;
  return std::fmax(t * -std::log(kBootstrapSmallestUniform), 1.0);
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
  const double bootstrap = largest_bootstrap_weight(model);
  if (total * largest * bootstrap < kMaxWeightedTotal) return;
  const bool by_class = !(largest <= 1.0);
  const bool by_bootstrap = bootstrap > 1.0;
  std::vector<std::string_view> causes;
  if (weighted_rows) causes.push_back("sample_weight");
  if (by_class || (!weighted_rows && !by_bootstrap)) causes.push_back("class_weights");
  if (by_bootstrap) causes.push_back("bagging_temperature");
  std::string names;
  for (std::size_t i = 0; i < causes.size(); ++i) {
    names += i == 0 ? "" : i + 1 == causes.size() ? " and " : ", ";
    names += causes[i];
  }
  throw ValueError(names + ": the total weight " + number_text(total) +
                   " times the largest class weight " + number_text(largest) +
                   (by_bootstrap ? " times the largest bootstrap weight " + number_text(bootstrap)
                                 : std::string()) +
                   " is not below " + number_text(kMaxWeightedTotal) +
                   ", so the weighted gradient sums would not stay finite");
}

namespace {

// The largest hessian one unit of weight can give a row in any round, before its class weight
// and the bootstrap's factor, as the objective and the row sampling scale it; infinite where the
// hessians the trees split on are not proportional to the weights (Adam's per-row rescaling, the
// unit hessians of a split criterion other than Newton's or of the probability average, the
// residual focus's floor). `n_classes` is the class count of a "multiclass" fit.
double largest_unit_hessian(const VarnoltModel& model, uint64_t n_classes) {
  constexpr double kUnbounded = std::numeric_limits<double>::infinity();
  const bool focus = model.residual_focus_alpha > 0.0 &&
                     (model.task == "regression" || model.task == "binary");
  if (model.adam_beta2 > 0.0 || split_transform_active(model) || focus) return kUnbounded;
  // Momentum blends a round's hessians with the last round's: no larger than either.
  if (model.grad_momentum > 0.0 && !(model.grad_momentum <= 1.0)) return kUnbounded;
  if (model.task == "multiclass") {
    if (model.prob_avg) return kUnbounded;
    // A class's own tree splits on p (1 - p); the class-pair trees on p_a + p_b - (p_a - p_b)^2
    // and the multi-output trees on the sum of p (1 - p) over the classes, both at most 1.
    const bool pair = model.n_trees_per_round == 1 && n_classes >= 2 &&
                      model.multiclass_pair_sequence && !model.honest;
    return model.multi_output_tree || pair ? 1.0 : 0.25;
  }
  double h = 1.0;  // squared error and Huber
  if (model.task == "poisson") {
    h = kPoissonMeanCap;
  } else if (model.task == "rank") {
    h = 0.25;  // p (1 - p)
  } else if (model.task == "binary") {
    h = 0.25;
    if (model.binary_focus_gamma > 0.0) h *= std::pow(2.0, model.binary_focus_gamma);
    if (model.rank_mix_alpha > 0.0) {
      // The pair terms' curvature is at most 1/4 over the temperature squared.
      const double inv_t = 1.0 / nan_max(model.rank_pair_temperature, 0.05);
      h *= std::fmax(inv_t * inv_t, 1.0);
    }
  }
  if (model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0) {
    h *= std::fmax(0.99 / model.goss_other_rate, 1.0);  // the sampled rows' scale-up
  }
  return std::isnan(h) ? kUnbounded : h;
}

// The most the Bayesian bootstrap of a single-output fit multiplies the rows' total hessian by in
// a round, but once in 1e12 rounds; 1 without the bootstrap. `sum`, `sum_sq` and `largest` are
// the sum, the sum of squares and the largest of the rows' weights a_i. A draw is
// max(t E, 0.001) = 0.001 + t (E - 0.001 / t)+ with E exponential; the second term is an
// exponential with probability p = exp(-0.001 / t), else 0, and its excess over its mean p is
// sub-gamma with variance factor 2p and scale 1. So the draws' a-weighted sum exceeds
// sum (0.001 + t p) + t (sqrt(4 p sum_sq u) + largest u) with probability below exp(-u). The
// largest single draw (t x 690.8) would bound it too, but so loosely that a temperature which
// leaves no row a useful weight passed.
double bootstrap_round_factor(const VarnoltModel& model, double sum, double sum_sq,
                              double largest) {
  const double t = model.bagging_temperature;
  if (model.task == "multiclass" || !(t > 0.0)) return 1.0;
  constexpr double kFloor = 0.001;  // the draws' least value
  constexpr double kTail = 27.631021115928547;  // ln 1e12
  const double p = std::exp(-kFloor / t);
  if (!(sum > 0.0)) return kFloor + t * p;
  return kFloor + t * (p + (std::sqrt(4.0 * p * sum_sq * kTail) + largest * kTail) / sum);
}

// Whether the task's objective reads `class_weights`, and then the weight it gives each class
// (negative and positive for "binary"; a "multiclass" row's unit of hessian floors at 1e-16
// whatever its weight).
struct ReadClassWeights {
  bool read = false;
  bool binary = false;
  std::vector<double> weights;

  ReadClassWeights(const VarnoltModel& model, uint64_t n_classes, double unit) {
    if (model.task == "binary" && model.class_weights.size() >= 2) {
      const ClassWeights w = binary_class_weights(model);
      weights = {w.negative, w.positive};
      binary = true;
    } else if (model.task == "multiclass" && model.class_weights.size() == n_classes) {
      for (const double w : model.class_weights) weights.push_back(std::fmax(w, 1e-16 / unit));
    }
    read = !weights.empty();
  }
  // The labels were checked: a "multiclass" label is a class below the weights' count.
  std::size_t class_of(double v) const {
    if (binary) return v > 0.5 ? 1 : 0;
    return std::min<std::size_t>(static_cast<std::size_t>(label_class_index(v)),
                                 weights.size() - 1);
  }
};

std::string joined_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

void check_weights_can_split(const VarnoltModel& model, std::span<const double> y,
                             uint64_t n_rows,
                             std::optional<std::span<const double>> sample_weight) {
  const bool weighted_rows = sample_weight.has_value() && model.task != "multiclass";
  // A NaN min_child_weight takes the growers' floor; one not above 0 admits a lookup cell of any
  // weight.
  const double mcw = std::isnan(model.min_child_weight) ? 1e-10 : model.min_child_weight;
  if (!(mcw > 0.0)) return;
  const uint64_t n_classes = length_check_class_count(model, y);
  const double unit = largest_unit_hessian(model, n_classes);
  if (!(unit < std::numeric_limits<double>::infinity())) return;
  const ReadClassWeights class_weights(model, n_classes, unit);
  const bool bootstrapped = model.task != "multiclass" && model.bagging_temperature > 0.0;
  // Each class's rows are summed apart and weighed once. The bootstrap's bound reads the rows'
  // weights times their class weights.
  double total = 0.0, sum = 0.0, sum_sq = 0.0, largest = 0.0;
  std::vector<double> class_totals(class_weights.weights.size(), 0.0);
  if (weighted_rows || class_weights.read || bootstrapped) {
    for (std::size_t i = 0; i < n_rows && i < y.size(); ++i) {
      const double w = weighted_rows ? valid_sample_weight((*sample_weight)[i]) : 1.0;
      total += w;
      double a = w;
      if (class_weights.read) {
        const std::size_t c = class_weights.class_of(y[i]);
        class_totals[c] += w;
        a *= class_weights.weights[c];
      }
      sum += a;
      sum_sq += a * a;
      largest = std::fmax(largest, a);
    }
  } else {
    total = static_cast<double>(n_rows);
  }
  double mean_class = 1.0;
  if (class_weights.read && total > 0.0) {
    // Classes of one weight give that weight itself, not a sum's rounding of it.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, by_class = 0.0;
    for (std::size_t c = 0; c < class_totals.size(); ++c) {
      if (!(class_totals[c] > 0.0)) continue;
      by_class += class_totals[c] * class_weights.weights[c];
      lo = std::fmin(lo, class_weights.weights[c]);
      hi = std::fmax(hi, class_weights.weights[c]);
    }
    mean_class = lo == hi ? lo : by_class / total;
  }
  const double bootstrap = bootstrap_round_factor(model, sum, sum_sq, largest);
  const bool small_class = class_weights.read && mean_class < 1.0;
  const bool small_bootstrap = bootstrap < 1.0;
  // Without weights or with options that only add to them, few rows make no split either; that
  // is the data's size, not a weight, and trains as it always did.
  if (!weighted_rows && !small_class && !small_bootstrap) return;
  if (total * unit * mean_class * bootstrap >= 2.0 * mcw) return;
  std::vector<std::string_view> names;
  if (weighted_rows) names.push_back("sample_weight");
  if (small_class) names.push_back("class_weights");
  if (small_bootstrap) names.push_back("bagging_temperature");
  names.push_back("min_child_weight");
  throw ValueError(
      joined_names(names) + ": the total weight " + number_text(total) +
      " times the largest hessian of a unit weight " + number_text(unit) +
      (class_weights.read ? " times the mean class weight " + number_text(mean_class) : "") +
      (bootstrapped ? " times the largest mean bootstrap weight of a round " +
                          number_text(bootstrap) + " (exceeded once in 1e+12 rounds at most)"
                    : "") +
      " is below twice min_child_weight " + number_text(mcw) + ", so no split can ever be made");
}

void check_label_scale(const VarnoltModel& model, const FitTargets& targets) {
  // "poisson" labels are at most kPoissonMeanCap, the others within [0, 1] or class indices.
  if (model.task != "regression") return;
  using Scores = std::optional<std::span<const double>>;
  const auto& weights = targets.sample_weight;
  const auto weight = [&](std::size_t i) {
    return weights ? valid_sample_weight((*weights)[i]) : 1.0;
  };
  // The label less its initial score: what the trees fit.
  const auto target = [](std::span<const double> labels, const Scores& scores, std::size_t i) {
    return scores && scores->size() == labels.size() ? labels[i] - (*scores)[i] : labels[i];
  };
  const auto training_mean = [&](const Scores& scores) {
    double total = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < targets.y.size(); ++i) {
      total += weight(i);
      sum += weight(i) * target(targets.y, scores, i);
    }
    return sum / total;
  };
  // The total distance of the labels (less their scores) from `mean`, weighted when `weighted`.
  const auto spread = [&](std::span<const double> labels, const Scores& scores, double mean,
                          bool weighted) {
    double distance = 0.0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      distance += (weighted ? weight(i) : 1.0) * std::fabs(target(labels, scores, i) - mean);
    }
    return distance;
  };
  // Initial scores are named only where the labels alone would pass.
  const auto refusal = [&](std::string_view labels, std::string_view scores, bool with_scores,
                           double distance, std::string_view from, std::string_view overflow) {
    std::string names(labels);
    if (with_scores) names += (weights && labels == "y" ? ", " : " and ") + std::string(scores);
    if (weights && labels == "y") names += " and sample_weight";
    return ValueError(names + (weights && labels == "y" ? ": the weighted" : ": the") +
                      " total distance of the labels" +
                      (with_scores ? " less their initial scores" : "") + " from " +
                      std::string(from) + " " + number_text(distance) + " is not below " +
                      number_text(kMaxLabelDistance) + ", so " + std::string(overflow));
  };
  double total = 0.0;
  for (std::size_t i = 0; i < targets.y.size(); ++i) total += weight(i);
  if (!(total > 0.0)) return;
  const Scores none;
  const double mean = training_mean(targets.init_score);
  constexpr std::string_view kGains = "the squares of the gradient sums would not stay finite";
  if (!(spread(targets.y, targets.init_score, mean, true) < kMaxLabelDistance)) {
    const double alone = spread(targets.y, none, training_mean(none), true);
    const bool by_scores = targets.init_score && alone < kMaxLabelDistance;
    throw refusal("y", "init_score", by_scores,
                  by_scores ? spread(targets.y, targets.init_score, mean, true) : alone,
                  "their mean", kGains);
  }
  // The predictions start from the training mean and stay near it: evaluation labels far from it
  // give validation losses (means of squares) that are not finite, and early stopping would read
  // an infinite loss every round.
  constexpr std::string_view kLosses = "the validation losses would not stay finite";
  const double eval_distance = spread(targets.eval_y, targets.eval_init_score, mean, false);
  if (eval_distance < kMaxLabelDistance) return;
  if (!targets.eval_init_score) {
    throw refusal("eval_y", "", false, eval_distance, "the training mean", kLosses);
  }
  const double alone = spread(targets.eval_y, none, training_mean(none), false);
  const bool by_scores = alone < kMaxLabelDistance;
  throw refusal("eval_y", "eval_init_score", by_scores, by_scores ? eval_distance : alone,
                "the training mean", kLosses);
}

}  // namespace varnolt
