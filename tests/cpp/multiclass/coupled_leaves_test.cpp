// coupled_leaves_test.cpp: the coupled K-class node solve: node sums along each row's path, the
// regularisation, centring and the decrement cap.
#include "multiclass/coupled_leaves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data/training_binning.hpp"
#include "loop/loop_fixtures.hpp"

namespace varnolt {
namespace {

// Four rows of one feature coded 0..3; the stump sends codes 0-1 to leaf 1, 2-3 to leaf 2.
struct Fixture {
  BinnedData binned;
  DecisionTree tree = stump_tree();
  VarnoltModel model;
  Fixture() {
    binned = build_binned_data(std::vector<double>{0, 1, 2, 3}, 4, 1, 32, {}, 0);
    tree.split_bins[0] = 1;
    model.newton_decrement_cap = 100.0;  // no cap unless a test sets one
  }
};

// (H + reg I) x = -g for the K x K softmax system of the given rows' sums.
void expect_solves(const std::vector<double>& x, const std::vector<double>& hess,
                   const std::vector<double>& grad, double reg) {
  const std::size_t k = grad.size();
  ASSERT_EQ(x.size(), k);
  for (std::size_t r = 0; r < k; ++r) {
    double lhs = reg * x[r];
    for (std::size_t c = 0; c < k; ++c) lhs += hess[r * k + c] * x[c];
    EXPECT_NEAR(lhs, -grad[r], 1e-12) << "row " << r;
  }
}

// Sums of w (p - t) and w (diag(p) - p p^T) over rows with one probability vector each.
void softmax_sums(const std::vector<std::vector<double>>& p, const std::vector<std::vector<double>>& t,
                  const std::vector<double>& w, std::vector<double>& grad,
                  std::vector<double>& hess) {
  const std::size_t k = p[0].size();
  grad.assign(k, 0.0);
  hess.assign(k * k, 0.0);
  for (std::size_t r = 0; r < p.size(); ++r) {
    for (std::size_t a = 0; a < k; ++a) {
      grad[a] += w[r] * (p[r][a] - t[r][a]);
      for (std::size_t b = 0; b < k; ++b) {
        hess[a * k + b] += w[r] * ((a == b ? p[r][a] : 0.0) - p[r][a] * p[r][b]);
      }
    }
  }
}

TEST(CoupledLeaves, RegularisedSystemPerNodeWithCountsAlongThePath) {
  Fixture f;
  f.model.lambda_reg = 1.0;
  // K = 3; rows 0-1 reach leaf 1, rows 2-3 leaf 2. Row 1 listed twice.
  const std::vector<double> labels = {0, 1, 2, 2};
  const std::vector<double> probs = {0.5, 0.3, 0.2, 0.2, 0.5, 0.3, 0.1, 0.1, 0.8, 0.3, 0.3, 0.4};
  const std::vector<uint32_t> rows = {0, 1, 1, 2, 3};
  const CoupledLeafSolution s =
      solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, rows, 3, 0.0);
  EXPECT_EQ(s.node_counts, (std::vector<uint32_t>{5, 3, 2}));
  std::vector<double> grad, hess;
  // Leaf 1: row 0 once and row 1 twice; reg = 1 / sqrt(3) + 1.
  softmax_sums({{0.5, 0.3, 0.2}, {0.2, 0.5, 0.3}, {0.2, 0.5, 0.3}},
               {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}}, {1, 1, 1}, grad, hess);
  expect_solves({s.node_values.begin() + 3, s.node_values.begin() + 6}, hess, grad,
                1.0 / std::sqrt(3.0) + 1.0);
  // The root sums all five occurrences.
  softmax_sums({{0.5, 0.3, 0.2}, {0.2, 0.5, 0.3}, {0.2, 0.5, 0.3}, {0.1, 0.1, 0.8},
                {0.3, 0.3, 0.4}},
               {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}}, {1, 1, 1, 1, 1}, grad,
               hess);
  expect_solves({s.node_values.begin(), s.node_values.begin() + 3}, hess, grad,
                1.0 / std::sqrt(5.0) + 1.0);
  for (std::size_t v = 0; v < 3; ++v) {
    EXPECT_NEAR(s.node_values[v * 3] + s.node_values[v * 3 + 1] + s.node_values[v * 3 + 2], 0.0,
                1e-15);
  }
}

TEST(CoupledLeaves, FourRowsGiveRegOneAndAHalfAndSmoothedWeightedTargets) {
  // lambda 1 and four rows in the root: reg = 1/2 + 1 = 1.5. label_smooth 0.2, K = 4, class
  // weight 2 for class 3: targets 0.85 and 0.05, contributions doubled.
  Fixture f;
  f.model.lambda_reg = 1.0;
  f.model.class_weights = {1.0, 1.0, 1.0, 2.0};
  DecisionTree leaf = f.tree;
  leaf.split_features = {kLeafFeature, kLeafFeature, kLeafFeature};
  const std::vector<double> labels = {3, 3, 3, 3};
  const std::vector<double> p = {0.1, 0.2, 0.3, 0.4};
  std::vector<double> probs;
  for (int r = 0; r < 4; ++r) probs.insert(probs.end(), p.begin(), p.end());
  const std::vector<uint32_t> rows = {0, 1, 2, 3};
  const CoupledLeafSolution s =
      solve_coupled_multiclass_leaves(f.model, leaf, f.binned, labels, probs, rows, 4, 0.2);
  EXPECT_EQ(s.node_counts, (std::vector<uint32_t>{4, 0, 0}));
  std::vector<double> grad, hess;
  const std::vector<double> t = {0.05, 0.05, 0.05, 0.85};
  softmax_sums({p, p, p, p}, {t, t, t, t}, {2, 2, 2, 2}, grad, hess);
  expect_solves({s.node_values.begin(), s.node_values.begin() + 4}, hess, grad, 1.5);
  // Unreached nodes keep zeros.
  for (std::size_t i = 4; i < 12; ++i) EXPECT_EQ(s.node_values[i], 0.0);
  // lambda 0: reg is the floor, 1e-6 times the rows' mean class weight (2).
  f.model.lambda_reg = 0.0;
  const CoupledLeafSolution z =
      solve_coupled_multiclass_leaves(f.model, leaf, f.binned, labels, probs, rows, 4, 0.2);
  expect_solves({z.node_values.begin(), z.node_values.begin() + 4}, hess, grad, 2e-6);
}

TEST(CoupledLeaves, RidgeFloorFollowsTheRowsMeanWeight) {
  // Unit weights: the floor is 1e-6 itself, so unweighted solves keep their bits.
  EXPECT_EQ(coupled_ridge(0.0, 7.0, 7.0), 1e-6);
  EXPECT_EQ(coupled_ridge(0.0, 3.0, 3e9), 1e-6 * 1e9);
  EXPECT_EQ(coupled_ridge(1.0, 4.0, 4.0), 1.5);
  EXPECT_EQ(coupled_ridge(1e-9, 4.0, 4e9), 1e3);  // the floor above a small lambda term
  // A mean weight that is not finite and positive takes the unit floor.
  EXPECT_EQ(coupled_ridge(0.0, 2.0, -2.0), 1e-6);
  EXPECT_EQ(coupled_ridge(0.0, 2.0, std::nan("")), 1e-6);
  EXPECT_EQ(coupled_ridge(0.0, 0.0, 0.0), 1e-6);
}

TEST(CoupledLeaves, UniformClassWeightsChangeNoNodeValue) {
  // Only the floor regularises (lambda 0, no decrement cap, the defaults' cap): an absolute floor
  // vanished in the rounding of a hessian scaled by 1e9 (a singular system, zero values); the
  // relative one scales with it. (lambda_reg and a positive cap are absolute amounts against the
  // weighted sums, as sample weights meet them everywhere.)
  Fixture f;
  f.model.lambda_reg = 0.0;
  f.model.newton_decrement_cap = 0.0;
  const std::vector<double> labels = {0, 1, 2, 2};
  const std::vector<double> probs = {0.5, 0.3, 0.2, 0.2, 0.5, 0.3, 0.1, 0.1, 0.8, 0.3, 0.3, 0.4};
  const std::vector<uint32_t> rows = {0, 1, 1, 2, 3};
  const CoupledLeafSolution unit =
      solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, rows, 3, 0.0);
  for (const double w : {1.0, 1e7, 1e9}) {
    f.model.class_weights = {w, w, w};
    const CoupledLeafSolution s =
        solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, rows, 3, 0.0);
    for (std::size_t i = 0; i < unit.node_values.size(); ++i) {
      EXPECT_NEAR(s.node_values[i], unit.node_values[i],
                  1e-7 * std::fmax(1.0, std::fabs(unit.node_values[i])))
          << "weight " << w << ", value " << i;
    }
  }
  // Unit class weights are no weights at all, bit for bit.
  f.model.class_weights = {1.0, 1.0, 1.0};
  EXPECT_EQ(solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, rows, 3, 0.0)
                .node_values,
            unit.node_values);
}

TEST(CoupledLeaves, TwoClassesGiveExactNegatives) {
  Fixture f;
  const std::vector<double> labels = {0, 1, 1, 0};
  const std::vector<double> probs = {0.3, 0.7, 0.6, 0.4, 0.5, 0.5, 0.9, 0.1};
  const CoupledLeafSolution s = solve_coupled_multiclass_leaves(
      f.model, f.tree, f.binned, labels, probs, std::vector<uint32_t>{0, 1, 2, 3}, 2, 0.0);
  for (std::size_t v = 0; v < 3; ++v) {
    EXPECT_NE(s.node_values[2 * v], 0.0);
    EXPECT_EQ(s.node_values[2 * v], -s.node_values[2 * v + 1]) << v;
  }
}

struct CapCase {
  double cap;
  double decrement;  // -g . x after the cap: D sqrt(dec) when dec > D^2
};
class DecrementCap : public testing::TestWithParam<CapCase> {};

TEST_P(DecrementCap, ScalesALargeStepToTheCap) {
  // Gradient (-3, 3) on the identity: x = (3, -3), decrement 18 > D^2.
  const std::vector<double> grad = {-3.0, 3.0};
  const std::vector<double> x = coupled_newton_step({1, 0, 0, 1}, grad, GetParam().cap);
  EXPECT_NEAR(-(grad[0] * x[0] + grad[1] * x[1]), GetParam().decrement, 1e-12);
  EXPECT_NEAR(x[0], -x[1], 1e-15);
}
INSTANTIATE_TEST_SUITE_P(Caps, DecrementCap,
                         testing::Values(CapCase{0.0, 18.0}, CapCase{1.0, std::sqrt(18.0)},
                                         CapCase{2.0, 2.0 * std::sqrt(18.0)},
                                         CapCase{10.0, 18.0}));

// Cap 0 means no cap: a node whose rows all come four times has four times the sums and the same
// step (up to the fixed 1e-6 ridge of lambda 0). A positive cap D scales a node's step whose
// decrement is above D^2 down to exactly D^2 and leaves the others alone.
TEST(CoupledLeaves, NoCapKeepsTheStepOfRepeatedRowsAndAPositiveCapBoundsIt) {
  Fixture f;
  f.model.lambda_reg = 0.0;
  f.model.newton_decrement_cap = 0.0;
  const std::vector<double> labels = {0, 0, 1, 1};
  const std::vector<std::vector<double>> p = {
      {0.2, 0.5, 0.3}, {0.1, 0.6, 0.3}, {0.6, 0.2, 0.2}, {0.5, 0.3, 0.2}};
  std::vector<double> probs;
  for (const auto& row : p) probs.insert(probs.end(), row.begin(), row.end());
  const std::vector<uint32_t> once_rows = {0, 1, 2, 3};
  std::vector<uint32_t> four_rows;
  for (int r = 0; r < 4; ++r) four_rows.insert(four_rows.end(), once_rows.begin(), once_rows.end());
  const CoupledLeafSolution once =
      solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, once_rows, 3, 0.0);
  const CoupledLeafSolution four =
      solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, four_rows, 3, 0.0);
  EXPECT_EQ(four.node_counts, (std::vector<uint32_t>{16, 8, 8}));
  for (std::size_t e = 0; e < once.node_values.size(); ++e) {
    EXPECT_NEAR(four.node_values[e], once.node_values[e], 1e-5 * std::fabs(once.node_values[e]))
        << e;
  }
  // Node rows of the stump: the root holds all four, leaf 1 rows 0-1, leaf 2 rows 2-3.
  const std::vector<std::vector<std::size_t>> node_rows = {{0, 1, 2, 3}, {0, 1}, {2, 3}};
  f.model.newton_decrement_cap = 2.0;
  const CoupledLeafSolution capped =
      solve_coupled_multiclass_leaves(f.model, f.tree, f.binned, labels, probs, four_rows, 3, 0.0);
  std::size_t scaled = 0;
  for (std::size_t v = 0; v < 3; ++v) {
    std::vector<std::vector<double>> pv;
    std::vector<std::vector<double>> tv;
    for (const std::size_t i : node_rows[v]) {
      pv.push_back(p[i]);
      tv.push_back({labels[i] == 0 ? 1.0 : 0.0, labels[i] == 1 ? 1.0 : 0.0, 0.0});
    }
    std::vector<double> grad;
    std::vector<double> hess;
    softmax_sums(pv, tv, std::vector<double>(pv.size(), 4.0), grad, hess);
    double dec = 0.0;
    for (std::size_t k = 0; k < 3; ++k) dec -= grad[k] * four.node_values[v * 3 + k];
    const double q = dec > 4.0 ? 2.0 / std::sqrt(dec) : 1.0;
    scaled += dec > 4.0;
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(capped.node_values[v * 3 + k], q * four.node_values[v * 3 + k], 1e-12)
          << "node " << v << " class " << k;
    }
  }
  EXPECT_GE(scaled, 2u) << "the fixture's steps must reach the cap";
}

TEST(CoupledNewtonStep, AFailedSolveGivesZerosAndNonFiniteSkipsTheCap) {
  EXPECT_EQ(coupled_newton_step({0, 0, 0, 0}, std::vector<double>{1.0, -1.0}, 0.0),
            (std::vector<double>{0.0, 0.0}));
  // Uncentred solution (1, 3) -> centred (-1, 1).
  const std::vector<double> x = coupled_newton_step({1, 0, 0, 1}, std::vector<double>{-1, -3}, 100);
  EXPECT_DOUBLE_EQ(x[0], -1.0);
  EXPECT_DOUBLE_EQ(x[1], 1.0);
}

}  // namespace
}  // namespace varnolt
