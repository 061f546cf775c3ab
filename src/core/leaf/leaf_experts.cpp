// leaf_experts.cpp: the expert fit per leaf (candidate terms, ridge fit, step scales), its
// admission on calibration rows, the optional shadow refits on shifted codes, and the two small
// numeric helpers.
#include "leaf/leaf_experts.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "boost/row_sampling.hpp"
#include "leaf/dense_solver.hpp"
#include "leaf/experts_eligible.hpp"
#include "leaf/extra_terms.hpp"
#include "leaf/node_rows.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/sort.hpp"
#include "leaf/monotone_order.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kMaxExpertTerms = 4;
constexpr uint64_t kMaxShadowTrials = 8;
// Rows x features from which a leaf's candidates are scored in parallel.
constexpr std::size_t kParallelCandidateCells = 65536;

// One candidate term of a leaf: the feature's codes standardised over the leaf's fitting rows.
struct Term {
  double score = 0.0;
  uint32_t feature = 0;
  double mean = 0.0;
  double sd = 1.0;
};

// Code of feature f for row r as a number, or NaN when missing.
double code_or_nan(const BinnedData& b, uint32_t f, uint32_t r) {
  const uint16_t c = training_code(b, f, r);
  return c == kMissingCode ? std::nan("") : static_cast<double>(c);
}

// Standardised value of a term for the codes of row r; a missing code gives 0.
double z_of(const BinnedData& b, const Term& t, uint32_t r) {
  const double c = code_or_nan(b, t.feature, r);
  return std::isnan(c) ? 0.0 : (c - t.mean) / t.sd;
}

// The training loss the admission compares: logistic for "binary" (margin clamped to +-50),
// half squared error for "regression".
double calibration_loss(bool binary, double margin, double label) {
  if (!binary) return 0.5 * (margin - label) * (margin - label);
  const double m = clamp_nan_pass(margin, -50.0, 50.0);
  const double s = label > 0.5 ? -m : m;
  return std::log(std::exp(s) + 1.0);
}

// Per-leaf working lists, reused from leaf to leaf.
struct Scratch {
  std::vector<double> g, h, e;
  std::vector<double> a, b;
  std::vector<double> diffs;
  std::vector<Term> candidates;
};

// Candidate term of one feature over the leaf's fitting rows, or none.
std::optional<Term> feature_candidate(const BinnedData& b, uint32_t f,
                                      std::span<const uint32_t> rows, std::span<const double> g,
                                      std::span<const double> h) {
  double sum = 0.0;
  std::size_t present = 0;
  for (const uint32_t r : rows) {
    const double c = code_or_nan(b, f, r);
    if (std::isnan(c)) continue;
    sum += c;
    ++present;
  }
  if (present == 0) return std::nullopt;
  const double mean = sum / static_cast<double>(present);
  double ss = 0.0;
  for (const uint32_t r : rows) {
    const double c = code_or_nan(b, f, r);
    if (!std::isnan(c)) ss += (c - mean) * (c - mean);
  }
  const double sd = std::sqrt(ss / static_cast<double>(present));
  if (!(sd > 1e-9) || !std::isfinite(sd)) return std::nullopt;
  Term t{0.0, f, mean, sd};
  double sg = 0.0, sh = 0.0;
  for (const uint32_t r : rows) {
    const double z = z_of(b, t, r);
    sg += g[r] * z;
    sh += h[r] * (z * z);
  }
  if (!(sh > 1e-12)) return std::nullopt;
  t.score = std::abs(sg) / std::sqrt(sh);
  return t;
}

// Candidate terms of a leaf, best first. Features are scored independently (in parallel on large
// leaves: each feature's sums keep their row order, so the thread count changes nothing).
void find_candidates(const BinnedData& b, std::span<const uint32_t> numeric,
                     std::span<const uint32_t> rows, std::span<const double> g,
                     std::span<const double> h, std::vector<Term>& out) {
  out.clear();
  const auto score = [&](std::size_t j) { return feature_candidate(b, numeric[j], rows, g, h); };
  if (rows.size() * numeric.size() >= kParallelCandidateCells && numeric.size() >= 2) {
    for (const std::optional<Term>& t : parallel_map(numeric.size(), score)) {
      if (t) out.push_back(*t);
    }
  } else {
    for (std::size_t j = 0; j < numeric.size(); ++j) {
      if (std::optional<Term> t = score(j)) out.push_back(*t);
    }
  }
  // Score descending; equal or incomparable scores keep ascending feature order.
  stable_sort_by(std::span<Term>(out), [](const Term& x, const Term& y) {
    if (x.score > y.score) return true;
    if (y.score > x.score) return false;
    return x.feature < y.feature;
  });
}

// Ridge fit of (1, z_1..z_m) to the Newton targets of the fitting rows. The codes of the row at
// position p come from fitting row code_rows[p] (the row itself, or a shifted one for a shadow).
// Returns false when a coefficient is not finite; a rejected solve gives zeros, which is finite.
bool ridge_fit(const BinnedData& b, std::span<const Term> terms, std::span<const uint32_t> rows,
               std::span<const uint32_t> code_rows, std::span<const double> g,
               std::span<const double> h, double ridge, Scratch& s, std::vector<double>& beta) {
  const std::size_t m = terms.size();
  const std::size_t d = m + 1;
  s.a.assign(d * d, 0.0);
  s.b.assign(d, 0.0);
  double x[kMaxExpertTerms + 1];
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const uint32_t r = rows[p];
    x[0] = 1.0;
    for (std::size_t k = 0; k < m; ++k) x[k + 1] = z_of(b, terms[k], code_rows[p]);
    const double hp = std::max(h[r], 1e-6);
    const double t = -g[r] / hp;
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j < d; ++j) s.a[i * d + j] += hp * x[i] * x[j];
      s.b[i] += t * (x[i] * hp);
    }
  }
  for (std::size_t k = 1; k <= m; ++k) s.a[k * d + k] += ridge;
  s.a[0] += 1e-8;
  beta = solve_spd_checked(d, s.a, s.b);
  return std::all_of(beta.begin(), beta.end(), [](double v) { return std::isfinite(v); });
}

// Standardised output beta_0 + sum z_k beta_k for the codes of row r.
double standardised_output(const BinnedData& b, std::span<const Term> terms,
                           std::span<const double> beta, uint32_t r) {
  double out = beta[0];
  for (std::size_t k = 0; k < terms.size(); ++k) out += z_of(b, terms[k], r) * beta[k + 1];
  return out;
}

// Differences (loss gain of the candidate margin) - (loss gain of the scaled leaf value) over the
// calibration rows; `output(p)` is the candidate's output for calibration position p.
template <class Output>
void calibration_diffs(bool binary, std::span<const uint32_t> cal, std::span<const double> margins,
                       std::span<const double> y, double leaf_value, double leaf_scale,
                       double candidate_scale, Output&& output, std::vector<double>& out) {
  out.clear();
  for (std::size_t p = 0; p < cal.size(); ++p) {
    const uint32_t r = cal[p];
    const double f = margins[r];
    const double l0 = calibration_loss(binary, f, y[r]);
    const double l_leaf = calibration_loss(binary, f + leaf_value * leaf_scale, y[r]);
    const double l_exp = calibration_loss(binary, f + output(p) * candidate_scale, y[r]);
    out.push_back((l0 - l_exp) - (l0 - l_leaf));
  }
}

// The largest trimmed gain of refits on codes shifted against the targets: what a refit gains by
// chance when the features carry no information. 0 when no trial counts. Expects s.g and s.h to
// hold the leaf's fitting-row gradients and hessians in fitting order; overwrites s.e and s.diffs.
double shadow_maximum(const VarnoltModel& model, const BinnedData& b, std::span<const Term> terms,
                      std::size_t node, std::span<const uint32_t> fit, std::span<const uint32_t> cal,
                      std::span<const double> g, std::span<const double> h,
                      std::span<const double> margins, std::span<const double> y,
                      double leaf_value, double alpha_leaf, Scratch& s) {
  double z_max = 0.0;
  const std::size_t n_f = fit.size(), n_c = cal.size();
  if (model.expert_shadow_trials == 0 || n_f < 2 || n_c < 2) return z_max;
  const uint64_t trials = std::min(model.expert_shadow_trials, kMaxShadowTrials);
  const uint64_t base = model.seed + static_cast<uint64_t>(node) * 0x9E3779B97F4A7C15ull;
  const uint64_t s1 = base - 0x2E4AB5CD2E6D12FDull;
  const uint64_t s2 = base - 0x5DB4512B69C11BF9ull;
  const double lr = model.learning_rate;
  const bool binary = model.task == "binary";
  std::vector<uint32_t> fit_codes(n_f), cal_codes(n_c);
  std::vector<double> beta;
  for (uint64_t trial = 0; trial < trials; ++trial) {
    const uint64_t w = trial * 0xBF58476D1CE4E5B9ull;
    const uint64_t o1 = splitmix64_mix(w + s1) % (n_f - 1) + 1;
    const uint64_t o2 = splitmix64_mix(w + s2) % (n_c - 1) + 1;
    for (std::size_t p = 0; p < n_f; ++p) fit_codes[p] = fit[(p + o1) % n_f];
    for (std::size_t p = 0; p < n_c; ++p) cal_codes[p] = cal[(p + o2) % n_c];
    if (!ridge_fit(b, terms, fit, fit_codes, g, h, model.expert_ridge_lambda, s, beta)) continue;
    s.e.clear();
    for (std::size_t p = 0; p < n_f; ++p) {
      s.e.push_back(lr * standardised_output(b, terms, beta, fit_codes[p]));
    }
    const double alpha = step_scale(model.expert_alpha_max, s.g, s.h, s.e, value_unit(b));
    if (!(alpha > 1e-9)) continue;
    calibration_diffs(
        binary, cal, margins, y, leaf_value, alpha_leaf * lr, alpha * lr,
        [&](std::size_t p) { return standardised_output(b, terms, beta, cal_codes[p]); }, s.diffs);
    const double total = trimmed_total(s.diffs);
    if (!std::isnan(total)) z_max = std::max(z_max, total);
  }
  return z_max;
}

}  // namespace

double step_scale(double alpha_max, std::span<const double> g, std::span<const double> h,
                  std::span<const double> e, double unit) {
  if (!(alpha_max >= 0.0)) return 0.0;
  VARNOLT_CHECK(g.size() == e.size() && h.size() == e.size(), "step_scale: lengths differ");
  double ge = 0.0, he = 0.0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    ge += g[i] * e[i];
    he += h[i] * (e[i] * e[i]);  // the square first, then its weight
  }
  const double denom = he + 1e-6 * unit;
  if (!(denom > 1e-12 * unit)) return 0.0;
  return clamp_nan_pass(-ge / denom, 0.0, alpha_max);
}

double trimmed_total(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n < 20) {
    double sum = 0.0;
    for (const double v : values) sum += v;
    return sum;
  }
  std::vector<double> sorted(values.begin(), values.end());
  stable_sort_by(std::span<double>(sorted), [](double a, double b) { return a < b; });
  const std::size_t cut = n / 10;
  double sum = 0.0;
  for (std::size_t i = cut; i < n - cut; ++i) sum += sorted[i];
  return static_cast<double>(n) * (sum / static_cast<double>(n - 2 * cut));
}

void fit_leaf_experts(const VarnoltModel& model, DecisionTree& tree, const BinnedData& binned,
                      std::span<const double> g, std::span<const double> h,
                      std::span<const double> margins, std::span<const double> y,
                      std::span<const uint32_t> fitting_rows,
                      std::span<const uint32_t> calibration_rows,
                      std::optional<uint64_t> score_column) {
  if (fitting_rows.empty() || !experts_eligible(model, binned.is_categorical)) return;
  const std::size_t k_slots = static_cast<std::size_t>(
      std::min<uint64_t>(std::max<uint64_t>(model.expert_max_terms, 1), kMaxExpertTerms));
  // A slope on a constrained feature would let the leaf's output move against the constraint.
  const std::span<const int8_t> monotone = model.monotone_constraints;
  std::vector<uint32_t> numeric;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (f != score_column && (f >= binned.is_categorical.size() || !binned.is_categorical[f]) &&
        monotone_sign(monotone, f) == 0) {
      numeric.push_back(static_cast<uint32_t>(f));
    }
  }
  if (numeric.empty()) return;
  const std::size_t n_nodes = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() >= n_nodes, "fit_leaf_experts: values shorter than the nodes");
  VARNOLT_CHECK(has_all_code_columns(binned),
                "fit_leaf_experts: codes shorter than the matrix");
  const std::size_t n_ids = std::min({g.size(), h.size(), margins.size(), y.size()});
  const NodeRows fit_rows = group_rows_by_leaf(tree, binned, fitting_rows, n_ids);
  const NodeRows cal_rows = group_rows_by_leaf(tree, binned, calibration_rows, n_ids);
  const std::vector<uint32_t> ancestors = ramp_feature_layout(tree, k_slots);

  std::vector<double> values(tree.values.begin(), tree.values.end());
  std::vector<uint32_t> features(n_nodes * k_slots, kNoFeature);
  std::vector<double> slopes(n_nodes * k_slots, 0.0);
  std::size_t admitted = 0;

  const double lr = model.learning_rate;
  const bool binary = model.task == "binary";
  const auto is_numeric = [&](uint32_t f) {
    return f < binned.n_features && f != score_column &&
           (f >= binned.is_categorical.size() || !binned.is_categorical[f]) &&
           monotone_sign(monotone, f) == 0;
  };
  Scratch s;
  std::vector<double> beta;
  std::vector<uint32_t> path;
  for (std::size_t node = 0; node < n_nodes; ++node) {
    const std::span<const uint32_t> fit = fit_rows.of(node);
    const std::span<const uint32_t> cal = cal_rows.of(node);
    if (tree.split_features[node] != kLeafFeature || fit.size() < model.expert_min_leaf ||
        cal.size() < model.expert_min_cal) {
      continue;
    }
    // a. Numeric ancestor features, without repeats, nearest first.
    path.clear();
    for (std::size_t slot = 0; slot < k_slots; ++slot) {
      const uint32_t f = ancestors[node * k_slots + slot];
      if (f != kNoFeature && is_numeric(f) && std::find(path.begin(), path.end(), f) == path.end()) {
        path.push_back(f);
      }
    }
    // b-c. Candidates and the expert's terms.
    find_candidates(binned, numeric, fit, g, h, s.candidates);
    if (s.candidates.empty()) continue;
    const std::size_t m = std::min(k_slots, s.candidates.size());
    const std::span<const Term> terms(s.candidates.data(), m);
    // d. Ridge fit.
    if (!ridge_fit(binned, terms, fit, fit, g, h, model.expert_ridge_lambda, s, beta)) continue;
    // e. Raw-code form: what the ramp terms add at prediction.
    double slope[kMaxExpertTerms];
    double intercept = beta[0];
    for (std::size_t k = 0; k < m; ++k) {
      slope[k] = beta[k + 1] / terms[k].sd;
      intercept -= terms[k].mean * beta[k + 1] / terms[k].sd;
    }
    const auto expert_output = [&](uint32_t r) {
      double out = intercept;
      for (std::size_t k = 0; k < m; ++k) {
        const double c = code_or_nan(binned, terms[k].feature, r);
        if (!std::isnan(c)) out += slope[k] * c;
      }
      return out;
    };
    // f. Step scales of the plain value and of the expert on the fitting rows.
    const double value = tree.values[node];
    s.g.clear();
    s.h.clear();
    s.e.clear();
    for (const uint32_t r : fit) {
      s.g.push_back(g[r]);
      s.h.push_back(h[r]);
      s.e.push_back(lr * value);
    }
    const double alpha_leaf = step_scale(model.expert_alpha_max, s.g, s.h, s.e, value_unit(binned));
    for (std::size_t p = 0; p < fit.size(); ++p) s.e[p] = lr * expert_output(fit[p]);
    const double alpha_exp = step_scale(model.expert_alpha_max, s.g, s.h, s.e, value_unit(binned));
    if (!(alpha_exp > 1e-9)) continue;
    // g-h. Calibration evidence.
    calibration_diffs(
        binary, cal, margins, y, value, alpha_leaf * lr, alpha_exp * lr,
        [&](std::size_t p) { return expert_output(cal[p]); }, s.diffs);
    const double n_c = static_cast<double>(cal.size());
    double mean = 0.0;
    for (const double d : s.diffs) mean += d;
    mean /= n_c;
    double sd = 0.0;
    if (cal.size() != 1) {
      double ss = 0.0;
      for (const double d : s.diffs) ss += (d - mean) * (d - mean);
      sd = std::sqrt(ss / (n_c - 1.0));
    }
    const double total = trimmed_total(s.diffs);
    std::size_t positive = 0;
    for (const double d : s.diffs) positive += d > 0.0 ? 1 : 0;
    // n_c = 0 gives 0/0: such a leaf is never admitted.
    const double share = static_cast<double>(positive) / n_c;
    // i. Search size: the ancestors when every term is one of them, else every numeric feature.
    bool terms_on_path = !path.empty();
    for (std::size_t k = 0; k < m && terms_on_path; ++k) {
      terms_on_path = std::find(path.begin(), path.end(), terms[k].feature) != path.end();
    }
    const double search = static_cast<double>(terms_on_path ? path.size() : numeric.size());
    // j. What refits on uninformative codes gain by chance.
    const double shadow = shadow_maximum(model, binned, terms, node, fit, cal, g, h, margins, y,
                                         value, alpha_leaf, s);
    // k. Admission. The fixed costs are in the gain unit, the units of the loss differences.
    const double cost = model.expert_se_multiplier * sd * std::sqrt(n_c) +
                        model.expert_param_penalty * value_unit(binned) * static_cast<double>(m) *
                            (std::log(search + 1.0) + 1.0) +
                        model.expert_epsilon * value_unit(binned) + shadow;
    if (!(share >= 0.55 && total > cost)) continue;
    // l. Store the admitted expert, scaled by its step.
    values[node] = alpha_exp * intercept;
    for (std::size_t k = 0; k < m; ++k) {
      features[node * k_slots + k] = terms[k].feature;
      slopes[node * k_slots + k] = alpha_exp * slope[k];
    }
    ++admitted;
  }
  if (admitted == 0) return;
  tree.values = std::move(values);
  tree.ramp_k = k_slots;
  tree.ramp_features = std::move(features);
  tree.ramp_slopes = std::move(slopes);
}

}  // namespace varnolt
