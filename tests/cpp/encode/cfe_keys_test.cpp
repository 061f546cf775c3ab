// cfe_keys_test.cpp: tuple keys (worked values, rounding, saturation, missing), grouping by first
// appearance, the tuple score and the per-row evidence arithmetic.
#include "encode/cfe_keys.hpp"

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

// Key of a one-cell row: the column list holds only 0, so cfe_row_key reads v itself as the whole
// tuple.
int64_t key1(double v) {
  const uint64_t col[] = {0};
  return cfe_row_key(&v, col);
}

// Pins exact keys of one- and two-column tuples, so any change to the key hashing fails here
// first.
TEST(CfeRowKey, PinnedValuesOfOneAndTwoColumns) {
  EXPECT_EQ(key1(3.0), 0x0C749E933A855676);
  EXPECT_EQ(key1(-4.0), 0x11400CE28EA24792);
  const double row[] = {3.0, 7.0};
  const uint64_t ab[] = {0, 1};
  const uint64_t ba[] = {1, 0};
  EXPECT_EQ(cfe_row_key(row, ab), 0x475AC86099D03366);
  // Swapping the columns of a pair changes its key.
  EXPECT_EQ(cfe_row_key(row, ba), 0x59599454B688C97C);
  // An empty column list yields kEmptyTupleKey whatever the row holds; the next check pins that
  // constant itself.
  EXPECT_EQ(cfe_row_key(row, {}), kEmptyTupleKey);
  EXPECT_EQ(kEmptyTupleKey, 0x28BE60DB);
}

// A pair of values expected to land on the same key after rounding or saturation.
struct SameKey {
  double a, b;
};
class CfeKeysShared : public ::testing::TestWithParam<SameKey> {};
TEST_P(CfeKeysShared, ValuesShareAKey) {
  EXPECT_EQ(key1(GetParam().a), key1(GetParam().b));
  // The shared key is neither the missing key nor negative.
  EXPECT_NE(key1(GetParam().a), kMissingTupleKey);
  EXPECT_GE(key1(GetParam().a), 0);
}
// Halves round away from zero (2.5 to 3, -2.5 to -3, 3.5 to 4), both zeros and ±0.4 meet at 0, and
// magnitudes past the int64 range (1e19 is above about 9.22e18) saturate, so 1e300 and 1e19 share
// a key, as do their negatives.
INSTANTIATE_TEST_SUITE_P(RoundingAndSaturation, CfeKeysShared,
                         ::testing::Values(SameKey{3.4, 3.0}, SameKey{2.6, 3.0}, SameKey{3.5, 4.0},
                                           SameKey{-3.5, -4.0}, SameKey{2.5, 3.0},
                                           SameKey{-2.5, -3.0}, SameKey{0.0, -0.0},
                                           SameKey{0.4, -0.4}, SameKey{1e300, 1e19},
                                           SameKey{-1e300, -1e19}));

// 2.4 and 2.6 round to 2 and 3, and 1e19 and -1e19 saturate at opposite ends, so neither pair
// collides.
TEST(CfeRowKey, DifferentRoundedValuesDiffer) {
  EXPECT_NE(key1(3.0), key1(4.0));
  EXPECT_NE(key1(2.4), key1(2.6));
  EXPECT_NE(key1(1e19), key1(-1e19));
}

class CfeKeysMissing : public ::testing::TestWithParam<double> {};
// A NaN or infinity in either slot makes the whole tuple missing, not just its own cell.
TEST_P(CfeKeysMissing, NonFiniteInAnyColumnIsMissing) {
  const double bad = GetParam();
  const double first[] = {bad, 1.0};
  const double second[] = {1.0, bad};
  const uint64_t pair[] = {0, 1};
  EXPECT_EQ(cfe_row_key(first, pair), kMissingTupleKey);
  EXPECT_EQ(cfe_row_key(second, pair), kMissingTupleKey);
}
INSTANTIATE_TEST_SUITE_P(NaNAndInfinities, CfeKeysMissing, ::testing::Values(kNaN, kInf, -kInf));

TEST(CfeTupleKeys, ReadsEachRowAtItsColumn) {
  // Three rows of two columns, row-major: column 1 holds 9, 9 and NaN, so the keys are two equal
  // keys and then the missing key.
  const std::vector<double> x = {1.0, 9.0, 2.0, 9.0, 1.0, kNaN};
  const uint64_t col1[] = {1};
  const std::vector<int64_t> keys = cfe_tuple_keys(x, 3, 2, col1);
  EXPECT_EQ(keys, (std::vector<int64_t>{key1(9.0), key1(9.0), kMissingTupleKey}));
}

TEST(CfeTupleKeys, ColumnAtOrBeyondTheWidthIsABrokenInvariant) {
  // Row r's cell r * n_cols + 2 would still lie inside the matrix for every row but the last.
  const std::vector<double> x(6, 1.0);
  const uint64_t col[] = {2};
  // The column is checked against the width before any cell is read, and the call throws
  // InternalFailure.
  EXPECT_THROW(cfe_tuple_keys(x, 3, 2, col), InternalFailure);
}

// Groups are numbered by first appearance (50 is group 0, 7 is group 1); the missing row joins
// none, so its targets 100 and 200 reach no sum.
TEST(GroupKeys, NumbersGroupsByFirstAppearanceAndSkipsMissing) {
  const std::vector<int64_t> keys = {50, 7, kMissingTupleKey, 50, 7, 50};
  // Six rows of K = 2 targets, row-major; the sums are laid out group by group, K entries each.
  const std::vector<double> t = {1, 10, 2, 20, 100, 200, 1000, 2000, 3, 4, 5, 6};  // K = 2
  const KeyGroups g = group_keys(keys, t, 2);
  EXPECT_EQ(g.keys, (std::vector<int64_t>{50, 7}));
  EXPECT_EQ(g.counts, (std::vector<double>{3, 2}));
  EXPECT_EQ(g.sums, (std::vector<double>{1 + 1000 + 5, 10 + 2000 + 6, 2 + 3, 20 + 4}));
  // Row 2 carries the missing key and maps to kNoGroup; row 4 carries key 7 and maps to group 1.
  EXPECT_EQ(g.of_row[2], kNoGroup);
  EXPECT_EQ(g.of_row[4], 1u);
}

TEST(ScoreCfeTuple, WorkedScoreOfTwoGroups) {
  // Prior 0.5, m = 20, two groups of 10 rows with sums 10 and 0.
  std::vector<int64_t> keys(20);
  std::vector<double> t(20);
  for (int r = 0; r < 20; ++r) {
    keys[r] = r < 10 ? 1 : 2;
    t[r] = r < 10 ? 1.0 : 0.0;
  }
  const double prior[] = {0.5};
  // After smoothing with m = 20 the group means are (10 + 10)/30 = 2/3 and 10/30 = 1/3, each 1/6
  // from the prior; the expected total s adds 25/30 for each group before the division by (ln 2 +
  // 1)^0.539.
  const double s = 25.0 / 30.0 + 25.0 / 30.0;
  EXPECT_DOUBLE_EQ(score_cfe_tuple(keys, t, 1, prior, 20.0),
                   s / std::pow(std::log(2.0) + 1.0, 0.539));
}

// A single distinct key, or only missing keys, leaves no split to score, and the result is exactly
// 0.
TEST(ScoreCfeTuple, OneKeyOrAllMissingScoresZero) {
  const double prior[] = {0.5};
  const std::vector<double> t = {1, 0, 1};
  EXPECT_EQ(score_cfe_tuple(std::vector<int64_t>{4, 4, 4}, t, 1, prior, 20.0), 0.0);
  EXPECT_EQ(score_cfe_tuple(std::vector<int64_t>(3, kMissingTupleKey), t, 1, prior, 20.0), 0.0);
}

// One worked call: the tuple order, the rule's prior and m, the row's weight w and target sum s,
// then the expected evidence, dual evidence and returned count.
struct EvidenceCase {
  const char* name;
  bool regression_like;
  std::size_t order;
  double prior, w, s, m;
  double evidence, dual, count;
};
class CfeEvidence : public ::testing::TestWithParam<EvidenceCase> {};
TEST_P(CfeEvidence, MatchesWorkedArithmetic) {
  const EvidenceCase& c = GetParam();
  const double prior[] = {c.prior};
  const EvidenceRule rule{prior, c.m, c.regression_like};
  double ev = 0.0, dual = 0.0;
  // The count comes back as the result, while evidence and dual go through the out-pointers; s is
  // passed as a one-element target array.
  const double count = cfe_row_evidence(rule, c.order, c.w, &c.s, &ev, &dual);
  EXPECT_NEAR(ev, c.evidence, 1e-12);
  EXPECT_NEAR(dual, c.dual, 1e-12);
  EXPECT_NEAR(count, c.count, 1e-12);
}
// Pure groups (S = W = 1000, p = 0.5): the logit difference ln 101 is cut at the order's limit;
// the dual-prior difference ln 7.25 stays below every limit.
const double kDual = std::log(1160.0 / 160.0) * 1000 / 1320;
// In every case the count is ln(1 + W). Binary: Y = (8 + 10)/30 = 0.6 gives the logit difference
// ln 1.5, weighted by W/(W + 26.4) = 10/36.4; the dual Y = (8 + 160)/330 gives ln(28/27) times
// 10/330. Regression uses the plain difference, (12 + 40)/24 − 2 = 1/6, times 4/30.4. In the limit
// rows the cut is 3.605 for order 1, 2.699 for order 2 and 2.02 for orders 3 and 4.
INSTANTIATE_TEST_SUITE_P(
    Worked, CfeEvidence,
    ::testing::Values(EvidenceCase{"binary", false, 1, 0.5, 10, 8, 20, std::log(1.5) * 10 / 36.4,
                                   std::log(28.0 / 27.0) * 10 / 330, std::log(11.0)},
                      EvidenceCase{"regression", true, 1, 2.0, 4, 12, 20, (1.0 / 6.0) * 4 / 30.4,
                                   ((320.0 * 2 + 12) / 324 - 2) * 4 / 324, std::log(5.0)},
                      // A group seen only in the row's own fold: W = 0 gives Y = p and no evidence.
                      EvidenceCase{"unseen", false, 2, 0.3, 0, 0, 20, 0.0, 0.0, 0.0},
                      EvidenceCase{"limit_single", false, 1, 0.5, 1000, 1000, 20,
                                   3.605 * 1000 / 1026.4, kDual, std::log(1001.0)},
                      EvidenceCase{"limit_pair", false, 2, 0.5, 1000, 1000, 20,
                                   2.699 * 1000 / 1026.4, kDual, std::log(1001.0)},
                      EvidenceCase{"limit_triple", false, 3, 0.5, 1000, 1000, 20,
                                   2.02 * 1000 / 1026.4, kDual, std::log(1001.0)},
                      EvidenceCase{"limit_quad", false, 4, 0.5, 1000, 1000, 20,
                                   2.02 * 1000 / 1026.4, kDual, std::log(1001.0)},
                      // Negative evidence is cut symmetrically.
                      EvidenceCase{"limit_negative", false, 1, 0.5, 1000, 0, 20,
                                   -3.605 * 1000 / 1026.4, -kDual, std::log(1001.0)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace varnolt
