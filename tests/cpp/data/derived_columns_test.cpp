// Derived input columns of prediction rows: interaction products and codes, and the encoding seam.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/derived_columns.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DerivedColumns, NumericThenCategoricalInteractions) {
  VarnoltModel m;
  m.numeric_interaction_pairs = {{0, 2}};
  m.categorical_interaction_pairs = {{1, 3}};
  const std::vector<double> rows = {2.0, 5.0, 3.5, 7.0, 1.0, kNaN, 2.0, 7.0};
  const WidenedRows w = append_derived_columns(m, rows, 2, 4);
  ASSERT_EQ(w.width, 6u);
  ASSERT_EQ(w.n_rows, 2u);
  EXPECT_EQ(std::vector<double>(w.values.begin(), w.values.begin() + 6),
            (std::vector<double>{2.0, 5.0, 3.5, 7.0, 7.0, 232.0}));
  // A NaN in one pair's column leaves the other pair's column alone.
  EXPECT_EQ(w.values[10], 2.0);
  EXPECT_TRUE(std::isnan(w.values[11]));
}

TEST(DerivedColumns, CategoricalCodeConversion) {
  // 3.9 and -3.9 truncate to 3 and -3; 1e300 saturates to INT64_MAX.
  const auto low_byte = [](int64_t a, int64_t b) {
    return static_cast<double>(((static_cast<uint64_t>(a) * 67u) ^ (static_cast<uint64_t>(b) * 97u)) & 0xFF);
  };
  EXPECT_EQ(categorical_interaction_code(3.9, -3.9), low_byte(3, -3));
  EXPECT_EQ(categorical_interaction_code(1e300, 1.0), low_byte(INT64_MAX, 1));
  EXPECT_TRUE(std::isnan(categorical_interaction_code(kNaN, 1.0)));
}

TEST(DerivedColumns, NoPairsNoEncodingsCopiesInput) {
  const VarnoltModel m;
  const std::vector<double> rows = {1, 2, 3, 4, 5, 6};
  const WidenedRows w = append_derived_columns(m, rows, 3, 2);
  EXPECT_EQ(w.width, 2u);
  EXPECT_EQ(w.values, rows);
}

TEST(DerivedColumns, PairPastWidthIsInternalFailure) {
  VarnoltModel m;
  m.numeric_interaction_pairs = {{0, 5}};
  EXPECT_THROW(append_derived_columns(m, std::vector<double>{1, 2}, 1, 2), InternalFailure);
}

TEST(DerivedColumns, EncodingsNotYetAppliedAreRefusedNotDropped) {
  VarnoltModel m;
  m.cfe_tables.push_back(CfeTable{});
  EXPECT_TRUE(model_has_encodings(m));
  EXPECT_THROW(append_derived_columns(m, std::vector<double>{1, 2}, 1, 2), RuntimeError);
}

}  // namespace
}  // namespace varnolt
