// poisson_reach_test.cpp: the mean the small-weight refusal charges a "poisson" row with, the
// largest a row reaches from its start while the trees are single leaves, held against the fits
// themselves: a fit the rule refuses, trained without the rule, never splits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "fit/fit_checks.hpp"
#include "fit/fit_from_raw.hpp"
#include "platform/failure.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {
namespace {

struct Draw {
  std::vector<double> x, y;
  uint64_t n_rows = 0;
  static constexpr uint64_t kColumns = 4;
};

// Counts whose mean is `scale` e^(0.5 x0 - 0.3 x1), over four normal columns.
Draw poisson_draw(uint64_t n_rows, double scale, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  Draw d;
  d.n_rows = n_rows;
  for (uint64_t r = 0; r < n_rows; ++r) {
    double row[Draw::kColumns];
    for (double& v : row) v = normal(gen);
    d.x.insert(d.x.end(), row, row + Draw::kColumns);
    std::poisson_distribution<int> count(scale * std::exp(0.5 * row[0] - 0.3 * row[1]));
    d.y.push_back(count(gen));
  }
  if (d.y[0] == 0.0) d.y[0] = 1.0;  // some label above 0
  return d;
}

bool refused(const VarnoltModel& m, const Draw& d, std::span<const double> weights,
             std::optional<std::span<const double>> init) {
  const std::vector<bool> no_categories;
  SplitWeightInputs in;
  in.y = d.y;
  in.n_rows = d.n_rows;
  in.n_rounds = 30;
  in.sample_weight = weights;
  in.init_score = init;
  in.cat_features = &no_categories;
  in.n_columns = Draw::kColumns;
  try {
    check_weights_can_split(m, in);
  } catch (const ValueError&) {
    return true;
  }
  return false;
}

uint64_t split_count(const VarnoltModel& m) {
  uint64_t splits = 0;
  for (const DecisionTree& tree : m.trees) {
    for (const uint32_t f : tree.split_features) splits += f == kLeafFeature ? 0 : 1;
  }
  return splits;
}

struct Setting {
  double temperature, weight, learning_rate, lambda, max_delta_step;
  int start;  // 0 the base score, 1 far below the labels, 2 above them, 3 a row's own
};

void PrintTo(const Setting& s, std::ostream* os) {
  *os << "t " << s.temperature << " w " << s.weight << " lr " << s.learning_rate << " lambda "
      << s.lambda << " mds " << s.max_delta_step << " start " << s.start;
}

// Over draws of 10 to 300 rows (counts, and a single large count among zeros, whose share of a
// round's draws swings the round's Newton step most), bootstrap temperatures and sample weights,
// starts below, at and above the labels (a start far below, a learning rate of 1 and a small
// lambda_reg make the log link's Newton steps overshoot), every fit the rule refuses trains only
// single leaves when the rule is not asked; and the rule refuses a good share of the grid.
TEST(PoissonReach, RefusedFitsNeverSplit) {
  std::vector<Setting> settings;
  for (const double t : {0.0, 1e-4, 1e-3, 0.1}) {
    for (const double w : {1.0, 0.1, 0.01}) {
      if (t == 0.0 && w == 1.0) continue;  // nothing small
      for (const double lr : {0.3, 1.0}) {
        for (const double lambda : {1.0, 0.05, 0.0}) {
          for (const double mds : {0.0, 0.7}) {
            for (const int start : {0, 1, 2, 3}) settings.push_back({t, w, lr, lambda, mds, start});
          }
        }
      }
    }
  }
  struct Labels {
    uint64_t n_rows;
    double scale;  // 0: one count of 30 among zeros
  };
  int n_refused = 0, n_cases = 0;
  const Labels draws[] = {{10, 0.3}, {60, 3.0}, {300, 0.3}, {200, 0.0}};
  for (const Labels& labels : draws) {
    const uint64_t n_rows = labels.n_rows;
    Draw d = poisson_draw(n_rows, labels.scale > 0.0 ? labels.scale : 1.0, n_rows * 10 + 3);
    if (labels.scale == 0.0) {
      for (double& v : d.y) v = 0.0;
      d.y[n_rows / 2] = 30.0;
    }
    double mean = 0.0;
    for (const double v : d.y) mean += v;
    mean /= static_cast<double>(n_rows);
    for (const Setting& s : settings) {
      VarnoltModel m;
      m.task = "poisson";
      m.max_depth = 3;
      m.seed = 3;
      m.bagging_temperature = s.temperature;
      m.learning_rate = s.learning_rate;
      m.lambda_reg = s.lambda;
      m.max_delta_step = s.max_delta_step;
      const std::vector<double> weights(n_rows, s.weight);
      std::vector<double> init(n_rows, std::log(mean) + (s.start == 1 ? -4.0 : 1.0));
      if (s.start == 3) {
        for (uint64_t r = 0; r < n_rows; ++r) init[r] = 0.5 * std::log(d.y[r] + 0.5);
      }
      const auto start = s.start == 0 ? std::nullopt : std::optional<std::span<const double>>(init);
      ++n_cases;
      if (!refused(m, d, weights, start)) continue;
      ++n_refused;
      fit_from_raw(m, d.x, n_rows, Draw::kColumns, d.y, 30, std::nullopt, start, weights,
                   std::nullopt);
      EXPECT_EQ(split_count(m), 0u) << n_rows << " rows, scale " << labels.scale << ", "
                                    << ::testing::PrintToString(s);
    }
  }
  EXPECT_GE(n_refused, n_cases / 3) << n_refused << " of " << n_cases;
}

// Without the bootstrap, rows whose labels all equal their start's mean never move: the mean
// charged is the labels' own, and the refusal falls just below a total weight of
// 2 x min_child_weight / mean, not just above it.
TEST(PoissonReach, StillLabelsChargeTheirOwnMean) {
  Draw d = poisson_draw(30, 1.0, 4);
  for (double& v : d.y) v = 3.0;
  VarnoltModel m;
  m.task = "poisson";
  m.min_child_weight = 1.0;
  for (const double scale : {1.0 - 1e-9, 1.0 + 1e-9}) {
    const std::vector<double> w(30, 2.0 / 3.0 * scale / 30.0);
    EXPECT_EQ(refused(m, d, w, std::nullopt), scale < 1.0) << scale;
  }
}

}  // namespace
}  // namespace varnolt
