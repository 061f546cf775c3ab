// category_order.cpp: category orders and the selection of prefix boundaries.
#include "split/category_order.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/numeric.hpp"
#include "platform/sort.hpp"

namespace varnolt {

namespace {

// The stable sort by key(c) < key(d), each key computed once: the sort sees the same comparisons
// as with the keys computed per comparison (some divide), so it leaves the same order.
template <class Key>
std::vector<CategoryStat> sorted_by(const std::vector<CategoryStat>& stats, Key key) {
  // Each stat is paired with its precomputed key, so the sort compares stored keys only.
  struct Keyed {
    std::invoke_result_t<Key&, const CategoryStat&> key;
    CategoryStat stat;
  };
  std::vector<Keyed> keyed(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) keyed[i] = {key(stats[i]), stats[i]};
  stable_sort_by(keyed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<CategoryStat> order(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) order[i] = keyed[i].stat;
  return order;
}

// Orders are compared by their bin sequence alone. An order equal to one already kept is dropped,
// so `out` holds distinct orders in the order they were first produced.
void append_unless_duplicate(std::vector<std::vector<CategoryStat>>& out,
                             std::vector<CategoryStat>&& order) {
  for (const auto& kept : out) {
    if (kept.size() != order.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].bin != order[i].bin) {
        same = false;
        break;
      }
    }
    if (same) return;
  }
  out.push_back(std::move(order));
}

// NaN becomes 1e-12 and anything smaller is raised to 1e-12, so ratios divide by a positive value.
double floored_hess(double h) { return std::isnan(h) ? 1e-12 : std::max(h, 1e-12); }

}  // namespace

// Produces up to five distinct orders: by bin (only for 32 or fewer categories), by smoothed
// ratio, by variance-shrunk ratio, and, for long lists, by raw ratio and by standardized residual.
std::vector<std::vector<CategoryStat>> category_orderings(const std::vector<CategoryStat>& stats,
                                                          double m, double w, std::size_t C,
                                                          double unit) {
  std::vector<std::vector<CategoryStat>> out;
  out.reserve(4);
  const std::size_t n = stats.size();
  if (n <= 32) {
    // The histogram scans list their categories in bin order already: a stable sort would leave
    // them as they are.
    const auto by_bin = [](const CategoryStat& a, const CategoryStat& b) { return a.bin < b.bin; };
    append_unless_duplicate(out, std::is_sorted(stats.begin(), stats.end(), by_bin)
                                     ? std::vector<CategoryStat>(stats)
                                     : sorted_by(stats, [](const CategoryStat& c) { return c.bin; }));
  }
  append_unless_duplicate(out, sorted_by(stats, [&](const CategoryStat& c) {
                            return smoothed_ratio_key(c.grad_sum, c.hess_sum, m, w);
                          }));
  // Between-category variance: hessian-weighted spread of the observed ratios around m, less
  // the one unit per category that sampling noise alone would give (the gain unit: the noise of
  // a ratio over one unit of hessian).
  double h_tot = 0.0, s1 = 0.0, s2 = 0.0;
  for (const CategoryStat& c : stats) {
    const double hp = floored_hess(c.hess_sum);
    const double hplus = std::isnan(c.hess_sum) ? 0.0 : std::max(c.hess_sum, 0.0);
    const double dev = c.grad_sum / hp - m;
    h_tot += c.hess_sum;
    s1 += hplus * (dev * dev);
    s2 += hplus / hp;
  }
  const double hh = floored_hess(h_tot);
  // Worked example with m = 0 and unit = 1, categories (g 4, h 2) and (g -4, h 2): the deviations
  // are ±2, so s1 = 16, s2 = 2 and h_tot = 4, giving V = 4 - 0.5 = 3.5.
  double V = s1 / hh - unit * s2 / hh;
  V = std::isnan(V) ? 0.0 : std::max(V, 0.0);
  // The shrunk order is added only for three or more categories with a finite V above 1e-12 units.
  if (n >= 3 && !std::isinf(V) && V > 1e-12 * unit) {
    append_unless_duplicate(out, sorted_by(stats, [&](const CategoryStat& c) {
                              const double hp = floored_hess(c.hess_sum);
                              // The shrink weight approaches 1 for heavy categories. With V = 3.5,
                              // unit = 1 and hp = 2, wt = 7/8 and the key is m + 0.875 (ratio -
                              // m).
                              const double wt = hp * V / (hp * V + unit);
                              return m + wt * (c.grad_sum / hp - m);
                            }));
  }
  // The two extra orders are added only when C is nonzero and the list is longer than both C and
  // 32.
  if (C != 0 && n > std::max<std::size_t>(C, 32)) {
    append_unless_duplicate(out, sorted_by(stats, [](const CategoryStat& c) {
                              return c.grad_sum / (c.hess_sum + 1e-12);
                            }));
    // The standardizing denominator gets at least 1 added to the hessian, and 1 when w is NaN.
    const double w2 = std::isnan(w) ? 1.0 : std::max(w, 1.0);
    append_unless_duplicate(out, sorted_by(stats, [&](const CategoryStat& c) {
                              return (c.grad_sum - c.hess_sum * m) / std::sqrt(c.hess_sum + w2);
                            }));
  }
  return out;
}

// mask[p] marks the boundary between order[p] and order[p + 1]. Lists of length 0 or 1 have no
// boundary.
std::vector<uint8_t> select_candidate_boundaries(const std::vector<CategoryStat>& order,
                                                 std::size_t k) {
  const std::size_t L = order.size();
  if (L <= 1) return {};
  std::vector<uint8_t> mask(L - 1, 0);
  // Sets the boundary budget b: k = 0 gives min(L, 64), k = 1 gives 2, and otherwise min(k, L).
  const std::size_t b = k == 0 ? std::min<std::size_t>(L, 64) : (k == 1 ? 2 : std::min(k, L));
  // Short lists, or k at least L, keep every boundary.
  if (L <= 32 || k >= L) {
    std::fill(mask.begin(), mask.end(), uint8_t{1});
    return mask;
  }
  double h_tot = 0.0;
  for (const CategoryStat& c : order) h_tot += c.hess_sum;
  // A non-positive or non-finite hessian total cannot define quantiles, so every boundary is kept.
  if (!(h_tot > 1e-12) || !std::isfinite(h_tot)) {
    std::fill(mask.begin(), mask.end(), uint8_t{1});
    return mask;
  }
  // Hessian quantiles.
  {
    double c = 0.0;
    std::size_t i = 1;
    const double bd = static_cast<double>(b);
    for (std::size_t p = 0; p + 1 < L; ++p) {
      c += order[p].hess_sum;
      // Marks boundary p once the cumulative hessian reaches i h_tot / b. With b = 4 this marks
      // near 25%, 50% and 75%, and one heavy category can mark several quantiles at the same p.
      while (i < b && c >= static_cast<double>(i) * h_tot / bd) {
        mask[p] = 1;
        ++i;
      }
    }
  }
  // The first and last boundaries are always kept.
  mask[0] = 1;
  mask[L - 2] = 1;
  // Mark the `take` best-scored boundaries; equal scores at the cut may go either way.
  const auto mark_top = [&](std::vector<std::pair<std::size_t, double>>& scored, std::size_t take) {
    take = std::min(take, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take),
                      scored.end(),
                      [](const auto& x, const auto& y) { return x.second > y.second; });
    for (std::size_t i = 0; i < take; ++i) mask[scored[i].first] = 1;
  };
  std::vector<std::pair<std::size_t, double>> scored;
  scored.reserve(L - 1);
  for (std::size_t p = 0; p + 1 < L; ++p) {
    const double hp = order[p].hess_sum, hq = order[p + 1].hess_sum;
    // Scores a jump between neighbours by their ratio difference times the square root of hp hq /
    // (hp + hq). Non-finite scores are skipped.
    const double s =
        std::fabs(order[p].grad_sum / (hp + 1e-12) - order[p + 1].grad_sum / (hq + 1e-12)) *
        std::sqrt(std::max(0.0, hp * hq / (hp + hq + 1e-12)));
    if (std::isfinite(s)) scored.emplace_back(p, s);
  }
  // Keeps up to min(max(b/3, 2), L - 1, 8) of the largest jumps.
  mark_top(scored, std::min({std::max<std::size_t>(b / 3, 2), L - 1, std::size_t{8}}));
  scored.clear();
  double g_tot = 0.0;
  for (const CategoryStat& c : order) g_tot += c.grad_sum;
  double cg = 0.0, ch = 0.0;
  for (std::size_t p = 0; p + 1 < L; ++p) {
    cg += order[p].grad_sum;
    ch += order[p].hess_sum;
    if (ch > 1e-12 && h_tot - ch > 1e-12) {
      // The unregularized Newton gain of cutting after p. Only boundaries with hessian above 1e-12
      // on both sides are scored.
      const double s = cg * cg / (ch + 1e-12) + (g_tot - cg) * (g_tot - cg) / (h_tot - ch + 1e-12) -
                       g_tot * g_tot / (h_tot + 1e-12);
      if (std::isfinite(s)) scored.emplace_back(p, s);
    }
  }
  // Keeps up to min(max(b/4, 2), L - 1, 6) of the best prefix gains in addition to the earlier
  // marks.
  mark_top(scored, std::min({std::max<std::size_t>(b / 4, 2), L - 1, std::size_t{6}}));
  return mask;
}

}  // namespace varnolt
