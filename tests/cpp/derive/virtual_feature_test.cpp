// Derived feature definitions: row and column evaluation of every kind, missing and infinite inputs,
// and the binning of derived columns over a raw matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
#include "derive/virtual_feature.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

// NaN stands for a missing input and, in expected values, for a result reported as missing;
// expect_same treats any NaN as matching any other.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One case checks both evaluation paths on the same values: row_value comes from a whole row,
// column_value from the same values laid out as one-row columns. The two may differ, as in
// identity_inf_passes_columns, where -inf becomes NaN on the row path but comes through unchanged
// on the column path.
struct RowCase {
  std::string name;
  VirtualFeatureDef def;
  std::vector<double> row;
  double row_value;     // eval_virtual_feature
  double column_value;  // eval_virtual_columns over the same values as one-row columns
};

// Lets gtest print a failing parameter by its case name instead of dumping the bytes of the
// variant and vectors.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class VirtualFeatureRows : public ::testing::TestWithParam<RowCase> {};

// NaN never compares equal to itself, so a plain EXPECT_EQ would fail every missing-value case;
// here any NaN matches a NaN expectation. Other values must match exactly, with no tolerance, and
// -0.0 still equals 0.0.
void expect_same(double expected, double actual) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(expected, actual);
  }
}

TEST_P(VirtualFeatureRows, RowAndColumnEvaluation) {
  const RowCase& c = GetParam();
  expect_same(c.row_value, eval_virtual_feature(c.def, c.row));
  // Column i gets the single value row[i], so a definition reading column k sees the same number
  // on both paths, and the column result must hold exactly one entry.
  std::vector<std::vector<double>> columns;
  for (double v : c.row) columns.push_back({v});
  const std::vector<double> col = eval_virtual_columns(c.def, columns);
  ASSERT_EQ(col.size(), 1u);
  expect_same(c.column_value, col[0]);
}

// Expected result of log1p_floor, where the input 5 lies below the second parameter 10: both paths
// must return this exact finite value rather than NaN.
const double kLogFloor = -20.72326583694641;

// The lambda names each instantiated test after its case, so names must stay unique and valid as
// identifiers. The CatMeanBy cases carry num_i 9 over rows of one value and still evaluate without
// failure; a level missing from the list, an empty level list, or a matched level whose position
// lies past the value list all give the default -1, and -0.0 matches the level 0.0.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, VirtualFeatureRows,
    ::testing::Values(
        RowCase{"identity", Identity{1}, {0, 4.5}, 4.5, 4.5},
        RowCase{"identity_nan", Identity{0}, {kNaN}, kNaN, kNaN},
        RowCase{"identity_inf_passes_columns", Identity{0}, {-kInf}, kNaN, -kInf},
        RowCase{"ratio", Ratio{0, 1, 1.0}, {6, -2}, 2.0, 2.0},
        RowCase{"ratio_inf_denominator", Ratio{0, 1, 0.5}, {3, kInf}, kNaN, kNaN},
        RowCase{"ratio_both_inf", Ratio{0, 1, 0.5}, {kInf, kInf}, kNaN, kNaN},
        RowCase{"diff", Diff{0, 1}, {5, 7}, -2.0, -2.0},
        RowCase{"diff_inf", Diff{0, 1}, {kInf, 1}, kNaN, kNaN},
        RowCase{"diff_nan", Diff{0, 1}, {1, kNaN}, kNaN, kNaN},
        RowCase{"product", Product{0, 1}, {3, -4}, -12.0, -12.0},
        RowCase{"product_overflow", Product{0, 1}, {1e200, 1e200}, kInf, kInf},
        RowCase{"hinge_pos_at_threshold", HingePos{0, 2.0}, {2.0}, 0.0, 0.0},
        RowCase{"hinge_pos_above", HingePos{0, 2.0}, {5.0}, 3.0, 3.0},
        RowCase{"hinge_pos_inf", HingePos{0, 2.0}, {kInf}, kNaN, kNaN},
        RowCase{"hinge_pos_minus_inf", HingePos{0, 2.0}, {-kInf}, kNaN, kNaN},
        RowCase{"hinge_neg", HingeNeg{0, 3.0}, {1.0}, 2.0, 2.0},
        RowCase{"gated_above_open", GatedAbove{0, 1, 1.0}, {2, 5}, 5.0, 5.0},
        RowCase{"gated_above_closed", GatedAbove{0, 1, 1.0}, {1, 5}, 0.0, 0.0},
        RowCase{"gated_above_closed_nan_value", GatedAbove{0, 1, 1.0}, {1, kNaN}, kNaN, kNaN},
        RowCase{"gated_below_open", GatedBelow{0, 1, 1.0}, {1, 5}, 5.0, 5.0},
        RowCase{"gated_below_closed", GatedBelow{0, 1, 1.0}, {1.5, 5}, 0.0, 0.0},
        RowCase{"cat_mean_match", CatMeanBy{9, 0, {1, 2, 3}, {10, 20, 30}, -1}, {2}, 20.0, 20.0},
        RowCase{"cat_mean_unmatched", CatMeanBy{9, 0, {1, 2, 3}, {10, 20, 30}, -1}, {2.5}, -1.0,
                -1.0},
        RowCase{"cat_mean_empty_levels", CatMeanBy{9, 0, {}, {}, -1}, {2}, -1.0, -1.0},
        RowCase{"cat_mean_past_values", CatMeanBy{9, 0, {1, 2, 3}, {10}, -1}, {3}, -1.0, -1.0},
        RowCase{"cat_mean_nan", CatMeanBy{9, 0, {1, 2}, {10, 20}, -1}, {kNaN}, kNaN, kNaN},
        RowCase{"cat_mean_negative_zero", CatMeanBy{9, 0, {0.0, 1}, {7, 8}, -1}, {-0.0}, 7.0, 7.0},
        RowCase{"cat_dev_unmatched", CatDevBy{0, 1, {5, 6}, {1, 2}, 1.0}, {3, 9}, 2.0, 2.0},
        RowCase{"cat_dev_match", CatDevBy{0, 1, {5, 6}, {1, 2}, 1.0}, {3, 6}, 1.0, 1.0},
        RowCase{"cat_dev_nan_num", CatDevBy{0, 1, {5, 6}, {1, 2}, 1.0}, {kNaN, 6}, kNaN, kNaN},
        RowCase{"cat_std", CatStdBy{9, 0, {1, 4}, {0.5, 0.25}, 9}, {4}, 0.25, 0.25},
        RowCase{"log1p", Log1p{0, 1.0}, {1.0 + std::exp(1.0) - 1.0}, 1.0, 1.0},
        RowCase{"log1p_floor", Log1p{0, 10.0}, {5.0}, kLogFloor, kLogFloor},
        RowCase{"log1p_minus_inf", Log1p{0, 0.0}, {-kInf}, kNaN, kNaN},
        RowCase{"sqrt_abs", SqrtAbs{0}, {-9}, 3.0, 3.0},
        RowCase{"square", Square{0}, {-3}, 9.0, 9.0},
        RowCase{"square_overflow", Square{0}, {1e300}, kInf, kInf},
        RowCase{"walsh2", Walsh2{0, 1.0, 1, 2.0}, {1.0, 3.0}, -1.0, -1.0},
        RowCase{"walsh2_minus_inf", Walsh2{0, 1.0, 1, 2.0}, {-kInf, 3.0}, kNaN, kNaN},
        RowCase{"walsh2_both_above", Walsh2{0, 1.0, 1, 2.0}, {1.5, 3.0}, 1.0, 1.0},
        RowCase{"walsh3", Walsh3{0, 0.0, 1, 0.0, 2, 0.0}, {-1, -1, 1}, 1.0, 1.0},
        RowCase{"walsh3_nan", Walsh3{0, 0.0, 1, 0.0, 2, 0.0}, {1, 1, kNaN}, kNaN, kNaN}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(VirtualFeature, CatMeanNeverReadsNumericColumn) {
  // num_i = 9 lies past the row: carried, never read.
  const VirtualFeatureDef def = CatMeanBy{9, 0, {1}, {5}, 0};
  // The one-value row would throw if column 9 were read, as the next test shows for Diff, so
  // getting 5.0 shows only category column 0 and its level table are used.
  EXPECT_EQ(eval_virtual_feature(def, std::vector<double>{1.0}), 5.0);
}

// Any referenced column beyond the row, or beyond a column set, is treated as a broken invariant
// and thrown as InternalFailure rather than yielding NaN.
TEST(VirtualFeature, ColumnPastRowIsInternalFailure) {
  EXPECT_THROW(eval_virtual_feature(Diff{0, 3}, std::vector<double>{1, 2}), InternalFailure);
  // The second column holds one value while the first holds three, so rows 1 and 2 have no value
  // for column 1.
  const std::vector<std::vector<double>> short_second = {{1, 2, 3}, {1}};
  EXPECT_THROW(eval_virtual_columns(Diff{0, 1}, short_second), InternalFailure);
  // Diff reads columns 0 and 1, but only one column is given.
  const std::vector<std::vector<double>> one = {{1, 2}};
  EXPECT_THROW(eval_virtual_columns(Diff{0, 1}, one), InternalFailure);
}

// With no columns, or an empty column 0, the result is empty and nothing is thrown, even though
// column 1 of the second set holds two values.
TEST(VirtualFeature, EmptyColumnSets) {
  EXPECT_TRUE(eval_virtual_columns(Square{0}, std::vector<std::vector<double>>{}).empty());
  const std::vector<std::vector<double>> empty_first = {{}, {1, 2}};
  EXPECT_TRUE(eval_virtual_columns(Square{0}, empty_first).empty());
}

// The index checks pin the order of alternatives in VirtualFeatureDef: inserting or reordering a
// kind would move Walsh3 off 15 and Log1p off 11.
TEST(VirtualFeature, OpNamesFollowTags) {
  EXPECT_STREQ(virtual_feature_op_name(Identity{0}), "identity");
  EXPECT_STREQ(virtual_feature_op_name(Walsh3{}), "walsh3");
  EXPECT_STREQ(virtual_feature_op_name(CatDevBy{}), "cat_dev_by");
  EXPECT_EQ(VirtualFeatureDef(Walsh3{}).index(), 15u);
  EXPECT_EQ(VirtualFeatureDef(Log1p{}).index(), 11u);
}

// Builds a matrix of two raw features, each with the single edge 0.0, whose derived columns start
// at id 2; the given edge lists follow the raw ones, so edges[i] belongs to defs[i].
BinnedData matrix_with_defs(std::vector<VirtualFeatureDef> defs,
                            std::vector<std::vector<double>> edges) {
  BinnedData b;
  b.n_features = 2;
  b.bin_edges = {{0.0}, {0.0}};
  b.virtual_first_id = 2;
  for (auto& e : edges) b.bin_edges.push_back(std::move(e));
  b.virtual_defs = std::move(defs);
  return b;
}

TEST(AppendVirtualBins, CodesEachDefinitionAsOneColumn) {
  // Diff: 1, -1, +inf, NaN; Product: 0, 6, 1e300*... coded with its edges.
  const BinnedData b = matrix_with_defs({Diff{0, 1}, Product{0, 1}}, {{-1.0, 0.0, 1.0}, {}});
  // Row-major 5 x 2 raw values: rows (2,1), (0,1), (inf,1), (NaN,3) and (5,5), so Product gives 2,
  // 0, inf, NaN and 25.
  const std::vector<double> raw = {2, 1, 0, 1, kInf, 1, kNaN, 3, 5, 5};
  std::vector<uint16_t> codes = {7};
  std::vector<uint16_t> second = {9};
  // The last two arguments are the row count 5 and the raw column count 2. Codes go after the
  // existing 7, one block of five rows per definition, in definition order.
  append_virtual_bins(b, codes, &second, raw, 5, 2);
  // The expected codes fit taking the index of the first edge not below the value, capped at the
  // last edge; with empty edges every finite value codes as 0.
  const std::vector<uint16_t> expected = {7,
                                          // Diff: 1 -> bin 2, -1 -> bin 0, inf -> missing,
                                          // NaN -> missing, 0 -> bin 1 (equal to edge 1)
                                          2, 0, kMissingCode, kMissingCode, 1,
                                          // Product, empty edges: finite -> 0, inf/NaN missing
                                          0, 0, kMissingCode, kMissingCode, 0};
  EXPECT_EQ(codes, expected);
  // The second vector gains one 0 per appended code, ten in all, after its existing 9, whatever
  // the code.
  EXPECT_EQ(second, (std::vector<uint16_t>{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AppendVirtualBins, AboveLastEdgeAndNoDefinitions) {
  const BinnedData b = matrix_with_defs({Square{0}}, {{1.0, 4.0}});
  std::vector<uint16_t> codes;
  // Square of column 0 gives 9 and 1 for the two rows; a null second vector is accepted.
  append_virtual_bins(b, codes, nullptr, std::vector<double>{3, 0, 1, 0}, 2, 2);
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 0}));  // 9 above the last edge, 1 equal to edge 0

  // A matrix with no definitions leaves both output vectors as they were.
  BinnedData none;
  std::vector<uint16_t> untouched = {1, 2};
  std::vector<uint16_t> second = {3};
  append_virtual_bins(none, untouched, &second, std::vector<double>{1, 2}, 1, 2);
  EXPECT_EQ(untouched, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(second, (std::vector<uint16_t>{3}));
}

TEST(AppendVirtualBins, BrokenInputsAreInternalFailures) {
  // A definition without its own edge list throws, as does raw data whose length is not rows times
  // columns (three values for a 2 x 2 matrix).
  BinnedData no_edges = matrix_with_defs({Square{0}}, {});
  std::vector<uint16_t> codes;
  EXPECT_THROW(append_virtual_bins(no_edges, codes, nullptr, std::vector<double>{1, 2}, 1, 2),
               InternalFailure);
  const BinnedData b = matrix_with_defs({Square{0}}, {{1.0}});
  EXPECT_THROW(append_virtual_bins(b, codes, nullptr, std::vector<double>{1, 2, 3}, 2, 2),
               InternalFailure);
}

}  // namespace
}  // namespace varnolt
