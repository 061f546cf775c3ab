// Children's histograms from their parent's: the same bits as building the smaller child and
// subtracting it into a fresh histogram, whichever children are open, with the parent's storage
// reused for the derived child.
#include "grow/child_histograms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/pool.hpp"
#include "split/node_histogram.hpp"
#include "split/split_fixture.hpp"

namespace varnolt {
namespace {

using testing::make_binned;
using testing::random_column;
using testing::random_vector;

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Cells past a slot's bin count are never written by a build nor read by a search: only the
// slots' bins and missing sums are compared.
void expect_same_bits(const NodeHistogram& a, const NodeHistogram& b, const BinnedData& binned,
                      const std::vector<std::size_t>& features, const std::string& what) {
  for (std::size_t s = 0; s < features.size(); ++s) {
    for (std::size_t bin = 0; bin < feature_bin_count(binned, features[s]); ++bin) {
      const std::size_t i = s * a.stride + bin;
      ASSERT_EQ(bits(a.grad_sums[i]), bits(b.grad_sums[i]))
          << what << " grad, slot " << s << " bin " << bin << ": " << a.grad_sums[i] << " against "
          << b.grad_sums[i];
      ASSERT_EQ(bits(a.hess_sums[i]), bits(b.hess_sums[i]))
          << what << " hess, slot " << s << " bin " << bin << ": " << a.hess_sums[i] << " against "
          << b.hess_sums[i];
    }
    ASSERT_EQ(bits(a.missing_grad[s]), bits(b.missing_grad[s])) << what << " slot " << s;
    ASSERT_EQ(bits(a.missing_hess[s]), bits(b.missing_hess[s])) << what << " slot " << s;
  }
}

struct OpenCase {
  std::string name;
  double left_share;  // share of the node's rows that go left
  std::size_t node_rows;
  bool left_open, right_open;
};

class ChildHistogramsOpen : public ::testing::TestWithParam<OpenCase> {};

// wide: 55 more columns, so that the histogram has enough cells for the pool's ranges.
// by_slots: with both children open, the children come from SlotBuild and sibling_slots_in_place
// over uneven slot ranges in parallel tasks instead.
// by_groups: with both children open, children_by_slot_groups, keeping the children's histograms
// and not (then the smaller child lives in each thread's clean histogram), each twice with the
// sides swapped, as after() sees the slots.
void expect_children_as_built(const OpenCase& p, bool narrowed, bool wide = false,
                              bool by_slots = false, bool by_groups = false) {
  std::mt19937_64 rng(5);
  const std::size_t n = 1500, stride = 290;
  // Few rows against up to 280 bins: the built child leaves most cells at +0. Column 3 has more
  // bins than a named-bin mask holds; column 4 is categorical.
  std::vector<testing::TestColumn> cols = {
      random_column(rng, n, 37, 0.1), random_column(rng, n, 12, 0.0),
      random_column(rng, n, 30, 0.3), random_column(rng, n, 280, 0.05),
      random_column(rng, n, 9, 0.1, true)};
  std::vector<std::size_t> features = {2, 0, 4, 1, 3};
  if (wide) {
    for (std::size_t f = 5; f < 60; ++f) {
      cols.push_back(random_column(rng, n, 20 + f, 0.05));
      features.push_back(f);
    }
  }
  BinnedData b = make_binned(cols, false);
  if (narrowed) narrow_codes(b);
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  const auto hess = random_vector(rng, n, 0.0, 1.0);
  const std::size_t slots = features.size();
  std::vector<uint32_t> left, right;
  std::bernoulli_distribution go_left(p.left_share);
  for (uint32_t r = 0; r < p.node_rows; ++r) (go_left(rng) ? left : right).push_back(3 * r);

  NodeHistogram parent = testing::empty_histogram(slots, stride);
  std::vector<uint32_t> all(left);
  all.insert(all.end(), right.begin(), right.end());
  build_node_histograms(b, grad, hess, all, features, parent);
  const double specials[] = {-0.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e300, -1e-310};
  for (std::size_t i = 0; i < parent.grad_sums.size(); i += 7) {
    parent.grad_sums[i] = specials[i % 6];
    parent.hess_sums[(i + 3) % parent.hess_sums.size()] = specials[(i / 7) % 6];
  }
  parent.missing_grad[1] = -0.0;

  // The reference: the rule's child built into a fresh histogram, its sibling subtracted into
  // another one.
  const auto built = [&](const std::vector<uint32_t>& rows) {
    NodeHistogram h = testing::empty_histogram(slots, stride, 9.0);
    build_node_histograms(b, grad, hess, rows, features, h);
    return h;
  };
  const auto subtracted = [&](const NodeHistogram& child) {
    NodeHistogram h = testing::empty_histogram(slots, stride, 9.0);
    subtract_histograms(parent, child, h);
    return h;
  };
  std::optional<NodeHistogram> want_left, want_right;
  if (p.left_open && p.right_open) {
    const bool build_left = left.size() <= right.size();
    const NodeHistogram small = built(build_left ? left : right);
    (build_left ? want_left : want_right) = small;
    (build_left ? want_right : want_left) = subtracted(small);
  } else if (p.left_open) {
    want_left = right.size() < left.size() ? subtracted(built(right)) : built(left);
  } else if (p.right_open) {
    want_right = left.size() < right.size() ? subtracted(built(left)) : built(right);
  }

  if (by_groups) {
    ASSERT_TRUE(p.left_open && p.right_open);
    HistogramPool pool = new_histogram_pool(slots, stride);
    release_histogram(pool, testing::empty_histogram(slots, stride, -4.0));
    for (const bool keep : {true, false}) {
      for (const bool swapped : {false, true}) {
        const std::vector<uint32_t>& l = swapped ? right : left;
        const std::vector<uint32_t>& r = swapped ? left : right;
        const bool build_left = l.size() <= r.size();
        const NodeHistogram small = built(build_left ? l : r);
        const NodeHistogram sibling = subtracted(small);
        NodeHistogram seen_l = testing::empty_histogram(slots, stride, 7.0);
        NodeHistogram seen_r = testing::empty_histogram(slots, stride, 7.0);
        const auto copy_slots = [&](const NodeHistogram& from, NodeHistogram& to, std::size_t s0,
                                    std::size_t s1) {
          std::copy(from.grad_sums.begin() + s0 * stride, from.grad_sums.begin() + s1 * stride,
                    to.grad_sums.begin() + s0 * stride);
          std::copy(from.hess_sums.begin() + s0 * stride, from.hess_sums.begin() + s1 * stride,
                    to.hess_sums.begin() + s0 * stride);
          std::copy(from.missing_grad.begin() + s0, from.missing_grad.begin() + s1,
                    to.missing_grad.begin() + s0);
          std::copy(from.missing_hess.begin() + s0, from.missing_hess.begin() + s1,
                    to.missing_hess.begin() + s0);
        };
        const ChildHistograms got = children_by_slot_groups(
            pool, parent, b, grad, hess, l, r, features,
            [&](std::size_t s0, std::size_t s1, const NodeHistogram& lh, const NodeHistogram& rh) {
              copy_slots(lh, seen_l, s0, s1);
              copy_slots(rh, seen_r, s0, s1);
            },
            keep);
        const std::string what = std::string(keep ? "kept" : "clean") +
                                 (swapped ? ", swapped, " : ", ");
        EXPECT_EQ(got.left.has_value(), keep);
        EXPECT_EQ(got.right.has_value(), keep);
        expect_same_bits(seen_l, build_left ? small : sibling, b, features, what + "left");
        expect_same_bits(seen_r, build_left ? sibling : small, b, features, what + "right");
        if (keep) {
          expect_same_bits(*got.left, build_left ? small : sibling, b, features, what + "left");
          expect_same_bits(*got.right, build_left ? sibling : small, b, features, what + "right");
        }
      }
    }
    return;
  }

  if (by_slots) {
    ASSERT_TRUE(p.left_open && p.right_open);
    const bool build_left = left.size() <= right.size();
    const std::vector<uint32_t>& rows = build_left ? left : right;
    NodeHistogram child = testing::empty_histogram(slots, stride, -4.0);
    NodeHistogram sibling = parent;
    const SlotBuild build(b, grad, hess, rows, features, stride);
    std::vector<std::size_t> cuts = {0, 2, 3};
    if (wide) cuts.insert(cuts.end(), {17, 18, 40});
    cuts.push_back(slots);
    parallel_for(cuts.size() - 1, [&](std::size_t k) {
      build.build(cuts[k], cuts[k + 1], child);
      sibling_slots_in_place(sibling, child, b, features, rows, cuts[k], cuts[k + 1]);
    });
    expect_same_bits(build_left ? child : sibling, *want_left, b, features, "left");
    expect_same_bits(build_left ? sibling : child, *want_right, b, features, "right");
    return;
  }

  HistogramPool pool = new_histogram_pool(slots, stride);
  // A stale histogram in the pool, as the growers leave them.
  release_histogram(pool, testing::empty_histogram(slots, stride, -4.0));
  const ChildHistograms got = open_child_histograms(pool, parent, b, grad, hess, left, right,
                                                    features, p.left_open, p.right_open);
  ASSERT_EQ(got.left.has_value(), p.left_open);
  ASSERT_EQ(got.right.has_value(), p.right_open);
  if (p.left_open) expect_same_bits(*got.left, *want_left, b, features, "left");
  if (p.right_open) expect_same_bits(*got.right, *want_right, b, features, "right");
  // Whatever nobody keeps goes back to the pool, whole.
  for (const NodeHistogram& h : pool.free_list) {
    EXPECT_EQ(h.grad_sums.size(), slots * stride);
    EXPECT_EQ(h.missing_hess.size(), slots);
  }
}

// The parent holds cells the children never touch set to -0, NaN, infinities and huge values
// (a pooled histogram's stale cells, or sums gone non-finite): subtracting a child's +0 must leave
// each of them with the bits p - (+0) has, and a child's non-zero cell must still be subtracted.
// A child of at most a quarter as many rows as the stride is subtracted at the bins its rows name
// (60-row nodes here), a larger one block by block (400-row nodes); byte and 16-bit code columns.
TEST_P(ChildHistogramsOpen, SameBitsAsBuildAndSubtract) {
  for (const bool narrowed : {false, true}) {
    expect_children_as_built(GetParam(), narrowed);
  }
}

// 60 slots of 290 cells: on several threads the block subtraction runs in ranges on the pool, and
// only children of at most a sixteenth as many rows as the stride take the named bins (the 30-row
// children of the halves case take the blocks there and the named bins on one thread).
TEST_P(ChildHistogramsOpen, SameBitsOnWideHistogramsOnAnyThreadCount) {
  for (const std::size_t threads : {1, 8}) {
    with_pool(threads, [&] { expect_children_as_built(GetParam(), true, true); });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ChildHistogramsOpen,
    ::testing::Values(OpenCase{"BothOpenLeftSmaller", 0.2, 60, true, true},
                      OpenCase{"BothOpenHalves", 0.5, 60, true, true},
                      OpenCase{"BothOpenLeftSmallerManyRows", 0.2, 400, true, true},
                      OpenCase{"BothOpenRightSmaller", 0.8, 60, true, true},
                      OpenCase{"BothOpenRightSmallerManyRows", 0.8, 400, true, true},
                      OpenCase{"LeftOpenRightSmaller", 0.7, 60, true, false},
                      OpenCase{"LeftOpenLeftSmaller", 0.3, 60, true, false},
                      OpenCase{"RightOpenLeftSmaller", 0.3, 400, false, true},
                      OpenCase{"RightOpenLeftSmallerFewRows", 0.3, 60, false, true},
                      OpenCase{"RightOpenRightSmaller", 0.7, 60, false, true},
                      OpenCase{"NoneOpen", 0.5, 60, false, false}),
    [](const ::testing::TestParamInfo<OpenCase>& c) { return c.param.name; });

// The growers' pass over slot groups builds the smaller child a group at a time and subtracts
// each group's slots as soon as they are built: the same bits, whichever child is smaller and
// whether the slots take the named bins or the blocks.
class ChildHistogramsBySlots : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ChildHistogramsBySlots, SameBitsBuiltAndSubtractedBySlotRanges) {
  for (const std::size_t threads : {1, 8}) {
    for (const bool wide : {false, true}) {
      with_pool(threads, [&] { expect_children_as_built(GetParam(), true, wide, true); });
    }
  }
}

// The whole pass, children_by_slot_groups: kept histograms, and the clean per-thread histogram a
// split whose children keep none builds its smaller child in (each use must leave it +0 again for
// the next one, here the same split with the sides swapped, and the next case).
TEST_P(ChildHistogramsBySlots, SameBitsFromThePassOverSlotGroups) {
  for (const std::size_t threads : {1, 8}) {
    for (const bool wide : {false, true}) {
      for (const bool narrowed : {false, true}) {
        with_pool(threads,
                  [&] { expect_children_as_built(GetParam(), narrowed, wide, false, true); });
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ChildHistogramsBySlots,
                         ::testing::Values(OpenCase{"LeftSmaller", 0.2, 60, true, true},
                                           OpenCase{"Halves", 0.5, 60, true, true},
                                           OpenCase{"LeftSmallerManyRows", 0.2, 400, true, true},
                                           OpenCase{"RightSmallerManyRows", 0.8, 400, true, true}),
                         [](const ::testing::TestParamInfo<OpenCase>& c) { return c.param.name; });

// The calling thread's clear histogram: a use opened inside another use on the same thread (a
// task run while the outer one waits) gets its own all-+0 histogram and leaves the outer one's
// cells alone; a use that ends without clearing again (an exception) leaves the next use all +0.
TEST(ClearHistogram, NestedAndUnfinishedUsesStartClear) {
  const auto all_zero = [](const NodeHistogram& h) {
    for (const std::vector<double>* v :
         {&h.grad_sums, &h.hess_sums, &h.missing_grad, &h.missing_hess}) {
      for (const double x : *v) {
        if (bits(x) != 0) return false;
      }
    }
    return true;
  };
  {
    ClearHistogram outer(3, 8);
    NodeHistogram& a = outer.histogram();
    ASSERT_TRUE(all_zero(a));
    ASSERT_EQ(a.grad_sums.size(), 24u);
    std::fill(a.grad_sums.begin(), a.grad_sums.end(), 5.0);
    a.missing_hess[1] = -2.0;
    {
      ClearHistogram inner(3, 8);
      EXPECT_NE(&inner.histogram(), &a);
      EXPECT_TRUE(all_zero(inner.histogram()));
    }
    EXPECT_EQ(a.grad_sums[7], 5.0);
    EXPECT_EQ(a.missing_hess[1], -2.0);
  }
  ClearHistogram next(3, 8);
  EXPECT_TRUE(all_zero(next.histogram()));
}

// child_histograms opens a child exactly when the growers would search it: two rows or more and
// a hessian sum not below the floor (a NaN sum is not below it).
TEST(ChildHistograms, OpensTheChildrenThatWillSearch) {
  std::mt19937_64 rng(8);
  const std::size_t n = 50;
  const BinnedData b = make_binned({random_column(rng, n, 9, 0.0)}, false);
  const auto grad = random_vector(rng, n, -1.0, 1.0);
  const auto hess = random_vector(rng, n, 0.5, 1.0);
  const std::vector<std::size_t> features = {0};
  const std::vector<uint32_t> one = {4}, many = {1, 2, 3, 5, 6};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<uint32_t> left, right;
    double hl, hr;
    bool left_open, right_open;
  };
  const Case cases[] = {{many, many, 2.0, 2.0, true, true},  {one, many, 2.0, 2.0, false, true},
                        {many, one, 2.0, 2.0, true, false},  {many, many, 0.5, 2.0, false, true},
                        {many, many, 2.0, 0.99, true, false}, {many, many, 1.0, nan, true, true},
                        {one, one, 5.0, 5.0, false, false}};
  for (const Case& c : cases) {
    HistogramPool pool = new_histogram_pool(1, 9);
    NodeHistogram parent = testing::empty_histogram(1, 9);
    const ChildHistograms got = child_histograms(pool, std::move(parent), b, grad, hess, c.left,
                                                 c.right, features, c.hl, c.hr, 1.0);
    EXPECT_EQ(got.left.has_value(), c.left_open) << c.hl << " " << c.hr;
    EXPECT_EQ(got.right.has_value(), c.right_open) << c.hl << " " << c.hr;
  }
}

}  // namespace
}  // namespace varnolt
