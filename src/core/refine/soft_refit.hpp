// soft_refit.hpp: refitting every leaf for soft routing at one bandwidth, the evaluation loss of the
// whole ensemble with soft or hard routing, and the per-feature widths that scale the bandwidth.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// For f < n: (last edge - first edge) / number of edges when feature f has at least two edges
// spanning a positive range, else 1.0.
std::vector<double> mean_bin_widths(const std::vector<std::vector<double>>& bin_edges,
                                    std::size_t n);

// max(`soft_leaf_passes`, 1) passes; in each, tree by tree, the tree leaves the margins (start
// scores or `base_score`, trees weighted by learning_rate x their `dart_tree_weights` entry), the
// task's derivatives (times the sample weights) are routed softly through it, and every leaf with
// a positive hessian sum H and routing weight W gets -T(G) / (H + max(10 / W, 1) x lambda_reg),
// T the L1 soft threshold, with node_h_sum H and node_count W rounded. Leaves answer as the hard
// walk does there: a lookup leaf keeps its value, table and statistics, and the extra terms of the
// other leaves stay in the margins their values are fitted against. Nothing changes at
// bandwidth <= 0. `rows` holds n x n_cols raw values (row-major).
void soft_leaf_refit(VarnoltModel& model, const BinnedData& binned, std::span<const double> y,
                     std::size_t n, std::span<const double> rows, std::size_t n_cols,
                     std::optional<std::span<const double>> sample_weight,
                     std::optional<std::span<const double>> start, double bandwidth,
                     std::span<const double> widths);

// `validation_loss` of the ensemble on the evaluation rows, soft-routed at `bandwidth` > 0, hard
// otherwise; margins from `eval_start` when it has one value per row, else `base_score`. +inf when
// the set is absent, empty, or its raw matrix does not hold rows x n_cols values.
double ensemble_eval_loss(const VarnoltModel& model, const BinnedData& binned, const EvalSet* eval,
                          std::optional<std::span<const double>> eval_start, double bandwidth,
                          std::size_t n_cols, std::span<const double> widths);

}  // namespace varnolt
