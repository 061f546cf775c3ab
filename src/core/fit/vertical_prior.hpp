// vertical_prior.hpp: the additive per-feature start score fitted before boosting (the record).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/numeric.hpp"

namespace varnolt {

// Empty (mean 0, no edges, no effects) means no prior; a record without effects counts as absent.
struct VerticalPrior {
  double mean = 0.0;
  std::vector<std::vector<double>> edges;    // per raw column, strictly increasing, maybe empty
  std::vector<std::vector<double>> effects;  // per raw column: E + 2 values, or the single 0.0
};

// The count k of quantile cuts of a column with n_finite finite values in a fit on n_rows rows:
// min(max(round(sqrt(n_finite)), 4), min(max(round(sqrt(n_rows)), 4), 64)), round() halving away
// from zero. Its edges are the distinct values among the order statistics at positions
// min(round(a (n_finite - 1) / k), n_finite - 1), a = 1 .. k - 1: the fit and the load check
// share the count, so that the check knows where a fit can cut.
inline uint64_t vertical_prior_cut_count(uint64_t n_finite, uint64_t n_rows) {
  auto rounded_root = [](uint64_t n) {
    return saturating_cast<uint64_t>(std::round(std::sqrt(static_cast<double>(n))));
  };
  const uint64_t cap = std::min<uint64_t>(std::max<uint64_t>(rounded_root(n_rows), 4), 64);
  return std::min(std::max<uint64_t>(rounded_root(n_finite), 4), cap);
}

}  // namespace varnolt
