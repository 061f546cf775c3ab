// ordered_ctr_test.cpp: codes and pair keys, out-of-block columns against a naive version,
// selection (admission, ties, triples, multiclass) and the applying fallbacks.
#include "encode/ordered_ctr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct CodeCase {
  double v;
  int64_t code;
};
class CtrCode : public ::testing::TestWithParam<CodeCase> {};
// ctr_code truncates toward zero (3.99 to 3, -2.7 to -2, -0.5 to 0). NaN, -inf and values below
// the int64 range go to the minimum; +inf and 9.3e18, just past the maximum, go to the maximum.
TEST_P(CtrCode, TruncatesAndSaturates) { EXPECT_EQ(ctr_code(GetParam().v), GetParam().code); }
INSTANTIATE_TEST_SUITE_P(Values, CtrCode,
                         ::testing::Values(CodeCase{3.0, 3}, CodeCase{3.7, 3}, CodeCase{3.99, 3},
                                           CodeCase{-0.5, 0}, CodeCase{0.4, 0}, CodeCase{-2.7, -2},
                                           CodeCase{kNaN, kMin}, CodeCase{-kInf, kMin},
                                           CodeCase{-1e300, kMin}, CodeCase{kInf, kMax},
                                           CodeCase{9.3e18, kMax}));

// Pins exact pair keys. Argument order matters, (0, 0) gives 0, and a triple key feeds a pair key
// back in as the first argument.
TEST(CtrPairKey, WorkedKeys) {
  EXPECT_EQ(ctr_pair_key(2, 5), static_cast<int64_t>(0xD5FF28AA6A9460E9ull));
  // The same key read as a signed value: pair keys span the whole int64 range, negatives included.
  EXPECT_EQ(ctr_pair_key(2, 5), -3026655712172023575);
  EXPECT_EQ(ctr_pair_key(5, 2), static_cast<int64_t>(0xE60C53B9988056E3ull));
  EXPECT_EQ(ctr_pair_key(0, 0), 0);
  EXPECT_EQ(ctr_pair_key(ctr_pair_key(1, 2), 3), static_cast<int64_t>(0x6C4BBF5EB85117E3ull));
}

// The same columns by the definition: per permutation, blocks of the shuffled rows, each row's
// statistics over the rows of its key outside its block.
CtrColumns naive_column(const std::vector<int64_t>& keys, const std::vector<double>& y, double p,
                        double s, uint64_t perms, Rng& rng) {
  const std::size_t n = keys.size();
  // The block count is n clamped to [2, 5], so 1 row gives 2 blocks, 3 rows give 3 blocks, and 5
  // or more rows give 5.
  const std::size_t b = std::min<std::size_t>(std::max<std::size_t>(n, 2), 5);
  CtrColumns out;
  out.ctr_column.assign(n, 0.0);
  out.count_column.assign(n, 0.0);
  std::vector<std::size_t> block(n);
  for (uint64_t q = 0; q < perms; ++q) {
    std::vector<uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    // A single row is not shuffled and draws nothing from rng; the fast version has to do the same
    // for the two generators to end level.
    if (n > 1) shuffle(rng, perm);
    for (std::size_t e = 0; e < b; ++e) {
      // Block e takes the shuffled positions [n·e/b, n·(e+1)/b); for n = 57 the blocks hold 11,
      // 11, 12, 11 and 12 rows.
      for (std::size_t i = n * e / b; i < n * (e + 1) / b; ++i) block[perm[i]] = e;
    }
    for (std::size_t r = 0; r < n; ++r) {
      double cnt = 0.0, sum = 0.0;
      for (std::size_t o = 0; o < n; ++o) {
        // Only rows of the same key in other blocks count, so a row never sees its own label or
        // the labels of its block mates.
        if (keys[o] == keys[r] && block[o] != block[r]) {
          cnt += 1.0;
          sum += y[o];
        }
      }
      // Smoothed mean with prior weight s; with no outside rows cnt is 0 and the value is exactly
      // p.
      out.ctr_column[r] += (sum + p * s) / (s + cnt);
      out.count_column[r] += std::log(1.0 + cnt);
    }
  }
  // Each column is the plain mean over the permutations.
  for (std::size_t r = 0; r < n; ++r) {
    out.ctr_column[r] /= static_cast<double>(perms);
    out.count_column[r] /= static_cast<double>(perms);
  }
  return out;
}

class OrderedCtrColumn : public ::testing::TestWithParam<std::pair<std::size_t, uint64_t>> {};
TEST_P(OrderedCtrColumn, MatchesTheDefinition) {
  const auto [n, perms] = GetParam();
  // Seeded from the case, so each size gets fixed data: keys 0..3 and labels 0..2.
  std::mt19937 gen(static_cast<unsigned>(n + perms));
  std::vector<int64_t> keys(n);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    keys[r] = static_cast<int64_t>(gen() % 4);
    y[r] = static_cast<double>(gen() % 3);
  }
  // The two versions agree only if the fast one draws its shuffles in the same number and order as
  // the shuffle() calls here.
  Rng a(77), b(77);
  const CtrColumns fast = ordered_ctr_column(keys, y, n, 0.5, 30.0, perms, a);
  const CtrColumns slow = naive_column(keys, y, 0.5, 30.0, perms, b);
  ASSERT_EQ(fast.ctr_column.size(), n);
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_NEAR(fast.ctr_column[r], slow.ctr_column[r], 1e-12);
    EXPECT_NEAR(fast.count_column[r], slow.count_column[r], 1e-12);
  }
  // Both drew the same shuffles: the generators stand at the same place.
  EXPECT_EQ(a.next_u64(), b.next_u64());
}
INSTANTIATE_TEST_SUITE_P(Sizes, OrderedCtrColumn,
                         ::testing::Values(std::pair<std::size_t, uint64_t>{1, 1},
                                           std::pair<std::size_t, uint64_t>{3, 1},
                                           std::pair<std::size_t, uint64_t>{4, 2},
                                           std::pair<std::size_t, uint64_t>{10, 1},
                                           std::pair<std::size_t, uint64_t>{57, 3}));

TEST(OrderedCtrColumn, OneRowAndNoRows) {
  Rng rng(1), fresh(1);
  const CtrColumns one =
      ordered_ctr_column(std::vector<int64_t>{9}, std::vector<double>{1.0}, 1, 0.25, 30.0, 1, rng);
  EXPECT_EQ(one.ctr_column, std::vector<double>{0.25});
  EXPECT_EQ(one.count_column, std::vector<double>{0.0});
  Rng after_one(1);
  // Zero rows leave the columns and both maps empty.
  const CtrColumns none = ordered_ctr_column({}, {}, 0, 0.25, 30.0, 1, after_one);
  EXPECT_TRUE(none.ctr_column.empty() && none.ctr_map.empty() && none.count_map.empty());
  EXPECT_EQ(after_one.next_u64(), fresh.next_u64());  // no draw for zero rows
}

TEST(OrderedCtrColumn, TenRowsBlocksOfTwo) {
  // Key 1 on six rows: one or two of them share a row's block of two, so 5 or 4 lie outside it.
  const std::vector<int64_t> keys = {1, 1, 1, 1, 1, 1, 2, 2, 3, 3};
  const std::vector<double> y = {1, 0, 1, 1, 1, 1, 0, 0, 1, 0};
  Rng rng(3);
  // Ten rows give five blocks of two.
  const CtrColumns c = ordered_ctr_column(keys, y, 10, 0.5, 30.0, 1, rng);
  for (std::size_t r = 0; r < 6; ++r) {
    EXPECT_TRUE(c.count_column[r] == std::log(6.0) || c.count_column[r] == std::log(5.0)) << r;
  }
  // The maps use all rows of the key, not only out-of-block ones: six rows summing to 5 give (5 +
  // 0.5·30)/(30 + 6), and the count map gives log(1 + 6).
  EXPECT_DOUBLE_EQ(c.ctr_map.at(1), (5.0 + 15.0) / 36.0);
  EXPECT_DOUBLE_EQ(c.count_map.at(1), std::log(7.0));
}

TEST(OrderedCtrColumn, WorkedMapValues) {
  std::vector<int64_t> keys(10, 4);
  std::vector<double> y = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  Rng rng(2);
  const CtrColumns c = ordered_ctr_column(keys, y, 10, 0.5, 30.0, 1, rng);
  // Ten rows summing to 7: (7 + 15)/(30 + 10) = 0.55, with a count of log 11.
  EXPECT_DOUBLE_EQ(c.ctr_map.at(4), 0.55);
  EXPECT_DOUBLE_EQ(c.count_map.at(4), std::log(11.0));
}

// Three permutations use the generator in turn, exactly like three one-permutation calls on a
// generator with the same seed, and the column is their plain mean.
TEST(OrderedCtrColumn, ThreePermutationsAverageThreeDrawnInTurn) {
  std::vector<int64_t> keys(30);
  std::vector<double> y(30);
  for (int r = 0; r < 30; ++r) {
    keys[r] = r % 4;
    y[r] = (r * 7) % 5;
  }
  Rng a(8), b(8);
  const CtrColumns three = ordered_ctr_column(keys, y, 30, 1.0, 10.0, 3, a);
  std::vector<double> sum(30, 0.0);
  for (int q = 0; q < 3; ++q) {
    const CtrColumns one = ordered_ctr_column(keys, y, 30, 1.0, 10.0, 1, b);
    for (int r = 0; r < 30; ++r) sum[r] += one.ctr_column[r];
  }
  for (int r = 0; r < 30; ++r) EXPECT_NEAR(three.ctr_column[r], sum[r] / 3.0, 1e-12);
}

// Row-major matrix of n_rows by n_cols, with one label per row.
struct Table {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n_rows = 0, n_cols = 0;
};

// Columns: a = r % a_levels, b = (r / a_levels) % b_levels, then noise; the label leans on both.
Table pair_table(std::size_t n, std::size_t a_levels, std::size_t b_levels) {
  Table t;
  t.n_rows = n;
  t.n_cols = 2;
  std::mt19937 gen(4);
  for (std::size_t r = 0; r < n; ++r) {
    const double a = static_cast<double>(r % a_levels);
    const double b = static_cast<double>((r / a_levels) % b_levels);
    t.x.push_back(a);
    t.x.push_back(b);
    // The label is 1 when 2a + b plus noise in 0..3 exceeds 4.
    t.y.push_back((a * 2.0 + b + static_cast<double>(gen() % 4)) > 4.0 ? 1.0 : 0.0);
  }
  return t;
}

// Ordered CTR on, every column categorical and seed 5; the seed appears again in the generator
// check of the tie test.
VarnoltModel ctr_model(const char* task, std::size_t n_cols) {
  VarnoltModel m;
  m.task = task;
  m.ordered_ctr = true;
  m.cat_features.assign(n_cols, true);
  m.seed = 5;
  return m;
}

// After a fit, switching ordered_ctr off and fitting again returns no columns and empties the
// single and pair lists, their maps and the prior.
TEST(FitOrderedCtr, OffClearsEarlierStateAndGivesNothing) {
  const Table t = pair_table(100, 4, 5);
  VarnoltModel m = ctr_model("binary", 2);
  ASSERT_FALSE(fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols).empty());
  ASSERT_FALSE(m.ordered_ctr_maps.empty());
  m.ordered_ctr = false;
  EXPECT_TRUE(fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols).empty());
  EXPECT_TRUE(m.ordered_ctr_features.empty() && m.ordered_ctr_maps.empty() &&
              m.ordered_ctr_pair_features.empty() && m.ordered_ctr_pair_maps.empty());
  EXPECT_EQ(m.ordered_ctr_prior, 0.0);
}

// Table shape and the number of pairs expected to be admitted.
struct AdmissionCase {
  std::size_t a_levels, b_levels;
  std::size_t pairs;
};
class PairAdmission : public ::testing::TestWithParam<AdmissionCase> {};
TEST_P(PairAdmission, MeanRowsPerKeyAtLeastFive) {
  // 4 × 5 levels give 20 keys over 100 rows, a mean of 5 rows per key, so the pair is admitted. 3
  // × 7 levels give 21 keys, all present since 100 ≥ 21, a mean below 5, so none is.
  const Table t = pair_table(100, GetParam().a_levels, GetParam().b_levels);
  VarnoltModel m = ctr_model("regression", 2);
  const auto cols = fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);
  ASSERT_EQ(m.ordered_ctr_features.size(), 2u);
  EXPECT_EQ(m.ordered_ctr_pair_features.size(), GetParam().pairs);
  // Two columns per single (CTR and count) and three per pair; applying the model and counting its
  // columns must give the same layout.
  EXPECT_EQ(cols.size(), 4 + 3 * GetParam().pairs);
  EXPECT_EQ(apply_ordered_ctr(m, t.x, t.n_rows, t.n_cols).size(), cols.size());
  EXPECT_EQ(ordered_ctr_column_count(m), cols.size());
}
INSTANTIATE_TEST_SUITE_P(TwentyAndTwentyOneKeys, PairAdmission,
                         ::testing::Values(AdmissionCase{4, 5, 1}, AdmissionCase{3, 7, 0}));

TEST(FitOrderedCtr, TiedSinglesKeepColumnOrderAndSeedTheirOwnStream) {
  Table t = pair_table(120, 4, 5);
  // Column 2 repeats column 0: the same score, ranked after it.
  Table w;
  w.n_rows = t.n_rows;
  w.n_cols = 3;
  w.y = t.y;
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    w.x.insert(w.x.end(), {t.x[2 * r], t.x[2 * r + 1], t.x[2 * r]});
  }
  VarnoltModel m = ctr_model("regression", 3);
  const auto cols = fit_ordered_ctr(m, w.x, w.y, w.n_rows, w.n_cols);
  ASSERT_EQ(m.ordered_ctr_features.size(), 3u);
  const auto pos0 = std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), 0u);
  const auto pos2 = std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), 2u);
  // Equal scores keep column order, so column 2 sits right after column 0.
  EXPECT_EQ(pos0 + 1, pos2);
  // The first column is drawn from a generator keyed by seed XOR 0xC7A5CE57.
  const uint64_t first = m.ordered_ctr_features[0];
  std::vector<int64_t> codes(w.n_rows);
  for (std::size_t r = 0; r < w.n_rows; ++r) codes[r] = ctr_code(w.x[r * 3 + first]);
  // With the prior as the mean label, the seeded generator, one permutation and s = 30, the first
  // output column must be reproduced exactly.
  double p = 0.0;
  for (double v : w.y) p += v;
  p /= static_cast<double>(w.n_rows);
  Rng rng(5 ^ 0xC7A5CE57ull);
  EXPECT_EQ(cols[0], ordered_ctr_column(codes, w.y, w.n_rows, p, 30.0, 1, rng).ctr_column);
  // "regression" forms no triples even with three singles.
  EXPECT_TRUE(m.ordered_ctr_triple_features.empty());
}

TEST(FitOrderedCtr, BinaryFormsTriplesOnlyFromThreeSingles) {
  std::mt19937 gen(9);
  Table t;
  t.n_rows = 600;
  t.n_cols = 3;
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    double score = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double v = static_cast<double>(gen() % 3);
      t.x.push_back(v);
      score += v;
    }
    t.y.push_back(score + static_cast<double>(gen() % 3) > 4.0 ? 1.0 : 0.0);
  }
  VarnoltModel m = ctr_model("binary", 3);
  const auto cols = fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);
  ASSERT_EQ(m.ordered_ctr_features.size(), 3u);
  EXPECT_EQ(m.ordered_ctr_triple_features.size(), 1u);
  // Six single columns, three per pair and three for the one triple.
  EXPECT_EQ(cols.size(), 6 + 3 * m.ordered_ctr_pair_features.size() + 3);
  const auto applied = apply_ordered_ctr(m, t.x, t.n_rows, t.n_cols);
  EXPECT_EQ(applied.size(), cols.size());
  // Two categorical columns: pairs, no triples.
  m.cat_features = {true, true, false};
  // The refit replaces the earlier lists: two singles remain and the triple list is emptied.
  fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);
  EXPECT_EQ(m.ordered_ctr_features.size(), 2u);
  EXPECT_TRUE(m.ordered_ctr_triple_features.empty());
}

// Selection restated from the definitions, with the fixed defaults (T 16, s 30, m 2, A 5).
// Scores of a key vector: per key with at least 2 rows, against the reference q (the prior p for
// singles, the group's mean of its singles' full-data means for tuples); a log-likelihood gain for
// "binary", n (ctr - q)^2 otherwise. 0 when no candidate.
struct SelectionReference {
  // Held by reference, so the table must outlive this object.
  const Table& t;
  bool binary;
  // Set by the caller after construction, to the mean label.
  double p = 0.0;
  // Keeps both probabilities inside (0, 1) so the logs stay finite.
  static double clamp(double z) { return std::min(std::max(z, 1e-6), 0.999999); }
  double score(const std::vector<int64_t>& keys, const std::vector<double>& q_row,
               bool tuple) const {
    std::map<int64_t, std::array<double, 3>> g;  // n, S, sum of q_row
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      auto& e = g[keys[r]];
      e[0] += 1.0;
      e[1] += t.y[r];
      e[2] += q_row[r];
    }
    // Fewer than two distinct keys give nothing to split.
    if (g.size() < 2) return 0.0;
    // Tuples need a mean of at least 5 rows per key, the same admission rule the pair test checks:
    // 100 rows over 21 keys fail it.
    if (tuple && static_cast<double>(t.n_rows) / static_cast<double>(g.size()) < 5.0) return 0.0;
    double total = 0.0, rows = 0.0;
    for (const auto& [key, e] : g) {
      const double n = e[0], S = e[1];
      // Keys seen once add nothing, and their rows do not count toward the 4-row minimum.
      if (n < 2.0) continue;
      const double ctr = (S + 30.0 * p) / (30.0 + n);
      const double q = tuple ? e[2] / n : p;
      // Binary: the log-likelihood of the group's labels under its smoothed CTR minus that under
      // q. Otherwise: n times the squared gap between the CTR and q.
      total += binary ? S * std::log(clamp(ctr)) + (n - S) * std::log(1.0 - clamp(ctr)) -
                            S * std::log(clamp(q)) - (n - S) * std::log(1.0 - clamp(q))
                      : n * (ctr - q) * (ctr - q);
      rows += n;
    }
    // A non-finite or non-positive total, or fewer than 4 counted rows, scores 0, which rank()
    // then drops.
    return std::isfinite(total) && rows >= 4.0 && total > 0.0 ? total : 0.0;
  }
  // Candidate indices with a positive score, greater first, ties in index order.
  static std::vector<std::size_t> rank(const std::vector<double>& scores) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      if (scores[i] > 0.0) idx.push_back(i);
    }
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    return idx;
  }
};

// Five categorical columns of 2, 3, 4, 6 and 9 levels; the label leans on each with its own
// strength. "binary" takes 0/1 labels, "regression" the same as a score.
Table selection_table(bool binary) {
  Table t;
  t.n_rows = 600;
  t.n_cols = 5;
  std::mt19937 gen(17);
  const int levels[5] = {2, 3, 4, 6, 9};
  const double weight[5] = {0.6, 1.4, 0.9, 0.5, 1.1};
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    double z = -1.2;
    for (int c = 0; c < 5; ++c) {
      const int v = static_cast<int>(gen() % static_cast<unsigned>(levels[c]));
      t.x.push_back(static_cast<double>(v));
      // Each column adds its weight times 1, -0.5 or 0.2, chosen by v % 3.
      z += weight[c] * (v % 3 == 0 ? 1.0 : v % 3 == 1 ? -0.5 : 0.2);
    }
    const double u = static_cast<double>(gen() % 1000) / 1000.0;
    const double prob = 1.0 / (1.0 + std::exp(-z));
    // Binary draws a label from the logistic of z; regression keeps z + u as the label.
    t.y.push_back(binary ? (u < prob ? 1.0 : 0.0) : z + u);
  }
  return t;
}

class OrderedCtrSelection : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Tasks, OrderedCtrSelection, ::testing::Values("binary", "regression"));

TEST_P(OrderedCtrSelection, RanksAndTupleColumnsFollowTheDefinitions) {
  const bool binary = std::string(GetParam()) == "binary";
  const Table t = selection_table(binary);
  VarnoltModel m = ctr_model(GetParam(), t.n_cols);
  const auto cols = fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);

  // p starts at 0 and is filled in by the loop below.
  SelectionReference ref{t, binary};
  for (const double v : t.y) ref.p += v;
  ref.p /= static_cast<double>(t.n_rows);
  std::vector<std::vector<int64_t>> codes(t.n_cols, std::vector<int64_t>(t.n_rows));
  std::vector<std::vector<double>> full(t.n_cols, std::vector<double>(t.n_rows));
  std::vector<double> single_scores(t.n_cols);
  for (std::size_t c = 0; c < t.n_cols; ++c) {
    std::map<int64_t, std::pair<double, double>> g;
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      codes[c][r] = ctr_code(t.x[r * t.n_cols + c]);
      g[codes[c][r]].first += 1.0;
      g[codes[c][r]].second += t.y[r];
    }
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      const auto& [n, S] = g[codes[c][r]];
      // The full-data smoothed mean of the row's code, which each single contributes to the
      // tuples' reference q.
      full[c][r] = (S + 30.0 * ref.p) / (n + 30.0);
    }
    single_scores[c] = ref.score(codes[c], std::vector<double>(t.n_rows, ref.p), false);
  }
  const std::vector<std::size_t> singles = SelectionReference::rank(single_scores);
  // All five columns must score above 0, so the comparison covers every single.
  ASSERT_EQ(singles.size(), 5u);
  EXPECT_EQ(m.ordered_ctr_features, std::vector<uint64_t>(singles.begin(), singles.end()));
  if (binary) {
    // The squared-error term would rank the singles otherwise.
    SelectionReference squared{t, false, ref.p};
    std::vector<double> sq(t.n_cols);
    for (std::size_t c = 0; c < t.n_cols; ++c) {
      sq[c] = squared.score(codes[c], std::vector<double>(t.n_rows, ref.p), false);
    }
    ASSERT_NE(SelectionReference::rank(sq), singles);
  }

  // Tuples over rank positions: keys mix the codes in rank order, q from the full-data means.
  const auto tuple_rank = [&](const std::vector<std::vector<std::size_t>>& combos, bool against_p) {
    std::vector<double> scores;
    for (const auto& cmb : combos) {
      std::vector<int64_t> keys(t.n_rows);
      std::vector<double> q(t.n_rows);
      for (std::size_t r = 0; r < t.n_rows; ++r) {
        // Keys chain the codes in rank order, higher-ranked column first; a triple feeds the pair
        // key back in.
        keys[r] = ctr_pair_key(codes[singles[cmb[0]]][r], codes[singles[cmb[1]]][r]);
        double sum = full[singles[cmb[0]]][r] + full[singles[cmb[1]]][r];
        if (cmb.size() == 3) {
          keys[r] = ctr_pair_key(keys[r], codes[singles[cmb[2]]][r]);
          sum += full[singles[cmb[2]]][r];
        }
        q[r] = against_p ? ref.p : sum / static_cast<double>(cmb.size());
      }
      scores.push_back(ref.score(keys, q, true));
    }
    std::vector<std::vector<std::size_t>> ranked;
    for (const std::size_t i : SelectionReference::rank(scores)) ranked.push_back(combos[i]);
    return ranked;
  };
  std::vector<std::vector<std::size_t>> pair_combos, triple_combos;
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = i + 1; j < 5; ++j) {
      pair_combos.push_back({i, j});
      for (std::size_t k = j + 1; k < 5; ++k) triple_combos.push_back({i, j, k});
    }
  }
  const auto pairs = tuple_rank(pair_combos, false);
  ASSERT_NE(tuple_rank(pair_combos, true), pairs);  // scored against p they rank otherwise
  ColumnPairs want_pairs;
  // Expected pairs are stored as column indices, in rank order.
  for (const auto& cmb : pairs) want_pairs.emplace_back(singles[cmb[0]], singles[cmb[1]]);
  EXPECT_EQ(m.ordered_ctr_pair_features, want_pairs);
  ColumnTriples want_triples;
  if (binary) {
    // Only binary forms triples, ranked by the same tuple rule.
    for (const auto& cmb : tuple_rank(triple_combos, false)) {
      want_triples.push_back({singles[cmb[0]], singles[cmb[1]], singles[cmb[2]]});
    }
    ASSERT_FALSE(want_triples.empty());
  }
  EXPECT_EQ(m.ordered_ctr_triple_features, want_triples);

  // Layout: two columns per single, then CTR, count and residual per pair and per triple; the
  // residual subtracts the mean of the singles' training (out-of-block) CTR columns.
  ASSERT_EQ(cols.size(), 10 + 3 * (want_pairs.size() + want_triples.size()));
  // A single's training CTR column sits at twice its rank position, with its count column just
  // after it.
  const auto training_ctr = [&](uint64_t column) -> const std::vector<double>& {
    const auto at = std::find(singles.begin(), singles.end(), column) - singles.begin();
    return cols[2 * static_cast<std::size_t>(at)];
  };
  for (std::size_t i = 0; i < want_pairs.size(); ++i) {
    // For each tuple the CTR is at offset 0, the count at 1 and the residual at 2; ASSERT_EQ
    // demands the exact rounding of ctr − (a + b)/2.
    const auto& ctr = cols[10 + 3 * i];
    const auto& a = training_ctr(want_pairs[i].first);
    const auto& b = training_ctr(want_pairs[i].second);
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      ASSERT_EQ(cols[12 + 3 * i][r], ctr[r] - (a[r] + b[r]) / 2.0) << "pair " << i << " row " << r;
    }
  }
  // Triples follow all pairs.
  const std::size_t first_triple = 10 + 3 * want_pairs.size();
  for (std::size_t i = 0; i < want_triples.size(); ++i) {
    const auto& ctr = cols[first_triple + 3 * i];
    const auto& a = training_ctr(want_triples[i][0]);
    const auto& b = training_ctr(want_triples[i][1]);
    const auto& c = training_ctr(want_triples[i][2]);
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      ASSERT_EQ(cols[first_triple + 3 * i + 2][r], ctr[r] - (a[r] + b[r] + c[r]) / 3.0)
          << "triple " << i << " row " << r;
    }
  }
}

TEST(FitOrderedCtr, MulticlassGivesTwoColumnsPerClassAndKeptColumn) {
  Table t = pair_table(150, 3, 4);
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    // The label is min(a + [b ≥ 2], 2), giving three classes 0..2.
    t.y[r] = std::min(t.x[2 * r] + (t.x[2 * r + 1] >= 2.0 ? 1.0 : 0.0), 2.0);
  }
  VarnoltModel m = ctr_model("multiclass", 2);
  const auto cols = fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);
  // Six entries (two columns times three classes) with two output columns each make 12.
  EXPECT_EQ(cols.size(), 12u);
  EXPECT_EQ(m.ordered_ctr_features.size(), 6u);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_prior, 1.0 / 3.0);
  EXPECT_EQ(apply_ordered_ctr(m, t.x, t.n_rows, t.n_cols).size(), 12u);
  // Label 2.4 raises K to 3 but counts for no class; its one-hot target still marks class 2.
  for (std::size_t r = 0; r < t.n_rows; ++r) t.y[r] = t.y[r] == 2.0 ? 0.0 : t.y[r];
  t.y[0] = 2.4;
  fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);
  // Priors come in runs of three, one per class.
  ASSERT_EQ(m.ordered_ctr_priors.size() % 3, 0u);
  ASSERT_FALSE(m.ordered_ctr_priors.empty());
  // No row has a label of exactly 2, so class 2's prior sits at the 1e-6 floor.
  EXPECT_EQ(m.ordered_ctr_priors[2], 1e-6);
  const uint64_t col = m.ordered_ctr_features[2];
  // This is row 0's code in entry 2's column. Row 0's target marks class 2, so this map value
  // rises above the floor.
  const int64_t code = ctr_code(t.x[col]);
  EXPECT_GT(m.ordered_ctr_maps[2].at(code), 1e-6);
}

TEST(FitOrderedCtr, SettingsAtZeroBehaveAsTheirFloors) {
  const Table t = pair_table(100, 4, 5);
  VarnoltModel m = ctr_model("regression", 2);
  // Zero permutations and zero smoothing must not break the fit; the map checked below shows the
  // smoothing taken as 1e-12.
  m.ordered_ctr_permutations = 0;
  m.ordered_ctr_smooth = 0.0;
  fit_ordered_ctr(m, t.x, t.y, t.n_rows, t.n_cols);
  ASSERT_FALSE(m.ordered_ctr_maps.empty());
  double n = 0.0, s = 0.0;
  const uint64_t c = m.ordered_ctr_features[0];
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    // The values are integers, so the rows with value 0.0 are exactly the rows of code 0.
    if (t.x[r * 2 + c] == 0.0) {
      n += 1.0;
      s += t.y[r];
    }
  }
  // Entry 0's map at code 0 is (S + p·1e-12)/(n + 1e-12), close to the raw mean of those rows.
  EXPECT_DOUBLE_EQ(m.ordered_ctr_maps[0].at(0), (s + m.ordered_ctr_prior * 1e-12) / (n + 1e-12));
}

// Hand-built binary model with single entries on columns 4 and 7 and one pair; the prior and count
// lists are shorter than the entry list, which exercises the fallbacks.
VarnoltModel applied_ctr_model() {
  VarnoltModel m;
  m.task = "binary";
  m.ordered_ctr_prior = 0.4;
  m.ordered_ctr_features = {4, 7};
  m.ordered_ctr_priors = {0.3};  // the second entry falls back to the model prior
  m.ordered_ctr_maps = {{{2, 0.9}}, {{5, 0.1}}};
  m.ordered_ctr_count_maps = {{{2, 1.5}}};  // none for the second entry
  m.ordered_ctr_pair_features = {{4, 7}};
  m.ordered_ctr_pair_maps = {{{ctr_pair_key(2, 5), 0.8}}};
  m.ordered_ctr_pair_count_maps = {{{ctr_pair_key(2, 5), 2.0}}};
  return m;
}

TEST(ApplyOrderedCtr, FallbacksDifferByKind) {
  const VarnoltModel m = applied_ctr_model();
  std::vector<double> x(3 * 8, 0.0);
  x[0 * 8 + 4] = 2.0;  // seen codes, seen pair key (2, 5)
  x[0 * 8 + 7] = 5.0;
  x[1 * 8 + 4] = 5.0;  // the swapped pair (5, 2): an unseen key, unseen single codes
  x[1 * 8 + 7] = 2.0;
  x[2 * 8 + 4] = 2.9;  // codes 2 and 5 again; the pair key is seen
  x[2 * 8 + 7] = 5.5;
  // Three rows of eight columns.
  const auto cols = apply_ordered_ctr(m, x, 3, 8);
  // Two columns per single and three for the pair: 2 + 2 + 3.
  ASSERT_EQ(cols.size(), 2u + 2 + 3);
  EXPECT_EQ(cols[0], (std::vector<double>{0.9, 0.3, 0.9}));  // entry prior for the unseen code
  EXPECT_EQ(cols[1], (std::vector<double>{1.5, 0.0, 1.5}));
  EXPECT_EQ(cols[2], (std::vector<double>{0.1, 0.4, 0.1}));  // P0: no prior listed for entry 1
  EXPECT_EQ(cols[3], (std::vector<double>{0.0, 0.0, 0.0}));  // no count map for entry 1
  EXPECT_EQ(cols[4], (std::vector<double>{0.8, 0.4, 0.8}));
  EXPECT_EQ(cols[5], (std::vector<double>{2.0, 0.0, 2.0}));
  // Row 0's residual is the pair CTR minus the mean of the two singles' CTRs.
  EXPECT_DOUBLE_EQ(cols[6][0], 0.8 - (0.9 + 0.1) / 2);
  EXPECT_DOUBLE_EQ(cols[6][1], 0.4 - (0.4 + 0.4) / 2);  // unusable singles inside a residual: P0
}

TEST(ApplyOrderedCtr, ShortMapListsSkipTheirEntries) {
  VarnoltModel m = applied_ctr_model();
  // Only entry 0 keeps a map and the pair has none, so just two columns remain.
  m.ordered_ctr_maps.resize(1);
  m.ordered_ctr_pair_maps.clear();
  EXPECT_EQ(ordered_ctr_column_count(m), 2u);
  EXPECT_EQ(apply_ordered_ctr(m, std::vector<double>(8, 1.0), 1, 8).size(), 2u);
  // A default model has no entries and yields no columns.
  EXPECT_TRUE(apply_ordered_ctr(VarnoltModel{}, std::vector<double>(8, 1.0), 1, 8).empty());
}

TEST(ApplyOrderedCtr, ColumnPastTheRowsIsABrokenInvariant) {
  const VarnoltModel m = applied_ctr_model();
  // With seven columns, entry 1's column 7 lies outside the row and the call throws
  // InternalFailure.
  EXPECT_THROW(apply_ordered_ctr(m, std::vector<double>(7, 1.0), 1, 7), InternalFailure);
}

}  // namespace
}  // namespace varnolt
