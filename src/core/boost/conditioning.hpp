// conditioning.hpp: the reshaping of a round's gradients between the objective and the tree step
// (out-of-bag blend, momentum, Adam normalisation, orthogonalisation, clipping, residual focus,
// split criterion) and the out-of-bag bookkeeping that feeds the blend and the step-factor monitor.
// Every step is off unless its option turns it on; with all of them off the gradients reach the
// tree step as the objective wrote them (times the sample weights).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Out-of-bag record of one run: per row, the scaled outputs of the trees that did not see it,
// and those of every tree (the spread of the estimate scaled up from the former).
struct OutOfBagState {
  std::vector<double> sum;
  std::vector<double> sum_sq;
  std::vector<uint32_t> count;
  std::vector<double> all_sum;     // every tree's scaled output on the row, in its sample or not
  std::vector<double> all_sum_sq;  // and their squares
  std::vector<double> blended;        // the margins the blend hands to the objective
  std::vector<double> start_margins;  // each row's margin before the first tree
  // Step-factor monitor.
  double best_loss = std::numeric_limits<double>::infinity();
  uint64_t stall_rounds = 0;
};

// Buffers that carry information from round to round. Each exists only while its option is on.
struct ConditioningState {
  std::vector<double> momentum_grad;  // grad_momentum > 0
  std::vector<double> momentum_hess;
  std::vector<double> adam_v;  // adam_beta2 > 0
  std::optional<OutOfBagState> oob;  // ordered_boost with subsample_rate < 1
  // Orthogonalisation window: the trees [ortho_start, ortho_end) of the previous round.
  std::size_t ortho_start = 0;
  std::size_t ortho_end = 0;
};

// The split search's own gradients, when a step made them (else it reads grad/hess).
struct SplitGradients {
  std::vector<double> grad;
  std::vector<double> hess;
  bool present = false;
  // The split criterion replaced them: not the loss's gradients, nor on its scale.
  bool transformed = false;
};

// Creates the buffers the options ask for. `start_margins` are the run's margins at set-up.
void setup_conditioning(ConditioningState& state, const VarnoltModel& model,
                        std::span<const double> start_margins);

// True when the out-of-bag state exists: `ordered_boost` with `subsample_rate` < 1.
bool out_of_bag_enabled(const VarnoltModel& model);

// Out-of-bag blend of the margins, written to `state.blended`. Runs only with at least 2 trees;
// returns false (nothing written) otherwise. round r of n_rounds sets the blend's weight.
bool blend_out_of_bag_margins(OutOfBagState& state, const VarnoltModel& model,
                              std::span<const double> margins, std::size_t n_trees,
                              uint64_t round, uint64_t n_rounds);

// Momentum: from round 1 on, grad/hess = (1 - m) x fresh + m x the previous round's; the buffers
// then take the round's values (round 0 included).
void apply_momentum(std::span<double> grad, std::span<double> hess, std::vector<double>& prev_grad,
                    std::vector<double>& prev_hess, double m, uint64_t round);

// Adam-style normalisation by the running second moment `v` (updated here).
void apply_adam(std::span<double> grad, std::span<double> hess, std::vector<double>& v,
                double beta2, double eps);

// Subtracts alpha / |window| x the per-leaf mean gradient of each window tree, tree after tree.
void orthogonalise_gradients(std::span<double> grad, std::span<const DecisionTree> window,
                             const BinnedData& binned, double alpha);

// grad = clamp(grad, -c, c) with NaN kept as NaN.
void clip_gradients(std::span<double> grad, double c);

// Residual-focus reweighting in place; does nothing unless `residual_focus_alpha` > 0, the slices
// have the same non-zero length and the task is "regression" or "binary".
void reweight_residual_focus(const VarnoltModel& model, std::span<double> grad,
                             std::span<double> hess);

// True when residual focus reweights split copies and leaves grad/hess alone.
bool residual_focus_on_copies(const VarnoltModel& model);

// True when the round's split-criterion transform is on ("newton" and non-depth-wise policies
// never transform).
bool split_transform_active(const VarnoltModel& model);

// "rank" or "sign" gradients with unit hessians; nothing for any other criterion or n = 0.
std::optional<std::pair<std::vector<double>, std::vector<double>>> transform_split_gradients(
    std::span<const double> values, const std::string& criterion);

// Row indices ordered by value ascending, ties in ascending index (a stable sort under the plain
// less-than, so -0.0 ties with 0.0). NaN-free input takes a radix sort of the values' bits.
std::vector<uint32_t> stable_value_order(std::span<const double> values);

// Steps of the split gradients from grad/hess: residual focus (on copies, or in place when
// `focus_in_place`), then, when `transform` is set, the split-criterion transform. `y` feeds the
// label-centred "auc" variant.
void prepare_split_gradients(const VarnoltModel& model, std::span<double> grad,
                             std::span<double> hess, std::span<const double> y,
                             bool focus_in_place, bool transform, SplitGradients& out);

// Adds the tree's scaled outputs `values` x scale to the out-of-bag sums of every row whose bit
// is clear in `in_sample` (one u64 word per 64 rows), and to every row's all-tree sums.
void accumulate_out_of_bag(OutOfBagState& state, std::span<const double> values, double scale,
                           std::span<const uint64_t> in_sample);

// The out-of-bag step-factor monitor after a round with `n_trees` trees in the model. Lowers
// `step_factor` by 0.7 (not below 0.25) after three rounds without a 0.1% better out-of-bag loss.
void monitor_out_of_bag_step(OutOfBagState& state, const VarnoltModel& model,
                             std::span<const double> y, std::size_t n_trees,
                             double& step_factor);

// The bitset of `rows` over n_rows rows (bit r mod 64 of word r / 64).
std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, uint64_t n_rows);

}  // namespace varnolt
