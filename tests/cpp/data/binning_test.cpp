// Binned matrix: the edge and coding rules, training binning of numeric and categorical columns,
// the column operations and the row-major copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
#include "data/training_binning.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EdgeCase {
  std::string name;
  std::vector<double> sorted;
  std::size_t bins;
  std::vector<double> edges;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class QuantileEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(QuantileEdges, FollowsTheEdgeRule) {
  EXPECT_EQ(quantile_edges(GetParam().sorted, GetParam().bins), GetParam().edges);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantileEdges,
    ::testing::Values(EdgeCase{"empty", {}, 8, {0.0}}, EdgeCase{"constant", {4, 4, 4}, 8, {4.0}},
                      EdgeCase{"ties", {1, 1, 1, 2}, 4, {1.0, 2.0}},
                      EdgeCase{"bins_zero", {1, 2, 3}, 0, {3.0}},
                      EdgeCase{"bins_one", {1, 2, 3}, 1, {3.0}},
                      EdgeCase{"quartiles", {1, 2, 3, 4, 5, 6, 7, 8}, 4, {3, 5, 7, 8}},
                      EdgeCase{"more_bins_than_values", {1, 2, 3}, 10, {1, 2, 3}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(QuantileEdges, StrictlyIncreasingEndsAtMaxAtMostBins) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> small(0, 20);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<double> v(1 + trial * 13);
    for (double& x : v) x = small(gen) * 0.5;
    std::sort(v.begin(), v.end());
    const std::size_t bins = 1 + trial % 17;
    const std::vector<double> e = quantile_edges(v, bins);
    ASSERT_LE(e.size(), std::max<std::size_t>(bins, 1));
    EXPECT_EQ(e.back(), v.back());
    for (std::size_t i = 1; i < e.size(); ++i) EXPECT_LT(e[i - 1], e[i]);
  }
}

TEST(QuantileEdges, HugeBinCountIsCappedSoCodesNeverReachMissing) {
  std::vector<double> v(200000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  const std::vector<double> e = quantile_edges(v, 1u << 20);
  EXPECT_EQ(e.size(), kMaxCodesPerFeature);
  EXPECT_EQ(numeric_code(e, 1e12), kMaxCodesPerFeature - 1);
  EXPECT_NE(numeric_code(e, 1e12), kMissingCode);
}

struct CodeCase {
  std::string name;
  std::vector<double> edges;
  double v;
  uint16_t code;
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }
class NumericCode : public ::testing::TestWithParam<CodeCase> {};
TEST_P(NumericCode, LowerBoundClampedToLastEdge) {
  EXPECT_EQ(numeric_code(GetParam().edges, GetParam().v), GetParam().code);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, NumericCode,
    ::testing::Values(CodeCase{"nan", {1, 2}, kNaN, kMissingCode},
                      CodeCase{"below_first", {1, 2}, -5, 0}, CodeCase{"equal_edge", {1, 2, 3}, 2, 1},
                      CodeCase{"between", {1, 2, 3}, 2.5, 2}, CodeCase{"above_last", {1, 2, 3}, 9, 2},
                      CodeCase{"plus_inf", {1, 2, 3}, std::numeric_limits<double>::infinity(), 2},
                      CodeCase{"empty_edges", {}, 3, 0}),
    [](const auto& param_info) { return param_info.param.name; });

struct CatCase {
  std::string name;
  std::vector<double> column;
  std::size_t max_cat_bins;
  std::vector<double> levels;
  std::vector<uint16_t> codes;
};
void PrintTo(const CatCase& c, std::ostream* os) { *os << c.name; }
class CategoricalBinning : public ::testing::TestWithParam<CatCase> {};
TEST_P(CategoricalBinning, LevelsAndCodes) {
  const FeatureBins fb = bin_feature(GetParam().column, true, 32, GetParam().max_cat_bins);
  EXPECT_TRUE(fb.is_categorical);
  EXPECT_EQ(fb.edges, GetParam().levels);
  EXPECT_EQ(fb.codes, GetParam().codes);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, CategoricalBinning,
    ::testing::Values(
        CatCase{"uncapped", {3, 3, 1, 7, kNaN}, 0, {1, 3, 7}, {1, 1, 0, 2, kMissingCode}},
        CatCase{"capped_by_frequency", {3, 3, 1, 7, 7, 7, 5}, 2, {3, 7}, {0, 0, 2, 1, 1, 1, 2}},
        CatCase{"fractional_levels_kept", {1.5, 2.5, 1.5}, 0, {1.5, 2.5}, {0, 1, 0}},
        CatCase{"fractional_values_miss_truncated_keys", {1.5, 2.5, 1.5}, 1, {1.0}, {1, 1, 1}},
        CatCase{"negative_zero_is_zero", {-0.0, 0.0, 1}, 0, {0.0, 1}, {0, 0, 1}},
        CatCase{"all_nan", {kNaN, kNaN}, 0, {}, {kMissingCode, kMissingCode}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CategoricalBinning, SixtyFiveThousandFiveHundredThirtyFiveLevelsTakeTheFrequencyPath) {
  // Exactly 65,535 distinct values: frequency path even though the cap allows them all; all are
  // kept, and a value outside them meets the extra bin 65,535 = the missing code.
  std::vector<double> col;
  for (int i = 0; i < 65535; ++i) col.push_back(i);
  col.push_back(0.5);
  const FeatureBins fb = bin_feature(col, true, 32, 0);
  EXPECT_EQ(fb.edges.size(), 65535u);
  EXPECT_EQ(fb.codes[100], 100);
  EXPECT_EQ(fb.codes.back(), kMissingCode);
  EXPECT_EQ(fb.non_missing_count, 65535u);
}

TEST(CategoricalBinning, CapAboveSixteenBitsNeverWraps) {
  // 70,000 distinct integers with max_cat_bins 100,000: at most 65,535 levels are kept and no
  // code other than the missing code reaches 0xFFFF.
  std::vector<double> col;
  for (int i = 0; i < 70000; ++i) col.push_back(i);
  const FeatureBins fb = bin_feature(col, true, 32, 100000);
  EXPECT_EQ(fb.edges.size(), 65535u);
  std::size_t kept = 0;
  for (uint16_t c : fb.codes) kept += (c < 65535);
  EXPECT_EQ(kept, 65535u);
}

struct CountCase {
  std::size_t num_bins;
  uint64_t n_rows;
  std::size_t bins;
};
class BinCount : public ::testing::TestWithParam<CountCase> {};
TEST_P(BinCount, Rule) {
  EXPECT_EQ(training_bin_count(GetParam().num_bins, GetParam().n_rows), GetParam().bins);
}
INSTANTIATE_TEST_SUITE_P(Cases, BinCount,
                         ::testing::Values(CountCase{256, 131, 32}, CountCase{256, 132, 33},
                                           CountCase{256, 1000, 250}, CountCase{16, 1000, 16},
                                           CountCase{0, 1000, 0}));

TEST(BinCount, SupervisedFineCount) {
  EXPECT_EQ(supervised_fine_bin_count(256, 10000), 512u);
  EXPECT_EQ(supervised_fine_bin_count(32, 100), 50u);
  EXPECT_EQ(supervised_fine_bin_count(32, 60), 32u);
}

// Row-major 4 x 3: numeric with NaN, categorical, constant.
std::vector<double> small_rows() {
  return {1.0, 3, 5, kNaN, 1, 5, 2.0, 3, 5, 4.0, kNaN, 5};
}

TEST(BuildBinnedData, AssemblesCodesFlagsSparseIndexAndLookups) {
  const std::vector<bool> cat = {false, true};  // shorter than the feature count: third numeric
  const BinnedData b = build_binned_data(small_rows(), 4, 3, 4, cat, 0);
  EXPECT_EQ(b.n_rows, 4u);
  EXPECT_EQ(b.n_features, 3u);
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_EQ(b.virtual_first_id, kNoVirtualFeature);
  EXPECT_EQ(b.bin_edges[1], (std::vector<double>{1, 3}));
  EXPECT_EQ(b.bin_edges[2], (std::vector<double>{5}));
  EXPECT_EQ(b.is_categorical, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(b.feature_has_missing, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(b.feature_non_missing_count, (std::vector<uint32_t>{3, 3, 4}));
  // Column-major codes.
  const std::vector<uint16_t> f1(b.bin_indices.begin() + 4, b.bin_indices.begin() + 8);
  EXPECT_EQ(f1, (std::vector<uint16_t>{1, 0, 1, kMissingCode}));
  // Sparse entries: feature 0 rows 0, 2, 3; feature 1 rows 0, 1, 2; feature 2 none.
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 3, 6, 6}));
  // The entries are read from the codes: the matrix holds no second copy of them.
  EXPECT_FALSE(sparse_lists_held(b));
  const auto [nm_rows, nm_codes] = sparse_lists(b);
  EXPECT_EQ(nm_rows, (std::vector<uint32_t>{0, 2, 3, 0, 1, 2}));
  EXPECT_EQ(nm_codes, (std::vector<uint16_t>{0, 1, 2, 1, 0, 1}));
  // Lookup arrays: categorical codes copied, counts level count + 1, others 0.
  EXPECT_EQ(b.cll_is_categorical, b.is_categorical);
  EXPECT_EQ(b.cll_n_bins, (std::vector<uint64_t>{0, 3, 0}));
  const std::vector<uint16_t> lookup = b.cll_hash_bins.stored();
  EXPECT_EQ(std::vector<uint16_t>(lookup.begin() + 4, lookup.begin() + 8), f1);
  EXPECT_EQ(lookup[0], 0);
  EXPECT_FALSE(has_row_major_codes(b));
}

TEST(BuildBinnedData, SameResultOnOneAndManyThreads) {
  std::mt19937 gen(3);
  std::normal_distribution<double> nd;
  const std::size_t n = 3000, w = 9;
  std::vector<double> rows(n * w);
  for (double& v : rows) v = std::round(nd(gen) * 4);
  for (std::size_t i = 0; i < rows.size(); i += 11) rows[i] = kNaN;
  const std::vector<bool> cat = {true, false, true};
  const BinnedData a = with_pool(1, [&] { return build_binned_data(rows, n, w, 16, cat, 5); });
  const BinnedData b = with_pool(8, [&] { return build_binned_data(rows, n, w, 16, cat, 5); });
  EXPECT_EQ(a.bin_indices, b.bin_indices);
  EXPECT_EQ(a.bin_edges, b.bin_edges);
  EXPECT_EQ(a.non_missing_offsets, b.non_missing_offsets);
  EXPECT_EQ(sparse_lists(a), sparse_lists(b));
}

TEST(ColumnOperations, AppendQuantileColumnsExtendsEverything) {
  BinnedData b = build_binned_data(small_rows(), 4, 3, 4, {}, 0);
  ensure_row_major_bins(b);
  ASSERT_TRUE(has_row_major_codes(b));
  const std::vector<std::vector<double>> cols = {{1, 2, 3, 4}, {kNaN, 1, 1, 1}};
  append_quantile_columns(b, cols, 2);
  EXPECT_FALSE(has_row_major_codes(b));
  EXPECT_TRUE(b.row_major.narrow.empty());
  EXPECT_EQ(b.n_features, 5u);
  EXPECT_EQ(b.n_raw_features, 5u);
  EXPECT_EQ(b.bin_edges[3], (std::vector<double>{3, 4}));
  EXPECT_EQ(b.feature_has_missing[3], false);
  EXPECT_EQ(b.feature_has_missing[4], true);
  EXPECT_EQ(b.feature_non_missing_count[4], 3u);
  // Column 3 without missing values repeats its offset; column 4 lists rows 1..3.
  const auto& off = b.non_missing_offsets;
  ASSERT_EQ(off.size(), 6u);
  EXPECT_EQ(off[4], off[3]);
  EXPECT_EQ(off[5] - off[4], 3u);
  EXPECT_EQ(b.bin_indices.size(), 20u);
  // Each appended column has the lookup entries of a column without lookup codes.
  EXPECT_EQ(b.cll_is_categorical, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(b.cll_n_bins, (std::vector<uint64_t>(5, 0)));
  EXPECT_EQ(b.cll_hash_bins.stored(), std::vector<uint16_t>(20, 0));
  EXPECT_THROW(append_quantile_columns(b, std::vector<std::vector<double>>{{1, 2}}, 2),
               InternalFailure);
}

TEST(ColumnOperations, SetNumericColumnAppendsThenReplaces) {
  BinnedData b = build_binned_data(small_rows(), 4, 3, 4, {}, 0);
  const uint64_t id = set_numeric_column(b, false, 0, std::vector<double>{kNaN, 2, 3, 4}, 4);
  EXPECT_EQ(id, 3u);
  EXPECT_TRUE(b.feature_has_missing[3]);
  const std::size_t with_missing = sparse_lists(b).first.size();
  ensure_row_major_bins(b);
  // Replacing with a column without missing values rebuilds the index: its range becomes empty.
  EXPECT_EQ(set_numeric_column(b, true, 3, std::vector<double>{4, 3, 2, 1}, 4), 3u);
  EXPECT_FALSE(has_row_major_codes(b));
  EXPECT_FALSE(b.feature_has_missing[3]);
  EXPECT_EQ(b.feature_non_missing_count[3], 4u);
  EXPECT_EQ(b.non_missing_offsets[4], b.non_missing_offsets[3]);
  EXPECT_EQ(sparse_lists(b).first.size(), with_missing - 3);
  EXPECT_EQ(b.bin_edges[3], (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(b.bin_indices[3 * 4 + 0], 2);
  EXPECT_EQ(b.n_features, 4u);
  EXPECT_THROW(set_numeric_column(b, true, 4, std::vector<double>{1, 2, 3, 4}, 4), InternalFailure);
}

// Recoding keeps the edges and gives every value the code numeric_code gives it, however far the
// value moved from its old code (the search starts there), with non-finite values and the missing
// bookkeeping as a fresh column would have them; past one chunk of rows, on the pool. Codes set
// back afterwards keep the same bookkeeping.
TEST(ColumnOperations, RecodeNumericColumnKeepsItsEdges) {
  const std::size_t n = 10000;
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal;
  std::vector<double> start(n);
  for (double& v : start) v = normal(gen);
  BinnedData b = build_binned_data(start, n, 1, 64, {}, 0);
  set_numeric_column(b, false, 0, start, 64);  // column 1
  const std::vector<double> edges = b.bin_edges[1];
  for (const double spread : {0.01, 0.5, 10.0}) {
    std::vector<double> moved(n);
    for (std::size_t r = 0; r < n; ++r) moved[r] = start[r] + spread * normal(gen);
    moved[7] = kNaN;
    moved[8] = std::numeric_limits<double>::infinity();
    moved[9] = -std::numeric_limits<double>::infinity();
    moved[10] = edges[5];  // exactly on an edge
    with_pool(4, [&] { recode_numeric_column(b, 1, moved); });
    EXPECT_EQ(b.bin_edges[1], edges);
    for (std::size_t r = 0; r < n; ++r) {
      const uint16_t expected =
          std::isfinite(moved[r]) ? numeric_code(edges, moved[r]) : kMissingCode;
      ASSERT_EQ(b.bin_indices[n + r], expected) << "spread " << spread << ", row " << r;
    }
    EXPECT_TRUE(b.feature_has_missing[1]);
    EXPECT_EQ(b.feature_non_missing_count[1], n - 3);
    EXPECT_EQ(b.non_missing_offsets[2] - b.non_missing_offsets[1], n - 3);
    // Back to finite values from missing codes: the index range grows again.
    with_pool(4, [&] { recode_numeric_column(b, 1, start); });
    EXPECT_FALSE(b.feature_has_missing[1]);
    EXPECT_EQ(b.non_missing_offsets[2], b.non_missing_offsets[1]);
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(b.bin_indices[n + r], numeric_code(edges, start[r])) << "row " << r;
    }
  }
  EXPECT_THROW(recode_numeric_column(b, 2, start), InternalFailure);  // past the matrix
  // The codes put back as they were, missing ones included, with their bookkeeping.
  std::vector<uint16_t> saved(b.bin_indices.begin() + n, b.bin_indices.begin() + 2 * n);
  saved[3] = kMissingCode;
  std::vector<double> shifted(start);
  for (double& v : shifted) v += 1.0;
  recode_numeric_column(b, 1, shifted);
  set_column_codes(b, 1, saved);
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin() + n, b.bin_indices.begin() + 2 * n),
            saved);
  EXPECT_TRUE(b.feature_has_missing[1]);
  EXPECT_EQ(b.feature_non_missing_count[1], n - 1);
  EXPECT_EQ(b.non_missing_offsets[2] - b.non_missing_offsets[1], n - 1);
  EXPECT_EQ(b.bin_edges[1], edges);
}

// Columns by their largest code: up to 254 with the missing code, or any count of at most 255
// codes, fit in a byte; a code of 255 or more keeps the feature in 16-bit rows.
struct RowMajorCase {
  std::string name;
  std::vector<uint16_t> top_codes;  // per feature: codes drawn from 0..top
  std::vector<bool> missing;        // per feature: some cells missing
  std::vector<bool> narrow;         // expected width
};

class RowMajorCopy : public ::testing::TestWithParam<RowMajorCase> {};

// n rows of the case's column-major codes, drawn from `seed`: row 0 holds each feature's top code,
// so every column reaches its bound, and a feature with missing cells has them at the rows r with
// r % missing_every == missing_at.
BinnedData case_codes(const RowMajorCase& c, std::size_t n, unsigned seed,
                      std::size_t missing_every, std::size_t missing_at) {
  const std::size_t w = c.top_codes.size();
  std::mt19937 gen(seed);
  BinnedData b;
  b.n_rows = n;
  b.n_features = w;
  b.bin_indices.resize(n * w);
  for (std::size_t f = 0; f < w; ++f) {
    for (std::size_t r = 0; r < n; ++r) {
      uint16_t code = r == 0 ? c.top_codes[f] : static_cast<uint16_t>(gen() % (c.top_codes[f] + 1));
      if (c.missing[f] && r % missing_every == missing_at) code = kMissingCode;
      b.bin_indices[f * n + r] = code;
    }
  }
  return b;
}

TEST_P(RowMajorCopy, IsTheTransposeSplitByCodeWidth) {
  const RowMajorCase& c = GetParam();
  const std::size_t n = 1500, w = c.top_codes.size();
  BinnedData b = case_codes(c, n, 11, 7, 3);
  // The byte rows are allocated without clearing: leave stale bytes where they are likely to
  // land, so padding the copy forgets to write shows.
  std::size_t narrow_count = 0;
  for (const bool k : c.narrow) narrow_count += k;
  const std::size_t padded = narrow_count == 0  ? 0
                             : narrow_count <= 8 ? std::bit_ceil(narrow_count)
                                                 : (narrow_count + 7) / 8 * 8;
  {
    std::vector<uint8_t, CacheLineAllocator<uint8_t>> stale(n * padded);
    std::fill(stale.begin(), stale.end(), uint8_t{0xAB});
  }
  with_pool(4, [&] { ensure_row_major_bins(b); });
  ASSERT_TRUE(has_row_major_codes(b));
  std::size_t n_narrow = 0;
  for (std::size_t f = 0; f < w; ++f) {
    EXPECT_EQ(b.row_major.is_narrow[f] != 0, c.narrow[f]) << "feature " << f;
    n_narrow += c.narrow[f];
  }
  // Padded to whole 8-byte words (a power of two below them): at most 7 bytes past the codes,
  // never past the 16-bit size of its codes.
  const std::size_t stride = b.row_major.narrow_stride;
  EXPECT_TRUE(stride % 8 == 0 || 8 % stride == 0) << stride;
  EXPECT_GE(stride, n_narrow);
  EXPECT_LE(stride, std::min(2 * n_narrow, n_narrow + 7));
  EXPECT_EQ(b.row_major.wide_width, w - n_narrow);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.row_major.narrow.data()) % 64, 0u);
  ASSERT_EQ(stride, padded);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < w; ++f) {
      ASSERT_EQ(row_major_code(b, r, f), b.bin_indices[f * n + r]) << "row " << r << " f " << f;
    }
    // The padding after a row's byte codes is zero.
    for (std::size_t p = n_narrow; p < stride; ++p) {
      ASSERT_EQ(b.row_major.narrow[r * stride + p], 0) << "row " << r << " byte " << p;
    }
  }
}

std::vector<RowMajorCase> row_major_cases() {
  std::vector<RowMajorCase> cases = {
      {"AllNarrow", {3, 254, 254, 0}, {false, true, false, true}, {true, true, true, true}},
      {"Boundaries", {254, 255, 255, 300, 65534}, {true, false, true, true, false},
       {true, false, false, false, false}},
      {"AllWide", {256, 1000}, {false, true}, {false, false}},
  };
  // Three narrow features take four bytes a row; 70 take nine words, rows across cache lines.
  cases.push_back({"ThreeNarrowAmongWide", {254, 9, 300, 1, 500}, {true, false, true, false, true},
                   {true, true, false, true, false}});
  RowMajorCase many{"SeventyNarrowAndOneWide", {}, {}, {}};
  for (std::size_t f = 0; f < 71; ++f) {
    many.top_codes.push_back(f == 35 ? 400 : static_cast<uint16_t>(f * 3));
    many.missing.push_back(f % 4 == 0);
    many.narrow.push_back(f != 35);
  }
  cases.push_back(many);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Widths, RowMajorCopy, ::testing::ValuesIn(row_major_cases()),
                         [](const ::testing::TestParamInfo<RowMajorCase>& i) {
                           return i.param.name;
                         });

// Narrowing keeps every code (read back through code_column and the saved matrix), moves exactly
// the columns whose codes fit in a byte, and any write widens the columns back first.
TEST_P(RowMajorCopy, NarrowedColumnsKeepEveryCode) {
  const RowMajorCase& c = GetParam();
  const std::size_t n = 700, w = c.top_codes.size();
  BinnedData b = case_codes(c, n, 5, 5, 2);
  const std::vector<uint16_t> plain = b.bin_indices;
  std::size_t n_narrow = 0;
  for (std::size_t f = 0; f < w; ++f) n_narrow += c.narrow[f];
  with_pool(3, [&] { narrow_codes(b); });
  EXPECT_EQ(codes_narrowed(b), n_narrow > 0);
  EXPECT_EQ(b.narrow_bins.size(), n_narrow * n);
  EXPECT_EQ(b.bin_indices.size(), (n_narrow > 0 ? w - n_narrow : w) * n);
  ASSERT_TRUE(has_all_code_columns(b));
  for (std::size_t f = 0; f < w; ++f) {
    const CodeColumn col = code_column(b, f);
    EXPECT_EQ(col.narrow != nullptr, c.narrow[f]) << "feature " << f;
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(col[r], plain[f * n + r]) << "row " << r << " f " << f;
      ASSERT_EQ(training_code(b, f, r), plain[f * n + r]);
    }
  }
  EXPECT_EQ(wide_code_matrix(b), plain);
  narrow_codes(b);  // idempotent
  EXPECT_EQ(wide_code_matrix(b), plain);
  // The row-major copy built from narrowed columns holds the same codes.
  ensure_row_major_bins(b);
  for (std::size_t r = 0; r < n; r += 7) {
    for (std::size_t f = 0; f < w; ++f) ASSERT_EQ(row_major_code(b, r, f), plain[f * n + r]);
  }
  begin_code_change(b);
  EXPECT_FALSE(codes_narrowed(b));
  EXPECT_FALSE(has_row_major_codes(b));
  EXPECT_TRUE(b.narrow_bins.empty());
  EXPECT_EQ(b.bin_indices, plain);
}

TEST(ColumnOperations, ColumnOperationsOnNarrowedCodesWidenFirst) {
  BinnedData b = build_binned_data(small_rows(), 4, 3, 4, {}, 0);
  const std::vector<uint16_t> before = b.bin_indices;
  narrow_codes(b);
  ASSERT_TRUE(codes_narrowed(b));
  append_quantile_columns(b, std::vector<std::vector<double>>{{1, 2, 3, 4}}, 2);
  EXPECT_FALSE(codes_narrowed(b));
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin(), b.bin_indices.begin() + 12), before);
  narrow_codes(b);
  EXPECT_EQ(set_numeric_column(b, true, 3, std::vector<double>{4, 3, 2, 1}, 4), 3u);
  EXPECT_FALSE(codes_narrowed(b));
  EXPECT_EQ(b.bin_indices[3 * 4 + 0], 2);
  EXPECT_THROW(code_column(b, 4), InternalFailure);
}

TEST(ColumnOperations, RowMajorCopyOfAnEmptyMatrixIsInvalid) {
  BinnedData empty;
  ensure_row_major_bins(empty);
  EXPECT_FALSE(has_row_major_codes(empty));
}

TEST(RowCount, MoreThanThirtyTwoBitsIsAValueError) {
  EXPECT_NO_THROW(check_row_count(4294967295ull, "x"));
  EXPECT_THROW(check_row_count(4294967296ull, "x"), ValueError);
}

}  // namespace
}  // namespace varnolt
