// lookup_numeric.cpp: the numeric stages of the lookup search: a lookup over coarse bins of one
// numeric feature, ramps linear in one or two numeric codes, and leaf pairs bilinear in two.
#include "split/lookup_numeric.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "tree/leaf_value.hpp"

namespace varnolt {

namespace {

// Checked before any row is read, so a feature without codes fails instead of reading past the
// matrix.
CodeColumn bin_codes(const BinnedData& b, std::size_t f) {
  VARNOLT_CHECK(
      has_code_column(b, f),
      "find_lookup_split: codes of feature " + std::to_string(f) + " lie past the matrix");
  return code_column(b, f);
}

// Codes scale to x = code / max(edges, 1) in [0, 1].
double code_scale(const BinnedData& b, std::size_t f) {
  // A feature with no edge list, or an empty one, scales by 1.
  const std::size_t edges = f < b.bin_edges.size() ? b.bin_edges[f].size() : 0;
  return static_cast<double>(std::max<std::size_t>(edges, 1));
}

// x = code / m for every code below m (codes of a numeric column stay below its edge count), so
// that the row walks look the quotient up instead of dividing; the values are the same.
struct CodeScale {
  double m = 1.0;
  std::vector<double> x_of;
  CodeScale(double scale, std::size_t n) : m(scale), x_of(n) {
    for (std::size_t c = 0; c < n; ++c) x_of[c] = static_cast<double>(c) / m;
  }
  double x(uint16_t c) const { return c < x_of.size() ? x_of[c] : static_cast<double>(c) / m; }
};

CodeScale code_scale_table(const BinnedData& b, std::size_t f) {
  const double m = code_scale(b, f);
  // m is a whole number at least 1, so the table covers codes 0..m-1 exactly.
  return CodeScale(m, static_cast<std::size_t>(m));
}

// Adds row ri with code c (not missing) to the moments of a feature.
inline void add_moment(const LookupArgs& a, RampMoments& s, std::size_t ri, uint16_t c,
                       const CodeScale& scale) {
  // ri is the position in a.rows, and node_grad and node_hess are indexed by that position. lo and
  // hi track the range of codes seen.
  ++s.coded;
  s.lo = std::min(s.lo, c);
  s.hi = std::max(s.hi, c);
  const double x = scale.x(c);
  s.shxx += a.node_hess[ri] * (x * x);
  s.sgx += a.node_grad[ri] * x;
  s.shx += a.node_hess[ri] * x;
}

// The moments of every numeric feature, unless the coarse stage already filled them.
void ensure_moments(const LookupArgs& a, std::span<const std::size_t> numeric,
                    NumericMoments& moments) {
  // A matching size means the coarse stage already gathered the moments in its own row walk, so
  // the rows are not walked again.
  if (moments.size() == numeric.size()) return;
  moments.assign(numeric.size(), RampMoments{});
  for (std::size_t k = 0; k < numeric.size(); ++k) {
    const CodeScale scale = code_scale_table(a.binned, numeric[k]);
    const CodeColumn codes = bin_codes(a.binned, numeric[k]);
    for (std::size_t ri = 0; ri < a.rows.size(); ++ri) {
      const uint16_t c = codes[a.rows[ri]];
      if (c != kMissingCode) add_moment(a, moments[k], ri, c, scale);
    }
  }
}

// A one-feature ramp that passed the variance and gain tests.
struct OneRamp {
  double gain = 0.0;
  std::size_t feature = 0;
  double slope = 0.0;  // per code unit
  double intercept = 0.0;
};

// Stage C steps 1-3 for every numeric feature, in ascending order.
std::vector<OneRamp> one_feature_ramps(const LookupArgs& a, std::span<const std::size_t> numeric,
                                       NumericMoments& moments) {
  ensure_moments(a, numeric, moments);
  const double Hp = std::max(a.H, 1e-12);
  const double lp = std::max(a.lambda, 1e-12);
  const double n = static_cast<double>(a.rows.size());
  std::vector<OneRamp> out;
  for (std::size_t k = 0; k < numeric.size(); ++k) {
    const std::size_t f = numeric[k];
    const double m = code_scale(a.binned, f);
    const RampMoments& s = moments[k];
    // A ramp needs at least 6 coded rows and two distinct codes.
    if (s.coded < 6 || !(s.lo < s.hi)) continue;
    // sxx is the hessian-weighted spread of x around its weighted mean shx / Hp, and sxg its
    // weighted covariance with the gradient. The gain is 0.5 sxg^2 / (sxx + lp), shrunk by n / (n
    // + 8); for example, 24 rows give a factor of 0.75.
    const double sxx = s.shxx - s.shx * s.shx / Hp;
    if (!(sxx > 1e-12)) continue;
    const double sxg = s.sgx - a.G * s.shx / Hp;
    double gain = 0.5 * sxg * sxg / (sxx + lp);
    if (gain > 0.0 && std::isfinite(gain)) gain = gain * n / (n + 8.0);
    if (!(gain > 0.0) || !std::isfinite(gain)) continue;
    // beta is the ridge slope in x units, and dividing by m gives the slope per code. The
    // intercept makes the ramp equal P at the weighted mean of x.
    const double beta = -sxg / (sxx + lp);
    out.push_back({gain, f, beta / m, a.P - beta * s.shx / Hp});
  }
  return out;
}

// The (at most four) best one-feature ramps, highest gain first.
std::vector<ScoredFeature> top_ramp_features(const std::vector<OneRamp>& ramps) {
  std::vector<ScoredFeature> list;
  for (const OneRamp& r : ramps) list.push_back({r.gain, r.feature});
  sort_scored_features(list);
  if (list.size() > 4) list.resize(4);
  return list;
}

// Solves M beta = rhs in place by Gauss-Jordan elimination with partial pivoting (the first
// largest entry on ties). False when a pivot is at most 1e-12 in size.
bool solve3(double M[3][3], double rhs[3]) {
  for (int k = 0; k < 3; ++k) {
    // The pivot row is the first with the largest absolute entry in column k, at or below row k.
    int p = k;
    for (int r = k + 1; r < 3; ++r) {
      if (std::fabs(M[r][k]) > std::fabs(M[p][k])) p = r;
    }
    if (!(std::fabs(M[p][k]) > 1e-12)) return false;
    if (p != k) {
      std::swap(M[p], M[k]);
      std::swap(rhs[p], rhs[k]);
    }
    const double pivot = M[k][k];
    // Row k is scaled to a unit pivot, then column k is cleared from both other rows. After three
    // steps M is the identity and rhs holds the solution.
    for (int c = 0; c < 3; ++c) M[k][c] /= pivot;
    rhs[k] /= pivot;
    for (int r = 0; r < 3; ++r) {
      if (r == k) continue;
      const double mult = M[r][k];
      // Multipliers of at most 1e-18 are skipped, leaving that row unchanged.
      if (std::fabs(mult) <= 1e-18) continue;
      for (int c = 0; c < 3; ++c) M[r][c] -= mult * M[k][c];
      rhs[r] -= mult * rhs[k];
    }
  }
  return true;
}

}  // namespace

std::vector<std::size_t> lookup_numeric_features(const BinnedData& b) {
  std::vector<std::size_t> out;
  for (std::size_t f = 0; f < b.n_features; ++f) {
    // Features beyond either flag vector count as not categorical, so they are numeric.
    const bool cat = f < b.is_categorical.size() && b.is_categorical[f];
    const bool lookup_cat = f < b.cll_is_categorical.size() && b.cll_is_categorical[f];
    if (!cat && !lookup_cat) out.push_back(f);
  }
  return out;
}

std::vector<std::size_t> unconstrained_features(std::span<const std::size_t> numeric,
                                                std::span<const int8_t> monotone) {
  std::vector<std::size_t> out;
  for (const std::size_t f : numeric) {
    // Features without a monotone entry count as unconstrained.
    if (f >= monotone.size() || monotone[f] == 0) out.push_back(f);
  }
  return out;
}

void coarse_numeric_stage(const LookupArgs& a, std::span<const std::size_t> numeric,
                          RunningBest& best, NumericMoments& moments) {
  // The moments are gathered here in the same row walk as the cells, so the ramp stages can reuse
  // them.
  moments.assign(numeric.size(), RampMoments{});
  const std::size_t n = a.rows.size();
  // q is n / 8 clamped to 2..4: 10 rows give 2, 24 give 3 and 100 give 4.
  const std::size_t q = std::min<std::size_t>(std::max<std::size_t>(n / 8, 2), 4);
  LookupCellShape shape;
  shape.is_numeric = true;
  shape.n_coarse_bins = q;
  shape.n_cells = q;
  const double parent = a.G * a.G / (a.H + a.lambda);
  std::optional<LookupStats> stage;
  std::vector<double> gs, hs;
  for (std::size_t k = 0; k < numeric.size(); ++k) {
    const std::size_t f = numeric[k];
    const CodeColumn codes = bin_codes(a.binned, f);
    const CodeScale scale = code_scale_table(a.binned, f);
    gs.assign(q, 0.0);
    hs.assign(q, 0.0);
    for (std::size_t ri = 0; ri < a.rows.size(); ++ri) {
      const uint32_t r = a.rows[ri];
      const uint16_t c = codes[r];
      if (c == kMissingCode) continue;
      add_moment(a, moments[k], ri, c, scale);
      const uint64_t cell = lookup_cell(shape, c, 0, 0);
      gs[cell] += a.node_grad[ri];
      hs[cell] += a.node_hess[ri];
    }
    const CountedCells counted = counted_cells(gs, hs, a.lambda, a.min_hess);
    if (counted.count < 2) continue;
    const double gain =
        0.5 * (counted.sum - parent) -
        1.25 * a.penalty * std::sqrt(static_cast<double>(counted.count));
    // As in choose_lookup_feature, the first feature must beat 0 and later ones must strictly beat
    // the stage best.
    if (!(gain > (stage ? stage->gain : 0.0))) continue;
    if (!stage) stage.emplace();
    std::swap(stage->grad_sums, gs);
    std::swap(stage->hess_sums, hs);
    stage->gain = gain;
    stage->feature = f;
    stage->n_cells = q;
    stage->n_counted = counted.count;
  }
  if (!stage) return;
  const double score =
      lookup_dof_gain(stage->gain, stage->hess_sums, a.lambda, a.smooth, a.min_hess, n, 8.0);
  if (!beats_running_best(best, score)) return;
  // The table is centred on the node value P with weight smooth, then marked as numeric with q
  // coarse bins.
  CatLookup table = lookup_category_values(*stage, a.P, a.smooth, a.lambda, a.min_hess);
  table.is_numeric = true;
  table.n_coarse_bins = q;
  LookupSearchResult r;
  r.value = LookupSearchResult::Lookup{std::move(table)};
  r.score = score;
  best = std::move(r);
}

void ramp_stage(const LookupArgs& a, std::span<const std::size_t> numeric, RunningBest& best,
                NumericMoments& moments) {
  const std::vector<OneRamp> ramps = one_feature_ramps(a, numeric, moments);
  if (ramps.empty()) return;
  LookupSearchResult::Ramp stage;
  double stage_gain = 0.0;
  // The stage starts from the best one-feature ramp. The strict comparison keeps the earlier
  // feature on ties.
  for (const OneRamp& r : ramps) {
    if (!(r.gain > stage_gain)) continue;
    stage_gain = r.gain;
    stage = {};
    stage.feature_a = static_cast<uint32_t>(r.feature);
    stage.slope_a = r.slope;
    stage.n_terms = 1;
    stage.intercept = r.intercept;
  }
  const std::vector<ScoredFeature> top = top_ramp_features(ramps);
  const double Hp = std::max(a.H, 1e-12);
  const double lp = std::max(a.lambda, 1e-12);
  const double n = static_cast<double>(a.rows.size());
  // Pairs are taken among at most four features, so at most 6 pairs are fitted.
  for (std::size_t i = 0; i < top.size(); ++i) {
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      const std::size_t fa = top[i].feature, fb = top[j].feature;
      const double ma = code_scale(a.binned, fa), mb = code_scale(a.binned, fb);
      const CodeColumn ca = bin_codes(a.binned, fa);
      const CodeColumn cb = bin_codes(a.binned, fb);
      double shaa = 0, shbb = 0, shab = 0, sha = 0, shb = 0, sga = 0, sgb = 0;
      for (std::size_t ri = 0; ri < a.rows.size(); ++ri) {
        const uint32_t r = a.rows[ri];
        // Here a missing code counts as x = 0, while the one-feature moments leave such rows out.
        const double xa = ca[r] == kMissingCode ? 0.0 : static_cast<double>(ca[r]) / ma;
        const double xb = cb[r] == kMissingCode ? 0.0 : static_cast<double>(cb[r]) / mb;
        const double h = a.node_hess[ri], g = a.node_grad[ri];
        shaa += h * (xa * xa);
        shbb += h * (xb * xb);
        shab += h * xa * xb;
        sha += h * xa;
        shb += h * xb;
        sga += g * xa;
        sgb += g * xb;
      }
      // lp is added to the diagonal of the centred 2 by 2 system. Cramer's rule then solves [saa
      // sab; sab sbb] (ba, bb) = -(sag, sbg).
      const double saa = shaa - sha * sha / Hp + lp;
      const double sbb = shbb - shb * shb / Hp + lp;
      const double sab = shab - sha * shb / Hp;
      const double det = saa * sbb - sab * sab;
      if (!(saa > 1e-12) || !(sbb > 1e-12) || !(det > 1e-12)) continue;
      const double sag = sga - a.G * sha / Hp;
      const double sbg = sgb - a.G * shb / Hp;
      const double ba = (sab * sbg - sag * sbb) / det;
      const double bb = (sab * sag - sbg * saa) / det;
      // The gain is 0.5 of beta dotted with the negated centred gradient moments, shrunk by n / (n
      // + 16). It must also beat the best one-feature ramp.
      double gain = -0.5 * (sag * ba + sbg * bb);
      if (gain > 0.0 && std::isfinite(gain)) gain = gain * n / (n + 16.0);
      if (!(gain > 0.0) || !std::isfinite(gain) || !(gain > stage_gain)) continue;
      stage_gain = gain;
      stage.feature_a = static_cast<uint32_t>(fa);
      stage.feature_b = static_cast<uint32_t>(fb);
      stage.slope_a = ba / ma;
      stage.slope_b = bb / mb;
      stage.n_terms = 2;
      // Like the one-feature intercept, it places the fitted plane at P at the weighted means of
      // xa and xb.
      stage.intercept = a.P - ba * sha / Hp - bb * shb / Hp;
    }
  }
  if (!beats_running_best(best, stage_gain)) return;
  LookupSearchResult r;
  r.value = stage;
  r.score = stage_gain;
  best = std::move(r);
}

void leaf_pair_stage(const LookupArgs& a, std::span<const std::size_t> numeric, RunningBest& best,
                     NumericMoments& moments) {
  // The one-feature ramps are refitted, reusing the moments already gathered.
  const std::vector<ScoredFeature> top = top_ramp_features(one_feature_ramps(a, numeric, moments));
  if (top.size() < 2) return;
  const double Hp = std::max(a.H, 1e-12);
  const double lp = std::max(a.lambda, 1e-12);
  const double n = static_cast<double>(a.rows.size());
  std::optional<LookupSearchResult::LeafPair> stage;
  double stage_gain = 0.0;
  for (std::size_t i = 0; i < top.size(); ++i) {
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      const std::size_t fa = top[i].feature, fb = top[j].feature;
      const double ma = code_scale(a.binned, fa), mb = code_scale(a.binned, fb);
      const CodeColumn ca = bin_codes(a.binned, fa);
      const CodeColumn cb = bin_codes(a.binned, fb);
      // Moments of v = (x_a, x_b, x_a x_b): shv[i] = sum h v_i, shvv[i][j] = sum h v_i v_j,
      // sgv[i] = sum g v_i.
      double shv[3] = {0, 0, 0}, sgv[3] = {0, 0, 0}, shvv[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
      // both counts the rows where both codes are present, and lo and hi track their range of xa
      // xb. A fit needs 8 such rows and a product that varies.
      std::size_t both = 0;
      double lo = 0.0, hi = 0.0;
      for (std::size_t ri = 0; ri < a.rows.size(); ++ri) {
        const uint32_t r = a.rows[ri];
        const bool pa = ca[r] != kMissingCode, pb = cb[r] != kMissingCode;
        const double xa = pa ? static_cast<double>(ca[r]) / ma : 0.0;
        const double xb = pb ? static_cast<double>(cb[r]) / mb : 0.0;
        const double v[3] = {xa, xb, xa * xb};
        if (pa && pb) {
          lo = both == 0 ? v[2] : std::min(lo, v[2]);
          hi = both == 0 ? v[2] : std::max(hi, v[2]);
          ++both;
        }
        const double h = a.node_hess[ri], g = a.node_grad[ri];
        for (int p = 0; p < 3; ++p) {
          shv[p] += h * v[p];
          sgv[p] += g * v[p];
          for (int q = 0; q < 3; ++q) shvv[p][q] += h * v[p] * v[q];
        }
      }
      if (both < 8 || !(lo < hi)) continue;
      double M[3][3], rhs[3];
      for (int p = 0; p < 3; ++p) {
        // M is the centred, hessian-weighted Gram matrix of (xa, xb, xa xb) with lp on the
        // diagonal, and rhs is the negated centred gradient moments.
        for (int q = 0; q < 3; ++q) M[p][q] = shvv[p][q] - shv[p] * shv[q] / Hp;
        M[p][p] += lp;
        rhs[p] = -(sgv[p] - a.G * shv[p] / Hp);
      }
      // A copy is kept because solve3 overwrites rhs with beta. The gain is 0.5 beta · rhs0,
      // shrunk by n / (n + 24).
      const double rhs0[3] = {rhs[0], rhs[1], rhs[2]};
      if (!solve3(M, rhs)) continue;
      const double* beta = rhs;
      double gain = 0.5 * (beta[0] * rhs0[0] + beta[1] * rhs0[1] + beta[2] * rhs0[2]);
      if (gain > 0.0 && std::isfinite(gain)) gain = gain * n / (n + 24.0);
      if (!(gain > 0.0) || !std::isfinite(gain) || !(gain > stage_gain)) continue;
      stage_gain = gain;
      LookupSearchResult::LeafPair lp_out;
      lp_out.feature_a = static_cast<uint32_t>(fa);
      lp_out.feature_b = static_cast<uint32_t>(fb);
      lp_out.slope_a = beta[0] / ma;
      lp_out.slope_b = beta[1] / mb;
      // The product term's slope per code pair divides by ma * mb, since xa xb = ca cb / (ma mb).
      lp_out.pair_slope = beta[2] / (ma * mb);
      lp_out.n_terms = 2;
      // The intercept puts the fitted surface at P at the weighted means of all three terms.
      lp_out.intercept =
          a.P - beta[0] * shv[0] / Hp - beta[1] * shv[1] / Hp - beta[2] * shv[2] / Hp;
      stage = lp_out;
    }
  }
  if (!stage || !beats_running_best(best, stage_gain)) return;
  LookupSearchResult r;
  r.value = *stage;
  r.score = stage_gain;
  best = std::move(r);
}

}  // namespace varnolt
