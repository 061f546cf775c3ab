// Node histograms: every build path against the naive reference, subtraction, row-list sums and
// the sparse-block switch.
#include "split/node_histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::empty_histogram;
using testing::make_binned;
using testing::naive_histogram;
using testing::random_column;
using testing::random_vector;

struct HistCase {
  std::string name;
  std::size_t n_rows;
  bool row_major;
  double missing_share;   // share of missing cells in the columns that have them
  std::size_t n_missing;  // how many of the 6 columns have missing cells
  double node_share;      // share of rows in the node (1 = full row set)
  bool sparse_switch;
  bool exact;  // bit-equal to the naive loop (no chunk merge, no sparse walk)
};

// Six columns with these bin counts; the feature list is a permutation, or the columns in order.
// `narrowed`: the columns whose codes fit in a byte are moved to 8-bit columns first.
// `built`, when given, receives the histogram, for comparisons between pools.
// `by_slots`: the node is also built a few slots at a time (SlotBuild, ranges in parallel tasks,
// into another stale histogram), which must give the builder's bits.
void expect_naive_histogram(const HistCase& p, const std::size_t (&bins)[6], bool in_order,
                            bool narrowed = false, NodeHistogram* built = nullptr,
                            bool by_slots = false) {
  std::mt19937_64 rng(42);
  std::vector<testing::TestColumn> cols;
  for (std::size_t f = 0; f < 6; ++f) {
    const double miss = f < p.n_missing ? p.missing_share : 0.0;
    cols.push_back(random_column(rng, p.n_rows, bins[f], miss, f == 4));
  }
  BinnedData b = make_binned(cols, false);
  if (narrowed) narrow_codes(b);
  if (p.row_major) ensure_row_major_bins(b);
  const auto grad = random_vector(rng, p.n_rows, -2.0, 2.0);
  const auto hess = random_vector(rng, p.n_rows, 0.1, 1.0);
  std::vector<uint32_t> rows;
  std::bernoulli_distribution keep(p.node_share);
  for (uint32_t r = 0; r < p.n_rows; ++r) {
    if (p.node_share >= 1.0 || keep(rng)) rows.push_back(r);
  }
  const std::vector<std::size_t> features = in_order ? std::vector<std::size_t>{0, 1, 2, 3, 4, 5}
                                                     : std::vector<std::size_t>{5, 0, 3, 1, 4, 2};
  const std::size_t stride = *std::max_element(std::begin(bins), std::end(bins)) + 6;
  NodeHistogram h = empty_histogram(features.size(), stride, 7.0);  // stale contents
  build_node_histograms_switched(b, grad, hess, rows, features, h, p.sparse_switch);
  if (built != nullptr) *built = h;
  if (by_slots && rows.size() < kHistogramParallelRows &&
      p.sparse_switch == sparse_blocks_enabled()) {
    NodeHistogram in_slots = empty_histogram(features.size(), stride, -3.0);
    const SlotBuild build(b, grad, hess, rows, features, stride);
    const std::size_t cuts[] = {0, 2, 3, 6};
    parallel_for(3, [&](std::size_t k) { build.build(cuts[2 - k], cuts[3 - k], in_slots); });
    for (std::size_t s = 0; s < features.size(); ++s) {
      for (std::size_t bin = 0; bin < feature_bin_count(b, features[s]); ++bin) {
        const std::size_t i = s * stride + bin;
        ASSERT_EQ(std::bit_cast<uint64_t>(in_slots.grad_sums[i]),
                  std::bit_cast<uint64_t>(h.grad_sums[i]))
            << "slot " << s << " bin " << bin;
        ASSERT_EQ(std::bit_cast<uint64_t>(in_slots.hess_sums[i]),
                  std::bit_cast<uint64_t>(h.hess_sums[i]));
      }
      ASSERT_EQ(std::bit_cast<uint64_t>(in_slots.missing_grad[s]),
                std::bit_cast<uint64_t>(h.missing_grad[s]));
      ASSERT_EQ(std::bit_cast<uint64_t>(in_slots.missing_hess[s]),
                std::bit_cast<uint64_t>(h.missing_hess[s]));
    }
  }
  const NodeHistogram ref = naive_histogram(b, grad, hess, rows, features, stride);
  for (std::size_t s = 0; s < features.size(); ++s) {
    const std::size_t nb = feature_bin_count(b, features[s]);
    for (std::size_t bin = 0; bin < nb; ++bin) {
      const std::size_t i = s * stride + bin;
      if (p.exact) {
        ASSERT_EQ(h.grad_sums[i], ref.grad_sums[i]) << "slot " << s << " bin " << bin;
        ASSERT_EQ(h.hess_sums[i], ref.hess_sums[i]);
      } else {
        ASSERT_NEAR(h.grad_sums[i], ref.grad_sums[i], 1e-9);
        ASSERT_NEAR(h.hess_sums[i], ref.hess_sums[i], 1e-9);
      }
    }
    ASSERT_NEAR(h.missing_grad[s], ref.missing_grad[s], 1e-9) << "slot " << s;
    ASSERT_NEAR(h.missing_hess[s], ref.missing_hess[s], 1e-9);
    if (p.n_missing == 0) {
      EXPECT_EQ(h.missing_grad[s], 0.0);
      EXPECT_EQ(h.missing_hess[s], 0.0);
    }
  }
}

class HistogramPaths : public ::testing::TestWithParam<HistCase> {};

TEST_P(HistogramPaths, EqualNaiveHistogram) {
  const std::size_t bins[6] = {5, 17, 2, 64, 9, 33};
  expect_naive_histogram(GetParam(), bins, false);
}

// A node built a few slots at a time gets the whole build's bits on every path a short list
// takes (row-major, dense, missing apart, the sparse walks, the full row set).
TEST_P(HistogramPaths, SlotRangesGiveTheBuildersBits) {
  const std::size_t bins[6] = {5, 17, 2, 64, 9, 33};
  for (const std::size_t threads : {1, 8}) {
    with_pool(threads,
              [&] { expect_naive_histogram(GetParam(), bins, false, false, nullptr, true); });
  }
}

// The row-major copy keeps features of at most 255 codes in bytes and the others in 16-bit rows;
// each path must give the naive sums whatever mix of widths the node's features have.
struct WidthCase {
  std::string name;
  std::size_t bins[6];
  bool in_order;
};

class HistogramWidths : public ::testing::TestWithParam<std::tuple<WidthCase, HistCase>> {};

TEST_P(HistogramWidths, EqualNaiveHistogram) {
  const auto& [w, p] = GetParam();
  expect_naive_histogram(p, w.bins, w.in_order);
}

TEST_P(HistogramWidths, EqualNaiveHistogramOnNarrowedColumns) {
  const auto& [w, p] = GetParam();
  expect_naive_histogram(p, w.bins, w.in_order, true);
}

TEST_P(HistogramWidths, SlotRangesGiveTheBuildersBits) {
  const auto& [w, p] = GetParam();
  for (const bool narrowed : {false, true}) {
    with_pool(8, [&] { expect_naive_histogram(p, w.bins, w.in_order, narrowed, nullptr, true); });
  }
}

// On several threads a node that reads the row-major copy gathers its codes once, then spreads
// its features over tasks; on one thread each group walks the row lines itself. Same bits.
TEST_P(HistogramWidths, SameBitsOnOneAndEightThreads) {
  const auto& [w, p] = GetParam();
  for (const bool narrowed : {false, true}) {
    NodeHistogram one, many;
    with_pool(1, [&] { expect_naive_histogram(p, w.bins, w.in_order, narrowed, &one); });
    with_pool(8, [&] { expect_naive_histogram(p, w.bins, w.in_order, narrowed, &many); });
    EXPECT_EQ(one.grad_sums, many.grad_sums) << "narrowed " << narrowed;
    EXPECT_EQ(one.hess_sums, many.hess_sums);
    EXPECT_EQ(one.missing_grad, many.missing_grad);
    EXPECT_EQ(one.missing_hess, many.missing_hess);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, HistogramWidths,
    ::testing::Combine(
        ::testing::Values(WidthCase{"NarrowInOrder", {5, 17, 2, 255, 9, 33}, true},
                          WidthCase{"MixedInOrder", {5, 300, 2, 64, 256, 33}, true},
                          WidthCase{"MixedPermuted", {700, 17, 2, 64, 9, 260}, false},
                          WidthCase{"WideInOrder", {300, 400, 256, 500, 600, 1000}, true},
                          WidthCase{"WidePermuted", {300, 400, 256, 500, 600, 1000}, false}),
        ::testing::Values(
            HistCase{"SerialPartial", 3000, true, 0.0, 0, 0.4, false, true},
            HistCase{"SerialSmallNode", 3000, true, 0.0, 0, 0.01, false, true},
            HistCase{"SerialFull", 3000, true, 0.0, 0, 1.0, false, true},
            HistCase{"Chunked", 40000, true, 0.0, 0, 0.9, false, false},
            // Nodes of at most 1/8 of the rows with missing values read the row-major copy in the
            // per-feature path; larger ones read the columns.
            HistCase{"SmallNodeMissing", 20000, true, 0.3, 4, 0.05, false, true},
            HistCase{"SmallNodeAllMissing", 20000, true, 0.2, 6, 0.1, false, true},
            // A fifth of the rows: the copy when every feature fits in a byte, else the columns.
            HistCase{"FifthOfRowsMissing", 20000, true, 0.3, 4, 0.2, false, true},
            HistCase{"LargeNodeMissing", 20000, true, 0.3, 4, 0.5, false, true},
            // Up to 512 rows the slots add straight into the (stale) histogram, no scratch.
            HistCase{"FewRowsMissing", 20000, true, 0.3, 4, 0.02, false, true},
            HistCase{"ColumnsFewRowsMissing", 3000, false, 0.3, 3, 0.1, false, true},
            // Spread over threads: the node's codes are gathered once out of the row-major copy.
            HistCase{"EighthOfRowsMissingParallel", 330000, true, 0.3, 4, 0.12, false, true},
            // Gathered codes beside a sparse walk: two mostly-missing columns, a masked node.
            HistCase{"SmallNodeSparseBeside", 60000, true, 0.8, 2, 0.1, true, false},
            // No row-major copy: the column kernels (dense, missing apart, sparse walks).
            HistCase{"ColumnsDense", 3000, false, 0.0, 0, 0.5, false, true},
            HistCase{"ColumnsParallelMissing", 20000, false, 0.3, 6, 1.0, false, true},
            HistCase{"ColumnsSparse", 5000, false, 0.8, 3, 0.6, true, false})),
    [](const ::testing::TestParamInfo<std::tuple<WidthCase, HistCase>>& c) {
      return std::get<0>(c.param).name + std::get<1>(c.param).name;
    });

// Nodes spread over threads copy their codes out of the byte rows sixteen rows by sixteen bytes
// at a time, then eight by eight, then one row at a time for the rest of a run. Rows of 16, 32
// and 64 bytes, lists out of row order, and node sizes whose runs leave each kind of remainder
// (serial and chunked gathers) must all give the naive sums bit for bit.
struct ByteRowCase {
  std::string name;
  std::size_t n_features;  // all byte features; the first two have missing cells
  std::size_t node_rows;
};

class GatheredByteRows : public ::testing::TestWithParam<ByteRowCase> {};

TEST_P(GatheredByteRows, EqualNaiveHistogramOnEightThreads) {
  const ByteRowCase& p = GetParam();
  const std::size_t n_rows = 200000;
  std::mt19937_64 rng(31);
  std::vector<testing::TestColumn> cols;
  for (std::size_t f = 0; f < p.n_features; ++f) {
    cols.push_back(random_column(rng, n_rows, 2 + (37 * f) % 254, f < 2 ? 0.2 : 0.0));
  }
  BinnedData b = make_binned(cols, false);
  narrow_codes(b);
  ensure_row_major_bins(b);
  const auto grad = random_vector(rng, n_rows, -2.0, 2.0);
  const auto hess = random_vector(rng, n_rows, 0.1, 1.0);
  std::vector<uint32_t> all(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) all[r] = static_cast<uint32_t>(r);
  std::shuffle(all.begin(), all.end(), rng);
  const std::vector<uint32_t> rows(all.begin(),
                                   all.begin() + static_cast<std::ptrdiff_t>(p.node_rows));
  std::vector<std::size_t> features(p.n_features);
  for (std::size_t s = 0; s < p.n_features; ++s) features[s] = (7 * s + 3) % p.n_features;
  const std::size_t stride = 256;
  NodeHistogram h = empty_histogram(features.size(), stride, 7.0);  // stale contents
  with_pool(8, [&] { build_node_histograms_switched(b, grad, hess, rows, features, h, false); });
  const NodeHistogram ref = naive_histogram(b, grad, hess, rows, features, stride);
  for (std::size_t s = 0; s < features.size(); ++s) {
    const std::size_t nb = feature_bin_count(b, features[s]);
    for (std::size_t bin = 0; bin < nb; ++bin) {
      ASSERT_EQ(h.grad_sums[s * stride + bin], ref.grad_sums[s * stride + bin])
          << "slot " << s << " bin " << bin;
      ASSERT_EQ(h.hess_sums[s * stride + bin], ref.hess_sums[s * stride + bin]);
    }
    ASSERT_EQ(h.missing_grad[s], ref.missing_grad[s]) << "slot " << s;
    ASSERT_EQ(h.missing_hess[s], ref.missing_hess[s]);
  }
}

// 5,019 rows: 39 runs of 128, then 16 + 8 + 3 (one gather); 12,363 rows: three chunks of 4,096
// and a last one of 75 rows; 40,027 rows: ten chunks, the last one ending as the first case.
INSTANTIATE_TEST_SUITE_P(
    Widths, GatheredByteRows,
    ::testing::Values(ByteRowCase{"SixteenBytes", 12, 5019},
                      ByteRowCase{"ThirtyTwoBytes", 20, 5019},
                      ByteRowCase{"SixtyFourBytes", 40, 5019},
                      ByteRowCase{"SixtyFourBytesChunked", 40, 40027},
                      ByteRowCase{"SixtyFourBytesFewChunks", 40, 12363},
                      ByteRowCase{"ThirtyTwoBytesChunked", 20, 40027}),
    [](const ::testing::TestParamInfo<ByteRowCase>& c) { return c.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Paths, HistogramPaths,
    ::testing::Values(
        HistCase{"RowMajorSerialFull", 3000, true, 0.0, 0, 1.0, false, true},
        HistCase{"RowMajorSerialPartial", 3000, true, 0.0, 0, 0.4, false, true},
        HistCase{"RowMajorSerialSmallNode", 3000, true, 0.0, 0, 0.01, false, true},
        HistCase{"RowMajorChunked", 40000, true, 0.0, 0, 0.9, false, false},
        HistCase{"RowMajorFallsBackOnOneMissingFeature", 3000, true, 0.3, 1, 0.5, false, true},
        HistCase{"DensePerFeature", 3000, false, 0.0, 0, 0.5, false, true},
        HistCase{"DensePerFeatureParallel", 20000, false, 0.0, 0, 1.0, false, true},
        HistCase{"MissingApart", 3000, false, 0.3, 6, 0.5, false, true},
        HistCase{"SparseFullSwitchOff", 3000, false, 0.8, 3, 1.0, false, false},
        HistCase{"SparseFullSwitchOn", 3000, true, 0.8, 3, 1.0, true, false},
        HistCase{"SparseMaskedPartialSwitchOn", 5000, false, 0.8, 3, 0.6, true, false},
        HistCase{"SparsePartialSwitchOff", 5000, false, 0.8, 3, 0.6, false, true},
        HistCase{"SparseSmallNodeSwitchOn", 5000, false, 0.8, 3, 0.05, true, true},
        HistCase{"EmptyNode", 500, true, 0.3, 2, 0.0, true, true}),
    [](const ::testing::TestParamInfo<HistCase>& c) { return c.param.name; });

// A fit's matrix holds no sparse list: its walks read each column's own non-missing codes. They
// must give, bit for bit, the sums of the list walk over the entries the codes give (entry order,
// missing sums the node totals less the walked ones), for byte and 16-bit columns, full and
// masked nodes, row counts that end inside a word of eight, and runs of missing codes and of
// rows outside the node that fill whole words.
struct ColumnWalkCase {
  std::string name;
  std::size_t n_rows;
  std::size_t n_bins;  // above 255: a 16-bit column
  bool narrowed;
  bool full;
};

class SparseColumnWalk : public ::testing::TestWithParam<ColumnWalkCase> {};

TEST_P(SparseColumnWalk, GivesTheListWalkBits) {
  const ColumnWalkCase& p = GetParam();
  std::mt19937_64 rng(11);
  std::vector<testing::TestColumn> cols;
  cols.push_back(random_column(rng, p.n_rows, p.n_bins, 0.6));
  // Whole words of missing codes, and one word short of them by a single present row.
  for (std::size_t r = 16; r < 48 && r < p.n_rows; ++r) cols[0].codes[r] = kMissingCode;
  for (std::size_t r = 64; r < 72 && r < p.n_rows; ++r) cols[0].codes[r] = kMissingCode;
  if (p.n_rows > 70) cols[0].codes[70] = 3;
  if (p.n_rows == 5) cols[0].codes = {2, kMissingCode, kMissingCode, 1, kMissingCode};
  cols.push_back(random_column(rng, p.n_rows, 7, 0.0));
  BinnedData b = make_binned(cols, false);
  if (p.narrowed) narrow_codes(b);
  ASSERT_FALSE(sparse_lists_held(b));
  ASSERT_LE(4 * uint64_t{b.feature_non_missing_count[0]}, 3 * p.n_rows);  // a sparse walk runs
  const auto grad = random_vector(rng, p.n_rows, -2.0, 2.0);
  const auto hess = random_vector(rng, p.n_rows, 0.1, 1.0);
  std::vector<uint32_t> rows;
  std::vector<uint8_t> mask(p.n_rows, 0);
  std::bernoulli_distribution keep(0.7);
  for (uint32_t r = 0; r < p.n_rows; ++r) {
    // Rows 100..139 stay out of a masked node: whole words of mask bytes 0.
    if (p.full || ((r < 100 || r >= 140) && keep(rng))) {
      rows.push_back(r);
      mask[r] = 1;
    }
  }
  double gt = 0.0, ht = 0.0;
  for (const uint32_t r : rows) {
    gt += grad[r];
    ht += hess[r];
  }
  std::vector<double> want_g(p.n_bins, 0.0), want_h(p.n_bins, 0.0);
  double sg = 0.0, sh = 0.0;
  for_each_sparse_entry(b, 0, [&](uint32_t r, uint16_t c) {
    if (!p.full && mask[r] == 0) return;
    want_g[c] += grad[r];
    want_h[c] += hess[r];
    sg += grad[r];
    sh += hess[r];
  });
  std::vector<double> gw(p.n_bins, 9.0), hw(p.n_bins, 9.0);
  const auto [gm, hm] = accumulate_feature_histogram(
      0, b, grad, hess, rows, p.full ? std::span<const uint8_t>() : std::span<const uint8_t>(mask),
      p.full, gt, ht, gw, hw);
  for (std::size_t bin = 0; bin < p.n_bins; ++bin) {
    ASSERT_EQ(std::bit_cast<uint64_t>(gw[bin]), std::bit_cast<uint64_t>(want_g[bin])) << bin;
    ASSERT_EQ(std::bit_cast<uint64_t>(hw[bin]), std::bit_cast<uint64_t>(want_h[bin])) << bin;
  }
  EXPECT_EQ(std::bit_cast<uint64_t>(gm), std::bit_cast<uint64_t>(gt - sg));
  EXPECT_EQ(std::bit_cast<uint64_t>(hm), std::bit_cast<uint64_t>(ht - sh));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SparseColumnWalk,
    ::testing::Values(ColumnWalkCase{"ByteFull", 1003, 40, true, true},
                      ColumnWalkCase{"ByteMasked", 1003, 40, true, false},
                      ColumnWalkCase{"WideFull", 997, 300, false, true},
                      ColumnWalkCase{"WideMasked", 997, 300, false, false},
                      ColumnWalkCase{"ShorterThanAWord", 5, 4, true, true}),
    [](const ::testing::TestParamInfo<ColumnWalkCase>& c) { return c.param.name; });

// A bootstrap sample can hold n_rows draws that start at row 0 and end at row n_rows-1 without
// being the full row set: repeated rows must count once per draw, on every path.
TEST(NodeHistogram, BootstrapSampleWithBothEndsIsNotTheFullRowSet) {
  std::mt19937_64 rng(7);
  const std::size_t n = 400;
  std::vector<testing::TestColumn> cols;
  cols.push_back(random_column(rng, n, 9, 0.4, false));
  cols.push_back(random_column(rng, n, 5, 0.0, false));
  const BinnedData b = make_binned(cols, false);
  const auto grad = random_vector(rng, n, -2.0, 2.0);
  const auto hess = random_vector(rng, n, 0.1, 1.0);
  std::vector<uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  rows[1] = 0;  // row 1 is not drawn, row 0 twice
  ASSERT_FALSE(is_full_row_set(rows, n));
  std::vector<uint32_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);
  ASSERT_TRUE(is_full_row_set(all, n));
  const std::vector<std::size_t> features = {0, 1};
  for (const bool sparse : {false, true}) {
    NodeHistogram h = empty_histogram(features.size(), 16);
    build_node_histograms_switched(b, grad, hess, rows, features, h, sparse);
    const NodeHistogram ref = naive_histogram(b, grad, hess, rows, features, 16);
    for (std::size_t i = 0; i < h.grad_sums.size(); ++i) {
      ASSERT_NEAR(h.grad_sums[i], ref.grad_sums[i], 1e-9) << "cell " << i << " sparse " << sparse;
      ASSERT_NEAR(h.hess_sums[i], ref.hess_sums[i], 1e-9);
    }
    for (std::size_t slot = 0; slot < features.size(); ++slot) {
      ASSERT_NEAR(h.missing_grad[slot], ref.missing_grad[slot], 1e-9);
      ASSERT_NEAR(h.missing_hess[slot], ref.missing_hess[slot], 1e-9);
    }
  }
}

// Lists of n_rows rows that start at row 0 and end at row n_rows - 1. On several threads the
// per-feature path builds such a list as the full row set while it checks the list beside the
// build; whatever the list really is, the result is the naive one on one thread and on eight, the
// same bits on both, and a row beyond the matrix still throws.
struct BothEndsCase {
  const char* name;
  void (*change)(std::vector<uint32_t>& rows);  // applied to 0, 1, ..., n - 1
  bool throws;
  bool sparse_column = true;  // list the mostly missing feature (its walk sums the list itself)
};
void PrintTo(const BothEndsCase& c, std::ostream* os) { *os << c.name; }

class ListsWithBothEnds : public ::testing::TestWithParam<BothEndsCase> {};

TEST_P(ListsWithBothEnds, NaiveSumsOrAThrowOnAnyThreadCount) {
  std::mt19937_64 rng(11);
  const std::size_t n = 20000;
  std::vector<testing::TestColumn> cols;
  cols.push_back(random_column(rng, n, 9, 0.2));   // missing rows summed apart
  cols.push_back(random_column(rng, n, 7, 0.9));   // mostly missing: walks its own entries
  for (std::size_t f = 0; f < 4; ++f) cols.push_back(random_column(rng, n, 20 + f, 0.0));
  const BinnedData b = make_binned(cols, true);
  const auto grad = random_vector(rng, n, -2.0, 2.0);
  const auto hess = random_vector(rng, n, 0.1, 1.0);
  std::vector<uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  GetParam().change(rows);
  ASSERT_EQ(rows.front(), 0u);
  ASSERT_EQ(rows.back(), n - 1);
  const std::vector<std::size_t> features = GetParam().sparse_column
                                                ? std::vector<std::size_t>{3, 0, 5, 1, 4, 2}
                                                : std::vector<std::size_t>{3, 0, 5, 4, 2};
  NodeHistogram built[2];
  const std::size_t threads[2] = {1, 8};
  for (std::size_t t = 0; t < 2; ++t) {
    built[t] = empty_histogram(features.size(), 32, 3.0);
    const auto build = [&] {
      with_pool(threads[t],
                [&] { build_node_histograms_switched(b, grad, hess, rows, features, built[t], true); });
    };
    if (GetParam().throws) {
      EXPECT_THROW(build(), InternalFailure) << threads[t] << " threads";
      continue;
    }
    build();
    const NodeHistogram ref = naive_histogram(b, grad, hess, rows, features, 32);
    for (std::size_t slot = 0; slot < features.size(); ++slot) {
      for (std::size_t bin = 0; bin < feature_bin_count(b, features[slot]); ++bin) {
        const std::size_t i = slot * 32 + bin;
        ASSERT_NEAR(built[t].grad_sums[i], ref.grad_sums[i], 1e-9) << threads[t] << " threads";
        ASSERT_NEAR(built[t].hess_sums[i], ref.hess_sums[i], 1e-9) << threads[t] << " threads";
      }
      ASSERT_NEAR(built[t].missing_grad[slot], ref.missing_grad[slot], 1e-9);
      ASSERT_NEAR(built[t].missing_hess[slot], ref.missing_hess[slot], 1e-9);
    }
  }
  if (GetParam().throws) return;
  EXPECT_EQ(built[0].grad_sums, built[1].grad_sums);
  EXPECT_EQ(built[0].hess_sums, built[1].hess_sums);
  EXPECT_EQ(built[0].missing_grad, built[1].missing_grad);
  EXPECT_EQ(built[0].missing_hess, built[1].missing_hess);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListsWithBothEnds,
    ::testing::Values(
        BothEndsCase{"full_row_set", [](std::vector<uint32_t>&) {}, false},
        BothEndsCase{"row_drawn_twice", [](std::vector<uint32_t>& r) { r[9000] = 17; }, false},
        BothEndsCase{"two_rows_swapped", [](std::vector<uint32_t>& r) { std::swap(r[5], r[19000]); },
                     false},
        BothEndsCase{"row_beyond_the_matrix",
                     [](std::vector<uint32_t>& r) { r[12345] = 20000; }, true},
        BothEndsCase{"row_beyond_the_matrix_no_sparse_walk",
                     [](std::vector<uint32_t>& r) { r[12345] = 20000; }, true, false},
        BothEndsCase{"two_rows_swapped_no_sparse_walk",
                     [](std::vector<uint32_t>& r) { std::swap(r[5], r[19000]); }, false, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(NodeHistogram, ResultDoesNotDependOnThreadCount) {
  std::mt19937_64 rng(7);
  const std::size_t n = 50000;
  std::vector<testing::TestColumn> dense, sparse;
  for (std::size_t f = 0; f < 5; ++f) {
    dense.push_back(random_column(rng, n, 40, 0.0));
    sparse.push_back(random_column(rng, n, 40, f < 2 ? 0.85 : 0.1));
  }
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  const auto hess = random_vector(rng, n, 0.0, 1.0);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < n; r += (r % 3 == 0 ? 1 : 2)) rows.push_back(r);
  const std::vector<std::size_t> features = {0, 1, 2, 3, 4};
  for (const auto* cols : {&dense, &sparse}) {
    const BinnedData b = make_binned(*cols, true);
    NodeHistogram one = empty_histogram(5, 40), many = empty_histogram(5, 40);
    with_pool(1, [&] { build_node_histograms_switched(b, grad, hess, rows, features, one, true); });
    with_pool(8,
              [&] { build_node_histograms_switched(b, grad, hess, rows, features, many, true); });
    EXPECT_EQ(one.grad_sums, many.grad_sums);
    EXPECT_EQ(one.hess_sums, many.hess_sums);
    EXPECT_EQ(one.missing_grad, many.missing_grad);
  }
}

// The chunked row-major path in its prescribed order: 8,192-row chunks summed from zero, folded
// into the histogram in chunk order. Bit for bit, with any pool size.
TEST(NodeHistogram, ChunkedPathFoldsChunksInOrder) {
  std::mt19937_64 rng(19);
  const std::size_t n = 45000;
  std::vector<testing::TestColumn> cols = {random_column(rng, n, 30, 0.0),
                                           random_column(rng, n, 7, 0.0),
                                           random_column(rng, n, 64, 0.0)};
  const BinnedData b = make_binned(cols, true);
  const auto grad = random_vector(rng, n, -1e3, 1e3);
  const auto hess = random_vector(rng, n, 0.0, 1e-3);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < n; ++r) {
    if (r % 7 != 3) rows.push_back(r);
  }
  const std::vector<std::size_t> features = {2, 0, 1};
  const std::size_t stride = 64;
  NodeHistogram expect = empty_histogram(3, stride);
  for (std::size_t begin = 0; begin < rows.size(); begin += kHistogramChunkRows) {
    const std::vector<uint32_t> chunk(
        rows.begin() + static_cast<std::ptrdiff_t>(begin),
        rows.begin() +
            static_cast<std::ptrdiff_t>(std::min(rows.size(), begin + kHistogramChunkRows)));
    const NodeHistogram part = naive_histogram(b, grad, hess, chunk, features, stride);
    for (std::size_t i = 0; i < expect.grad_sums.size(); ++i) {
      expect.grad_sums[i] += part.grad_sums[i];
      expect.hess_sums[i] += part.hess_sums[i];
    }
  }
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    NodeHistogram h = empty_histogram(3, stride, 1.0);
    with_pool(threads, [&] { build_node_histograms(b, grad, hess, rows, features, h); });
    for (std::size_t s = 0; s < 3; ++s) {
      for (std::size_t bin = 0; bin < feature_bin_count(b, features[s]); ++bin) {
        ASSERT_EQ(h.grad_sums[s * stride + bin], expect.grad_sums[s * stride + bin]);
        ASSERT_EQ(h.hess_sums[s * stride + bin], expect.hess_sums[s * stride + bin]);
      }
    }
  }
}

TEST(NodeHistogram, ChunkThresholdGivesSameSumsUpToAssociation) {
  std::mt19937_64 rng(3);
  const std::size_t n = 16384;
  std::vector<testing::TestColumn> cols = {random_column(rng, n, 16, 0.0),
                                           random_column(rng, n, 8, 0.0)};
  const BinnedData b = make_binned(cols, true);
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  const auto hess = random_vector(rng, n, 0.0, 1.0);
  std::vector<uint32_t> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = r;
  const std::vector<std::size_t> features = {0, 1};
  for (const std::size_t count : {n - 1, n}) {
    std::span<const uint32_t> node(rows.data(), count);
    NodeHistogram h = empty_histogram(2, 16);
    build_node_histograms(b, grad, hess, node, features, h);
    const NodeHistogram ref = naive_histogram(
        b, grad, hess, std::vector<uint32_t>(node.begin(), node.end()), features, 16);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(h.grad_sums[i], ref.grad_sums[i], 1e-10);
  }
}

TEST(NodeHistogram, SubtractionGivesTheSibling) {
  std::mt19937_64 rng(11);
  const std::size_t n = 4000;
  std::vector<testing::TestColumn> cols = {random_column(rng, n, 12, 0.2),
                                           random_column(rng, n, 30, 0.0)};
  const BinnedData b = make_binned(cols, false);
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  const auto hess = random_vector(rng, n, 0.0, 1.0);
  std::vector<uint32_t> all(n), left, right;
  for (uint32_t r = 0; r < n; ++r) {
    all[r] = r;
    (grad[r] > 0.3 ? left : right).push_back(r);
  }
  const std::vector<std::size_t> features = {0, 1};
  NodeHistogram parent = empty_histogram(2, 32), child = empty_histogram(2, 32),
                sibling = empty_histogram(2, 32, 5.0), direct = empty_histogram(2, 32);
  build_node_histograms(b, grad, hess, all, features, parent);
  build_node_histograms(b, grad, hess, left, features, child);
  build_node_histograms(b, grad, hess, right, features, direct);
  subtract_histograms(parent, child, sibling);
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t bin = 0; bin < feature_bin_count(b, s); ++bin) {
      EXPECT_NEAR(sibling.grad_sums[s * 32 + bin], direct.grad_sums[s * 32 + bin], 1e-9);
      EXPECT_NEAR(sibling.hess_sums[s * 32 + bin], direct.hess_sums[s * 32 + bin], 1e-9);
    }
    EXPECT_NEAR(sibling.missing_grad[s], direct.missing_grad[s], 1e-9);
  }
  subtract_histograms(parent, parent, sibling);
  for (double v : sibling.grad_sums) EXPECT_EQ(v, 0.0);
  for (double v : sibling.missing_hess) EXPECT_EQ(v, 0.0);
}

TEST(NodeHistogram, KernelsMatchAPlainLoopAndSeparateMissing) {
  const std::vector<uint16_t> codes = {0, 2, kMissingCode, 1, 2, 2, kMissingCode};
  const std::vector<double> grad = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> hess = {.1, .2, .3, .4, .5, .6, .7};
  const std::vector<uint32_t> rows = {6, 5, 4, 2, 1, 0};
  std::vector<double> gb(3, 0.0), hb(3, 0.0);
  const auto [gm, hm] = accumulate_rows_missing_apart(codes, grad, hess, rows, gb, hb);
  EXPECT_EQ(gm, 7.0 + 3.0);
  EXPECT_DOUBLE_EQ(hm, 0.7 + 0.3);
  EXPECT_EQ(gb, (std::vector<double>{1, 0, 6 + 5 + 2}));
  const std::vector<uint32_t> dense_rows = {0, 1, 3, 4, 5};
  std::vector<double> gd(3, 0.0), hd(3, 0.0);
  accumulate_rows_dense(codes, grad, hess, dense_rows, gd, hd);
  EXPECT_EQ(gd, (std::vector<double>{1, 4, 2 + 5 + 6}));
}

TEST(NodeHistogram, BrokenInvariantsThrow) {
  std::mt19937_64 rng(1);
  const BinnedData b = make_binned({random_column(rng, 10, 8, 0.0)}, false);
  const std::vector<double> g(10, 1.0), h(10, 1.0);
  const std::vector<std::size_t> features = {0};
  NodeHistogram small = empty_histogram(1, 4);  // stride below the bin count
  const std::vector<uint32_t> rows = {0, 1};
  EXPECT_THROW(build_node_histograms(b, g, h, rows, features, small), InternalFailure);
  NodeHistogram ok = empty_histogram(1, 8);
  const std::vector<uint32_t> bad_rows = {0, 10};
  EXPECT_THROW(build_node_histograms(b, g, h, bad_rows, features, ok), InternalFailure);
}

// Long lists are checked and recognised as every row in order by parallel chunks: a list that
// differs from the full row set only in its last chunk must not take the full-set sparse walk,
// and a row beyond the matrix at the end of a long list must still throw, on eight threads.
TEST(NodeHistogram, LongListsCheckedInParallelChunks) {
  std::mt19937_64 rng(11);
  const std::size_t n = 140000;
  std::vector<testing::TestColumn> cols = {random_column(rng, n, 9, 0.8),
                                           random_column(rng, n, 30, 0.0)};
  const BinnedData b = make_binned(cols, false);
  const auto grad = random_vector(rng, n, -2.0, 2.0);
  const auto hess = random_vector(rng, n, 0.1, 1.0);
  const std::vector<std::size_t> features = {0, 1};
  std::vector<uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  for (const std::size_t at : {std::size_t{n - 1}, std::size_t{70000}}) {
    std::vector<uint32_t> drawn = rows;
    drawn[at] = drawn[at - 1];  // one row drawn twice, another not at all
    NodeHistogram h = empty_histogram(features.size(), 32);
    with_pool(8, [&] { build_node_histograms_switched(b, grad, hess, drawn, features, h, true); });
    const NodeHistogram ref = naive_histogram(b, grad, hess, drawn, features, 32);
    for (std::size_t i = 0; i < h.grad_sums.size(); ++i) {
      ASSERT_NEAR(h.grad_sums[i], ref.grad_sums[i], 1e-9) << "cell " << i << " at " << at;
      ASSERT_NEAR(h.hess_sums[i], ref.hess_sums[i], 1e-9);
    }
    ASSERT_NEAR(h.missing_grad[0], ref.missing_grad[0], 1e-9);
  }
  std::vector<uint32_t> bad = rows;
  bad.back() = static_cast<uint32_t>(n);
  NodeHistogram h = empty_histogram(features.size(), 32);
  with_pool(8, [&] {
    EXPECT_THROW(build_node_histograms_switched(b, grad, hess, bad, features, h, true),
                 InternalFailure);
  });
}

TEST(SumGradHess, FourPartialSumsThenTheTail) {
  // Values chosen so that every other summation order gives a different result.
  const std::vector<double> g = {1e16, 1.0, -1e16, 1.0, 1e16, 1.0, -1e16, 1.0, 0.5, 3.0};
  const std::vector<double> h = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto [G, H] = sum_grad_hess(g, h, rows);
  const double s0 = g[0] + g[4], s1 = g[1] + g[5], s2 = g[2] + g[6], s3 = g[3] + g[7];
  EXPECT_EQ(G, ((s0 + s1) + (s2 + s3)) + g[8] + g[9]);
  EXPECT_EQ(H, 55.0);
  const std::vector<uint32_t> none;
  EXPECT_EQ(sum_grad_hess(g, h, none), std::make_pair(0.0, 0.0));
  const std::vector<uint32_t> bad = {10};
  EXPECT_THROW(sum_grad_hess(g, h, bad), InternalFailure);
}

// Values already in list order give sum_grad_hess's bits over the list, at every length around
// the four lanes and their tail.
TEST(SumGradHess, ListedValuesGiveTheListsBits) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> g(4000), h(4000);
  for (std::size_t i = 0; i < g.size(); ++i) {
    // Magnitudes far apart, so another order or grouping would round differently.
    g[i] = u(gen) * std::ldexp(1.0, static_cast<int>(gen() % 60) - 30);
    h[i] = 0.5 + u(gen);
  }
  std::vector<uint32_t> rows(g.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  std::shuffle(rows.begin(), rows.end(), gen);
  for (const std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 1001, 4000}) {
    const std::span<const uint32_t> listed(rows.data(), n);
    std::vector<double> lg, lh;
    for (const uint32_t r : listed) {
      lg.push_back(g[r]);
      lh.push_back(h[r]);
    }
    const auto want = sum_grad_hess(g, h, listed);
    const auto got = sum_grad_hess_listed(lg, lh);
    EXPECT_EQ(std::bit_cast<uint64_t>(got.first), std::bit_cast<uint64_t>(want.first)) << n;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.second), std::bit_cast<uint64_t>(want.second)) << n;
  }
  EXPECT_THROW(sum_grad_hess_listed(std::span<const double>(g.data(), 3),
                                    std::span<const double>(h.data(), 2)),
               InternalFailure);
}

TEST(SparseBlocksSwitch, ValuesAndCase) {
  EXPECT_FALSE(sparse_blocks_switch_from(nullptr));
  for (const char* off : {"0", "false", "FALSE", "False", "fAlSe", "\xff\xfe"}) {
    EXPECT_FALSE(sparse_blocks_switch_from(off)) << off;
  }
  for (const char* on : {"", "1", "no", "off", "true", "00", " false", "falsе"}) {
    EXPECT_TRUE(sparse_blocks_switch_from(on)) << on;
  }
  EXPECT_EQ(sparse_blocks_enabled(), sparse_blocks_enabled());
}

}  // namespace
}  // namespace varnolt
