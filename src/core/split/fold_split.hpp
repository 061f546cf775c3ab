// fold_split.hpp: the split score of fold-ordered boosting. Trees are grown on each row's own-fold
// gradient, but copy f moves only by its value from the rows outside fold f: the plain gain of
// the own-fold gradients keeps choosing a tree whose out-of-fold sums the copies have already
// brought to zero, and the fit locks on it. The score here is what the copies' out-of-fold values
// do to their own fold's rows, so a tree the copies already fitted scores zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// Every copy's gradients (F x n, entry (f, i) at f * n + i) and each row's fold; fold_count 0:
// no fold scoring.
struct FoldSplitInputs {
  uint64_t fold_count = 0;
  std::span<const uint8_t> fold_of_row;
  std::span<const double> copy_grad;
  std::span<const double> copy_hess;
  bool active() const { return fold_count >= 2; }
};

// The best threshold split of `rows` over `features` by the fold score: for each copy f and each
// side, with x_f = -T(G_out) / (H_out + lambda) from copy f's gradients on the side's rows
// outside fold f (none when H_out or H_out + lambda is not above 1e-10), the side gains
// -(G_in x_f + H_in x_f^2 / 2) on its rows in fold f; the score sums copies and sides, less the
// same for the node, less gamma. Numeric features split at every bin edge, categorical ones at
// every prefix of their present levels ordered by own-fold G / (H + cat_smooth); missing rows
// go to either side. A side needs an own-fold hessian sum of at least h_min. Under monotone
// constraints (`monotone` per feature, 0 beyond its end) every x_f is clamped into the node's
// `bounds`, and a numeric threshold on a constrained feature must keep the order of the sides'
// own-fold values -G / (H + lambda), clamped alike. The result carries no side sums (NaN); no
// admissible positive split: gain -inf.
SplitCandidate fold_ordered_split(const BinnedData& binned, const FoldSplitInputs& folds,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::size_t> features, double lambda, double l1,
                                  double gamma, double h_min, double cat_smooth,
                                  std::span<const int8_t> monotone = {},
                                  const ValueBounds& bounds = {});

}  // namespace varnolt
