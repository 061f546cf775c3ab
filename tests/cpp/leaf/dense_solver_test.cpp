// dense_solver_test.cpp: the Cholesky and conjugate-gradient paths of the SPD solver.
#include "leaf/dense_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.hpp"

namespace varnolt {
namespace {

// A = M M^T + n I with M uniform in [-1, 1): symmetric positive definite, condition number modest.
std::vector<double> random_spd(Rng& rng, std::size_t n) {
  // M is drawn uniform in [-1, 1), and each a[i][j] is the dot product of rows i and j of M, which
  // is (M M^T)[i][j]. Adding n to the diagonal keeps A positive definite; for example n = 1 and m
  // = 0.5 give a = 0.25 + 1 = 1.25.
  std::vector<double> m(n * n);
  for (double& v : m) v = 2.0 * rng.gen_float() - 1.0;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += m[i * n + k] * m[j * n + k];
      a[i * n + j] = s + (i == j ? static_cast<double>(n) : 0.0);
    }
  }
  return a;
}

std::vector<double> random_vector(Rng& rng, std::size_t n) {
  std::vector<double> b(n);
  for (double& v : b) v = 2.0 * rng.gen_float() - 1.0;
  return b;
}

// Returns the Euclidean norm of A x - b. Each row's sum starts at -b[i] and then adds the row's
// dot product with x; for example a = {4}, b = {2}, x = {0.5} gives -2 + 2 = 0.
double residual_norm(std::size_t n, const std::vector<double>& a, const std::vector<double>& b,
                     const std::vector<double>& x) {
  double rr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = -b[i];
    for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * x[j];
    rr += s * s;
  }
  return std::sqrt(rr);
}

// The same three buffers are reused for sizes 1 through 64, so solve_spd must resize them itself.
// A factor of n*n values marks the direct path, and the checked wrapper must return exactly the
// same solution.
TEST(SolveSpd, CholeskySolvesRandomSystemsOfEverySizeUpTo64) {
  Rng rng(42);
  std::vector<double> factor, step, x;
  for (std::size_t n = 1; n <= 64; ++n) {
    const auto a = random_spd(rng, n);
    const auto b = random_vector(rng, n);
    ASSERT_TRUE(solve_spd(n, a, b, factor, step, x)) << "n=" << n;
    ASSERT_EQ(x.size(), n);
    EXPECT_EQ(factor.size(), n * n);
    EXPECT_LT(residual_norm(n, a, b, x), 1e-10) << "n=" << n;
    EXPECT_EQ(solve_spd_checked(n, a, b), x) << "n=" << n;
  }
}

// Overwrites every entry above the diagonal with large, non-symmetric values. An identical result
// shows that only entries with j <= i are read.
TEST(SolveSpd, CholeskyReadsOnlyTheLowerTriangle) {
  Rng rng(7);
  const std::size_t n = 9;
  auto a = random_spd(rng, n);
  const auto b = random_vector(rng, n);
  const auto x0 = solve_spd_checked(n, a, b);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) a[i * n + j] = 1e6 * (1.0 + i + j);
  }
  EXPECT_EQ(solve_spd_checked(n, a, b), x0);
}

// A 1x1 system solves to b / a. A pivot of 1e-31 is rejected, and the checked wrapper then returns
// zeros.
TEST(SolveSpd, OneByOneAndTinyPivot) {
  std::vector<double> a{4.0}, b{2.0};
  EXPECT_EQ(solve_spd_checked(1, a, b), std::vector<double>{0.5});
  a[0] = 1e-31;
  std::vector<double> factor, step, x;
  EXPECT_FALSE(solve_spd(1, a, b, factor, step, x));
  EXPECT_EQ(solve_spd_checked(1, a, b), std::vector<double>{0.0});
}

// The buffers start as {9.0} so that any write is visible. n = 0, a matrix shorter than n*n and a
// right-hand side shorter than n all fail and leave the buffers unchanged.
TEST(SolveSpd, EmptyAndShortInputsFailWithoutTouchingBuffers) {
  std::vector<double> factor{9.0}, step{9.0}, x{9.0};
  std::vector<double> a(3, 1.0), b(2, 1.0);
  EXPECT_FALSE(solve_spd(0, a, b, factor, step, x));
  EXPECT_TRUE(solve_spd_checked(0, a, b).empty());
  EXPECT_FALSE(solve_spd(2, a, b, factor, step, x));  // 2x2 needs 4 matrix values
  std::vector<double> a4{2.0, 0.0, 0.0, 2.0}, b1{1.0};
  EXPECT_FALSE(solve_spd(2, a4, b1, factor, step, x));
  EXPECT_EQ(factor, std::vector<double>{9.0});
  EXPECT_EQ(step, std::vector<double>{9.0});
  EXPECT_EQ(x, std::vector<double>{9.0});
  EXPECT_EQ(solve_spd_checked(2, a4, b1), std::vector<double>(2, 0.0));
}

// Cases the direct path must reject rather than report as solved.
struct BadSystem {
  const char* name;
  std::vector<double> a;
  std::vector<double> b;
};

class SolveSpdRejects : public ::testing::TestWithParam<BadSystem> {};

TEST_P(SolveSpdRejects, ReportsFailureAndCheckedGivesZeros) {
  const BadSystem& s = GetParam();
  const std::size_t n = s.b.size();
  std::vector<double> factor, step, x;
  // n comes from the right-hand side, so each case's matrix must hold n*n values.
  EXPECT_FALSE(solve_spd(n, s.a, s.b, factor, step, x));
  EXPECT_EQ(solve_spd_checked(n, s.a, s.b), std::vector<double>(n, 0.0));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The singular case has rows that are multiples of one another. The NaN below the diagonal sits in
// the lower triangle, which is the part that is read. The name generator turns each case's name
// field into the test name.
INSTANTIATE_TEST_SUITE_P(
    Direct, SolveSpdRejects,
    ::testing::Values(
        BadSystem{"singular", {1, 2, 3, 2, 4, 6, 3, 6, 9}, {1, 1, 1}},
        BadSystem{"indefinite", {1, 0, 0, -1}, {1, 1}},
        BadSystem{"zero", {0, 0, 0, 0}, {1, 1}},
        BadSystem{"nan_diagonal", {kNaN, 0, 0, 1}, {1, 1}},
        BadSystem{"nan_below_diagonal", {2, 0, kNaN, 2}, {1, 1}},
        BadSystem{"nan_rhs", {2, 0, 0, 2}, {1, kNaN}}),
    [](const ::testing::TestParamInfo<BadSystem>& p) { return std::string(p.param.name); });

// At n = 64 the factor holds 64*64 values, which is the direct path. At n = 65 the factor holds 3n
// values, which is the iterative path.
TEST(SolveSpd, SixtyFourIsDirectSixtyFiveIsIterative) {
  Rng rng(3);
  std::vector<double> factor, step, x;
  auto a64 = random_spd(rng, 64);
  auto b64 = random_vector(rng, 64);
  ASSERT_TRUE(solve_spd(64, a64, b64, factor, step, x));
  EXPECT_EQ(factor.size(), 64u * 64u);
  // Well conditioned (diagonally dominant): CG reaches the tolerance well within 12 steps.
  const std::size_t n = 65;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // The diagonal is 4 + 0.01 i and the off-diagonal entries are -0.5 on each side. Each row's
    // off-diagonal magnitude is at most 1, below the diagonal of at least 4.
    a[i * n + i] = 4.0 + 0.01 * static_cast<double>(i);
    if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = -0.5;
  }
  const auto b = random_vector(rng, n);
  ASSERT_TRUE(solve_spd(n, a, b, factor, step, x));
  EXPECT_EQ(factor.size(), 3 * n);
  EXPECT_LT(residual_norm(n, a, b, x), 1e-7);
}

// With the identity and a zero right-hand side the solve succeeds, and x is resized from {5.0} to
// n zeros. A NaN or infinity in b makes the iterative path fail.
TEST(SolveSpd, IterativeZeroRhsAndNonFiniteRhs) {
  const std::size_t n = 70;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = 1.0;
  std::vector<double> b(n, 0.0);
  std::vector<double> factor, step, x{5.0};
  ASSERT_TRUE(solve_spd(n, a, b, factor, step, x));
  EXPECT_EQ(x, std::vector<double>(n, 0.0));
  b[10] = kNaN;
  EXPECT_FALSE(solve_spd(n, a, b, factor, step, x));
  b[10] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(solve_spd(n, a, b, factor, step, x));
  EXPECT_EQ(solve_spd_checked(n, a, b), std::vector<double>(n, 0.0));
}

// With -I, every direction has p^T A p < 0, so the iterative path must fail, and the checked
// wrapper returns zeros.
TEST(SolveSpd, IterativeRejectsNonPositiveCurvature) {
  const std::size_t n = 66;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = -1.0;
  std::vector<double> b(n, 1.0);
  EXPECT_EQ(solve_spd_checked(n, a, b), std::vector<double>(n, 0.0));
}

// Textbook Jacobi-preconditioned conjugate gradients for exactly `steps` steps.
std::vector<double> plain_pcg(std::size_t n, const std::vector<double>& a,
                              const std::vector<double>& b, int steps) {
  // x starts at 0 with r = b and z = r divided by diag(A). Each step moves along p by alpha = rz /
  // pq and then sets p = z + (rz_next / rz) p. There is no tolerance check, so exactly `steps`
  // steps run.
  std::vector<double> x(n, 0.0), r = b, z(n), p(n), q(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = r[i] / a[i * n + i];
  p = z;
  double rz = 0.0;
  for (std::size_t i = 0; i < n; ++i) rz += r[i] * z[i];
  for (int s = 0; s < steps; ++s) {
    for (std::size_t i = 0; i < n; ++i) {
      q[i] = 0.0;
      for (std::size_t j = 0; j < n; ++j) q[i] += a[i * n + j] * p[j];
    }
    double pq = 0.0;
    for (std::size_t i = 0; i < n; ++i) pq += p[i] * q[i];
    const double alpha = rz / pq;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      z[i] = r[i] / a[i * n + i];
    }
    double rz_next = 0.0;
    for (std::size_t i = 0; i < n; ++i) rz_next += r[i] * z[i];
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + rz_next / rz * p[i];
    rz = rz_next;
  }
  return x;
}

// Iterates over u's length, so v must be at least as long as u.
double max_abs_diff(const std::vector<double>& u, const std::vector<double>& v) {
  double d = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) d = std::fmax(d, std::fabs(u[i] - v[i]));
  return d;
}

// solve_spd must match the 12-step reference to 1e-10 and differ from the 11- and 13-step
// references by more than 1e-6. The ASSERT on the residual guarantees that the system has not
// converged, so the step count shows in the result.
TEST(SolveSpd, IterativeStopsAfterTwelveStepsWithTheTwelfthIterate) {
  // D^1/2 L D^1/2 with L the 1-D Laplacian (condition ~ n^2) and a random positive diagonal D:
  // 12 steps are far from enough, and the Jacobi weights differ from row to row.
  const std::size_t n = 80;
  Rng rng(11);
  std::vector<double> d(n);
  // Each d is in [0.5, 2.5). The diagonal is 2 d_i and the off-diagonal entries are -sqrt(d_i
  // d_{i+1}), which is D^1/2 L D^1/2 for the Laplacian L = tridiag(-1, 2, -1).
  for (double& e : d) e = 0.5 + 2.0 * rng.gen_float();
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] = 2.0 * d[i];
    if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = -std::sqrt(d[i] * d[i + 1]);
  }
  const auto b = random_vector(rng, n);
  std::vector<double> factor, step, x;
  ASSERT_TRUE(solve_spd(n, a, b, factor, step, x));
  const auto x12 = plain_pcg(n, a, b, 12);
  ASSERT_GT(residual_norm(n, a, b, x12), 1e-3) << "system converged; test too easy";
  EXPECT_LT(max_abs_diff(x, x12), 1e-10);
  EXPECT_GT(max_abs_diff(x, plain_pcg(n, a, b, 11)), 1e-6);
  EXPECT_GT(max_abs_diff(x, plain_pcg(n, a, b, 13)), 1e-6);
}

// Every sum of the direct path starts at 0 and adds its terms in ascending index order before it
// is subtracted: the solution must match that reference to the last bit.
std::vector<double> reference_cholesky(std::size_t n, const std::vector<double>& a,
                                       const std::vector<double>& b) {
  // Builds a lower-triangular L by columns from the lower triangle of a. It then solves L y = b
  // forward and L^T x = y backward; l[k*n+i] reads column i of L as row i of L^T.
  std::vector<double> l(n * n, 0.0), y(n, 0.0), x(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < i; ++k) s += l[i * n + k] * l[i * n + k];
    l[i * n + i] = std::sqrt(a[i * n + i] - s);
    for (std::size_t j = i + 1; j < n; ++j) {
      double t = 0.0;
      for (std::size_t k = 0; k < i; ++k) t += l[j * n + k] * l[i * n + k];
      l[j * n + i] = (a[j * n + i] - t) / l[i * n + i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < i; ++k) s += l[i * n + k] * y[k];
    y[i] = (b[i] - s) / l[i * n + i];
  }
  // `i-- > 0` visits n-1 down to 0 without wrapping the unsigned index below zero.
  for (std::size_t i = n; i-- > 0;) {
    double s = 0.0;
    for (std::size_t k = i + 1; k < n; ++k) s += l[k * n + i] * x[k];
    x[i] = (y[i] - s) / l[i * n + i];
  }
  return x;
}

// Runs 120 trials with n cycling through 2..16. The comparison is exact equality, so any change in
// summation order fails the test.
TEST(SolveSpd, CholeskySumsBeforeSubtractingToTheLastBit) {
  Rng rng(29);
  for (int trial = 0; trial < 120; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(trial % 15);
    const std::vector<double> a = random_spd(rng, n);
    const std::vector<double> b = random_vector(rng, n);
    EXPECT_EQ(solve_spd_checked(n, a, b), reference_cholesky(n, a, b)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace varnolt
