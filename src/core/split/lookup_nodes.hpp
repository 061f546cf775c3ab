// lookup_nodes.hpp: lookup leaves: a leaf that keeps one value per lookup cell of a categorical
// feature (or of a pair or triple of them) instead of a further split. The per-cell sums of the
// best single feature, and the table of values shrunk toward a parent value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

inline constexpr std::size_t kNoLookupFeature = ~std::size_t{0};

// The statistics of one lookup candidate. grad_sums and hess_sums have n_cells entries.
struct LookupStats {
  std::vector<double> grad_sums;
  std::vector<double> hess_sums;
  double gain = 0.0;  // penalised gain
  std::size_t feature = 0;
  std::size_t feature2 = kNoLookupFeature;
  std::size_t feature3 = kNoLookupFeature;
  std::size_t n_cells = 0;
  std::size_t n_counted = 0;      // cells whose hessian sum reaches the minimum hessian
  std::size_t pair_stride = 0;    // 0: hashed (or no) pair cells
  std::size_t triple_stride = 0;  // 0: hashed (or no) triple cells
};

// The categorical feature (by lookup codes) whose per-cell Newton values gain most over the node's
// own: gain = 0.5 (sum over counted cells of G_c^2 / (H_c + lambda) - G^2 / (H + lambda))
// - penalty sqrt(k), k >= 2 counted cells (H_c >= min_hess). G and H are the caller's node sums,
// so rows without a cell count only in the parent term. Nothing when no gain is positive; ties go
// to the lower feature.
std::optional<LookupStats> choose_lookup_feature(const BinnedData& binned,
                                                 std::span<const double> grad,
                                                 std::span<const double> hess,
                                                 std::span<const uint32_t> rows, double G, double H,
                                                 double lambda, double penalty, double min_hess);

// The table of `stats`: counted cells take their Newton value shrunk toward a with weight b (the
// plain Newton value when b is not > 0); the other cells and the default take a.
CatLookup lookup_category_values(const LookupStats& stats, double a, double b, double lambda,
                                 double min_hess);

// lookup_category_values of a scored candidate; the score comes back unchanged.
std::pair<CatLookup, double> lookup_with_score(std::pair<double, LookupStats>&& candidate,
                                               double a, double b, double lambda,
                                               double min_hess);

// The growers' lookup leaf: choose_lookup_feature over the node's rows (penalty gamma, minimum
// hessian min_child_weight as given), then its table around the node's value with weight smooth.
// Returns the choice's gain with the table, or nothing.
std::optional<std::pair<double, CatLookup>> node_lookup_table(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double value, double lambda, double gamma,
    double min_child_weight, double smooth);

// Sum over the counted cells (H_c >= min_hess; NaN never counts) of G_c^2 / (H_c + lambda), and
// their number.
struct CountedCells {
  double sum = 0.0;
  std::size_t count = 0;
};
CountedCells counted_cells(std::span<const double> grad_sums, std::span<const double> hess_sums,
                           double lambda, double min_hess);

// The largest row of the list lies inside grad, hess and the matrix; checked once per call.
void check_lookup_rows(const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows,
                       const char* what);

}  // namespace varnolt
