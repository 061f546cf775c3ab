// Oblique splits: a diagonal boundary found and routed on raw codes, the kept-feature and sampling
// thresholds, degenerate nodes, equal gains and the audit.
#include "split/oblique_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/node_histogram.hpp"
#include "split/split_audit.hpp"
#include "split/scan_kernels.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::TestColumn;

struct Node {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<std::size_t> features;
  double G = 0, H = 0;
};

// Two oblique results that must be the same split, bit for bit.
void expect_same_oblique(const SplitCandidate& a, const SplitCandidate& b) {
  EXPECT_EQ(std::bit_cast<uint64_t>(a.gain), std::bit_cast<uint64_t>(b.gain));
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(a.oblique_features[k], b.oblique_features[k]);
    EXPECT_EQ(std::bit_cast<uint32_t>(a.oblique_weights[k]),
              std::bit_cast<uint32_t>(b.oblique_weights[k]));
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(a.oblique_threshold),
            std::bit_cast<uint32_t>(b.oblique_threshold));
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
}

Node finish(std::vector<TestColumn> cols, std::vector<double> grad) {
  Node n;
  n.binned = make_binned(cols, false);
  n.hess.assign(grad.size(), 1.0);
  n.grad = std::move(grad);
  for (uint32_t r = 0; r < n.grad.size(); ++r) n.rows.push_back(r);
  for (std::size_t f = 0; f < cols.size(); ++f) n.features.push_back(f);
  std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  return n;
}

// Gradients of the rows of a 40-bin column and a 255-bin one (cols[0], cols[1]): +1 above the
// line code_0 / 40 + code_1 / 255 = 1 and -1 below it (a missing code counts as mid-range), with
// noise drawn from `rng`.
std::vector<double> tilted_gradients(std::mt19937_64& rng, const std::vector<TestColumn>& cols) {
  std::normal_distribution<double> eps(0.0, 0.3);
  const std::size_t n_rows = cols[0].codes.size();
  std::vector<double> grad(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double a = cols[0].codes[r] == kMissingCode ? 20 : cols[0].codes[r];
    const double b = cols[1].codes[r] == kMissingCode ? 100 : cols[1].codes[r];
    grad[r] = (a / 40.0 + b / 255.0 > 1.0 ? 1.0 : -1.0) + eps(rng);
  }
  return grad;
}

// The columns tilted_gradients reads and the tests around it search: 40 bins with 5% of the codes
// missing, 255 bins with 10%, a third column of `third_bins` bins without missing codes, and with
// `fourth` a 12-bin column with 2%. `missing` scales every missing share (0: no missing code).
std::vector<TestColumn> tilted_columns(std::mt19937_64& rng, std::size_t n_rows,
                                       std::size_t third_bins, bool fourth, double missing = 1.0) {
  std::vector<TestColumn> cols;
  cols.push_back(random_column(rng, n_rows, 40, 0.05 * missing));
  cols.push_back(random_column(rng, n_rows, 255, 0.1 * missing));
  cols.push_back(random_column(rng, n_rows, third_bins, 0.0));
  if (fourth) cols.push_back(random_column(rng, n_rows, 12, 0.02 * missing));
  return cols;
}

// Two uniform 32-bin columns; the gradient is +1 above the diagonal code_0 + code_1 = 31 and -1
// below it, with a little noise.
Node diagonal_node(std::size_t n_rows, uint64_t seed, double noise = 0.2) {
  std::mt19937_64 rng(seed);
  TestColumn a = random_column(rng, n_rows, 32, 0.0);
  TestColumn b = random_column(rng, n_rows, 32, 0.0);
  std::normal_distribution<double> eps(0.0, noise);
  std::vector<double> grad(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    grad[r] = (a.codes[r] + b.codes[r] > 31 ? 1.0 : -1.0) + eps(rng);
  }
  return finish({a, b}, grad);
}

SplitCandidate search(const Node& n, double gamma = 0.0, std::vector<int8_t> monotone = {},
                      double mcw = 1.0) {
  return oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H, 1.0, gamma, mcw,
                       monotone);
}

// The stored weights and threshold, applied to raw codes, reproduce the diagonal.
TEST(ObliqueSplit, FindsTheDiagonalAndRoutesItOnRawCodes) {
  const Node n = diagonal_node(5000, 1);
  const SplitCandidate c = search(n);
  ASSERT_TRUE(c.is_oblique);
  ASSERT_GT(c.gain, 0.0);
  EXPECT_EQ(c.feature, static_cast<std::size_t>(c.oblique_features[0]));
  EXPECT_TRUE(std::isnan(c.left_grad_sum));
  std::size_t agree = 0;
  for (const uint32_t r : n.rows) {
    const bool below = n.binned.bin_indices[r] + n.binned.bin_indices[n.binned.n_rows + r] <= 31;
    agree += candidate_goes_left(c, n.binned, r) == below;
  }
  // Left is the side of the negative gradients (or the other way round).
  const double share = static_cast<double>(agree) / static_cast<double>(n.rows.size());
  EXPECT_GT(std::max(share, 1.0 - share), 0.95);
}

// The cached histogram replaces the ranking walk without changing the split.
TEST(ObliqueSplit, CachedHistogramGivesTheSameSplit) {
  const Node n = diagonal_node(3000, 2);
  const NodeHistogram h = testing::naive_histogram(n.binned, n.grad, n.hess, n.rows, n.features, 32);
  const SplitCandidate a = search(n);
  const SplitCandidate b = oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H,
                                         1.0, 0.0, 1.0, {}, &h, n.features);
  ASSERT_TRUE(a.is_oblique && b.is_oblique);
  EXPECT_EQ(a.oblique_weights[0], b.oblique_weights[0]);
  EXPECT_EQ(a.oblique_weights[1], b.oblique_weights[1]);
  EXPECT_EQ(a.oblique_threshold, b.oblique_threshold);
  EXPECT_NEAR(a.gain, b.gain, 1e-9 * std::fabs(a.gain));
}

// Byte columns (after narrowing) and the 16-bit matrix hold the same codes, so the search returns
// the same bits from both: rows with missing codes, a 16-bit feature beside byte ones, node rows
// out of order, and a node large enough to gather in parallel chunks.
TEST(ObliqueSplit, ByteAndWideColumnsGiveTheSameSplit) {
  std::mt19937_64 rng(23);
  const std::size_t n_rows = 40000;
  std::vector<TestColumn> cols = tilted_columns(rng, n_rows, 300, true);
  std::vector<double> grad = tilted_gradients(rng, cols);
  for (const std::vector<std::size_t>& list :
       {std::vector<std::size_t>{0, 1, 3}, std::vector<std::size_t>{0, 1, 2, 3}}) {
    Node wide = finish(cols, grad);
    wide.features = list;
    wide.rows.clear();
    for (uint32_t r = 0; r < n_rows; ++r) {
      if (r % 3 != 2) wide.rows.push_back(r);
    }
    std::shuffle(wide.rows.begin(), wide.rows.end(), rng);
    std::tie(wide.G, wide.H) = sum_grad_hess(wide.grad, wide.hess, wide.rows);
    Node narrow = wide;
    narrow_codes(narrow.binned);
    ASSERT_NE(code_column(narrow.binned, 0).narrow, nullptr);
    ASSERT_EQ(code_column(narrow.binned, 2).narrow, nullptr);
    const SplitCandidate a = search(wide);
    const SplitCandidate b = search(narrow);
    ASSERT_TRUE(a.is_oblique);
    ASSERT_GT(a.gain, 0.0);
    expect_same_oblique(a, b);
  }
}

// Nodes with nothing to pair give the no-split record.
struct DegenerateCase {
  std::string name;
  bool categorical;
  std::size_t n_bins;
  int8_t monotone;
};
void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }
class ObliqueDegenerate : public ::testing::TestWithParam<DegenerateCase> {};
TEST_P(ObliqueDegenerate, NoSplit) {
  const DegenerateCase dc = GetParam();
  std::mt19937_64 rng(4);
  const TestColumn a = random_column(rng, 400, dc.n_bins, 0.0, dc.categorical);
  const TestColumn b = random_column(rng, 400, dc.n_bins, 0.0, dc.categorical);
  std::vector<double> grad(400);
  for (std::size_t r = 0; r < 400; ++r) grad[r] = a.codes[r] + b.codes[r] > dc.n_bins ? 1 : -1;
  const Node n = finish({a, b}, grad);
  const SplitCandidate c = search(n, 0.0, {dc.monotone, dc.monotone});
  EXPECT_FALSE(c.is_oblique);
  EXPECT_EQ(c.gain, -std::numeric_limits<double>::infinity());
}
INSTANTIATE_TEST_SUITE_P(Cases, ObliqueDegenerate,
                         ::testing::Values(DegenerateCase{"categorical", true, 8, 0},
                                           DegenerateCase{"one_bin", false, 1, 0},
                                           DegenerateCase{"monotone_up", false, 8, 1},
                                           DegenerateCase{"monotone_down", false, 8, -1}),
                         [](const auto& param_info) { return param_info.param.name; });

// A listed row beyond the matrix or the gradients is refused before any result, however the
// search reaches it: the ranking's walk (no histogram), the gather (serial or in chunks), or a
// node whose ranking keeps too few features.
struct BadRowCase {
  std::string name;
  std::size_t rows;
  bool histogram;
  bool rankable;
  bool short_gradients;
};
void PrintTo(const BadRowCase& c, std::ostream* os) { *os << c.name; }
class ObliqueBadRow : public ::testing::TestWithParam<BadRowCase> {};
TEST_P(ObliqueBadRow, IsRefused) {
  const BadRowCase bc = GetParam();
  Node n = diagonal_node(bc.rows, 9);
  if (bc.short_gradients) {
    n.grad.pop_back();
    n.hess.pop_back();
  } else {
    n.rows.back() = static_cast<uint32_t>(bc.rows + 5);  // past the matrix and the gradients
  }
  const std::vector<uint32_t> valid(n.rows.begin(), n.rows.end() - 1);
  const NodeHistogram h = testing::naive_histogram(n.binned, n.grad, n.hess, valid, n.features, 32);
  const std::vector<int8_t> monotone =
      bc.rankable ? std::vector<int8_t>{} : std::vector<int8_t>{1, 1};
  EXPECT_THROW(oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H, 1.0, 0.0, 1.0,
                             monotone, bc.histogram ? &h : nullptr, n.features),
               InternalFailure);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ObliqueBadRow,
    ::testing::Values(BadRowCase{"ranking_walk", 3000, false, true, false},
                      BadRowCase{"gather", 3000, true, true, false},
                      BadRowCase{"gather_in_chunks", 40000, true, true, false},
                      BadRowCase{"short_gradients", 40000, true, true, true},
                      BadRowCase{"nothing_ranked", 3000, true, false, false}),
    [](const auto& param_info) { return param_info.param.name; });

// Identical columns: the ridge keeps the system solvable and a direction is found.
TEST(ObliqueSplit, CollinearFeaturesStillGiveADirection) {
  std::mt19937_64 rng(6);
  const TestColumn a = random_column(rng, 2000, 16, 0.0);
  std::vector<double> grad(2000);
  for (std::size_t r = 0; r < 2000; ++r) grad[r] = a.codes[r] < 8 ? 1.0 : -1.0;
  const Node n = finish({a, a}, grad);
  const SplitCandidate c = search(n);
  ASSERT_TRUE(c.is_oblique);
  EXPECT_GT(c.gain, 0.0);
}

// Of two boundaries with the same gain to the bit, the first in projection order wins, also when
// they lie in different blocks of the walk. Two identical 40-bin columns (one cell per code, in
// code order along the direction) and integer gradients whose running sums per row of a code are
// +2 after the first code and -2 before the last (the node's sum is 0): both cuts split off one
// code, and their gains add the same two terms in swapped order. Every other cut gains less.
TEST(ObliqueSplit, FirstOfTwoEqualGainsWinsAcrossBlocks) {
  constexpr std::size_t kCodes = 40, kPerCode = 20;
  // Running sums after each code; the gradient of a code's rows is the step to it. Asymmetric
  // between the ends, so the ridge fit finds a direction.
  std::vector<int> running(kCodes, 0);
  running[0] = 2;
  for (std::size_t c = 1; c <= 10; ++c) running[c] = 1;
  running[kCodes - 2] = -2;
  TestColumn a;
  a.n_bins = kCodes;
  std::vector<double> grad;
  for (std::size_t c = 0; c < kCodes; ++c) {
    const int step = running[c] - (c == 0 ? 0 : running[c - 1]);
    for (std::size_t k = 0; k < kPerCode; ++k) {
      a.codes.push_back(static_cast<uint16_t>(c));
      grad.push_back(static_cast<double>(step));  // whole numbers: exact sums in any order
    }
  }
  const Node n = finish({a, a}, grad);
  const SplitCandidate c = search(n);
  ASSERT_TRUE(c.is_oblique);
  ASSERT_GT(c.gain, 0.0);
  // The first cut in projection order sends one end code left, the second all but the other end.
  std::size_t left = 0;
  for (const uint32_t r : n.rows) left += candidate_goes_left(c, n.binned, r) ? 1 : 0;
  EXPECT_EQ(left, kPerCode);
}

// The audit needs 64 rows: a clear diagonal on 63 rows is never a positive split; on 200 it is.
TEST(ObliqueSplit, SixtyThreeRowsNeverGiveAPositiveSplit) {
  for (uint64_t seed = 0; seed < 10; ++seed) {
    const SplitCandidate small = search(diagonal_node(63, seed, 0.05), 0.0, {}, 0.0);
    EXPECT_FALSE(small.gain > 0.0) << seed;
    EXPECT_GT(search(diagonal_node(200, seed, 0.05), 0.0, {}, 0.0).gain, 0.0) << seed;
  }
}

// A best gain at or below 0 comes back unaudited: raising gamma lowers it by exactly the raise.
TEST(ObliqueSplit, NonPositiveBestIsReturnedUnaudited) {
  const Node n = diagonal_node(1000, 7);
  const SplitCandidate a = search(n, 1e4);
  const SplitCandidate b = search(n, 2e4);
  ASSERT_TRUE(a.is_oblique && b.is_oblique);
  ASSERT_LT(a.gain, 0.0);
  EXPECT_DOUBLE_EQ(a.gain - b.gain, 1e4);
  EXPECT_EQ(a.oblique_threshold, b.oblique_threshold);
}

// Feature 3 only matters together with feature 0, and ranks fourth behind 0 and two noisy copies
// of it: up to 4,096 rows four features are kept and the pair (0-like, 3) is found; above, three.
TEST(ObliqueSplit, FourFeaturesKeptUpTo4096RowsThreeAbove) {
  for (const std::size_t rows : {std::size_t{4096}, std::size_t{4097}}) {
    std::mt19937_64 rng(8);
    TestColumn x = random_column(rng, rows, 32, 0.0);
    TestColumn d = random_column(rng, rows, 32, 0.0);
    TestColumn c1 = x, c2 = x;
    std::uniform_int_distribution<int> jitter(-1, 1);
    for (auto* c : {&c1, &c2}) {
      for (auto& v : c->codes) v = static_cast<uint16_t>(std::clamp(v + jitter(rng), 0, 31));
    }
    std::vector<double> grad(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      grad[r] = 3.0 * (x.codes[r] - 15.5) / 16.0 + 1.0 * (d.codes[r] - 15.5) / 16.0;
    }
    const Node n = finish({x, c1, c2, d}, grad);
    const SplitCandidate c = search(n);
    ASSERT_TRUE(c.is_oblique) << rows;
    EXPECT_EQ(c.oblique_features[1] == 3, rows == 4096) << rows;
  }
}

// Up to 8,191 rows every row feeds the direction fit; from 8,192 every second one. Changing the
// odd rows' gradients moves the stored weights only in the first case.
TEST(ObliqueSplit, DirectionSamplesEverySecondRowFrom8192) {
  for (const std::size_t rows : {std::size_t{8191}, std::size_t{8192}}) {
    Node n = diagonal_node(rows, 9);
    const SplitCandidate a = search(n);
    for (std::size_t r = 1; r < rows; r += 2) {
      n.grad[r] = n.binned.bin_indices[r] < 16 ? 1.5 : -1.5;  // a pull toward feature 0 alone
    }
    std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
    const SplitCandidate b = search(n);
    ASSERT_TRUE(a.is_oblique && b.is_oblique) << rows;
    // The ranking reads every row, so the pair's order may flip; compare per feature.
    const auto weight = [](const SplitCandidate& c, int f) {
      return c.oblique_features[0] == f ? c.oblique_weights[0] : c.oblique_weights[1];
    };
    const double moved = std::fabs(weight(a, 0) - weight(b, 0)) + std::fabs(weight(a, 1) - weight(b, 1));
    if (rows == 8192) {
      EXPECT_LT(moved, 1e-6);
    } else {
      EXPECT_GT(moved, 1e-3);
    }
  }
}

// shared_hessian names the hessian every listed row has, to the bit, and nothing otherwise; long
// lists are read in parallel chunks.
struct SharedCase {
  std::string name;
  std::size_t n_rows;
  std::size_t odd_row;  // the row given another hessian (n_rows: none)
  double odd_value;
  bool odd_listed;
  bool shared;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }
class SharedHessian : public ::testing::TestWithParam<SharedCase> {};
TEST_P(SharedHessian, NamesTheHessianAllListedRowsHave) {
  const SharedCase c = GetParam();
  std::vector<double> hess(c.n_rows + 1, 0.0);  // the last row is never listed
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < c.n_rows; ++r) {
    if (r != c.odd_row || c.odd_listed) rows.push_back(r);
  }
  if (c.odd_row < c.n_rows) hess[c.odd_row] = c.odd_value;
  hess[c.n_rows] = 5.0;
  std::reverse(rows.begin(), rows.end());
  const std::optional<double> got = shared_hessian(hess, rows);
  ASSERT_EQ(got.has_value(), c.shared);
  if (c.shared) {
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(hess[rows[0]]));
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedHessian,
    ::testing::Values(SharedCase{"all_equal", 1000, 1000, 0.0, true, true},
                      SharedCase{"one_other", 1000, 400, 1e-300, true, false},
                      SharedCase{"negative_zero_is_another_hessian", 1000, 3, -0.0, true, false},
                      SharedCase{"unlisted_row_does_not_count", 1000, 400, 2.0, false, true},
                      SharedCase{"long_list_last_chunk_differs", 100000, 0, 2.0, true, false},
                      SharedCase{"long_list_all_equal", 100000, 100000, 0.0, true, true},
                      SharedCase{"no_rows", 0, 0, 0.0, true, false}),
    [](const auto& param_info) { return param_info.param.name; });

// A hessian all rows share, handed to the search, replaces the hessian fetches without changing
// the split's bits: byte and 16-bit columns with missing codes, small and chunked nodes.
struct SharedSplitCase {
  std::string name;
  std::size_t n_rows;
  bool narrow;
  double h;
};
void PrintTo(const SharedSplitCase& c, std::ostream* os) { *os << c.name; }
class ObliqueSharedHessian : public ::testing::TestWithParam<SharedSplitCase> {};
TEST_P(ObliqueSharedHessian, GivesTheSameSplit) {
  const SharedSplitCase c = GetParam();
  std::mt19937_64 rng(41);
  std::vector<TestColumn> cols = tilted_columns(rng, c.n_rows, 300, false);
  std::vector<double> grad = tilted_gradients(rng, cols);
  Node n = finish(cols, grad);
  n.hess.assign(c.n_rows, c.h);
  n.rows.clear();
  for (uint32_t r = 0; r < c.n_rows; ++r) {
    if (r % 4 != 3) n.rows.push_back(r);
  }
  std::shuffle(n.rows.begin(), n.rows.end(), rng);
  std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  if (c.narrow) narrow_codes(n.binned);
  const double shared = c.h;
  const SplitCandidate a = search(n);
  const SplitCandidate b = oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H,
                                         1.0, 0.0, 1.0, {}, nullptr, {}, &shared);
  ASSERT_TRUE(a.is_oblique);
  ASSERT_GT(a.gain, 0.0);
  expect_same_oblique(a, b);
}
INSTANTIATE_TEST_SUITE_P(Cases, ObliqueSharedHessian,
                         ::testing::Values(SharedSplitCase{"wide_small", 3000, false, 1.0},
                                           SharedSplitCase{"bytes_small", 3000, true, 0.5},
                                           SharedSplitCase{"wide_chunked", 60000, false, 0.5},
                                           SharedSplitCase{"bytes_chunked", 60000, true, 1.0}),
                         [](const auto& param_info) { return param_info.param.name; });

// Gradients the caller lends (in list order) or gathered into the room it lends give the split
// the search finds fetching them itself, and the arrays behind it; the room ends holding every
// listed row's gradient. Without a shared hessian nothing is lent or written. Byte, 16-bit and
// mixed columns, rows out of order, serial and chunked nodes, a list of every row in order.
struct LentCase {
  std::string name;
  std::size_t n_rows;
  bool narrow;
  std::size_t third_bins;  // 300 keeps the third column 16-bit when the others are bytes
  bool every_row;          // the list of every row in order
};
void PrintTo(const LentCase& c, std::ostream* os) { *os << c.name; }
class ObliqueLentGradients : public ::testing::TestWithParam<LentCase> {};
TEST_P(ObliqueLentGradients, GiveTheFetchedSplit) {
  const LentCase c = GetParam();
  std::mt19937_64 rng(61);
  std::vector<TestColumn> cols = tilted_columns(rng, c.n_rows, c.third_bins, false);
  std::vector<double> grad = tilted_gradients(rng, cols);
  Node n = finish(cols, grad);
  if (!c.every_row) {
    n.rows.clear();
    for (uint32_t r = 0; r < c.n_rows; ++r) {
      if (r % 5 != 1) n.rows.push_back(r);
    }
    std::shuffle(n.rows.begin(), n.rows.end(), rng);
    std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  }
  if (c.narrow) {
    narrow_codes(n.binned);
    ASSERT_NE(code_column(n.binned, 0).narrow, nullptr);
    ASSERT_EQ(code_column(n.binned, 2).narrow == nullptr, c.third_bins > 256);
  }
  const std::size_t m = n.rows.size();
  std::vector<double> listed(m);
  for (std::size_t i = 0; i < m; ++i) listed[i] = n.grad[n.rows[i]];
  const double shared = 1.0;
  const auto run = [&](ObliqueNodeGrads* grads, const double* shared_hess,
                       ObliqueNodeArrays* arrays) {
    return oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H, 1.0, 0.0, 1.0,
                         {}, nullptr, {}, shared_hess, arrays, grads);
  };
  ObliqueNodeArrays fetched_arrays, given_arrays, room_arrays;
  const SplitCandidate fetched = run(nullptr, &shared, &fetched_arrays);
  ASSERT_TRUE(fetched.is_oblique);
  ASSERT_GT(fetched.gain, 0.0);
  ASSERT_EQ(fetched_arrays.n, m);

  ObliqueNodeGrads given;
  given.given = listed.data();
  expect_same_oblique(fetched, run(&given, &shared, &given_arrays));
  EXPECT_EQ(given.held, listed.data());
  ASSERT_EQ(given_arrays.n, m);

  std::vector<double> room(m, std::nan(""));
  ObliqueNodeGrads into;
  into.out = room.data();
  expect_same_oblique(fetched, run(&into, &shared, &room_arrays));
  // A list of every row in order reads the gradient vector where it stands.
  EXPECT_EQ(into.held, c.every_row ? n.grad.data() : room.data());
  ASSERT_EQ(room_arrays.n, m);
  for (std::size_t i = 0; i < m && !c.every_row; ++i) {
    ASSERT_EQ(std::bit_cast<uint64_t>(room[i]), std::bit_cast<uint64_t>(listed[i])) << i;
  }
  for (const ObliqueNodeArrays* a : {&given_arrays, &room_arrays}) {
    for (std::size_t i = 0; i < m; ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(a->grad[i]), std::bit_cast<uint64_t>(listed[i])) << i;
      ASSERT_EQ(a->hess[i], 1.0) << i;
      for (int k = 0; k < 2; ++k) ASSERT_EQ(a->codes[k][i], fetched_arrays.codes[k][i]) << i;
    }
  }

  // Without a shared hessian the search lends nothing and writes no room.
  std::vector<double> untouched(m, std::nan(""));
  ObliqueNodeGrads plain;
  plain.out = untouched.data();
  expect_same_oblique(fetched, run(&plain, nullptr, nullptr));
  EXPECT_EQ(plain.held, nullptr);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](double v) { return std::isnan(v); }));
}
INSTANTIATE_TEST_SUITE_P(Cases, ObliqueLentGradients,
                         ::testing::Values(LentCase{"wide_small", 3000, false, 300, false},
                                           LentCase{"bytes_small", 3000, true, 200, false},
                                           LentCase{"mixed_small", 3000, true, 300, false},
                                           LentCase{"wide_chunked", 50000, false, 300, false},
                                           LentCase{"bytes_chunked", 50000, true, 200, false},
                                           LentCase{"mixed_chunked", 50000, true, 300, false},
                                           LentCase{"bytes_every_row", 3000, true, 200, true}),
                         [](const auto& param_info) { return param_info.param.name; });

// A node listing every row in order reads its gradients and 16-bit columns where they stand and
// widens byte columns; any other list gathers them. Both give the same split: the list with two
// neighbouring rows of identical codes and gradients swapped takes the gather and must not
// change a bit. Byte, 16-bit and mixed columns with missing codes, with and without a hessian all
// rows share, serial and chunked nodes, directions from every row and from every 14th.
struct InOrderCase {
  std::string name;
  std::size_t n_rows;
  bool narrow;             // byte columns where the codes fit
  std::size_t third_bins;  // 300 keeps the third column 16-bit when the others are bytes
  bool shared;
};
void PrintTo(const InOrderCase& c, std::ostream* os) { *os << c.name; }
class ObliqueRowsInOrder : public ::testing::TestWithParam<InOrderCase> {};
TEST_P(ObliqueRowsInOrder, GivesTheGatheredSplit) {
  const InOrderCase c = GetParam();
  std::mt19937_64 rng(53);
  std::vector<TestColumn> cols = tilted_columns(rng, c.n_rows, c.third_bins, true);
  std::vector<double> grad = tilted_gradients(rng, cols);
  // Rows 10 and 11 alike in every column and gradient.
  for (TestColumn& col : cols) col.codes[11] = col.codes[10];
  grad[11] = grad[10];
  Node n = finish(cols, grad);
  if (!c.shared) {
    for (std::size_t r = 0; r < c.n_rows; ++r) n.hess[r] = 0.5 + 0.25 * static_cast<double>(r % 3);
    n.hess[11] = n.hess[10];
    std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  }
  if (c.narrow) {
    narrow_codes(n.binned);
    ASSERT_NE(code_column(n.binned, 0).narrow, nullptr);
    ASSERT_EQ(code_column(n.binned, 2).narrow == nullptr, c.third_bins > 256);
  }
  std::vector<uint32_t> swapped = n.rows;
  std::swap(swapped[10], swapped[11]);
  const double h = n.hess[0];
  const double* shared = c.shared ? &h : nullptr;
  const SplitCandidate a = oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H,
                                         1.0, 0.0, 1.0, {}, nullptr, {}, shared);
  const SplitCandidate b = oblique_split(n.binned, n.grad, n.hess, swapped, n.features, n.G, n.H,
                                         1.0, 0.0, 1.0, {}, nullptr, {}, shared);
  ASSERT_TRUE(a.is_oblique);
  ASSERT_GT(a.gain, 0.0);
  expect_same_oblique(a, b);
}
INSTANTIATE_TEST_SUITE_P(Cases, ObliqueRowsInOrder,
                         ::testing::Values(InOrderCase{"wide_small", 3000, false, 300, true},
                                           InOrderCase{"wide_small_hessians", 3000, false, 300, false},
                                           InOrderCase{"bytes_small", 3000, true, 200, false},
                                           InOrderCase{"mixed_small", 3000, true, 300, true},
                                           InOrderCase{"wide_chunked", 60000, false, 300, false},
                                           InOrderCase{"bytes_chunked", 60000, true, 200, true},
                                           InOrderCase{"mixed_chunked", 60000, true, 300, false}),
                         [](const auto& param_info) { return param_info.param.name; });

// A code past its feature's bins is refused, whether the gather reads it (a node's rows) or the
// search reads the column as it stands (every row listed in order): in a 16-bit or a byte column,
// in a serial or a chunked node.
struct BadCodeCase {
  std::string name;
  std::size_t n_rows;
  bool narrow;
  bool in_order = true;
};
void PrintTo(const BadCodeCase& c, std::ostream* os) { *os << c.name; }
class ObliqueBadCode : public ::testing::TestWithParam<BadCodeCase> {};
TEST_P(ObliqueBadCode, IsRefused) {
  const BadCodeCase c = GetParam();
  Node n = diagonal_node(c.n_rows, 12);
  if (c.narrow) narrow_codes(n.binned);
  // Every row but the first: the rows are gathered.
  if (!c.in_order) n.rows.erase(n.rows.begin());
  // The histogram ranks both features, so only the search's own reading of the column meets the
  // bad code (the ranking walk would refuse it first).
  const NodeHistogram h = testing::naive_histogram(n.binned, n.grad, n.hess, n.rows, n.features, 64);
  const std::size_t bad_row = c.n_rows - 7;
  if (c.narrow) {
    const std::size_t slot = n.binned.code_slot[1];
    n.binned.narrow_bins[slot * c.n_rows + bad_row] = 40;
  } else {
    n.binned.bin_indices[c.n_rows + bad_row] = 40;
  }
  EXPECT_THROW(oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H, 1.0, 0.0, 1.0,
                             {}, &h, n.features),
               InternalFailure);
}
INSTANTIATE_TEST_SUITE_P(Cases, ObliqueBadCode,
                         ::testing::Values(BadCodeCase{"wide", 3000, false},
                                           BadCodeCase{"bytes", 3000, true},
                                           BadCodeCase{"wide_chunked", 40000, false},
                                           BadCodeCase{"bytes_chunked", 40000, true},
                                           BadCodeCase{"gathered_wide", 3000, false, false},
                                           BadCodeCase{"gathered_bytes_chunked", 40000, true, false}),
                         [](const auto& param_info) { return param_info.param.name; });

// The search on one thread, and on eight with its passes spread as parallel tasks or kept on the
// calling thread: the same split and the same gathered arrays, to the bit. Nodes where the pairs
// run as tasks, where the gather and the audit run in chunks, listed in order (the root) or not,
// with byte and 16-bit columns, with and without missing codes, with a hessian per row or one all
// rows share. Also the pair scans' baseline kernels against the AVX2 ones (whose row pass drops
// its missing tests and the per-row hessian where it can).
struct SpreadCase {
  std::string name;
  std::size_t n_rows;
  bool in_order;
  bool narrow;
  bool missing = true;
  bool shared_hess = false;
};
void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.name; }
class ObliqueSpread : public ::testing::TestWithParam<SpreadCase> {};
TEST_P(ObliqueSpread, GivesTheSameSplitAndArrays) {
  const SpreadCase c = GetParam();
  std::mt19937_64 rng(67);
  std::vector<TestColumn> cols = tilted_columns(rng, c.n_rows, 64, true, c.missing ? 1.0 : 0.0);
  std::vector<double> grad = tilted_gradients(rng, cols);
  Node n = finish(cols, grad);
  // A shared hessian other than 1, so that the projection's weighting shows.
  const double shared = 0.75;
  for (std::size_t r = 0; r < c.n_rows; ++r) {
    n.hess[r] = c.shared_hess ? shared : 0.5 + 0.25 * static_cast<double>(r % 3);
  }
  if (!c.in_order) {
    n.rows.clear();
    for (uint32_t r = 0; r < c.n_rows; ++r) {
      if (r % 5 != 2) n.rows.push_back(r);
    }
    std::shuffle(n.rows.begin(), n.rows.end(), rng);
  }
  std::tie(n.G, n.H) = sum_grad_hess(n.grad, n.hess, n.rows);
  if (c.narrow) narrow_codes(n.binned);
  const auto run = [&](std::size_t threads, bool spread, ObliqueNodeArrays& arrays) {
    return with_pool(threads, [&] {
      return oblique_split(n.binned, n.grad, n.hess, n.rows, n.features, n.G, n.H, 1.0, 0.0, 1.0,
                           {}, nullptr, {}, c.shared_hess ? &shared : nullptr, &arrays, nullptr,
                           spread);
    });
  };
  ObliqueNodeArrays ref;
  const SplitCandidate one = run(1, true, ref);
  ASSERT_TRUE(one.is_oblique);
  ASSERT_GT(one.gain, 0.0);
  ASSERT_EQ(ref.n, n.rows.size());
  for (const bool spread : {true, false}) {
    SCOPED_TRACE(spread ? "spread" : "on the calling thread");
    ObliqueNodeArrays got;
    expect_same_oblique(one, run(8, spread, got));
    ASSERT_EQ(got.n, ref.n);
    for (std::size_t i = 0; i < ref.n; ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(got.grad[i]), std::bit_cast<uint64_t>(ref.grad[i])) << i;
      ASSERT_EQ(std::bit_cast<uint64_t>(got.hess[i]), std::bit_cast<uint64_t>(ref.hess[i])) << i;
      for (int k = 0; k < 2; ++k) ASSERT_EQ(got.codes[k][i], ref.codes[k][i]) << i;
    }
  }
  // The baseline forms of the ranking, pair scans and audit (the only ones on processors without
  // AVX2) find the same split as the AVX2 forms where the processor has them.
  use_baseline_scan_kernels(true);
  ObliqueNodeArrays baseline_arrays;
  const SplitCandidate baseline = run(1, true, baseline_arrays);
  use_baseline_scan_kernels(false);
  expect_same_oblique(one, baseline);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ObliqueSpread,
    ::testing::Values(SpreadCase{"pair_tasks", 3000, false, false},
                      SpreadCase{"row_chunks", 45000, false, true},
                      SpreadCase{"audit_chunks", 90000, false, false},
                      SpreadCase{"in_order_chunks", 90000, true, true},
                      SpreadCase{"pair_tasks_shared_hessian", 3000, false, false, true, true},
                      SpreadCase{"no_missing", 3000, false, true, false, false},
                      SpreadCase{"row_chunks_no_missing_shared", 45000, false, false, false, true},
                      SpreadCase{"in_order_no_missing", 90000, true, false, false, false}),
    [](const auto& param_info) { return param_info.param.name; });

// The pessimism of an oblique split, restated: every gap between two of the node's rows is a
// possible cut, so the amount is sp ln(max(2, (rows - 1) x features)); a positive gain becomes
// gain x m / (m + pen) - c2 pen, with m the lighter side's hessian and c2 half the children's
// inverse hessians beyond the parent's. The audit then blends its two honest gains in. Two 4-bin
// columns keep every grid cell to one pair of codes, so routing the rows reproduces the scan's
// sums.
TEST(ObliqueSplit, PessimismCountsEveryGapBetweenRows) {
  std::mt19937_64 rng(5);
  const std::size_t n_rows = 400;
  TestColumn a = random_column(rng, n_rows, 4, 0.0);
  TestColumn b = random_column(rng, n_rows, 4, 0.0);
  std::normal_distribution<double> eps(0.0, 0.5);
  std::vector<double> grad(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    grad[r] = (a.codes[r] + 2 * b.codes[r] > 4 ? 1.0 : -1.0) + eps(rng);
  }
  Node n = finish({a, b}, grad);
  const double sp = 3.0, lambda = 1.0;
  n.binned.split_pessimism = sp;
  const SplitCandidate c = search(n);
  ASSERT_TRUE(c.is_oblique);
  ASSERT_GT(c.gain, 0.0);
  double GL = 0.0, HL = 0.0;
  for (const uint32_t r : n.rows) {
    if (!candidate_goes_left(c, n.binned, r)) continue;
    GL += n.grad[r];
    HL += n.hess[r];
  }
  const double GR = n.G - GL, HR = n.H - HL;
  const double pen = sp * std::log((n_rows - 1) * 2.0);
  const double raw = 0.5 * (GL * GL / (HL + lambda) + GR * GR / (HR + lambda) -
                            n.G * n.G / (n.H + lambda));
  ASSERT_GT(raw, 0.0);
  const double light = std::min(HL, HR);
  const double c2 = 0.5 * (1.0 / (HL + lambda) + 1.0 / (HR + lambda) - 1.0 / (n.H + lambda));
  ASSERT_GT(c2 * pen, 1e-6 * raw);
  const double shrunk = raw * light / (light + pen) - c2 * pen;
  const uint64_t f1 = c.oblique_features[0], f2 = c.oblique_features[1];
  const uint64_t seed = (f1 * 0x9e3779b97f4a7c15ULL) ^ (n_rows * 0x94d049bb133111ebULL) ^
                        (f2 * 0xbf58476d1ce4e5b9ULL);
  const auto audit = split_audit(n.binned, n.grad, n.hess, n.rows, n.G, n.H, c, lambda, 0.0, 1.0,
                                 seed);
  ASSERT_TRUE(audit.has_value());
  EXPECT_NEAR(c.gain, 0.55 * (audit->first + audit->second) + 0.45 * shrunk, 1e-9 * c.gain);
}

// The ranking to the last bit. Two 100-bin columns give every row a bin of its own, the second
// in a shuffled order, so both columns sum the same bin terms H_b (parent - ratio_b)^2 in different
// orders and their scores differ only by rounding. With the square formed before H_b multiplies
// it, the case's column ranks first, and the better-ranked column is the split's first feature;
// with H_b d formed first, these cases would rank the other way. Gradients and hessians are
// multiples of 1/1024, so every sum over rows is exact.
class ObliqueRankingBits : public ::testing::TestWithParam<std::pair<uint64_t, std::size_t>> {};
TEST_P(ObliqueRankingBits, SquareBeforeWeight) {
  const auto [seed, first] = GetParam();
  const std::size_t n = 100;
  uint64_t state = seed;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::vector<uint16_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = static_cast<uint16_t>(i);
  for (std::size_t i = n - 1; i > 0; --i) std::swap(perm[i], perm[next() % (i + 1)]);
  TestColumn x, y;
  x.n_bins = y.n_bins = n;
  std::vector<double> grad(n);
  std::vector<double> hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    x.codes.push_back(static_cast<uint16_t>(r));
    y.codes.push_back(perm[r]);
    const double noise = static_cast<double>(next() % 1024) / 1024.0 - 0.5;
    grad[r] = (r + perm[r] > n - 1 ? 1.0 : -1.0) + noise;
    hess[r] = 0.5 + static_cast<double>(next() % 128) / 64.0;
  }
  Node node = finish({x, y}, grad);
  node.hess = hess;
  std::tie(node.G, node.H) = sum_grad_hess(node.grad, node.hess, node.rows);
  const SplitCandidate c = search(node);
  ASSERT_TRUE(c.is_oblique);
  ASSERT_GT(c.gain, 0.0);
  EXPECT_EQ(c.oblique_features[0], static_cast<int>(first));
}
INSTANTIATE_TEST_SUITE_P(Cases, ObliqueRankingBits,
                         ::testing::Values(std::pair<uint64_t, std::size_t>{1, 0},
                                           std::pair<uint64_t, std::size_t>{7, 1},
                                           std::pair<uint64_t, std::size_t>{204, 0},
                                           std::pair<uint64_t, std::size_t>{315, 1}));

}  // namespace
}  // namespace varnolt
