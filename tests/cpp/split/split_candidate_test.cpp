// Routing of binned rows by split candidates of every kind.
#include "split/split_candidate.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/failure.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;

// Row r of the matrix: codes (a, b) of columns 0 and 1.
const BinnedData& matrix() {
  static const BinnedData b = make_binned({{{0, 3, kMissingCode, 70, 2, 1, 1}, 100, false},
                                           {{1, kMissingCode, 0, 1, 9, 1, 0}, 100, false}},
                                          false);
  return b;
}

TEST(CandidateGoesLeft, Numeric) {
  SplitCandidate c = no_split_candidate(0);
  c.split_bin = 3;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 1));   // code equal to split_bin
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 3));  // 70
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 2));   // missing follows the flag
  c.missing_goes_left = false;
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 2));
  EXPECT_THROW(candidate_goes_left(c, matrix(), 7), InternalFailure);
}

TEST(CandidateGoesLeft, CategoricalMask) {
  SplitCandidate c = no_split_candidate(0);
  c.is_cat = true;
  c.cat_left_mask = {(1u << 3) | (1u << 2)};
  c.missing_goes_left = true;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 1));
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 0));
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 3));  // 70 lies beyond the one-word mask
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 2));
  c.cat_left_mask = {0, uint64_t{1} << 6};
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 3));
}

TEST(CandidateGoesLeft, CategoricalPair) {
  SplitCandidate c = no_split_candidate(0);
  c.is_cat_pair = true;
  c.cat_pair_feat2 = 1;
  c.k_buckets = 2;
  c.bucket_map_a = {0, 1, 1, 0};  // bins 0..3 of column 0
  c.bucket_map_b = {1, 0};        // bins 0..1 of column 1
  c.cell_mask = 0b0001;           // only cell 0 = (bucket 0, bucket 0) goes left
  c.missing_goes_left = false;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 0));   // (0, 1) -> buckets (0, 0): cell 0
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 5));  // (1, 1) -> cell 2
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 1));  // second code missing
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 4));  // 9 lies past the second map
  c.missing_goes_left = true;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 1));
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 4));
  c.k_buckets = 0;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 5));
  c.k_buckets = 64;  // row 5: cell 1 * 64 + 0 = 64 follows the missing rule
  c.cell_mask = ~uint64_t{0};
  c.missing_goes_left = false;
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 5));
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 0));  // cell 0 still in range
}

TEST(CandidateGoesLeft, Oblique) {
  SplitCandidate c = no_split_candidate(0);
  c.is_oblique = true;
  c.oblique_features[0] = 0;
  c.oblique_weights[0] = 0.5f;
  c.oblique_threshold = 1.5f;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 1));   // 3 * 0.5 == 1.5: equal goes left
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 3));  // 35
  c.oblique_features[1] = 1;
  c.oblique_weights[1] = 1.0f;
  c.missing_goes_left = false;
  EXPECT_FALSE(candidate_goes_left(c, matrix(), 1));  // second code missing
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 0));   // 0 + 1 <= 1.5
  c.oblique_features[0] = -1;
  c.missing_goes_left = true;
  EXPECT_TRUE(candidate_goes_left(c, matrix(), 3));
}

// The router answers as candidate_goes_left for every row, kind and degenerate setting it
// resolves at construction (missing codes, masks shorter than the codes, a one-feature oblique, a
// feature past the matrix that only the slow path may meet).
struct RouterCase {
  const char* name;
  SplitCandidate (*make)();
};

SplitCandidate numeric_case() {
  SplitCandidate c = no_split_candidate(1);
  c.split_bin = 40;
  c.missing_goes_left = false;
  return c;
}
SplitCandidate categorical_case() {
  SplitCandidate c = no_split_candidate(0);
  c.is_cat = true;
  c.cat_left_mask = {0x5555555555555555ULL};  // codes from 64 on lie past the mask
  return c;
}
SplitCandidate oblique_case() {
  SplitCandidate c = no_split_candidate(0);
  c.is_oblique = true;
  c.oblique_features[0] = 0;
  c.oblique_features[1] = 1;
  c.oblique_weights[0] = 0.37f;
  c.oblique_weights[1] = -0.81f;
  c.oblique_threshold = -3.25f;
  c.missing_goes_left = false;
  return c;
}
SplitCandidate oblique_one_feature_case() {
  SplitCandidate c = oblique_case();
  c.oblique_features[1] = -1;
  c.missing_goes_left = true;
  return c;
}
SplitCandidate oblique_without_features_case() {
  SplitCandidate c = oblique_case();
  c.oblique_features[0] = -1;
  return c;
}
SplitCandidate oblique_second_past_matrix_case() {
  SplitCandidate c = oblique_case();
  c.oblique_features[1] = 9;  // only reached when the first code is present
  return c;
}
SplitCandidate pair_case() {
  SplitCandidate c = no_split_candidate(0);
  c.is_cat_pair = true;
  c.cat_pair_feat2 = 1;
  c.k_buckets = 4;
  c.bucket_map_a.assign(100, 0);
  c.bucket_map_b.assign(60, 0);
  for (std::size_t i = 0; i < c.bucket_map_a.size(); ++i) c.bucket_map_a[i] = i % 4;
  for (std::size_t i = 0; i < c.bucket_map_b.size(); ++i) c.bucket_map_b[i] = (i / 3) % 4;
  c.cell_mask = 0x9A5F;
  return c;
}

class Router : public ::testing::TestWithParam<RouterCase> {};

TEST_P(Router, AnswersAsCandidateGoesLeft) {
  std::mt19937_64 rng(5);
  const std::size_t n = 3000;
  const BinnedData b = make_binned({testing::random_column(rng, n, 100, 0.1),
                                    testing::random_column(rng, n, 80, 0.05)},
                                   false);
  const SplitCandidate c = GetParam().make();
  const CandidateRouter route(c, b);
  for (std::size_t r = 0; r < n; ++r) {
    bool expected = false;
    bool threw = false;
    try {
      expected = candidate_goes_left(c, b, r);
    } catch (const InternalFailure&) {
      threw = true;
    }
    if (threw) {
      EXPECT_THROW(route.goes_left(r), InternalFailure) << r;
    } else {
      ASSERT_EQ(route.goes_left(r), expected) << r;
    }
  }
  EXPECT_THROW(route.goes_left(n), InternalFailure);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Router,
    ::testing::Values(RouterCase{"numeric", numeric_case},
                      RouterCase{"categorical", categorical_case},
                      RouterCase{"oblique", oblique_case},
                      RouterCase{"oblique_one_feature", oblique_one_feature_case},
                      RouterCase{"oblique_without_features", oblique_without_features_case},
                      RouterCase{"oblique_second_past_matrix", oblique_second_past_matrix_case},
                      RouterCase{"categorical_pair", pair_case}),
    [](const ::testing::TestParamInfo<RouterCase>& p) { return p.param.name; });

}  // namespace
}  // namespace varnolt
