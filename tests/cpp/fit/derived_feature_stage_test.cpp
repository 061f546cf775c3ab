// derived_feature_stage_test.cpp: the holdout split, the search's targets and columns, and the
// registration of derived features in the bins and the evaluation codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "data/binned_data.hpp"
#include "data/training_binning.hpp"
#include "fit/derived_feature_stage.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LtsoHoldout, NeedsOneHundredSixtyRows) {
  EXPECT_FALSE(ltso_holdout_split(0, 159).has_value());
  for (uint64_t seed : {0ull, 1ull, 12345ull, ~0ull}) {
    const std::optional<HoldoutRows> split = ltso_holdout_split(seed, 1000);
    ASSERT_TRUE(split.has_value());
    // Every row once, both lists ascending, about a fifth held out.
    EXPECT_EQ(split->train.size() + split->holdout.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(split->train.begin(), split->train.end()));
    EXPECT_TRUE(std::is_sorted(split->holdout.begin(), split->holdout.end()));
    EXPECT_GT(split->holdout.size(), 150u);
    EXPECT_LT(split->holdout.size(), 250u);
    for (std::size_t r : split->holdout) {
      EXPECT_EQ(((seed + r * 0x5851F42D4C957F2DULL) >> 32) % 5, 0u);
    }
    // The same seed repeats the split.
    EXPECT_EQ(ltso_holdout_split(seed, 1000)->holdout, split->holdout);
  }
  // The seed enters the upper 32 bits only through carries: seeds far apart give other splits.
  EXPECT_NE(ltso_holdout_split(0, 1000)->holdout, ltso_holdout_split(1ull << 40, 1000)->holdout);
}

TEST(LtsoHoldout, TooFewHoldoutRowsMeansNoSplit) {
  // Over many seeds at 160 rows, a split exists exactly when it holds 32 and 128 rows or more.
  int with = 0, without = 0;
  for (uint64_t s = 0; s < 200; ++s) {
    const uint64_t seed = s << 32;
    std::size_t held = 0;
    for (uint64_t r = 0; r < 160; ++r) held += ((seed + r * 0x5851F42D4C957F2DULL) >> 32) % 5 == 0;
    const bool expect = held >= 32 && 160 - held >= 64;
    EXPECT_EQ(ltso_holdout_split(seed, 160).has_value(), expect) << seed;
    (expect ? with : without) += 1;
  }
  EXPECT_GT(with, 0);
  EXPECT_GT(without, 0);
}

TEST(LtsoInputs, TargetsAndColumns) {
  const std::vector<double> v = {3.0, 1.0, 0.2};
  EXPECT_EQ(ltso_targets("regression", 2.0, v), (std::vector<double>{1.0, -1.0, -1.8}));
  EXPECT_EQ(ltso_targets("binary", 2.0, v), (std::vector<double>{1.0, -1.0, -1.8}));
  EXPECT_EQ(ltso_targets("poisson", 0.25, v), (std::vector<double>{-0.25, -0.25, 0.75}));

  const std::vector<std::vector<double>> cols = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<std::size_t> rows = {2, 0};
  EXPECT_EQ(gather_columns(cols, rows), (std::vector<std::vector<double>>{{3, 1}, {6, 4}}));
  const std::vector<std::size_t> past = {3};
  EXPECT_THROW(gather_columns(cols, past), InternalFailure);

  const std::vector<double> x = {1, 4, 2, 5, 3, 6};
  EXPECT_EQ(matrix_columns(x, 3, 2), cols);
  EXPECT_FALSE(matrix_columns(x, 2, 2).has_value());
  EXPECT_FALSE(matrix_columns(x, 4, 2).has_value());
}

BinnedData empty_bins(uint64_t n_rows) {
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = 0;
  rebuild_sparse_index(b);
  return b;
}

TEST(RegisterDerivedFeature, EdgesCodesAndBookkeeping) {
  BinnedData b = empty_bins(100);
  std::vector<double> col(100);
  for (std::size_t r = 0; r < 100; ++r) col[r] = static_cast<double>(r);
  col[7] = kNaN;
  col[8] = std::numeric_limits<double>::infinity();
  register_derived_feature(b, Diff{0, 1}, col);
  EXPECT_EQ(b.virtual_first_id, 0u);
  EXPECT_EQ(b.n_features, 1u);
  EXPECT_EQ(b.n_raw_features, 0u);
  const std::vector<double>& edges = b.bin_edges[0];
  EXPECT_EQ(edges.size(), 31u);  // 98 distinct finite values: 31 distinct steps
  // Edge k = sorted[floor(k / 32 x 97)] of the 98 finite values 0..6, 9..99.
  EXPECT_EQ(edges[0], 3.0);
  EXPECT_EQ(edges[30], 95.0);
  EXPECT_EQ(b.bin_indices[7], kMissingCode);
  EXPECT_EQ(b.bin_indices[8], kMissingCode);
  EXPECT_EQ(b.bin_indices[0], 0);
  EXPECT_EQ(b.bin_indices[99], 30);  // above the last edge: the last bin
  EXPECT_EQ(b.bin_indices[3], 0);    // equal to edge 0
  EXPECT_TRUE(b.feature_has_missing[0]);
  EXPECT_EQ(b.feature_non_missing_count[0], 98u);
  EXPECT_EQ(b.non_missing_offsets.back(), 98u);
  EXPECT_EQ(b.cll_n_bins, (std::vector<uint64_t>{0}));
  EXPECT_EQ(b.cll_hash_bins.size(), 100u);

  // One finite value: one edge 0.0 and every code 0, the non-finite rows included.
  std::vector<double> lone(100, kNaN);
  lone[4] = 12.0;
  register_derived_feature(b, Square{2}, lone);
  EXPECT_EQ(b.virtual_first_id, 0u);  // set once
  EXPECT_EQ(b.virtual_defs.size(), 2u);
  EXPECT_EQ(b.bin_edges[1], (std::vector<double>{0.0}));
  for (std::size_t r = 0; r < 100; ++r) EXPECT_EQ(b.bin_indices[100 + r], 0);
  EXPECT_FALSE(b.feature_has_missing[1]);

  try {
    register_derived_feature(b, Square{2}, std::vector<double>(99, 1.0));
    FAIL() << "a short column was registered";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(std::string(e.what()), "virtual feature train_bins must have length n_rows");
  }
}

// Appended columns (numeric interactions, categorical levels) and derived features each take the
// lookup entries of a column without lookup codes at their own index, after the raw columns' own.
TEST(RegisterDerivedFeature, LookupEntriesSitAtTheFeaturesOwnIndex) {
  const uint64_t n = 6;
  // Row-major: a categorical column of 3 levels and a numeric one.
  const std::vector<double> rows = {0, 1.5, 1, 2.5, 2, 0.5, 0, 3.5, 1, 4.5, 2, 5.5};
  BinnedData b = build_binned_data(rows, n, 2, 16, {true, false}, 0);
  ASSERT_EQ(b.cll_hash_bins.columns(), 2u);
  const std::vector<double> product = {1, 2, 3, 4, 5, 6};
  append_quantile_columns(b, std::span<const std::vector<double>>(&product, 1), 16);
  EXPECT_EQ(b.cll_hash_bins.columns(), 3u);
  append_level_column(b, std::vector<double>{7, 7, 8, 8, 9, kNaN});
  EXPECT_EQ(b.cll_hash_bins.columns(), 4u);
  EXPECT_EQ(b.cll_is_categorical.size(), 4u);
  EXPECT_EQ(b.cll_n_bins.size(), 4u);
  register_derived_feature(b, Diff{0, 1}, std::vector<double>{6, 5, 4, 3, 2, 1});
  register_derived_feature(b, Square{1}, std::vector<double>{1, 4, 9, 16, 25, 36});
  ASSERT_EQ(b.n_features, 6u);
  EXPECT_EQ(b.virtual_first_id, 4u);
  EXPECT_EQ(b.cll_is_categorical, (std::vector<bool>{true, false, false, false, false, false}));
  EXPECT_EQ(b.cll_n_bins, (std::vector<uint64_t>{4, 0, 0, 0, 0, 0}));
  ASSERT_EQ(b.cll_hash_bins.columns(), 6u);
  ASSERT_EQ(b.cll_hash_bins.n_rows(), n);
  for (uint64_t f = 1; f < 6; ++f) {
    for (uint64_t r = 0; r < n; ++r) EXPECT_EQ(b.cll_hash_bins.column(f)[r], 0) << f;
  }
  for (uint64_t r = 0; r < n; ++r) EXPECT_EQ(b.cll_hash_bins.column(0)[r], r % 3);
}

// Training codes a derived feature from its column (column evaluation, then registration); the
// evaluation rows (append_virtual_bins) and prediction (raw_feature_value) evaluate it row by row.
// Both roads must code every row alike: a row with a non-finite input in any position is missing.
struct DerivedKind {
  std::string name;
  VirtualFeatureDef def;
};
void PrintTo(const DerivedKind& k, std::ostream* os) { *os << k.name; }

class DerivedRowsMatchTraining
    : public ::testing::TestWithParam<std::tuple<DerivedKind, double>> {};

TEST_P(DerivedRowsMatchTraining, NonFiniteInputsAreMissingOnBothRoads) {
  const auto& [kind, bad] = GetParam();
  // Four finite rows that spread every kind over several values, then one row per input position
  // of the kind holding `bad` there.
  std::vector<std::vector<double>> rows = {{-2, 1, 3}, {1, -1, 2}, {3, 2, -1}, {0.5, 4, 1}};
  const std::size_t n_finite = rows.size();
  for_each_virtual_input(kind.def, [&](uint32_t c) {
    std::vector<double> row = {1, 2, 0.5};
    row[c] = bad;
    rows.push_back(row);
    return true;
  });
  const std::size_t n = rows.size();
  std::vector<std::vector<double>> columns(3, std::vector<double>(n));
  std::vector<double> raw;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      columns[c][r] = rows[r][c];
      raw.push_back(rows[r][c]);
    }
  }
  BinnedData b = empty_bins(n);
  register_derived_feature(b, kind.def, eval_virtual_columns(kind.def, columns));
  std::vector<uint16_t> row_codes;
  append_virtual_bins(b, row_codes, nullptr, raw, n, 3);
  ASSERT_EQ(row_codes.size(), n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t trained = training_code(b, 0, r);
    EXPECT_EQ(row_codes[r], trained) << "row " << r;
    const double v = raw_feature_value(b, rows[r], 0);
    if (r < n_finite) {
      EXPECT_NE(trained, kMissingCode) << "row " << r;
      EXPECT_EQ(raw_bin_code(b, 0, v), trained) << "row " << r;
    } else {
      EXPECT_EQ(trained, kMissingCode) << "row " << r;
      EXPECT_TRUE(std::isnan(v)) << "row " << r << ": " << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndValues, DerivedRowsMatchTraining,
    ::testing::Combine(
        ::testing::Values(
            DerivedKind{"identity", Identity{0}}, DerivedKind{"ratio", Ratio{0, 1, 0.5}},
            DerivedKind{"diff", Diff{0, 1}}, DerivedKind{"product", Product{0, 1}},
            DerivedKind{"hinge_pos", HingePos{0, 0.0}}, DerivedKind{"hinge_neg", HingeNeg{0, 0.0}},
            DerivedKind{"gated_above", GatedAbove{0, 1, 0.0}},
            DerivedKind{"gated_below", GatedBelow{0, 1, 0.0}},
            DerivedKind{"cat_mean_by", CatMeanBy{0, 1, {-1, 1, 2, 4}, {10, 20, 30, 40}, -5}},
            DerivedKind{"cat_dev_by", CatDevBy{0, 1, {-1, 1, 2, 4}, {1, 2, 3, 4}, 0}},
            DerivedKind{"cat_std_by", CatStdBy{0, 1, {-1, 1, 2, 4}, {1, 2, 3, 4}, 9}},
            DerivedKind{"log1p", Log1p{0, 0.0}}, DerivedKind{"sqrt_abs", SqrtAbs{0}},
            DerivedKind{"square", Square{0}}, DerivedKind{"walsh2", Walsh2{0, 0.0, 1, 0.0}},
            DerivedKind{"walsh3", Walsh3{0, 0.0, 1, 0.0, 2, 0.0}}),
        ::testing::Values(std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), kNaN)),
    [](const auto& param_info) {
      const double v = std::get<1>(param_info.param);
      const char* suffix = std::isnan(v) ? "_nan" : v > 0 ? "_inf" : "_minus_inf";
      return std::get<0>(param_info.param).name + suffix;
    });

// n rows of `width` columns in (0.5, 2); y = x0 / x1 plus a little noise.
struct RawData {
  std::vector<double> x, y;
  uint64_t n = 0, width = 0;
};
RawData ratio_rows(uint64_t n, uint64_t width, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  RawData d{{}, {}, n, width};
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < width; ++c) d.x.push_back(u(gen));
    d.y.push_back(d.x[r * width] / d.x[r * width + 1] + 0.02 * u(gen));
  }
  return d;
}

struct StageRun {
  VarnoltModel model;
  BinnedData bins;
  std::optional<EvalSet> eval;
  std::vector<std::string> lines;
};

StageRun run_stage(const std::string& task, const RawData& d, std::vector<bool> cat,
                   const RawData* eval, LtsoEnvironment env) {
  StageRun s;
  s.model.task = task;
  s.model.jit_ltso_enabled = true;
  s.model.cat_features = std::move(cat);
  s.bins = with_default_pool(
      [&] { return build_binned_data(d.x, d.n, d.width, 32, s.model.cat_features, 0); });
  if (eval != nullptr) {
    s.eval = EvalSet{};
    s.eval->x = eval->x;
    s.eval->y = eval->y;
    s.eval->n_rows = eval->n;
    s.eval->bins.assign(eval->n * eval->width, 0);
    s.eval->lookup_codes.assign(eval->n * eval->width, 7);
  }
  env.debug = true;
  add_derived_features(s.model, s.bins, d.x, d.y, d.n, d.width, s.eval ? &*s.eval : nullptr, env,
                       [&](const std::string& l) { s.lines.push_back(l); });
  return s;
}

TEST(DerivedFeatureStage, RegistersWithTheLineAndWidensCategoryFlagsAndEvalCodes) {
  const RawData d = ratio_rows(600, 10, 1);
  const RawData e = ratio_rows(300, 10, 2);
  // Three categorical flags: mixed data, so one feature at most.
  StageRun s = run_stage("regression", d, {false, false, true}, &e, {});
  ASSERT_EQ(s.bins.virtual_defs.size(), 1u);
  EXPECT_EQ(s.bins.virtual_first_id, 10u);
  EXPECT_EQ(s.bins.n_features, 11u);
  EXPECT_EQ(s.bins.n_raw_features, 10u);
  EXPECT_EQ(s.model.cat_features.size(), 11u);
  EXPECT_FALSE(s.model.cat_features[10]);
  EXPECT_TRUE(s.model.cat_features[2]);
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.back(), "[LTSO] registered 1 virtual features (raw 10 -> n_features 11)\n");
  // The evaluation codes gained the feature's column as append_virtual_bins codes it, the lookup
  // codes a column of zeros.
  ASSERT_EQ(s.eval->bins.size(), 300u * 11);
  std::vector<uint16_t> want;
  append_virtual_bins(s.bins, want, nullptr, e.x, 300, 10);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.eval->bins.begin() + 3000));
  ASSERT_EQ(s.eval->lookup_codes.size(), 300u * 11);
  EXPECT_EQ(std::count(s.eval->lookup_codes.begin() + 3000, s.eval->lookup_codes.end(), 0), 300);
}

TEST(DerivedFeatureStage, RowsWithAMissingInputGetTheMissingCode) {
  // Every route bins the unclipped definition: a NaN input is a missing code, never the bin of 0.
  RawData d = ratio_rows(800, 3, 3);
  for (uint64_t r = 0; r < d.n; r += 9) {
    d.x[r * 3] = kNaN;
    d.x[r * 3 + 1] = kNaN;
  }
  for (const bool with_eval : {true, false}) {
    const RawData e = ratio_rows(300, 3, 4);
    StageRun s = run_stage("regression", d, {}, with_eval ? &e : nullptr, {});
    ASSERT_FALSE(s.bins.virtual_defs.empty()) << with_eval;
    std::vector<std::vector<double>> cols(3, std::vector<double>(d.n));
    for (uint64_t r = 0; r < d.n; ++r) {
      for (uint64_t c = 0; c < 3; ++c) cols[c][r] = d.x[r * 3 + c];
    }
    for (std::size_t k = 0; k < s.bins.virtual_defs.size(); ++k) {
      const std::vector<double> v = eval_virtual_columns(s.bins.virtual_defs[k], cols);
      const uint16_t* codes = s.bins.bin_indices.data() + (3 + k) * d.n;
      for (uint64_t r = 0; r < d.n; ++r) {
        if (!std::isfinite(v[r])) {
          EXPECT_EQ(codes[r], kMissingCode) << r;
        }
      }
    }
  }
}

TEST(DerivedFeatureStage, PreconditionsLeaveEverythingUnchanged) {
  const RawData d = ratio_rows(400, 3, 5);
  const RawData e = ratio_rows(200, 3, 6);
  for (const std::string task : {"poisson", "multiclass", "rank"}) {
    const StageRun s = run_stage(task, d, {}, &e, {});
    EXPECT_TRUE(s.bins.virtual_defs.empty()) << task;
    EXPECT_TRUE(s.lines.empty()) << task;
  }
  const StageRun all_cat = run_stage("regression", d, {true, true, true}, &e, {});
  EXPECT_TRUE(all_cat.bins.virtual_defs.empty());
  EXPECT_EQ(all_cat.model.cat_features.size(), 3u);
  RawData one = ratio_rows(400, 2, 7);
  one.width = 1;
  one.x.resize(400);
  EXPECT_TRUE(run_stage("regression", one, {}, nullptr, {}).bins.virtual_defs.empty());
  // 159 rows without evaluation data: no holdout, and the search needs permission to run.
  const RawData small = ratio_rows(159, 3, 8);
  EXPECT_TRUE(run_stage("regression", small, {}, nullptr, {}).lines.empty());
  LtsoEnvironment allow;
  allow.allow_no_eval = true;
  const StageRun allowed = run_stage("regression", small, {}, nullptr, allow);
  ASSERT_FALSE(allowed.lines.empty());
  const auto summary = std::find_if(allowed.lines.begin(), allowed.lines.end(), [](const auto& l) {
    return l.rfind("[LTSO:summary]", 0) == 0;
  });
  ASSERT_NE(summary, allowed.lines.end());
  EXPECT_NE(summary->find("honest_eval=false"), std::string::npos);
}

TEST(DerivedFeatureStage, MaxAcceptFromTheEnvironment) {
  const RawData d = ratio_rows(600, 3, 9);
  LtsoEnvironment none;
  none.numeric_max_accept = 0;
  const StageRun zero = run_stage("regression", d, {}, nullptr, none);
  EXPECT_TRUE(zero.bins.virtual_defs.empty());
  ASSERT_EQ(zero.lines.size(), 1u);  // the summary, with nothing accepted, and no registration
  EXPECT_NE(zero.lines[0].find("accepted=0"), std::string::npos);
  // 600 rows without an evaluation set: the internal holdout gives the search evaluation data.
  EXPECT_NE(zero.lines[0].find("honest_eval=true"), std::string::npos);
  LtsoEnvironment one;
  one.numeric_max_accept = 1;
  EXPECT_EQ(run_stage("regression", d, {}, nullptr, one).bins.virtual_defs.size(), 1u);
}

}  // namespace
}  // namespace varnolt
