// Routing of binned rows by split candidates of every kind.
#include "split/split_candidate.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnolt
