// dense_solver.cpp: Cholesky up to 64 unknowns, short preconditioned conjugate gradients above.
#include "leaf/dense_solver.hpp"

#include <cmath>

#include "platform/numeric.hpp"

namespace varnolt {

namespace {

constexpr std::size_t kDirectMaxUnknowns = 64;
constexpr int kMaxCgSteps = 12;
constexpr double kTiny = 1e-30;

bool all_finite(std::span<const double> v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// Every sum starts at 0 and adds in ascending index order, so results are reproducible.
bool solve_cholesky(std::size_t n, std::span<const double> a, std::span<const double> b,
                    std::vector<double>& l, std::vector<double>& y, std::vector<double>& x) {
  l.assign(n * n, 0.0);
  y.assign(n, 0.0);
  x.assign(n, 0.0);
  // A NaN right-hand side would run through the substitutions and come out as a NaN solution
  // reported as success; reject it like the iterative path does.
  if (!all_finite(b, n)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // Each sum is formed on its own, in ascending index order, and only then subtracted.
    double sq = 0.0;
    for (std::size_t k = 0; k < i; ++k) sq += l[i * n + k] * l[i * n + k];
    const double d = a[i * n + i] - sq;
    // Written as !(d > tiny) so that a NaN pivot is rejected too.
    if (!(d > kTiny)) return false;
    const double lii = std::sqrt(d);
    l[i * n + i] = lii;
    for (std::size_t j = i + 1; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < i; ++k) s += l[j * n + k] * l[i * n + k];
      l[j * n + i] = (a[j * n + i] - s) / lii;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < i; ++k) s += l[i * n + k] * y[k];
    y[i] = (b[i] - s) / l[i * n + i];
  }
  for (std::size_t ii = n; ii-- > 0;) {
    double s = 0.0;
    for (std::size_t k = ii + 1; k < n; ++k) s += l[k * n + ii] * x[k];
    x[ii] = (y[ii] - s) / l[ii * n + ii];
  }
  return true;
}

// Jacobi weight of row i: |A_ii| raised to 1e-18; a NaN diagonal counts as 1e-18.
inline double jacobi(std::span<const double> a, std::size_t n, std::size_t i) {
  return nan_max(std::fabs(a[i * n + i]), 1e-18);
}

bool solve_cg(std::size_t n, std::span<const double> a, std::span<const double> b,
              std::vector<double>& work, std::vector<double>& r, std::vector<double>& x) {
  work.resize(3 * n);
  r.resize(n);
  x.assign(n, 0.0);
  double* p = work.data();
  double* z = p + n;
  double* q = z + n;

  double bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i])) return false;
    r[i] = b[i];
    z[i] = b[i] / jacobi(a, n, i);
    p[i] = z[i];
    q[i] = 0.0;
    bb += b[i] * b[i];
  }
  double rho = 0.0;
  for (std::size_t i = 0; i < n; ++i) rho += r[i] * z[i];
  if (!std::isfinite(rho)) return false;
  if (std::fabs(rho) <= kTiny || bb <= kTiny) return true;
  const double tol = 1e-16 * std::fmax(bb, 1.0);

  for (int it = 0; it < kMaxCgSteps; ++it) {
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      const double* row = a.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) s += row[j] * p[j];
      q[i] = s;
    }
    double pi = 0.0;
    for (std::size_t i = 0; i < n; ++i) pi += p[i] * q[i];
    if (!(pi > kTiny) || !std::isfinite(pi)) return false;
    const double alpha = rho / pi;
    double rr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      rr += r[i] * r[i];
    }
    if (!std::isfinite(rr)) return false;
    if (rr <= tol) return true;
    for (std::size_t i = 0; i < n; ++i) z[i] = r[i] / jacobi(a, n, i);
    double rho_next = 0.0;
    for (std::size_t i = 0; i < n; ++i) rho_next += r[i] * z[i];
    if (!std::isfinite(rho_next)) return false;
    const double beta = rho_next / std::fmax(rho, kTiny);
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rho = rho_next;
  }
  return true;
}

}  // namespace

bool solve_spd(std::size_t n, std::span<const double> a, std::span<const double> b,
               std::vector<double>& factor, std::vector<double>& step, std::vector<double>& x) {
  if (n == 0) return false;
  // n*n overflowing size_t cannot fit in memory anyway; treat it as a short slice.
  if (n > (static_cast<std::size_t>(-1) / n) || a.size() < n * n || b.size() < n) return false;
  if (n <= kDirectMaxUnknowns) return solve_cholesky(n, a, b, factor, step, x);
  return solve_cg(n, a, b, factor, step, x);
}

std::vector<double> solve_spd_checked(std::size_t n, std::span<const double> a,
                                      std::span<const double> b) {
  std::vector<double> x(n, 0.0);
  if (n == 0) return x;
  std::vector<double> factor;
  std::vector<double> step;
  if (solve_spd(n, a, b, factor, step, x)) return x;
  return std::vector<double>(n, 0.0);
}

}  // namespace varnolt
