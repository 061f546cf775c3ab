// cfe_residual_test.cpp: the residual-evidence stage: fold counts, when it runs, what its tables
// hold, a key seen in one fold only, and independence from the thread count.
#include "fit/cfe_residual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boost/gain_unit.hpp"
#include "data/training_binning.hpp"
#include "encode/cfe_keys.hpp"
#include "grow/depthwise.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "split/split_gain.hpp"
#include "tree/margins.hpp"

namespace varnolt {
namespace {

struct FoldCase {
  uint64_t folds;
  std::size_t n_rows;
  std::size_t expected;
};
class ResidualFolds : public ::testing::TestWithParam<FoldCase> {};
TEST_P(ResidualFolds, Max2Rules) {
  EXPECT_EQ(cfe_residual_fold_count(GetParam().folds, GetParam().n_rows), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, ResidualFolds,
                         ::testing::Values(FoldCase{5, 80, 5}, FoldCase{2, 1000, 2},
                                           FoldCase{40, 1000, 16}, FoldCase{0, 1000, 2},
                                           FoldCase{5, 16, 2}, FoldCase{3, 1000, 3},
                                           FoldCase{5, 24, 3}));

struct Fixture {
  std::vector<double> x;  // column 0 numeric, column 1 categorical (a column 2 numeric)
  std::vector<double> y;
  std::size_t n_rows = 0;
  std::size_t n_features = 2;
  BinnedData binned;
  VarnoltModel model;
};

Fixture make_fixture(std::size_t n, const char* task) {
  Fixture f;
  f.n_rows = n;
  std::mt19937 gen(2);
  for (std::size_t r = 0; r < n; ++r) {
    const double num = static_cast<double>(gen() % 1000) / 100.0;
    const double cat = static_cast<double>(gen() % 6);
    f.x.push_back(num);
    f.x.push_back(cat);
    const double signal = num / 5.0 + (cat < 2 ? 1.0 : -0.5);
    f.y.push_back(std::string(task) == "binary" ? (signal + static_cast<double>(gen() % 3) > 2.0)
                                                : signal);
  }
  f.model.task = task;
  f.model.cat_features = {false, true};
  f.model.cfe_residual_rounds = 2;
  f.model.cfe_tuples = {{1}};
  f.model.seed = 3;
  f.binned = build_binned_data(f.x, n, 2, 32, f.model.cat_features, 0);
  return f;
}

// Three columns: column 2 is column 0 plus up to 2 at random, and the labels carry noise up to
// +-1, so the two numeric columns offer splits of nearly the same gain. With split_pessimism the
// search blends each feature's gain with a split audit over halves drawn from the tree seed, and
// which column wins a node then depends on that seed.
Fixture make_twin_fixture(std::size_t n) {
  Fixture f;
  f.n_rows = n;
  f.n_features = 3;
  std::mt19937 gen(2);
  for (std::size_t r = 0; r < n; ++r) {
    const double num = static_cast<double>(gen() % 1000) / 100.0;
    const double cat = static_cast<double>(gen() % 6);
    const double twin = num + static_cast<double>(gen() % 100) / 50.0;
    f.x.insert(f.x.end(), {num, cat, twin});
    const double noise = 2.0 * (static_cast<double>(gen() % 1000) / 1000.0 - 0.5);
    f.y.push_back(num / 5.0 + (cat < 2 ? 1.0 : -0.5) + noise);
  }
  f.model.task = "regression";
  f.model.cat_features = {false, true, false};
  f.model.cfe_residual_rounds = 2;
  f.model.cfe_tuples = {{1}};
  f.model.seed = 3;
  f.binned = build_binned_data(f.x, n, 3, 32, f.model.cat_features, 0);
  f.binned.split_pessimism = 0.3;
  return f;
}

std::optional<std::vector<double>> run(Fixture& f) {
  return fit_cfe_residual(f.model, f.binned, f.x, f.y, f.n_rows, f.n_features);
}

struct GateCase {
  const char* task;
  std::size_t n_rows;
  uint64_t rounds;
  bool tuples;
  bool runs;
};
class ResidualGate : public ::testing::TestWithParam<GateCase> {};
TEST_P(ResidualGate, RunsOnlyWithRoundsTuplesEightyRowsAndItsTasks) {
  Fixture f = make_fixture(GetParam().n_rows, GetParam().task);
  f.model.cfe_residual_rounds = GetParam().rounds;
  if (!GetParam().tuples) f.model.cfe_tuples.clear();
  EXPECT_EQ(run(f).has_value(), GetParam().runs);
  EXPECT_EQ(f.model.cfe_resid_tables.empty(), !GetParam().runs);
}
INSTANTIATE_TEST_SUITE_P(Cases, ResidualGate,
                         ::testing::Values(GateCase{"regression", 80, 2, true, true},
                                           GateCase{"binary", 80, 1, true, true},
                                           GateCase{"regression", 79, 2, true, false},
                                           GateCase{"regression", 200, 0, true, false},
                                           GateCase{"regression", 200, 2, false, false},
                                           GateCase{"poisson", 200, 2, true, false},
                                           GateCase{"multiclass", 200, 2, true, false}));

// A raw categorical column joins the residual trees only while its levels plus one (it is coded
// categorical) stay within cfe_demote_min_card. Kept out, it must leave exactly what bins in
// which it cannot split at all leave (column 0 is constant, so no tree splits there).
struct MaskCase {
  const char* task;
  uint64_t min_card;
  bool masked;
};
class ResidualMask : public ::testing::TestWithParam<MaskCase> {};
TEST_P(ResidualMask, HighCardinalityCategoricalColumnsStayOutOfTheTrees) {
  const std::size_t n = 200;
  const bool binary = std::string(GetParam().task) == "binary";
  std::vector<double> x, flat, y;
  for (std::size_t r = 0; r < n; ++r) {
    const double cat = static_cast<double>(r % 10);
    x.insert(x.end(), {1.0, cat});
    flat.insert(flat.end(), {1.0, 0.0});
    y.push_back(binary ? (cat < 3.0 ? 1.0 : 0.0) : 0.5 * cat + 0.1 * static_cast<double>(r % 3));
  }
  VarnoltModel model;
  model.task = GetParam().task;
  model.cat_features = {false, true};
  model.cfe_residual_rounds = 2;
  model.cfe_tuples = {{1}};
  model.seed = 3;
  model.cfe_demote_min_card = GetParam().min_card;
  BinnedData bins = build_binned_data(x, n, 2, 32, model.cat_features, 0);
  BinnedData flat_bins = build_binned_data(flat, n, 2, 32, model.cat_features, 0);
  ASSERT_EQ(bins.bin_edges[1].size(), 10u);
  ASSERT_TRUE(bins.is_categorical[1]);
  VarnoltModel reference = model;
  const auto col = fit_cfe_residual(model, bins, x, y, n, 2);
  const auto ref = fit_cfe_residual(reference, flat_bins, x, y, n, 2);
  ASSERT_TRUE(col.has_value() && ref.has_value());
  EXPECT_EQ(*col == *ref, GetParam().masked);
  EXPECT_EQ(model.cfe_resid_prior == reference.cfe_resid_prior, GetParam().masked);
}
INSTANTIATE_TEST_SUITE_P(Cases, ResidualMask,
                         ::testing::Values(MaskCase{"regression", 10, true},
                                           MaskCase{"regression", 11, false},
                                           MaskCase{"binary", 10, true},
                                           MaskCase{"binary", 11, false},
                                           MaskCase{"binary", 2, true}));

TEST(Residual, TablesHoldEveryKeyedRowAndTheResidualSum) {
  for (const char* task : {"regression", "binary"}) {
    Fixture f = make_fixture(300, task);
    const auto col = run(f);
    ASSERT_TRUE(col.has_value());
    ASSERT_EQ(f.model.cfe_resid_tables.size(), 1u);
    double rows = 0.0, sum = 0.0;
    for (const auto& [key, e] : f.model.cfe_resid_tables[0].entries) {
      rows += e.count;
      sum += e.sums.at(0);
    }
    EXPECT_EQ(rows, 300.0);
    // Every row is keyed, so the table's sums add up to all residuals: n times the prior.
    EXPECT_NEAR(sum, 300.0 * f.model.cfe_resid_prior, 1e-9) << task;
    EXPECT_EQ(f.model.cfe_resid_tables[0].entries.size(), 6u);
  }
}

TEST(Residual, OneTupleKeySeenInOneRowOnlyGivesThePrior) {
  Fixture f = make_fixture(120, "regression");
  f.x[2 * 7 + 1] = 42.0;  // one row's own category: no other fold holds it
  const auto col = run(f);
  ASSERT_TRUE(col.has_value());
  EXPECT_DOUBLE_EQ((*col)[7], f.model.cfe_resid_prior);
  EXPECT_NE((*col)[8], f.model.cfe_resid_prior);
}

// The out-of-fold margins restated: rows shuffled by a generator keyed with seed + 53218 take
// fold (position mod F); per fold, rounds of depth-3 trees (lambda at least 1, minimum child
// weight 1, seed XOR t x 0x9E3779B9) over the other folds' rows, each added with weight 0.3. The
// prior and every key's residual sum follow from them. lambda_reg 0.1 sees the floor. In the
// second case the trees' split audits draw their halves from the tree seed (twin fixture).
struct MarginCase {
  const char* name;
  bool twins;
  uint64_t rounds;
};
class ResidualMargins : public ::testing::TestWithParam<MarginCase> {};

TEST_P(ResidualMargins, OutOfFoldMarginsOfTheResidualTrees) {
  Fixture f = GetParam().twins ? make_twin_fixture(240) : make_fixture(240, "regression");
  f.model.lambda_reg = 0.1;
  f.model.cfe_residual_rounds = GetParam().rounds;
  ASSERT_TRUE(with_default_pool([&] { return run(f); }).has_value());

  const std::size_t n = f.n_rows;
  double base = 0.0;
  for (const double v : f.y) base += v;
  base /= static_cast<double>(n);
  const std::size_t F = cfe_residual_fold_count(f.model.cfe_folds, n);
  std::vector<uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  Rng rng(f.model.seed + 53218);
  shuffle(rng, order);
  std::vector<std::size_t> fold(n);
  for (std::size_t i = 0; i < n; ++i) fold[order[i]] = i % F;
  const uint64_t card = f.binned.bin_edges[1].size() + 1;  // the categorical column
  std::vector<bool> mask(f.n_features, true);
  mask[1] = card <= f.model.cfe_demote_min_card;
  std::vector<double> oof(n);
  for (std::size_t v = 0; v < F; ++v) {
    std::vector<uint32_t> rows;
    for (std::size_t r = 0; r < n; ++r) {
      if (fold[r] != v) rows.push_back(static_cast<uint32_t>(r));
    }
    std::vector<double> margins(n, base), grad(n), hess(n, 1.0);
    for (uint64_t t = 0; t < f.model.cfe_residual_rounds; ++t) {
      for (std::size_t r = 0; r < n; ++r) grad[r] = margins[r] - f.y[r];
      // The split rules' unit: the dispersion of the tree's gradients, where a rule reads it.
      if (gain_unit_read(f.model, f.binned)) f.binned.gain_unit = loss_dispersion(grad, hess);
      DecisionTree tree;
      with_default_pool([&] {
        grow_tree_depthwise(tree, f.binned, grad, hess, rows, mask,
                            plain_depthwise_settings(1.0, 0.0, 3, 1.0,
                                                     f.model.seed ^ (t * 0x9E3779B9ull)));
        add_tree_to_predictions(tree, f.binned, margins, 0.3);
      });
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (fold[r] == v) oof[r] = margins[r];
    }
  }
  std::map<int64_t, double> key_sum;
  double prior = 0.0;
  const std::vector<int64_t> keys = cfe_tuple_keys(f.x, n, f.n_features, f.model.cfe_tuples[0]);
  for (std::size_t r = 0; r < n; ++r) {
    const double res = f.y[r] - oof[r];
    prior += res;
    key_sum[keys[r]] += res;
  }
  prior /= static_cast<double>(n);
  EXPECT_NEAR(f.model.cfe_resid_prior, prior, 1e-12);
  ASSERT_EQ(f.model.cfe_resid_tables[0].entries.size(), key_sum.size());
  for (const auto& [key, sum] : key_sum) {
    EXPECT_NEAR(f.model.cfe_resid_tables[0].entries.at(key).sums.at(0), sum, 1e-9) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResidualMargins,
                         ::testing::Values(MarginCase{"plain", false, 3},
                                           MarginCase{"audited_twins", true, 5}),
                         [](const ::testing::TestParamInfo<MarginCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(Residual, SameColumnWhateverTheThreadCount) {
  Fixture a = make_fixture(400, "binary");
  Fixture b = make_fixture(400, "binary");
  const auto one = with_pool(1, [&] { return run(a); });
  const auto many = with_pool(4, [&] { return run(b); });
  ASSERT_TRUE(one.has_value() && many.has_value());
  EXPECT_EQ(*one, *many);
  EXPECT_EQ(a.model.cfe_resid_prior, b.model.cfe_resid_prior);
}

}  // namespace
}  // namespace varnolt
