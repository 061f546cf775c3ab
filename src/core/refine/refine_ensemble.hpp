// refine_ensemble.hpp: backfitting refinement of a finished single-output ensemble: every tree's
// leaves (and their linear and quadratic terms) re-estimated against the margins of all the other
// trees, one tree after the other, each refitted tree then scaled by a line search on the loss.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "platform/stop.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// `passes` backfitting passes over `model.trees` on the first n rows of `binned` with labels y
// (at least n). The margins start from `start` (n values: the caller's initial scores or the
// vertical prior's margins) or from `base_score`, and every tree enters them with step
// learning_rate x multiclass_tree_lr_scale times its `dart_tree_weights` entry and with the value
// prediction gives the row, as prediction weighs it. A leaf with a lookup table is left as it is:
// its table's value stays in the margins, and only its terms are written (as 0, since
// prediction never reads them). Loss: see `refine_loss`, each row's term weighed by its
// `sample_weight` (n values, when given) as the loop weighs it: derivatives, leaf sums and the line
// search alike; a row of weight 0 (or one that is not finite and > 0) takes no part and counts in
// no leaf. Rows of a tree's in-sample set, and with 2+ passes over 101+ rows a fresh 20 % random
// mask per pass, do not take part in that tree's sums.
// Under the pairwise loss each refitted tree is centred as the loop centres a ranking tree
// (`center_rank_tree`: its mean output over the training rows 0, a common shift the loss cannot
// see). Changes leaf values and the
// refitted term arrays (laid out at the start, also with 0 passes); structure never changes.
// Trees with margin nodes are a broken invariant. `stop` is polled before every pass.
// Loss of the refinement: logistic for "binary", the Poisson derivatives for "poisson", the rank
// objective's pairwise logistic loss (its own pairs and derivatives, `rank_gradients`) for "rank",
// squared error for every other task (whatever `huber_delta` says).
enum class RefineLoss : uint8_t { kSquared, kLogistic, kPoisson, kPairwise };
RefineLoss refine_loss(const VarnoltModel& model);

// The line search's caps on the factor of a refitted tree. The refinement passes after the loop
// let a tree take up to twice its step; a refit between rounds (the backfits, the ranking tree
// that splits on the score column) no more than the loop gave it: above its step each refitted
// tree fits the training rows' noise, and the backfits every few rounds compound it.
inline constexpr double kRefineScaleCap = 2.0;
inline constexpr double kLoopRefitScaleCap = 1.0;

// Factor a of a refitted tree whose new output u enters the margins (the tree already removed) as
// step x a x u, over the rows with used[r] != 0. Squared error: -S1 / (S2 x step) limited to
// [0, 2], 1 when S2 <= 1e-30; logistic, Poisson and pairwise: up to five Newton steps from 1, each
// limited to [0, 2] (pairwise: each used row's pair term, the pairs made from the first n labels,
// its partner moving by its own u). Each row's terms weighed by `weights` (n values; empty: 1).
// Sums are formed per 1,024-row chunk from 4,096 rows and added in chunk order. 2 is
// kRefineScaleCap.
double refine_scale_factor(RefineLoss loss, std::span<const double> margins,
                           std::span<const double> y, std::span<const double> u,
                           std::span<const uint8_t> used, double step,
                           std::span<const double> weights = {});
// The same factor for a refit between rounds: refine_scale_factor, at most kLoopRefitScaleCap.
// The softmax loss of one class's margin, the others fixed, is the logistic loss of that margin
// less the log-sum-exp of the others, against the class's target: a multiclass refit takes this
// search with those margins and targets (`class_logit`), each row weighed by its class weight.
double loop_refit_scale_factor(RefineLoss loss, std::span<const double> margins,
                               std::span<const double> y, std::span<const double> u,
                               std::span<const uint8_t> used, double step,
                               std::span<const double> weights = {});
// The logit of class k against the others for one row: z[k] - ln(sum over c != k of e^z[c]),
// from the row's K margins z (K >= 2) or, where both shares are normal numbers, from its
// probabilities p at those margins as ln(p[k] / sum over c != k of p[c]) (no exponential).
double class_logit(const double* z, const double* p, std::size_t K, std::size_t k);

// The margins the refinement starts from: `start` (n values) or `base_score` per row, plus every
// tree's value as prediction gives it to training row r (lookup tables, extra terms) times the
// step above. Row loops in chunks from 4,096 rows; the bits do not depend on the thread count.
std::vector<double> refine_start_margins(const VarnoltModel& model, const BinnedData& binned,
                                         std::size_t n,
                                         std::optional<std::span<const double>> start);

// The same for a multiclass ensemble: n x K margins (row after row) from `start` (n x K values: the
// fit's initial scores), else `class_base_scores` when it holds K entries, else 0; tree i enters
// the margins of class (i / max(multiclass_trees_per_class, 1)) mod K.
std::vector<double> refine_start_class_margins(const VarnoltModel& model, const BinnedData& binned,
                                               std::size_t n, std::size_t K,
                                               std::optional<std::span<const double>> start);

// A lookup leaf gives its table's value at prediction, whatever its `values` entry and terms say:
// the refinements leave it as it is.
inline bool has_lookup_table(const DecisionTree& tree, std::size_t t) {
  return t < tree.cat_lookups.size() && tree.cat_lookups[t].has_value();
}

// The training margins a refinement started from and ended with (n each), for a caller that
// judges what it did.
struct RefineMargins {
  std::vector<double> start, end;
};

void refine_ensemble(VarnoltModel& model, const BinnedData& binned, std::span<const double> y,
                     uint64_t n, uint64_t passes, std::optional<std::span<const double>> start,
                     std::optional<std::span<const double>> sample_weight = std::nullopt,
                     StopToken stop = {}, RefineMargins* margins_out = nullptr);

}  // namespace varnolt
