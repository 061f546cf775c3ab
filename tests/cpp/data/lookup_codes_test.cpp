// lookup_codes_test.cpp: the column-wise lookup codes list back exactly what they were built from,
// read every column as stored, and hold memory only for columns with a code other than 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/lookup_codes.hpp"
#include "data/training_binning.hpp"

namespace varnolt {
namespace {

struct StoredCase {
  std::string name;
  std::vector<uint16_t> stored;
  uint64_t n_rows;
  uint64_t columns;
  uint64_t held;  // codes in memory
};

class LookupStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(LookupStored, ListsBackWhatItWasBuiltFromAndReadsEachColumn) {
  const StoredCase& c = GetParam();
  const LookupCodes codes(c.stored, c.n_rows);
  EXPECT_EQ(codes.stored(), c.stored);
  EXPECT_EQ(codes.size(), c.stored.size());
  ASSERT_EQ(codes.columns(), c.columns);
  EXPECT_EQ(codes.held_codes(), c.held);
  for (uint64_t f = 0; f < codes.columns(); ++f) {
    for (uint64_t r = 0; r < c.n_rows; ++r) {
      EXPECT_EQ(codes.column(f)[r], c.stored[f * c.n_rows + r]) << f << " " << r;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<StoredCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LookupStored,
    ::testing::Values(
        StoredCase{"Empty", {}, 3, 0, 0},
        // Zero columns share one column of zeros; 0xFFFF is a code like any other.
        StoredCase{"ZerosShareOneColumn", {0, 0, 0, 1, 2, 0, 0, 0, 0, 0xFFFF, 0, 0}, 3, 4, 9},
        StoredCase{"NoZeroColumn", {1, 2, 3, 4}, 2, 2, 4},
        // A list that is not a whole number of columns keeps its tail for the file.
        StoredCase{"PartialLastColumn", {0, 0, 5, 6, 7}, 2, 2, 4},
        StoredCase{"NoRows", {4, 5}, 0, 0, 0}),
    case_name);

TEST(LookupCodes, BinningMaterialisesOnlyCategoricalColumns) {
  const uint64_t n = 6, width = 5;
  std::vector<double> rows;
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t f = 0; f < width; ++f) rows.push_back(static_cast<double>((r * 7 + f) % 4));
  }
  const BinnedData b = build_binned_data(rows, n, width, 32, {false, true, false, true}, 0);
  ASSERT_EQ(b.cll_hash_bins.columns(), width);
  // Two categorical columns and the zeros every numeric column reads.
  EXPECT_EQ(b.cll_hash_bins.held_codes(), 3 * n);
  for (uint64_t f = 0; f < width; ++f) {
    const bool cat = f == 1 || f == 3;
    for (uint64_t r = 0; r < n; ++r) {
      EXPECT_EQ(b.cll_hash_bins.column(f)[r], cat ? b.bin_indices[f * n + r] : 0) << f;
    }
  }
}

}  // namespace
}  // namespace varnolt
