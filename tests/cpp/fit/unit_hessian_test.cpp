// unit_hessian_test.cpp: the largest hessian a unit of sample weight gives a row, per task, as
// the small-weight refusal reads it and as the task's gradients give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "fit/fit_checks.hpp"
#include "platform/failure.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

// One task's factor and margins at which its curvature peaks: "rank" peaks where each pair's two
// margins meet (p = 1/2 for every row's own pair), the logistic at a margin of 0. Labels alternate
// 1, 0, 0 so the rank pairs are uneven: most positives are the partner of two negatives. A
// "poisson" row's factor is the mean it reaches from its start (poisson_reach_test.cpp).
struct UnitCase {
  const char* name;
  const char* task;
  double factor;
  double peak_margin;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class UnitHessian : public ::testing::TestWithParam<UnitCase> {};

VarnoltModel task_model(const UnitCase& c) {
  VarnoltModel m;
  m.task = c.task;
  m.min_child_weight = 1.0;
  return m;
}

// Weights of total 2 x min_child_weight / factor, times `scale`, over 30 rows.
bool refused(const VarnoltModel& m, double factor, double scale) {
  const std::vector<double> w(30, 2.0 * m.min_child_weight / factor * scale / 30.0);
  std::vector<double> y(30);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = i % 3 == 0 ? 1.0 : 0.0;
  SplitWeightInputs in;
  in.y = y;
  in.n_rows = y.size();
  in.sample_weight = w;
  try {
    check_weights_can_split(m, in);
  } catch (const ValueError&) {
    return true;
  }
  return false;
}

// The refusal charges the table's factor: a total just below 2 x min_child_weight / factor is
// refused, one just above it is not.
TEST_P(UnitHessian, RefusalReadsTheTasksFactor) {
  const UnitCase& c = GetParam();
  const VarnoltModel m = task_model(c);
  EXPECT_TRUE(refused(m, c.factor, 1.0 - 1e-9));
  EXPECT_FALSE(refused(m, c.factor, 1.0 + 1e-9));
}

// The factor is what the gradients give: no row's hessian per unit of its weight passes it, at
// random margins or at the peak, and at the peak the largest reaches it.
TEST_P(UnitHessian, GradientsReachTheFactorAndNeverPassIt) {
  const UnitCase& c = GetParam();
  const VarnoltModel m = task_model(c);
  const std::size_t n = 30;
  std::vector<double> y(n), w(n), g(n), h(n);
  Rng rng(5);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = i % 3 == 0 ? 1.0 : 0.0;
    w[i] = 0.25 + 3.0 * rng.gen_float();
  }
  const auto largest_per_weight = [&](const std::vector<double>& f) {
    compute_gradients(m, y, f, g, h);
    apply_sample_weights(g, h, w);
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, h[i] / w[i]);
    return top;
  };
  for (int draw = 0; draw < 20; ++draw) {
    std::vector<double> f(n);
    for (double& v : f) v = 6.0 * rng.gen_float() - 3.0;
    EXPECT_LE(largest_per_weight(f), c.factor) << "draw " << draw;
  }
  EXPECT_DOUBLE_EQ(largest_per_weight(std::vector<double>(n, c.peak_margin)), c.factor);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, UnitHessian,
    ::testing::Values(UnitCase{"Regression", "regression", 1.0, 0.0},
                      UnitCase{"Binary", "binary", 0.25, 0.0},
                      // Each row's own pair alone: p (1 - p) is at most 1/4, however many rows
                      // take a row as their partner.
                      UnitCase{"Rank", "rank", 0.25, 0.0}),
    [](const ::testing::TestParamInfo<UnitCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace varnolt
