// pcf_posterior_test.cpp: the worked example of the posterior encodings, their edge rows, the
// out-of-fold subtraction against a table built per complement, and every check in its order.
#include "encode/pcf_posterior.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

// Quiet NaN used as a prior entry to check which output columns the prior's NaN reaches and which
// it does not.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both helpers wrap the same values; the second field is true for `arr` and false for `strided`,
// and the table below expects a false flag to raise the layout TypeError.
PcfIntArray arr(const std::vector<int64_t>& v) { return PcfIntArray{v, true}; }
PcfIntArray strided(const std::vector<int64_t>& v) { return PcfIntArray{v, false}; }

// Reads `out` as row-major with width `expected.size()`, so one helper serves any class count. The
// ASSERT stops before reading past the end. The tolerance allows for expected values written to
// six decimals.
void expect_row(const std::vector<double>& out, std::size_t row, std::vector<double> expected) {
  const std::size_t w = expected.size();
  ASSERT_GE(out.size(), (row + 1) * w);
  for (std::size_t j = 0; j < w; ++j) {
    EXPECT_NEAR(out[row * w + j], expected[j], 5e-7) << "row " << row << " column " << j;
  }
}

// Key 5 has three fit rows with labels 0, 0 and 1, spread over folds 0 and 1. Key 9 has one row
// outside every fold (-1). Apply key 7 was never fitted.
struct WorkedExample {
  std::vector<int64_t> keys_fit{5, 5, 5, 9};
  std::vector<int64_t> y_fit{0, 0, 1, 1};
  std::vector<int64_t> folds{0, 1, 1, -1};
  std::vector<int64_t> keys_apply{5, 7};
  std::vector<double> prior{0.5, 0.5};
};

// Each row holds K posteriors, then log1p(count), count/(count+alpha) and prior entropy minus
// posterior entropy. For apply key 5 (counts 2,1, alpha 2, prior 0.5): (2+1)/5=0.6, (1+1)/5=0.4,
// log1p(3)=1.386294, 3/5=0.6, ln2-0.673012=0.020136.
TEST(PcfPosterior, WorkedExample) {
  const WorkedExample w;
  const PcfOofResult r = pcf_apply_core(arr(w.keys_fit), arr(w.y_fit), arr(w.folds),
                                        arr(w.keys_apply), 2, 2.0, w.prior);
  ASSERT_EQ(r.apply.size(), 2u * 5);
  ASSERT_EQ(r.oof.size(), 4u * 5);
  expect_row(r.apply, 0, {0.6, 0.4, 1.386294, 0.6, 0.020136});
  expect_row(r.apply, 1, {0.5, 0.5, 0.0, 0.0, 0.0});
  // Row 0 (fold 0) sees only rows 1 and 2 of key 5, with counts 1,1: posteriors 0.5, 0.5,
  // log1p(2), 2/4, and a drop of 0. Rows 1 and 2 (fold 1) see only row 0, with counts 1,0: 2/3,
  // 1/3, log1p(1), 1/3.
  expect_row(r.oof, 0, {0.5, 0.5, 1.098612, 0.5, 0.0});
  expect_row(r.oof, 1, {0.666667, 0.333333, 0.693147, 0.333333, 0.056633});
  expect_row(r.oof, 2, {0.666667, 0.333333, 0.693147, 0.333333, 0.056633});
  // The fit row outside every fold gets an all-zero row, posteriors included, rather than the
  // prior.
  expect_row(r.oof, 3, {0.0, 0.0, 0.0, 0.0, 0.0});
  // The in-sample function gives exactly the apply rows.
  EXPECT_EQ(pcf_posterior_apply(arr(w.keys_fit), arr(w.y_fit), arr(w.keys_apply), 2, 2.0, w.prior),
            r.apply);
}

// With no fit rows every apply key is unseen, including -1, which is an ordinary key here. The
// drop is spelled H0 - H0 to match the code's subtraction: it is 0 for this finite prior.
TEST(PcfPosterior, EmptyInputs) {
  const std::vector<int64_t> none;
  const std::vector<int64_t> apply = {3, -1};
  const std::vector<double> prior = {0.2, 0.3, 0.5};
  const std::vector<double> rows =
      pcf_posterior_apply(arr(none), arr(none), arr(apply), 3, 1.0, prior);
  const double drop = pcf_prior_entropy(prior) - pcf_prior_entropy(prior);
  expect_row(rows, 0, {0.2, 0.3, 0.5, 0.0, 0.0, drop});
  expect_row(rows, 1, {0.2, 0.3, 0.5, 0.0, 0.0, drop});
  // No rows at all gives empty outputs rather than an error.
  const PcfOofResult r = pcf_apply_core(arr(none), arr(none), arr(none), arr(none), 3, 1.0, prior);
  EXPECT_TRUE(r.oof.empty());
  EXPECT_TRUE(r.apply.empty());
}

// One class gives rows of width 4. The entropy of {1.0} is exactly 0. Key 1 has count 2 and alpha
// 3: posterior (2+3)/5=1, reliability 2/5.
TEST(PcfPosterior, SingleClassAndZeroAlpha) {
  const std::vector<int64_t> keys = {1, 1, 2};
  const std::vector<int64_t> zeros = {0, 0, 0};
  const std::vector<double> one = {1.0};
  const std::vector<double> rows =
      pcf_posterior_apply(arr(keys), arr(zeros), arr(keys), 1, 3.0, one);
  EXPECT_EQ(pcf_prior_entropy(one), 0.0);
  expect_row(rows, 0, {1.0, std::log1p(2.0), 2.0 / 5.0, 0.0});
  // alpha 0: raw class frequencies and reliability 1.
  const std::vector<int64_t> labels = {0, 1, 1};
  const std::vector<double> prior = {0.9, 0.1};
  // With alpha 0 the prior 0.9/0.1 has no weight. Key 1's labels 0 and 1 give 0.5 each, and
  // reliability 2/(2+0)=1.
  const std::vector<double> raw =
      pcf_posterior_apply(arr(keys), arr(labels), arr(keys), 2, 0.0, prior);
  EXPECT_DOUBLE_EQ(raw[0], 0.5);
  EXPECT_DOUBLE_EQ(raw[1], 0.5);
  EXPECT_DOUBLE_EQ(raw[3], 1.0);
  EXPECT_DOUBLE_EQ(raw[2 * 5 + 1], 1.0);  // key 2: one row of class 1
}

// The prior {2,3} is not rescaled to sum to 1. Key 4 with counts 1,1 and alpha 1 gives (1+2)/3 and
// (1+3)/3. Unseen key 8 copies the prior as given, with zeros after it.
TEST(PcfPosterior, PriorIsUsedUnchangedAndNaNPriorReachesOnlyApplyDrops) {
  const std::vector<int64_t> keys = {4, 4};
  const std::vector<int64_t> labels = {0, 1};
  const std::vector<int64_t> folds = {0, 0};  // every row of key 4 in one fold
  const std::vector<int64_t> apply = {4, 8};
  const std::vector<double> unnormalised = {2.0, 3.0};
  const std::vector<double> rows =
      pcf_posterior_apply(arr(keys), arr(labels), arr(apply), 2, 1.0, unnormalised);
  EXPECT_DOUBLE_EQ(rows[0], (2.0 + 1.0) / 3.0);
  EXPECT_DOUBLE_EQ(rows[1], (3.0 + 1.0) / 3.0);
  expect_row(rows, 1, {2.0, 3.0, 0.0, 0.0, 0.0});

  // The NaN makes the prior entropy NaN, so every apply drop is NaN, seen or unseen. Both fit rows
  // share fold 0, so their complement holds no key 4.
  const std::vector<double> nan_prior = {kNaN, 0.5};
  const PcfOofResult r =
      pcf_apply_core(arr(keys), arr(labels), arr(folds), arr(apply), 2, 1.0, nan_prior);
  EXPECT_TRUE(std::isnan(r.apply[4]));  // seen key
  EXPECT_TRUE(std::isnan(r.apply[9]));  // unseen key: H0 - H0
  EXPECT_TRUE(std::isnan(r.apply[5]));  // the prior itself
  // Out of fold: all of key 4 lies in the row's fold, so the prior row with a drop of exactly 0.
  EXPECT_TRUE(std::isnan(r.oof[0]));
  EXPECT_EQ(r.oof[4], 0.0);
  EXPECT_EQ(r.oof[9], 0.0);
}

// Alpha -1 with one row makes count+alpha zero. The posterior divides by it (inf or NaN are both
// accepted), but reliability is set to exactly 0.
TEST(PcfPosterior, AlphaPlusTotalZeroGivesZeroReliability) {
  const std::vector<int64_t> keys = {1};
  const std::vector<int64_t> labels = {0};
  const std::vector<double> prior = {0.5, 0.5};
  const std::vector<double> rows =
      pcf_posterior_apply(arr(keys), arr(labels), arr(keys), 2, -1.0, prior);
  EXPECT_TRUE(std::isinf(rows[0]) || std::isnan(rows[0]));
  EXPECT_EQ(rows[3], 0.0);
}

// INT64_MIN and -1 are counted like any other key. With alpha 0 each row shows its key's raw class
// frequency.
TEST(PcfPosterior, ExtremeKeysAreOrdinary) {
  const std::vector<int64_t> keys = {std::numeric_limits<int64_t>::min(), -1, -1};
  const std::vector<int64_t> labels = {1, 0, 0};
  const std::vector<double> prior = {0.5, 0.5};
  const std::vector<double> rows =
      pcf_posterior_apply(arr(keys), arr(labels), arr(keys), 2, 0.0, prior);
  EXPECT_DOUBLE_EQ(rows[1], 1.0);      // INT64_MIN: its one row is class 1
  EXPECT_DOUBLE_EQ(rows[5 + 0], 1.0);  // -1: two rows of class 0
}

// The subtraction against a table built directly from the complement of each fold.
TEST(PcfPosterior, OutOfFoldMatchesComplementTables) {
  // 300 random rows with keys -6..5, three labels and folds -1..3, so keys repeat within and
  // across folds.
  Rng rng(7);
  std::vector<int64_t> keys, labels, folds;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(static_cast<int64_t>(rng.gen_range(0, 12)) - 6);
    labels.push_back(static_cast<int64_t>(rng.gen_range(0, 3)));
    folds.push_back(static_cast<int64_t>(rng.gen_range(0, 5)) - 1);  // -1 .. 3
  }
  const std::vector<double> prior = {0.2, 0.5, 0.3};
  const double alpha = 1.5;
  const PcfOofResult r =
      pcf_apply_core(arr(keys), arr(labels), arr(folds), arr({}), 3, alpha, prior);
  const double h0 = pcf_prior_entropy(prior);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Rows outside every fold get zero rows, as in the worked example.
    if (folds[i] < 0) {
      expect_row(r.oof, i, {0, 0, 0, 0, 0, 0});
      continue;
    }
    // The complement keeps rows with fold -1: they count toward every fold's table but never get a
    // posterior of their own.
    std::vector<int64_t> ck, cl;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (folds[j] != folds[i]) {
        ck.push_back(keys[j]);
        cl.push_back(labels[j]);
      }
    }
    const PcfKeyTable t = pcf_class_counts(ck, cl, 3);
    const std::vector<int64_t> one = {keys[i]};
    // The reference row uses the same h0 as the code, so the drops compare without rounding
    // differences.
    std::vector<double> want = pcf_posterior_rows(one, t, alpha, prior, h0);
    if (!t.slot.contains(keys[i])) want[5] = 0.0;  // out of fold, the prior row drops exactly 0
    expect_row(r.oof, i, want);
  }
}

// `oof` picks pcf_apply_core over pcf_posterior_apply. `strided` holds one character per array.
// `type_error` says whether a TypeError or a ValueError must carry `message`.
struct CheckCase {
  const char* name;
  bool oof;
  uint64_t n_classes;
  std::vector<double> prior;
  std::vector<int64_t> keys_fit, y_fit, folds, keys_apply;
  const char* strided;  // per array (keys_fit, y_fit, fold_ids, keys_apply): 's' = not contiguous
  bool type_error;
  std::string message;
};

class PcfPosteriorChecks : public ::testing::TestWithParam<CheckCase> {};

// Each case breaks more than one rule, so matching the message pins the check order. n_classes
// comes before prior length, which comes before layout. Apply checks length before keys_apply
// layout; OOF checks keys_apply layout before length. Labels are checked last, including labels on
// rows outside the folds.
TEST_P(PcfPosteriorChecks, RaiseTheFirstFailingCheck) {
  const CheckCase& c = GetParam();
  const auto make = [&](const std::vector<int64_t>& v, int i) {
    return c.strided[i] == 's' ? strided(v) : arr(v);
  };
  // Alpha is fixed at 1.0 because no check in the table depends on it.
  const auto call = [&] {
    if (c.oof) {
      pcf_apply_core(make(c.keys_fit, 0), make(c.y_fit, 1), make(c.folds, 2),
                     make(c.keys_apply, 3), c.n_classes, 1.0, c.prior);
    } else {
      pcf_posterior_apply(make(c.keys_fit, 0), make(c.y_fit, 1), make(c.keys_apply, 3),
                          c.n_classes, 1.0, c.prior);
    }
  };
  // Only TypeError and ValueError are caught; any other exception escapes and fails the case.
  try {
    call();
    FAIL() << "no exception";
  } catch (const TypeError& e) {
    EXPECT_TRUE(c.type_error);
    EXPECT_EQ(std::string(e.what()), c.message);
  } catch (const ValueError& e) {
    EXPECT_FALSE(c.type_error);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// The exact text expected for each array flagged as not contiguous.
const char* const kLayout = "The given array is not contiguous or is misaligned.";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, PcfPosteriorChecks, ::testing::Values(
    CheckCase{"ApplyZeroClassesBeforePrior", false, 0, {0.5}, {1}, {0}, {}, {1}, "....", false,
              "n_classes must be positive"},
    CheckCase{"OofZeroClassesBeforePrior", true, 0, {0.5}, {1}, {0}, {0}, {1}, "....", false,
              "n_classes must be positive"},
    CheckCase{"ApplyPriorBeforeLayout", false, 2, {0.5}, {1}, {0}, {}, {1}, "s...", false,
              "global_prior length must equal n_classes"},
    CheckCase{"OofPriorBeforeLayout", true, 2, {1, 1, 1}, {1}, {0}, {0}, {1}, "s...", false,
              "global_prior length must equal n_classes"},
    CheckCase{"ApplyKeysFitLayout", false, 2, {0.5, 0.5}, {1, 2}, {0}, {}, {1}, "s...", true,
              kLayout},
    CheckCase{"ApplyYLayout", false, 2, {0.5, 0.5}, {1, 2}, {0}, {}, {1}, ".s..", true, kLayout},
    CheckCase{"ApplyLengthBeforeApplyLayout", false, 2, {0.5, 0.5}, {1, 2}, {0}, {}, {1}, "...s",
              false, "keys_fit and y_fit must have the same length"},
    CheckCase{"ApplyApplyLayout", false, 2, {0.5, 0.5}, {1}, {0}, {}, {1}, "...s", true, kLayout},
    CheckCase{"OofApplyLayoutBeforeLength", true, 2, {0.5, 0.5}, {1, 2}, {0}, {0}, {1}, "...s",
              true, kLayout},
    CheckCase{"OofFoldLayout", true, 2, {0.5, 0.5}, {1}, {0}, {0}, {1}, "..s.", true, kLayout},
    CheckCase{"OofLength", true, 2, {0.5, 0.5}, {1, 2}, {0, 1}, {0}, {}, "....", false,
              "keys_fit, y_fit, and fold_ids must have the same length"},
    CheckCase{"ApplyNegativeLabel", false, 2, {0.5, 0.5}, {1, 2}, {0, -1}, {}, {}, "....", false,
              "label -1 outside [0, 2)"},
    CheckCase{"ApplyLabelK", false, 3, {0.2, 0.3, 0.5}, {1, 2, 3}, {0, 3, 7}, {}, {}, "....",
              false, "label 3 outside [0, 3)"},
    CheckCase{"OofLabelOnRowOutsideFolds", true, 2, {0.5, 0.5}, {1, 2}, {0, 2}, {0, -1}, {},
              "....", false, "label 2 outside [0, 2)"}),
    [](const auto& p) { return std::string(p.param.name); });
// clang-format on

}  // namespace
}  // namespace varnolt
