// category_order.hpp: the category orders whose prefixes the categorical scans evaluate, and the
// choice of which prefix boundaries of a long order are worth evaluating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnolt {

// One category of one node. Callers build these for every bin with a hessian sum above 0, in
// ascending bin order; the missing bin never takes part.
struct CategoryStat {
  uint64_t bin = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
};

// Smoothed gradient ratio of a category, pulled towards the parent ratio m with weight w; also the
// key of the categorical-pair search.
inline double smoothed_ratio_key(double s, double h, double m, double w) {
  return (s + m * w) / (h + w);
}

// The orders, in fixed sequence with duplicates (same bins in the same sequence) dropped: by bin
// (n <= 32), by smoothed ratio, by shrunk mean (n >= 3 and a usable between-category variance), and
// by raw ratio and z-score (C != 0 and n > max(C, 32)). Each is a stable ascending sort of the
// input; NaN keys compare equal to everything. `unit`: the gain unit, the noise of one unit of
// hessian that the shrunk mean weighs the categories' spread against.
std::vector<std::vector<CategoryStat>> category_orderings(const std::vector<CategoryStat>& stats,
                                                          double m, double w, std::size_t C,
                                                          double unit);

// One byte per boundary of `order` (L - 1 entries, 1 = evaluate): every boundary for short orders,
// otherwise hessian quantiles, both ends, the largest ratio jumps and the best plain gains.
std::vector<uint8_t> select_candidate_boundaries(const std::vector<CategoryStat>& order,
                                                 std::size_t k);

}  // namespace varnolt
