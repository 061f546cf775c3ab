// pcf_keys_test.cpp: key codes, the worked key values, modes and the argument checks of the key
// hashing body, over C-order, Fortran-order and strided matrices.
#include "encode/pcf_keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Unlike ctr_code, NaN maps to 0. Otherwise values truncate toward zero, and ±inf and magnitudes
// from 2^63 up saturate at the int64 ends (−2^63 is exactly the minimum).
TEST(PcfValueCode, TruncatesAndSaturates) {
  EXPECT_EQ(pcf_value_code(kNaN), 0);
  EXPECT_EQ(pcf_value_code(2.9), 2);
  EXPECT_EQ(pcf_value_code(-2.9), -2);
  EXPECT_EQ(pcf_value_code(-0.5), 0);
  EXPECT_EQ(pcf_value_code(0.999), 0);
  EXPECT_EQ(pcf_value_code(kInf), kMax);
  EXPECT_EQ(pcf_value_code(9223372036854775808.0), kMax);  // 2^63
  EXPECT_EQ(pcf_value_code(-kInf), kMin);
  EXPECT_EQ(pcf_value_code(-9223372036854775808.0), kMin);
  EXPECT_EQ(pcf_value_code(-1e300), kMin);
}

// One row (a, b) with its full key (hash_bins 0) and its keys under 1000 bins and under 7 bins.
struct WorkedKey {
  double a, b;
  int64_t full, bins1000, bins7;
};

class PcfWorkedKeys : public ::testing::TestWithParam<WorkedKey> {};

TEST_P(PcfWorkedKeys, MatchTheReferenceValues) {
  const WorkedKey w = GetParam();
  const std::vector<double> x = {w.a, w.b};
  const StridedMatrix m = row_major_view(x, 1, 2);
  const std::vector<uint64_t> cols = {0, 1};
  EXPECT_EQ(pcf_hash_keys(m, cols, 0)[0], w.full);
  EXPECT_EQ(pcf_hash_keys(m, cols, 1000)[0], w.bins1000);
  EXPECT_EQ(pcf_hash_keys(m, cols, 7)[0], w.bins7);
}

// Swapping a and b changes the key. A NaN cell codes to 0, so (NaN, 0) shares the key of (0, 0).
// -1.5 and 3.9 code to -1 and 3.
INSTANTIATE_TEST_SUITE_P(Table, PcfWorkedKeys,
                         ::testing::Values(WorkedKey{1.0, 2.0, 7491564471195523743, 406, 1},
                                           WorkedKey{2.0, 1.0, 2389160480218895816, 221, 1},
                                           WorkedKey{0.0, 0.0, 5469346124769434224, 0, 0},
                                           WorkedKey{kNaN, 0.0, 5469346124769434224, 0, 0},
                                           WorkedKey{-1.5, 3.9, 8020407879006000713, 723, 3}));

// A single column returns its bare code, neither hashed nor binned, even with 10 bins, where kMin
// and −3 fall outside [0, 10).
TEST(PcfHashKeys, SingleColumnIsTheCodeWhateverHashBins) {
  const std::vector<double> x = {0.0, 0.0, 123.9, 1, 1, -3.7, 2, 2, -kInf, 3, 3, kNaN, 4, 4, 7.0};
  const StridedMatrix m = row_major_view(x, 5, 3);
  const std::vector<uint64_t> cols = {2};
  // Codes of column 2: 123.9 to 123, −3.7 to −3, −inf to kMin, NaN to 0.
  const std::vector<int64_t> expected = {123, -3, kMin, 0, 7};
  for (const int64_t bins : {int64_t{0}, int64_t{10}, kMax}) {
    EXPECT_EQ(pcf_hash_keys(m, cols, bins), expected) << bins;
  }
}

// For two or more columns, full keys are non-negative and binned keys lie in [0, bins); a single
// bin puts every row at 0.
TEST(PcfHashKeys, FullKeysHaveTheTopBitClearAndBinnedKeysStayInRange) {
  std::vector<double> x;
  for (int i = 0; i < 200; ++i) {
    // Wide ranges, huge magnitudes and NaN cells exercise the top-bit and range checks.
    x.push_back(i * 7.3 - 500.0);
    x.push_back(i % 2 == 0 ? -1e30 : i * 1e17);
    x.push_back(i % 5 == 0 ? kNaN : -i);
  }
  const StridedMatrix m = row_major_view(x, 200, 3);
  const std::vector<uint64_t> cols = {0, 1, 2};
  for (const int64_t k : pcf_hash_keys(m, cols, 0)) EXPECT_GE(k, 0);
  for (const int64_t bins : {int64_t{1}, int64_t{3}, int64_t{1000}, kMax}) {
    for (const int64_t k : pcf_hash_keys(m, cols, bins)) {
      EXPECT_GE(k, 0);
      EXPECT_LT(k, bins);
    }
  }
  for (const int64_t k : pcf_hash_keys(m, cols, 1)) EXPECT_EQ(k, 0);
}

TEST(PcfHashKeys, SlotsEnterTheKey) {
  // A repeated column hashes two slots with the same code, which differs from one slot.
  const std::vector<double> x = {3.0, 5.0};
  const StridedMatrix m = row_major_view(x, 1, 2);
  const std::vector<uint64_t> twice = {1, 1};
  const std::vector<int64_t> codes = {5, 5};
  // With 0 bins, the key of the codes read equals pcf_tuple_key of those codes.
  EXPECT_EQ(pcf_hash_keys(m, twice, 0)[0], pcf_tuple_key(codes));
  const std::vector<uint64_t> other = {0, 1};
  EXPECT_NE(pcf_hash_keys(m, twice, 0)[0], pcf_hash_keys(m, other, 0)[0]);
}

TEST(PcfHashKeys, ReadsFortranOrderAndStridedViewsInPlace) {
  // Logical 3 x 2 matrix [[1, 2], [2, 1], [-1.5, 3.9]].
  const std::vector<double> c_order = {1, 2, 2, 1, -1.5, 3.9};
  const std::vector<double> f_order = {1, 2, -1.5, 2, 1, 3.9};
  // Every other row and column of a 6 x 4 buffer.
  std::vector<double> wide(24, 99.0);
  for (int r = 0; r < 3; ++r) {
    wide[(2 * r) * 4 + 0] = c_order[r * 2];
    wide[(2 * r) * 4 + 2] = c_order[r * 2 + 1];
  }
  const StridedMatrix c = row_major_view(c_order, 3, 2);
  // A StridedMatrix holds the base, rows, columns, then the row and column strides in bytes;
  // Fortran order steps 8 bytes per row and 24 per column.
  const StridedMatrix f{reinterpret_cast<const char*>(f_order.data()), 3, 2, 8, 24};
  // A row stride of 64 bytes skips every other row of the 4-wide buffer, and a column stride of 16
  // skips every other column.
  const StridedMatrix s{reinterpret_cast<const char*>(wide.data()), 3, 2, 64, 16};
  // Negative strides: the rows of the C-order buffer read from the last one.
  const StridedMatrix rev{reinterpret_cast<const char*>(c_order.data() + 4), 3, 2, -16, 8};
  const std::vector<uint64_t> cols = {0, 1};
  const std::vector<int64_t> expected = {7491564471195523743, 2389160480218895816,
                                         8020407879006000713};
  EXPECT_EQ(pcf_hash_keys(c, cols, 0), expected);
  EXPECT_EQ(pcf_hash_keys(f, cols, 0), expected);
  EXPECT_EQ(pcf_hash_keys(s, cols, 0), expected);
  const std::vector<int64_t> reversed = {expected[2], expected[1], expected[0]};
  EXPECT_EQ(pcf_hash_keys(rev, cols, 0), reversed);
}

TEST(PcfHashKeys, ZeroRowsGiveNoKeys) {
  // Zero rows yield an empty result, even over a null base.
  const StridedMatrix m{nullptr, 0, 3, 24, 8};
  const std::vector<uint64_t> cols = {0, 2};
  EXPECT_TRUE(pcf_hash_keys(m, cols, 0).empty());
}

struct KeyCheckCase {
  const char* name;
  uint64_t n_cols;
  std::vector<uint64_t> cols;
  int64_t hash_bins;
  std::string message;
};

class PcfHashKeyChecks : public ::testing::TestWithParam<KeyCheckCase> {};

// The checks run in a fixed order: empty cols first, then a negative hash_bins, then each column
// in list order against the width, with the first failure naming its column.
TEST_P(PcfHashKeyChecks, RaiseTheFirstFailingCheck) {
  const KeyCheckCase& c = GetParam();
  const std::vector<double> x(2 * c.n_cols, 1.0);
  // Two rows, row-major: the row stride is 8·n_cols bytes and the column stride 8.
  const StridedMatrix m{reinterpret_cast<const char*>(x.data()), 2, c.n_cols,
                        static_cast<int64_t>(8 * c.n_cols), 8};
  try {
    pcf_hash_keys(m, c.cols, c.hash_bins);
    // Reaching this line means no check threw.
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Empty cols wins over a negative hash_bins, and a negative hash_bins wins over column 9. Column 7
// is reported before 8, and zero width rejects column 0. A single column is still range-checked,
// though it is returned as its bare code.
INSTANTIATE_TEST_SUITE_P(
    Table, PcfHashKeyChecks,
    ::testing::Values(
        KeyCheckCase{"EmptyColsFirst", 3, {}, -1, "cols must not be empty"},
        KeyCheckCase{"HashBinsBeforeColumns",
                     3,
                     {9},
                     -1,
                     "hash_bins must be non-negative; use 0 for full tuple keys"},
        KeyCheckCase{"FirstBadColumn", 6, {0, 5, 7, 8}, 0, "column 7 outside n_features=6"},
        KeyCheckCase{"NoColumns", 0, {0}, 0, "column 0 outside n_features=0"},
        KeyCheckCase{"SingleColumnStillChecked", 2, {2}, 5, "column 2 outside n_features=2"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnolt
