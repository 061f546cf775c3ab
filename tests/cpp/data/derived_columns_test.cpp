// Derived input columns of prediction rows: interaction products and codes, then the encodings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
#include "data/derived_columns.hpp"
#include "encode/cfe_keys.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two rows of four columns. The numeric pair (0, 2) is appended first as a product, then the
// categorical pair (1, 3) as a code. In row 0 the product is 2.0 * 3.5 = 7.0, and the code is ((5
// * 67) ^ (7 * 97)) & 0xFF = (335 ^ 679) & 0xFF = 1000 & 0xFF = 232.
TEST(DerivedColumns, NumericThenCategoricalInteractions) {
  VarnoltModel m;
  m.numeric_interaction_pairs = {{0, 2}};
  m.categorical_interaction_pairs = {{1, 3}};
  const std::vector<double> rows = {2.0, 5.0, 3.5, 7.0, 1.0, kNaN, 2.0, 7.0};
  // The two counts are the row count and the input width, so the result is 2 rows of 4 + 2 = 6
  // columns.
  const WidenedRows w = append_derived_columns(m, rows, 2, 4);
  ASSERT_EQ(w.width, 6u);
  ASSERT_EQ(w.n_rows, 2u);
  EXPECT_EQ(std::vector<double>(w.values.begin(), w.values.begin() + 6),
            (std::vector<double>{2.0, 5.0, 3.5, 7.0, 7.0, 232.0}));
  // A NaN in one pair's column leaves the other pair's column alone.
  EXPECT_EQ(w.values[10], 2.0);
  // Row 1 has NaN in column 1, so its pair code is NaN. Its product 1.0 * 2.0 = 2.0 at index 10 is
  // still computed.
  EXPECT_TRUE(std::isnan(w.values[11]));
}

// The lambda restates the code rule so the expected value needs no table: each side is scaled by
// its own multiplier, the two are XORed and only the low byte is kept.
TEST(DerivedColumns, CategoricalCodeConversion) {
  // 3.9 and -3.9 truncate to 3 and -3; 1e300 saturates to INT64_MAX.
  const auto low_byte = [](int64_t a, int64_t b) {
    // The casts to uint64_t make the negative -3 wrap modulo 2^64, so the multiply and the XOR are
    // defined for any int64_t.
    return static_cast<double>(((static_cast<uint64_t>(a) * 67u) ^ (static_cast<uint64_t>(b) * 97u)) & 0xFF);
  };
  EXPECT_EQ(categorical_interaction_code(3.9, -3.9), low_byte(3, -3));
  EXPECT_EQ(categorical_interaction_code(1e300, 1.0), low_byte(INT64_MAX, 1));
  // A NaN on either side gives a NaN code, not a byte value.
  EXPECT_TRUE(std::isnan(categorical_interaction_code(kNaN, 1.0)));
}

// A default model has no pairs, tables or encodings, so the 3 rows of 2 come back unchanged, value
// for value.
TEST(DerivedColumns, NoPairsNoEncodingsCopiesInput) {
  const VarnoltModel m;
  const std::vector<double> rows = {1, 2, 3, 4, 5, 6};
  const WidenedRows w = append_derived_columns(m, rows, 3, 2);
  EXPECT_EQ(w.width, 2u);
  EXPECT_EQ(w.values, rows);
}

// Column 5 is past the 2-wide row, so the call throws instead of reading outside the row.
TEST(DerivedColumns, PairPastWidthIsInternalFailure) {
  VarnoltModel m;
  m.numeric_interaction_pairs = {{0, 5}};
  EXPECT_THROW(append_derived_columns(m, std::vector<double>{1, 2}, 1, 2), InternalFailure);
}

TEST(DerivedColumns, EncodingsFollowTheInteractionsInTheirFixedOrder) {
  // Interaction product, then one ordered statistic (CTR, count), the fold evidence of one single
  // (evidence, total, group sum, group maximum), then the residual total.
  VarnoltModel m;
  m.task = "regression";
  m.numeric_interaction_pairs = {{0, 1}};
  m.ordered_ctr_features = {0};
  m.ordered_ctr_priors = {0.5};
  m.ordered_ctr_maps = {{{2, 0.75}}};
  m.ordered_ctr_count_maps = {{{2, 1.25}}};
  m.cfe_tuples = {{1}};
  m.cfe_prior = {1.0};
  m.cfe_n_out = 1;
  // The stored key comes from a row whose column 0 (0.0) differs from the input row's 2.9. A hit
  // on it therefore shows that only the tuple's column 1 (4.0) goes into the key.
  const double seen[] = {0.0, 4.0};
  const uint64_t tuple[] = {1};
  CfeTable table;
  table.entries[cfe_row_key(seen, tuple)] = CfeEntry{3.0, {6.0}};
  m.cfe_tables = {table};
  m.cfe_resid_tables = {CfeTable{}};
  m.cfe_resid_prior = -0.5;
  // Two ordered columns (statistic and count), four fold columns for the single tuple, and one
  // residual column.
  EXPECT_EQ(encoding_column_count(m), 2u + 4 + 1);
  EXPECT_TRUE(model_has_encodings(m));

  // The ordered maps are keyed by 2 while the cell holds 2.9, so the expected 0.75 and 1.25 show
  // that the cell is truncated before the lookup.
  const WidenedRows w = append_derived_columns(m, std::vector<double>{2.9, 4.0}, 1, 2);
  ASSERT_EQ(w.width, 2u + 1 + 7);
  // This works out to about 0.0133.
  const double ev = ((20.0 + 6.0) / 23.0 - 1.0) * 3.0 / (26.4 + 3.0);
  // The residual table is empty, so its column holds cfe_resid_prior, -0.5.
  const std::vector<double> expected = {2.9, 4.0, 2.9 * 4.0, 0.75, 1.25, ev, ev + 1.0, ev + 1.0,
                                        ev, -0.5};
  ASSERT_EQ(w.values.size(), expected.size());
  // EXPECT_DOUBLE_EQ allows for rounding in the encoder's arithmetic. The streamed index names the
  // column that differs.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(w.values[i], expected[i]) << i;
  // No rows still have the model's width.
  EXPECT_EQ(append_derived_columns(m, {}, 0, 2).width, 10u);
}

// Empty tables with no tuple and a cfe_n_out of zero give zero encoding columns, so the width
// stays 2.
TEST(DerivedColumns, StoredTablesWithoutColumnsDoNotWiden) {
  VarnoltModel m;
  m.cfe_tables.push_back(CfeTable{});  // no tuple and no target count: nothing to apply
  m.cfe_resid_tables.push_back(CfeTable{});
  EXPECT_FALSE(model_has_encodings(m));
  EXPECT_EQ(append_derived_columns(m, std::vector<double>{1, 2}, 1, 2).width, 2u);
}

// A consistent record: 4 raw columns, a product and a pair code appended, then 2 derived features
// reading raw columns; the loop's score column makes the bins one wider than n_features.
VarnoltModel counted_model() {
  VarnoltModel m;
  m.binned.emplace();
  // 8 = 4 raw + 2 appended (one product, one pair code) + 2 derived features.
  m.n_features = 8;
  // The binned matrix holds one more feature than n_features: the loop's score column.
  m.binned->n_features = 9;
  // The derived features must be the last 2 of 8, so their ids start at 8 - 2 = 6.
  m.binned->virtual_first_id = 6;
  // Each definition reads only columns below the 4 raw ones.
  m.binned->virtual_defs = {Ratio{0, 3, 1e-9}, GatedAbove{2, 1, 0.5}};
  m.numeric_interaction_pairs = {{0, 1}};
  m.categorical_interaction_pairs = {{2, 3}};
  return m;
}

// On a consistent record the count returns no message and splits the 8 columns as 4 + 2 + 2.
TEST(InputColumns, ConsistentRecordSplits) {
  const VarnoltModel m = counted_model();
  InputColumns c;
  EXPECT_EQ(count_input_columns(m, c), std::nullopt);
  EXPECT_EQ(c.raw, 4u);
  EXPECT_EQ(c.appended, 2u);
  EXPECT_EQ(c.derived, 2u);
}

// Each case mutates counted_model() through spoil and expects exactly the defect message. Its name
// becomes the test's suffix.
struct DefectCase {
  const char* name;
  void (*spoil)(VarnoltModel&);
  const char* defect;
};

class InputColumnDefects : public testing::TestWithParam<DefectCase> {};

TEST_P(InputColumnDefects, AreNamed) {
  VarnoltModel m = counted_model();
  GetParam().spoil(m);
  InputColumns c;
  // The message is compared in full, numbers included.
  EXPECT_EQ(count_input_columns(m, c), std::optional<std::string>(GetParam().defect));
}

// Each case breaks one rule. 500,000,000 is above the 9 binned features. 1 and 3 leave fewer than
// 4 columns for the 2 appended and 2 derived ones. 5 is not 8 - 2. Pairs reach column 4 or 7 of 4
// raw columns. A derived feature reads column 4 or 4,000,000,000, and the message prints that
// number as given.
INSTANTIATE_TEST_SUITE_P(
    Records, InputColumnDefects,
    testing::Values(
        DefectCase{"WiderThanBins", [](VarnoltModel& m) { m.n_features = 500'000'000; },
                   "n_features 500000000 exceeds the binned matrix's 9 features"},
        DefectCase{"NoRoomForDerived", [](VarnoltModel& m) { m.n_features = 1; },
                   "n_features 1 leaves no room for 2 appended columns and 2 derived features"},
        DefectCase{"NoRoomForAppended", [](VarnoltModel& m) { m.n_features = 3; },
                   "n_features 3 leaves no room for 2 appended columns and 2 derived features"},
        DefectCase{"DerivedNotLast", [](VarnoltModel& m) { m.binned->virtual_first_id = 5; },
                   "the derived features start at feature 5 but are the last 2 of 8 features"},
        DefectCase{"NumericPairPastRaw",
                   [](VarnoltModel& m) { m.numeric_interaction_pairs = {{0, 4}}; },
                   "interaction pair (0, 4) reads a column past the 4 raw input columns"},
        DefectCase{"CategoricalPairPastRaw",
                   [](VarnoltModel& m) { m.categorical_interaction_pairs = {{7, 1}}; },
                   "interaction pair (7, 1) reads a column past the 4 raw input columns"},
        // Column 4 exists in the widened row (the product), but the fit never saw it.
        DefectCase{"DerivedReadsAppended",
                   [](VarnoltModel& m) { m.binned->virtual_defs[1] = GatedAbove{2, 4, 0.5}; },
                   "derived feature 1 reads column 4 of 4 raw input columns"},
        DefectCase{"DerivedReadsHuge",
                   [](VarnoltModel& m) { m.binned->virtual_defs[0] = Square{4'000'000'000u}; },
                   "derived feature 0 reads column 4000000000 of 4 raw input columns"}),
    [](const testing::TestParamInfo<DefectCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace varnolt
