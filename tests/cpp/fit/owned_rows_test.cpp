// owned_rows_test.cpp: a fit that owns its raw rows frees them once no later stage reads them; for
// every stage that reads raw rows the model must be the one a fit over borrowed rows gives, and a
// fit from rows held by column gives it too where only binning reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fit/fit_from_raw.hpp"
#include "io/model_file.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

// Every row in this file has this many values, and the row-major and column fits below are both
// given this count.
constexpr uint64_t kFeatures = 4;

// Row-major layout: x holds n rows of kFeatures values each, and y holds one label per row.
struct Rows {
  std::vector<double> x;  // columns: two numeric, one numeric with NaN, one categorical
  std::vector<double> y;
  uint64_t n = 0;
};

// The same seed always gives the same rows, which lets the three fits in a case see identical
// data. Labels depend on a step in a, on a times b and on the category, but never on the
// NaN-bearing column c.
Rows make_rows(uint64_t n, const std::string& task, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Rows d;
  d.n = n;
  for (uint64_t r = 0; r < n; ++r) {
    const double a = u(gen), b = u(gen);
    // One draw decides NaN, so about one row in ten has c missing; a non-missing c takes a second
    // draw.
    const double c = u(gen) < 0.1 ? std::nan("") : u(gen);
    // Codes run from 0 to 5, whole numbers only, so the column can be declared categorical.
    const double cat = std::floor(u(gen) * 6.0);
    d.x.insert(d.x.end(), {a, b, c, cat});
    // Example: a 0.7, b 0.5, cat 3 gives 2 + 0.35 + 1.2 - 2 = 1.55.
    const double f = 2.0 * (a > 0.5) + a * b + 0.4 * cat - 2.0;
    if (task == "binary") {
      // Label 1 with probability 1 / (1 + e^(-2f)), so f of 0 gives even odds.
      d.y.push_back(u(gen) < 1.0 / (1.0 + std::exp(-2.0 * f)) ? 1.0 : 0.0);
    } else if (task == "multiclass") {
      // Thresholds -1 and 0.5 split f into three classes; the f of 1.55 above falls in class 2.
      d.y.push_back(f < -1.0 ? 0.0 : f < 0.5 ? 1.0 : 2.0);
    } else {
      // Regression adds uniform noise between -0.1 and 0.1.
      d.y.push_back(f + 0.2 * (u(gen) - 0.5));
    }
  }
  return d;
}

struct StageCase {
  std::string name;
  std::string task;
  std::function<void(VarnoltModel&)> options;
  // The latest stage expected to read raw rows; kNone means binning alone reads them.
  RawRowStage last;
  // When set, every fit in the case gets an init score of 0.25 per row.
  bool with_init_score = false;
  // What the stage leaves in the model, so the case cannot pass with the stage skipped.
  std::function<bool(const VarnoltModel&)> stage_ran = [](const VarnoltModel&) { return true; };
};

class OwnedRows : public ::testing::TestWithParam<StageCase> {};

TEST_P(OwnedRows, SameModelAsBorrowedRows) {
  const StageCase& c = GetParam();
  const Rows d = make_rows(600, c.task, 3);
  const Rows e = make_rows(150, c.task, 4);
  // Each fit starts from an identical model, so the fits differ only in how their rows are handed
  // over. The case's options run last and can override the common settings.
  auto fresh = [&] {
    VarnoltModel m;
    m.task = c.task;
    m.learning_rate = 0.3;
    m.max_depth = 3;
    m.seed = 5;
    m.cat_features = {false, false, false, true};
    c.options(m);
    return m;
  };
  // Empty when no init score is asked for, and then it is never wrapped in a span.
  const std::vector<double> init(c.with_init_score ? d.n : 0, 0.25);
  auto init_score = [&]() -> std::optional<std::span<const double>> {
    if (!c.with_init_score) return std::nullopt;
    return std::span<const double>(init);
  };

  VarnoltModel borrowed = fresh();
  // The stage report is checked on the model before any fit touches it.
  EXPECT_EQ(last_raw_row_stage(borrowed, c.with_init_score), c.last);
  with_pool(2, [&] {
    fit_from_raw(borrowed, std::span<const double>(d.x), d.n, kFeatures, d.y, 20,
                 RawEvalData{e.x, e.y, e.n}, init_score(), std::nullopt, std::nullopt);
  });
  EXPECT_TRUE(c.stage_ran(borrowed)) << c.name;

  VarnoltModel owned = fresh();
  // The copy is moved into the fit, which keeps d.x intact for the column copy below.
  std::vector<double> x = d.x;
  with_pool(2, [&] {
    fit_from_raw(owned, std::move(x), d.n, kFeatures, d.y, 20, RawEvalData{e.x, e.y, e.n},
                 init_score(), std::nullopt, std::nullopt);
  });
  // Comparing the whole written model text catches any difference the raw rows' early release
  // could cause.
  EXPECT_EQ(model_file_text(owned), model_file_text(borrowed)) << c.name;

  // Rows held by column are taken exactly when no stage after binning reads raw rows.
  VarnoltModel by_column = fresh();
  // An ASSERT, because a wrong report would send the column fit down the refused or the accepted
  // path in error.
  ASSERT_EQ(fit_reads_rows_only_at_binning(by_column, c.with_init_score),
            c.last == RawRowStage::kNone)
      << c.name;
  // Only cases whose rows are read solely at binning go on to the column form.
  if (c.last != RawRowStage::kNone) return;
  RawColumns columns(d.n, kFeatures);
  // Transposes rows into columns: column f at row r takes x[r * kFeatures + f].
  for (uint64_t r = 0; r < d.n; ++r) {
    for (uint64_t f = 0; f < kFeatures; ++f) columns.column(f)[r] = d.x[r * kFeatures + f];
  }
  with_pool(2, [&] {
    fit_from_raw(by_column, std::move(columns), d.y, 20, RawEvalData{e.x, e.y, e.n}, init_score(),
                 std::nullopt, std::nullopt);
  });
  EXPECT_EQ(model_file_text(by_column), model_file_text(borrowed)) << c.name;
}

// The column form refuses options whose later stages read raw rows: they would find none.
TEST(OwnedRowsByColumn, RefusedWhenALaterStageReadsRawRows) {
  const Rows d = make_rows(200, "regression", 6);
  VarnoltModel m;
  m.task = "regression";
  m.cat_features = {false, false, false, true};
  // Linear leaves on regression read raw rows in the loop, as the LinearLeaves case below expects,
  // so the column form must refuse.
  m.leaf_linear = true;
  RawColumns columns(d.n, kFeatures);
  for (uint64_t f = 0; f < kFeatures; ++f) {
    for (uint64_t r = 0; r < d.n; ++r) columns.column(f)[r] = d.x[r * kFeatures + f];
  }
  // The refusal has to surface as InternalFailure through with_pool; a fit that succeeds fails the
  // test.
  EXPECT_THROW(with_pool(1,
                         [&] {
                           fit_from_raw(m, std::move(columns), d.y, 5, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt);
                         }),
               InternalFailure);
}

// Test names come from each case's name field, so names must stay unique and usable as
// identifiers.
std::string case_name(const ::testing::TestParamInfo<StageCase>& info) { return info.param.name; }

// Linear leaves report kNone for multiclass but kLoop for regression, so the expected stage
// depends on the task as well as on the options.
INSTANTIATE_TEST_SUITE_P(
    Stages, OwnedRows,
    ::testing::Values(
        StageCase{"Plain", "regression", [](VarnoltModel&) {}, RawRowStage::kNone},
        StageCase{"MulticlassLinearLeaves", "multiclass",
                  [](VarnoltModel& m) { m.leaf_linear = true; }, RawRowStage::kNone},
        StageCase{"PriorWithInitScore", "regression",
                  [](VarnoltModel& m) { m.vertical_init = true; }, RawRowStage::kNone, true},
        StageCase{"Interactions", "regression",
                  [](VarnoltModel& m) { m.auto_interactions = true; }, RawRowStage::kInteractions,
                  false,
                  [](const VarnoltModel& m) { return !m.numeric_interaction_pairs.empty(); }},
        StageCase{"OrderedStatistics", "binary", [](VarnoltModel& m) { m.ordered_ctr = true; },
                  RawRowStage::kEncodings, false,
                  [](const VarnoltModel& m) { return !m.ordered_ctr_maps.empty(); }},
        StageCase{"FoldEvidence", "binary",
                  [](VarnoltModel& m) {
                    m.cat_fold_evidence = true;
                    m.cfe_residual_rounds = 3;
                  },
                  RawRowStage::kEncodings, false,
                  [](const VarnoltModel& m) { return !m.cfe_tuples.empty(); }},
        StageCase{"DerivedFeatures", "regression",
                  [](VarnoltModel& m) { m.jit_ltso_enabled = true; }, RawRowStage::kDerived, false,
                  [](const VarnoltModel& m) { return !m.binned->virtual_defs.empty(); }},
        StageCase{"VerticalPrior", "binary", [](VarnoltModel& m) { m.vertical_init = true; },
                  RawRowStage::kVerticalPrior, false,
                  [](const VarnoltModel& m) { return !m.vertical_prior.effects.empty(); }},
        StageCase{"LinearLeaves", "regression", [](VarnoltModel& m) { m.leaf_linear = true; },
                  RawRowStage::kLoop},
        StageCase{"BandwidthSearch", "regression",
                  [](VarnoltModel& m) { m.soft_leaf_bandwidth = -1.0; }, RawRowStage::kLoop},
        StageCase{"OffsetMaps", "binary",
                  [](VarnoltModel& m) {
                    m.cat_offset_smooth = 2.0;
                    m.cat_offset_passes = 2;
                  },
                  RawRowStage::kLoop, false,
                  [](const VarnoltModel& m) { return !m.cat_offset_maps.empty(); }},
        StageCase{"CorrectiveRefit", "regression",
                  [](VarnoltModel& m) {
                    m.corrective_block_refit = true;
                    // Four sits below the 20 rounds that every fit in this test is given.
                    m.corrective_min_trees = 4;
                  },
                  RawRowStage::kCorrective}),
    case_name);

}  // namespace
}  // namespace varnolt
