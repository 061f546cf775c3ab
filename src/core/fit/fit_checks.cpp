// fit_checks.cpp: the refusals a fit makes of its task, options, labels, initial scores, class
// weights and columns before any work, and of a model it ended with that cannot predict.
#include "fit/fit_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "boost/column_sampling.hpp"
#include "boost/early_stopping.hpp"
#include "boost/objectives.hpp"
#include "boost/phase_schedule.hpp"
#include "data/binned_data.hpp"
#include "fit/fit_call.hpp"
#include "leaf/extra_terms.hpp"
#include "options/construction.hpp"
#include "options/field_table.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "grow/growing_tree.hpp"
#include "tree/decision_tree.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/margins.hpp"
#include "tree/output_bound.hpp"
#include "tree/routing.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {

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
    // NaN lookup cells at +inf; a NaN or -inf would read as "off" and leave a fit that asked for
    // lookup tables without one.
    {"cat_lookup_smooth", kAll},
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

void check_bin_count(uint64_t num_bins) {
  if (num_bins < 2) {
    throw ValueError("num_bins is " + std::to_string(num_bins) + "; it must be at least 2");
  }
}

void check_fit_options(const VarnoltModel& model) {
  for_each_option(model, [](const FieldInfo& info, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, double>) {
      check_float_option(info.name, apply_rule(info.rule, value));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (info.name == "num_bins") check_bin_count(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      check_text_option(info.name, value);
    } else if constexpr (std::is_same_v<T, FloatList>) {
      if (info.name == "feature_gain_prior") check_gain_prior(value);
    }
  });
}

uint64_t fit_row_bytes(const VarnoltModel& model, uint64_t n_rows, uint64_t n_classes,
                       uint64_t n_columns, uint64_t threads) {
  const uint64_t column = heap_block_bytes(saturating_mul(n_rows, sizeof(double)));
  if (model.task != "multiclass") return saturating_mul(3, column);
  const uint64_t classes = std::max<uint64_t>(n_classes, 1);
  const uint64_t table = heap_block_bytes(saturating_mul(saturating_mul(n_rows, classes),
                                                         sizeof(double)));
  // Counted as the tables alone, a fit of 50 classes passed the check 5-10% short of its peak and
  // ended in MemoryError or the kernel's kill instead of the refusal.
  const uint64_t columns = std::min<uint64_t>(n_columns, uint64_t{1} << 32);
  const uint64_t codes = 3 * columns + narrow_row_stride(static_cast<std::size_t>(columns));
  const uint64_t per_row = kClassFitRowBytes + codes + kClassFitKeptRowBytes;
  const uint64_t pool = saturating_mul(kClassFitThreadBytes, std::max<uint64_t>(threads, 1));
  return saturating_add(saturating_add(saturating_mul(2, table), saturating_mul(2, column)),
                        saturating_add(saturating_mul(n_rows, per_row), pool));
}

void check_fit_counts(const VarnoltModel& model, const FitCounts& counts) {
  const bool multiclass = model.task == "multiclass";
  const uint64_t rounds = counts.early_stopping
                              ? std::min(counts.n_rounds, model.early_stopping_rounds)
                              : counts.n_rounds;
  const uint64_t per_round = least_round_trees(model, counts.n_columns);
  const uint64_t classes = multiclass ? std::max<uint64_t>(counts.n_classes, 1) : 1;
  const uint64_t trees = least_fit_trees(model, counts.n_rounds, counts.n_columns,
                                         counts.n_classes, counts.early_stopping);
  const uint64_t tree_floor = smallest_tree_bytes();
  const uint64_t tree_total = saturating_mul(trees, tree_floor);
  const uint64_t row_total =
      fit_row_bytes(model, counts.n_rows, counts.n_classes, counts.n_columns, counts.threads);
  // The workers the fit's pool starts map their stacks and arenas before its rows' arrays.
  const uint64_t workers = unstarted_workers(static_cast<std::size_t>(counts.threads));
  const uint64_t reserved = saturating_mul(workers, worker_address_space());
  // Read lazily: a small fit never reads the system's figures.
  MemoryBound memory = counts.memory;
  if (memory.exceeded_by(saturating_add(tree_total, row_total), reserved)) {
    const std::string limit = memory_figure_text(memory.figure(), "when the fit began");
    // A saturated product is past every memory: the text says so rather than print 2^64 - 1.
    const auto count_text = [](uint64_t v) {
      return v == std::numeric_limits<uint64_t>::max() ? std::string("more than 1.8e+19")
                                                       : std::to_string(v);
    };
    const double tree_amount = static_cast<double>(trees) * static_cast<double>(tree_floor);
    if (memory.exceeded_by(tree_total)) {
      throw ValueError(
          std::string(memory_count_option(model)) + " is " +
          std::to_string(memory_count_value(model, counts.n_rounds)) + "; " +
          std::to_string(rounds) + " rounds of " + std::to_string(per_round) +
          (per_round == 1 ? " tree" : " trees") +
          (classes > 1 ? " for each of " + std::to_string(classes) + " classes" : std::string()) +
          " hold " + count_text(trees) + " trees of at least " + std::to_string(tree_floor) +
          " bytes each, " + rough_number_text(tree_amount) + " bytes, more than the " + limit);
    }
    // The trees fit; the arrays the loop makes for the rows before its first tree do not.
    throw ValueError(
        (multiclass ? "y holds " + std::to_string(classes) +
                          " classes; the margins, probabilities, gradients and hessians of the "
                          "fit's " +
                          std::to_string(counts.n_rows) +
                          " rows, with their codes, classes, row lists and leaves, take " +
                          rough_number_text(static_cast<double>(row_total)) +
                          " bytes as its first tree grows"
                    : "x has " + std::to_string(counts.n_rows) +
                          " rows; the margins, gradients and hessians of the fit's " +
                          std::to_string(counts.n_rows) + " rows take " +
                          rough_number_text(static_cast<double>(row_total)) +
                          " bytes before its first tree") +
        ", so with its " + count_text(trees) + (trees == 1 ? " tree" : " trees") +
        " of at least " + std::to_string(tree_floor) + " bytes each it would hold " +
        rough_number_text(static_cast<double>(row_total) + tree_amount) + " bytes or more" +
        reserved_text(memory.figure(), workers, reserved, "the fit") + ", more than the " + limit);
  }
  const uint64_t rows = std::max<uint64_t>(counts.n_rows, 1);
  const auto check_passes = [&](const char* name, uint64_t passes) {
    if (passes == 0) return;
    // A pass after the loop walks every row even when no tree is left to refit.
    const uint64_t refit_trees = std::max<uint64_t>(trees, 1);
    const uint64_t work = saturating_mul(saturating_mul(passes, refit_trees), rows);
    if (work <= kMaxPassRows) return;
    throw ValueError(std::string(name) + " is " + std::to_string(passes) +
                     "; its passes over " + std::to_string(refit_trees) + " trees of " +
                     std::to_string(rows) + " rows would refit " +
                     rough_number_text(static_cast<double>(passes) *
                                       static_cast<double>(refit_trees) *
                                       static_cast<double>(rows)) +
                     " rows, more than 2^44 (" +
                     rough_number_text(static_cast<double>(kMaxPassRows)) + ")");
  };
  // The multiclass loop runs no leaf correction.
  if (!multiclass) check_passes("leaf_correction", model.leaf_correction);
  check_passes("n_leaf_splits", model.n_leaf_splits);
  check_passes("n_refine", model.n_refine);
}

namespace {

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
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
      refuse_diverged(model, "tree " + std::to_string(t) + " has a non-finite leaf value");
    }
    const double w = tree_weight(model, t);
    if (!std::isfinite(w)) {
      refuse_diverged(model, "tree " + std::to_string(t) + " has a non-finite weight");
    }
    terms = terms || has_extra_terms(tree);
    tree_bounds[t] = w != 0.0 && largest != 0.0 ? std::fabs(w * lr) * largest : 0.0;
    bound += tree_bounds[t];
  }
  // The load check holds every file to the output bound (which also counts split-node values,
  // leaf terms and the weight-1 walks): a fit whose file could not load again ends here instead.
  if (const OutputBound reach = own_output_bound(model); !reach.finite()) {
    refuse_diverged(model, "the start scores and the trees' weighted values reach " +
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
        refuse_diverged(model,
                        "the prediction of training row " + std::to_string(r) + " is not finite");
      }
    }
  }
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
  const bool poisson = model.task == "poisson";
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const double s = scores[i];
    if (!finite_output(model, s)) {
      refuse(score_name, i, s, "initial scores must give finite predictions");
    }
    // The gradients take the mean at most kPoissonMeanCap (a margin of about 34.54): above it they
    // no longer read the start. The means a start gives then stay below n x 1e15, so no
    // validation loss of such a start is infinite either. The cap is not what lets a fit reach
    // its labels: from a start far above them each tree lowers the margins by about the learning
    // rate, on either side of the cap.
    if (poisson && std::exp(s) > kPoissonMeanCap) {
      static_assert(kPoissonMeanCap == 1e15, "the message names the cap");
      refuse(score_name, i, s, "poisson initial scores must give a mean of at most 1e+15");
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

void check_started_predictions(const VarnoltModel& model, std::span<const double> predictions,
                               std::span<const double> scores, const char* name) {
  if (scores.empty()) return;
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    if (std::isfinite(predictions[i])) continue;
    const std::size_t s = i % scores.size();
    if (!finite_output(model, scores[s])) {
      refuse(name, s, scores[s], "initial scores must give finite predictions");
    }
    // The start alone predicts a finite value: what passes the finite numbers is what the row's
    // trees add to it (a model fitted from starts far below this one), which another start
    // near the fit's own brings back.
    const std::size_t per_row =
        model.task == "multiclass" ? std::max<std::size_t>(model.n_classes, 1) : 1;
    refuse(name, s, scores[s],
           "it gives a finite prediction, but the trees' sum takes row " +
               std::to_string(s / per_row) + " past the finite numbers" +
               (model.task == "poisson" ? " (a margin past about 709.78)" : ""));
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

}  // namespace varnolt
