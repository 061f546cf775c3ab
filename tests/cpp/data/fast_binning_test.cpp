// The fast binning paths (radix sort of the column, selection of the edges' order statistics,
// branch-light lower bound, batched column gathering, blocked coders) against plain reference
// code: std::sort, std::lower_bound and one column at a time, on random columns with NaN, ties,
// constants, both zeros and infinities.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/binned_data.hpp"
#include "data/raw_columns.hpp"
#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "data/value_sort.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

// NaN is the missing cell. Every path must drop it from sorting and edges and code it as
// kMissingCode.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- reference code: the rules written the plain way ----------------------------------------

std::vector<double> ref_sorted(const std::vector<double>& col) {
  // NaN is dropped before std::sort, which has no valid order with NaN. std::sort leaves -0.0 and
  // 0.0 in any order, so callers compare with == and not bit for bit.
  std::vector<double> s;
  for (double v : col) {
    if (!std::isnan(v)) s.push_back(v);
  }
  std::sort(s.begin(), s.end());
  return s;
}

// The code is the lower-bound index, clamped to the last edge. With edges {1, 3, 5}: v = 0 gives
// 0, v = 3 gives 1, v = 4 gives 2, and v = 9 gives index 3, clamped to 2.
uint16_t ref_code(const std::vector<double>& edges, double v) {
  if (std::isnan(v)) return kMissingCode;
  // No edges puts every non-NaN value in bin 0.
  if (edges.empty()) return 0;
  const std::size_t i = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
  return static_cast<uint16_t>(std::min(i, edges.size() - 1));
}

// Only an exact match gets a level index; any other value gets `none`.
uint16_t ref_level(const std::vector<double>& levels, double v, uint16_t none) {
  const auto it = std::lower_bound(levels.begin(), levels.end(), v);
  return it != levels.end() && *it == v ? static_cast<uint16_t>(it - levels.begin()) : none;
}

// This is the whole binning rule written plainly. A numeric column gets quantile edges over its
// sorted non-NaN values. A categorical column gets its distinct values as levels while they fit
// the cap; otherwise it keeps the most frequent values and codes every other value as one extra
// bin.
FeatureBins ref_bin_feature(const std::vector<double>& col, bool cat, std::size_t bins,
                            std::size_t max_cat_bins) {
  FeatureBins out;
  out.is_categorical = cat;
  std::vector<double> s = ref_sorted(col);
  if (!cat) {
    out.edges = quantile_edges(s, bins);
    for (double v : col) out.codes.push_back(ref_code(out.edges, v));
  } else {
    s.erase(std::unique(s.begin(), s.end()), s.end());
    // A cap of 0 means the largest level count, 65535. Any larger cap is clamped to it.
    std::size_t cap = max_cat_bins == 0 ? 65535 : std::min<std::size_t>(max_cat_bins, 65535);
    // Here s.size() is at most 65535, so the second test sends exactly 65535 distinct values down
    // the frequency path.
    if (s.size() <= cap && s.size() % 65536 != 65535) {
      for (double v : col) out.codes.push_back(std::isnan(v) ? kMissingCode : ref_level(s, v, kMissingCode));
      out.edges = s;
    } else {
      std::unordered_map<int64_t, uint64_t> counts;
      for (double v : col) {
        // Values are counted after saturating_cast, so distinct doubles that convert to the same
        // integer share one count.
        if (!std::isnan(v)) ++counts[saturating_cast<int64_t>(v)];
      }
      std::vector<std::pair<int64_t, uint64_t>> order(counts.begin(), counts.end());
      // The most frequent come first; equal counts put the smaller value first, so the kept set is
      // deterministic.
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      const std::size_t keep = std::min(order.size(), cap);
      for (std::size_t i = 0; i < keep; ++i) out.edges.push_back(static_cast<double>(order[i].first));
      std::sort(out.edges.begin(), out.edges.end());
      for (double v : col) {
        // A value whose level was not kept gets code `keep`, one past the kept levels. It is not
        // coded as missing.
        out.codes.push_back(std::isnan(v) ? kMissingCode
                                          : ref_level(out.edges, v, static_cast<uint16_t>(keep)));
      }
    }
  }
  // Only NaN cells end up as kMissingCode on every path, so non_missing_count is the non-NaN
  // count.
  std::size_t missing = std::count(out.codes.begin(), out.codes.end(), kMissingCode);
  out.has_missing = missing > 0;
  out.non_missing_count = static_cast<uint32_t>(col.size() - missing);
  return out;
}

// --- random columns ----------------------------------------------------------------------------

enum class Shape { kNormal, kTies, kConstant, kZerosAndInf, kAllNaN, kIntegers };

// Each shape stresses a different path. kTies gives few repeated small integers. kZerosAndInf
// gives 30% +0, 30% -0, 10% each infinity and 20% normal values. kIntegers gives integers in
// [-200, 199]. The NaN draw is made after the shape, for every cell.
std::vector<double> random_column(std::mt19937_64& rng, std::size_t n, Shape shape, double nan_rate) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<double> col(n);
  for (double& v : col) {
    switch (shape) {
      case Shape::kNormal: v = normal(rng) * 1e3; break;
      case Shape::kTies: v = std::floor(normal(rng) * 3.0); break;
      case Shape::kConstant: v = -2.5; break;
      case Shape::kZerosAndInf: {
        const double u = unit(rng);
        v = u < 0.3 ? 0.0 : u < 0.6 ? -0.0 : u < 0.7 ? kInf : u < 0.8 ? -kInf : normal(rng);
        break;
      }
      case Shape::kAllNaN: v = kNaN; break;
      case Shape::kIntegers: v = std::floor(unit(rng) * 400.0) - 200.0; break;
    }
    if (unit(rng) < nan_rate) v = kNaN;
  }
  return col;
}

// Edges compare by value (the two zeros are equal); codes bit for bit.
void expect_same_bins(const FeatureBins& got, const FeatureBins& want, const std::string& what) {
  // Sizes are asserted first, so the per-edge loop never indexes past got.
  ASSERT_EQ(got.edges.size(), want.edges.size()) << what;
  for (std::size_t i = 0; i < want.edges.size(); ++i) {
    EXPECT_TRUE(got.edges[i] == want.edges[i]) << what << " edge " << i;
  }
  EXPECT_EQ(got.codes, want.codes) << what;
  EXPECT_EQ(got.has_missing, want.has_missing) << what;
  EXPECT_EQ(got.non_missing_count, want.non_missing_count) << what;
  EXPECT_EQ(got.is_categorical, want.is_categorical) << what;
}

// This is one parameter set: the column length, its shape and the share of cells turned to NaN.
struct Sweep {
  std::size_t n;
  Shape shape;
  double nan_rate;
};

class FastBinning : public ::testing::TestWithParam<Sweep> {};

TEST_P(FastBinning, SortedValuesEqualStdSort) {
  // Seeding by n keeps every case reproducible while giving each size its own column.
  std::mt19937_64 rng(11 + GetParam().n);
  const auto col = random_column(rng, GetParam().n, GetParam().shape, GetParam().nan_rate);
  // The last argument is the stride between consecutive cells; 1 means contiguous.
  const auto got = sorted_non_nan(col.data(), col.size(), 1);
  const auto want = ref_sorted(col);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << i;
  // The check fails only where a +0.0 directly follows a -0.0.
  for (std::size_t i = 1; i < got.size(); ++i) {
    // The zeros come in one fixed order: -0.0 first.
    ASSERT_FALSE(got[i] == 0.0 && got[i - 1] == 0.0 && std::signbit(got[i]) && !std::signbit(got[i - 1]));
  }
}

TEST_P(FastBinning, BinFeatureEqualsReferenceNumericAndCategorical) {
  std::mt19937_64 rng(23 + GetParam().n);
  const auto col = random_column(rng, GetParam().n, GetParam().shape, GetParam().nan_rate);
  // Zero bins and bin counts above the number of values are included, along with 255 and 4096.
  for (const std::size_t bins : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7},
                                 std::size_t{255}, std::size_t{4096}}) {
    expect_same_bins(bin_feature(col, false, bins, 0), ref_bin_feature(col, false, bins, 0),
                     "numeric bins " + std::to_string(bins));
  }
  // Cap 0 means unlimited (65535). Caps 1 and 5 force the frequency path on most shapes.
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{300}}) {
    expect_same_bins(bin_feature(col, true, 255, cap), ref_bin_feature(col, true, 255, cap),
                     "categorical cap " + std::to_string(cap));
  }
}

TEST_P(FastBinning, NumericCodeEqualsStdLowerBound) {
  std::mt19937_64 rng(37 + GetParam().n);
  const auto col = random_column(rng, GetParam().n, GetParam().shape, GetParam().nan_rate);
  // These probe values never built the edges, so they exercise lower bounds between and beyond
  // edges, including both zeros and infinities.
  const auto probe = random_column(rng, 600, Shape::kZerosAndInf, 0.05);
  for (const std::size_t bins : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{255}}) {
    const auto edges = quantile_edges(ref_sorted(col), bins);
    for (const auto* values : {&col, &probe}) {
      for (const double v : *values) {
        ASSERT_EQ(numeric_code(edges, v), ref_code(edges, v)) << v;
        ASSERT_EQ(code_cell(edges, false, v), ref_code(edges, v)) << v;
        // Read as categorical levels, the same edges code only exact matches. Anything else, like
        // NaN, is missing.
        ASSERT_EQ(code_cell(edges, true, v), std::isnan(v) ? kMissingCode : ref_level(edges, v, kMissingCode));
      }
    }
  }
}

// Edges are stored and saved as they stand, so the selected edges must have the sorted edges'
// bits, the sign of a zero edge included.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // bit_cast tells -0.0 from +0.0, which == would not.
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i]))
        << what << " edge " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST_P(FastBinning, SelectedEdgesHaveTheSortedEdgesBits) {
  std::mt19937_64 rng(41 + GetParam().n);
  const auto col = random_column(rng, GetParam().n, GetParam().shape, GetParam().nan_rate);
  const std::vector<double> sorted = sorted_non_nan(col.data(), col.size(), 1);
  // 70000 bins is more than a 16-bit code can index.
  for (const std::size_t bins : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                 std::size_t{255}, std::size_t{4096}, std::size_t{70000}}) {
    expect_same_bits(column_quantile_edges(col.data(), col.size(), 1, bins),
                     quantile_edges(sorted, bins), "bins " + std::to_string(bins));
  }
}

// Key distributions that stress each branch of the selection: one value, a value that nearly
// every key shares with a few outliers (the highest differing bit lies far above the spread of
// the bulk), values over the whole exponent range, subnormals, both zeros and infinities, and
// sizes around the sort threshold (512 keys).
enum class KeyShape { kBulkWithOutliers, kAllExponents, kSubnormals, kZerosAndInf, kTwoValues };

// The key columns contain no NaN. kBulkWithOutliers puts about 60% of keys on exactly 3.25 and
// most of the rest within 1e-12 of it, with 0.1% at each of ±1e300. kAllExponents spans binary
// exponents from -1000 to 999. kSubnormals uses multiples of denorm_min below 1e6.
std::vector<double> key_column(std::mt19937_64& rng, std::size_t n, KeyShape shape) {
  std::uniform_real_distribution<double> unit;
  std::vector<double> col(n);
  for (double& v : col) {
    const double u = unit(rng);
    switch (shape) {
      case KeyShape::kBulkWithOutliers:
        v = u < 0.001 ? -1e300 : u < 0.002 ? 1e300 : u < 0.6 ? 3.25 : 3.25 + u * 1e-12;
        break;
      case KeyShape::kAllExponents:
        v = (u < 0.5 ? -1.0 : 1.0) * std::ldexp(1.0 + unit(rng), static_cast<int>(u * 2000) - 1000);
        break;
      case KeyShape::kSubnormals:
        v = (u < 0.5 ? -1.0 : 1.0) * std::numeric_limits<double>::denorm_min() *
            std::floor(unit(rng) * 1e6);
        break;
      case KeyShape::kZerosAndInf:
        v = u < 0.4 ? 0.0 : u < 0.8 ? -0.0 : u < 0.9 ? kInf : -kInf;
        break;
      case KeyShape::kTwoValues:
        v = u < 0.5 ? -0.0 : 1.0;
        break;
    }
  }
  return col;
}

TEST(FastBinning, OrderStatisticsEqualTheFullSortBitForBit) {
  std::mt19937_64 rng(3);
  for (const KeyShape shape : {KeyShape::kBulkWithOutliers, KeyShape::kAllExponents,
                               KeyShape::kSubnormals, KeyShape::kZerosAndInf,
                               KeyShape::kTwoValues}) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{512}, std::size_t{513},
                                std::size_t{3000}, std::size_t{100000}}) {
      const std::vector<double> col = key_column(rng, n, shape);
      // The full sort is the reference. Positions index into it, so every position must be below
      // n.
      const std::vector<double> sorted = sorted_non_nan(col.data(), n, 1);
      // Every position, a random sparse subset, and the two ends alone.
      std::vector<std::vector<std::size_t>> sets(3);
      for (std::size_t i = 0; i < n; ++i) {
        sets[0].push_back(i);
        // About one position in 97 goes into the sparse set.
        if (rng() % 97 == 0) sets[1].push_back(i);
      }
      // With one key both ends are position 0, so the set holds it once.
      sets[2] = n == 1 ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, n - 1};
      for (const auto& positions : sets) {
        // Keys are rebuilt from the column for every set, so no set's selection starts from keys
        // an earlier set was given.
        std::vector<uint64_t> keys = non_nan_order_keys(col.data(), n, 1);
        const std::vector<double> got = select_order_statistics(keys, positions);
        ASSERT_EQ(got.size(), positions.size());
        for (std::size_t j = 0; j < positions.size(); ++j) {
          ASSERT_EQ(std::bit_cast<uint64_t>(got[j]), std::bit_cast<uint64_t>(sorted[positions[j]]))
              << "shape " << static_cast<int>(shape) << " n " << n << " position "
              << positions[j];
        }
      }
    }
  }
}

// The in-place selection over a column (NaN skipped) against the full sort, on the same key
// shapes plus the binning shapes, with every position, a sparse subset and the two ends. Sizes
// reach far past the run size (1,024 keys), so buckets are refined over several levels; ties and
// integers keep buckets of one repeated value open down to the last bit.
TEST(FastBinning, ColumnSelectionEqualsTheFullSortBitForBit) {
  std::mt19937_64 rng(13);
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  for (const KeyShape shape :
       {KeyShape::kBulkWithOutliers, KeyShape::kAllExponents, KeyShape::kSubnormals,
        KeyShape::kZerosAndInf, KeyShape::kTwoValues}) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{1500}, std::size_t{150000}}) {
      columns.emplace_back(
          "key shape " + std::to_string(static_cast<int>(shape)) + " n " + std::to_string(n),
          key_column(rng, n, shape));
    }
  }
  for (const Shape shape : {Shape::kNormal, Shape::kTies, Shape::kConstant, Shape::kIntegers}) {
    columns.emplace_back("shape " + std::to_string(static_cast<int>(shape)),
                         random_column(rng, 200000, shape, 0.03));
  }
  for (auto& [what, col] : columns) {
    // One cell is set to NaN at a random row, so the selection must skip it. The reference count k
    // then drops by one unless that cell was NaN already.
    if (col.size() > 1) col[rng() % col.size()] = kNaN;
    const std::vector<double> sorted = sorted_non_nan(col.data(), col.size(), 1);
    const std::size_t k = sorted.size();
    std::vector<std::vector<std::size_t>> sets(3);
    for (std::size_t i = 0; i < k; ++i) {
      sets[0].push_back(i);
      if (rng() % 97 == 0) sets[1].push_back(i);
    }
    sets[2] = k == 1 ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, k - 1};
    for (const auto& positions : sets) {
      // A new selection is built for every position set.
      ColumnSelection selection(col.data(), col.size());
      // count() reports the non-NaN values, matching the reference length.
      ASSERT_EQ(selection.count(), k) << what;
      const std::vector<double> got = selection.select(positions);
      ASSERT_EQ(got.size(), positions.size());
      for (std::size_t j = 0; j < positions.size(); ++j) {
        ASSERT_EQ(std::bit_cast<uint64_t>(got[j]), std::bit_cast<uint64_t>(sorted[positions[j]]))
            << what << " position " << positions[j] << " of " << positions.size();
      }
    }
  }
}

// The lockstep search gives each value the index of the one-value search, for every edge count
// (the step lengths change with it) and value counts around the block of 16.
TEST(FastBinning, LockstepLowerBoundsEqualOneByOne) {
  std::mt19937_64 rng(8);
  for (const std::size_t n_edges : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{17},
                                    std::size_t{255}, std::size_t{256}, std::size_t{1000}}) {
    // Edges are sorted, distinct normal values, cut to at most n_edges.
    std::vector<double> edges = ref_sorted(random_column(rng, 4 * n_edges, Shape::kNormal, 0.0));
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    edges.resize(std::min(edges.size(), n_edges));
    for (const std::size_t count : {std::size_t{0}, std::size_t{15}, std::size_t{16},
                                    std::size_t{33}, std::size_t{500}}) {
      std::vector<double> values = random_column(rng, count, Shape::kZerosAndInf, 0.1);
      // Values equal to edges, where an off-by-one step would show.
      for (std::size_t i = 0; i < count; i += 3) values[i] = edges[rng() % edges.size()];
      std::vector<uint32_t> got(count);
      edge_lower_bounds(edges.data(), edges.size(), values.data(), count, got.data());
      for (std::size_t i = 0; i < count; ++i) {
        // NaN values are skipped; only non-NaN lower bounds are compared.
        if (std::isnan(values[i])) continue;
        ASSERT_EQ(got[i], edge_lower_bound(edges.data(), edges.size(), values[i]))
            << n_edges << " edges, value " << values[i];
      }
    }
  }
}

TEST(FastBinning, SelectedEdgesOfAStridedColumn) {
  std::mt19937_64 rng(6);
  // This is a row-major 4000 x 3 matrix; the column under test is column 2, read with stride 3.
  const auto m = random_column(rng, 3 * 4000, Shape::kZerosAndInf, 0.1);
  std::vector<double> col;
  for (std::size_t r = 0; r < 4000; ++r) col.push_back(m[r * 3 + 2]);
  expect_same_bits(column_quantile_edges(m.data() + 2, 4000, 3, 31),
                   quantile_edges(sorted_non_nan(col.data(), col.size(), 1), 31), "stride 3");
}

// Sizes on both sides of the comparison-sort threshold (2,048 values).
INSTANTIATE_TEST_SUITE_P(
    Columns, FastBinning,
    ::testing::Values(Sweep{0, Shape::kNormal, 0.0}, Sweep{1, Shape::kNormal, 0.0},
                      Sweep{50, Shape::kTies, 0.1}, Sweep{2047, Shape::kNormal, 0.0},
                      Sweep{2048, Shape::kNormal, 0.0}, Sweep{2100, Shape::kNormal, 0.3},
                      Sweep{5000, Shape::kTies, 0.05}, Sweep{5000, Shape::kConstant, 0.1},
                      Sweep{5000, Shape::kZerosAndInf, 0.1}, Sweep{3000, Shape::kAllNaN, 0.0},
                      Sweep{20000, Shape::kIntegers, 0.02}, Sweep{40000, Shape::kNormal, 0.01},
                      // From 65,536 values a contiguous column is selected in place.
                      Sweep{70000, Shape::kZerosAndInf, 0.1}, Sweep{100000, Shape::kTies, 0.02},
                      Sweep{100000, Shape::kNormal, 0.0}));

// Column 1 of a 4000 x 3 row-major matrix is sorted through a stride of 3. The vector == treats
// -0.0 and 0.0 as equal here.
TEST(FastBinning, SortedValuesOfAStridedColumn) {
  std::mt19937_64 rng(5);
  const auto m = random_column(rng, 3 * 4000, Shape::kTies, 0.1);
  std::vector<double> col;
  for (std::size_t r = 0; r < 4000; ++r) col.push_back(m[r * 3 + 1]);
  EXPECT_EQ(sorted_non_nan(m.data() + 1, 4000, 3), ref_sorted(col));
}

// A matrix whose columns cycle through every shape, with a few categorical ones.
struct Matrix {
  // The same values are held twice: rows is row-major and cols holds one vector per feature, for
  // the reference.
  std::vector<double> rows;
  std::vector<std::vector<double>> cols;
  std::vector<bool> cat;
};

Matrix random_matrix(std::size_t n_rows, std::size_t n_features, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Matrix m;
  m.rows.resize(n_rows * n_features);
  const Shape shapes[] = {Shape::kNormal, Shape::kTies, Shape::kConstant, Shape::kZerosAndInf,
                          Shape::kAllNaN, Shape::kIntegers};
  for (std::size_t f = 0; f < n_features; ++f) {
    // Every third feature has no NaN; the others have 5%.
    m.cols.push_back(random_column(rng, n_rows, shapes[f % 6], f % 3 == 0 ? 0.0 : 0.05));
    for (std::size_t r = 0; r < n_rows; ++r) m.rows[r * n_features + f] = m.cols[f][r];
    // Features with f % 4 == 1 or f % 6 == 5 are flagged categorical.
    m.cat.push_back(f % 4 == 1 || f % 6 == 5);
  }
  // With more than two features, the last two have no flag and must be binned as numeric.
  m.cat.resize(n_features > 2 ? n_features - 2 : 0);  // the last columns lie past the flags
  return m;
}

// Feature counts around the gathering batches of 8 and 16 columns.
class FastBuild : public ::testing::TestWithParam<std::size_t> {};

// Build with 40 bins and a categorical cap of 7 under pools of 1, 3, 9 and 16 threads. The result
// must match the reference for every feature whatever the thread count.
TEST_P(FastBuild, BuildBinnedDataEqualsPerColumnReferenceOnAnyThreadCount) {
  const std::size_t nf = GetParam();
  const std::size_t n = 3001;
  const Matrix m = random_matrix(n, nf, 100 + nf);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{16}}) {
    const BinnedData b =
        with_pool(threads, [&] { return build_binned_data(m.rows, n, nf, 40, m.cat, 7); });
    ASSERT_EQ(b.bin_indices.size(), n * nf);
    std::vector<uint64_t> offsets{0};
    std::vector<uint32_t> nm_rows;
    std::vector<uint16_t> nm_bins;
    for (std::size_t f = 0; f < nf; ++f) {
      // A feature past the end of the flag vector counts as numeric.
      const bool cat = f < m.cat.size() && m.cat[f];
      const FeatureBins want = ref_bin_feature(m.cols[f], cat, 40, 7);
      FeatureBins got;
      got.edges = b.bin_edges[f];
      // bin_indices is column-major: feature f's codes occupy [f * n, (f + 1) * n).
      got.codes.assign(b.bin_indices.begin() + f * n, b.bin_indices.begin() + (f + 1) * n);
      got.is_categorical = b.is_categorical[f];
      got.has_missing = b.feature_has_missing[f];
      got.non_missing_count = b.feature_non_missing_count[f];
      expect_same_bins(got, want, "feature " + std::to_string(f) + ", threads " + std::to_string(threads));
      // Categorical features report levels + 1 lookup bins, one for codes outside the levels.
      // Numeric features report 0.
      EXPECT_EQ(b.cll_n_bins[f], cat ? want.edges.size() + 1 : 0);
      const std::vector<uint16_t> lookup(b.cll_hash_bins.column(f), b.cll_hash_bins.column(f) + n);
      // The lookup column repeats a categorical feature's codes and is all zeros for a numeric
      // one.
      EXPECT_EQ(lookup, cat ? want.codes : std::vector<uint16_t>(n, 0));
      // Only features with missing cells get sparse entries: the rows with a non-missing code,
      // with their codes. Every other feature adds an empty range, so offsets still grows by one
      // per feature.
      if (want.has_missing) {
        for (std::size_t r = 0; r < n; ++r) {
          if (want.codes[r] == kMissingCode) continue;
          nm_rows.push_back(static_cast<uint32_t>(r));
          nm_bins.push_back(want.codes[r]);
        }
      }
      offsets.push_back(nm_rows.size());
    }
    EXPECT_EQ(b.non_missing_offsets, offsets);
    EXPECT_EQ(sparse_lists(b), std::make_pair(nm_rows, nm_bins));
    EXPECT_EQ(b.cll_is_categorical, b.is_categorical);
  }
}

// Both coders must code values the edges never saw exactly as the cell-by-cell rule does. cm is
// feature-major and rm is row-major.
TEST_P(FastBuild, MatrixCodersEqualCellByCellReference) {
  const std::size_t nf = GetParam();
  const std::size_t n = 1500;
  const Matrix train = random_matrix(n, nf, 200 + nf);
  // Cap 0 keeps every distinct level that fits, so fresh values outside them test the unseen-level
  // code.
  const BinnedData b = build_binned_data(train.rows, n, nf, 30, train.cat, 0);
  const Matrix fresh = random_matrix(n, nf, 300 + nf);  // values the edges never saw
  for (const std::size_t threads : {std::size_t{1}, std::size_t{5}}) {
    const auto cm = with_pool(threads, [&] {
      return bin_rows_with_edges_parallel(fresh.rows, n, nf, b);
    });
    const auto rm = with_pool(threads, [&] {
      return bin_rows_row_major(fresh.rows, n, nf, b);
    });
    for (std::size_t f = 0; f < nf; ++f) {
      const auto& e = b.bin_edges[f];
      const bool cat = b.is_categorical[f];
      for (std::size_t r = 0; r < n; ++r) {
        const double v = fresh.rows[r * nf + f];
        // Empty edges (an all-NaN training column) and NaN give missing. A categorical value that
        // matches no level gives kUnseenCode instead of the extra frequency bin. A numeric value
        // gets its clamped lower bound.
        const uint16_t want = e.empty() || std::isnan(v) ? kMissingCode
                              : cat                      ? ref_level(e, v, kUnseenCode)
                                                         : ref_code(e, v);
        ASSERT_EQ(cm[f * n + r], want) << f << " " << r;
        ASSERT_EQ(rm[r * nf + f], want) << f << " " << r;
      }
    }
  }
}

// Binning a matrix held by column: the same edges, codes, sparse lists and lookup codes as binning
// its rows, laid out as narrow_codes lays out the rows' result (byte columns when a feature fits),
// on any thread count, and every raw column given back. 40 bins fit in a byte, 300 do not for the
// features with many distinct values. Filled a window at a time, the columns are asked for in
// order, a window at most binning_window long, and every earlier column is given back by then:
// no more than one window of raw columns is ever resident.
TEST_P(FastBuild, BuildFromColumnsEqualsBuildFromRows) {
  const std::size_t nf = GetParam();
  const std::size_t n = 3001;
  const Matrix m = random_matrix(n, nf, 500 + nf);
  for (const std::size_t bins : {std::size_t{40}, std::size_t{300}}) {
    BinnedData want = build_binned_data(m.rows, n, nf, bins, m.cat, 7);
    // The 16-bit reference codes are taken before narrow_codes rewrites want into the layout the
    // column build must produce.
    const std::vector<uint16_t> want_codes = wide_code_matrix(want);
    narrow_codes(want);
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
      for (const bool by_window : {false, true}) {
        const std::string what = "bins " + std::to_string(bins) + ", threads " +
                                 std::to_string(threads) + (by_window ? ", by window" : "");
        // Columns start unfilled. Without windows all are written up front and fill stays empty;
        // with windows the build requests them through fill.
        RawColumns columns(n, nf);
        const auto write = [&](RawColumns& to, uint64_t begin, uint64_t end) {
          for (uint64_t f = begin; f < end; ++f) {
            std::copy(m.cols[f].begin(), m.cols[f].end(), to.column(f));
          }
        };
        uint64_t filled = 0;
        ColumnFill fill;
        if (by_window) {
          fill = [&](RawColumns& to, uint64_t begin, uint64_t end) {
            // Windows must be requested in order with no gap, each starting where the last ended.
            EXPECT_EQ(begin, filled) << what;
            EXPECT_LE(end - begin, binning_window(threads)) << what;
            // By the time a window is requested, every column before it has already been released.
            for (uint64_t f = 0; f < begin; ++f) EXPECT_TRUE(to.released(f)) << what << " " << f;
            write(to, begin, end);
            filled = end;
          };
        } else {
          write(columns, 0, nf);
        }
        const BinnedData got =
            with_pool(threads, [&] { return build_binned_data(columns, bins, m.cat, 7, fill); });
        if (by_window) {
          EXPECT_EQ(filled, nf) << what;
        }
        // After the build every raw column is released, on both paths.
        for (std::size_t f = 0; f < nf; ++f) EXPECT_TRUE(columns.released(f)) << what;
        EXPECT_EQ(wide_code_matrix(got), want_codes) << what;
        EXPECT_EQ(got.code_is_narrow, want.code_is_narrow) << what;
        EXPECT_EQ(got.code_slot, want.code_slot) << what;
        EXPECT_EQ(got.narrow_bins, want.narrow_bins) << what;
        EXPECT_EQ(got.bin_indices, want.bin_indices) << what;
        ASSERT_EQ(got.bin_edges.size(), want.bin_edges.size()) << what;
        for (std::size_t f = 0; f < nf; ++f) {
          expect_same_bits(got.bin_edges[f], want.bin_edges[f],
                           what + ", feature " + std::to_string(f));
          const std::vector<uint16_t> lookup(got.cll_hash_bins.column(f),
                                             got.cll_hash_bins.column(f) + n);
          const std::vector<uint16_t> want_lookup(want.cll_hash_bins.column(f),
                                                  want.cll_hash_bins.column(f) + n);
          EXPECT_EQ(lookup, want_lookup) << what << ", feature " << f;
        }
        EXPECT_EQ(got.is_categorical, want.is_categorical) << what;
        EXPECT_EQ(got.feature_has_missing, want.feature_has_missing) << what;
        EXPECT_EQ(got.feature_non_missing_count, want.feature_non_missing_count) << what;
        EXPECT_EQ(got.non_missing_offsets, want.non_missing_offsets) << what;
        EXPECT_EQ(sparse_lists(got), sparse_lists(want)) << what;
        EXPECT_EQ(got.cll_n_bins, want.cll_n_bins) << what;
        EXPECT_EQ(got.cll_is_categorical, want.cll_is_categorical) << what;
        EXPECT_EQ(got.cat_extra_bin, want.cat_extra_bin) << what;
      }
    }
  }
}

// The feature counts sit around the gathering batches of 8 and 16 columns.
INSTANTIATE_TEST_SUITE_P(Widths, FastBuild, ::testing::Values(1, 7, 8, 9, 17, 33));

TEST(FastBinning, AppendedAndReplacedColumnsEqualReference) {
  std::mt19937_64 rng(9);
  const std::size_t n = 4500;
  const Matrix m = random_matrix(n, 2, 77);
  // Two built features, no categorical flags and cap 0. The appended columns then take ids 2 and
  // 3.
  BinnedData b = build_binned_data(m.rows, n, 2, 64, {}, 0);
  const auto a = random_column(rng, n, Shape::kZerosAndInf, 0.1);
  const auto c = random_column(rng, n, Shape::kTies, 0.0);
  // The column a is appended as feature 2 with 64 quantile bins.
  append_quantile_columns(b, std::vector<std::vector<double>>{a}, 64);
  // With false, c is added as a new feature and its id is returned. The next call, with true,
  // rewrites that same feature from a at 16 bins, so c's codes must not survive.
  const uint64_t id = set_numeric_column(b, false, 0, c, 64);
  set_numeric_column(b, true, id, a, 16);
  const FeatureBins wa = ref_bin_feature(a, false, 64, 0);
  // The reference is built from a, not c, because feature 3 was replaced with a.
  const FeatureBins wc = ref_bin_feature(a, false, 16, 0);
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin() + 2 * n, b.bin_indices.begin() + 3 * n), wa.codes);
  // Feature 3's codes are slice [3n, 4n), matching a binned at 16 edges.
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin() + 3 * n, b.bin_indices.begin() + 4 * n), wc.codes);
  ASSERT_EQ(b.bin_edges[2].size(), wa.edges.size());
  ASSERT_EQ(b.bin_edges[3].size(), wc.edges.size());
  for (std::size_t i = 0; i < wa.edges.size(); ++i) EXPECT_TRUE(b.bin_edges[2][i] == wa.edges[i]);
  for (std::size_t i = 0; i < wc.edges.size(); ++i) EXPECT_TRUE(b.bin_edges[3][i] == wc.edges[i]);
}

}  // namespace
}  // namespace varnolt
