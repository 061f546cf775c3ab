// candidates.cpp: building the ordered candidate list of the derived-feature search.
#include "derive/candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "derive/candidate_scoring.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

// Builds the ordered list of derived-feature candidates for the search. ltso_candidates ranks the
// numeric columns by variance and keeps the top ones. For these it adds, in order: hinges at each
// column's best threshold; ratios and differences of column pairs; each column gated on every
// hinge; Walsh sign products of two and three columns; and per-category mean, deviation and spread
// encodings. CandidateList evaluates each definition on the training columns and, when given, on
// the evaluation columns, clamping the kinds clipped_kind names to quantiles. walsh_only keeps
// just the Walsh candidates.
constexpr std::size_t kMaxCategoryLevels = 128;
constexpr std::size_t kMinCategoryPairs = 4;

// n counts the finite values; mean and variance stay 0 when there are none.
struct FiniteMoments {
  std::size_t n = 0;
  double mean = 0.0;
  double variance = 0.0;  // population, two-pass
};

FiniteMoments finite_moments(std::span<const double> v) {
  FiniteMoments m;
  double sum = 0.0;
  for (const double x : v) {
    if (std::isfinite(x)) {
      sum += x;
      ++m.n;
    }
  }
  if (m.n == 0) return m;
  m.mean = sum / static_cast<double>(m.n);
  // A second pass about the mean avoids the cancellation of the single-pass sum-of-squares
  // formula.
  double sq = 0.0;
  for (const double x : v) {
    if (std::isfinite(x)) sq += (x - m.mean) * (x - m.mean);
  }
  m.variance = sq / static_cast<double>(m.n);
  return m;
}

// Kinds whose columns are clamped to their extreme order statistics before scoring.
bool clipped_kind(const VirtualFeatureDef& def) {
  return std::holds_alternative<HingePos>(def) || std::holds_alternative<HingeNeg>(def) ||
         std::holds_alternative<Ratio>(def) || std::holds_alternative<GatedAbove>(def) ||
         std::holds_alternative<GatedBelow>(def) || std::holds_alternative<CatDevBy>(def);
}

// Definitions store column indices as uint32_t.
uint32_t col32(std::size_t c) { return static_cast<uint32_t>(c); }

// Candidates are kept in insertion order. The columns are held by span and pointer, not owned, so
// they must outlive the list; a null eval pointer leaves each eval_column empty.
class CandidateList {
 public:
  CandidateList(std::span<const std::vector<double>> columns,
                const std::vector<std::vector<double>>* eval_columns)
      : columns_(columns), eval_(eval_columns) {}

  void add(VirtualFeatureDef def) {
    std::vector<double> train = eval_virtual_columns(def, columns_);
    add_with_column(std::move(def), std::move(train));
  }

  // `train` must equal the definition's column evaluation (the Walsh products already formed).
  void add_with_column(VirtualFeatureDef def, std::vector<double> train) {
    VirtualCandidate c;
    const bool clip = clipped_kind(def);
    // The training and evaluation columns are clipped separately, each to its own quantiles.
    c.train_column = clip ? clip_to_quantiles(train) : std::move(train);
    if (eval_ != nullptr) {
      std::vector<double> ev = eval_virtual_columns(def, *eval_);
      c.eval_column = clip ? clip_to_quantiles(ev) : std::move(ev);
    }
    c.def = std::move(def);
    list_.push_back(std::move(c));
  }

  // This moves the list out, so call it once, at the end.
  std::vector<VirtualCandidate> take() { return std::move(list_); }

 private:
  std::span<const std::vector<double>> columns_;
  const std::vector<std::vector<double>>* eval_;
  std::vector<VirtualCandidate> list_;
};

template <std::size_t N>
struct WalshRecord {
  std::array<std::size_t, N> pos{};  // basis positions, ascending
  double score = 0.0;
};

// Score descending, then positions ascending.
template <std::size_t N>
void sort_records(std::vector<WalshRecord<N>>& v) {
  // The position tie-break makes the order of equal scores deterministic.
  stable_sort_by(v, [](const WalshRecord<N>& a, const WalshRecord<N>& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.pos < b.pos;
  });
}

std::vector<double> sign_product(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a.size());
  // The product of two ±1 sign columns is the interaction of both splits: +1 where they agree and
  // -1 where they differ.
  for (std::size_t r = 0; r < a.size(); ++r) out[r] = a[r] * b[r];  // NaN stays NaN
  return out;
}

// Rejects NaN scores and zero correlation.
bool usable_score(double s) { return std::isfinite(s) && s > 0.0; }

void add_walsh_candidates(CandidateList& list, std::span<const std::vector<double>> columns,
                          std::span<const std::size_t> top, std::span<const double> target,
                          const LtsoEnvironment& env) {
  // Basis positions are not column indices: columns the basis leaves out shrink it below
  // top.size().
  const std::vector<WalshBasisEntry> basis = walsh_sign_basis(top, columns, target);
  std::vector<WalshRecord<2>> pairs;
  for (std::size_t a = 0; a < basis.size(); ++a) {
    for (std::size_t b = a + 1; b < basis.size(); ++b) {
      // The absolute correlation of the product with the target; its sign does not matter.
      const double s = std::fabs(finite_corr(sign_product(basis[a].signs, basis[b].signs), target));
      if (usable_score(s)) pairs.push_back({{a, b}, s});
    }
  }
  sort_records(pairs);
  // Only the walsh_pair_beam best pairs become candidates and seed the triples.
  if (pairs.size() > env.walsh_pair_beam) pairs.resize(env.walsh_pair_beam);
  for (const auto& p : pairs) {
    const WalshBasisEntry& a = basis[p.pos[0]];
    const WalshBasisEntry& b = basis[p.pos[1]];
    list.add_with_column(Walsh2{col32(a.column), a.threshold, col32(b.column), b.threshold},
                         sign_product(a.signs, b.signs));
  }
  // Triples only extend kept pairs, so there is none without a beam, a third basis entry, or a
  // kept pair.
  if (env.walsh_triple_beam == 0 || basis.size() <= 2 || pairs.empty()) return;
  std::vector<WalshRecord<3>> triples;
  for (const auto& p : pairs) {
    const std::vector<double> ab = sign_product(basis[p.pos[0]].signs, basis[p.pos[1]].signs);
    for (std::size_t c = 0; c < basis.size(); ++c) {
      if (c == p.pos[0] || c == p.pos[1]) continue;
      const double s = std::fabs(finite_corr(sign_product(ab, basis[c].signs), target));
      if (!usable_score(s)) continue;
      WalshRecord<3> t{{p.pos[0], p.pos[1], c}, s};
      // Sorting the positions makes one triple compare equal however it was reached. For example,
      // pair (0, 2) plus 1 and pair (0, 1) plus 2 both become (0, 1, 2).
      std::sort(t.pos.begin(), t.pos.end());
      triples.push_back(t);
    }
  }
  sort_records(triples);
  // One triple reached from two kept pairs has the same score, so its copies stand together.
  std::vector<WalshRecord<3>> unique;
  for (const auto& t : triples) {
    if (!unique.empty() && unique.back().pos == t.pos) continue;
    unique.push_back(t);
  }
  // The beam is cut after the copies are removed, so it counts distinct triples.
  if (unique.size() > env.walsh_triple_beam) unique.resize(env.walsh_triple_beam);
  for (const auto& t : unique) {
    const WalshBasisEntry& a = basis[t.pos[0]];
    const WalshBasisEntry& b = basis[t.pos[1]];
    const WalshBasisEntry& c = basis[t.pos[2]];
    list.add_with_column(Walsh3{col32(a.column), a.threshold, col32(b.column), b.threshold,
                                col32(c.column), c.threshold},
                         sign_product(sign_product(a.signs, b.signs), c.signs));
  }
}

// Distinct finite values (0.0 and -0.0 are one) up to the first one past the limit.
std::size_t distinct_finite_up_to(const std::vector<double>& v, std::size_t limit) {
  std::set<double> seen;
  for (const double x : v) {
    if (!std::isfinite(x)) continue;
    seen.insert(x);
    // Stops at limit + 1, so any result above the limit means too many values.
    if (seen.size() > limit) break;
  }
  return seen.size();
}

void add_category_candidates(CandidateList& list, std::span<const std::vector<double>> columns,
                             std::size_t cat, std::size_t num, double prior_weight) {
  struct CatNum {
    double cat;
    double num;
  };
  const std::vector<double>& cv = columns[cat];
  const std::vector<double>& nv = columns[num];
  std::vector<CatNum> rows;
  const std::size_t len = std::min(cv.size(), nv.size());
  for (std::size_t r = 0; r < len; ++r) {
    if (std::isfinite(cv[r]) && std::isfinite(nv[r])) rows.push_back({cv[r], nv[r]});
  }
  // Fewer than 4 rows with both values finite give no encoding.
  if (rows.size() < kMinCategoryPairs) return;
  // The stable sort gathers each level into one run, keeps row order within it, and lists the
  // levels in ascending order.
  stable_sort_by(rows, [](const CatNum& a, const CatNum& b) { return a.cat < b.cat; });
  std::vector<double> nums(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) nums[i] = rows[i].num;
  const FiniteMoments all = finite_moments(nums);
  const double mu = all.mean;
  // The overall mean and sd come from the paired rows only. The sd is floored at 1e-6.
  const double sd = std::max(std::sqrt(std::max(all.variance, 0.0)), 1e-6);

  std::vector<double> levels, means, spreads;
  for (std::size_t start = 0; start < rows.size();) {
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].cat == rows[start].cat) ++end;
    const FiniteMoments g = finite_moments(std::span<const double>(nums).subspan(start, end - start));
    const double cnt = static_cast<double>(end - start);
    levels.push_back(rows[start].cat);
    // Each level's mean is shrunk toward mu by prior_weight pseudo-rows. For example, 3 rows with
    // mean 10, mu 4 and prior_weight 2 give (30 + 8) / 5 = 7.6.
    means.push_back((g.mean * cnt + prior_weight * mu) / (prior_weight + cnt));
    // The level's spread is shrunk toward sd the same way.
    spreads.push_back((std::sqrt(std::max(g.variance, 0.0)) * cnt + prior_weight * sd) /
                      (prior_weight + cnt));
    start = end;
  }
  // A single level has nothing to contrast.
  if (levels.size() < 2) return;
  list.add(CatMeanBy{col32(num), col32(cat), levels, means, mu});
  list.add(CatDevBy{col32(num), col32(cat), levels, means, mu});
  list.add(CatStdBy{col32(num), col32(cat), std::move(levels), std::move(spreads), sd});
}

}  // namespace

std::vector<std::size_t> top_variance_columns(std::span<const std::vector<double>> columns,
                                              std::span<const std::size_t> numeric,
                                              uint64_t top_k) {
  std::vector<std::pair<std::size_t, double>> ranked;
  for (const std::size_t c : numeric) {
    VARNOLT_CHECK(c < columns.size(), "derived-feature search: numeric column " +
                                          std::to_string(c) + " past " +
                                          std::to_string(columns.size()) + " columns");
    const FiniteMoments m = finite_moments(columns[c]);
    ranked.emplace_back(c, m.n < 2 ? 0.0 : m.variance);
  }
  // Columns with fewer than 2 finite values rank with variance 0. The stable sort keeps the listed
  // order among equal variances.
  stable_sort_by(ranked, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < ranked.size() && i < top_k; ++i) top.push_back(ranked[i].first);
  return top;
}

std::vector<VirtualCandidate> ltso_candidates(
    std::span<const std::vector<double>> columns, std::span<const std::size_t> numeric,
    std::span<const std::size_t> categorical, std::span<const double> target,
    const LtsoConfig& config, const std::vector<std::vector<double>>* eval_columns,
    const LtsoEnvironment& env) {
  // Categorical indices are checked up front, since they are only read after the numeric work.
  for (const std::size_t c : categorical) {
    VARNOLT_CHECK(c < columns.size(), "derived-feature search: categorical column " +
                                          std::to_string(c) + " past " +
                                          std::to_string(columns.size()) + " columns");
  }
  CandidateList list(columns, eval_columns);
  const std::vector<std::size_t> top = top_variance_columns(columns, numeric, config.top_k);

  // Ratio floors scale with the denominator's spread; columns with fewer than 2 finite values
  // count as spread 1.
  std::vector<double> spread(top.size());
  for (std::size_t q = 0; q < top.size(); ++q) {
    const FiniteMoments m = finite_moments(columns[top[q]]);
    spread[q] = m.n < 2 ? 1.0 : std::sqrt(m.variance);
  }

  // Hinges, ratios and differences; the thresholds found here also gate in the next step.
  std::vector<std::pair<std::size_t, double>> hinges;
  for (std::size_t p = 0; p < top.size(); ++p) {
    const std::size_t i = top[p];
    // Thresholds are found even under walsh_only; hinges is only read outside it.
    const std::optional<double> t = best_single_threshold(columns[i], target);
    if (t) hinges.emplace_back(i, *t);
    if (env.walsh_only) continue;
    if (t) {
      list.add(HingePos{col32(i), *t});
      list.add(HingeNeg{col32(i), *t});
    }
    for (std::size_t q = p + 1; q < top.size(); ++q) {
      const std::size_t j = top[q];
      // Each unordered pair is added once, with the higher-ranked column over j. For example, a
      // factor of 0.01 and a spread[q] of 5 give a floor of 0.05, and the floor is never below
      // 1e-6.
      list.add(Ratio{col32(i), col32(j), std::max(config.ratio_eps_factor * spread[q], 1e-6)});
      list.add(Diff{col32(i), col32(j)});
    }
  }

  if (!env.walsh_only) {
    for (const auto& [g, t] : hinges) {
      for (const std::size_t v : top) {
        if (v == g) continue;
        // Every other top column is gated on each hinge column's threshold, from above and from
        // below.
        list.add(GatedAbove{col32(g), col32(v), t});
        list.add(GatedBelow{col32(g), col32(v), t});
      }
    }
  }

  // Walsh products need at least two columns.
  if (env.walsh && top.size() >= 2) add_walsh_candidates(list, columns, top, target, env);

  if (!env.walsh_only && !top.empty()) {
    for (const std::size_t c : categorical) {
      // Categorical columns with more than 128 distinct finite values are skipped.
      if (distinct_finite_up_to(columns[c], kMaxCategoryLevels) > kMaxCategoryLevels) continue;
      // Every remaining categorical column is paired with each top numeric column.
      for (const std::size_t n : top) {
        add_category_candidates(list, columns, c, n, config.cat_prior_weight);
      }
    }
  }
  return list.take();
}

}  // namespace varnolt
