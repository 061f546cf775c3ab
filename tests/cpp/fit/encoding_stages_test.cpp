// encoding_stages_test.cpp: the fit pipeline's encoding stages: demotion of replaced raw columns
// and the evaluation rows' encoding columns coded with the training edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "data/training_binning.hpp"
#include "encode/cat_fold_evidence.hpp"
#include "fit/fit_from_raw.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Demotion, ReplacedColumnsLoseEveryCodeMissingRowsIncluded) {
  // Column 0: 100 categories and some missing rows; column 1: 3 categories; column 2: numeric.
  const std::size_t n = 300;
  std::vector<double> x;
  for (std::size_t r = 0; r < n; ++r) {
    x.push_back(r % 10 == 0 ? kNaN : static_cast<double>(r % 100));
    x.push_back(r % 10 == 1 ? kNaN : static_cast<double>(r % 3));
    x.push_back(static_cast<double>(r));
  }
  VarnoltModel m;
  m.cat_features = {true, true, false};
  m.cfe_tuples = {{0}};
  BinnedData b = build_binned_data(x, n, 3, 256, m.cat_features, 0);
  ASSERT_TRUE(b.feature_has_missing[0] && b.feature_has_missing[1]);
  // Column-major codes: the first n entries belong to column 0, so this keeps columns 1 and 2 to
  // check later that demotion leaves them alone.
  const std::vector<uint16_t> kept(b.bin_indices.begin() + n, b.bin_indices.end());
  // Only column 0 is in a tuple, so only column 0 should be demoted.
  demote_raw_categorical_columns(m, b, 3);
  // Every row of column 0 must now code 0, including the rows that held NaN.
  for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(b.bin_indices[r], 0) << r;
  EXPECT_FALSE(b.feature_has_missing[0]);
  EXPECT_EQ(b.feature_non_missing_count[0], n);
  EXPECT_EQ(b.bin_edges[0], std::vector<double>{0.0});
  // The sparse index lists no rows for the demoted column and still those of column 1.
  EXPECT_EQ(b.non_missing_offsets[1], b.non_missing_offsets[0]);
  // Column 1 is missing where r % 10 == 1, so 300 - 30 = 270 rows stay indexed.
  EXPECT_EQ(b.non_missing_offsets[2] - b.non_missing_offsets[1], n - n / 10);
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin() + n, b.bin_indices.end()), kept);
  // Without tuples nothing is demoted.
  BinnedData again = build_binned_data(x, n, 3, 256, m.cat_features, 0);
  // A copy taken before the call, so the unchanged codes can be compared afterwards.
  const BinnedData before = again;
  m.cfe_tuples.clear();
  demote_raw_categorical_columns(m, again, 3);
  EXPECT_EQ(again.bin_indices, before.bin_indices);
}

TEST(EvaluationCodes, EncodingColumnsUseTheirTrainingEdges) {
  const std::size_t n = 200;
  std::mt19937 gen(1);
  std::vector<double> x, y;
  for (std::size_t r = 0; r < n; ++r) {
    const double c = static_cast<double>(gen() % 5);
    x.push_back(c);
    y.push_back(c < 2 ? 1.0 : 0.0);
  }
  VarnoltModel m;
  m.task = "binary";
  m.cat_fold_evidence = true;
  m.cat_features = {true};
  BinnedData b = build_binned_data(x, n, 1, 32, m.cat_features, 0);
  const auto cols = fit_cat_fold_evidence(m, x, y, n, 1);
  // One categorical column yields four encoding columns here.
  ASSERT_EQ(cols.size(), 4u);
  // The encoding columns become features 1 to 4, each with its own quantile edges.
  append_quantile_columns(b, cols, 32);
  RawEvalData eval;
  // Two seen categories and a NaN row, so the missing case is coded too.
  eval.x = {0.0, 4.0, kNaN};
  eval.y = {1.0, 0.0, 0.0};
  eval.n_rows = 3;
  const EvalSet set = code_evaluation_rows(m, b, eval, 1);
  // Three rows times five features: the raw column plus the four encoding columns.
  ASSERT_EQ(set.bins.size(), 3u * 5);
  const auto applied = apply_cat_fold_evidence(m, eval.x, 3, 1);
  for (std::size_t c = 0; c < 4; ++c) {
    const std::vector<double>& edges = b.bin_edges[1 + c];
    for (std::size_t r = 0; r < 3; ++r) {
      // Feature 1 + c of row r sits at (1 + c) * 3 + r, and it must equal the eval value coded
      // with that feature's training edges.
      EXPECT_EQ(set.bins[(1 + c) * 3 + r], numeric_code(edges, applied[c][r])) << c << " " << r;
    }
  }
}

}  // namespace
}  // namespace varnolt
