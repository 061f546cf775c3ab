// vertical_prior_test.cpp: preconditions, edges and bins, acceptance, and agreement of the returned
// margins with the lookup that prediction performs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fit/vertical_prior_fit.hpp"
#include "tree/ensemble_predict.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Column 0 carries a step signal, column 1 is noise, column 2 is constant.
struct PriorData {
  std::vector<double> x;
  std::vector<double> y;
  uint64_t n_rows = 0;
  uint64_t n_features = 3;
};

PriorData step_data(uint64_t n_rows, bool binary, uint32_t seed = 3) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  PriorData d;
  d.n_rows = n_rows;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double a = u(gen);
    d.x.insert(d.x.end(), {a, u(gen), 5.0});
    const double signal = a > 0.5 ? 2.0 : -2.0;
    d.y.push_back(binary ? (u(gen) < 1.0 / (1.0 + std::exp(-signal)) ? 1.0 : 0.0)
                         : signal + 0.1 * (u(gen) - 0.5));
  }
  return d;
}

VarnoltModel prior_model(const std::string& task) {
  VarnoltModel model;
  model.task = task;
  model.vertical_init = true;
  return model;
}

TEST(VerticalPriorBin, EdgeIsInclusiveUpperBound) {
  const std::vector<double> edges{1.0, 2.0, 3.0};
  EXPECT_EQ(vertical_prior_bin(edges, 0.5), 0u);
  EXPECT_EQ(vertical_prior_bin(edges, 1.0), 0u);
  EXPECT_EQ(vertical_prior_bin(edges, 1.5), 1u);
  EXPECT_EQ(vertical_prior_bin(edges, 3.0), 2u);
  EXPECT_EQ(vertical_prior_bin(edges, 9.0), 3u);
  EXPECT_EQ(vertical_prior_bin(edges, kNaN), 4u);
  EXPECT_EQ(vertical_prior_bin(edges, -kInf), 4u);
  EXPECT_EQ(vertical_prior_bin(edges, kInf), 4u);
}

class VerticalPriorOff : public ::testing::TestWithParam<std::string> {};

TEST_P(VerticalPriorOff, EmptyRecordAndNoMargins) {
  const PriorData d = step_data(200, false);
  VarnoltModel model = prior_model(GetParam());
  if (GetParam() == "off") {
    model.task = "regression";
    model.vertical_init = false;
  }
  model.vertical_prior.mean = 3.0;  // a previous prior must not survive
  model.vertical_prior.effects = {{1.0, 2.0}};
  EXPECT_FALSE(fit_vertical_prior(model, d.x, d.n_rows, d.n_features, d.y, std::nullopt));
  EXPECT_EQ(model.vertical_prior.mean, 0.0);
  EXPECT_TRUE(model.vertical_prior.edges.empty());
  EXPECT_TRUE(model.vertical_prior.effects.empty());
}

INSTANTIATE_TEST_SUITE_P(Tasks, VerticalPriorOff,
                         ::testing::Values("off", "poisson", "rank", "multiclass"));

TEST(VerticalPrior, ShortInputsGiveEmptyRecord) {
  const PriorData d = step_data(50, false);
  VarnoltModel model = prior_model("regression");
  const std::vector<double> short_y(d.y.begin(), d.y.end() - 1);
  EXPECT_FALSE(fit_vertical_prior(model, d.x, d.n_rows, d.n_features, short_y, std::nullopt));
  const std::vector<double> short_x(d.x.begin(), d.x.end() - 1);
  EXPECT_FALSE(fit_vertical_prior(model, short_x, d.n_rows, d.n_features, d.y, std::nullopt));
  EXPECT_TRUE(model.vertical_prior.effects.empty());
}

class VerticalPriorTasks : public ::testing::TestWithParam<std::string> {};

// The returned margins are the prior's value of each training row, as prediction computes it.
TEST_P(VerticalPriorTasks, MarginsMatchLookupAndShapes) {
  const bool binary = GetParam() == "binary";
  const PriorData d = step_data(100, binary);
  VarnoltModel model = prior_model(GetParam());
  model.base_score = binary ? 0.1 : 0.0;
  const auto margins = fit_vertical_prior(model, d.x, d.n_rows, d.n_features, d.y, std::nullopt);
  ASSERT_TRUE(margins);
  const VerticalPrior& prior = model.vertical_prior;
  ASSERT_EQ(prior.edges.size(), 3u);
  ASSERT_EQ(prior.effects.size(), 3u);
  // 100 rows: edge cap 10, a column of 100 distinct values gets k = 10, so 9 edges.
  EXPECT_EQ(prior.edges[0].size(), 9u);
  EXPECT_EQ(prior.effects[0].size(), 11u);
  EXPECT_TRUE(prior.edges[2].empty());  // constant column
  EXPECT_EQ(prior.effects[2], std::vector<double>{0.0});
  for (std::size_t i = 1; i < prior.edges[0].size(); ++i) {
    EXPECT_LT(prior.edges[0][i - 1], prior.edges[0][i]);
  }
  if (binary) {
    EXPECT_EQ(prior.mean, 0.1);
  }
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    const std::span<const double> row(d.x.data() + r * 3, 3);
    EXPECT_NEAR((*margins)[r], vertical_prior_value(prior, row), 1e-9) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Tasks, VerticalPriorTasks, ::testing::Values("regression", "binary"));

TEST(VerticalPrior, RegressionLowersTrainingErrorAndCentresEffects) {
  const PriorData d = step_data(400, false);
  VarnoltModel model = prior_model("regression");
  const auto margins = fit_vertical_prior(model, d.x, d.n_rows, d.n_features, d.y, std::nullopt);
  ASSERT_TRUE(margins);
  double mean = 0.0;
  for (double v : d.y) mean += v;
  mean /= double(d.n_rows);
  EXPECT_NEAR(model.vertical_prior.mean, mean, 1e-12);
  double sse_prior = 0.0, sse_mean = 0.0;
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    sse_prior += (d.y[r] - (*margins)[r]) * (d.y[r] - (*margins)[r]);
    sse_mean += (d.y[r] - mean) * (d.y[r] - mean);
  }
  // Each bin's effect is shrunk by lambda = sqrt(n_rows) against ~n_rows / 20 rows, so about half
  // of the step is captured.
  EXPECT_LT(sse_prior, 0.5 * sse_mean);
  // With unit weights the accepted function of a column sums to zero over the training rows.
  for (std::size_t f = 0; f < 2; ++f) {
    const auto& eff = model.vertical_prior.effects[f];
    double sum = 0.0;
    for (uint64_t r = 0; r < d.n_rows; ++r) {
      sum += eff[vertical_prior_bin(model.vertical_prior.edges[f], d.x[r * 3 + f])];
    }
    EXPECT_NEAR(sum, 0.0, 1e-8) << "column " << f;
  }
}

// A column needs more than 7 finite values for "binary" and more than 3 for "regression".
struct FiniteCountCase {
  std::string task;
  int finite;
  bool has_function;
};

class VerticalPriorFiniteCount : public ::testing::TestWithParam<FiniteCountCase> {};

TEST_P(VerticalPriorFiniteCount, ColumnNeedsEnoughFiniteValues) {
  const FiniteCountCase& c = GetParam();
  const PriorData d = step_data(300, c.task == "binary");
  // Column 1 keeps only its first `finite` values; column 0 keeps the prior alive.
  std::vector<double> x = d.x;
  for (uint64_t r = c.finite; r < d.n_rows; ++r) x[r * 3 + 1] = r % 2 ? kNaN : kInf;
  VarnoltModel model = prior_model(c.task);
  ASSERT_TRUE(fit_vertical_prior(model, x, d.n_rows, d.n_features, d.y, std::nullopt));
  EXPECT_EQ(model.vertical_prior.effects[1].size() > 1, c.has_function);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, VerticalPriorFiniteCount,
                         ::testing::Values(FiniteCountCase{"binary", 7, false},
                                           FiniteCountCase{"binary", 8, true},
                                           FiniteCountCase{"regression", 3, false},
                                           FiniteCountCase{"regression", 4, true}));

TEST(VerticalPrior, InvalidWeightsCountAsOneAndMaskSkipsColumns) {
  const PriorData d = step_data(150, false);
  VarnoltModel plain = prior_model("regression");
  const auto base = fit_vertical_prior(plain, d.x, d.n_rows, d.n_features, d.y, std::nullopt);
  std::vector<double> w(d.n_rows, 1.0);
  w[0] = 0.0;
  w[1] = -3.0;
  w[2] = kNaN;
  w[3] = kInf;
  VarnoltModel weighted = prior_model("regression");
  const auto with_w =
      fit_vertical_prior(weighted, d.x, d.n_rows, d.n_features, d.y, std::span<const double>(w));
  ASSERT_TRUE(base && with_w);
  EXPECT_EQ(*base, *with_w);
  EXPECT_EQ(plain.vertical_prior.effects, weighted.vertical_prior.effects);

  // Column 1 gets a signal of its own, so that the prior survives without column 0.
  std::vector<double> y2 = d.y;
  for (uint64_t r = 0; r < d.n_rows; ++r) y2[r] += d.x[r * 3 + 1] > 0.5 ? 2.0 : -2.0;
  VarnoltModel masked = prior_model("regression");
  masked.cat_features = {true, false, false};
  ASSERT_TRUE(fit_vertical_prior(masked, d.x, d.n_rows, d.n_features, y2, std::nullopt));
  EXPECT_EQ(masked.vertical_prior.effects[0], std::vector<double>{0.0});
  EXPECT_GT(masked.vertical_prior.effects[1].size(), 1u);
  // A mask of another length does not apply: column 0 is numeric again.
  VarnoltModel wrong_mask = prior_model("regression");
  wrong_mask.cat_features = {true};
  ASSERT_TRUE(fit_vertical_prior(wrong_mask, d.x, d.n_rows, d.n_features, d.y, std::nullopt));
  EXPECT_GT(wrong_mask.vertical_prior.effects[0].size(), 1u);
}

TEST(VerticalPrior, NoSignalGivesEmptyRecord) {
  PriorData d = step_data(200, false);
  for (double& v : d.y) v = 1.0;  // constant target: no column can pay for itself
  VarnoltModel model = prior_model("regression");
  EXPECT_FALSE(fit_vertical_prior(model, d.x, d.n_rows, d.n_features, d.y, std::nullopt));
  EXPECT_TRUE(model.vertical_prior.effects.empty());
  EXPECT_EQ(model.vertical_prior.mean, 0.0);
}

// One "binary" cycle on one column, written in the order the fit fixes: bin sums take
// ((p - t) w) c, the losses ln(1 + e^z) - t z. With row weights and class factors both different
// from 1, the fitted effects must match to the last bit.
TEST(VerticalPrior, BinaryCycleSumsInItsOwnOrder) {
  const uint64_t n = 300;
  std::mt19937_64 gen(29);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(n), y(n), w(n);
  for (uint64_t r = 0; r < n; ++r) {
    x[r] = u(gen);
    y[r] = u(gen) < (x[r] > 0.6 ? 0.85 : 0.25) ? 1.0 : 0.0;
    w[r] = 0.5 + 1.5 * u(gen);
  }
  VarnoltModel model = prior_model("binary");
  model.vertical_init_cycles = 1;
  model.base_score = 0.2;
  model.class_weights = {0.7, 1.9};
  ASSERT_TRUE(fit_vertical_prior(model, x, n, 1, y, std::span<const double>(w)));
  const std::vector<double>& edges = model.vertical_prior.edges[0];
  const std::size_t nb = edges.size() + 2;
  const double lambda = std::max(1.0, 0.35 * std::max(std::sqrt(double(n)), 1.0));
  std::vector<double> G(nb, 0.0), H(nb, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
    const std::size_t b = vertical_prior_bin(edges, x[r]);
    const double t = y[r];
    const double c = t > 0.5 ? 1.9 : 0.7;
    const double p = 1.0 / (1.0 + std::exp(-0.2));
    G[b] += (p - t) * w[r] * c;
    H[b] += std::max(p * (1.0 - p), 1e-6) * w[r] * c;
  }
  std::vector<double> e(nb, 0.0);
  double s1 = 0.0, s0 = 0.0;
  for (std::size_t b = 0; b < nb; ++b) {
    if (!(H[b] > 1e-12)) continue;
    e[b] = std::min(std::max(-G[b] / (lambda + H[b]), -2.0), 2.0);
    s1 += e[b] * H[b];
    s0 += H[b];
  }
  for (double& v : e) v -= s1 / s0;
  EXPECT_EQ(model.vertical_prior.effects[0], e);
}

// Acceptance of a "binary" column: old > new + 0.02 x max(dof, 1), with lambda
// max(1, 0.35 x max(sqrt(n), n_features)). Near-balanced bins land on both sides; the decision
// must follow those constants on every one of them.
TEST(VerticalPrior, BinaryAcceptanceFollowsItsMargin) {
  int accepted = 0, rejected = 0;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const uint64_t n = 80;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Labels alternate along x, so every bin is balanced but for a few flipped rows: the fitted
    // steps gain little, near the margin.
    std::vector<double> x(n), y(n);
    for (uint64_t r = 0; r < n; ++r) x[r] = u(gen);
    for (uint64_t r = 0; r < n; ++r) {
      uint64_t rank = 0;
      for (uint64_t q = 0; q < n; ++q) rank += x[q] < x[r];
      y[r] = static_cast<double>(rank % 2);
    }
    for (uint32_t f = 0; f < seed % 5; ++f) {
      const uint64_t r = gen() % n;
      y[r] = 1.0 - y[r];
    }
    VarnoltModel model = prior_model("binary");
    model.vertical_init_cycles = 1;
    model.base_score = 0.0;
    // Many constant columns (no function of their own) raise lambda toward the gains of the steps.
    const uint64_t nf = 200;
    std::vector<double> wide(n * nf, 0.0);
    for (uint64_t r = 0; r < n; ++r) wide[r * nf] = x[r];
    const bool kept = fit_vertical_prior(model, wide, n, nf, y, std::nullopt).has_value();
    // The edges do not depend on the labels: take them from a fit that always keeps its column.
    VarnoltModel edges_model = prior_model("binary");
    std::vector<double> y_step(n);
    for (uint64_t r = 0; r < n; ++r) y_step[r] = x[r] > 0.5 ? 1.0 : 0.0;
    ASSERT_TRUE(fit_vertical_prior(edges_model, wide, n, nf, y_step, std::nullopt));
    const std::vector<double>& edges = edges_model.vertical_prior.edges[0];
    const std::size_t nb = edges.size() + 2;
    const double lambda = std::max(1.0, 0.35 * std::max(std::sqrt(double(n)), double(nf)));
    const double m0 = model.base_score;
    const auto row_loss = [](double m, double t) {
      const double z = std::min(std::max(m, -30.0), 30.0);
      return std::log(1.0 + std::exp(z)) - t * z;
    };
    std::vector<double> G(nb, 0.0), H(nb, 0.0);
    double old_loss = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
      const std::size_t b = vertical_prior_bin(edges, x[r]);
      const double p = 1.0 / (1.0 + std::exp(-m0));
      old_loss += row_loss(m0, y[r]);
      G[b] += p - y[r];
      H[b] += std::max(p * (1.0 - p), 1e-6);
    }
    std::vector<double> e(nb, 0.0);
    double dof = 0.0, s1 = 0.0, s0 = 0.0;
    for (std::size_t b = 0; b < nb; ++b) {
      if (!(H[b] > 1e-12)) continue;
      e[b] = std::min(std::max(-G[b] / (lambda + H[b]), -2.0), 2.0);
      dof += H[b] / (lambda + H[b]);
      s1 += e[b] * H[b];
      s0 += H[b];
    }
    for (double& v : e) v -= s1 / s0;
    double new_loss = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
      new_loss += row_loss(m0 + e[vertical_prior_bin(edges, x[r])], y[r]);
    }
    const bool expected = old_loss > new_loss + 0.02 * std::max(dof, 1.0);
    EXPECT_EQ(kept, expected) << "seed " << seed;
    if (expected) {
      ++accepted;
    } else {
      ++rejected;
    }
  }
  // The fixture reaches both sides of the margin.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace varnolt
