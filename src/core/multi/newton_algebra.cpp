// newton_algebra.cpp: dense K-class Newton algebra of the multi-output trees.
#include "multi/newton_algebra.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

namespace {

// Factorises the lower triangle of A (row-major K x K) in place into L and solves L L' x = b in
// place of b. Returns false on a pivot not above 1e-30 (b is then undefined). Sums run in
// ascending index order; every read of A happens before the write that replaces it by L.
bool cholesky_in_place(std::size_t K, double* A, double* b) {
  // Column i of L is built per pass: the pivot from row i's earlier entries, then every entry
  // below it. Only the lower triangle is read or written.
  for (std::size_t i = 0; i < K; ++i) {
    double sq = 0.0;
    for (std::size_t j = 0; j < i; ++j) sq += A[i * K + j] * A[i * K + j];
    const double s = A[i * K + i] - sq;
    if (s <= 1e-30) return false;  // NaN continues: the callers screen the result
    const double lii = std::sqrt(s);
    A[i * K + i] = lii;
    for (std::size_t j = i + 1; j < K; ++j) {
      double dot = 0.0;
      for (std::size_t m = 0; m < i; ++m) dot += A[j * K + m] * A[i * K + m];
      A[j * K + i] = (A[j * K + i] - dot) / lii;
    }
  }
  // Forward substitution solves L y = b, overwriting b with y.
  for (std::size_t j = 0; j < K; ++j) {
    double dot = 0.0;
    for (std::size_t m = 0; m < j; ++m) dot += A[j * K + m] * b[m];
    b[j] = (b[j] - dot) / A[j * K + j];
  }
  // Back substitution solves L' x = y, reading row m of L' as column m of L; m-- > 0 runs m from K
  // - 1 down to 0 without unsigned wrap. Example: K = 1, A = [4], b = [2] gives L = 2, y = 1, x =
  // 0.5.
  for (std::size_t m = K; m-- > 0;) {
    double dot = 0.0;
    for (std::size_t l = m + 1; l < K; ++l) dot += A[l * K + m] * b[l];
    b[m] = (b[m] - dot) / A[m * K + m];
  }
  return true;
}

// The softmax hessian diag(P) - Q of a row set is singular (its rows sum to zero), so without a
// ridge the last pivot of the gain term is rounding noise that decides whether the term is kept
// or zeroed. Below 1e-6 (the coupled leaf solve's floor) the gain terms take 1e-6.
double gain_ridge(double lambda) { return lambda < 1e-6 ? 1e-6 : lambda; }

// A = diag(d) + lambda I - Q into out (K x K).
void write_system(std::size_t K, std::span<const double> d, std::span<const double> Q,
                  double lambda, double* out) {
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = 0; j < K; ++j) {
      // Only Q's diagonal enters the diagonal entries; its off-diagonal entries enter negated.
      out[i * K + j] = i == j ? (d[i] + lambda) - Q[i * K + i] : -Q[i * K + j];
    }
  }
}

// Centres v in place and returns its Euclidean norm.
double centre(std::vector<double>& v) {
  // After centring, the components sum to zero.
  double mean = 0.0;
  for (const double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double sq = 0.0;
  for (double& x : v) {
    x -= mean;
    sq += x * x;
  }
  return std::sqrt(sq);
}

}  // namespace

void check_multi_output_data(const MultiOutputData& data, const char* who) {
  const std::string w(who);
  VARNOLT_CHECK(data.K >= 1, w + ": no classes");
  // The arrays may be longer than K x n; only the first K x n values are read.
  VARNOLT_CHECK(data.n == data.binned.n_rows, w + ": row count differs from the binned matrix");
  VARNOLT_CHECK(data.grad.size() >= data.K * data.n && data.hess.size() >= data.K * data.n,
                w + ": gradients or hessians shorter than K x n");
}

std::vector<double> cholesky_solve(std::size_t K, std::span<const double> A,
                                   std::span<const double> b) {
  VARNOLT_CHECK(A.size() >= K * K && b.size() >= K, "cholesky_solve: short arguments");
  // Only the first K x K and K values are copied, so the caller's arrays are left untouched; a
  // failed factorisation yields a zero vector, not an error.
  std::vector<double> L(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(K * K));
  std::vector<double> x(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(K));
  if (!cholesky_in_place(K, L.data(), x.data())) x.assign(K, 0.0);
  return x;
}

double newton_gain_term(std::span<const double> g, std::span<const double> d,
                        std::span<const double> Q, double lambda, std::span<double> scratch_A,
                        std::span<double> scratch_b) {
  // Returns g' A^-1 g for A = diag(d) + ridge I - Q, or 0 on short spans, a failed factorisation,
  // or a non-finite or non-positive result. Example: K = 1, g = 2, d = 3, Q = 1, lambda = 1: A =
  // 3, x = 2/3, gain 4/3.
  const std::size_t K = g.size();
  if (K == 0 || d.size() < K || Q.size() < K * K || scratch_A.size() < K * K ||
      scratch_b.size() < K) {
    return 0.0;
  }
  // scratch_b starts as g and ends as A^-1 g; g stays intact for the dot product.
  for (std::size_t k = 0; k < K; ++k) scratch_b[k] = g[k];
  write_system(K, d, Q, gain_ridge(lambda), scratch_A.data());
  if (!cholesky_in_place(K, scratch_A.data(), scratch_b.data())) return 0.0;
  double q = 0.0;
  for (std::size_t k = 0; k < K; ++k) q += g[k] * scratch_b[k];
  return (std::isfinite(q) && q > 0.0) ? q : 0.0;
}

NewtonGainBatch::NewtonGainBatch(std::size_t K)
    : K_(K), g_(K * kGainLanes, 0.0), x_(K * kGainLanes, 0.0), a_(K * K * kGainLanes, 0.0) {}

void NewtonGainBatch::push(const double* g, const double* d, const double* Q, double lambda) {
  // At most kGainLanes pushes fit between two solves.
  VARNOLT_CHECK(used_ < kGainLanes, "NewtonGainBatch::push: no free lane");
  const std::size_t K = K_, lane = used_++;
  // Same ridge and system as newton_gain_term, so each lane's result matches the single solve.
  const double ridge = gain_ridge(lambda);
  for (std::size_t k = 0; k < K; ++k) g_[k * kGainLanes + lane] = g[k];
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = 0; j < K; ++j) {
      a_[(i * K + j) * kGainLanes + lane] = i == j ? (d[i] + ridge) - Q[i * K + i] : -Q[i * K + j];
    }
  }
}

// cholesky_in_place and the gain's dot product, each step over every lane. Lanes past size() hold
// earlier or zero systems: they are solved and never read.
void NewtonGainBatch::solve(double* out) {
  constexpr std::size_t W = kGainLanes;
  const std::size_t K = K_;
  double* A = a_.data();
  double* x = x_.data();
  const auto at = [&](std::size_t i, std::size_t j) { return A + (i * K + j) * W; };
  std::copy(g_.begin(), g_.end(), x_.begin());
  // A failed pivot does not stop the lane: its square root goes on to NaN, and the lane is zeroed
  // only when results are written.
  bool ok[W];
  for (std::size_t l = 0; l < W; ++l) ok[l] = true;
  for (std::size_t i = 0; i < K; ++i) {
    double sq[W] = {};
    for (std::size_t j = 0; j < i; ++j) {
      const double* r = at(i, j);
      for (std::size_t l = 0; l < W; ++l) sq[l] += r[l] * r[l];
    }
    double* lii = at(i, i);
    for (std::size_t l = 0; l < W; ++l) {
      const double s = lii[l] - sq[l];
      if (s <= 1e-30) ok[l] = false;  // NaN continues, as in the single solve
      lii[l] = std::sqrt(s);
    }
    for (std::size_t j = i + 1; j < K; ++j) {
      double dot[W] = {};
      for (std::size_t m = 0; m < i; ++m) {
        const double* u = at(j, m);
        const double* v = at(i, m);
        for (std::size_t l = 0; l < W; ++l) dot[l] += u[l] * v[l];
      }
      double* lji = at(j, i);
      for (std::size_t l = 0; l < W; ++l) lji[l] = (lji[l] - dot[l]) / lii[l];
    }
  }
  for (std::size_t j = 0; j < K; ++j) {
    double dot[W] = {};
    for (std::size_t m = 0; m < j; ++m) {
      const double* u = at(j, m);
      for (std::size_t l = 0; l < W; ++l) dot[l] += u[l] * x[m * W + l];
    }
    const double* ljj = at(j, j);
    for (std::size_t l = 0; l < W; ++l) x[j * W + l] = (x[j * W + l] - dot[l]) / ljj[l];
  }
  for (std::size_t m = K; m-- > 0;) {
    double dot[W] = {};
    for (std::size_t r = m + 1; r < K; ++r) {
      const double* u = at(r, m);
      for (std::size_t l = 0; l < W; ++l) dot[l] += u[l] * x[r * W + l];
    }
    const double* lmm = at(m, m);
    for (std::size_t l = 0; l < W; ++l) x[m * W + l] = (x[m * W + l] - dot[l]) / lmm[l];
  }
  // out must hold size() entries; only the pushed lanes are written.
  for (std::size_t l = 0; l < used_; ++l) {
    double q = 0.0;
    for (std::size_t k = 0; k < K; ++k) q += g_[k * W + l] * x[k * W + l];
    out[l] = ok[l] && std::isfinite(q) && q > 0.0 ? q : 0.0;
  }
  // Resetting the count lets the next batch start at lane 0.
  used_ = 0;
}

// Solves A x = -g with plain lambda, not the gain ridge, then centres x and scales it to unit
// length.
std::vector<double> newton_direction(std::span<const double> g, std::span<const double> d,
                                     std::span<const double> Q, double lambda) {
  const std::size_t K = g.size();
  // Single-class input or short spans fall back to the diagonal direction.
  if (K <= 1 || d.size() < K || Q.size() < K * K) return diagonal_direction(g, d, lambda);
  std::vector<double> A(K * K);
  write_system(K, d, Q, lambda, A.data());
  std::vector<double> x(K);
  for (std::size_t k = 0; k < K; ++k) x[k] = -g[k];
  if (!cholesky_in_place(K, A.data(), x.data())) return diagonal_direction(g, d, lambda);
  const double norm = centre(x);
  // The negated test also sends a NaN norm to the diagonal fallback.
  if (!(norm > 1e-12)) return diagonal_direction(g, d, lambda);
  for (double& v : x) v /= norm;
  return x;
}

std::vector<double> diagonal_direction(std::span<const double> g, std::span<const double> h,
                                       double lambda) {
  const std::size_t K = g.size();
  if (K == 0) return {};
  // One class has the sole direction {1}.
  if (K == 1) return {1.0};
  VARNOLT_CHECK(h.size() >= K, "diagonal_direction: fewer hessian sums than classes");
  std::vector<double> u(K);
  for (std::size_t k = 0; k < K; ++k) u[k] = -g[k] / nan_max(h[k] + lambda, 1e-12);
  double norm = centre(u);
  // A NaN norm (non-finite gradients) is no tie between the classes: the NaN direction stands,
  // and the searches' NaN-tolerant orders and gains absorb it.
  if (norm <= 1e-12) {
    std::size_t top = 0;
    double top_abs = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < K; ++k) {
      // >= gives ties to the later class; NaN magnitudes never win, so all-NaN gradients keep
      // class 0.
      if (std::fabs(g[k]) >= top_abs) {
        top_abs = std::fabs(g[k]);
        top = k;
      }
    }
    const double rest = -1.0 / static_cast<double>(K - 1);
    double sq = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      u[k] = k == top ? 1.0 : rest;
      sq += u[k] * u[k];
    }
    norm = std::sqrt(sq);
  }
  if (norm > 1e-12) {
    for (double& v : u) v /= norm;
  }
  return u;
}

void left_class_sums(const SplitCandidate& candidate, const MultiOutputData& data,
                     std::span<const uint32_t> rows, std::span<double> out_G,
                     std::span<double> out_H) {
  const std::size_t K = data.K, n = data.n;
  VARNOLT_CHECK(out_G.size() >= K && out_H.size() >= K, "left_class_sums: short outputs");
  // Outputs are zeroed first, so they hold sums over these rows only.
  for (std::size_t k = 0; k < K; ++k) out_G[k] = out_H[k] = 0.0;
  for (const uint32_t r : rows) {
    if (!candidate_goes_left(candidate, data.binned, r)) continue;
    for (std::size_t k = 0; k < K; ++k) {
      out_G[k] += data.grad[k * n + r];
      out_H[k] += data.hess[k * n + r];
    }
  }
}

double honest_split_gain_multi_output(const SplitCandidate& candidate, const MultiOutputData& data,
                                      std::span<const uint32_t> fit_rows,
                                      std::span<const uint32_t> score_rows,
                                      std::span<const double> G_fit, std::span<const double> H_fit,
                                      std::span<const double> G_score,
                                      std::span<const double> H_score, double lambda,
                                      double min_hessian) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // Leaf values are fitted on fit_rows, then scored on score_rows by the second-order loss 0.5 h
  // v^2 + g v per class, summed over classes.
  const std::size_t K = data.K;
  VARNOLT_CHECK(
      G_fit.size() >= K && H_fit.size() >= K && G_score.size() >= K && H_score.size() >= K,
      "honest_split_gain_multi_output: short node sums");
  std::vector<double> GL(K), HL(K), t(K), l(K), r(K);
  left_class_sums(candidate, data, fit_rows, GL, HL);
  double sl = 0.0, sr = 0.0;
  bool finite = true;
  for (std::size_t k = 0; k < K; ++k) {
    const double GR = G_fit[k] - GL[k], HR = H_fit[k] - HL[k];
    // Example: K = 1, lambda = 1, fit sums G = -4, H = 3, GL = -3, HL = 1: t = 1, l = 1.5, r =
    // 1/3.
    t[k] = -G_fit[k] / (lambda + H_fit[k]);
    l[k] = -GL[k] / (HL[k] + lambda);
    r[k] = -GR / (HR + lambda);
    sl += HL[k];
    sr += HR;
    finite = finite && std::isfinite(t[k]) && std::isfinite(l[k]) && std::isfinite(r[k]);
  }
  // A child whose summed fit hessian falls below min_hessian, or any non-finite fitted value,
  // rules the candidate out with -inf.
  if (min_hessian > sl || min_hessian > sr || !finite) return kNone;
  // GL and HL are reused: from here on they hold the score rows' left sums.
  left_class_sums(candidate, data, score_rows, GL, HL);
  const auto loss = [&](const std::vector<double>& v, std::size_t k, double g, double h) {
    return 0.5 * h * (v[k] * v[k]) + g * v[k];
  };
  double parent = 0.0, left = 0.0, right = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    parent += loss(t, k, G_score[k], H_score[k]);
    left += loss(l, k, GL[k], HL[k]);
    right += loss(r, k, G_score[k] - GL[k], H_score[k] - HL[k]);
  }
  // Not clamped: negative when the children's values score worse than the parent's on the score
  // rows.
  return parent - (left + right);
}

}  // namespace varnolt
