// vertical_prior_fit.cpp: quantile bins per column, then backfitting cycles in which each column's
// function is refitted against the others and kept only when it pays for its complexity.
#include "fit/vertical_prior_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/numeric.hpp"

namespace varnolt {
namespace {

// round() halves away from zero, then a saturating conversion.
uint64_t rounded_count(double v) { return saturating_cast<uint64_t>(std::round(v)); }

struct PriorColumn {
  std::vector<double> edges;
  std::vector<double> effects{0.0};  // the single 0.0 marks a column without a function
  std::vector<uint8_t> bins;         // per row; at most 63 edges, so at most 65 bins
};

// Places at every index positions[lo .. hi) (non-decreasing, all within [first, last)) the value
// that a full ascending sort of values[first, last) would put there. Finite values only, so `<` is
// a strict weak order.
void select_positions(std::vector<double>& values, uint64_t first, uint64_t last,
                      const std::vector<uint64_t>& positions, std::size_t lo, std::size_t hi) {
  if (lo >= hi) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  const uint64_t p = positions[mid];
  auto at = [&](uint64_t i) { return values.begin() + static_cast<std::ptrdiff_t>(i); };
  std::nth_element(at(first), at(p), at(last));
  // Equal positions share the value just placed; the rest lie strictly on one side of p.
  std::size_t left = mid;
  while (left > lo && positions[left - 1] == p) --left;
  std::size_t right = mid + 1;
  while (right < hi && positions[right] == p) ++right;
  select_positions(values, first, p, positions, lo, left);
  select_positions(values, p + 1, last, positions, right, hi);
}

PriorColumn setup_column(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                         uint64_t f, uint64_t min_finite) {
  PriorColumn col;
  std::vector<double> finite;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double v = x[r * n_features + f];
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.size() < min_finite) return col;
  const auto [lo, hi] = std::minmax_element(finite.begin(), finite.end());
  if (*lo == *hi) return col;

  const uint64_t n_f = finite.size();
  const uint64_t k = vertical_prior_cut_count(n_f, n_rows);
  // At most 63 order statistics are read: selecting them (median position first, then each half)
  // gives the values a full sort would at those positions, in O(n log k) instead of O(n log n).
  std::vector<uint64_t> positions;
  for (uint64_t a = 1; a < k; ++a) {
    positions.push_back(
        std::min(rounded_count(double(a) * double(n_f - 1) / double(k)), n_f - 1));
  }
  select_positions(finite, 0, n_f, positions, 0, positions.size());
  for (const uint64_t p : positions) {
    const double e = finite[p];
    if (col.edges.empty() || e > col.edges.back()) col.edges.push_back(e);
  }
  col.effects.assign(col.edges.size() + 2, 0.0);
  col.bins.resize(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) {
    col.bins[r] = static_cast<uint8_t>(vertical_prior_bin(col.edges, x[r * n_features + f]));
  }
  return col;
}

// ln(1 + e^z) as written, not log1p: the acceptance test compares these sums to the last bit.
double logistic_loss(double margin, double t) {
  const double z = clamp_nan_pass(margin, -30.0, 30.0);
  return std::log(1.0 + std::exp(z)) - t * z;
}

double logistic_prob(double m) {
  if (m <= 30.0) return 1.0 / (1.0 + std::exp(-std::max(m, -30.0)));
  return 0.9999999999999065;
}

void fit_binary(VarnoltModel& model, std::vector<PriorColumn>& cols, std::span<const double> y,
                const std::vector<double>& w, uint64_t n_rows, uint64_t n_features,
                uint64_t cycles, std::vector<double>& m) {
  const double lambda =
      std::max(1.0, 0.35 * std::max(std::sqrt(double(n_rows)), double(n_features)));
  std::vector<double> t(n_rows);
  std::vector<double> c(n_rows);   // class factor
  std::vector<double> wc(n_rows);  // row weight times class factor, for the losses
  const bool class_factors = model.class_weights.size() >= 2;
  auto factor = [&](std::size_t i) {
    const double v = model.class_weights[i];
    return (std::isnan(v) || v < 0.0) ? 0.0 : v;
  };
  for (uint64_t r = 0; r < n_rows; ++r) {
    t[r] = y[r] > 0.5 ? 1.0 : 0.0;
    c[r] = class_factors ? factor(t[r] > 0.5 ? 1 : 0) : 1.0;
    wc[r] = w[r] * c[r];
  }
  m.assign(n_rows, model.base_score);

  std::vector<double> grad_sum;
  std::vector<double> hess_sum;
  std::vector<double> e;
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    for (PriorColumn& col : cols) {
      if (col.effects.size() <= 1) continue;
      const std::size_t nb = col.effects.size();
      grad_sum.assign(nb, 0.0);
      hess_sum.assign(nb, 0.0);
      double old_loss = 0.0;
      for (uint64_t r = 0; r < n_rows; ++r) {
        const std::size_t b = col.bins[r];
        m[r] -= col.effects[b];
        old_loss += wc[r] * logistic_loss(m[r], t[r]);
        const double p = logistic_prob(m[r]);
        // Weight, then class factor: ((p - t) w) c, not (p - t) (w c).
        grad_sum[b] += (p - t[r]) * w[r] * c[r];
        hess_sum[b] += std::max(p * (1.0 - p), 1e-6) * w[r] * c[r];
      }
      e.assign(nb, 0.0);
      double dof = 0.0;
      double s1 = 0.0;
      double s0 = 0.0;
      for (std::size_t b = 0; b < nb; ++b) {
        const double h = hess_sum[b];
        if (!(h > 1e-12)) continue;
        e[b] = clamp_nan_pass(-grad_sum[b] / (lambda + h), -2.0, 2.0);
        dof += h / (lambda + h);
        s1 += e[b] * h;
        s0 += h;
      }
      if (s0 > 0.0) {
        const double centre = s1 / s0;
        for (double& v : e) v -= centre;
      }
      double new_loss = 0.0;
      for (uint64_t r = 0; r < n_rows; ++r) {
        new_loss += wc[r] * logistic_loss(m[r] + e[col.bins[r]], t[r]);
      }
      if (old_loss > new_loss + 0.02 * std::max(dof, 1.0)) {
        col.effects = e;
        for (uint64_t r = 0; r < n_rows; ++r) m[r] += e[col.bins[r]];
      } else {
        std::fill(col.effects.begin(), col.effects.end(), 0.0);
      }
    }
  }
  model.vertical_prior.mean = model.base_score;
}

void fit_regression(VarnoltModel& model, std::vector<PriorColumn>& cols,
                    std::span<const double> y, const std::vector<double>& w, uint64_t n_rows,
                    uint64_t n_features, uint64_t cycles, std::vector<double>& m) {
  double w_sum = 0.0;
  double wy_sum = 0.0;
  for (uint64_t r = 0; r < n_rows; ++r) {
    w_sum += w[r];
    wy_sum += w[r] * y[r];
  }
  double mu = 0.0;
  if (w_sum > 0.0) {
    mu = wy_sum / w_sum;
  } else {
    for (uint64_t r = 0; r < n_rows; ++r) mu += y[r];
    mu /= double(n_rows);
  }
  const double lambda = std::max({1.0, std::sqrt(double(n_rows)), double(n_features)});
  m.assign(n_rows, mu);

  std::vector<double> w_bin;
  std::vector<double> r_bin;
  std::vector<double> e;
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    for (PriorColumn& col : cols) {
      if (col.effects.size() <= 1) continue;
      const std::size_t nb = col.effects.size();
      w_bin.assign(nb, 0.0);
      r_bin.assign(nb, 0.0);
      for (uint64_t r = 0; r < n_rows; ++r) {
        const std::size_t b = col.bins[r];
        m[r] -= col.effects[b];
        w_bin[b] += w[r];
        r_bin[b] += w[r] * (y[r] - m[r]);
      }
      e.assign(nb, 0.0);
      double total = 0.0;
      double weighted = 0.0;
      for (std::size_t b = 0; b < nb; ++b) {
        e[b] = r_bin[b] / (w_bin[b] + lambda);
        total += w_bin[b];
      }
      if (total > 0.0) {
        for (std::size_t b = 0; b < nb; ++b) weighted += e[b] * w_bin[b];
        const double centre = weighted / total;
        for (double& v : e) v -= centre;
      }
      double new_loss = 0.0;
      double old_loss = 0.0;
      for (uint64_t r = 0; r < n_rows; ++r) {
        const double d = y[r] - m[r];
        const double rest = d - e[col.bins[r]];
        new_loss += w[r] * (rest * rest);
        old_loss += w[r] * (d * d);
      }
      double dof = 0.0;
      for (std::size_t b = 0; b < nb; ++b) {
        if (w_bin[b] > 0.0) dof += w_bin[b] / (lambda + w_bin[b]);
      }
      const double h = dof / std::max(total, 1.0);
      const double shrink = 1.0 - std::min(std::max(h, 0.0), 0.95);
      if (old_loss > new_loss / (shrink * shrink)) {
        col.effects = e;
        for (uint64_t r = 0; r < n_rows; ++r) m[r] += e[col.bins[r]];
      } else {
        std::fill(col.effects.begin(), col.effects.end(), 0.0);
      }
    }
  }
  model.vertical_prior.mean = mu;
}

}  // namespace

std::size_t vertical_prior_bin(std::span<const double> edges, double v) {
  if (!std::isfinite(v)) return edges.size() + 1;
  return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
}

std::optional<std::vector<double>> fit_vertical_prior(
    VarnoltModel& model, std::span<const double> x, uint64_t n_rows, uint64_t n_features,
    std::span<const double> y, std::optional<std::span<const double>> sample_weight) {
  model.vertical_prior = VerticalPrior{};
  const bool binary = model.task == "binary";
  const bool regression = model.task == "regression";
  if (n_features == 0 || n_rows == 0 || !model.vertical_init || !(binary || regression) ||
      y.size() != n_rows || n_rows > std::numeric_limits<uint64_t>::max() / n_features ||
      n_rows * n_features > x.size()) {
    return std::nullopt;
  }

  const bool use_mask = model.cat_features.size() == n_features;
  std::vector<double> w(n_rows, 1.0);
  if (sample_weight) {
    const std::size_t n = std::min<std::size_t>(sample_weight->size(), n_rows);
    for (std::size_t r = 0; r < n; ++r) {
      const double v = (*sample_weight)[r];
      if (std::isfinite(v) && v > 0.0) w[r] = v;
    }
  }

  // "binary" needs more finite values per column than "regression" before a function is worth it.
  const uint64_t min_finite = binary ? 8 : 4;
  std::vector<PriorColumn> cols(n_features);
  for (uint64_t f = 0; f < n_features; ++f) {
    if (use_mask && model.cat_features[f]) continue;
    // A fitted effect need not keep a constrained column's order: the trees model it instead.
    if (f < model.monotone_constraints.size() && model.monotone_constraints[f] != 0) continue;
    cols[f] = setup_column(x, n_rows, n_features, f, min_finite);
  }
  const uint64_t cycles = std::min<uint64_t>(std::max<uint64_t>(model.vertical_init_cycles, 1), 8);

  std::vector<double> margins;
  if (binary) {
    fit_binary(model, cols, y, w, n_rows, n_features, cycles, margins);
  } else {
    fit_regression(model, cols, y, w, n_rows, n_features, cycles, margins);
  }

  bool any_effect = false;
  for (const PriorColumn& col : cols) {
    for (double v : col.effects) any_effect = any_effect || std::abs(v) > 1e-12;
  }
  if (!any_effect) {
    model.vertical_prior = VerticalPrior{};
    return std::nullopt;
  }
  VerticalPrior& prior = model.vertical_prior;
  prior.edges.reserve(n_features);
  prior.effects.reserve(n_features);
  for (PriorColumn& col : cols) {
    prior.edges.push_back(std::move(col.edges));
    prior.effects.push_back(std::move(col.effects));
  }
  return margins;
}

}  // namespace varnolt
