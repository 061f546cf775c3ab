// Lookup nodes and the per-leaf lookup search: the single-feature choice, the shrunk table, the
// stage order and its gates, the tuple tables' shapes, and the numeric stages.
#include "split/lookup_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "split/lookup_nodes.hpp"
#include "split/node_histogram.hpp"
#include "split_fixture.hpp"
#include "tree/leaf_value.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::TestColumn;

// A leaf over columns given by their codes; categorical columns also carry lookup codes
// (lookup bins = levels).
struct Leaf {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  double G = 0, H = 0;
};

TestColumn numeric_col(std::vector<uint16_t> codes, std::size_t n_bins) {
  TestColumn c;
  c.codes = std::move(codes);
  c.n_bins = n_bins;
  return c;
}
TestColumn cat_col(std::vector<uint16_t> codes, std::size_t levels) {
  TestColumn c;
  c.codes = std::move(codes);
  c.n_bins = levels + 1;
  c.categorical = true;
  return c;
}

Leaf make_leaf(const std::vector<TestColumn>& cols, std::vector<double> grad) {
  Leaf l;
  l.binned = make_binned(cols, false);
  const std::size_t n = grad.size();
  std::vector<uint16_t> lookup;
  for (const TestColumn& c : cols) {
    l.binned.cll_is_categorical.push_back(c.categorical);
    l.binned.cll_n_bins.push_back(c.categorical ? c.n_bins - 1 : 0);
    for (std::size_t r = 0; r < n; ++r) lookup.push_back(c.categorical ? c.codes[r] : kMissingCode);
  }
  l.binned.cll_hash_bins = LookupCodes(lookup, n);
  l.hess.assign(n, 1.0);
  l.grad = std::move(grad);
  for (uint32_t r = 0; r < n; ++r) l.rows.push_back(r);
  std::tie(l.G, l.H) = sum_grad_hess(l.grad, l.hess, l.rows);
  return l;
}

std::optional<LookupStats> choose(const Leaf& l, double penalty = 0.0, double min_hess = 1.0) {
  return choose_lookup_feature(l.binned, l.grad, l.hess, l.rows, l.G, l.H, 1.0, penalty, min_hess);
}

std::optional<LookupSearchResult> search(const Leaf& l, double smooth,
                                         const CatTupleConfig* config = nullptr,
                                         const LookupShape* shape = nullptr, double penalty = 0.0,
                                         double lambda = 1.0) {
  return find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, 0.0, lambda, penalty, 1.0,
                           smooth, false, shape, config);
}

std::optional<CatLookup> table_of(const std::optional<LookupSearchResult>& r) {
  if (!r) return std::nullopt;
  const auto* lk = std::get_if<LookupSearchResult::Lookup>(&r->value);
  if (lk == nullptr) return std::nullopt;
  return lk->table;
}

// --- choose_lookup_feature and the table ---

TEST(ChooseLookupFeature, AllCodesMissingGivesNothing) {
  const Leaf l = make_leaf({cat_col(std::vector<uint16_t>(10, kMissingCode), 3)},
                           {1, -1, 1, -1, 1, -1, 1, -1, 1, -1});
  EXPECT_FALSE(choose(l).has_value());
}

// One cell reaches the minimum hessian: dropped however large its gain.
TEST(ChooseLookupFeature, OneCountedCellIsDropped) {
  const Leaf l = make_leaf({cat_col({0, 0, 0, 0, 1}, 2)}, {10, 10, 10, 10, -40});
  EXPECT_FALSE(choose(l, 0.0, 2.0).has_value());
  EXPECT_TRUE(choose(l, 0.0, 1.0).has_value());
}

// Features 0 and 2 split the rows the same way (equal gains), feature 1 carries nothing.
TEST(ChooseLookupFeature, ZeroGainNeverChosenAndTiesGoToTheLowerIndex) {
  const std::vector<uint16_t> split = {0, 0, 1, 1, 0, 0, 1, 1};
  const std::vector<uint16_t> noise = {0, 1, 0, 1, 1, 0, 1, 0};
  const std::vector<double> grad = {1, 1, -1, -1, 1, 1, -1, -1};
  const Leaf l = make_leaf({cat_col(split, 2), cat_col(noise, 2), cat_col(split, 2)}, grad);
  const auto s = choose(l);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->feature, 0u);
  EXPECT_EQ(s->n_counted, 2u);
  // The noise column alone has zero gain (every cell's sum is 0) and is never chosen.
  const Leaf z = make_leaf({cat_col(noise, 2)}, grad);
  EXPECT_FALSE(choose(z).has_value());
}

// A table of 5 cells with 2 counted ones: 3 defaults; b = 0 gives Newton values, b > 0 values
// between the parent value and the Newton value.
TEST(LookupCategoryValues, CountedCellsShrinkTowardTheParent) {
  LookupStats s;
  s.n_cells = 5;
  s.grad_sums = {4.0, 0.0, -6.0, 1.0, 0.0};
  s.hess_sums = {3.0, 0.0, 5.0, 0.5, std::nan("")};
  const double a = 0.25, lambda = 1.0;
  const CatLookup plain = lookup_category_values(s, a, 0.0, lambda, 1.0);
  ASSERT_EQ(plain.bin_values.size(), 5u);
  EXPECT_DOUBLE_EQ(plain.bin_values[0], -4.0 / 4.0);
  EXPECT_DOUBLE_EQ(plain.bin_values[2], 6.0 / 6.0);
  for (const int c : {1, 3, 4}) EXPECT_EQ(plain.bin_values[c], a) << c;
  EXPECT_EQ(plain.default_value, a);
  EXPECT_EQ(plain.feature2, kNoFeature);
  EXPECT_FALSE(plain.is_numeric);
  const CatLookup shrunk = lookup_category_values(s, a, 2.0, lambda, 1.0);
  for (const int c : {0, 2}) {
    const double lo = std::min(a, plain.bin_values[c]), hi = std::max(a, plain.bin_values[c]);
    EXPECT_GT(shrunk.bin_values[c], lo) << c;
    EXPECT_LT(shrunk.bin_values[c], hi) << c;
  }
  const auto [t, score] = lookup_with_score({7.5, s}, a, 2.0, lambda, 1.0);
  EXPECT_EQ(score, 7.5);
  EXPECT_EQ(t.bin_values, shrunk.bin_values);
}

// --- the search ---

// A categorical column with a strong effect and a numeric column with a linear trend.
Leaf mixed_leaf(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint16_t> cat(n), num(n);
  std::vector<double> grad(n);
  std::normal_distribution<double> eps(0.0, 0.1);
  for (std::size_t r = 0; r < n; ++r) {
    cat[r] = static_cast<uint16_t>(rng() % 4);
    num[r] = static_cast<uint16_t>(rng() % 32);
    grad[r] = (cat[r] < 2 ? 2.0 : -2.0) + 0.05 * num[r] + eps(rng);
  }
  return make_leaf({cat_col(cat, 4), numeric_col(num, 32)}, grad);
}

TEST(FindLookupSplit, SmoothZeroBuildsNoTableButStillRamps) {
  const Leaf l = mixed_leaf(200, 1);
  EXPECT_TRUE(table_of(search(l, 5.0)).has_value());
  for (const double smooth : {0.0, -1.0, std::nan("")}) {
    const auto r = search(l, smooth);
    ASSERT_TRUE(r.has_value()) << smooth;
    EXPECT_FALSE(table_of(r).has_value()) << smooth;
  }
}

// A shape on a feature that is no longer categorical offers nothing; the numeric stages still run.
TEST(FindLookupSplit, ShapeOnANonCategoricalFeatureFallsThroughToNumericStages) {
  Leaf l = mixed_leaf(200, 2);
  LookupShape shape;
  shape.n_cells = 4;
  shape.feature = 0;
  const std::optional<CatLookup> t = table_of(search(l, 5.0, nullptr, &shape));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->feature, 0u);
  EXPECT_EQ(t->bin_values.size(), 4u);
  l.binned.cll_is_categorical[0] = false;
  const auto r = search(l, 5.0, nullptr, &shape);
  ASSERT_TRUE(r.has_value());
  const std::optional<CatLookup> u = table_of(r);
  EXPECT_TRUE(!u || u->is_numeric);
}

// A strided shape whose cells do not fit the features' codes is a broken invariant.
TEST(FindLookupSplit, StridedShapePastItsCellsFails) {
  const Leaf l = make_leaf({cat_col({0, 1, 2, 3, 0, 1, 2, 3}, 4), cat_col({0, 1, 2, 3, 3, 2, 1, 0}, 4)},
                           {1, 1, -1, -1, 1, 1, -1, -1});
  LookupShape shape;
  shape.feature = 0;
  shape.feature2 = 1;
  shape.pair_stride = 4;
  shape.n_cells = 16;
  EXPECT_NO_THROW(search(l, 5.0, nullptr, &shape));
  shape.n_cells = 12;
  EXPECT_ANY_THROW(search(l, 5.0, nullptr, &shape));
}

// Two 2-level columns whose equality decides the gradient: their sum-hashed pair separates the
// rows, each alone hardly does. The pair stage needs 24 rows; with 23 only a single-feature table
// can come back.
TEST(FindLookupSplit, SumHashedPairsStartAt24Rows) {
  for (const std::size_t n : {std::size_t{23}, std::size_t{24}}) {
    std::vector<uint16_t> a(n), b(n);
    std::vector<double> grad(n);
    for (std::size_t r = 0; r < n; ++r) {
      a[r] = static_cast<uint16_t>(r % 2);
      b[r] = static_cast<uint16_t>((r / 2) % 2);
      grad[r] = a[r] == b[r] ? 1.0 : -1.0;
    }
    const Leaf l = make_leaf({cat_col(a, 2), cat_col(b, 2)}, grad);
    const CatTupleConfig config;
    const std::optional<CatLookup> t = table_of(search(l, 5.0, &config));
    if (n == 23) {
      EXPECT_TRUE(!t || t->feature2 == kNoFeature);
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->feature2, 1u);
    EXPECT_EQ(t->bin_values.size(), 64u);
    EXPECT_EQ(t->pair_stride, 0u);
  }
}

// Columns of la and lb levels; the parity of their code sum decides the gradient. The tuple
// stage's table is strided when la x lb fits the budget (hash bins clamped to [8, 512]), else hashed into it.
struct TupleCase {
  std::size_t la, lb, hash_bins;
  std::size_t cells, stride;
};
class LookupTupleShapes : public ::testing::TestWithParam<TupleCase> {};
TEST_P(LookupTupleShapes, TableLayout) {
  const TupleCase tc = GetParam();
  const std::size_t n = 23;  // below the sum-hashed stage, so the tuple competes with one feature
  std::mt19937_64 rng(11);
  std::vector<uint16_t> a(n), b(n);
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<uint16_t>(r % tc.la);
    b[r] = static_cast<uint16_t>((r * 7 + r / 4) % tc.lb);
    grad[r] = (a[r] + b[r]) % 2 == 0 ? 1.0 : -1.0;
  }
  const Leaf l = make_leaf({cat_col(a, tc.la), cat_col(b, tc.lb)}, grad);
  CatTupleConfig config;
  config.lookups = true;
  config.min_leaf = 2;
  config.hash_bins = tc.hash_bins;
  config.gain_margin = 0.0;
  const std::optional<CatLookup> t = table_of(search(l, 1.0, &config, nullptr, 0.0, 0.01));
  ASSERT_TRUE(t.has_value());
  // The better single feature comes first.
  EXPECT_EQ(t->feature + t->feature2, 1u);
  EXPECT_EQ(t->feature3, kNoFeature);
  EXPECT_EQ(t->bin_values.size(), tc.cells);
  EXPECT_EQ(t->pair_stride, tc.stride);
}
INSTANTIATE_TEST_SUITE_P(Cases, LookupTupleShapes,
                         ::testing::Values(TupleCase{10, 12, 128, 120, 12},
                                           TupleCase{12, 12, 128, 128, 0},
                                           TupleCase{12, 12, 3, 8, 0},
                                           TupleCase{12, 12, 4096, 144, 12}));

// The tuple must beat the single feature's score by the margin: a margin just below the ratio of
// the two scores lets it win, one just above does not; a negative margin counts as 0.
TEST(FindLookupSplit, TupleMarginIsStrict) {
  const TupleCase tc{10, 12, 128, 120, 12};
  const std::size_t n = 23;
  std::vector<uint16_t> a(n), b(n);
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<uint16_t>(r % tc.la);
    b[r] = static_cast<uint16_t>((r * 7 + r / 4) % tc.lb);
    grad[r] = (a[r] + b[r]) % 2 == 0 ? 1.0 : -1.0;
  }
  const Leaf l = make_leaf({cat_col(a, tc.la), cat_col(b, tc.lb)}, grad);
  const auto run = [&](double margin) {
    CatTupleConfig config;
    config.lookups = true;
    config.min_leaf = 2;
    config.gain_margin = margin;
    return search(l, 1.0, &config, nullptr, 0.0, 0.01);
  };
  const auto single = run(1e9);
  const auto tuple = run(0.0);
  ASSERT_TRUE(single && tuple);
  ASSERT_EQ(table_of(single)->feature2, kNoFeature);
  ASSERT_EQ(table_of(tuple)->feature2, 1u);
  const double ratio = tuple->score / single->score;
  ASSERT_GT(ratio, 1.0);
  EXPECT_EQ(table_of(run((ratio - 1.0) * 0.99))->feature2, 1u);
  EXPECT_EQ(table_of(run((ratio - 1.0) * 1.01))->feature2, kNoFeature);
  EXPECT_EQ(run(-3.0)->score, tuple->score);
}

TEST(FindLookupSplit, NoPositiveScoreReturnsNothing) {
  // Every cell's gradient sum is 0 and no numeric column exists: every candidate scores 0.
  const Leaf l = make_leaf({cat_col({0, 0, 1, 1, 2, 2, 0, 0, 1, 1}, 3)},
                           {1, -1, 1, -1, 1, -1, 1, -1, 1, -1});
  EXPECT_FALSE(search(l, 5.0).has_value());
}

// --- numeric stages ---

// Only 5 of the rows carry a code (no ramp can form), so the coarse lookup is the result; its bin
// count follows the leaf's row count.
struct CoarseCase {
  std::size_t rows;
  std::size_t q;
};
class CoarseBins : public ::testing::TestWithParam<CoarseCase> {};
TEST_P(CoarseBins, BinCountFollowsRows) {
  const CoarseCase cc = GetParam();
  std::vector<uint16_t> codes(cc.rows, kMissingCode);
  std::vector<double> grad(cc.rows, 0.0);
  const uint16_t coded[5] = {63, 63, 64, 64, 255};
  const double g[5] = {3, 3, -3, -3, 5};
  for (int i = 0; i < 5; ++i) {
    codes[i] = coded[i];
    grad[i] = g[i];
  }
  const Leaf l = make_leaf({numeric_col(codes, 256)}, grad);
  const auto r = search(l, 1.0);
  const std::optional<CatLookup> t = table_of(r);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->is_numeric);
  EXPECT_EQ(t->n_coarse_bins, cc.q);
  EXPECT_EQ(t->bin_values.size(), cc.q);
  if (cc.q == 4) {
    // 63 in bin 0, 64 in bin 1, 255 in bin 3: three counted bins with their own signs.
    EXPECT_LT(lookup_table_value(*t, 63, -1, -1), 0.0);
    EXPECT_GT(lookup_table_value(*t, 64, -1, -1), 0.0);
    EXPECT_LT(lookup_table_value(*t, 255, -1, -1), 0.0);
    EXPECT_NE(lookup_table_value(*t, 255, -1, -1), lookup_table_value(*t, 63, -1, -1));
    EXPECT_EQ(t->bin_values[2], t->default_value);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, CoarseBins,
                         ::testing::Values(CoarseCase{20, 2}, CoarseCase{24, 3},
                                           CoarseCase{100, 4}));

// Numeric columns; the gradient is the negative product of the first two centred codes.
Leaf bilinear_leaf(std::size_t n, std::size_t n_numeric, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<TestColumn> cols;
  std::vector<std::vector<uint16_t>> codes(n_numeric, std::vector<uint16_t>(n));
  for (auto& c : codes) {
    for (auto& v : c) v = static_cast<uint16_t>(rng() % 16);
  }
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) {
    grad[r] = -(codes[0][r] - 7.5) * (codes[1][r] - 7.5) - 0.3 * codes[0][r];
  }
  for (auto& c : codes) cols.push_back(numeric_col(c, 16));
  return make_leaf(cols, grad);
}

bool is_leaf_pair(const std::optional<LookupSearchResult>& r) {
  return r && std::holds_alternative<LookupSearchResult::LeafPair>(r->value);
}
bool is_ramp(const std::optional<LookupSearchResult>& r) {
  return r && std::holds_alternative<LookupSearchResult::Ramp>(r->value);
}

TEST(FindLookupSplit, RampsNeedEightRowsLeafPairsTwelve) {
  EXPECT_FALSE(search(bilinear_leaf(7, 2, 3), 0.0).has_value());
  EXPECT_TRUE(is_ramp(search(bilinear_leaf(8, 2, 3), 0.0)));
  EXPECT_FALSE(is_leaf_pair(search(bilinear_leaf(11, 2, 3), 0.0)));
  EXPECT_TRUE(is_leaf_pair(search(bilinear_leaf(200, 2, 3), 0.0)));
}

TEST(FindLookupSplit, LeafPairsNeedAtMostTenNumericFeatures) {
  EXPECT_TRUE(is_leaf_pair(search(bilinear_leaf(300, 10, 4), 0.0)));
  EXPECT_FALSE(is_leaf_pair(search(bilinear_leaf(300, 11, 4), 0.0)));
}

// The leaf pair's terms reproduce the bilinear target: value = intercept + slopes x codes fits
// -grad / hess up to the ridge.
TEST(FindLookupSplit, LeafPairTermsFollowTheTarget) {
  const Leaf l = bilinear_leaf(400, 2, 5);
  const auto r = find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, -l.G / l.H, 1e-6,
                                   0.0, 1.0, 0.0, false, nullptr, nullptr);
  ASSERT_TRUE(is_leaf_pair(r));
  const auto& p = std::get<LookupSearchResult::LeafPair>(r->value);
  double worst = 0.0;
  for (const uint32_t row : l.rows) {
    const double ca = l.binned.bin_indices[p.feature_a * l.binned.n_rows + row];
    const double cb = l.binned.bin_indices[p.feature_b * l.binned.n_rows + row];
    const double v = p.intercept + p.slope_a * ca + p.slope_b * cb + p.pair_slope * ca * cb;
    worst = std::max(worst, std::fabs(v + l.grad[row]));
  }
  EXPECT_LT(worst, 1e-3);
}

// A two-feature ramp beats the one-feature ramps only with a larger gain; on a target linear in
// two codes it does, and its slopes recover the per-code coefficients.
TEST(FindLookupSplit, TwoFeatureRampRecoversBothSlopes) {
  std::mt19937_64 rng(6);
  const std::size_t n = 500;
  std::vector<uint16_t> a(n), b(n);
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<uint16_t>(rng() % 16);
    b[r] = static_cast<uint16_t>(rng() % 8);
    grad[r] = -(0.5 * a[r] - 2.0 * b[r]);
  }
  const Leaf l = make_leaf({numeric_col(a, 16), numeric_col(b, 8)}, grad);
  // Three numeric features would allow a leaf pair; with these two the product term is zero and
  // the ramp (fewer terms, smaller penalty) stays.
  const auto r = find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, -l.G / l.H, 1e-6,
                                   0.0, 1.0, 0.0, false, nullptr, nullptr);
  ASSERT_TRUE(r.has_value());
  double sa = 0, sb = 0;
  if (const auto* ramp = std::get_if<LookupSearchResult::Ramp>(&r->value)) {
    ASSERT_EQ(ramp->n_terms, 2u);
    sa = ramp->feature_a == 0 ? ramp->slope_a : ramp->slope_b;
    sb = ramp->feature_a == 0 ? ramp->slope_b : ramp->slope_a;
  } else {
    const auto& p = std::get<LookupSearchResult::LeafPair>(r->value);
    sa = p.feature_a == 0 ? p.slope_a : p.slope_b;
    sb = p.feature_a == 0 ? p.slope_b : p.slope_a;
  }
  EXPECT_NEAR(sa, 0.5, 1e-3);
  EXPECT_NEAR(sb, -2.0, 1e-3);
}

// Three numeric columns, each with its own trend, and a product term on the first two: unforced,
// the search keys its terms on the first two.
Leaf three_trend_leaf(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint16_t>> codes(3, std::vector<uint16_t>(n));
  for (auto& c : codes) {
    for (auto& v : c) v = static_cast<uint16_t>(rng() % 16);
  }
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double a = codes[0][r] - 7.5, b = codes[1][r] - 7.5, c = codes[2][r] - 7.5;
    grad[r] = -(0.8 * a + 0.5 * b - 0.3 * c + 0.1 * a * b);
  }
  return make_leaf({numeric_col(codes[0], 16), numeric_col(codes[1], 16),
                    numeric_col(codes[2], 16)},
                   grad);
}

// The numeric features a result keys on.
std::vector<uint32_t> keyed_features(const LookupSearchResult& r) {
  if (const auto* lk = std::get_if<LookupSearchResult::Lookup>(&r.value)) {
    return {lk->table.feature, lk->table.feature2, lk->table.feature3};
  }
  if (const auto* ramp = std::get_if<LookupSearchResult::Ramp>(&r.value)) {
    return {ramp->feature_a, ramp->feature_b};
  }
  const auto& pair = std::get<LookupSearchResult::LeafPair>(r.value);
  return {pair.feature_a, pair.feature_b};
}

// A monotone constraint keeps its feature out of the coarse table, the ramps and the leaf pairs
// (whose values along it could fall against the constraint); the free features still serve.
struct MonotoneLookupCase {
  std::vector<int8_t> monotone;
  double smooth;
  bool found;  // whether a free feature still gives a result
};
class MonotoneLookups : public ::testing::TestWithParam<MonotoneLookupCase> {};
TEST_P(MonotoneLookups, ConstrainedFeaturesAreNeverKeyed) {
  const MonotoneLookupCase mc = GetParam();
  const Leaf l = three_trend_leaf(400, 11);
  const auto run = [&](std::span<const int8_t> monotone) {
    return find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, -l.G / l.H, 1.0, 0.0, 1.0,
                             mc.smooth, false, nullptr, nullptr, monotone);
  };
  const auto constrained = [&](uint32_t f) { return f < mc.monotone.size() && mc.monotone[f]; };
  // Unforced, the result keys a feature the case constrains.
  const auto free_run = run({});
  ASSERT_TRUE(free_run.has_value());
  const std::vector<uint32_t> before = keyed_features(*free_run);
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), constrained));
  const auto r = run(mc.monotone);
  ASSERT_EQ(r.has_value(), mc.found);
  if (!r) return;
  for (const uint32_t f : keyed_features(*r)) EXPECT_FALSE(constrained(f)) << f;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, MonotoneLookups,
    ::testing::Values(MonotoneLookupCase{{1, 0, 0}, 0.0, true},
                      MonotoneLookupCase{{1, 0, 0}, 5.0, true},
                      MonotoneLookupCase{{0, -1}, 5.0, true},
                      MonotoneLookupCase{{1, 1, 0}, 5.0, true},
                      MonotoneLookupCase{{-1, 1, 1}, 5.0, false}));

// Zero constraints are no constraints: the result keeps its bits.
TEST(FindLookupSplit, ZeroConstraintsKeepTheResult) {
  const Leaf l = three_trend_leaf(400, 12);
  const std::vector<int8_t> zeros = {0, 0, 0, 0};
  for (const double smooth : {0.0, 5.0}) {
    const auto a = find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, 0.0, 1.0, 0.0, 1.0,
                                     smooth, false, nullptr, nullptr);
    const auto b = find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, 0.0, 1.0, 0.0, 1.0,
                                     smooth, false, nullptr, nullptr, zeros);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->score, b->score);
    EXPECT_EQ(a->value.index(), b->value.index());
    EXPECT_EQ(keyed_features(*a), keyed_features(*b));
  }
}

// --- shared rules ---

TEST(AdaptiveLookupSmooth, FallsBackToTheGivenWeight) {
  const std::vector<double> g = {5, -5, 2}, h = {10, 10, 10};
  EXPECT_EQ(adaptive_lookup_smooth(g, h, 2, 30, 1, 1, 4.0, false, 1.0), 4.0);
  EXPECT_EQ(adaptive_lookup_smooth(g, h, 2, 30, 1, 1, std::nan(""), true, 1.0), 0.0);
  EXPECT_EQ(adaptive_lookup_smooth(g, h, 2, 30, 1, 1, -2.0, true, 1.0), 0.0);
  // Identical cell ratios: no between-cell variance, the upper clamp.
  const std::vector<double> same = {1, 1, 1};
  EXPECT_EQ(adaptive_lookup_smooth(same, h, 3, 30, 0, 1, 4.0, true, 1.0), 1000.0);
  // Very different ratios: a small weight, never below max(s / 4, 1).
  const std::vector<double> apart = {50, -50, 0};
  const double w = adaptive_lookup_smooth(apart, h, 0, 30, 0, 1, 40.0, true, 1.0);
  EXPECT_GE(w, 10.0);
  EXPECT_LT(w, 40.0 * 250);
}

// The between-cell variance is weighed against the noise of one gain unit: gradients times 2^-7
// with the unit times 2^-14 give the same weight, and another unit another one.
TEST(AdaptiveLookupSmooth, SameWeightInEveryGainUnit) {
  const std::vector<double> g = {6, -4, 1, 3}, h = {10, 12, 9, 30};
  const double c = 0x1p-7;
  std::vector<double> small = g;
  for (double& v : small) v *= c;
  const double unit = adaptive_lookup_smooth(g, h, 6, 61, 1, 1, 4.0, true, 0.8);
  EXPECT_EQ(adaptive_lookup_smooth(small, h, 6 * c, 61, 1, 1, 4.0, true, 0.8 * c * c), unit);
  EXPECT_NE(adaptive_lookup_smooth(g, h, 6, 61, 1, 1, 4.0, true, 0.1), unit);
}

TEST(LookupDofGain, ShrinksByEffectiveCells) {
  const std::vector<double> h = {100, 100, 100, 100};
  // With no shrink each heavy cell is one degree of freedom: d = 4 - 1.
  EXPECT_NEAR(lookup_dof_gain(10.0, h, 0.0, 0.0, 1.0, 100, 4.0), 10.0 * 100 / (100 + 4 * 3), 1e-9);
  EXPECT_NEAR(lookup_dof_gain(10.0, h, 0.0, 0.0, 1.0, 100, 8.0), 10.0 * 100 / (100 + 8 * 3), 1e-9);
  for (const double g : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(lookup_dof_gain(g, h, 0.0, 0.0, 1.0, 100, 4.0), g);
  }
}

// --- scores with a count penalty, restated from the definitions ---

constexpr double kPenalty = 0.35;

struct Cells {
  std::vector<double> g, h;
};

// Gradient and hessian sums of the leaf's rows per cell; cell_of gives -1 for a row in no cell.
template <class CellOf>
Cells cells_of(const Leaf& l, std::size_t n_cells, CellOf cell_of) {
  Cells c{std::vector<double>(n_cells, 0.0), std::vector<double>(n_cells, 0.0)};
  for (const uint32_t r : l.rows) {
    const long cell = cell_of(r);
    if (cell < 0) continue;
    c.g[static_cast<std::size_t>(cell)] += l.grad[r];
    c.h[static_cast<std::size_t>(cell)] += l.hess[r];
  }
  return c;
}

uint16_t lookup_code_of(const Leaf& l, std::size_t f, uint32_t r) {
  return l.binned.cll_hash_bins.column(f)[r];
}

// Half the Newton gain of the counted cells (hessian at least min_hess) over the parent's, less
// the count penalty: weight times penalty times the root of the counted cells.
double penalised_gain(const Leaf& l, const Cells& c, double lambda, double min_hess, double weight,
                      double penalty) {
  double total = 0.0;
  int counted = 0;
  for (std::size_t i = 0; i < c.g.size(); ++i) {
    if (c.h[i] >= min_hess) {
      total += c.g[i] * c.g[i] / (c.h[i] + lambda);
      ++counted;
    }
  }
  return 0.5 * (total - l.G * l.G / (l.H + lambda)) - weight * penalty * std::sqrt(counted);
}

// The gain shrunk by the cells' effective count: n / (n + factor d), where d sums each cell's
// share r = H / (lambda + s + H) less the share-weighted mean, each cell weighted by (1 - e^-H/m).
double shrunk_by_cells(double gain, const Cells& c, double lambda, double s, double min_hess,
                       std::size_t n, double factor) {
  double w_sum = 0.0, wr_sum = 0.0, r_sum = 0.0;
  for (const double h : c.h) {
    if (!(h > 0.0)) continue;
    const double keep = 1.0 - std::exp(-h / min_hess);
    const double share = h / (lambda + s + h);
    w_sum += h * keep;
    wr_sum += h * keep * share;
    r_sum += keep * share;
  }
  const double d = std::max(r_sum - wr_sum / w_sum, 0.0);
  return gain * static_cast<double>(n) / (static_cast<double>(n) + factor * d);
}

// The data-driven shrink weight: 1 / (between-cell variance of the cell ratios less their mean
// sampling variance), clamped to [max(s0 / 4, 1), min(250 s0, 5000)].
double data_weight(const Leaf& l, const Cells& c, double lambda, double min_hess, double s0) {
  const double parent = l.G / (l.H + lambda);
  double w_sum = 0.0, spread = 0.0, noise = 0.0;
  for (std::size_t i = 0; i < c.g.size(); ++i) {
    if (!(c.h[i] > 0.0)) continue;
    const double w = (1.0 - std::exp(-c.h[i] / min_hess)) * c.h[i];
    const double gap = parent - c.g[i] / (c.h[i] + lambda);
    w_sum += w;
    spread += w * (gap * gap);
    noise += w / (c.h[i] + lambda);
  }
  const double v = spread / w_sum - noise / w_sum;
  return std::clamp(1.0 / v, std::max(s0 / 4.0, 1.0), std::min(250.0 * s0, 5000.0));
}

TEST(AdaptiveLookupSmooth, VarianceBeyondSamplingNoise) {
  // Three cells of hessian 3 with ratios G_c / (H_c + 1) of 1, -0.5 and 0.25 around the parent's
  // 3 / 10: A / W = 0.3775 and the sampling term B / W = 0.25, so v = 0.1275 and the weight is
  // 1 / v (inside [1, 500]); without the sampling term it would be 1 / 0.3775.
  const Cells c{{4.0, -2.0, 1.0}, {3.0, 3.0, 3.0}};
  Leaf parent;
  parent.G = 3.0;
  parent.H = 9.0;
  const double w = adaptive_lookup_smooth(c.g, c.h, 3.0, 9.0, 1.0, 1.0, 2.0, true, 1.0);
  EXPECT_NEAR(w, data_weight(parent, c, 1.0, 1.0, 2.0), 1e-12);
  EXPECT_NEAR(w, 1.0 / 0.1275, 1e-12);
}

// The weight to the last bit, on random cells whose weight lies inside its clamps: the spread
// adds w x t^2 with t^2 formed first.
TEST(AdaptiveLookupSmooth, LastBitOnRandomCells) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> offset(0.0, 0.3);
  std::uniform_real_distribution<double> hess(2.0, 60.0);
  int inside = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t k = 2 + trial % 7;
    Cells c;
    Leaf parent;
    for (std::size_t i = 0; i < k; ++i) {
      c.h.push_back(hess(rng));
      c.g.push_back(c.h.back() * (0.4 + offset(rng)));
      parent.G += c.g.back();
      parent.H += c.h.back();
    }
    const double w =
        adaptive_lookup_smooth(c.g, c.h, parent.G, parent.H, 1.0, 3.0, 20.0, true, 1.0);
    if (w <= 5.0 || w >= 5000.0) continue;
    ++inside;
    EXPECT_EQ(w, data_weight(parent, c, 1.0, 3.0, 20.0)) << trial;
  }
  EXPECT_GT(inside, 100);
}

// Every categorical stage and the coarse numeric one, each on a leaf where it wins, with a count
// penalty: the score is the penalised gain of its cells (weight 1 for one feature, 1.5 for a
// pair, 2 for a triple, 1.25 for coarse bins) shrunk by the cells' effective count (factor 4, or
// 8 for coarse bins), with the given or the data-driven shrink weight.
struct StageCase {
  const char* name;
  Leaf (*leaf)();
  std::optional<LookupSearchResult> (*run)(const Leaf&);
  Cells (*cells)(const Leaf&);
  double weight, factor;
  bool adaptive;
  bool triple;  // a table over three features
};

// A 4-level column with a strong effect and a 2-level one with a weak effect; 40 rows.
Leaf four_and_two() {
  std::vector<uint16_t> a(40), b(40);
  std::vector<double> grad(40);
  const double effect[4] = {2.0, -1.0, 0.5, -1.5};
  for (std::size_t r = 0; r < 40; ++r) {
    a[r] = static_cast<uint16_t>(r % 4);
    b[r] = static_cast<uint16_t>((r / 4) % 2);
    grad[r] = effect[a[r]] + 0.3 * b[r] + 0.1 * static_cast<double>((r * 7) % 5);
  }
  return make_leaf({cat_col(a, 4), cat_col(b, 2)}, grad);
}
// k binary columns over n rows (column f is bit f of the row's combination); the gradient is the
// parity of their sum plus a single effect f + 1 of each column (centred).
Leaf parity_leaf(std::size_t n, std::size_t k) {
  std::vector<std::vector<uint16_t>> codes(k, std::vector<uint16_t>(n));
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) {
    int sum = 0;
    for (std::size_t f = 0; f < k; ++f) {
      codes[f][r] = static_cast<uint16_t>(((r % (std::size_t{1} << k)) >> f) & 1);
      sum += codes[f][r];
      grad[r] += static_cast<double>(f + 1) * (codes[f][r] - 0.5);
    }
    grad[r] += sum % 2 == 0 ? 3.0 : -3.0;
  }
  std::vector<TestColumn> cols;
  for (auto& c : codes) cols.push_back(cat_col(c, 2));
  return make_leaf(cols, grad);
}

std::optional<LookupSearchResult> with_shape(const Leaf& l, uint32_t f2, std::size_t stride,
                                             std::size_t n_cells) {
  LookupShape shape;
  shape.feature = 0;
  shape.feature2 = f2;
  shape.pair_stride = stride;
  shape.n_cells = n_cells;
  return search(l, 2.0, nullptr, &shape, kPenalty);
}
std::optional<LookupSearchResult> with_tuples(const Leaf& l) {
  CatTupleConfig config;
  config.lookups = true;
  config.min_leaf = 2;
  config.gain_margin = 0.0;
  return search(l, 2.0, &config, nullptr, kPenalty);
}

class StageScores : public ::testing::TestWithParam<StageCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, StageScores,
    ::testing::Values(
        StageCase{"shape_one_feature", four_and_two,
                  [](const Leaf& l) { return with_shape(l, kNoFeature, 0, 4); },
                  [](const Leaf& l) {
                    return cells_of(l, 4,
                                    [&](uint32_t r) { return long{lookup_code_of(l, 0, r)}; });
                  },
                  1.0, 4.0, false, false},
        StageCase{"shape_strided_pair", four_and_two,
                  [](const Leaf& l) { return with_shape(l, 1, 2, 8); },
                  [](const Leaf& l) {
                    return cells_of(l, 8, [&](uint32_t r) {
                      return long{lookup_code_of(l, 0, r) * 2 + lookup_code_of(l, 1, r)};
                    });
                  },
                  1.5, 4.0, false, false},
        StageCase{"shape_hashed_pair", four_and_two,
                  [](const Leaf& l) { return with_shape(l, 1, 0, 5); },
                  [](const Leaf& l) {
                    return cells_of(l, 5, [&](uint32_t r) {
                      return long{(lookup_code_of(l, 0, r) * 257 + lookup_code_of(l, 1, r)) % 5};
                    });
                  },
                  1.5, 4.0, false, false},
        StageCase{"best_feature_adaptive", four_and_two,
                  [](const Leaf& l) {
                    return find_lookup_split(l.binned, l.grad, l.hess, l.rows, l.G, l.H, 0.0, 1.0,
                                             kPenalty, 1.0, 2.0, true, nullptr, nullptr);
                  },
                  [](const Leaf& l) {
                    return cells_of(l, 4,
                                    [&](uint32_t r) { return long{lookup_code_of(l, 0, r)}; });
                  },
                  1.0, 4.0, true, false},
        StageCase{"sum_hashed_pair", [] { return parity_leaf(40, 2); },
                  [](const Leaf& l) {
                    const CatTupleConfig config;
                    return search(l, 2.0, &config, nullptr, kPenalty);
                  },
                  [](const Leaf& l) {
                    return cells_of(l, 64, [&](uint32_t r) {
                      return long{(lookup_code_of(l, 0, r) + lookup_code_of(l, 1, r)) % 64};
                    });
                  },
                  1.5, 4.0, false, false},
        StageCase{"tuple_pair", [] { return parity_leaf(23, 2); }, with_tuples,
                  [](const Leaf& l) {
                    return cells_of(l, 4, [&](uint32_t r) {
                      return long{lookup_code_of(l, 0, r) * 2 + lookup_code_of(l, 1, r)};
                    });
                  },
                  1.5, 4.0, false, false},
        StageCase{"tuple_triple", [] { return parity_leaf(48, 3); }, with_tuples,
                  [](const Leaf& l) {
                    return cells_of(l, 8, [&](uint32_t r) {
                      return long{lookup_code_of(l, 0, r) * 4 + lookup_code_of(l, 1, r) * 2 +
                                  lookup_code_of(l, 2, r)};
                    });
                  },
                  2.0, 4.0, false, true},
        // Seven rows: no ramp; two coarse bins split the codes at 128.
        StageCase{"coarse_numeric",
                  [] {
                    return make_leaf({numeric_col({3, 40, 90, 130, 170, 200, 250}, 256)},
                                     {2.0, 1.5, 2.5, -1.0, -2.0, -1.5, 0.5});
                  },
                  [](const Leaf& l) { return search(l, 2.0, nullptr, nullptr, kPenalty); },
                  [](const Leaf& l) {
                    return cells_of(l, 2, [&](uint32_t r) {
                      return long{l.binned.bin_indices[r] >= 128 ? 1 : 0};
                    });
                  },
                  1.25, 8.0, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(StageScores, PenalisedAndShrunkByEffectiveCells) {
  const StageCase& c = GetParam();
  const Leaf l = c.leaf();
  const std::optional<LookupSearchResult> r = c.run(l);
  const std::optional<CatLookup> t = table_of(r);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->feature3 != kNoFeature, c.triple);
  const Cells cells = c.cells(l);
  const double s = c.adaptive ? data_weight(l, cells, 1.0, 1.0, 2.0) : 2.0;
  if (c.adaptive) {
    ASSERT_NE(s, 2.0);
  }
  const double raw = penalised_gain(l, cells, 1.0, 1.0, c.weight, kPenalty);
  EXPECT_NEAR(r->score, shrunk_by_cells(raw, cells, 1.0, s, 1.0, l.rows.size(), c.factor),
              1e-12 * std::fabs(raw));
}

// Triples need 48 rows (when the tuple settings ask for fewer): on a three-way parity with 47
// rows only pairs and single features compete, with 48 the triple wins.
TEST(FindLookupSplit, TriplesStartAt48Rows) {
  for (const std::size_t n : {std::size_t{47}, std::size_t{48}}) {
    const std::optional<CatLookup> t = table_of(with_tuples(parity_leaf(n, 3)));
    ASSERT_TRUE(t.has_value()) << n;
    EXPECT_EQ(t->feature3 != kNoFeature, n == 48) << n;
  }
}

// Sum-hashed pairs come from the six best single features. Seven 2-level columns over all 128
// combinations: columns 1..5 carry single effects, columns 0 and 6 only their joint parity, so
// they rank sixth and seventh and their pair, the best of all, is never formed. Without column 5
// among the lookup features column 6 ranks sixth and the pair wins.
TEST(FindLookupSplit, SumHashedPairsTakeTheSixBestFeatures) {
  std::vector<std::vector<uint16_t>> codes(7, std::vector<uint16_t>(128));
  std::vector<double> grad(128);
  for (std::size_t r = 0; r < 128; ++r) {
    for (std::size_t f = 0; f < 7; ++f) codes[f][r] = static_cast<uint16_t>((r >> f) & 1);
    grad[r] = codes[0][r] == codes[6][r] ? 3.0 : -3.0;
    for (std::size_t f = 1; f <= 5; ++f) grad[r] += codes[f][r] - 0.5;
  }
  std::vector<TestColumn> cols;
  for (auto& c : codes) cols.push_back(cat_col(c, 2));
  Leaf l = make_leaf(cols, grad);
  const CatTupleConfig config;
  const auto names_0_and_6 = [](const std::optional<CatLookup>& t) {
    return t && t->feature == 0 && t->feature2 == 6;
  };
  const std::optional<CatLookup> seven = table_of(search(l, 2.0, &config));
  ASSERT_TRUE(seven.has_value());
  EXPECT_FALSE(names_0_and_6(seven));
  l.binned.cll_is_categorical[5] = false;
  EXPECT_TRUE(names_0_and_6(table_of(search(l, 2.0, &config))));
}

// The ramp and leaf-pair scores: half the fitted Newton gain of the centred, ridged least-squares
// fit of the variables, shrunk by n / (n + 8) for one code, n / (n + 16) for two and n / (n + 24)
// for two codes and their product.
double fitted_gain(const Leaf& l, const std::vector<std::vector<double>>& vars) {
  const std::size_t k = vars.size();
  double M[3][4] = {};
  for (std::size_t i = 0; i < k; ++i) {
    double hi = 0.0, gi = 0.0;
    for (const uint32_t r : l.rows) {
      hi += l.hess[r] * vars[i][r];
      gi += l.grad[r] * vars[i][r];
    }
    M[i][3] = -(gi - l.G * hi / l.H);
    for (std::size_t j = 0; j < k; ++j) {
      double hj = 0.0, hij = 0.0;
      for (const uint32_t r : l.rows) {
        hj += l.hess[r] * vars[j][r];
        hij += l.hess[r] * vars[i][r] * vars[j][r];
      }
      M[i][j] = hij - hi * hj / l.H + (i == j ? 1.0 : 0.0);  // lambda 1
    }
  }
  double rhs[3] = {M[0][3], M[1][3], M[2][3]};
  // Forward elimination and back substitution on the symmetric positive system.
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t i = p + 1; i < k; ++i) {
      const double f = M[i][p] / M[p][p];
      for (std::size_t j = p; j <= 3; ++j) M[i][j] -= f * M[p][j];
    }
  }
  double beta[3] = {};
  for (std::size_t i = k; i-- > 0;) {
    double v = M[i][3];
    for (std::size_t j = i + 1; j < k; ++j) v -= M[i][j] * beta[j];
    beta[i] = v / M[i][i];
  }
  double gain = 0.0;
  for (std::size_t i = 0; i < k; ++i) gain += 0.5 * beta[i] * rhs[i];
  return gain;
}

std::vector<double> positions(const Leaf& l, std::size_t f) {
  std::vector<double> x(l.binned.n_rows);
  const double m = static_cast<double>(l.binned.bin_edges[f].size());
  for (std::size_t r = 0; r < x.size(); ++r) {
    x[r] = l.binned.bin_indices[f * l.binned.n_rows + r] / m;
  }
  return x;
}

Leaf linear_leaf(std::size_t n, std::size_t n_features) {
  std::vector<TestColumn> cols;
  std::vector<double> grad(n);
  for (std::size_t f = 0; f < n_features; ++f) {
    std::vector<uint16_t> c(n);
    for (std::size_t r = 0; r < n; ++r) {
      c[r] = static_cast<uint16_t>((r * (3 + 4 * f) + 5 * f) % 16);
    }
    for (std::size_t r = 0; r < n; ++r) grad[r] += (f == 0 ? -1.0 : 1.0) * c[r];
    cols.push_back(numeric_col(c, 16));
  }
  for (std::size_t r = 0; r < n; ++r) grad[r] += 0.3 * static_cast<double>((r * 5) % 3);
  return make_leaf(cols, grad);
}

// One- and two-code ramp scores to the last bit, restated in the written order (h x^2 sums with
// x^2 formed first), on rows of unequal hessian.
TEST(FindLookupSplit, RampScoresLastBit) {
  std::mt19937_64 rng(12);
  for (const std::size_t n_features : {std::size_t{1}, std::size_t{2}}) {
    int checked = 0;
    for (int trial = 0; trial < 20; ++trial) {
      const std::size_t n = 9 + trial % 3;  // below 12 rows: no leaf pair
      std::vector<TestColumn> cols;
      std::vector<double> grad(n), hess(n);
      for (std::size_t f = 0; f < n_features; ++f) {
        std::vector<uint16_t> c(n);
        for (auto& v : c) v = static_cast<uint16_t>(rng() % 37);
        cols.push_back(numeric_col(c, 37));
      }
      // The codes' difference drives the gradient, so that two-code ramps win too.
      for (std::size_t r = 0; r < n; ++r) {
        const double diff = cols[0].codes[r] - (n_features == 2 ? cols[1].codes[r] : 0.0);
        grad[r] = diff + std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
        hess[r] = std::uniform_real_distribution<double>(0.1, 2.0)(rng);
      }
      Leaf l = make_leaf(cols, grad);
      l.hess = hess;
      std::tie(l.G, l.H) = sum_grad_hess(l.grad, l.hess, l.rows);
      const std::optional<LookupSearchResult> r = search(l, 0.0);
      if (!is_ramp(r)) continue;
      const auto& ramp = std::get<LookupSearchResult::Ramp>(r->value);
      if (ramp.n_terms != n_features) continue;
      // Moments of the ramp's codes, rows in order.
      double shxx[2] = {}, shx[2] = {}, sgx[2] = {}, shab = 0.0;
      const uint32_t feats[2] = {ramp.feature_a, ramp.feature_b};
      for (const uint32_t row : l.rows) {
        double x[2] = {};
        for (std::size_t i = 0; i < n_features; ++i) x[i] = positions(l, feats[i])[row];
        for (std::size_t i = 0; i < n_features; ++i) {
          shxx[i] += l.hess[row] * (x[i] * x[i]);
          shx[i] += l.hess[row] * x[i];
          sgx[i] += l.grad[row] * x[i];
        }
        shab += l.hess[row] * x[0] * x[1];
      }
      const double dn = static_cast<double>(n);
      double expected;
      if (n_features == 1) {
        const double sxx = shxx[0] - shx[0] * shx[0] / l.H;
        const double sxg = sgx[0] - l.G * shx[0] / l.H;
        expected = 0.5 * (sxg * sxg) / (sxx + 1.0) * dn / (dn + 8.0);
      } else {
        const double saa = shxx[0] - shx[0] * shx[0] / l.H + 1.0;
        const double sbb = shxx[1] - shx[1] * shx[1] / l.H + 1.0;
        const double sab = shab - shx[0] * shx[1] / l.H;
        const double det = saa * sbb - sab * sab;
        const double sag = sgx[0] - l.G * shx[0] / l.H;
        const double sbg = sgx[1] - l.G * shx[1] / l.H;
        const double ba = (sab * sbg - sag * sbb) / det;
        const double bb = (sab * sag - sbg * saa) / det;
        expected = -0.5 * (sag * ba + sbg * bb) * dn / (dn + 16.0);
      }
      EXPECT_EQ(r->score, expected) << n_features << " codes, trial " << trial;
      ++checked;
    }
    EXPECT_GE(checked, 10) << n_features << " codes";
  }
}

struct RampCase {
  const char* name;
  Leaf (*leaf)();
  std::size_t terms;  // 3: a leaf pair
  double shrink;
};
class NumericStageScores : public ::testing::TestWithParam<RampCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, NumericStageScores,
    ::testing::Values(RampCase{"one_code", [] { return linear_leaf(10, 1); }, 1, 8.0},
                      // 10 rows: no leaf pair.
                      RampCase{"two_codes", [] { return linear_leaf(10, 2); }, 2, 16.0},
                      RampCase{"leaf_pair", [] { return bilinear_leaf(200, 2, 3); }, 3, 24.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
TEST_P(NumericStageScores, FittedGainShrunkByRows) {
  const RampCase& c = GetParam();
  const Leaf l = c.leaf();
  const std::optional<LookupSearchResult> r = search(l, 0.0);
  ASSERT_TRUE(r.has_value());
  std::vector<std::vector<double>> vars;
  if (c.terms == 3) {
    ASSERT_TRUE(is_leaf_pair(r));
    const auto& p = std::get<LookupSearchResult::LeafPair>(r->value);
    vars = {positions(l, p.feature_a), positions(l, p.feature_b)};
    std::vector<double> product(vars[0].size());
    for (std::size_t i = 0; i < product.size(); ++i) product[i] = vars[0][i] * vars[1][i];
    vars.push_back(product);
  } else {
    ASSERT_TRUE(is_ramp(r));
    const auto& ramp = std::get<LookupSearchResult::Ramp>(r->value);
    ASSERT_EQ(ramp.n_terms, c.terms);
    vars = {positions(l, ramp.feature_a)};
    if (c.terms == 2) vars.push_back(positions(l, ramp.feature_b));
  }
  const double n = static_cast<double>(l.rows.size());
  EXPECT_NEAR(r->score, fitted_gain(l, vars) * n / (n + c.shrink), 1e-9 * r->score);
}

}  // namespace
}  // namespace varnolt
