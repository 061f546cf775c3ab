// fit_call.cpp: class counts, the work estimate behind the per-call pool size, the raw input width.
#include "fit/fit_call.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "boost/column_sampling.hpp"
#include "boost/conditioning.hpp"
#include "boost/objectives.hpp"
#include "boost/phase_schedule.hpp"
#include "boost/row_sampling.hpp"
#include "data/derived_columns.hpp"
#include "fit/base_scores.hpp"
#include "leaf/extra_terms.hpp"
#include "options/construction.hpp"
#include "options/field_table.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/margins.hpp"
#include "tree/output_bound.hpp"
#include "tree/routing.hpp"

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

// 'a', 'b', 'c' (empty entries left out).
std::string quoted_list(std::span<const std::string_view> values) {
  std::string names;
  for (const std::string_view v : values) {
    if (v.empty()) continue;
    names += names.empty() ? "'" : ", '";
    names += v;
    names += "'";
  }
  return names;
}

[[noreturn]] void refuse(const char* name, std::size_t i, double v, std::string_view rule) {
  throw ValueError(std::string(name) + "[" + std::to_string(i) + "] is " + number_text(v) + "; " +
                   std::string(rule));
}

}  // namespace

void check_fit_labels(const VarnoltModel& model, std::span<const double> labels,
                      const char* name) {
  if (model.task == "multiclass") {
    // A label is a class index: truncating 1.5 or taking -1 and NaN as class 0 would merge
    // classes without a word.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const double v = labels[i];
      if (!std::isfinite(v) || v < 0.0 || std::trunc(v) != v) {
        refuse(name, i, v, "multiclass labels must be whole numbers from 0");
      }
    }
    return;
  }
  const bool poisson = model.task == "poisson";
  const bool binary = model.task == "binary";
  // Rank gradients take the label itself as the target of a row's share and count a row as
  // positive from 0.5 on: a label outside [0, 1] has no meaning there.
  const bool rank = model.task == "rank";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double v = labels[i];
    if (!std::isfinite(v)) refuse(name, i, v, "labels must be finite");
    if (poisson && v < 0.0) refuse(name, i, v, "poisson labels must not be negative");
    // The gradients take the mean at most kPoissonMeanCap: a row above it pulls its margin up
    // round after round until the prediction is not finite.
    if (poisson && v > kPoissonMeanCap) {
      static_assert(kPoissonMeanCap == 1e15, "the message names the cap");
      refuse(name, i, v, "poisson labels must be at most 1e+15");
    }
    if (binary && (v < 0.0 || v > 1.0)) refuse(name, i, v, "binary labels must lie in [0, 1]");
    if (rank && (v < 0.0 || v > 1.0)) refuse(name, i, v, "rank labels must lie in [0, 1]");
    // The loss of a row is its residual's square: past about 1.3e154 it is not finite, and the
    // split gains (which square the gradient sums) overflow long before.
    if (!std::isfinite(v * v)) refuse(name, i, v, "labels must have a finite square");
  }
}

void check_fit_task(const VarnoltModel& model) {
  static constexpr std::string_view kTasks[] = {"regression", "binary", "multiclass", "poisson",
                                                "rank"};
  for (const std::string_view t : kTasks) {
    if (model.task == t) return;
  }
  throw ValueError("task is '" + model.task + "'; it must be one of " + quoted_list(kTasks));
}

namespace {

// Float options whose values cannot train, in table order, with the non-finite values refused and
// the finite range a fit needs. A non-finite value is refused where it gives NaN or infinite
// predictions, a model without a split, or NaN where the option enters the arithmetic. A value
// counts as it stands after the construction rule (a clamped option keeps a NaN, an "at least"
// option +inf). The non-finite values left out train: they read as "off" (a NaN or -inf smoothing
// or strength below its "> 0" test), as a documented fallback (a NaN min_child_weight takes the
// hessian floor), or as the limit of large finite values (+inf subsample_rate, clip, cap,
// temperature, audit strength). A feature_gain_prior entry that is not finite or is negative is
// refused (it would keep its feature out of the splits: a weighted gain that is not finite is no
// candidate, and a negative one never wins); class_weights are refused by the weight check
// ("multiclass") or read as 1 (the binary objective).
// A finite range is set where values outside it cannot train on any data: a step that runs
// backwards or never moves, a sample that never holds a row, an L2 term that takes curvature away
// where it should add it (leaf values divide by a hessian sum plus lambda_reg, which may reach 0
// or turn negative), a minimum gain that admits splits raising the loss, a refit step that moves
// leaves away from their Newton values, the orthogonalisation step past the full projection,
// which overshoots (held-out losses grow without bound from 1.5 on), and a hierarchical shrinkage
// that leaves every leaf at its parent's value: a node of n rows keeps a share of at most
// 13n / (c + 13n) of its own step, and with n below 2^32 (row ids are 32-bit) that share is below
// a double's rounding unit (2^-53) from c = 1e27 on. Large finite values of the gain and weight
// thresholds are left: how large is too large depends on the scale of the labels and the weights
// (gamma 1e30 is a working threshold for labels near 1e14), and there they only make the trees
// coarse.
enum NonFinite : uint8_t { kNone = 0, kNaN = 1, kPosInf = 2, kNegInf = 4, kAll = 7 };
enum class Range : uint8_t { kAny, kPositive, kNotNegative, kAtMostOne, kBelowLimit };

struct FitRule {
  std::string_view name;
  uint8_t refused;
  Range range = Range::kAny;
  double limit = 0.0;  // kBelowLimit only
};

constexpr double kShrinkageLimit = 1e27;

constexpr FitRule kFitOptionRules[] = {
    {"learning_rate", kAll, Range::kPositive},   // every step NaN, infinite or backwards
    {"subsample_rate", kNaN | kNegInf, Range::kPositive},  // no row sampled: no split
    {"base_score", kAll},                        // the start score of "rank"
    {"lambda_reg", kAll, Range::kNotNegative},   // every leaf value and gain: no split
    {"gamma", kAll, Range::kNotNegative},        // subtracted from every gain: no split
    {"min_child_weight", kPosInf},               // no child heavy enough: no split
    {"colsample_bytree", kNaN},                  // a column count of no meaning
    {"l1_reg", kPosInf},                         // every leaf value 0
    {"refine_alpha", kAll, Range::kNotNegative},  // the refit's step: NaN leaves
    {"thermal_n_exp", kNaN},                     // NaN split temperatures
    {"thermal_depth_gamma", kNaN},
    {"random_strength", kPosInf},                // no split
    {"bagging_temperature", kPosInf},            // no split
    {"cat_smooth", kNaN},                        // NaN keys of the category order
    {"cat_lookup_smooth", kPosInf},              // NaN lookup cells
    {"gain_penalty", kPosInf},                   // no split
    {"split_pessimism", kPosInf},                // no split
    {"split_contrast_penalty", kPosInf},         // no split
    {"signal_gate", kPosInf},                    // no split
    {"lambda_schedule", kPosInf},                // no split
    {"cyclic_partner_min_pressure_ratio", kNaN},  // NaN pressure tests
    {"adam_eps", kPosInf},                       // every step 0
    {"ortho_alpha", kNone, Range::kAtMostOne},   // overshooting projections
    {"residual_focus_redescend_tau", kPosInf},   // every row weight 0
    {"corrective_lambda", kPosInf},              // every block weight 0
    {"corrective_blend", kNaN},                  // NaN tree weights
    {"hierarchical_shrinkage", kPosInf, Range::kBelowLimit, kShrinkageLimit},  // leaves = root
    {"jensen_train_temp", kNaN},                 // NaN probabilities
};

const FitRule* fit_rule(std::string_view name) {
  for (const FitRule& r : kFitOptionRules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The rule a finite value breaks, or nothing.
std::optional<std::string> broken_range(const FitRule& rule, double v) {
  switch (rule.range) {
    case Range::kAny:
      return std::nullopt;
    case Range::kPositive:
      if (v > 0.0) return std::nullopt;
      return "it must be greater than 0";
    case Range::kNotNegative:
      if (v >= 0.0) return std::nullopt;
      return "it must not be negative";
    case Range::kAtMostOne:
      if (v <= 1.0) return std::nullopt;
      return "it must be at most 1";
    case Range::kBelowLimit:
      if (v < rule.limit) return std::nullopt;
      return "it must be below " + number_text(rule.limit);
  }
  return std::nullopt;
}

void check_float_option(std::string_view name, double v) {
  const FitRule* rule = fit_rule(name);
  if (rule == nullptr) return;
  std::optional<std::string> broken;
  if (!std::isfinite(v)) {
    const uint8_t kind = std::isnan(v) ? kNaN : v > 0.0 ? kPosInf : kNegInf;
    if ((rule->refused & kind) != 0) broken = "it must be finite";
  } else {
    broken = broken_range(*rule, v);
  }
  if (broken) throw ValueError(std::string(name) + " is " + number_text(v) + "; " + *broken);
}

// The text options a fit reads besides `task`, with the values they name. Any other text would
// fall to the default branch of its switch and train as the default without a word, so a
// misspelt value is refused. The empty text of the two residual-focus modes is what a model file
// without their keys holds; it reads as the default.
struct TextRule {
  std::string_view name;
  std::array<std::string_view, 6> values;  // empty entries unused
  bool ignore_case = false;
  bool empty_is_default = false;
};

constexpr TextRule kTextOptionRules[] = {
    {"grow_policy", {"depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive"}},
    // Compared with ASCII letter case ignored, as the evaluation reads it.
    {"eval_metric", {"auto", "auc", "1-auc", "roc_auc"}, true},
    {"split_criterion", {"newton", "auc", "rank", "sign"}},
    {"residual_focus_mode", {"full", "split", "structure", "split_only", "structure_only"}, false,
     true},
    {"residual_focus_hessian_mode", {"equal", "raw", "none", "gradient_only", "true", "curvature"},
     false, true},
};

bool same_text(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (ignore_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

void check_text_option(std::string_view name, const std::string& value) {
  if (name == "phase_schedule") {
    if (const auto item = first_unreadable_phase_item(value)) {
      throw ValueError("phase_schedule is '" + value + "'; its item '" + std::string(*item) +
                       "' must be 'fraction:depth' or 'fraction:full'");
    }
    if (const auto item = first_phase_item_without_share(value)) {
      throw ValueError("phase_schedule is '" + value + "'; the fraction of its item '" +
                       std::string(*item) + "' must be finite and greater than 0");
    }
    return;
  }
  for (const TextRule& rule : kTextOptionRules) {
    if (rule.name != name) continue;
    if (value.empty() && rule.empty_is_default) return;
    for (const std::string_view v : rule.values) {
      if (!v.empty() && same_text(value, v, rule.ignore_case)) return;
    }
    throw ValueError(std::string(name) + " is '" + value + "'; it must be one of " +
                     quoted_list(rule.values) +
                     (rule.ignore_case ? " (letter case ignored)" : ""));
  }
}

// Gains compete multiplied by their column's entry: a NaN or infinite product is no candidate
// and a negative one never wins, so such an entry bans its column without a word. Every entry
// is checked, whatever the list's length (the columns a fit appends read the entries past the
// raw ones; 1 stands for those past the list's end).
void check_gain_prior(const FloatList& prior) {
  for (std::size_t i = 0; i < prior.size(); ++i) {
    if (!std::isfinite(prior[i]) || prior[i] < 0.0) {
      refuse("feature_gain_prior", i, prior[i], "entries must be finite and not negative");
    }
  }
}

}  // namespace

void check_fit_options(const VarnoltModel& model) {
  for_each_option(model, [](const FieldInfo& info, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, double>) {
      check_float_option(info.name, apply_rule(info.rule, value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      check_text_option(info.name, value);
    } else if constexpr (std::is_same_v<T, FloatList>) {
      if (info.name == "feature_gain_prior") check_gain_prior(value);
    }
  });
}

namespace {

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

[[noreturn]] void diverged(const VarnoltModel& model, const std::string& what) {
  // A split criterion other than Newton's grows trees on values of its own: it is named too.
  const std::string criterion =
      model.split_criterion != "newton" ? ", split_criterion '" + model.split_criterion + "'" : "";
  throw ValueError("the training diverged: " + what +
                   "; learning_rate, ortho_alpha, refine_alpha, max_delta_step, lambda_reg" +
                   criterion +
                   " and the scale of the labels can cause it (the model is kept as it was "
                   "before the call)");
}

}  // namespace

void check_fit_converged(const VarnoltModel& model, std::span<const double> init_scores) {
  const std::size_t n_trees = model.trees.size();
  const double lr = model.learning_rate *
                    (model.task == "multiclass" ? model.multiclass_tree_lr_scale : 1.0);
  double bound = 0.0;
  bool terms = false;
  std::vector<double> tree_bounds(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    const DecisionTree& tree = model.trees[t];
    const double largest = largest_leaf_value(tree, tree.values);
    if (std::isnan(largest) || !all_finite(tree.ramp_slopes) ||
        !all_finite(tree.leaf_pair_slopes) || !all_finite(tree.quad_slopes)) {
      diverged(model, "tree " + std::to_string(t) + " has a non-finite leaf value");
    }
    const double w = tree_weight(model, t);
    if (!std::isfinite(w)) {
      diverged(model, "tree " + std::to_string(t) + " has a non-finite weight");
    }
    terms = terms || has_extra_terms(tree);
    tree_bounds[t] = w != 0.0 && largest != 0.0 ? std::fabs(w * lr) * largest : 0.0;
    bound += tree_bounds[t];
  }
  // The load check holds every file to the output bound (which also counts split-node values,
  // leaf terms and the weight-1 walks): a fit whose file could not load again ends here instead.
  if (const OutputBound reach = own_output_bound(model); !reach.finite()) {
    diverged(model, "the start scores and the trees' weighted values reach " +
                        number_text(reach.reach()));
  }
  // No training row's margin leaves [lo - bound, hi + bound]: when both ends give finite
  // outputs, so does every training row, without a pass over them (the common case).
  const auto [lo, hi] = start_score_range(model, init_scores);
  if (!terms && finite_output(model, lo - bound) && finite_output(model, hi + bound)) return;
  if (!model.binned.has_value()) return;
  const BinnedData& binned = *model.binned;
  const std::size_t n = binned.n_rows;
  const bool multiclass = model.task == "multiclass";
  const std::size_t k = multiclass ? std::max<std::size_t>(model.n_classes, 1) : 1;
  const std::size_t per_class =
      static_cast<std::size_t>(std::max<uint64_t>(model.multiclass_trees_per_class, 1));
  std::vector<std::vector<double>> sums(k, std::vector<double>(n, 0.0));
  // A tree with margin nodes routes by the running margin, which the sums here do not carry: it
  // counts with its bound on every row instead.
  double slack = 0.0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    if (tree_has_margin_nodes(model.trees[t])) {
      slack += tree_bounds[t];
      continue;
    }
    const std::size_t c = multiclass ? tree_class(t, per_class, k) : 0;
    add_tree_to_predictions(model.trees[t], binned, sums[c], tree_weight(model, t) * lr);
  }
  const bool per_row = !multiclass && init_scores.size() == n;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < n; ++r) {
      const double s = sums[c][r];
      const double a = (per_row ? init_scores[r] : lo) + s - slack;
      const double b = (per_row ? init_scores[r] : hi) + s + slack;
      if (!finite_output(model, a) || !finite_output(model, b)) {
        diverged(model, "the prediction of training row " + std::to_string(r) + " is not finite");
      }
    }
  }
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

void check_initial_scores(std::span<const double> scores, const char* name) {
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!std::isfinite(scores[i])) refuse(name, i, scores[i], "initial scores must be finite");
  }
}

void check_initial_score_reach(const VarnoltModel& model, std::span<const double> labels,
                               std::span<const double> scores, const char* label_name,
                               const char* score_name) {
  const bool regression = model.task == "regression" && scores.size() == labels.size();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const double s = scores[i];
    if (!finite_output(model, s)) {
      refuse(score_name, i, s, "initial scores must give finite predictions");
    }
    if (!regression) continue;
    const double d = labels[i] - s;
    if (!std::isfinite(d * d)) {
      refuse(score_name, i, s,
             "its distance from " + std::string(label_name) + "[" + std::to_string(i) +
                 "] must have a finite square");
    }
  }
}

void check_started_predictions(std::span<const double> predictions,
                               std::span<const double> scores, const char* name) {
  if (scores.empty()) return;
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    if (std::isfinite(predictions[i])) continue;
    const std::size_t s = i % scores.size();
    refuse(name, s, scores[s], "initial scores must give finite predictions");
  }
}

void check_monotone_constraints(const VarnoltModel& model, const std::vector<bool>& categorical,
                                uint64_t n_columns) {
  const std::vector<int8_t>& m = model.monotone_constraints;
  for (std::size_t i = n_columns; i < m.size(); ++i) {
    if (m[i] != 0) {
      throw ValueError("monotone_constraints[" + std::to_string(i) + "] is " +
                       std::to_string(int{m[i]}) + " but X has " + std::to_string(n_columns) +
                       " columns; entries past the last column must be 0");
    }
  }
  for (std::size_t i = 0; i < m.size() && i < categorical.size(); ++i) {
    if (m[i] != 0 && categorical[i]) {
      throw ValueError("monotone_constraints[" + std::to_string(i) + "] is " +
                       std::to_string(int{m[i]}) + " but column " + std::to_string(i) +
                       " is categorical; a constraint needs a numeric column");
    }
  }
}

void check_class_weights(const VarnoltModel& model, std::span<const double> y) {
  if (model.task != "multiclass") return;
  const std::vector<double>& cw = model.class_weights;
  if (cw.size() != length_check_class_count(model, y)) return;
  for (std::size_t c = 0; c < cw.size(); ++c) {
    // A negative weight turns its class's gradients around: its rows are pushed away from it.
    if (!std::isfinite(cw[c]) || cw[c] < 0.0) {
      refuse("class_weights", c, cw[c], "class weights must be finite and not negative");
    }
  }
}

void check_cat_features(const VarnoltModel& model, uint64_t n_columns) {
  const std::vector<bool>& cat = model.cat_features;
  for (std::size_t i = n_columns; i < cat.size(); ++i) {
    if (cat[i]) {
      throw ValueError("cat_features[" + std::to_string(i) + "] is True but X has " +
                       std::to_string(n_columns) +
                       " columns; entries past the last column must be False");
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
