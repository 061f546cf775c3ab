// poisson_reach_test.cpp: what the small-weight refusal charges a "poisson" fit's rows, their
// means summed at the most they reach from their starts while the trees are single leaves, held
// against the fits themselves: a fit the rule refuses, trained without the rule, never splits.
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
  uint64_t n_columns = 4;
  std::vector<bool> cat_features;  // empty: every column numeric
};

// Counts whose mean is `scale` e^(0.5 x0 - 0.3 x1), over four normal columns; with `categorical`
// two more columns of 40 category codes, declared categorical (on 256 rows or more a round may
// then hold audit rows out of its tree's growth).
Draw poisson_draw(uint64_t n_rows, double scale, uint64_t seed, bool categorical = false) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> code(0, 39);
  Draw d;
  d.n_rows = n_rows;
  d.n_columns = categorical ? 6 : 4;
  if (categorical) d.cat_features = {false, false, false, false, true, true};
  for (uint64_t r = 0; r < n_rows; ++r) {
    double row[6];
    for (int c = 0; c < 4; ++c) row[c] = normal(gen);
    for (int c = 4; c < 6; ++c) row[c] = code(gen);
    d.x.insert(d.x.end(), row, row + d.n_columns);
    std::poisson_distribution<int> count(scale * std::exp(0.5 * row[0] - 0.3 * row[1]));
    d.y.push_back(count(gen));
  }
  if (d.y[0] == 0.0) d.y[0] = 1.0;  // some label above 0
  return d;
}

bool refused(const VarnoltModel& m, const Draw& d, std::span<const double> weights,
             std::optional<std::span<const double>> init) {
  SplitWeightInputs in;
  in.y = d.y;
  in.n_rows = d.n_rows;
  in.n_rounds = 30;
  in.sample_weight = weights;
  in.init_score = init;
  in.cat_features = &d.cat_features;
  in.n_columns = d.n_columns;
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
  int start;  // 0 the base score, 1 far below the labels, 2 above them, 3 a row's own, 4 spread
};

void PrintTo(const Setting& s, std::ostream* os) {
  *os << "t " << s.temperature << " w " << s.weight << " lr " << s.learning_rate << " lambda "
      << s.lambda << " mds " << s.max_delta_step << " start " << s.start;
}

// Over draws of 10 to 300 rows (counts, and a single large count among zeros, whose share of a
// round's draws swings the round's Newton step most; 300 rows with two categorical columns, whose
// rounds draw audit rows), bootstrap temperatures and sample weights, starts below, at and above
// the labels and spread around them row by row (a start far below, a learning rate of 1 and a
// small lambda_reg make the log link's Newton steps overshoot), every fit the rule refuses trains
// only single leaves when the rule is not asked; and the rule refuses a good share of the grid.
TEST(PoissonReach, RefusedFitsNeverSplit) {
  std::vector<Setting> settings;
  for (const double t : {0.0, 1e-4, 1e-3, 0.1}) {
    for (const double w : {1.0, 0.1, 0.01}) {
      if (t == 0.0 && w == 1.0) continue;  // nothing small
      for (const double lr : {0.3, 1.0}) {
        for (const double lambda : {1.0, 0.05, 0.0}) {
          for (const double mds : {0.0, 0.7}) {
            for (const int start : {0, 1, 2, 3, 4}) {
              settings.push_back({t, w, lr, lambda, mds, start});
            }
          }
        }
      }
    }
  }
  struct Labels {
    uint64_t n_rows;
    double scale;  // 0: one count of 30 among zeros
    bool categorical;
  };
  int n_refused = 0, n_cases = 0;
  const Labels draws[] = {{10, 0.3, false}, {60, 3.0, false}, {300, 0.3, false}, {200, 0.0, false},
                          {300, 1.0, true}};
  for (const Labels& labels : draws) {
    const uint64_t n_rows = labels.n_rows;
    Draw d = poisson_draw(n_rows, labels.scale > 0.0 ? labels.scale : 1.0, n_rows * 10 + 3,
                          labels.categorical);
    if (labels.scale == 0.0) {
      for (double& v : d.y) v = 0.0;
      d.y[n_rows / 2] = 30.0;
    }
    double mean = 0.0;
    for (const double v : d.y) mean += v;
    mean /= static_cast<double>(n_rows);
    std::mt19937_64 gen(n_rows + 4);
    std::normal_distribution<double> normal;
    std::vector<double> spread(n_rows);
    for (double& v : spread) v = normal(gen);
    for (const Setting& s : settings) {
      VarnoltModel m;
      m.task = "poisson";
      m.max_depth = 3;
      m.seed = 3;
      m.bagging_temperature = s.temperature;
      m.learning_rate = s.learning_rate;
      m.lambda_reg = s.lambda;
      m.max_delta_step = s.max_delta_step;
      m.cat_features = d.cat_features;
      const std::vector<double> weights(n_rows, s.weight);
      std::vector<double> init(n_rows, std::log(mean) + (s.start == 1 ? -4.0 : 1.0));
      for (uint64_t r = 0; r < n_rows; ++r) {
        if (s.start == 3) init[r] = 0.5 * std::log(d.y[r] + 0.5);
        if (s.start == 4) init[r] = std::log(mean) + spread[r];
      }
      const auto start = s.start == 0 ? std::nullopt : std::optional<std::span<const double>>(init);
      ++n_cases;
      if (!refused(m, d, weights, start)) continue;
      ++n_refused;
      fit_from_raw(m, d.x, n_rows, d.n_columns, d.y, 30, std::nullopt, start, weights,
                   std::nullopt);
      EXPECT_EQ(split_count(m), 0u) << n_rows << " rows, scale " << labels.scale
                                    << (labels.categorical ? ", categorical, " : ", ")
                                    << ::testing::PrintToString(s);
    }
  }
  EXPECT_GE(n_refused, n_cases / 3) << n_refused << " of " << n_cases;
}

// Without the bootstrap, rows whose labels all equal their start's mean never move: the charge is
// the sum of their weights times their labels, and the refusal falls just below a sum of
// 2 x min_child_weight, not just above it. Labels of 3 from the base score, and labels of 1 to 5
// from starts of their own logs (an offset per row, charged each row's own mean, not the largest
// on every row).
TEST(PoissonReach, StillLabelsChargeTheirOwnMeans) {
  Draw d = poisson_draw(30, 1.0, 4);
  VarnoltModel m;
  m.task = "poisson";
  m.min_child_weight = 1.0;
  for (const bool per_row : {false, true}) {
    std::vector<double> init(d.n_rows);
    double sum = 0.0;
    for (uint64_t r = 0; r < d.n_rows; ++r) {
      d.y[r] = per_row ? static_cast<double>(1 + r % 5) : 3.0;
      init[r] = std::log(d.y[r]);
      sum += d.y[r];
    }
    const auto start = per_row ? std::optional<std::span<const double>>(init) : std::nullopt;
    for (const double scale : {1.0 - 1e-9, 1.0 + 1e-9}) {
      const std::vector<double> w(d.n_rows, 2.0 * scale / sum);
      EXPECT_EQ(refused(m, d, w, start), scale < 1.0) << per_row << " " << scale;
    }
  }
}

// A categorical raw column lets a round hold audit rows out of its tree from 256 rows on (the
// grower's automatic audit), whose values then read those rows undrawn: from there the rule
// charges such a fit what it charges a fit asked for audit rows (split_audit_fraction), and below
// it what it charges any other, over bootstrap temperatures, weights, rates and starts on which
// the two charges part.
TEST(PoissonReach, CategoricalColumnsChargeAuditRowsFrom256Rows) {
  for (const uint64_t n_rows : {255u, 256u}) {
    const Draw d = poisson_draw(n_rows, 1.0, 11, true);
    double mean = 0.0;
    for (const double v : d.y) mean += v / static_cast<double>(n_rows);
    int parted = 0, as_audited = 0, cases = 0;
    for (const double t : {1e-4, 1e-3, 0.1}) {
      for (const double w : {1.0, 0.1, 0.01}) {
        for (const double lr : {0.3, 1.0}) {
          for (const double start : {0.0, -4.0, 1.0}) {
            VarnoltModel m;
            m.task = "poisson";
            m.bagging_temperature = t;
            m.learning_rate = lr;
            m.cat_features = d.cat_features;
            VarnoltModel asked = m;
            asked.split_audit_fraction = 0.2;
            asked.complement_debias_mode = 1;
            const std::vector<double> weights(n_rows, w);
            const std::vector<double> init(n_rows, std::log(mean) + start);
            const auto from = std::optional<std::span<const double>>(init);
            const bool verdict = refused(m, d, weights, from);
            const bool audited = refused(asked, d, weights, from);
            ++cases;
            as_audited += verdict == audited ? 1 : 0;
            parted += verdict != audited ? 1 : 0;
          }
        }
      }
    }
    if (n_rows >= 256) {
      EXPECT_EQ(as_audited, cases) << n_rows << " rows";
    } else {
      EXPECT_GT(parted, 0) << n_rows << " rows";
    }
  }
}

// Options under which a round's steps are not the plain Newton steps poisson_reach follows: the
// rule charges the gradients' cap then. Each turns on in a fit the plain reach refuses (60 rows,
// bagging_temperature 1e-4), which must then train: an option dropped from the list would have
// its fits refused on a reach it does not keep to. (Adam is left out: its hessians are not
// proportional to the weights, so the rule never refuses it.)
struct StepException {
  const char* name;
  void (*set)(VarnoltModel&);
};

void PrintTo(const StepException& e, std::ostream* os) { *os << e.name; }

class PoissonStepException : public ::testing::TestWithParam<StepException> {};

TEST_P(PoissonStepException, ChargesTheCap) {
  const Draw d = poisson_draw(60, 3.0, 603);
  const std::vector<double> weights(d.n_rows, 1.0);
  VarnoltModel m;
  m.task = "poisson";
  m.bagging_temperature = 1e-4;
  ASSERT_TRUE(refused(m, d, weights, std::nullopt));
  GetParam().set(m);
  EXPECT_FALSE(refused(m, d, weights, std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(
    Options, PoissonStepException,
    ::testing::Values(
        StepException{"two_trees_a_round", [](VarnoltModel& m) { m.n_trees_per_round = 2; }},
        StepException{"ncl_lambda", [](VarnoltModel& m) { m.ncl_lambda = 0.1; }},
        StepException{"dart_rate", [](VarnoltModel& m) { m.dart_rate = 0.1; }},
        StepException{"grad_momentum", [](VarnoltModel& m) { m.grad_momentum = 0.5; }},
        StepException{"ortho_alpha", [](VarnoltModel& m) { m.ortho_alpha = 0.2; }},
        StepException{"grad_clip", [](VarnoltModel& m) { m.grad_clip = 1.0; }},
        StepException{"refine_every", [](VarnoltModel& m) { m.refine_every = 5; }},
        StepException{"leaf_correction", [](VarnoltModel& m) { m.leaf_correction = 1; }},
        StepException{"subsample_rate", [](VarnoltModel& m) { m.subsample_rate = 0.8; }},
        StepException{"use_bootstrap", [](VarnoltModel& m) { m.use_bootstrap = true; }},
        StepException{"honest", [](VarnoltModel& m) { m.honest = true; }},
        StepException{"goss",
                      [](VarnoltModel& m) {
                        m.goss_top_rate = 0.2;
                        m.goss_other_rate = 0.5;  // a scale-up of 1.98 leaves the reach short
                      }},
        StepException{"fold_ordered", [](VarnoltModel& m) { m.fold_ordered = 2; }},
        StepException{"ordered_boost", [](VarnoltModel& m) { m.ordered_boost = true; }},
        StepException{"leaf_trim_pct", [](VarnoltModel& m) { m.leaf_trim_pct = 0.1; }},
        StepException{"leaf_median", [](VarnoltModel& m) { m.leaf_median = true; }},
        StepException{"leaf_eb", [](VarnoltModel& m) { m.leaf_eb = true; }},
        StepException{"stein_leaves", [](VarnoltModel& m) { m.stein_leaves = true; }},
        StepException{"adaptive_leaf_experts",
                      [](VarnoltModel& m) { m.adaptive_leaf_experts = true; }},
        StepException{"leaf_var_shrink", [](VarnoltModel& m) { m.leaf_var_shrink = 0.5; }},
        StepException{"lr_decay", [](VarnoltModel& m) { m.lr_decay = 0.9; }},
        StepException{"negative_l1_reg", [](VarnoltModel& m) { m.l1_reg = -0.5; }},
        StepException{"negative_lambda_reg", [](VarnoltModel& m) { m.lambda_reg = -0.5; }}),
    [](const ::testing::TestParamInfo<StepException>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
