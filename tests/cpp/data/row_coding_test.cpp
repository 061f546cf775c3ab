// Coding new rows with stored edges and levels: matrix coders, lookup codes, appended columns and
// the single-value conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Feature 0 is capped at 2 levels [3, 7]: 1 and 5 shared the extra bin 2 at training. Feature 1
// has two values, within the cap: no extra bin.
BinnedData capped_training() {
  const std::vector<double> train = {3, 4, 3, 4, 1, 6, 7, 6, 7, 4, 7, 6, 5, 4};
  return build_binned_data(train, 7, 2, 8, {true, true}, 2);
}

TEST(ExtraBin, MarkedFromTheTrainingCodes) {
  BinnedData b = capped_training();
  ASSERT_EQ(b.bin_edges[0], (std::vector<double>{3, 7}));
  EXPECT_EQ(b.cat_extra_bin, (std::vector<bool>{true, false}));
  // A damaged or demoted column without the extra code loses the flag when marked again.
  for (std::size_t r = 0; r < b.n_rows; ++r) {
    if (b.bin_indices[r] == 2) b.bin_indices[r] = 0;
  }
  mark_extra_bins(b);
  EXPECT_EQ(b.cat_extra_bin, (std::vector<bool>{false, false}));
  // Numeric features and features without levels never have one.
  const BinnedData numeric = build_binned_data(std::vector<double>{1, 2, 3}, 3, 1, 2, {}, 1);
  EXPECT_EQ(numeric.cat_extra_bin, std::vector<bool>{false});
  const BinnedData empty = build_binned_data(std::vector<double>{kNaN, kNaN}, 2, 1, 2, {true}, 1);
  EXPECT_EQ(empty.cat_extra_bin, std::vector<bool>{false});
}

// Every coder of new rows codes a value the capped levels dropped, an unseen value and a
// non-integer value as the extra bin, as training did; NaN stays missing; the uncapped feature
// codes an unseen value as the unseen code for routing and as missing for lookup tables, and as
// missing in a matrix from a file written before the unseen code.
TEST(ExtraBin, EveryCoderAgrees) {
  BinnedData b = capped_training();
  const std::vector<double> rows = {7, 4, 1, 6, 5, 5, 42, -1, 2.5, kNaN, kNaN, 4, 3, 4.5};
  const std::size_t n = 7;
  const std::vector<uint16_t> f0 = {1, 2, 2, 2, 2, kMissingCode, 0};
  const std::vector<uint16_t> f1 = {0, 1, kUnseenCode, kUnseenCode, kMissingCode, 0, kUnseenCode};
  const std::vector<uint16_t> f1_lookup = {0, 1, kMissingCode, kMissingCode, kMissingCode, 0,
                                           kMissingCode};
  std::vector<uint16_t> column_major = f0;
  column_major.insert(column_major.end(), f1.begin(), f1.end());
  std::vector<uint16_t> lookup_major = f0;
  lookup_major.insert(lookup_major.end(), f1_lookup.begin(), f1_lookup.end());
  EXPECT_EQ(bin_rows_with_edges_parallel(rows, n, 2, b), column_major);
  EXPECT_EQ(lookup_codes_for_rows(rows, n, 2, {}, b), lookup_major);
  b.codes_unseen_levels = false;
  EXPECT_EQ(bin_rows_with_edges_parallel(rows, n, 2, b), lookup_major);
  b.codes_unseen_levels = true;
  EXPECT_EQ(bin_column_with_edges(rows, n, 2, 0, b), f0);
  EXPECT_EQ(bin_column_with_edges(rows, n, 2, 1, b), f1);
  const std::vector<uint16_t> row_major = bin_rows_row_major(rows, n, 2, b);
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_EQ(row_major[2 * r], f0[r]) << r;
    EXPECT_EQ(row_major[2 * r + 1], f1[r]) << r;
    // Raw lookup codes of the capped feature match exactly, as the training codes did.
    const auto raw = lookup_code_raw(0, std::span<const double>(rows).subspan(2 * r, 2), b);
    EXPECT_EQ(raw.value_or(kMissingCode), f0[r]) << r;
  }
}

TEST(MatrixCoders, RowMajorIsTransposeOfColumnMajorOnAnyThreadCount) {
  std::mt19937 gen(5);
  std::normal_distribution<double> nd;
  const std::size_t n = 5000, w = 6;
  std::vector<double> train(n * w), fresh(n * w);
  for (double& v : train) v = std::round(nd(gen) * 3);
  for (double& v : fresh) v = (gen() % 7 == 0) ? kNaN : std::round(nd(gen) * 4) + 0.25 * (gen() % 3);
  const std::vector<bool> cat = {false, true, false, true};
  const BinnedData b = build_binned_data(train, n, w, 16, cat, 0);
  const auto col = with_pool(1, [&] {
    return bin_rows_with_edges_parallel(fresh, n, w, b);
  });
  const auto row = with_pool(8, [&] {
    return bin_rows_row_major(fresh, n, w, b);
  });
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < w; ++f) ASSERT_EQ(row[r * w + f], col[f * n + r]);
  }
}

TEST(MatrixCoders, EdgeCases) {
  BinnedData b;
  b.bin_edges = {{1, 2, 3}, {}};
  b.is_categorical = {false, true};
  const std::vector<double> rows = {9, 1, -4, 2};
  // Above the last edge: last bin; below the first: 0; a categorical feature without levels: missing.
  EXPECT_EQ(bin_rows_with_edges_parallel(rows, 2, 2, b),
            (std::vector<uint16_t>{2, 0, kMissingCode, kMissingCode}));
  EXPECT_TRUE(bin_rows_row_major({}, 3, 0, b).empty());
  EXPECT_TRUE(bin_rows_with_edges_parallel({}, 3, 0, b).empty());
  // A feature past the stored edges is a broken invariant.
  EXPECT_THROW(bin_rows_row_major(std::vector<double>{1, 2, 3}, 1, 3, b), InternalFailure);
}

TEST(LookupCodes, HashedFlaggedFeaturesAndZeros) {
  BinnedData b;
  b.bin_edges = {{1, 2}, {0.5}, {10}};
  b.is_categorical = {true, false, false};
  const std::vector<bool> flags = {false, true};
  const std::vector<double> rows = {2, 12345, 7, kNaN, kNaN, kNaN};
  const auto codes = lookup_codes_for_rows(rows, 2, 3, flags, b);
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], kMissingCode);
  EXPECT_EQ(codes[2], hashed_lookup_code(12345));
  EXPECT_EQ(codes[3], kMissingCode);
  EXPECT_EQ(codes[4], 0);  // neither categorical nor flagged: 0, even for NaN
  EXPECT_EQ(codes[5], 0);
  const uint64_t product = static_cast<uint64_t>(int64_t{12345}) * 0x9E3779B97F4A7C15ULL;
  EXPECT_EQ(hashed_lookup_code(12345), product >> 56);
  EXPECT_EQ(hashed_lookup_code(-3.7), (static_cast<uint64_t>(int64_t{-3}) * 0x9E3779B97F4A7C15ULL) >> 56);
}

TEST(AppendColumns, NumericAndCategoricalRules) {
  std::vector<uint16_t> buffer = {5};
  const std::vector<std::vector<double>> cols = {{0.5, kNaN, 9}, {1, 2, 3}};
  const std::vector<std::vector<double>> edges = {{1, 2}, {}};
  append_numeric_columns(buffer, 3, cols, edges);
  EXPECT_EQ(buffer, (std::vector<uint16_t>{5, 0, kMissingCode, 1, 0, 0, 0}));

  std::vector<uint16_t> cats;
  const std::vector<std::vector<double>> cat_cols = {{4, 8, kNaN}, {1, 2, 3}};
  const std::vector<std::vector<double>> levels = {{4, 6}, {}};
  append_categorical_columns(cats, 3, cat_cols, levels);
  // Unseen 8 gets the extra bin 2; with no levels everything non-NaN gets 0.
  EXPECT_EQ(cats, (std::vector<uint16_t>{0, 2, kMissingCode, 0, 0, 0}));
  EXPECT_THROW(append_categorical_columns(cats, 2, cat_cols, levels), InternalFailure);
}

struct RawCase {
  std::string name;
  double v;
  int expected;  // -1 = nothing; a matrix from before the unseen code
  int exact;     // the same where the matrix codes unseen levels
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
class LookupCodeRaw : public ::testing::TestWithParam<RawCase> {};
// A matrix that codes unseen levels matches a value exactly, as its coded rows do, so a value
// between levels is unseen in every walk; an older one takes the first level not below the value
// within 0.5.
TEST_P(LookupCodeRaw, ExactWhereUnseenLevelsAreCodedElseFirstLevelNotBelowWithinHalf) {
  BinnedData b;
  b.bin_edges = {{1, 2, 3}};
  b.is_categorical = {true};
  b.cll_is_categorical = {true};
  const std::vector<double> row = {GetParam().v};
  for (const bool coded_unseen : {false, true}) {
    b.codes_unseen_levels = coded_unseen;
    const auto code = lookup_code_raw(0, row, b);
    EXPECT_EQ(code.has_value() ? static_cast<int>(*code) : -1,
              coded_unseen ? GetParam().exact : GetParam().expected)
        << coded_unseen;
    if (!std::isnan(GetParam().v)) {
      EXPECT_EQ(raw_level_code(b, 0, GetParam().v), code) << coded_unseen;
    }
  }
  // Where unseen levels are coded, the raw code is the coded rows' code of the value.
  b.codes_unseen_levels = true;
  const uint16_t coded = bin_rows_with_edges_parallel(row, 1, 1, b)[0];
  const auto raw = lookup_code_raw(0, row, b);
  EXPECT_EQ(raw.has_value(), coded != kUnseenCode && coded != kMissingCode);
  if (raw.has_value()) {
    EXPECT_EQ(*raw, coded);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, LookupCodeRaw,
                         ::testing::Values(RawCase{"exact", 2.0, 1, 1},
                                           RawCase{"too_far_above", 2.4, -1, -1},
                                           RawCase{"just_below_level", 1.7, 1, -1},
                                           RawCase{"nan", kNaN, -1, -1},
                                           RawCase{"past_last", 3.2, -1, -1}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(LookupCodeRaw, HashedFeatureAndNumericBin) {
  BinnedData b;
  b.bin_edges = {{1, 2}};
  b.is_categorical = {false};
  b.cll_is_categorical = {true};
  const std::vector<double> row = {77.9};
  EXPECT_EQ(lookup_code_raw(0, row, b), hashed_lookup_code(77.9));
  EXPECT_THROW(lookup_code_raw(1, row, b), InternalFailure);

  EXPECT_FALSE(numeric_bin_raw(std::vector<double>{}, 1.0).has_value());
  EXPECT_FALSE(numeric_bin_raw(std::vector<double>{1.0}, kNaN).has_value());
  EXPECT_EQ(numeric_bin_raw(std::vector<double>{1.0, 2.0}, 5.0), 1);
}

}  // namespace
}  // namespace varnolt
