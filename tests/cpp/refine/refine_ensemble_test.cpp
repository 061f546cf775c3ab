// Backfitting refinement of single-output ensembles: against a plain serial re-statement of the
// passes (masks, in-sample sets, start margins, tree weights, the three losses), the line search,
// the thresholds and the cases the passes must survive.
#include "refine/refine_ensemble.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "leaf/extra_terms.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/poisson_bound.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "refine/leaf_terms.hpp"
#include "refine/refine_fixture.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_refine::random_binned;
using testing_refine::random_labels;
using testing_refine::random_model;

double weight_of(const VarnoltModel& m, std::size_t i) {
  return i < m.dart_tree_weights.size() ? m.dart_tree_weights[i] : 1.0;
}

// Leaf `node` of tree t gives row r its lookup table's value (numeric tables with one cell per
// code here) or its constant value.
bool has_table(const DecisionTree& t, std::size_t node) {
  return node < t.cat_lookups.size() && t.cat_lookups[node].has_value();
}

double leaf_output(const DecisionTree& t, const BinnedData& b, std::size_t node, std::size_t r) {
  if (!has_table(t, node)) return t.values[node];
  const CatLookup& table = *t.cat_lookups[node];
  const uint16_t code = b.bin_indices[table.feature * b.n_rows + r];
  return code < table.bin_values.size() ? table.bin_values[code] : table.default_value;
}

// The rank objective's pair terms at margins m: row r against row partner[r], p = sigma(m_r -
// m_partner), g = p - 1 for a positive row and p for a negative one.
void pair_derivatives(const std::vector<double>& m, const std::vector<double>& y,
                      const std::vector<std::size_t>& partner, std::vector<double>& g,
                      std::vector<double>& h) {
  for (std::size_t r = 0; r < m.size(); ++r) {
    const double p = 1.0 / (1.0 + std::exp(-(m[r] - m[partner[r]])));
    g[r] = y[r] > 0.5 ? p - 1.0 : p;
    h[r] = std::max(p * (1 - p), 1e-16);
  }
}

// The passes written out row by row, for trees with plain leaves and lookup leaves (left as they
// are, their tables' values in the margins). "rank" refits under the pairwise loss of each row
// against the row of the other class its index hashes to, and centres each refitted tree: its
// mean output over the rows, lookup tables included, is 0 (the loss cannot see a common shift);
// both classes are present.
void reference_refine(VarnoltModel& model, const BinnedData& b, const std::vector<double>& y,
                      std::size_t n, uint64_t passes, const std::vector<double>* start) {
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::string task = model.task;
  std::vector<double> m(n, model.base_score);
  if (start) m = *start;
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    for (std::size_t r = 0; r < n; ++r) {
      const DecisionTree& t = model.trees[i];
      m[r] += s * weight_of(model, i) * leaf_output(t, b, leaf_index(t, b, r), r);
    }
  }
  const bool masked = n >= 101 && passes >= 2;
  std::vector<uint8_t> mask(n, 1);
  Rng rng(model.seed + 999);
  std::vector<double> g(n), h(n), u(n), old(n);
  std::vector<std::size_t> partner(n);
  if (task == "rank") {
    std::vector<std::size_t> pos, neg;
    for (std::size_t r = 0; r < n; ++r) (y[r] > 0.5 ? pos : neg).push_back(r);
    for (std::size_t r = 0; r < n; ++r) {
      const std::vector<std::size_t>& other = y[r] > 0.5 ? neg : pos;
      partner[r] = other[(r * 2654435761ull) % other.size()];
    }
  }
  for (uint64_t p = 0; p < passes; ++p) {
    if (masked) {
      for (std::size_t r = 0; r < n; ++r) mask[r] = rng.gen_float() < 0.8;
    }
    for (std::size_t i = 0; i < model.trees.size(); ++i) {
      DecisionTree& t = model.trees[i];
      const double step = s * weight_of(model, i);
      std::vector<uint32_t> leaf(n);
      std::vector<uint8_t> used(n);
      for (std::size_t r = 0; r < n; ++r) {
        leaf[r] = leaf_index(t, b, r);
        old[r] = has_table(t, leaf[r]) ? 0.0 : t.values[leaf[r]];
        m[r] -= step * old[r];
        if (task == "rank") {
          // after every row has left the tree
        } else if (task == "binary") {
          const double pr = 1.0 / (1.0 + std::exp(-m[r]));
          g[r] = pr - y[r];
          h[r] = std::max(pr * (1 - pr), 1e-16);
        } else if (task == "poisson") {
          const double mu = std::min(std::exp(m[r]), 1e15);
          g[r] = mu - y[r];
          h[r] = std::max(mu, 1e-16);
        } else {
          g[r] = m[r] - y[r];
          h[r] = 1.0;
        }
        const bool in = i < model.tree_in_sample.size() &&
                        ((model.tree_in_sample[i][r / 64] >> (r % 64)) & 1u);
        used[r] = mask[r] && !in;
      }
      if (task == "rank") pair_derivatives(m, y, partner, g, h);
      std::vector<double> nv(t.values.size(), 0.0), gsum(t.values.size(), 0.0),
          hsum(t.values.size(), 0.0);
      for (std::size_t node = 0; node < t.values.size(); ++node) {
        if (t.split_features[node] != kLeafFeature || has_table(t, node)) continue;
        double gs = 0, hs = 0;
        for (std::size_t r = 0; r < n; ++r) {
          if (leaf[r] == node && used[r]) {
            gs += g[r];
            hs += h[r];
          }
        }
        gsum[node] = gs;
        hsum[node] = hs;
        nv[node] = plain_leaf_value(gs, hs, model.lambda_reg, model.l1_reg);
        if (task == "poisson") {  // a step up goes to the leaf's optimum
          const double g_l1 = model.l1_reg > 0.0 ? gs + model.l1_reg : gs;
          nv[node] = poisson_leaf_optimum(g_l1, hs, model.lambda_reg, nv[node]);
        }
      }
      for (std::size_t r = 0; r < n; ++r) u[r] = has_table(t, leaf[r]) ? 0.0 : nv[leaf[r]];
      double a = 1.0;
      // The empirical-Bayes factor of the trees before this one, as they stand.
      const auto eb_factor = [&] {
        if (!model.leaf_eb || i < model.leaf_eb_min_trees) return 1.0;
        double k = 0, sum = 0, sq = 0;
        for (std::size_t j = 0; j < i; ++j) {
          for (const double v : model.trees[j].values) {
            k += 1;
            sum += v;
            sq += v * v;
          }
        }
        if (k < 4) return 1.0;
        const double tau2 = std::max(sq / k - (sum / k) * (sum / k), 0.0) * model.leaf_eb_scale;
        return tau2 < 1e-12 ? 0.1 : tau2 / (1.0 + tau2);
      };
      if (task == "rank") {
        std::vector<double> trial(n), tg(n), th(n);
        for (int it = 0; it < 5; ++it) {
          for (std::size_t r = 0; r < n; ++r) trial[r] = m[r] + a * (step * u[r]);
          pair_derivatives(trial, y, partner, tg, th);
          double ga = 0, ha = 0;
          for (std::size_t r = 0; r < n; ++r) {
            if (!used[r]) continue;
            const double d = step * (u[r] - u[partner[r]]);
            ga += tg[r] * d;
            ha += th[r] * d * d;
          }
          if (std::abs(ha) < 1e-30) break;
          a = std::min(std::max(a - ga / ha, 0.0), 2.0);
        }
        a *= eb_factor();
      } else if (task == "binary" || task == "poisson") {
        for (int it = 0; it < 5; ++it) {
          double ga = 0, ha = 0;
          for (std::size_t r = 0; r < n; ++r) {
            if (!used[r]) continue;
            const double d = step * u[r];
            const double mm = m[r] + a * d;
            const double mu = task == "binary" ? 1.0 / (1.0 + std::exp(-mm)) : std::min(std::exp(mm), 1e15);
            const double hh = task == "binary" ? std::max(mu * (1 - mu), 1e-16) : std::max(mu, 1e-16);
            ga += d * (mu - y[r]);
            ha += hh * d * d;
          }
          if (std::abs(ha) < 1e-30) break;
          a = std::min(std::max(a - ga / ha, 0.0), 2.0);
        }
        a *= eb_factor();
      } else {
        double s1 = 0, s2 = 0;
        for (std::size_t r = 0; r < n; ++r) {
          if (!used[r]) continue;
          s1 += (m[r] - y[r]) * u[r];
          s2 += u[r] * u[r];
        }
        if (s2 > 1e-30) a = std::min(std::max(-s1 / (s2 * step), 0.0), 2.0);
        a *= eb_factor();
      }
      if (task == "poisson") {  // no leaf steps past its optimum at the step it takes
        for (std::size_t node = 0; node < t.values.size(); ++node) {
          nv[node] = poisson_step_bound(gsum[node], hsum[node], model.lambda_reg, step * a,
                                        nv[node]);
        }
        for (std::size_t r = 0; r < n; ++r) u[r] = has_table(t, leaf[r]) ? 0.0 : nv[leaf[r]];
      }
      for (std::size_t node = 0; node < t.values.size(); ++node) {
        if (t.split_features[node] == kLeafFeature && !has_table(t, node)) {
          t.values[node] = a * nv[node];
        }
      }
      for (std::size_t r = 0; r < n; ++r) m[r] += (step * a) * u[r];
      if (task == "rank") {
        // The refitted tree is centred: its outputs over the rows, tables included, average 0.
        double sum = 0.0;
        for (std::size_t r = 0; r < n; ++r) sum += leaf_output(t, b, leaf[r], r);
        const double mean = sum / static_cast<double>(n);
        if (mean != 0.0) {
          shift_tree(t, -mean);
          for (std::size_t r = 0; r < n; ++r) m[r] -= step * mean;
        }
      }
    }
  }
}

struct RefCase {
  const char* name;
  const char* task;
  std::size_t n;
  uint64_t passes;
  bool start;
  bool weights;
  bool in_sample;
  bool lookups = false;
  bool leaf_eb = false;
  double learning_rate = 0.3;
};

class RefineAgainstReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(RefineAgainstReference, MatchesTheSerialPasses) {
  const RefCase& c = GetParam();
  std::mt19937 gen(17);
  const BinnedData b = random_binned(gen, c.n, 3, 12, {false, false, true});
  VarnoltModel model = random_model(gen, b, 4, 3, 12);
  model.task = c.task;
  model.learning_rate = c.learning_rate;
  model.base_score = 0.2;
  model.l1_reg = 0.05;
  model.seed = 5;
  const std::vector<double> y = random_labels(gen, c.n, c.task);
  std::vector<double> start;
  if (c.start) {
    std::normal_distribution<double> nd(0.0, 0.5);
    for (std::size_t r = 0; r < c.n; ++r) start.push_back(nd(gen));
  }
  if (c.weights) model.dart_tree_weights = {1.0, 0.5, 1.5};  // the last tree has no entry
  if (c.leaf_eb) {
    model.leaf_eb = true;
    model.leaf_eb_min_trees = 1;  // trees 1 and 2 take the factor of the trees before them
    model.leaf_eb_scale = 3.0;
  }
  if (c.in_sample) {
    for (std::size_t t = 0; t < 3; ++t) {
      std::vector<uint64_t> bits((c.n + 63) / 64, 0);
      for (std::size_t r = 0; r < c.n; ++r) {
        if (gen() % 2 == 0) bits[r / 64] |= uint64_t{1} << (r % 64);
      }
      model.tree_in_sample.push_back(bits);
    }
  }
  if (c.lookups) {
    // Every other leaf of each tree reads a table over the codes of feature 1.
    std::uniform_real_distribution<double> cell(-1.0, 1.0);
    for (DecisionTree& t : model.trees) {
      bool take = false;
      for (std::size_t node = 0; node < t.values.size(); ++node) {
        if (t.split_features[node] != kLeafFeature || !(take = !take)) continue;
        CatLookup table;
        table.feature = 1;
        table.is_numeric = true;
        table.n_coarse_bins = 256;
        for (int code = 0; code < 10; ++code) table.bin_values.push_back(cell(gen));
        table.default_value = cell(gen);  // codes 10 and 11
        t.cat_lookups[node] = table;
      }
    }
  }
  VarnoltModel expected = model;
  reference_refine(expected, b, y, c.n, c.passes, c.start ? &start : nullptr);
  refine_ensemble(model, b, y, c.n, c.passes,
                  c.start ? std::optional<std::span<const double>>(start) : std::nullopt);
  const bool exact = c.n < 4096;  // chunked line-search sums may differ in the last bits
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    for (std::size_t i = 0; i < model.trees[t].values.size(); ++i) {
      const double want = expected.trees[t].values[i];
      if (exact) {
        ASSERT_EQ(model.trees[t].values[i], want) << "tree " << t << " node " << i;
      } else {
        ASSERT_NEAR(model.trees[t].values[i], want, 1e-9 * (1.0 + std::abs(want)));
      }
    }
    for (std::size_t i = 0; i < model.trees[t].values.size(); ++i) {
      if (!has_table(model.trees[t], i)) continue;
      ASSERT_EQ(model.trees[t].cat_lookups[i]->bin_values, expected.trees[t].cat_lookups[i]->bin_values);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefineAgainstReference,
    ::testing::Values(RefCase{"regression_one_pass", "regression", 300, 1, false, false, false},
                      RefCase{"regression_100_rows_no_mask", "regression", 100, 2, false, false, false},
                      RefCase{"regression_101_rows_masked", "regression", 101, 2, false, false, false},
                      RefCase{"binary_masked_in_sample", "binary", 400, 3, false, false, true},
                      RefCase{"poisson_own_derivatives", "poisson", 300, 2, true, false, false},
                      RefCase{"rank_pairwise_one_pass", "rank", 200, 1, false, true, false},
                      RefCase{"rank_pairwise_masked_in_sample", "rank", 400, 3, true, false, true},
                      RefCase{"rank_pairwise_parallel_rows", "rank", 6000, 2, false, true, false},
                      RefCase{"rank_pairwise_lookup_leaves", "rank", 300, 2, false, false, false, true},
                      RefCase{"binary_start_and_weights", "binary", 250, 2, true, true, false},
                      RefCase{"regression_parallel_rows", "regression", 6000, 2, true, true, true},
                      RefCase{"regression_lookup_leaves", "regression", 300, 2, true, true, false, true},
                      RefCase{"binary_lookup_leaves", "binary", 300, 1, false, false, true, true},
                      RefCase{"regression_leaf_eb", "regression", 300, 2, false, true, false,
                              false, true},
                      RefCase{"poisson_leaf_eb", "poisson", 300, 1, true, false, false, false,
                              true},
                      RefCase{"poisson_step_above_one", "poisson", 300, 2, true, true, false,
                              false, false, 1.0},
                      RefCase{"rank_leaf_eb_lookup_leaves", "rank", 300, 2, false, false, true,
                              true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Sample weights: the refinement fits the loop's weighted objective. A row of weight 0 is a row
// that is not there (the refit equals the one on the other rows alone, to the bit), and a row of
// whole weight k counts as k copies of itself (leaf sums and line search alike). Rank pairs rows
// by their labels' order, so neither holds for it.
struct WeightCase {
  const char* name;
  const char* task;
  bool linear = false;  // leaf terms: their fit reads a leaf's row count
};
class WeightedRefine : public ::testing::TestWithParam<WeightCase> {};

TEST_P(WeightedRefine, ZeroWeightRowsAreAbsentAndWholeWeightsAreCopies) {
  const WeightCase& c = GetParam();
  std::mt19937 gen(31);
  const std::size_t n = 300;
  const BinnedData b = random_binned(gen, n, 3, 8);
  VarnoltModel model = random_model(gen, b, 4, 4, 8);
  model.task = c.task;
  model.leaf_linear = c.linear;
  model.learning_rate = 1.0;  // the line search's factor stays inside [0, 2]
  const std::vector<double> y = random_labels(gen, n, c.task);
  std::vector<double> w(n);
  std::vector<uint32_t> kept, copies;
  for (uint32_t r = 0; r < n; ++r) {
    w[r] = r % 5 == 0 ? 0.0 : static_cast<double>(1 + r % 3);
    if (w[r] > 0.0) kept.push_back(r);
    for (int k = 0; k < static_cast<int>(w[r]); ++k) copies.push_back(r);
  }
  VarnoltModel weighted = model, plain = model, absent = model, copied = model;
  refine_ensemble(weighted, b, y, n, 1, std::nullopt, w);
  refine_ensemble(plain, b, y, n, 1, std::nullopt);
  refine_ensemble(absent, testing_refine::rows_of(b, kept), testing_refine::entries_at(y, kept),
                  kept.size(), 1, std::nullopt, testing_refine::entries_at(w, kept));
  refine_ensemble(copied, testing_refine::rows_of(b, copies),
                  testing_refine::entries_at(y, copies), copies.size(), 1, std::nullopt);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& got = weighted.trees[t];
    EXPECT_NE(got.values, plain.trees[t].values) << t;  // the weights matter
    EXPECT_EQ(got.values, absent.trees[t].values) << t;
    EXPECT_EQ(got.ramp_slopes, absent.trees[t].ramp_slopes) << t;
    if (c.linear) continue;  // copies change leaf row counts, which the terms' fit reads
    for (std::size_t j = 0; j < got.values.size(); ++j) {
      const double want = copied.trees[t].values[j];
      EXPECT_NEAR(got.values[j], want, 1e-9 * std::max(1.0, std::fabs(want))) << t << " " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WeightedRefine,
    ::testing::Values(WeightCase{"squared_error", "regression"}, WeightCase{"logistic", "binary"},
                      WeightCase{"poisson", "poisson"},
                      WeightCase{"squared_error_leaf_terms", "regression", true},
                      WeightCase{"logistic_leaf_terms", "binary", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RefineEnsemble, ZeroPassesChangeNoValueAndMaskDrawsNeedTwoPasses) {
  std::mt19937 gen(3);
  const BinnedData b = random_binned(gen, 500, 2, 8);
  VarnoltModel model = random_model(gen, b, 3, 2, 8);
  const std::vector<double> y = random_labels(gen, 500, "regression");
  VarnoltModel zero = model;
  refine_ensemble(zero, b, y, 500, 0, std::nullopt);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(zero.trees[t].values, model.trees[t].values);

  // With one pass every row is used: the same seed or another gives the same leaves.
  VarnoltModel one_a = model, one_b = model;
  one_b.seed = 12345;
  refine_ensemble(one_a, b, y, 500, 1, std::nullopt);
  refine_ensemble(one_b, b, y, 500, 1, std::nullopt);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(one_a.trees[t].values, one_b.trees[t].values);
  // With two passes the mask comes from the seed.
  VarnoltModel two_a = model, two_b = model;
  two_b.seed = 12345;
  refine_ensemble(two_a, b, y, 500, 2, std::nullopt);
  refine_ensemble(two_b, b, y, 500, 2, std::nullopt);
  EXPECT_NE(two_a.trees[0].values, two_b.trees[0].values);
}

TEST(RefineEnsemble, ResultsDoNotDependOnTheThreadCount) {
  std::mt19937 gen(9);
  const BinnedData b = random_binned(gen, 9000, 3, 16);
  VarnoltModel model = random_model(gen, b, 5, 4, 16);
  model.task = "binary";
  model.leaf_linear = true;
  const std::vector<double> y = random_labels(gen, 9000, "binary");
  VarnoltModel one = model, many = model;
  with_pool(1, [&] { refine_ensemble(one, b, y, 9000, 2, std::nullopt); });
  with_pool(4, [&] { refine_ensemble(many, b, y, 9000, 2, std::nullopt); });
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_EQ(one.trees[t].values, many.trees[t].values);
    EXPECT_EQ(one.trees[t].ramp_slopes, many.trees[t].ramp_slopes);
  }
}

TEST(RefineEnsemble, LeafWithoutUsedRowsGetsZeroAndTreeWithMarginNodesIsRefused) {
  std::mt19937 gen(1);
  BinnedData b = random_binned(gen, 64, 1, 4);
  VarnoltModel model;
  model.trees.push_back(testing_trees::stump(0, 1, 0.7, -0.7));
  // Every row of the left leaf (codes 0 and 1) is in the tree's in-sample set.
  std::vector<uint64_t> bits(1, 0);
  for (std::size_t r = 0; r < 64; ++r) {
    if (b.bin_indices[r] <= 1) bits[0] |= uint64_t{1} << r;
  }
  model.tree_in_sample = {bits};
  const std::vector<double> y(64, 1.0);
  refine_ensemble(model, b, y, 64, 1, std::nullopt);
  EXPECT_EQ(model.trees[0].values[1], 0.0);
  EXPECT_GT(model.trees[0].values[2], 0.0);

  model.trees[0].split_features[0] = kMarginFeature;
  EXPECT_THROW(refine_ensemble(model, b, y, 64, 1, std::nullopt), InternalFailure);
}

TEST(RefineEnsemble, UntouchedLeafPairTermsStayAsAFixedOffset) {
  // y is exactly the pair term of the single leaf: the refit value must stay at 0, not absorb it.
  std::mt19937 gen(2);
  const BinnedData b = random_binned(gen, 200, 2, 6);
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  DecisionTree t = testing_trees::make_tree(1);
  t.leaf_pair_slopes = {0.25};
  t.leaf_pair_features = {0, 1};
  model.trees.push_back(t);
  std::vector<double> y(200);
  for (std::size_t r = 0; r < 200; ++r) {
    y[r] = 0.25 * b.bin_indices[r] * b.bin_indices[200 + r];
  }
  refine_ensemble(model, b, y, 200, 1, std::nullopt);
  EXPECT_EQ(model.trees[0].values[0], 0.0);
  EXPECT_EQ(model.trees[0].leaf_pair_slopes[0], 0.25);
}

// Under a monotone constraint the order hold may move values, pair slopes the refit does not
// touch and lookup cells. The next tree of the pass must be refitted from margins holding what
// the held tree stores: the same as refitting it alone from margins the stored first tree gives.
TEST(RefineEnsemble, ConstrainedRefitsReadTheHeldTreeAsStored) {
  for (const bool lookups : {false, true}) {
    std::mt19937 gen(23);
    const std::size_t n = 100;  // below the row mask's threshold: one pass, every row
    const BinnedData b = random_binned(gen, n, 3, 12);
    VarnoltModel model = random_model(gen, b, 2, 3, 12);
    model.base_score = 0.1;
    model.monotone_constraints = {1, 0, 0};
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (DecisionTree& t : model.trees) {
      const std::size_t nodes = t.values.size();
      t.leaf_pair_slopes.assign(nodes, 0.0);
      t.leaf_pair_features.assign(2 * nodes, kNoFeature);
      bool take = false;
      for (std::size_t i = 0; i < nodes; ++i) {
        if (t.split_features[i] != kLeafFeature) continue;
        t.leaf_pair_slopes[i] = 0.01 * unit(gen);
        t.leaf_pair_features[2 * i] = 1;
        t.leaf_pair_features[2 * i + 1] = 2;
        if (!lookups || !(take = !take)) continue;
        CatLookup table;
        table.feature = 1;
        table.is_numeric = true;
        table.n_coarse_bins = 256;
        for (int code = 0; code < 12; ++code) table.bin_values.push_back(unit(gen));
        table.default_value = unit(gen);
        t.cat_lookups[i] = table;
      }
    }
    const std::vector<double> y = random_labels(gen, n, "regression");
    VarnoltModel second = model;
    second.trees.erase(second.trees.begin());
    refine_ensemble(model, b, y, n, 1, std::nullopt);
    std::vector<double> start(n);
    for (std::size_t r = 0; r < n; ++r) {
      start[r] = model.base_score + model.learning_rate * leaf_value(model.trees[0], b, r);
    }
    refine_ensemble(second, b, y, n, 1, std::span<const double>(start));
    const DecisionTree& got = model.trees[1];
    const DecisionTree& want = second.trees[0];
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_NEAR(leaf_value(got, b, r), leaf_value(want, b, r), 1e-9)
          << "row " << r << (lookups ? " with lookups" : "");
    }
  }
}

// A leaf's optimum times a step above 1 (learning rate 1, a line search factor up to 2) would
// carry its rows past that optimum: each leaf stops on it, or short of it.
TEST(RefineEnsemble, PoissonLeavesStopAtTheirOptimumWhateverTheStep) {
  std::mt19937 gen(8);
  const BinnedData b = random_binned(gen, 400, 3, 12);
  VarnoltModel model = random_model(gen, b, 1, 3, 12);
  model.task = "poisson";
  model.learning_rate = 1.0;
  const std::vector<double> y = random_labels(gen, 400, "poisson");
  const std::vector<double> start(400, -2.0);  // every row far below its label
  refine_ensemble(model, b, y, 400, 1, std::span<const double>(start));
  const DecisionTree& t = model.trees[0];
  int on_optimum = 0;
  for (std::size_t node = 0; node < t.values.size(); ++node) {
    if (t.split_features[node] != kLeafFeature) continue;
    double gs = 0.0, hs = 0.0;
    for (std::size_t r = 0; r < 400; ++r) {
      if (leaf_index(t, b, r) != node) continue;
      gs += std::exp(start[r]) - y[r];
      hs += std::exp(start[r]);
    }
    if (!(hs > 0.0) || !(gs < 0.0)) continue;
    double lo = 0.0, hi = std::log1p(-gs / hs);  // the optimum of the leaf's rows, by bisection
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      (hs * std::exp(mid) - (hs - gs) + model.lambda_reg * mid > 0.0 ? hi : lo) = mid;
    }
    EXPECT_LE(t.values[node], hi + 1e-9) << node;
    on_optimum += std::fabs(t.values[node] - hi) < 1e-7;
  }
  EXPECT_GT(on_optimum, 0);
}

TEST(RefineEnsemble, StartMarginsAreNotAbsorbedByTheLeaves) {
  // Squared error, one leaf: the leaves fit y - start, whatever the size of the start offset.
  std::mt19937 gen(4);
  const BinnedData b = random_binned(gen, 300, 1, 4);
  VarnoltModel model;
  model.learning_rate = 0.5;
  model.lambda_reg = 0.0;
  model.trees.push_back(testing_trees::make_tree(1));
  model.trees[0].values = {0.1};
  const std::vector<double> start(300, 1000.0);
  const std::vector<double> y(300, 1001.0);
  refine_ensemble(model, b, y, 300, 1, std::span<const double>(start));
  // Newton value 1 / 0.5 = 2 would be the full step; the line search keeps it (a = 1).
  EXPECT_NEAR(model.trees[0].values[0] * 0.5, 1.0, 1e-9);
}

TEST(RefineEnsemble, TreesBeyondSixteenBitNodeIdsReachTheirDeepLeaves) {
  // A chain of 35,000 splits that every row passes on the right: the only reached leaf is node
  // 70,000, beyond what a 16-bit id holds.
  constexpr std::size_t kInner = 35'000;
  DecisionTree t = testing_trees::make_tree(2 * kInner + 1);
  for (std::size_t i = 0; i < kInner; ++i) {
    testing_trees::split(t, static_cast<uint32_t>(2 * i), 0, 0, static_cast<uint32_t>(2 * i + 1),
                         static_cast<uint32_t>(2 * i + 2));
  }
  std::mt19937 gen(5);
  BinnedData b = random_binned(gen, 50, 1, 4);
  for (auto& c : b.bin_indices) c = 3;
  VarnoltModel model;
  model.learning_rate = 1.0;
  model.lambda_reg = 0.0;
  model.trees.push_back(t);
  const std::vector<double> y(50, 0.5);
  refine_ensemble(model, b, y, 50, 1, std::nullopt);
  EXPECT_NEAR(model.trees[0].values[2 * kInner], 0.5, 1e-12);
  for (std::size_t i = 1; i < 2 * kInner; i += 2) ASSERT_EQ(model.trees[0].values[i], 0.0);
}

struct LineCase {
  const char* name;
  RefineLoss loss;
  std::vector<double> margins, y, u;
  double step;
  double expected;
  double tol;
  std::vector<double> weights = {};  // each row's sample weight (empty: 1)
};

class ScaleFactor : public ::testing::TestWithParam<LineCase> {};

TEST_P(ScaleFactor, FactorOfTheRefittedTree) {
  const LineCase& c = GetParam();
  const std::vector<uint8_t> used(c.u.size(), 1);
  EXPECT_NEAR(refine_scale_factor(c.loss, c.margins, c.y, c.u, used, c.step, c.weights),
              c.expected, c.tol);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleFactor,
    ::testing::Values(
        LineCase{"squared_no_curvature", RefineLoss::kSquared, {0, 0}, {1, 2}, {0, 0}, 0.1, 1.0, 0},
        LineCase{"squared_exact", RefineLoss::kSquared, {0, 0}, {0.1, 0.1}, {1, 1}, 0.2, 0.5, 1e-15},
        LineCase{"squared_clamped_at_0", RefineLoss::kSquared, {1, 1}, {0, 0}, {1, 1}, 0.1, 0.0, 0},
        LineCase{"squared_clamped_at_2", RefineLoss::kSquared, {0, 0}, {10, 10}, {1, 1}, 1.0, 2.0, 0},
        LineCase{"logistic_newton", RefineLoss::kLogistic, {0, 0}, {0.7, 0.7}, {1, 1}, 1.0,
                 std::log(0.7 / 0.3), 1e-6},
        LineCase{"logistic_clamped_at_2", RefineLoss::kLogistic, {0, 0}, {1, 1}, {1, 1}, 1.0, 2.0, 0},
        LineCase{"logistic_no_curvature", RefineLoss::kLogistic, {0, 0}, {1, 0}, {0, 0}, 1.0, 1.0, 0},
        LineCase{"poisson_newton", RefineLoss::kPoisson, {0, 0}, {2, 2}, {1, 1}, 1.0, std::log(2.0),
                 1e-6},
        // Weighted rows count as that many copies: (3 x 0.1 + 0.4) / (3 + 1); a positive share of
        // 0.7 against 0.3.
        LineCase{"squared_weighted", RefineLoss::kSquared, {0, 0}, {0.1, 0.4}, {1, 1}, 1.0, 0.175,
                 1e-15, {3, 1}},
        LineCase{"logistic_weighted", RefineLoss::kLogistic, {0, 0}, {1, 0}, {1, 1}, 1.0,
                 std::log(0.7 / 0.3), 1e-6, {0.7, 0.3}},
        // Pairs (0, 1) twice and (0, 2): the first widens by a, the second narrows by a; the loss
        // 2 ln(1 + e^-(a - x)) + ln(1 + e^(z + a)) with x = 0.5 - ln 3, z = -0.5 is least at 0.5.
        LineCase{"pairwise_newton", RefineLoss::kPairwise, {0, 0.5 - std::log(3.0), -0.5},
                 {1, 0, 0}, {0, -1, 1}, 1.0, 0.5, 1e-9},
        LineCase{"pairwise_clamped_at_2", RefineLoss::kPairwise, {0, 0}, {1, 0}, {1, 0}, 1.0, 2.0, 0},
        // A shift common to both rows moves no pair: nothing to scale.
        LineCase{"pairwise_common_shift", RefineLoss::kPairwise, {0, 0}, {1, 0}, {1, 1}, 1.0, 1.0,
                 0}),
    [](const auto& p) { return std::string(p.param.name); });

struct L1Case {
  double g, h, lambda, l1, expected;
};

class PlainLeafValue : public ::testing::TestWithParam<L1Case> {};

TEST_P(PlainLeafValue, NewtonValueWithTheL1Threshold) {
  const L1Case& c = GetParam();
  EXPECT_DOUBLE_EQ(plain_leaf_value(c.g, c.h, c.lambda, c.l1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainLeafValue,
                         ::testing::Values(L1Case{0.5, 1, 1, 1, 0.0},      // |v| = 0.25 <= 0.5
                                           L1Case{3, 1, 1, 1, -1.0},       // -1.5 + 0.5
                                           L1Case{-3, 1, 1, 1, 1.0},       // 1.5 - 0.5
                                           L1Case{3, 1, 1, 0, -1.5},       // no threshold
                                           L1Case{3, 0, 1, 0, 0.0},        // no curvature
                                           L1Case{3, -1, 1, 0, 0.0}));

}  // namespace
}  // namespace varnolt
