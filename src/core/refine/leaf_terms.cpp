// leaf_terms.cpp: plan, layout, joint fit, output and write-back of the refitted leaf terms.
#include "refine/leaf_terms.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "leaf/dense_solver.hpp"
#include "leaf/extra_terms.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "leaf/monotone_order.hpp"

namespace varnolt {
namespace {

// Resizes `v` to `len`, keeping the entries that exist and filling new ones with 0.
void resize_keep(std::vector<double>& v, std::size_t len) { v.resize(len, 0.0); }

// The slots the plan gives a tree of n nodes: L on every node, or the ancestors' features.
std::vector<uint32_t> planned_slots(const LeafTermPlan& plan, const DecisionTree& tree,
                                    std::size_t n) {
  if (plan.k == 0) return {};
  if (!plan.linear_layout) {
    std::vector<uint32_t> slots = ramp_feature_layout(tree, plan.k);
    for (uint32_t& f : slots) {
      if (f < plan.constrained.size() && plan.constrained[f]) f = kNoFeature;
    }
    return slots;
  }
  std::vector<uint32_t> slots;
  slots.reserve(n * plan.numeric.size());
  for (std::size_t i = 0; i < n; ++i) {
    slots.insert(slots.end(), plan.numeric.begin(), plan.numeric.end());
  }
  return slots;
}

void lay_out_tree(const LeafTermPlan& plan, DecisionTree& tree) {
  const std::size_t n = tree.split_features.size();
  if (plan.ramp_on) relay_ramp_slots(tree, plan.k, planned_slots(plan, tree, n));
  if (plan.q() > 0) {
    tree.quad_pairs = plan.pairs;
    tree.quad_n_interactions = plan.q();
    resize_keep(tree.quad_slopes, n * plan.q());
  }
}

// Regressor value of feature f at row r: code / sigma, 0 for a missing code.
double regressor(const LeafTermPlan& plan, uint32_t f, std::size_t r) {
  const uint16_t c = training_code(*plan.binned, f, r);
  return c == kMissingCode ? 0.0 : static_cast<double>(c) / plan.scale[f];
}

// Raw code of feature f at row r as float64, 0 for a missing code (which then adds nothing).
double raw_code(const LeafTermPlan& plan, uint32_t f, std::size_t r) {
  const uint16_t c = training_code(*plan.binned, f, r);
  return c == kMissingCode ? 0.0 : static_cast<double>(c);
}

// The P regressors of row r: ramp ones first, then the pair products.
void fill_regressors(const LeafTermPlan& plan, const LeafTermScratch& s, std::size_t n_ramp,
                     std::size_t r, double* z) {
  for (std::size_t j = 0; j < n_ramp; ++j) {
    if (plan.linear_layout) {
      const uint32_t slot = s.regressor_slot[j];
      z[j] = plan.codes[r * plan.k + slot] / plan.scale[plan.numeric[slot]];
    } else {
      z[j] = regressor(plan, s.regressor_feature[j], r);
    }
  }
  for (std::size_t p = 0; p < plan.q(); ++p) {
    const auto [ia, ib] = plan.pair_pos[p];
    const double xa = plan.codes[r * plan.k + ia] / plan.scale[plan.numeric[ia]];
    const double xb = plan.codes[r * plan.k + ib] / plan.scale[plan.numeric[ib]];
    z[n_ramp + p] = xa * xb;
  }
}

// Output of slopes (k per node) and pair coefficients (Q per node) of leaf t at row r.
double term_output(const LeafTermPlan& plan, const std::vector<uint32_t>& features,
                   std::span<const double> slopes, std::span<const double> coefs, std::size_t t,
                   std::size_t r) {
  double sum = 0.0;
  if (plan.ramp_on) {
    const std::size_t k = plan.k;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t at = t * k + j;
      if (at >= slopes.size()) break;
      if (plan.linear_layout) {
        if (plan.codes.empty()) break;  // no numeric feature: the slots name none
        sum += slopes[at] * plan.codes[r * k + j];
      } else {
        if (at >= features.size()) break;
        const uint32_t f = features[at];
        if (f == kNoFeature || f >= plan.categorical.size()) continue;
        const uint16_t c = training_code(*plan.binned, f, r);
        if (c != kMissingCode) sum += slopes[at] * static_cast<double>(c);
      }
    }
  }
  const std::size_t q = plan.q();
  for (std::size_t p = 0; p < q; ++p) {
    const std::size_t at = t * q + p;
    if (at >= coefs.size()) break;
    const auto [ia, ib] = plan.pair_pos[p];
    sum += coefs[at] * plan.codes[r * plan.k + ia] * plan.codes[r * plan.k + ib];
  }
  return sum;
}

}  // namespace

// A tree keeps its ramp arrays only when its slots already hold the planned features in the planned
// order: a refit fits slot j on the planned feature j, so a slot naming another feature (a leaf
// expert's, say) would have its slope applied to that feature at prediction. Any other tree takes
// the planned slots, and each slope it had moves to the slot of its node that names the same
// feature, so the ensemble predicts what it predicted before; a slope whose feature has no slot
// there (or that names no feature) goes.
void relay_ramp_slots(DecisionTree& tree, std::size_t k, std::vector<uint32_t> slots) {
  const std::size_t n = tree.split_features.size();
  if (tree.ramp_k == k && tree.ramp_slopes.size() == k * n && tree.ramp_features == slots) return;
  std::vector<double> slopes(k * n, 0.0);
  // The slopes that count at prediction: whole nodes of slots, each with its slope.
  const std::size_t old_k = tree.ramp_k;
  const std::size_t old_len = std::min(tree.ramp_features.size(), tree.ramp_slopes.size());
  for (std::size_t t = 0; t < n && old_k > 0 && (t + 1) * old_k <= old_len; ++t) {
    for (std::size_t j = 0; j < old_k; ++j) {
      const uint32_t f = tree.ramp_features[t * old_k + j];
      const double slope = tree.ramp_slopes[t * old_k + j];
      if (f == kNoFeature || slope == 0.0) continue;
      // The slots may name no feature at all (the linear layout of no numeric feature).
      for (std::size_t i = 0; i < k && t * k + i < slots.size(); ++i) {
        if (slots[t * k + i] == f) {
          slopes[t * k + i] += slope;
          break;
        }
      }
    }
  }
  tree.ramp_k = k;
  tree.ramp_features = std::move(slots);
  tree.ramp_slopes = std::move(slopes);
}

double plain_leaf_value(double g, double h, double lambda, double l1) {
  if (!(h > 0.0)) return 0.0;
  const double v = -g / (h + lambda);
  if (!(l1 > 0.0)) return v;
  const double tau = l1 / (h + lambda);
  if (v > tau) return v - tau;
  if (v < -tau) return v + tau;
  return 0.0;
}

LeafTermPlan plan_leaf_terms(VarnoltModel& model, const BinnedData& binned, std::size_t n) {
  LeafTermPlan plan;
  plan.ramp_lambda = model.ramp_lambda;
  plan.lambda = model.lambda_reg;
  plan.l1 = model.l1_reg;
  plan.binned = &binned;
  plan.n_rows = binned.n_rows;
  const std::size_t nf = binned.n_features;
  plan.categorical.assign(nf, false);
  plan.constrained.assign(nf, false);
  plan.scale.assign(nf, 1.0);
  for (std::size_t f = 0; f < nf; ++f) {
    plan.categorical[f] = f < binned.is_categorical.size() && binned.is_categorical[f];
    // A slope or a product on a constrained feature would move a leaf's output along it.
    plan.constrained[f] = monotone_sign(model.monotone_constraints, f) != 0;
    if (f < binned.bin_edges.size()) {
      plan.scale[f] = std::max<double>(static_cast<double>(binned.bin_edges[f].size()), 1.0);
    }
    // A feature whose codes never vary gives a slope nothing to fit.
    if (!plan.categorical[f] && !plan.constrained[f] && codes_vary(binned, f)) {
      plan.numeric.push_back(static_cast<uint32_t>(f));
    }
  }
  const std::size_t d = plan.numeric.size();
  if (model.leaf_linear && d > 0) {
    plan.ramp_on = true;
    plan.k = d;
  } else {
    plan.ramp_on = model.ramp;
    plan.k = model.ramp_k;
  }
  plan.linear_layout = model.leaf_linear;
  const bool pairs_elsewhere =
      model.auto_interactions && !model.numeric_interaction_pairs.empty() && n > 4999;
  if (model.leaf_quadratic && model.leaf_linear && !pairs_elsewhere) {
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = a + 1; b < d; ++b) {
        plan.pairs.emplace_back(plan.numeric[a], plan.numeric[b]);
        plan.pair_pos.emplace_back(a, b);
        plan.pair_factor.push_back(1.0 / (plan.scale[plan.numeric[a]] * plan.scale[plan.numeric[b]]));
      }
    }
  }
  for (DecisionTree& tree : model.trees) lay_out_tree(plan, tree);

  // The linear layout reads its codes row-major once instead of column by column per leaf.
  if (plan.linear_layout && d > 0 && (plan.ramp_on || plan.q() > 0)) {
    VARNOLT_CHECK(has_all_code_columns(binned) && n <= plan.n_rows,
                  "plan_leaf_terms: code matrix shorter than its rows");
    plan.codes.assign(n * d, 0.0);
    for (std::size_t j = 0; j < d; ++j) {
      for (std::size_t r = 0; r < n; ++r) plan.codes[r * d + j] = raw_code(plan, plan.numeric[j], r);
    }
  }
  return plan;
}

void prepare_leaf_term_scratch(const LeafTermPlan& plan, std::size_t max_nodes,
                               LeafTermScratch& s) {
  const std::size_t slots = plan.ramp_on ? plan.k : 0;
  const std::size_t p = slots + plan.q();
  s.slopes.assign(max_nodes * slots, 0.0);
  s.coefs.assign(max_nodes * plan.q(), 0.0);
  s.z.assign(p, 0.0);
  s.zbar.assign(p, 0.0);
  s.sg.assign(p, 0.0);
  s.sh.assign(p, 0.0);
  s.a.assign(p * p, 0.0);
  s.c.assign(p * p, 0.0);
  s.rhs.assign(p, 0.0);
  s.regressor_slot.reserve(slots);
  s.regressor_feature.reserve(slots);
}

std::size_t leaf_regressors(const LeafTermPlan& plan, const DecisionTree& tree, std::size_t t,
                            LeafTermScratch& s, std::size_t& n_ramp) {
  s.regressor_slot.clear();
  s.regressor_feature.clear();
  const bool has_table = t < tree.cat_lookups.size() && tree.cat_lookups[t].has_value();
  if (plan.ramp_on && !has_table) {
    if (plan.linear_layout) {
      for (std::size_t j = 0; j < plan.numeric.size(); ++j) {
        s.regressor_slot.push_back(static_cast<uint32_t>(j));
        s.regressor_feature.push_back(plan.numeric[j]);
      }
    } else {
      for (std::size_t j = 0; j < plan.k; ++j) {
        const std::size_t at = t * plan.k + j;
        if (at >= tree.ramp_features.size()) break;
        const uint32_t f = tree.ramp_features[at];
        if (f == kNoFeature) continue;
        VARNOLT_CHECK(f < plan.categorical.size(),
                      "ramp feature " + std::to_string(f) + " lies beyond the binned features");
        if (plan.categorical[f] || plan.constrained[f]) continue;
        s.regressor_slot.push_back(static_cast<uint32_t>(j));
        s.regressor_feature.push_back(f);
      }
    }
  }
  n_ramp = s.regressor_slot.size();
  return n_ramp + plan.q();
}

void clear_leaf_terms(const LeafTermPlan& plan, LeafTermScratch& s, std::size_t t) {
  if (plan.ramp_on) std::fill_n(s.slopes.begin() + t * plan.k, plan.k, 0.0);
  const std::size_t q = plan.q();
  if (q > 0) std::fill_n(s.coefs.begin() + t * q, q, 0.0);
}

double fit_leaf_terms(const LeafTermPlan& plan, std::size_t t, std::size_t n_ramp,
                      std::span<const uint32_t> rows, std::span<const double> g,
                      std::span<const double> h, std::span<const uint8_t> used,
                      LeafTermScratch& s) {
  const std::size_t q = plan.q();
  const std::size_t p = n_ramp + q;
  double* z = s.z.data();
  if (n_ramp == 1 && q == 0) {
    // One regressor: the closed form, whatever the row count.
    double sg = 0.0, sh = 0.0, sx = 0.0, sgx = 0.0, sxx = 0.0;
    for (const uint32_t r : rows) {
      if (!used[r]) continue;
      fill_regressors(plan, s, 1, r, z);
      const double x = z[0];
      sg += g[r];
      sh += h[r];
      sx += h[r] * x;
      sgx += g[r] * x;
      sxx += h[r] * x * x;
    }
    if (!(sh > 0.0)) return 0.0;
    const double w = plain_leaf_value(sg, sh, plan.lambda, plan.l1);
    const double xbar = sx / sh;
    const double denom = sxx - sx * xbar + plan.ramp_lambda;
    const double beta = denom > 1e-12 ? -(sgx - sg * xbar) / denom : 0.0;
    const uint32_t f = s.regressor_feature[0];
    s.slopes[t * plan.k + s.regressor_slot[0]] = beta / plan.scale[f];
    return w - xbar * beta;
  }

  double sg = 0.0, sh = 0.0;
  if (rows.size() < 3) {
    for (const uint32_t r : rows) {
      if (!used[r]) continue;
      sg += g[r];
      sh += h[r];
    }
    return plain_leaf_value(sg, sh, plan.lambda, plan.l1);
  }
  std::fill_n(s.sg.begin(), p, 0.0);
  std::fill_n(s.sh.begin(), p, 0.0);
  std::fill_n(s.a.begin(), p * p, 0.0);
  for (const uint32_t r : rows) {
    if (!used[r]) continue;
    fill_regressors(plan, s, n_ramp, r, z);
    const double gr = g[r];
    const double hr = h[r];
    sg += gr;
    sh += hr;
    for (std::size_t j = 0; j < p; ++j) {
      s.sg[j] += gr * z[j];
      const double hz = hr * z[j];
      s.sh[j] += hz;
      for (std::size_t l = j; l < p; ++l) s.a[j * p + l] += hz * z[l];
    }
  }
  if (!(sh > 0.0)) return 0.0;
  const double w = plain_leaf_value(sg, sh, plan.lambda, plan.l1);
  for (std::size_t j = 0; j < p; ++j) {
    s.zbar[j] = s.sh[j] / sh;
    s.rhs[j] = -(s.sg[j] - s.zbar[j] * sg);
  }
  const double rho =
      std::max(static_cast<double>(p) / static_cast<double>(rows.size()), 1.0) * plan.ramp_lambda;
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t l = 0; l < p; ++l) {
      const double ajl = j <= l ? s.a[j * p + l] : s.a[l * p + j];
      s.c[j * p + l] = ajl - s.sh[j] * s.zbar[l] + (j == l ? rho : 0.0);
    }
  }
  if (!solve_spd(p, s.c, s.rhs, s.factor, s.step, s.beta)) s.beta.assign(p, 0.0);
  double value = w;
  for (std::size_t j = 0; j < p; ++j) value -= s.beta[j] * s.zbar[j];
  for (std::size_t j = 0; j < n_ramp; ++j) {
    s.slopes[t * plan.k + s.regressor_slot[j]] = s.beta[j] / plan.scale[s.regressor_feature[j]];
  }
  for (std::size_t pi = 0; pi < q; ++pi) s.coefs[t * q + pi] = s.beta[n_ramp + pi] * plan.pair_factor[pi];
  return value;
}

double leaf_term_output(const LeafTermPlan& plan, const DecisionTree& tree,
                        const LeafTermScratch& s, std::size_t t, std::size_t r) {
  return term_output(plan, tree.ramp_features, s.slopes, s.coefs, t, r);
}

double stored_term_output(const LeafTermPlan& plan, const DecisionTree& tree, std::size_t t,
                          std::size_t r) {
  return term_output(plan, tree.ramp_features,
                     plan.ramp_on ? std::span<const double>(tree.ramp_slopes)
                                  : std::span<const double>{},
                     plan.q() > 0 ? std::span<const double>(tree.quad_slopes)
                                  : std::span<const double>{},
                     t, r);
}

void write_leaf_terms(const LeafTermPlan& plan, const LeafTermScratch& s, DecisionTree& tree,
                      std::size_t t, double a) {
  if (plan.ramp_on) {
    for (std::size_t j = 0; j < plan.k; ++j) {
      const std::size_t at = t * plan.k + j;
      if (at < tree.ramp_slopes.size()) tree.ramp_slopes[at] = a * s.slopes[at];
    }
  }
  const std::size_t q = plan.q();
  for (std::size_t p = 0; p < q; ++p) {
    const std::size_t at = t * q + p;
    if (at < tree.quad_slopes.size()) tree.quad_slopes[at] = a * s.coefs[at];
  }
}

void read_leaf_terms(const LeafTermPlan& plan, const DecisionTree& tree, LeafTermScratch& s,
                     std::size_t t) {
  if (plan.ramp_on) {
    for (std::size_t j = 0; j < plan.k; ++j) {
      const std::size_t at = t * plan.k + j;
      if (at < tree.ramp_slopes.size()) s.slopes[at] = tree.ramp_slopes[at];
    }
  }
  const std::size_t q = plan.q();
  for (std::size_t p = 0; p < q; ++p) {
    const std::size_t at = t * q + p;
    if (at < tree.quad_slopes.size()) s.coefs[at] = tree.quad_slopes[at];
  }
}

}  // namespace varnolt
