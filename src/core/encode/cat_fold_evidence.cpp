// cat_fold_evidence.cpp: tuple selection, out-of-fold evidence, the full-table evidence of new rows
// and the residual-evidence column of new rows.
#include "encode/cat_fold_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "encode/cfe_keys.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "platform/sort.hpp"

namespace varnolt {

bool cfe_regression_like(const VarnoltModel& model) {
  return model.task != "binary" && model.task != "multiclass";
}

// The fold count is the requested count raised to at least 2, capped at n_rows / 8 so each fold
// keeps about eight rows, then held within 2 to 16, which also keeps every fold index inside a
// uint8_t. For cfe_folds = 10 and n_rows = 40 the cap gives 5; for cfe_folds = 0 and 1000 rows it
// gives 2.
std::size_t cfe_fold_count(uint64_t cfe_folds, std::size_t n_rows) {
  const uint64_t asked = std::max<uint64_t>(cfe_folds, 2);
  return static_cast<std::size_t>(
      std::min<uint64_t>(std::max<uint64_t>(std::min<uint64_t>(asked, n_rows / 8), 2), 16));
}

// Row i of the shuffled order gets fold i % n_folds, so fold sizes differ by at most one. For
// example, 10 rows in 3 folds gives sizes 4, 3 and 3. n_folds must be nonzero.
std::vector<uint8_t> cfe_row_folds(uint64_t seed, std::size_t n_rows, std::size_t n_folds) {
  std::vector<uint32_t> order(n_rows);
  std::iota(order.begin(), order.end(), 0u);
  Rng rng(seed + 3326u);
  shuffle(rng, order);
  std::vector<uint8_t> fold(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) fold[order[i]] = static_cast<uint8_t>(i % n_folds);
  return fold;
}

// A count of zero is treated as one, so dividing by the scale never divides by zero. For 8 tuples
// the scale is about 4.50.
double cfe_total_scale(std::size_t n_tuples) {
  return std::pow(static_cast<double>(std::max<std::size_t>(n_tuples, 1)), 0.723);
}

// The smoothed key mean minus the prior is shrunk by W / (1.32 m + W), so W = 0 gives exactly 0.
// With W = 10, s = 5, m = 20 and d = 0: (5 / 30) * 10 / 36.4 is about 0.0458.
double cfe_residual_evidence(double w, double s, double m, double prior) {
  return ((s + m * prior) / (m + w) - prior) * w / (1.32 * m + w);
}

namespace {

// Order groups of the K = 1 aggregates: singles, pairs, then triples and quads together.
constexpr std::size_t kOrderGroups = 3;
// Tuples of order 1 map to group 0, order 2 to group 1, and order 3 and up to group 2. Order 0
// returns kOrderGroups, which no loop over g < kOrderGroups matches.
std::size_t order_group(std::size_t order) {
  if (order == 1) return 0;
  if (order == 2) return 1;
  if (order >= 3) return 2;
  return kOrderGroups;  // the empty tuple counts in the total only
}

// Sum / n^0.723 + base and (optionally) the row maximum, over the chosen tuples and target c.
void append_aggregate(std::vector<std::vector<double>>& out,
                      std::span<const CfeTupleColumns> tuples, std::span<const std::size_t> members,
                      std::size_t k, std::size_t c, double base, bool aggmax, std::size_t n_rows) {
  // The divisor comes from the number of members, not the row count, so every row of one aggregate
  // shares the same scale.
  const double scale = cfe_total_scale(members.size());
  std::vector<double> sum(n_rows, 0.0);
  for (const std::size_t t : members) {
    const std::vector<double>& ev = tuples[t].evidence;
    // Evidence is row-major n_rows x k, so class c of row r sits at r * k + c.
    for (std::size_t r = 0; r < n_rows; ++r) sum[r] += ev[r * k + c];
  }
  // A row with no evidence from any member lands exactly on base, which is the prior logit, or the
  // prior mean for regression-like tasks.
  for (double& v : sum) v = v / scale + base;
  out.push_back(std::move(sum));
  if (!aggmax) return;
  std::vector<double> top(n_rows, -std::numeric_limits<double>::infinity());
  for (const std::size_t t : members) {
    const std::vector<double>& ev = tuples[t].evidence;
    for (std::size_t r = 0; r < n_rows; ++r) top[r] = nan_max(top[r], ev[r * k + c]);
  }
  // A maximum that is still non-finite, such as the starting minus infinity, is written as 0 so
  // the column holds only finite values from this step.
  for (double& v : top) {
    if (!std::isfinite(v)) v = 0.0;
  }
  out.push_back(std::move(top));
}

}  // namespace

// The order of the columns pushed here is the layout that cfe_column_count counts and that
// apply_cat_fold_evidence must reproduce. Changing one of the three requires changing the others.
std::vector<std::vector<double>> assemble_cfe_columns(std::span<const CfeTupleColumns> tuples,
                                                      const CfeLayout& layout, std::size_t n_rows) {
  const std::size_t k = layout.k;
  VARNOLT_CHECK(layout.prior.size() >= k, "fold evidence: prior shorter than K");
  std::vector<std::vector<double>> out;
  std::vector<std::size_t> all(tuples.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  if (k >= 2) {
    for (std::size_t c = 0; c < k; ++c) {
      // With K of at least 2, the per-tuple columns are dropped, and each class gets one sum
      // column, plus a max column when aggmax is set, around that class's prior logit.
      append_aggregate(out, tuples, all, k, c, cfe_logit(layout.prior[c]), layout.aggmax, n_rows);
    }
    return out;
  }
  for (const CfeTupleColumns& t : tuples) {
    out.push_back(t.evidence);
    if (layout.dual_prior) out.push_back(t.dual_evidence);
    if (layout.counter) out.push_back(t.log_count);
  }
  // Every K = 1 aggregate is built around the same base, so a row with no evidence reads as the
  // prior in each of them.
  const double base = layout.regression_like ? layout.prior[0] : cfe_logit(layout.prior[0]);
  // This overall total never takes a max column, which is why cfe_column_count adds a plain 1 for
  // it.
  append_aggregate(out, tuples, all, 1, 0, base, false, n_rows);
  for (std::size_t g = 0; g < kOrderGroups; ++g) {
    std::vector<std::size_t> members;
    for (std::size_t t = 0; t < tuples.size(); ++t) {
      if (order_group(tuples[t].order) == g) members.push_back(t);
    }
    // Order groups with no tuples produce no columns. This mirrors the any_of test in
    // cfe_column_count.
    if (!members.empty()) append_aggregate(out, tuples, members, 1, 0, base, layout.aggmax, n_rows);
  }
  return out;
}

// For K = 1, orders {1, 1, 2} with dual_prior on, counter off and aggmax on, the count is 3 * 2 +
// 1 = 7, plus 2 for each of groups 0 and 1, giving 11. For K = 3 with aggmax on, the count is 6.
std::size_t cfe_column_count(std::span<const std::size_t> orders, const CfeLayout& layout) {
  const std::size_t a = layout.aggmax ? 1 : 0;
  if (layout.k >= 2) {
    // A stored target count comes from a file: the count saturates rather than wrap to a width
    // the load check would accept.
    if (layout.k > std::numeric_limits<std::size_t>::max() / 2) {
      return std::numeric_limits<std::size_t>::max();
    }
    return layout.k * (1 + a);
  }
  std::size_t n = orders.size() * (1 + (layout.dual_prior ? 1 : 0) + (layout.counter ? 1 : 0)) + 1;
  for (std::size_t g = 0; g < kOrderGroups; ++g) {
    if (std::any_of(orders.begin(), orders.end(),
                    [&](std::size_t o) { return order_group(o) == g; })) {
      n += 1 + a;
    }
  }
  return n;
}

std::vector<std::size_t> cfe_rank_order(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Non-NaN scores, including infinities, are moved to the front with their order kept. Only that
  // prefix is sorted, descending. Scores {0.5, NaN, 2, 0.5} give the order {2, 0, 3, 1}.
  const auto finite_end = std::stable_partition(
      order.begin(), order.end(), [&](std::size_t i) { return !std::isnan(scores[i]); });
  stable_sort_by(std::span<std::size_t>(order.begin(), finite_end),
                 [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

namespace {

struct Candidate {
  double score = 0.0;
  std::vector<uint64_t> tuple;
};

// x is row-major n_rows x n_cols, prior holds one mean per class, and m is the smoothing weight.
// The default of 20 is always replaced by the fit.
struct FitInputs {
  std::span<const double> x;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::size_t k = 1;
  std::span<const double> targets;  // n_rows x k
  std::span<const double> prior;
  double m = 20.0;
};

// The tuples are taken by value so that each one can be moved into its Candidate. This is possible
// because cfe_rank_order lists every index exactly once.
std::vector<Candidate> score_candidates(const FitInputs& in,
                                        std::vector<std::vector<uint64_t>> tuples) {
  std::vector<double> scores = parallel_map(tuples.size(), [&](std::size_t i) {
    const std::vector<int64_t> keys = cfe_tuple_keys(in.x, in.n_rows, in.n_cols, tuples[i]);
    return score_cfe_tuple(keys, in.targets, in.k, in.prior, in.m);
  });
  std::vector<Candidate> ranked;
  ranked.reserve(tuples.size());
  for (const std::size_t i : cfe_rank_order(scores)) {
    ranked.push_back({scores[i], std::move(tuples[i])});
  }
  return ranked;
}

// Of the ranked candidates, the first `examined`, each kept only with a positive score.
void select_positive(const std::vector<Candidate>& ranked, uint64_t examined,
                     std::vector<std::vector<uint64_t>>& selected) {
  // Candidates with a non-positive score still use up one of the `examined` slots. Results are
  // appended to `selected` after whatever it already holds.
  for (std::size_t i = 0; i < ranked.size() && i < examined; ++i) {
    if (ranked[i].score > 0.0) selected.push_back(ranked[i].tuple);
  }
}

// Combinations come out in lexicographic index order, for example {a,b}, {a,c}, {b,c} from {a,b,c}
// with len 2. Twelve columns give 66 pairs, and six give 20 triples or 15 quads.
std::vector<std::vector<uint64_t>> combinations(std::span<const uint64_t> cols, std::size_t len) {
  std::vector<std::vector<uint64_t>> out;
  std::vector<std::size_t> idx(len);
  const auto rec = [&](auto& self, std::size_t depth, std::size_t from) -> void {
    if (depth == len) {
      std::vector<uint64_t> t(len);
      for (std::size_t j = 0; j < len; ++j) t[j] = cols[idx[j]];
      out.push_back(std::move(t));
      return;
    }
    for (std::size_t i = from; i < cols.size(); ++i) {
      idx[depth] = i;
      self(self, depth + 1, i + 1);
    }
  };
  rec(rec, 0, 0);
  return out;
}

std::vector<std::vector<uint64_t>> select_tuples(const FitInputs& in, const VarnoltModel& model,
                                                 std::span<const uint64_t> categorical) {
  std::vector<std::vector<uint64_t>> singles;
  for (const uint64_t c : categorical) singles.push_back({c});
  const std::vector<Candidate> ranked = score_candidates(in, std::move(singles));
  std::vector<std::vector<uint64_t>> selected;
  for (const Candidate& c : ranked) {
    // Only positively scored singles are kept, at most 64, in rank order. The first of them then
    // seed the pair, triple and quad stages.
    if (c.score > 0.0 && selected.size() < 64) selected.push_back(c.tuple);
  }
  const std::size_t kept = selected.size();
  if (kept == 0) return selected;
  std::vector<uint64_t> top;
  // Pairs draw on up to 12 of the best singles, while triples and quads draw on up to 6. This
  // limits the candidates scored to at most 66, 20 and 15.
  for (std::size_t i = 0; i < std::min<std::size_t>(kept, 12); ++i) top.push_back(selected[i][0]);
  const std::span<const uint64_t> top6 =
      std::span<const uint64_t>(top).first(std::min<std::size_t>(top.size(), 6));
  const struct {
    uint64_t cap;
    std::size_t len;
    std::span<const uint64_t> from;
  } stages[] = {{model.cfe_max_pairs, 2, top},
                {model.cfe_max_triples, 3, top6},
                {model.cfe_max_quads, 4, top6}};
  for (const auto& st : stages) {
    // The check kept >= len also guarantees that top6 has at least len columns, because top6 holds
    // min(kept, 6) of them.
    if (st.cap == 0 || kept < st.len) continue;
    select_positive(score_candidates(in, combinations(st.from, st.len)), st.cap, selected);
  }
  return selected;
}

struct TupleFit {
  CfeTupleColumns columns;
  CfeTable table;
};

// Each key's totals over all rows are reduced by the counts and sums of the row's own fold, so a
// row's evidence uses only the other folds. Example: a key with 10 rows, 3 of them in this row's
// fold, gives w = 7. If every row of a key shares one fold, w = 0 and the evidence is 0.
TupleFit out_of_fold_evidence(const FitInputs& in, std::span<const uint64_t> tuple,
                              std::span<const uint8_t> fold, std::size_t n_folds,
                              const EvidenceRule& rule) {
  const std::size_t n = in.n_rows;
  const std::size_t k = in.k;
  const std::vector<int64_t> keys = cfe_tuple_keys(in.x, n, in.n_cols, tuple);
  const KeyGroups g = group_keys(keys, in.targets, k);
  std::vector<double> fold_count(g.size() * n_folds, 0.0);
  std::vector<double> fold_sums(g.size() * n_folds * k, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const uint32_t gi = g.of_row[r];
    // Rows whose key is missing stay at 0 in evidence, dual evidence and log count.
    if (gi == kNoGroup) continue;
    const std::size_t cell = gi * n_folds + fold[r];
    fold_count[cell] += 1.0;
    for (std::size_t c = 0; c < k; ++c) fold_sums[cell * k + c] += in.targets[r * k + c];
  }
  TupleFit out;
  CfeTupleColumns& cols = out.columns;
  cols.order = tuple.size();
  cols.evidence.assign(n * k, 0.0);
  cols.dual_evidence.assign(n * k, 0.0);
  cols.log_count.assign(n, 0.0);
  std::vector<double> other(k);
  for (std::size_t r = 0; r < n; ++r) {
    const uint32_t gi = g.of_row[r];
    if (gi == kNoGroup) continue;
    const std::size_t cell = gi * n_folds + fold[r];
    const double w = g.counts[gi] - fold_count[cell];
    for (std::size_t c = 0; c < k; ++c) other[c] = g.sums[gi * k + c] - fold_sums[cell * k + c];
    cols.log_count[r] =
        cfe_row_evidence(rule, cols.order, w, other.data(), cols.evidence.data() + r * k,
                         cols.dual_evidence.data() + r * k);
  }
  // The stored table keeps the full-data counts and sums, without any fold removed, for use on new
  // rows. Keys from group_keys are distinct, so emplace never collides.
  out.table.entries.reserve(g.size());
  for (std::size_t gi = 0; gi < g.size(); ++gi) {
    CfeEntry e;
    e.count = g.counts[gi];
    e.sums.assign(g.sums.begin() + gi * k, g.sums.begin() + (gi + 1) * k);
    out.table.entries.emplace(g.keys[gi], std::move(e));
  }
  return out;
}

// K and the one-hot targets of "multiclass"; K = 0 when fewer than two classes qualify.
std::size_t multiclass_targets(std::span<const double> y, std::size_t n_rows,
                               std::vector<double>& targets) {
  bool any = false;
  uint64_t largest = 0;
  for (const double v : y) {
    if (!std::isfinite(v) || v < 0.0) continue;
    any = true;
    largest = std::max(largest, saturating_cast<uint64_t>(std::round(v)));
  }
  // Labels that are all 0 give largest + 1 = 1, which is below 2, so K = 0. The max test keeps
  // largest + 1 from wrapping.
  if (!any || largest == std::numeric_limits<uint64_t>::max() || largest + 1 < 2) return 0;
  // The fit refuses labels that could not index a class, so K stays small here.
  VARNOLT_CHECK(largest < (uint64_t{1} << 24), "fold evidence: class count out of range");
  const std::size_t k = static_cast<std::size_t>(largest + 1);
  targets.assign(n_rows * k, 0.0);
  const std::size_t labelled = std::min(n_rows, y.size());
  for (std::size_t r = 0; r < labelled; ++r) {
    const uint64_t cls = saturating_cast<uint64_t>(std::round(y[r]));
    // Labels {0, 2, 1} give K = 3, and row 1 sets targets[1 * 3 + 2]. Rows past y.size() stay all
    // zero.
    targets[r * k + std::min<uint64_t>(cls, k - 1)] = 1.0;
  }
  return k;
}

bool is_categorical(const VarnoltModel& model, std::size_t c) {
  // Columns beyond the length of cat_features count as non-categorical.
  return c < model.cat_features.size() && model.cat_features[c];
}

}  // namespace

void reset_fold_evidence_state(VarnoltModel& model) {
  model.cfe_tuples.clear();
  model.cfe_tables.clear();
  model.cfe_prior.clear();
  // A zero cfe_n_out makes applied_tuple_count return 0, so apply and column-count both report no
  // columns.
  model.cfe_n_out = 0;
}

std::vector<std::vector<double>> fit_cat_fold_evidence(VarnoltModel& model,
                                                       std::span<const double> x,
                                                       std::span<const double> y,
                                                       std::size_t n_rows, std::size_t n_cols) {
  // Resetting first means every early return below leaves the model with no fold evidence from an
  // earlier fit.
  reset_fold_evidence_state(model);
  if (n_rows < 40 || !model.cat_fold_evidence || n_cols == 0) return {};
  VARNOLT_CHECK(x.size() >= n_rows * n_cols, "fold evidence: matrix shorter than its shape");
  std::vector<uint64_t> categorical;
  for (std::size_t c = 0; c < n_cols; ++c) {
    if (is_categorical(model, c)) categorical.push_back(c);
  }
  if (categorical.empty()) return {};

  std::vector<double> targets;
  std::size_t k = 1;
  if (model.task == "multiclass") {
    k = multiclass_targets(y, n_rows, targets);
    if (k == 0) return {};
  } else {
    VARNOLT_CHECK(y.size() >= n_rows, "fold evidence: fewer labels than rows");
    // Outside multiclass, the labels themselves are the single target column. For binary, this
    // makes the prior the fraction of positive labels.
    targets.assign(y.begin(), y.begin() + n_rows);
  }
  std::vector<double> prior(k, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < k; ++c) prior[c] += targets[r * k + c];
  }
  // For example, 30 positives in 100 rows give a prior of 0.3, and the K = 1 base logit ln(0.3 /
  // 0.7) is about -0.847.
  for (double& p : prior) p /= static_cast<double>(n_rows);

  // m is floored at 1e-6 so that m + w stays positive even when w = 0.
  const FitInputs in{x, n_rows, n_cols, k, targets, prior, std::max(model.cfe_smooth, 1e-6)};
  const std::size_t n_folds = cfe_fold_count(model.cfe_folds, n_rows);
  // Folds depend only on the seed and the row count, so refitting the same data gives the same
  // out-of-fold columns.
  const std::vector<uint8_t> fold = cfe_row_folds(model.seed, n_rows, n_folds);
  std::vector<std::vector<uint64_t>> tuples = select_tuples(in, model, categorical);
  if (tuples.empty()) return {};

  const EvidenceRule rule{prior, in.m, cfe_regression_like(model)};
  std::vector<TupleFit> fits = parallel_map(tuples.size(), [&](std::size_t i) {
    return out_of_fold_evidence(in, tuples[i], fold, n_folds, rule);
  });
  std::vector<CfeTupleColumns> per_tuple;
  per_tuple.reserve(fits.size());
  for (TupleFit& f : fits) per_tuple.push_back(std::move(f.columns));
  // The layout views prior. The columns are therefore assembled before prior is moved into the
  // model, and the model fields are written only on this path.
  const CfeLayout layout{
      k, prior, rule.regression_like, model.cfe_dual_prior, model.cfe_counter, model.cfe_aggmax};
  std::vector<std::vector<double>> out = assemble_cfe_columns(per_tuple, layout, n_rows);

  model.cfe_tuples = std::move(tuples);
  model.cfe_tables.reserve(fits.size());
  for (TupleFit& f : fits) model.cfe_tables.push_back(std::move(f.table));
  model.cfe_prior = std::move(prior);
  // A nonzero cfe_n_out is what marks the stored tuples and tables as usable.
  model.cfe_n_out = k;
  return out;
}

namespace {

std::size_t applied_tuple_count(const VarnoltModel& model) {
  if (model.cfe_n_out == 0) return 0;
  // The shorter of the two lists bounds the count, so mismatched stored lengths never index past
  // either list.
  return std::min(model.cfe_tuples.size(), model.cfe_tables.size());
}

// The prior view is cut to the first K values, checked first because a stored prior could be
// shorter than K.
CfeLayout stored_layout(const VarnoltModel& model) {
  const std::size_t k = static_cast<std::size_t>(model.cfe_n_out);
  VARNOLT_CHECK(model.cfe_prior.size() >= k, "fold evidence: stored prior shorter than K");
  return CfeLayout{k,
                   std::span<const double>(model.cfe_prior).first(k),
                   cfe_regression_like(model),
                   model.cfe_dual_prior,
                   model.cfe_counter,
                   model.cfe_aggmax};
}

// Full-table counts are used with no fold removed, so these columns suit rows that did not shape
// the table. Keys that are unseen or missing leave zeros, as rows without a group do during the
// fit.
CfeTupleColumns full_table_evidence(std::span<const double> x, std::size_t n_rows,
                                    std::size_t n_cols, std::span<const uint64_t> tuple,
                                    const CfeTable& table, const EvidenceRule& rule) {
  const std::size_t k = rule.prior.size();
  for (const auto& [key, entry] : table.entries) {
    // Every entry is checked before any row reads K sums through sums.data().
    VARNOLT_CHECK(entry.sums.size() >= k, "fold evidence: table entry with fewer sums than K");
  }
  const std::vector<int64_t> keys = cfe_tuple_keys(x, n_rows, n_cols, tuple);
  CfeTupleColumns cols;
  cols.order = tuple.size();
  cols.evidence.assign(n_rows * k, 0.0);
  cols.dual_evidence.assign(n_rows * k, 0.0);
  cols.log_count.assign(n_rows, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (keys[r] == kMissingTupleKey) continue;
    const auto it = table.entries.find(keys[r]);
    if (it == table.entries.end()) continue;
    cols.log_count[r] =
        cfe_row_evidence(rule, cols.order, it->second.count, it->second.sums.data(),
                         cols.evidence.data() + r * k, cols.dual_evidence.data() + r * k);
  }
  return cols;
}

}  // namespace

std::vector<std::vector<double>> apply_cat_fold_evidence(const VarnoltModel& model,
                                                         std::span<const double> x,
                                                         std::size_t n_rows, std::size_t n_cols) {
  const std::size_t n_tuples = applied_tuple_count(model);
  if (n_tuples == 0 || n_rows == 0) return {};
  const CfeLayout layout = stored_layout(model);
  // m is floored exactly as in the fit, so the same table yields the same evidence formula.
  const EvidenceRule rule{layout.prior, std::max(model.cfe_smooth, 1e-6), layout.regression_like};
  const std::vector<CfeTupleColumns> per_tuple = parallel_map(n_tuples, [&](std::size_t i) {
    return full_table_evidence(x, n_rows, n_cols, model.cfe_tuples[i], model.cfe_tables[i], rule);
  });
  return assemble_cfe_columns(per_tuple, layout, n_rows);
}

std::size_t cat_fold_evidence_column_count(const VarnoltModel& model) {
  const std::size_t n_tuples = applied_tuple_count(model);
  if (n_tuples == 0) return 0;
  std::vector<std::size_t> orders(n_tuples);
  for (std::size_t i = 0; i < n_tuples; ++i) orders[i] = model.cfe_tuples[i].size();
  // cfe_column_count reads only k and the three flags, so an empty prior is enough here.
  CfeLayout layout{static_cast<std::size_t>(model.cfe_n_out),
                   {},
                   false,
                   model.cfe_dual_prior,
                   model.cfe_counter,
                   model.cfe_aggmax};
  return cfe_column_count(orders, layout);
}

std::vector<std::vector<double>> apply_cfe_residual(const VarnoltModel& model,
                                                    std::span<const double> x, std::size_t n_rows,
                                                    std::size_t n_cols) {
  if (cfe_residual_column_count(model) == 0 || n_rows == 0) return {};
  const double m = std::max(model.cfe_smooth, 1e-6);
  const double d = model.cfe_resid_prior;
  std::vector<double> total(n_rows, 0.0);
  const std::size_t n = std::min(model.cfe_resid_tables.size(), model.cfe_tuples.size());
  for (std::size_t j = 0; j < n; ++j) {
    const CfeTable& table = model.cfe_resid_tables[j];
    for (const auto& [key, entry] : table.entries) {
      // Only sums[0] is read below, so one sum per entry is enough.
      VARNOLT_CHECK(!entry.sums.empty(), "residual evidence: table entry without a sum");
    }
    const std::vector<int64_t> keys = cfe_tuple_keys(x, n_rows, n_cols, model.cfe_tuples[j]);
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (keys[r] == kMissingTupleKey) continue;
      const auto it = table.entries.find(keys[r]);
      if (it == table.entries.end()) continue;
      total[r] += cfe_residual_evidence(it->second.count, it->second.sums[0], m, d);
    }
  }
  // The scale uses every stored tuple, not just the n that have residual tables. Two contributions
  // of 0.05 and 0.03 give 0.08 / 1.65, about 0.0485, before d is added.
  const double scale = cfe_total_scale(model.cfe_tuples.size());
  for (double& v : total) v = v / scale + d;
  std::vector<std::vector<double>> out;
  out.push_back(std::move(total));
  return out;
}

std::size_t cfe_residual_column_count(const VarnoltModel& model) {
  return (!model.cfe_resid_tables.empty() && !model.cfe_tuples.empty()) ? 1 : 0;
}

}  // namespace varnolt
