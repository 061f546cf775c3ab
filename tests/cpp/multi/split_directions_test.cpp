// split_directions_test.cpp: the direction list of the categorical orderings.
#include "multi/split_directions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace varnolt {
namespace {

// The two roots normalise the contrasts: a pair contrast (1, -1) has norm sqrt(2), and a
// three-class one-vs-rest contrast (1, -0.5, -0.5) has squared norm 1 + 0.25 + 0.25 = 1.5.
const double r2 = std::sqrt(2.0);
const double r15 = std::sqrt(1.5);

// Sizes are asserted before any element is read, so a length mismatch stops the check instead of
// indexing past the end; the streamed index names the failing direction.
void expect_list(const DirectionList& got, const DirectionList& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << i;
    for (std::size_t k = 0; k < got[i].size(); ++k) EXPECT_NEAR(got[i][k], want[i][k], 1e-12) << i;
  }
}

// Expected order: the seed, the normalised -G, one contrast per class, then pair contrasts over
// classes sorted by |G| (0.3, 0.2, 0.1 gives 0, 2, 1), the leading class taking the positive
// entry.
TEST(SplitDirections, ThreeClassesGiveSevenDirectionsInOrder) {
  const std::vector<double> seed = {1 / r2, 0, -1 / r2};
  const std::vector<double> G = {0.3, -0.1, -0.2};
  // G sums to zero, so centring leaves -G unchanged; its norm is sqrt(0.14).
  const double ng = std::sqrt(0.09 + 0.01 + 0.04);  // -G is already centred
  expect_list(split_directions(seed, G),
              {seed,
               {-0.3 / ng, 0.1 / ng, 0.2 / ng},
               {1 / r15, -0.5 / r15, -0.5 / r15},
               {-0.5 / r15, 1 / r15, -0.5 / r15},
               {-0.5 / r15, -0.5 / r15, 1 / r15},
               // Sorted classes 0, 2, 1: e0 - e2 equals the seed and is dropped.
               {1 / r2, -1 / r2, 0},
               {0, -1 / r2, 1 / r2}});
}

// A zero seed and a zero G add nothing, leaving 4 class contrasts and C(4, 2) = 6 pairs, so index
// 4 is pair (0, 1) and index 9 is pair (2, 3).
TEST(SplitDirections, ZeroInputsLeaveTheContrastsInClassOrder) {
  const DirectionList got =
      split_directions(std::vector<double>(4, 0.0), std::vector<double>(4, 0.0));
  ASSERT_EQ(got.size(), 4u + 6u);
  // Ties keep ascending class order: the pairs run (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
  EXPECT_NEAR(got[4][0], 1 / r2, 1e-12);
  EXPECT_NEAR(got[4][1], -1 / r2, 1e-12);
  EXPECT_NEAR(got[9][2], 1 / r2, 1e-12);
  EXPECT_NEAR(got[9][3], -1 / r2, 1e-12);
}

struct CountCase {
  const char* name;
  std::size_t K;
  std::size_t expected;
};

class DirectionCount : public ::testing::TestWithParam<CountCase> {};

// Expected count is seed plus -G plus K class contrasts plus pairs: C(K, 2) pairs up to K = 8, and
// C(5, 2) = 10 from K = 9 on.
TEST_P(DirectionCount, PairsOfAllClassesUpToEightThenOfTheLeadingFive) {
  const std::size_t K = GetParam().K;
  std::vector<double> seed(K, 0.0), G(K);
  for (std::size_t k = 0; k < K; ++k) G[k] = 0.1 * static_cast<double>(k * k + 1);
  // G[k] = 0.1 (k^2 + 1) grows with k, so the classes have distinct |G| and -G is not a contrast
  // either.
  seed[0] = 1.0;  // a vector no contrast repeats
  seed[1] = 0.3;
  EXPECT_EQ(split_directions(seed, G).size(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectionCount,
    ::testing::Values(CountCase{"k2", 2, 2},  // every vector is +-(1, -1) / sqrt(2),
                      CountCase{"k8", 8, 2 + 8 + 28}, CountCase{"k9", 9, 2 + 9 + 10},
                      CountCase{"k12", 12, 2 + 12 + 10}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With an empty seed the list starts at -G, so the nine class contrasts fill indices 1 to 9 and
// the first pair sits at 1 + 9; |G| of 5 and 4 makes classes 8 and 3 the leading pair.
TEST(SplitDirections, PairUsesTheClassesOfLargestGradient) {
  // K = 9: class 8 has the largest |G| and takes +1 in every pair it leads.
  std::vector<double> G(9, 0.01);
  G[8] = -5.0;
  G[3] = 4.0;
  const DirectionList got = split_directions({}, G);
  ASSERT_LE(got.size(), 21u);
  const std::vector<double>& first_pair = got[1 + 9];
  EXPECT_NEAR(first_pair[8], 1 / r2, 1e-12);
  EXPECT_NEAR(first_pair[3], -1 / r2, 1e-12);
}

// With G zero there is no -G entry, so index 1 holds class 1's contrast, whose own entry is 1 /
// sqrt(1.5).
TEST(SplitDirections, ASeedEqualToAContrastRemovesItButNotItsOpposite) {
  std::vector<double> seed = {1.0, -0.5, -0.5};
  for (double& v : seed) v /= r15;
  const DirectionList got = split_directions(seed, std::vector<double>(3, 0.0));
  // seed, then contrasts of classes 1 and 2 (class 0's repeats the seed), then 3 pairs.
  ASSERT_EQ(got.size(), 1u + 2u + 3u);
  EXPECT_NEAR(got[1][1], 1 / r15, 1e-12);

  // The opposite is kept because sign separates directions, while the vector off by 1e-10 counts
  // as a repeat of the seed.
  DirectionList list;
  push_direction(list, seed);
  std::vector<double> opposite = seed;
  for (double& v : opposite) v = -v;
  push_direction(list, opposite);
  push_direction(list, {seed[0] + 1e-10, seed[1], seed[2]});  // a near-duplicate
  EXPECT_EQ(list.size(), 2u);
}

// One class or none gives no directions, and push_direction rejects empty, constant and non-finite
// vectors alike.
TEST(SplitDirections, DegenerateInputsGiveNothing) {
  EXPECT_TRUE(split_directions(std::vector<double>{1.0}, std::vector<double>{2.0}).empty());
  EXPECT_TRUE(split_directions({}, {}).empty());
  DirectionList list;
  push_direction(list, {});
  push_direction(list, {2.0, 2.0, 2.0});  // zero after centring
  push_direction(list, {std::numeric_limits<double>::infinity(), 0.0});
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace varnolt
