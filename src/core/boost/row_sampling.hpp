// row_sampling.hpp: how each tree's training rows are chosen and split before it is grown: plain,
// antithetic and multiclass row samples, GOSS, the expert calibration split, the split audit with
// its automatic fraction, the honest split and Bayesian bootstrap weights.
//
// Every random choice comes from the Rng the caller passes (the run's one stream), in the order
// written in each function, so the same seed repeats the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "platform/rng.hpp"

namespace varnolt {

// Training-row indices; order matters (later steps see the rows in this order).
using RowList = std::vector<uint32_t>;

// floor(count * rate) converted with saturation: negative or NaN gives 0.
uint64_t sample_size(uint64_t count, double rate);

// Bit r % 64 of word r / 64 set for every listed row; ceil(n_rows / 64) words. A row at or beyond
// n_rows is a broken invariant.
std::vector<uint64_t> in_sample_bitset(std::span<const uint32_t> rows, uint64_t n_rows);

// m = floor(n * rate). m >= n without bootstrap: 0..n-1 in order, no draw. Bootstrap: min(m, n)
// draws from [0, n) in draw order. Otherwise a partial Fisher-Yates prefix of m rows.
RowList sample_rows(double rate, bool bootstrap, Rng& rng, uint64_t n);

// The fewest rows a list of sample_round_rows holds for a round of k >= 2 trees.
uint64_t least_round_rows(const VarnoltModel& model, uint64_t n_rows);

// k row lists (one when k < 2) from `subsample_rate`, `use_bootstrap`, `antithetic_subtrees`.
// Antithetic windows over one permutation when the option is on, bootstrap off and the rate is
// strictly inside (0, 1); with n_rows = 0 that case returns k empty lists without drawing.
std::vector<RowList> sample_round_rows(const VarnoltModel& model, Rng& rng, uint64_t n_rows,
                                       uint64_t k);

// Sample of a given row list; never empty for a non-empty list.
RowList sample_multiclass_rows(bool bootstrap, Rng& rng, std::span<const uint32_t> rows,
                               double rate);

// GOSS over all n_rows training rows (grad and hess hold at least n_rows values): the top rows by
// score in score order, then the drawn rest in draw order. The drawn rows' grad and hess entries
// are multiplied by (1 - top) / other in place. `round` is the 0-based round index.
struct GossDraw {
  RowList rows;
  std::size_t n_top = 0;       // rows[0, n_top) are the top rows
  double other_weight = 1.0;   // weight of rows[n_top, end)
};
GossDraw goss_sample(const VarnoltModel& model, Rng& rng, std::span<double> grad,
                     std::span<double> hess, uint64_t n_rows, uint64_t round, uint64_t n_rounds);
// GOSS over the listed rows only (distinct rows, in ascending order for the same draw as over all
// rows): the rates apply to the list's length. Rows are ranked by rank_grad and rank_hess when
// given (both as long as grad), else by grad and hess; the drawn rows' grad and hess are scaled.
GossDraw goss_sample_rows(const VarnoltModel& model, Rng& rng, std::span<double> grad,
                          std::span<double> hess, RowList rows, uint64_t round, uint64_t n_rounds,
                          std::span<const double> rank_grad = {},
                          std::span<const double> rank_hess = {});

// Split rows (grown on), estimation rows (honest or audit rows) and calibration rows (expert
// calibration split) of one tree.
struct RowSplit {
  RowList split_rows;
  RowList estimation_rows;
  RowList calibration_rows;
};

// The SplitMix64 finaliser.
uint64_t splitmix64_mix(uint64_t key);
// Expert calibration split of a tree's rows by a hash of (row, round, tree, seed): about one row in
// four becomes a calibration row. When fewer than `expert_min_leaf` training rows or
// `expert_min_cal` calibration rows result, the split is dropped (all rows are split rows). Draws
// nothing. Whether the split applies at all is the tree step's decision.
RowSplit expert_calibration_split(const VarnoltModel& model, std::span<const uint32_t> rows,
                                  uint64_t round, uint64_t tree);

// The split-audit fraction decided from the categorical columns of `binned` for a tree of
// n_tree_rows rows: 0.3, 0.22 or 0.
double automatic_audit_fraction(const BinnedData& binned, uint64_t n_tree_rows);

// Fraction and complement mode of one tree. With `honest` on: fraction 0 and mode
// `complement_debias_mode` (no audit is drawn). `policy` and `extra_trees` are those in force
// for the tree.
struct AuditPlan {
  double fraction = 0.0;
  uint8_t mode = 0;
};
AuditPlan split_audit_plan(const VarnoltModel& model, const BinnedData& binned,
                           std::string_view policy, bool extra_trees, uint64_t n_tree_rows);
// Whether audit rows are drawn for the tree: depthwise, fraction > 0, mode != 0, no extra trees,
// more than 31 rows (never with `honest`).
bool audit_rows_drawn(const VarnoltModel& model, const AuditPlan& plan, std::string_view policy,
                      bool extra_trees, uint64_t n_tree_rows);
// round(n * clamp(fraction, 0.1, 0.5)) kept within [8, n - 8].
uint64_t audit_row_count(uint64_t n, double fraction);
// Shuffled copy of the rows: the first n - n_audit are split rows, the last n_audit audit rows.
RowSplit draw_audit_rows(Rng& rng, std::span<const uint32_t> rows, double fraction);

// Honest split of a tree's rows. With `honest_fraction` <= 0 and `subsample_rate` < 1 the
// estimation rows are the training rows outside the sample (ascending) and `in_sample` receives
// the sample's bitset (the caller appends it to `tree_in_sample` when `n_refine` > 0); no draw.
// Otherwise a shuffled copy is cut with round(n * clamp(`honest_fraction`, 0.1, 0.9)) estimation
// rows at the end, and `in_sample` is left empty.
RowSplit honest_split(const VarnoltModel& model, Rng& rng, std::span<const uint32_t> rows,
                      uint64_t n_rows, std::vector<uint64_t>& in_sample);

// The smallest uniform the Bayesian bootstrap takes the logarithm of: a row's factor stays below
// temperature x 690.8 (-ln 1e-300).
inline constexpr double kBootstrapSmallestUniform = 1e-300;

// Bayesian bootstrap: each split row, in order, gets w = max(-temperature * ln(max(u,
// kBootstrapSmallestUniform)), 0.001) with u a 53-bit uniform from one 64-bit draw; its grad and
// hess are multiplied by w.
void bayesian_bootstrap(Rng& rng, double temperature, std::span<const uint32_t> split_rows,
                        std::span<double> grad, std::span<double> hess);

}  // namespace varnolt
