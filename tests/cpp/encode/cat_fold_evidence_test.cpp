// cat_fold_evidence_test.cpp: tuple selection, out-of-fold columns, their assembly and count, and
// the full-table columns of new rows (fold evidence and residual evidence).
#include "encode/cat_fold_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encode/cfe_keys.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row-major n_rows x n_cols categorical codes in x, one label per row in y.
struct Data {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

// n rows; `informative` categorical columns whose category drives a binary label, then one
// constant categorical column. Column j has 4 + j categories.
Data informative_data(std::size_t n, std::size_t informative) {
  Data d;
  d.n_rows = n;
  d.n_cols = informative + 1;
  std::mt19937 gen(5);  // raw outputs only: the same sequence everywhere
  for (std::size_t r = 0; r < n; ++r) {
    double vote = 0.0;
    for (std::size_t j = 0; j < informative; ++j) {
      // Column j draws its category from 0 to 3 + j.
      const double cat = static_cast<double>(gen() % (4 + j));
      d.x.push_back(cat);
      // Categories 0 and 1 push the label towards 1, any other towards 0.
      vote += cat < 2 ? 1.0 : -1.0;
    }
    d.x.push_back(7.0);
    // Addition binds before the comparison, so the label is 1 when the votes plus one on every
    // third row exceed 0: with one informative column, category 3 on row 0 gives -1 + 1 = 0 and
    // label 0, category 1 on row 1 gives label 1.
    d.y.push_back(vote + static_cast<double>(r % 3 == 0) > 0 ? 1.0 : 0.0);
  }
  return d;
}

// Marks every column categorical, so the constant last column is a candidate too; the fixed seed
// makes fold assignment repeatable across tests.
VarnoltModel cfe_model(std::size_t n_cols, const char* task = "binary") {
  VarnoltModel m;
  m.task = task;
  m.cat_fold_evidence = true;
  m.cat_features.assign(n_cols, true);
  m.seed = 11;
  return m;
}

// Tuple lengths in stored order: 1 for a single, 2 for a pair, and so on.
std::vector<std::size_t> tuple_orders(const VarnoltModel& m) {
  std::vector<std::size_t> o;
  for (const auto& t : m.cfe_tuples) o.push_back(t.size());
  return o;
}

TEST(CfeRankOrder, NaNScoresGoLastAndTiesKeepInputOrder) {
  const std::vector<double> scores = {1.0, kNaN, 3.0, 2.0, kNaN, 3.0, 0.5};
  // Higher scores first: the two 3.0 scores keep input order (2 before 5), then 2.0, 1.0 and 0.5,
  // and the NaN indices 1 and 4 come last in input order.
  EXPECT_EQ(cfe_rank_order(scores), (std::vector<std::size_t>{2, 5, 3, 0, 6, 1, 4}));
}

TEST(CfeFolds, CountsAndBalancedSizes) {
  // These pairs are consistent with clamping the smaller of the requested folds and rows / 8 to
  // between 2 and 16: 39 rows allow 4, a request of 0 rises to 2, and 40 requested over 1000 rows
  // stops at 16.
  EXPECT_EQ(cfe_fold_count(5, 40), 5u);
  EXPECT_EQ(cfe_fold_count(5, 39), 4u);
  EXPECT_EQ(cfe_fold_count(0, 1000), 2u);
  EXPECT_EQ(cfe_fold_count(40, 1000), 16u);
  EXPECT_EQ(cfe_fold_count(5, 8), 2u);
  // 43 rows over 5 folds: the first 43 mod 5 = 3 folds get one extra row; the same seed repeats
  // the assignment and another seed changes it.
  const std::vector<uint8_t> fold = cfe_row_folds(3, 43, 5);
  std::vector<int> sizes(5, 0);
  for (uint8_t f : fold) ++sizes.at(f);
  EXPECT_EQ(sizes, (std::vector<int>{9, 9, 9, 8, 8}));
  EXPECT_EQ(fold, cfe_row_folds(3, 43, 5));
  EXPECT_NE(fold, cfe_row_folds(4, 43, 5));
}

class CfeRowThreshold : public ::testing::TestWithParam<std::size_t> {};
// 40 rows is the least that fits: at 39 the fit returns no columns, keeps no tuples and leaves
// cfe_n_out at 0; at 40 a binary task has one output.
TEST_P(CfeRowThreshold, FortyRowsAreTheLeast) {
  const Data d = informative_data(GetParam(), 1);
  VarnoltModel m = cfe_model(d.n_cols);
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  const bool enough = GetParam() >= 40;
  EXPECT_EQ(cols.empty(), !enough);
  EXPECT_EQ(m.cfe_tuples.empty(), !enough);
  EXPECT_EQ(m.cfe_n_out, enough ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Rows, CfeRowThreshold, ::testing::Values(39u, 40u));

struct SinglesCase {
  std::size_t informative;
  std::size_t largest_order;  // no tuple is longer than the number of positive singles
};
class CfeSelection : public ::testing::TestWithParam<SinglesCase> {};
// Each informative column of the 400 rows makes a positive single; the selected tuples never
// include the constant column, and their orders fix the column count.
TEST_P(CfeSelection, TuplesNeverOutnumberTheirSingles) {
  const Data d = informative_data(400, GetParam().informative);
  VarnoltModel m = cfe_model(d.n_cols);
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  const std::vector<std::size_t> orders = tuple_orders(m);
  ASSERT_FALSE(orders.empty());
  std::size_t singles = 0;
  for (std::size_t o : orders) singles += o == 1;
  EXPECT_EQ(singles, GetParam().informative);  // the constant column scores 0
  EXPECT_EQ(*std::max_element(orders.begin(), orders.end()), GetParam().largest_order);
  // Singles first, then pairs, triples and quads.
  EXPECT_TRUE(std::is_sorted(orders.begin(), orders.end()));
  for (const auto& t : m.cfe_tuples) {
    for (uint64_t c : t) EXPECT_NE(c, d.n_cols - 1);
  }
  // K = 1 with the fitted prior, no dual or counter columns and maxima on, the same flag positions
  // CfeColumnCount fills from its cases.
  const CfeLayout layout{1, m.cfe_prior, false, false, false, true};
  EXPECT_EQ(cols.size(), cfe_column_count(orders, layout));
  // The fit keeps one full table per selected tuple.
  EXPECT_EQ(m.cfe_tables.size(), m.cfe_tuples.size());
}
INSTANTIATE_TEST_SUITE_P(PositiveSingles, CfeSelection,
                         ::testing::Values(SinglesCase{1, 1}, SinglesCase{2, 2}, SinglesCase{3, 3},
                                           SinglesCase{4, 4}));

// Eight positive singles: pairs are drawn from the best twelve singles (all eight: 28 pairs),
// triples and quads from the best six only (20 and 15); each cap keeps that many of its kind.
struct CapsCase {
  uint64_t pairs, triples, quads;
  std::size_t n_pairs, n_triples, n_quads;
};
class CfeTuplePools : public ::testing::TestWithParam<CapsCase> {};
// With caps of 64 every candidate is kept: C(8,2) = 28 pairs, C(6,3) = 20 triples and C(6,4) = 15
// quads; smaller caps keep exactly the capped number.
TEST_P(CfeTuplePools, PairsFromTheTopTwelveLongerTuplesFromTheTopSix) {
  const CapsCase& c = GetParam();
  const Data d = informative_data(600, 8);
  VarnoltModel m = cfe_model(d.n_cols);
  m.cfe_max_pairs = c.pairs;
  m.cfe_max_triples = c.triples;
  m.cfe_max_quads = c.quads;
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  std::vector<uint64_t> singles;
  // Indexed by tuple length; slot 0 stays unused.
  std::size_t count[5] = {0, 0, 0, 0, 0};
  for (const auto& t : m.cfe_tuples) {
    ASSERT_TRUE(t.size() >= 1 && t.size() <= 4);
    ++count[t.size()];
    if (t.size() == 1) singles.push_back(t[0]);
  }
  ASSERT_EQ(singles.size(), 8u);
  EXPECT_EQ(count[2], c.n_pairs);
  EXPECT_EQ(count[3], c.n_triples);
  EXPECT_EQ(count[4], c.n_quads);
  for (const auto& t : m.cfe_tuples) {
    // Columns in single-rank order; triples and quads only among the six best singles.
    std::vector<std::size_t> rank;
    for (uint64_t col : t) {
      // Position of the column among the stored singles, used here as that single's rank.
      rank.push_back(static_cast<std::size_t>(
          std::find(singles.begin(), singles.end(), col) - singles.begin()));
    }
    // Strictly increasing ranks: no column repeats and each tuple lists its best single first.
    EXPECT_TRUE(std::is_sorted(rank.begin(), rank.end()) &&
                std::adjacent_find(rank.begin(), rank.end()) == rank.end());
    if (t.size() >= 3) {
      EXPECT_LT(rank.back(), 6u);
    }
  }
  // One column per tuple, the total, then a sum and a maximum per non-empty order group.
  const std::size_t groups = 1 + (c.n_pairs > 0) + (c.n_triples + c.n_quads > 0);
  // Singles always form a group, pairs one if any were kept, and triples and quads share one. For
  // caps {1, 0, 0}: 9 tuples + 1 total + 2 groups x 2 = 14 columns.
  EXPECT_EQ(cols.size(), m.cfe_tuples.size() + 1 + 2 * groups);
}
INSTANTIATE_TEST_SUITE_P(Caps, CfeTuplePools,
                         ::testing::Values(CapsCase{64, 64, 64, 28, 20, 15},
                                           CapsCase{12, 8, 6, 12, 8, 6},
                                           CapsCase{1, 0, 0, 1, 0, 0},
                                           CapsCase{0, 0, 1, 0, 0, 1}));

// With one pair examined, the pair kept is the best-scoring pair of the ranked singles.
TEST(CfeSelection, OnePairCapKeepsTheBestScoringPair) {
  const Data d = informative_data(600, 8);
  VarnoltModel m = cfe_model(d.n_cols);
  m.cfe_max_pairs = 1;
  fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  std::vector<uint64_t> singles;
  std::vector<uint64_t> kept_pair;
  for (const auto& t : m.cfe_tuples) {
    if (t.size() == 1) singles.push_back(t[0]);
    if (t.size() == 2) kept_pair = t;
  }
  ASSERT_EQ(singles.size(), 8u);
  // Scores every pair of the eight singles with the same scorer, one output and the fitted prior
  // and smoothing; the strict comparison keeps the first of equal scores in loop order.
  double best = -1.0;
  std::vector<uint64_t> best_pair;
  for (std::size_t a = 0; a < singles.size(); ++a) {
    for (std::size_t b = a + 1; b < singles.size(); ++b) {
      const std::vector<uint64_t> pair = {singles[a], singles[b]};
      const double s = score_cfe_tuple(cfe_tuple_keys(d.x, d.n_rows, d.n_cols, pair), d.y, 1,
                                       m.cfe_prior, m.cfe_smooth);
      if (s > best) {
        best = s;
        best_pair = pair;
      }
    }
  }
  EXPECT_EQ(kept_pair, best_pair);
}

TEST(CfeSelection, OneSingleGivesEvidenceTotalGroupSumAndMaximum) {
  const Data d = informative_data(200, 1);
  VarnoltModel m = cfe_model(d.n_cols);
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  // One single on 200 rows gives four columns: its evidence, the total, the singles' sum and the
  // singles' maximum.
  ASSERT_EQ(cols.size(), 4u);
  // Total and sum carry the prior's logit as their base; the maximum does not.
  const double base = cfe_logit(m.cfe_prior[0]);
  for (std::size_t r = 0; r < d.n_rows; ++r) {
    EXPECT_DOUBLE_EQ(cols[1][r], cols[0][r] + base);  // total over one tuple
    EXPECT_DOUBLE_EQ(cols[2][r], cols[0][r] + base);  // the singles' group sum
    EXPECT_DOUBLE_EQ(cols[3][r], cols[0][r]);         // the singles' maximum
  }
}

TEST(CfeSelection, PairWithoutAnyKeyedRowScoresZeroAndIsDropped) {
  // Column 0 is known only on the first half, column 1 only on the second: both singles carry
  // evidence, their pair has no row with both values.
  Data d;
  d.n_rows = 200;
  d.n_cols = 2;
  // Even rows are labelled 1 and odd rows 0, except that every seventh row flips, so each half
  // still ties its known category to the label.
  for (std::size_t r = 0; r < d.n_rows; ++r) {
    const double v = static_cast<double>(r % 2);
    d.x.push_back(r < 100 ? v : kNaN);
    d.x.push_back(r < 100 ? kNaN : v);
    d.y.push_back((r % 2 == 0) != (r % 7 == 0) ? 1.0 : 0.0);
  }
  VarnoltModel m = cfe_model(2);
  fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  // The pair scores 0 and is not kept, leaving only the two singles.
  EXPECT_EQ(tuple_orders(m), (std::vector<std::size_t>{1, 1}));
}

TEST(CfeOutOfFold, CategoryOnlyInItsOwnFoldGetsNoEvidence) {
  Data d = informative_data(200, 1);
  // Row 17's column 0 becomes 99, a category no other row has, so the out-of-fold table for row 17
  // cannot contain it.
  d.x[17 * d.n_cols] = 99.0;  // a category of one row
  VarnoltModel m = cfe_model(d.n_cols);
  // The counter adds a count column after the evidence, hence five columns.
  m.cfe_counter = true;
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  ASSERT_EQ(m.cfe_tuples.size(), 1u);
  ASSERT_EQ(cols.size(), 5u);  // evidence, count, total, group sum, group maximum
  // Evidence and count are both 0 for the unseen category, while row 18 shares a category with
  // rows of other folds and gets non-zero evidence.
  EXPECT_EQ(cols[0][17], 0.0);
  EXPECT_EQ(cols[1][17], 0.0);
  EXPECT_NE(cols[0][18], 0.0);
  // The full table holds the category all the same.
  const double row[] = {99.0};
  const uint64_t tuple[] = {0};
  EXPECT_EQ(m.cfe_tables[0].entries.at(cfe_row_key(row, tuple)).count, 1.0);
}

TEST(CfeOutOfFold, RowsNeverSeeTheirOwnFold) {
  // Evidence of each row recomputed from the other folds by brute force.
  const Data d = informative_data(120, 1);
  VarnoltModel m = cfe_model(d.n_cols, "regression");
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  ASSERT_EQ(m.cfe_tuples.size(), 1u);
  // Folds rebuilt from the model's seed and fold count; the match below holds only if the fit
  // assigns folds the same way.
  const std::size_t f = cfe_fold_count(m.cfe_folds, d.n_rows);
  const std::vector<uint8_t> fold = cfe_row_folds(m.seed, d.n_rows, f);
  const double prior[] = {m.cfe_prior[0]};
  const EvidenceRule rule{prior, 20.0, true};
  for (std::size_t r = 0; r < d.n_rows; ++r) {
    double w = 0.0, s = 0.0;
    for (std::size_t q = 0; q < d.n_rows; ++q) {
      // Only rows of another fold with the same category count: w is their number, s the sum of
      // their labels.
      if (fold[q] != fold[r] && d.x[q * d.n_cols] == d.x[r * d.n_cols]) {
        w += 1.0;
        s += d.y[q];
      }
    }
    double ev = 0.0, dual = 0.0;
    cfe_row_evidence(rule, 1, w, &s, &ev, &dual);
    // The 1e-12 tolerance absorbs differences in summation order.
    EXPECT_NEAR(cols[0][r], ev, 1e-12) << r;
  }
}

TEST(CfeFit, MulticlassGivesSumAndMaximumPerClass) {
  Data d = informative_data(300, 2);
  // Labels become column 0's category mod 3, giving three classes.
  for (std::size_t r = 0; r < d.n_rows; ++r)
    d.y[r] = static_cast<double>(static_cast<int>(d.x[r * d.n_cols]) % 3);
  VarnoltModel m = cfe_model(d.n_cols, "multiclass");
  const auto cols = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  EXPECT_EQ(m.cfe_n_out, 3u);
  // Six columns, a sum and a maximum per class, and apply and the column count agree on six.
  EXPECT_EQ(cols.size(), 6u);
  EXPECT_EQ(apply_cat_fold_evidence(m, d.x, d.n_rows, d.n_cols).size(), 6u);
  EXPECT_EQ(cat_fold_evidence_column_count(m), 6u);
  // All labels 0 leave one class: refitting the same model returns nothing and clears the tuples
  // of the earlier fit.
  std::fill(d.y.begin(), d.y.end(), 0.0);
  EXPECT_TRUE(fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols).empty());
  EXPECT_TRUE(m.cfe_tuples.empty());
}

TEST(CfeFit, OptionOffClearsAnEarlierFit) {
  const Data d = informative_data(200, 2);
  VarnoltModel m = cfe_model(d.n_cols);
  fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  ASSERT_FALSE(m.cfe_tables.empty());
  // Turning the option off and refitting empties tuples, tables and prior and resets the output
  // count.
  m.cat_fold_evidence = false;
  EXPECT_TRUE(fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols).empty());
  EXPECT_TRUE(m.cfe_tuples.empty() && m.cfe_tables.empty() && m.cfe_prior.empty());
  EXPECT_EQ(m.cfe_n_out, 0u);
}

TEST(CfeFit, SameSeedSameColumnsWhateverTheThreadCount) {
  const Data d = informative_data(500, 4);
  VarnoltModel a = cfe_model(d.n_cols);
  VarnoltModel b = cfe_model(d.n_cols);
  // Pools of one and four threads must give identical columns and tuples, and one fitted model
  // applied under both pools must give identical columns.
  const auto one =
      with_pool(1, [&] { return fit_cat_fold_evidence(a, d.x, d.y, d.n_rows, d.n_cols); });
  const auto many =
      with_pool(4, [&] { return fit_cat_fold_evidence(b, d.x, d.y, d.n_rows, d.n_cols); });
  EXPECT_EQ(one, many);
  EXPECT_EQ(a.cfe_tuples, b.cfe_tuples);
  EXPECT_EQ(with_pool(1, [&] { return apply_cat_fold_evidence(a, d.x, d.n_rows, d.n_cols); }),
            with_pool(4, [&] { return apply_cat_fold_evidence(a, d.x, d.n_rows, d.n_cols); }));
}

TEST(CfeApply, SameColumnsAsTrainingButFromFullTables) {
  const Data d = informative_data(300, 3);
  VarnoltModel m = cfe_model(d.n_cols);
  const auto train = fit_cat_fold_evidence(m, d.x, d.y, d.n_rows, d.n_cols);
  const auto applied = apply_cat_fold_evidence(m, d.x, d.n_rows, d.n_cols);
  ASSERT_EQ(applied.size(), train.size());
  EXPECT_EQ(cat_fold_evidence_column_count(m), train.size());
  // Applying to the training rows gives as many columns but different values, since the full
  // tables also hold each row's own fold.
  EXPECT_NE(applied[0], train[0]);
}

struct ColumnCountCase {
  std::vector<std::size_t> orders;
  std::size_t k;
  bool dual, counter, aggmax;
  std::size_t count;
};
class CfeColumnCount : public ::testing::TestWithParam<ColumnCountCase> {};
TEST_P(CfeColumnCount, CountAndAssemblyAgree) {
  const ColumnCountCase& c = GetParam();
  const std::vector<double> prior(c.k, 0.4);
  // The third layout flag stays false in every case.
  const CfeLayout layout{c.k, prior, false, c.dual, c.counter, c.aggmax};
  EXPECT_EQ(cfe_column_count(c.orders, layout), c.count);
  // Two rows per tuple: K evidence and K dual values per row, and one log count per row.
  std::vector<CfeTupleColumns> tuples(c.orders.size());
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    tuples[i].order = c.orders[i];
    tuples[i].evidence.assign(2 * c.k, 0.1);
    tuples[i].dual_evidence.assign(2 * c.k, 0.2);
    tuples[i].log_count.assign(2, 0.3);
  }
  EXPECT_EQ(assemble_cfe_columns(tuples, layout, 2).size(), c.count);
}
// {1, 1, 2} with K = 1: 3 tuple columns + total + two groups of sum and maximum = 8; dual and
// counter triple the tuple columns to 9. Without maxima, four orders in three groups add 3 sums.
// With K = 3 the count no longer follows tuples or flags: 6 with maxima, 3 without.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CfeColumnCount,
    ::testing::Values(ColumnCountCase{{1}, 1, false, false, true, 4},
                      ColumnCountCase{{1, 1, 2}, 1, false, false, true, 3 + 1 + 2 + 2},
                      ColumnCountCase{{1, 2, 3, 4}, 1, false, false, false, 4 + 1 + 3},
                      ColumnCountCase{{1, 1, 2}, 1, true, true, true, 9 + 1 + 4},
                      ColumnCountCase{{1, 2, 3}, 3, true, true, true, 6},
                      ColumnCountCase{{1}, 3, false, false, false, 3}));

TEST(CfeAssembly, AggregatesInTheirOrderWithMaximaOfFiniteValues) {
  // Singles 0 and 1, pair 2; K = 1, logits; row 1 has a NaN evidence in tuple 1.
  std::vector<CfeTupleColumns> t(3);
  // Row 0's evidence sums to 0.5 + 0.25 - 0.75 = 0; row 1's tuple 1 is NaN.
  const double ev[3][2] = {{0.5, -1.0}, {0.25, kNaN}, {-0.75, 2.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    t[i].order = i < 2 ? 1 : 2;
    t[i].evidence = {ev[i][0], ev[i][1]};
    t[i].dual_evidence = {0, 0};
    t[i].log_count = {0, 0};
  }
  const double prior[] = {0.25};
  const CfeLayout layout{1, prior, false, false, false, true};
  const auto cols = assemble_cfe_columns(t, layout, 2);
  // Columns 0 to 2 per tuple, 3 the total, 4 and 5 the singles' sum and maximum, 6 and 7 the
  // pair's sum and maximum.
  ASSERT_EQ(cols.size(), 3u + 1 + 2 + 2);
  const double base = std::log(0.25 / 0.75);
  // Each sum is divided by its tuple count to the power 0.723 before the logit base is added: 3
  // tuples for the total, 2 singles for their sum 0.5 + 0.25, and 1 pair, whose divisor is 1.
  EXPECT_DOUBLE_EQ(cols[3][0], 0.0 / std::pow(3.0, 0.723) + base);
  EXPECT_DOUBLE_EQ(cols[4][0], 0.75 / std::pow(2.0, 0.723) + base);
  EXPECT_EQ(cols[5][0], 0.5);
  EXPECT_EQ(cols[5][1], -1.0);  // the NaN is passed over
  EXPECT_DOUBLE_EQ(cols[6][0], -0.75 + base);
  EXPECT_EQ(cols[7][1], 2.0);
}

// A hand-built "regression" model of one single on column 1 with one category seen once.
VarnoltModel applied_model() {
  VarnoltModel m;
  m.task = "regression";
  m.cfe_tuples = {{1}};
  m.cfe_prior = {2.0};
  m.cfe_n_out = 1;
  // The tuple reads only column 1, so the key holds 5.0 alone; the entry has count 1 and label sum
  // 3.
  const double row[] = {0.0, 5.0};
  const uint64_t tuple[] = {1};
  CfeTable table;
  table.entries[cfe_row_key(row, tuple)] = CfeEntry{1.0, {3.0}};
  m.cfe_tables = {table};
  return m;
}

TEST(CfeApply, SeenOnceUnseenAndMissingCategories) {
  const VarnoltModel m = applied_model();
  const std::vector<double> x = {0.0, 5.0, 0.0, 6.0, 0.0, kNaN};
  const auto cols = apply_cat_fold_evidence(m, x, 3, 2);
  ASSERT_EQ(cols.size(), 4u);
  // Smoothed mean (20 x 2 + 3) / (20 + 1) = 43/21, about 2.048; its gap from the prior 2 times 1 /
  // 27.4 gives about 0.00174.
  const double y = (20.0 * 2.0 + 3.0) / 21.0;
  EXPECT_DOUBLE_EQ(cols[0][0], (y - 2.0) * 1.0 / (26.4 + 1.0));
  // Row 1's category 6 is not in the table and row 2's is NaN: both get 0.
  EXPECT_EQ(cols[0][1], 0.0);
  EXPECT_EQ(cols[0][2], 0.0);
  // Every tuple misses: the total is the prior itself for a regression-like task.
  EXPECT_EQ(cols[1][1], 2.0);
  EXPECT_EQ(cols[1][2], 2.0);
}

TEST(CfeApply, ShortTableListAppliesThePairedPrefix) {
  VarnoltModel m = applied_model();
  m.cfe_tuples.push_back({0, 1});
  const std::vector<double> x = {0.0, 5.0};
  const auto cols = apply_cat_fold_evidence(m, x, 1, 2);
  // The second tuple has no table, so only the first is applied and the column count stays 4.
  EXPECT_EQ(cols.size(), 4u);
  EXPECT_EQ(cat_fold_evidence_column_count(m), 4u);
  EXPECT_DOUBLE_EQ(cols[1][0], cols[0][0] + 2.0);  // divided by one pair used, not two tuples
}

TEST(CfeApply, TupleColumnBeyondTheRowsIsABrokenInvariant) {
  VarnoltModel m = applied_model();
  m.cfe_tuples = {{2}};
  // Column 2 does not exist in a 2-column matrix, so the call throws instead of reading into the
  // next row.
  EXPECT_THROW(apply_cat_fold_evidence(m, std::vector<double>{0.0, 5.0, 1.0, 1.0}, 2, 2),
               InternalFailure);
}

TEST(CfeApply, NoTablesOrNoRowsGiveNothing) {
  VarnoltModel m = applied_model();
  // Zero rows, or a model with no outputs, give no columns.
  EXPECT_TRUE(apply_cat_fold_evidence(m, {}, 0, 2).empty());
  m.cfe_n_out = 0;
  EXPECT_TRUE(apply_cat_fold_evidence(m, std::vector<double>{0.0, 5.0}, 1, 2).empty());
  EXPECT_EQ(cat_fold_evidence_column_count(m), 0u);
}

TEST(CfeResidualApply, OneTotalColumnOverTheStoredTables) {
  VarnoltModel m = applied_model();
  m.cfe_tuples.push_back({0});
  // Without residual tables there is no residual column.
  EXPECT_TRUE(apply_cfe_residual(m, std::vector<double>{0.0, 5.0}, 1, 2).empty());
  EXPECT_EQ(cfe_residual_column_count(m), 0u);
  m.cfe_resid_prior = 0.1;
  const double row[] = {0.0, 5.0};
  const uint64_t t1[] = {1};
  const uint64_t t0[] = {0};
  CfeTable a, b;
  a.entries[cfe_row_key(row, t1)] = CfeEntry{4.0, {2.0}};
  b.entries[cfe_row_key(row, t0)] = CfeEntry{1.0, {-1.0}};
  m.cfe_resid_tables = {a, b};
  // Row 0 matches both tables; row 1 (3, 6) matches neither and gets the residual prior 0.1 alone.
  const std::vector<double> x = {0.0, 5.0, 3.0, 6.0};
  const auto cols = apply_cfe_residual(m, x, 2, 2);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cfe_residual_column_count(m), 1u);
  const double v =
      cfe_residual_evidence(4.0, 2.0, 20.0, 0.1) + cfe_residual_evidence(1.0, -1.0, 20.0, 0.1);
  // The two residual evidences are summed, divided by 2 tables to the power 0.723, then the prior
  // is added.
  EXPECT_DOUBLE_EQ(cols[0][0], v / std::pow(2.0, 0.723) + 0.1);
  EXPECT_DOUBLE_EQ(cols[0][1], 0.1);
  // Worked: (2 + 20 x 0.1) / (20 + 4) = 1/6, minus 0.1 gives 0.0667, times 4 / 30.4 gives about
  // 0.00877.
  EXPECT_DOUBLE_EQ(cfe_residual_evidence(4.0, 2.0, 20.0, 0.1),
                   ((2.0 + 2.0) / 24.0 - 0.1) * 4.0 / (26.4 + 4.0));
}

}  // namespace
}  // namespace varnolt
