// fit_scale_checks.cpp: the refusals a fit makes of what its rows sum to before any work: weights
// whose sums would overflow or could never make a split, labels too far apart for the split gains.
#include "fit/fit_checks.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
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
#include "fit/vertical_prior_fit.hpp"
#include "leaf/experts_eligible.hpp"
#include "leaf/robust_values.hpp"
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

constexpr double kUnbounded = std::numeric_limits<double>::infinity();
constexpr double kDrawFloor = 0.001;                 // the bootstrap draws' least value
constexpr double kRoundTail = 27.631021115928547;    // ln 1e12: a bound that fails once in 1e12

// The hessian a unit of weight gives a row at most in any round, as the task's curvature, focus and
// pair terms scale it, before its class weight, the bootstrap's factor and the row sampling's
// scale-up; infinite where the hessians the trees split on are not proportional to the weights
// (Adam's per-row rescaling, the unit hessians of a split criterion other than Newton's or of the
// probability average, the residual focus's floor). "poisson" gives `poisson_mean`, the mean a
// row is charged. `n_classes` is the class count of a "multiclass" fit.
double task_unit_hessian(const VarnoltModel& model, uint64_t n_classes, double poisson_mean) {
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
    h = poisson_mean;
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
  return std::isnan(h) ? kUnbounded : h;
}

// The scale-up GOSS gives the rows it samples among the small gradients; 1 without GOSS.
double goss_scale_up(const VarnoltModel& model) {
  if (model.task == "multiclass" || !(model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0)) {
    return 1.0;
  }
  const double up = std::fmax(0.99 / model.goss_other_rate, 1.0);
  return std::isnan(up) ? kUnbounded : up;
}

// The bootstrap's draws are max(t E, 0.001) = 0.001 + t Z with E exponential and Z = (E - 0.001 /
// t)+: an exponential with probability p = exp(-0.001 / t), else 0, so E Z = p, E Z^2 = 2 p, and
// Z - p is sub-gamma with variance factor 2 p and scale 1. A sum of draws weighted by a_i (any
// signs) then strays from its mean (0.001 + t p) sum a by more than
// t (sqrt(4 p sum a^2 u) + max |a| u) with probability below exp(-u) on each side (Bernstein), and
// a sum with a >= 0 falls below its mean by more than t sqrt(4 p sum a^2 u) with probability below
// exp(-u) (the lower tail of a sum of non-negative terms).
struct DrawTails {
  double t = 0.0;  // the temperature; 0 without the bootstrap (every draw 1)
  double p = 0.0;

  explicit DrawTails(double temperature) : t(temperature > 0.0 ? temperature : 0.0) {
    if (t > 0.0) p = std::exp(-kDrawFloor / t);
  }
  double mean(double sum) const { return t > 0.0 ? sum * (kDrawFloor + t * p) : sum; }
  // The upper tail's excess over the mean, in units of t.
  double excess(double sum_sq, double largest) const {
    return std::sqrt(4.0 * p * sum_sq * kRoundTail) + largest * kRoundTail;
  }
  double spread(double sum_sq, double largest) const {
    return t > 0.0 ? t * excess(sum_sq, largest) : 0.0;
  }
  double lower(double sum, double sum_sq) const {
    if (!(t > 0.0)) return sum;
    return std::fmax(kDrawFloor * sum,
                     mean(sum) - t * std::sqrt(4.0 * p * sum_sq * kRoundTail));
  }
};

// The most the Bayesian bootstrap of a single-output fit multiplies the rows' total hessian by in
// a round, but once in 1e12 rounds; 1 without the bootstrap. `sum`, `sum_sq` and `largest` are
// the sum, the sum of squares and the largest of the rows' weights a_i: the draws' a-weighted sum
// exceeds sum (0.001 + t p) + t (sqrt(4 p sum_sq u) + largest u) with probability below exp(-u)
// (DrawTails). The largest single draw (t x 690.8) would bound it too, but so loosely that a
// temperature which leaves no row a useful weight passed.
double bootstrap_round_factor(const VarnoltModel& model, double sum, double sum_sq,
                              double largest) {
  const DrawTails draws(model.bagging_temperature);
  if (model.task == "multiclass" || !(draws.t > 0.0)) return 1.0;
  if (!(sum > 0.0)) return kDrawFloor + draws.t * draws.p;
  return kDrawFloor + draws.t * (draws.p + draws.excess(sum_sq, largest) / sum);
}

// Whether every round of a "poisson" fit, while its trees are single leaves, moves each row's
// margin by the same Newton step of the round's weighted sums, or less: one tree a round fitted
// on every row (no row sampling, GOSS or honest rows, fold copies), its value the Newton value of
// the rows' sums that lambda_reg, l1_reg, max_delta_step, newton_decrement_cap and the step's
// learning rate only shrink, and no other change of the margins between rounds (DART, momentum,
// orthogonalisation, clipping, backfits, leaf corrections). Audit rows (poisson_audit_rows) leave
// the tree its Newton value of every row.
bool poisson_steps_are_newton(const VarnoltModel& model) {
  const auto on = [](double v) { return !(v <= 0.0); };  // NaN counts as on
  if (model.n_trees_per_round != 1 || on(model.ncl_lambda) || on(model.dart_rate)) return false;
  if (on(model.grad_momentum) || on(model.adam_beta2) || on(model.ortho_alpha)) return false;
  if (on(model.grad_clip) || model.refine_every != 0 || model.leaf_correction != 0) return false;
  if (!(model.subsample_rate >= 1.0) || model.use_bootstrap || model.honest) return false;
  if (on(model.goss_top_rate) && on(model.goss_other_rate)) return false;
  if (model.fold_ordered != 0 || model.ordered_boost) return false;
  if (any_robust_option(robust_leaf_options(model)) || model.leaf_eb || model.stein_leaves ||
      model.adaptive_leaf_experts || on(model.leaf_var_shrink)) {
    return false;
  }
  return !(model.lr_decay < 1.0) && model.l1_reg >= 0.0 && model.lambda_reg >= 0.0;
}

// Whether a round may hold audit rows out of its tree's growth: with `split_audit_fraction` and
// `complement_debias_mode`, or by the automatic fraction a categorical raw column may give a tree
// of 256 rows or more. An audited tree is grown on the other rows, its value refitted on all of
// them; the bootstrap draws only the rows it is grown on, so the audit rows count in the value
// with their weights undrawn.
bool poisson_audit_rows(const VarnoltModel& model, bool categorical, uint64_t n_rows) {
  if (!(model.split_audit_fraction <= 0.0) && model.complement_debias_mode != 0) return true;
  return categorical && n_rows >= 256;
}

// What the rows of a "poisson" fit reach while no split is made, the rounds' draws within their
// tails: the largest shift c of the margins over their starts (infinite where nothing bounds it),
// the most the rows' weights times their draws times their start means sum to in a round, M+
// (without the bootstrap, sum w e^s), and that sum undrawn, sum w e^s.
struct PoissonReach {
  double shift = std::numeric_limits<double>::infinity();
  double round_means = std::numeric_limits<double>::infinity();
  double start_means = std::numeric_limits<double>::infinity();
};

// While every tree is a single leaf, each row's margin is its start s_i plus one shift c common to
// all rows (c = 0 at the start). With a_i = w_i b_i (the row's weight times its draw), the round's
// leaf takes the Newton step of its sums, v = (Y - e^c M) / (e^c M + lambda), where
// Y = sum a_i y_i and M = sum a_i e^(s_i); lambda_reg, l1_reg, max_delta_step and the other
// shrinks only bring v nearer 0, so c' = c + lr v bounds an upward step from above and a downward
// one from below (lr the learning rate; the hessian floor of 1e-16 only adds to the denominator).
// Write rho = sum w y / sum w e^s (1 from the base score, the weighted mean label's log) and
// d_i = w_i (y_i - rho e^(s_i)), which sum to 0: then Y = rho M + N with N = sum b_i d_i, whose
// mean is 0. Each round, but once in 1e12 rounds for each bound, |N| <= N+ and M lies in
// [M-, M+] (DrawTails), so Y <= N+ + rho M; and Y <= r_hi M, r_hi the rows' largest y_i e^(-s_i).
// For a bound Y <= A(M), v is monotone in M between M- and M+, so from c a step reaches at most
// g(c) = c + lr (A(B) - e^c B) / (e^c B + lambda) for B = M- or M+, and goes up only below
// c* = ln max(A(B) / B). On x = e^c B, g is largest at the smaller root of
// (x + lambda)^2 = lr (A + lambda) x when lambda > 0 (the overshoot of the log link's Newton step
// from below, which lambda keeps finite), or at the lowest margin the fit reaches: a step goes
// down only above ln r, r = max(rho - N+ / M-, the rows' least y_i e^(-s_i)) <= Y / M, and, being
// at most lr in size, lands at or above ln r for lr <= 1 (at or above ln r + 1 + ln lr - lr for
// lr > 1). By induction every margin stays at or below max(0, c*, the largest g), with
// max_delta_step m > 0 below c* + lr m, for each of the two bounds on Y; the lower of the two
// holds. The fit then stays within the gradients' cap as long as e^(s_i + c) does.
//
// With `audited`, a round's value may read some rows with their draws and the others undrawn
// (draw 1): r_lo M <= Y <= r_hi M holds for any weights, but N is no longer a sum of draws, so the
// reach is the r_hi bound's and the lowest margin ln r_lo's, with M anywhere in
// [0.001 sum w e^s, M+ + sum w e^s]. The rows a tree is grown on are drawn: M+ still bounds them.
PoissonReach poisson_reach(const VarnoltModel& model, std::span<const double> y,
                           std::span<const double> w, std::span<const double> s,
                           double temperature, bool audited) {
  PoissonReach out;
  double sum_u = 0.0, sum_v = 0.0, sum_vv = 0.0, top_v = 0.0;
  double r_hi = 0.0, r_lo = kUnbounded;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!(w[i] > 0.0)) continue;
    const double mean = std::exp(s[i]);
    const double v = w[i] * mean;
    sum_u += w[i] * y[i];
    sum_v += v;
    sum_vv += v * v;
    top_v = std::fmax(top_v, v);
    r_hi = std::fmax(r_hi, y[i] / mean);
    r_lo = std::fmin(r_lo, y[i] / mean);
  }
  out.start_means = sum_v;
  if (!(sum_v > 0.0) || !std::isfinite(sum_v) || !std::isfinite(sum_u)) return out;
  const DrawTails draws(temperature);
  audited = audited && draws.t > 0.0;  // every row undrawn: the plain sums
  out.round_means = draws.mean(sum_v) + draws.spread(sum_vv, top_v);
  if (!std::isfinite(out.round_means)) return out;
  // Labels all 0 pull every margin down.
  if (!(r_hi > 0.0)) {
    out.shift = 0.0;
    return out;
  }
  const double rho = sum_u / sum_v;
  double sum_dd = 0.0, top_d = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!(w[i] > 0.0)) continue;
    const double d = w[i] * (y[i] - rho * std::exp(s[i]));
    sum_dd += d * d;
    top_d = std::fmax(top_d, std::fabs(d));
  }
  const double n_up = draws.spread(sum_dd, top_d);
  const double m_lo = audited ? kDrawFloor * sum_v : draws.lower(sum_v, sum_vv);
  const double m_hi = audited ? out.round_means + sum_v : out.round_means;
  if (!(m_lo > 0.0) || !std::isfinite(m_hi)) return out;
  const double lr = model.learning_rate;
  const double lambda = model.lambda_reg;
  const double mds = model.max_delta_step > 0.0 ? model.max_delta_step : 0.0;
  // The lowest margin: a downward step from above ln r lands at or above ln r (lr <= 1).
  const double r = audited ? r_lo : std::fmax(rho - n_up / m_lo, r_lo);
  double low = -kUnbounded;
  if (r > 0.0) {
    double drop = lr > 1.0 ? lr - 1.0 - std::log(lr) : 0.0;
    if (mds > 0.0) drop = std::fmin(drop, lr * mds);
    low = std::fmin(0.0, std::log(r) - drop);
  }
  // The highest margin an upward step reaches when a round's Y is at most y_at(b) while M = b.
  const auto highest = [&](const auto& y_at) {
    const double c_star = std::log(std::fmax(y_at(m_lo) / m_lo, y_at(m_hi) / m_hi));
    if (!(lambda > 0.0) && !std::isfinite(low)) {
      return mds > 0.0 ? c_star + lr * mds : kUnbounded;
    }
    double top = c_star;
    for (const double b : {m_lo, m_hi}) {
      const double a = y_at(b);
      const double x_low = std::isfinite(low) ? std::exp(low) * b : 0.0;
      if (!(a > x_low)) continue;
      const auto g = [&](double x) { return std::log(x / b) + lr * (a - x) / (x + lambda); };
      // With lambda > 0, g rises from x = 0 to the smaller root, falls to the larger and rises
      // again to x = a, where it is ln(a / b); with lambda = 0 it falls to x = lr a and rises.
      if (x_low > 0.0) top = std::fmax(top, g(x_low));
      const double q = 2.0 * lambda - lr * (a + lambda);
      const double disc = q * q - 4.0 * lambda * lambda;
      if (lambda > 0.0 && disc >= 0.0 && q < 0.0) {
        const double large = (-q + std::sqrt(disc)) / 2.0;
        const double small = lambda * lambda / large;  // the roots' product is lambda^2
        if (small > x_low && small < a) top = std::fmax(top, g(small));
      }
    }
    return mds > 0.0 ? std::fmin(top, c_star + lr * mds) : top;
  };
  // Both bounds on Y hold at once: an upward step stays below what each allows.
  double reach = highest([&](double b) { return r_hi * b; });
  if (!audited) reach = std::fmin(reach, highest([&](double b) { return n_up + rho * b; }));
  out.shift = std::isnan(reach) ? kUnbounded : std::fmax(reach, 0.0);
  return out;
}

// Whether a raw column the fit reads is categorical.
bool any_categorical(const SplitWeightInputs& in) {
  if (in.cat_features == nullptr) return false;
  for (std::size_t f = 0; f < in.cat_features->size() && f < in.n_columns; ++f) {
    if ((*in.cat_features)[f]) return true;
  }
  return false;
}

// The most a "poisson" fit's rows' hessians sum to while no split is made: in a round of the
// rounds' trees (the rows' weights times the round's draws, but once in 1e12 rounds) and in the
// passes after the loop (which read no draws), with the largest shift of the margins charged.
struct PoissonHessians {
  double round = 0.0;
  double passes = 0.0;
  double shift = 0.0;
};

// A "poisson" row's hessian is its weight times its mean, e^(s_i + c) while the trees are single
// leaves, within the hessian floor and the gradients' cap: the rows sum to at most e^c M+
// (poisson_reach) in a round and e^c sum w e^s after it, each row's start counted apart, and to
// at most the cap times the weights' total. A row starts at its initial score, else at the base
// score the fit computes. None where the steps are not the plain Newton steps or nothing bounds
// their reach: every row is then charged the cap. `draw_total` is the most the round's draws
// times the weights sum to, `total` the weights' sum.
std::optional<PoissonHessians> poisson_hessians(const VarnoltModel& model,
                                                const SplitWeightInputs& in,
                                                std::span<const double> w, double total,
                                                double draw_total) {
  if (!poisson_steps_are_newton(model)) return std::nullopt;
  const std::size_t n = w.size();
  std::vector<double> s(n);
  if (in.init_score && in.init_score->size() == n) {
    std::copy(in.init_score->begin(), in.init_score->end(), s.begin());
  } else {
    VarnoltModel start;
    start.task = model.task;
    compute_base_scores(start, in.y, in.n_rows, in.sample_weight);
    std::fill(s.begin(), s.end(), start.base_score);
  }
  const double bootstrap = model.bagging_temperature > 0.0 ? model.bagging_temperature : 0.0;
  const bool audited = poisson_audit_rows(model, any_categorical(in), in.n_rows);
  const PoissonReach reach = poisson_reach(model, in.y.first(n), w, s, bootstrap, audited);
  if (!std::isfinite(reach.shift)) return std::nullopt;
  const double grow = std::exp(reach.shift);
  const auto charge = [&](double start_means, double weights) {
    const double sum = std::fmin(grow * start_means, kPoissonMeanCap * weights);
    return std::isnan(sum) ? kPoissonMeanCap * weights : sum + kHessianFloor * weights;
  };
  return PoissonHessians{charge(reach.round_means, draw_total), charge(reach.start_means, total),
                         reach.shift};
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

// Whether the vertical prior the fit would give its rows has an effect: a start that differs from
// row to row. It reads the sample weights and (for "binary") the class weights, never the
// bootstrap, and is fitted on a model of its own here, from the raw rows. The derived-feature
// search may lengthen `cat_features` before the prior reads it: such a fit counts as learning.
bool vertical_prior_has_effects(const VarnoltModel& model, const SplitWeightInputs& in) {
  if (!in.raw_rows || model.jit_ltso_enabled) return true;
  VarnoltModel trial;
  trial.task = model.task;
  trial.vertical_init = true;
  trial.vertical_init_cycles = model.vertical_init_cycles;
  trial.class_weights = model.class_weights;
  trial.monotone_constraints = model.monotone_constraints;
  if (in.cat_features != nullptr) trial.cat_features = *in.cat_features;
  compute_base_scores(trial, in.y, in.n_rows, in.sample_weight);
  const std::vector<double> x = in.raw_rows();
  return fit_vertical_prior(trial, x, in.n_rows, in.n_columns, in.y, in.sample_weight)
      .has_value();
}

// Whether a path of the fit beside the rounds' trees still gives the rows predictions that differ,
// when the rounds' trees can never split. The passes after the loop read the sample weights and
// the objective's class weights but not the bootstrap's draws: leaf splitting (`n_leaf_splits`)
// splits where the rows' hessian, at most `passes_capacity` in all ("multiclass" reads neither
// weight: p (1 - p) per row and class tree), reaches twice min_child_weight; linear leaf terms
// (`leaf_linear`, fitted by any refinement, on single leaves too), the "binary" category offsets
// and the leaf experts (which draw no calibration rows beside the bootstrap) fit slopes and
// offsets against no hessian threshold; the vertical prior gives a start of its own. The
// refinement's refits, the soft-routing refit, the corrective block weights and the collapse keep
// a single leaf's one value; interaction, encoding and derived columns act through splits alone.
bool other_path_learns(const VarnoltModel& model, const SplitWeightInputs& in,
                       double passes_capacity, double mcw) {
  const bool multiclass = model.task == "multiclass";
  const bool any_trees = in.n_rounds > 0;
  if (model.n_leaf_splits > 0 && any_trees) {
    const double capacity = multiclass ? 0.25 * static_cast<double>(in.n_rows) : passes_capacity;
    if (capacity >= 2.0 * mcw) return true;
  }
  const bool refined = model.n_refine > 0 || model.refine_every > 0 || model.n_leaf_splits > 0;
  if (model.leaf_linear && refined && any_trees) return true;
  if (model.task == "binary" && model.cat_offset_smooth > 0.0 && model.cat_offset_passes > 0 &&
      any_categorical(in)) {
    return true;
  }
  const bool goss = model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0;
  if (!(model.bagging_temperature > 0.0) && !goss &&
      experts_eligible(model, std::vector<bool>(static_cast<std::size_t>(in.n_columns), false))) {
    return true;
  }
  if (model.vertical_init && (model.task == "binary" || model.task == "regression") &&
      !in.init_score && in.n_columns > 0) {
    return vertical_prior_has_effects(model, in);
  }
  return false;
}

}  // namespace

void check_weights_can_split(const VarnoltModel& model, const SplitWeightInputs& in) {
  const std::span<const double> y = in.y;
  const uint64_t n_rows = in.n_rows;
  const auto& sample_weight = in.sample_weight;
  const bool weighted_rows = sample_weight.has_value() && model.task != "multiclass";
  // A NaN min_child_weight takes the growers' floor; one not above 0 admits a lookup cell of any
  // weight.
  const double mcw = std::isnan(model.min_child_weight) ? 1e-10 : model.min_child_weight;
  if (!(mcw > 0.0)) return;
  const uint64_t n_classes = length_check_class_count(model, y);
  const bool poisson = model.task == "poisson";
  // "poisson" reads no class weights: its mean, worked out below, waits until it is needed.
  double passes_unit = task_unit_hessian(model, n_classes, 1.0);
  const double goss = goss_scale_up(model);
  if (!(passes_unit * goss < kUnbounded)) return;
  const ReadClassWeights class_weights(model, n_classes, passes_unit * goss);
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
  double round_total = 0.0, passes_total = 0.0;
  std::optional<PoissonHessians> poisson_sums;
  if (poisson) {
    std::vector<double> w(static_cast<std::size_t>(std::min<uint64_t>(n_rows, y.size())), 1.0);
    if (weighted_rows) {
      for (std::size_t i = 0; i < w.size(); ++i) w[i] = valid_sample_weight((*sample_weight)[i]);
    }
    poisson_sums = poisson_hessians(model, in, w, total, total * bootstrap);
    if (!poisson_sums) passes_unit = task_unit_hessian(model, n_classes, kPoissonMeanCap);
  }
  const double unit = passes_unit * goss;
  if (poisson_sums) {
    round_total = poisson_sums->round * goss;
    passes_total = poisson_sums->passes;
  } else {
    round_total = total * unit * mean_class * bootstrap;
    passes_total = total * passes_unit * mean_class;
  }
  if (round_total >= 2.0 * mcw) return;
  if (other_path_learns(model, in, passes_total, mcw)) return;
  std::vector<std::string_view> names;
  if (weighted_rows) names.push_back("sample_weight");
  if (small_class) names.push_back("class_weights");
  if (small_bootstrap) names.push_back("bagging_temperature");
  names.push_back("min_child_weight");
  const std::string below =
      " is below twice min_child_weight " + number_text(mcw) + ", so no split can ever be made";
  if (poisson_sums) {
    throw ValueError(
        joined_names(names) + ": the rows' weights (total " + number_text(total) + ")" +
        (bootstrapped ? " times their bootstrap draws" : "") +
        " times their means, each mean at most e^" + number_text(poisson_sums->shift) +
        " times its start's, sum to at most " + number_text(round_total) + " in a round" +
        (bootstrapped ? " (exceeded once in 1e+12 rounds at most)" : "") + ", which" + below);
  }
  throw ValueError(
      joined_names(names) + ": the total weight " + number_text(total) +
      " times the largest hessian of a unit weight " + number_text(unit) +
      (class_weights.read ? " times the mean class weight " + number_text(mean_class) : "") +
      (bootstrapped ? " times the largest mean bootstrap weight of a round " +
                          number_text(bootstrap) + " (exceeded once in 1e+12 rounds at most)"
                    : "") +
      below);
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
