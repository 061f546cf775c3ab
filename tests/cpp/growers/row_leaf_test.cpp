// row_leaf_test.cpp: the leaf each grower records for the rows it grew on, against routing the
// finished tree, for every grower and row sample (subsample, bootstrap repeats, held-out rows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grow/depthwise.hpp"
#include "grow/honest.hpp"
#include "grow/oblivious.hpp"
#include "growers/grower_fixture.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

using testing_grow::Column;
using testing_grow::M;
using testing_grow::make_binned;

// Binned features plus one gradient and one hessian per data row, all indexed by row number; every
// grower call below reads all three.
struct Data {
  BinnedData binned;
  std::vector<double> grad;
  std::vector<double> hess;
};

// Three numeric features (one with missing codes) and one categorical feature, with a signal in
// each so that trees split on all kinds.
Data mixed_data(std::size_t n) {
  // A fixed seed gives every case with the same row count the same data, so a failing row
  // reproduces.
  Rng rng(11);
  std::vector<Column> cols(4);
  for (std::size_t f = 0; f < 3; ++f) cols[f] = Column{{}, 32, false};
  cols[3] = Column{{}, 9, true};
  Data d;
  for (std::size_t r = 0; r < n; ++r) {
    double y = 0.0;
    for (std::size_t f = 0; f < 3; ++f) {
      uint16_t code = static_cast<uint16_t>(rng.gen_range(0, 32));
      // When the second draw is 0, feature 1 gets the missing code M, so the grower has to route
      // missing values as well.
      if (f == 1 && rng.gen_range(0, 10) == 0) code = M;
      cols[f].codes.push_back(code);
      // The threshold rises and the weight grows with the feature: 8 with weight 1, 13 with weight
      // 2, 18 with weight 3. For example, code 20 on feature 2 adds +3 and code 10 on feature 1
      // adds -2. Missing codes add nothing.
      if (code != M) y += (code > 8 + 5 * f ? 1.0 : -1.0) * static_cast<double>(f + 1);
    }
    const uint16_t cat = static_cast<uint16_t>(rng.gen_range(0, 8));
    cols[3].codes.push_back(cat);
    // Categories 0, 3 and 6 add 2.0 and the rest add -0.5. This signal does not rise with the
    // code, so a categorical split pays.
    y += (cat % 3 == 0 ? 2.0 : -0.5);
    d.grad.push_back(y + 0.4 * (rng.gen_float() - 0.5));
    // The hessian is 0.5 plus the draw, which keeps it away from zero.
    d.hess.push_back(0.5 + rng.gen_float());
  }
  d.binned = make_binned(cols);
  return d;
}

// The order must match growers[] in case_name, which is indexed by the enum value.
enum class Grower { kDepthwise, kDepthwiseExtraTrees, kHonest, kHonestHandOver, kOblivious };
// The order must match samples[] in case_name.
enum class Sample { kAll, kSubsample, kBootstrap };

struct RowLeafCase {
  Grower grower;
  Sample sample;
  // From 65,536 on (several threads) the rows go through bins by row range, written in parallel;
  // with many leaves beside the rows (a deep tree) they are written leaf by leaf in parallel.
  std::size_t rows = 3000;
  // Only the depth-wise cases read this; the honest and oblivious cases fix their own max_depth.
  std::size_t depth = 5;
};

// For example, {kDepthwise, kAll, 70000, 12} gives "DepthwiseAll70000Depth12", and {kHonest,
// kBootstrap} gives "HonestBootstrap3000", because depth 5 adds no suffix.
std::string case_name(const ::testing::TestParamInfo<RowLeafCase>& info) {
  static const char* const growers[] = {"Depthwise", "ExtraTrees", "Honest", "HonestHandOver",
                                        "Oblivious"};
  static const char* const samples[] = {"All", "Subsample", "Bootstrap"};
  return std::string(growers[static_cast<int>(info.param.grower)]) +
         samples[static_cast<int>(info.param.sample)] + std::to_string(info.param.rows) +
         (info.param.depth == 5 ? "" : "Depth" + std::to_string(info.param.depth));
}

class GrowerRowLeaf : public ::testing::TestWithParam<RowLeafCase> {};

TEST_P(GrowerRowLeaf, RecordedLeavesAreTheRoutedOnesAndOnlyForGrownRows) {
  const RowLeafCase c = GetParam();
  const std::size_t kRows = c.rows;
  const Data d = mixed_data(kRows);
  Rng rng(5);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < kRows; ++r) {
    // Subsample keeps the rows whose number is not a multiple of 3: 2000 of 3000.
    if (c.sample == Sample::kAll || (c.sample == Sample::kSubsample && r % 3 != 0)) {
      rows.push_back(r);
    }
  }
  // The bootstrap draws kRows row numbers with replacement. A row may repeat or never appear, and
  // a row never drawn must come back as -1.
  if (c.sample == Sample::kBootstrap) {
    for (std::size_t i = 0; i < kRows; ++i) {
      rows.push_back(static_cast<uint32_t>(rng.gen_range(0, kRows)));
    }
  }
  // Honest trees grow on every other listed row and hold the rest out for estimation.
  std::vector<uint32_t> grown, held_out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Odd positions are held out. A row listed at both an even and an odd position still counts as
    // grown, because is_grown is filled from grown alone.
    const bool honest = c.grower == Grower::kHonest || c.grower == Grower::kHonestHandOver;
    (honest && i % 2 == 1 ? held_out : grown).push_back(rows[i]);
  }
  const std::vector<bool> mask(4, true);
  // Any previous content is replaced.
  std::vector<int32_t> row_leaf(17, 3);
  DecisionTree t;
  // A four-thread pool lets the parallel row-to-leaf writes run; they only apply to cases large
  // enough, as described on RowLeafCase.
  with_pool(4, [&] {
    switch (c.grower) {
      case Grower::kDepthwise:
      case Grower::kDepthwiseExtraTrees: {
        DepthwiseSettings s;
        s.max_depth = c.depth;
        // The fixed seed keeps the extra-trees random thresholds the same on every run.
        s.extra_trees = c.grower == Grower::kDepthwiseExtraTrees;
        s.seed = 9;
        grow_tree_depthwise(t, d.binned, d.grad, d.hess, grown, mask, s, &row_leaf);
        break;
      }
      case Grower::kHonest:
      case Grower::kHonestHandOver: {
        HonestSettings s;
        s.max_depth = 5;
        s.complement_debias_mode = c.grower == Grower::kHonest ? 1 : 0;
        grow_tree_honest(t, d.binned, d.grad, d.hess, grown, held_out, mask, s, &row_leaf);
        break;
      }
      case Grower::kOblivious: {
        ObliviousSettings s;
        s.max_depth = 4;
        grow_tree_oblivious(t, d.binned, d.grad, d.hess, grown, mask, s, &row_leaf);
        break;
      }
    }
  });
  // More than seven split entries rules out a trivial tree that would pass by sending every row to
  // one leaf.
  ASSERT_GT(t.split_features.size(), 7u);  // a real tree, several levels deep
  // There is one entry per data row, not per listed row, so the 17 placeholder entries must have
  // been resized.
  ASSERT_EQ(row_leaf.size(), kRows);
  std::vector<bool> is_grown(kRows, false);
  for (const uint32_t r : grown) is_grown[r] = true;
  for (uint32_t r = 0; r < kRows; ++r) {
    // Each grown row must hold the leaf that routing the finished tree gives it. Rows never grown
    // on hold -1, for example rows 0, 3 and 6 under Subsample.
    const int32_t want = is_grown[r] ? static_cast<int32_t>(leaf_index(t, d.binned, r)) : -1;
    ASSERT_EQ(row_leaf[r], want) << "row " << r;
  }
}

// The last four cases reach 70,000 rows or more, past the 65,536 threshold. The depth-12 case adds
// many leaves beside the rows.
INSTANTIATE_TEST_SUITE_P(
    GrowersAndSamples, GrowerRowLeaf,
    ::testing::Values(RowLeafCase{Grower::kDepthwise, Sample::kAll},
                      RowLeafCase{Grower::kDepthwise, Sample::kSubsample},
                      RowLeafCase{Grower::kDepthwise, Sample::kBootstrap},
                      RowLeafCase{Grower::kDepthwiseExtraTrees, Sample::kSubsample},
                      RowLeafCase{Grower::kHonest, Sample::kAll},
                      RowLeafCase{Grower::kHonest, Sample::kBootstrap},
                      RowLeafCase{Grower::kHonestHandOver, Sample::kSubsample},
                      RowLeafCase{Grower::kOblivious, Sample::kAll},
                      RowLeafCase{Grower::kOblivious, Sample::kBootstrap},
                      RowLeafCase{Grower::kDepthwise, Sample::kBootstrap, 70000},
                      RowLeafCase{Grower::kDepthwise, Sample::kSubsample, 200000},
                      RowLeafCase{Grower::kDepthwise, Sample::kAll, 70000, 12},
                      RowLeafCase{Grower::kHonest, Sample::kAll, 140000}),
    case_name);

// With an empty row list the grower still fills row_leaf: one entry per data row, 40 here, and
// every one of them -1.
TEST(GrowerRowLeaf, NoRowsLeaveOnlyUnrecordedEntries) {
  const Data d = mixed_data(40);
  std::vector<int32_t> row_leaf;
  DecisionTree t;
  grow_tree_depthwise(t, d.binned, d.grad, d.hess, {}, std::vector<bool>(4, true),
                      DepthwiseSettings{}, &row_leaf);
  EXPECT_EQ(row_leaf, std::vector<int32_t>(40, -1));
}

}  // namespace
}  // namespace varnolt
