// fold_split.hpp: the split score of fold-ordered boosting. Trees are grown on each row's own-fold
// gradient, but copy f moves only by its value from the rows outside fold f: the plain gain of
// the own-fold gradients keeps choosing a tree whose out-of-fold sums the copies have already
// brought to zero, and the fit locks on it. The score here is what the copies' out-of-fold values
// do to their own fold's rows, so a tree the copies already fitted scores zero. Its sums come from
// histograms of every copy's channels per bin, built, subtracted and scanned like the growers'
// own histograms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// Where the channels of one bin sit, for F copies: from 0 the rows' gradients under copy f, then
// their hessians under copy f (one channel for every copy when the copies' hessians are the same
// on every row, as where the hessian does not depend on the margin), the row count (exact under
// subtraction: it tells the bins a node's rows reach), a zero when needed for whole pairs, and
// from row_part one pair per fold f: the gradient and hessian sums of fold f's rows under their
// own copy f. Each row adds its first row_part channels and its fold's pair. Out-of-fold sums of
// copy f are its sums over every row less its fold's pair.
struct FoldChannels {
  std::size_t nf = 0;
  bool shared_hessian = false;
  constexpr std::size_t ga(std::size_t f) const { return f; }
  constexpr std::size_t ha(std::size_t f) const { return shared_hessian ? nf : nf + f; }
  constexpr std::size_t count() const { return shared_hessian ? nf + 1 : 2 * nf; }
  constexpr std::size_t row_part() const {
    return shared_hessian ? (nf + 3) / 2 * 2 : 2 * nf + 2;
  }
  constexpr std::size_t own(std::size_t f) const { return row_part() + 2 * f; }
  constexpr std::size_t width() const { return row_part() + 2 * nf; }
  // A row's pack: its part, then its pair.
  constexpr std::size_t pack() const { return row_part() + 2; }
};

inline FoldChannels fold_channels(uint64_t fold_count, bool shared_hessian) {
  return FoldChannels{static_cast<std::size_t>(fold_count), shared_hessian};
}

// Every copy's gradients packed by row (channels.pack() entries each, row r at r * pack) and where
// each row's own pair goes in a bin (the channel of its fold's pair); fold_count 0: no fold
// scoring.
struct FoldSplitInputs {
  uint64_t fold_count = 0;
  bool shared_hessian = false;
  std::span<const double> row_pack;
  std::span<const uint8_t> own_channel;
  // The tree splits on a criterion's own values (split_criterion): its nodes' values from those
  // say nothing of the copies' values the score clamps into a node's monotone bounds (a sign's
  // values are the same for labels of any size), so the grower takes its children's bounds from
  // the sides' own-fold values, as the score orders them. Otherwise the grower's gradients are
  // the own-fold ones and its values serve.
  bool own_value_bounds = false;
  bool active() const { return fold_count >= 2; }
  FoldChannels channels() const { return fold_channels(fold_count, shared_hessian); }
};

// The own-fold gradient and hessian sums of `rows` (each row's pair under its own copy), in list
// order: the sums whose value -G / (H + lambda) the score tests a constrained split's order by.
std::pair<double, double> own_fold_sums(const FoldSplitInputs& folds,
                                        std::span<const uint32_t> rows);

// Row packs start on cache lines: with a shared hessian and F = 4 a row's pack is one line.
using FoldPack = std::vector<double, CacheLineAllocator<double>>;

// Packs rows 0 .. len - 1 of a stretch into pack (row i at pack + i * P) and own_channel[i], in
// the layout of fold_channels(F, shared), from copy f's gradient grad[f][i] and hessian hess[f][i]
// (F = grad.size(); with `shared`, copy 0's hessian stands for every copy's); fold_of_row[i]: the
// row's fold.
void pack_fold_chunk(std::span<const double* const> grad, std::span<const double* const> hess,
                     const uint8_t* fold_of_row, std::size_t len, bool shared, double* pack,
                     uint8_t* own_channel);

// Packs copy f's gradients and hessians (F x n, entry (f, i) at f * n + i) row by row into `pack`
// and each row's own-pair channel into `own_channel`, in the layout of fold_channels(F, shared),
// shared when every row's hessian is the same under every copy. Returns `shared`.
bool pack_fold_rows(std::span<const double> copy_grad, std::span<const double> copy_hess,
                    std::span<const uint8_t> fold_of_row, uint64_t fold_count,
                    FoldPack& pack, std::vector<uint8_t>& own_channel);

// One node's fold channels: slot s (feature list[s] of its builder) holds `bins` bins of
// channels.width() channels, at [(s * bins + b) * width + channel]; the last bin of a slot takes
// the rows with the missing code.
struct FoldHistogram {
  std::vector<double> sums;
  std::size_t n_slots = 0;
  std::size_t bins = 0;  // widest bin count + 1
  FoldChannels channels;
};

// Shapes `hist` for `n_slots` slots of `stride` bins (plus the missing bin) of the copies'
// channels. Keeps the storage it has; cells are not cleared.
void shape_fold_histogram(FoldHistogram& hist, std::size_t n_slots, std::size_t stride,
                          const FoldChannels& channels);

// Node rows times features at or above which a fold histogram's features are built as parallel
// tasks.
inline constexpr std::size_t kFoldHistogramParallelCells = 16384;

// Overwrites the slots of the listed features (slot s = features[s]) with the sums of `rows`.
// Each bin adds its rows in list order: the bits do not depend on the thread count. With
// `sibling_of` (the histogram of rows that hold `rows`), each of its slots then loses the slot
// just built, as subtract_fold_histograms would do it, while the slot is still in the cache.
void build_fold_histograms(const BinnedData& binned, const FoldSplitInputs& folds,
                           std::span<const uint32_t> rows, std::span<const std::size_t> features,
                           FoldHistogram& hist, FoldHistogram* sibling_of = nullptr);

// parent -= child, cell by cell: the parent's storage becomes the sibling's histogram.
void subtract_fold_histograms(FoldHistogram& parent, const FoldHistogram& child);

// What the plain scans do to a split's gain beyond its Newton gain, which the fold score carries
// too: the variance penalty gain_penalty (0.5 gp (1 / (HL + lambda) + 1 / (HR + lambda) -
// 1 / (H + lambda)) off the gain) and the matrix's split-pessimism, categorical-audit and contrast
// shrinks, all from the sides' own-fold sums; and per-feature weights (feature_gain_prior: a
// feature's best gain times its weight, 1.0 beyond the list, ranks the features; the candidate
// keeps its own gain). Empty weights and a penalty of 0 leave every score's bits.
struct FoldGainShaping {
  double gain_penalty = 0.0;
  std::span<const double> feature_weights;
};

// What a grower's node (or level) search may run beyond one threshold scan of its rows' gradients
// under the gain transforms above, none of which the fold score can stand in for: random
// thresholds, oblique, interval and categorical-pair splits, look-ahead, gain jitter, and in a
// level gain the variance shrink and the shuffled-gradient signal gate. Each grower fills in the
// settings its own search reads (the others stay off) and grows every node of a tree on its own
// search when fold_score_stands_in says no: one list for every grower.
struct NodeSearchSettings {
  bool extra_trees = false;
  bool sparse_oblique = false;
  bool interval_splits = false;
  bool cat_pairs = false;
  double lookahead_alpha = 0.0;
  double random_strength = 0.0;
  double thermal = 0.0;
  double level_var_shrink = 0.0;   // a variance shrink inside the level gain (oblivious)
  double level_signal_gate = 0.0;  // the level search again on shuffled gradients (oblivious)
};
bool fold_score_stands_in(const NodeSearchSettings& settings);

// The best threshold split over `features` (each among `slots`, the ascending feature list the
// histogram was built for) by the fold score: for each copy f and each side, with
// x_f = -T(G_out) / (H_out + lambda) from copy f's gradients on the side's rows outside fold f
// (none when H_out or H_out + lambda is not above 1e-10), the side gains
// -(G_in x_f + H_in x_f^2 / 2) on its rows in fold f; the score sums copies and sides, less the
// same for the node, less gamma. Numeric features split at every edge between bins the node's
// rows reach, categorical ones at every prefix of their present levels ordered by own-fold
// G / (H + cat_smooth); missing rows go to either side. A side needs an own-fold hessian sum of
// at least h_min. Under monotone constraints (`monotone` per feature, 0 beyond its end) every x_f
// is clamped into the node's `bounds`, and a numeric threshold on a constrained feature must keep
// the order of the sides' own-fold values -G / (H + lambda), clamped alike. The result carries no
// side sums (NaN); no admissible positive split: gain -inf. Large nodes scan their features as
// parallel tasks; the result does not depend on how they are spread. `shaping` transforms each
// threshold's score and ranks the features as above. The transforms are charged in the gain unit
// of the copies' gradients (value_unit), the task's own, and the gain is returned, gamma taken, in
// the matrix's gain unit, that of the gradients the grower's other searches read (a split
// criterion's own values): the two differ only where the round has split gradients of its own.
SplitCandidate fold_split_from_histogram(const BinnedData& binned, const FoldHistogram& hist,
                                         std::span<const std::size_t> slots,
                                         std::span<const std::size_t> features, double lambda,
                                         double l1, double gamma, double h_min, double cat_smooth,
                                         std::span<const int8_t> monotone = {},
                                         const ValueBounds& bounds = {},
                                         const FoldGainShaping& shaping = {});

// Level searches that sum one threshold's score over several nodes (the oblivious grower): for
// every boundary k of `order` (the left side holds the bins order[0..k] of the histogram's slot
// `slot`, feature `feature`'s) among the first `n_bounds` (with `flags` given, only those k with
// flags[k] set), adds this node's score with the missing rows on the left to gains[2k] and on the
// right to gains[2k + 1]: the sides' scores as above less the node's, less gamma, then the gain
// transforms (gain_penalty and the matrix's shrinks, counting n_bounds boundaries or the flagged
// ones), when both sides' own-fold hessian reaches h_min; in the units fold_split_from_histogram
// takes. Under a constraint `monotone` a
// boundary whose sides' own-fold values, clamped into `bounds`, go against it sets its entry to
// -inf.
void add_fold_boundary_gains(const BinnedData& binned, std::size_t feature,
                             const FoldHistogram& hist, std::size_t slot,
                             std::span<const std::size_t> order, std::size_t n_bounds,
                             const std::vector<uint8_t>* flags, double lambda, double l1,
                             double gamma, double h_min, double gain_penalty, int8_t monotone,
                             const ValueBounds& bounds, std::span<double> gains);

// Tests run every form of the kernels and the scores: 0 the widest the processor has, 1 at most
// AVX2, 2 the SSE2 or scalar baseline. Every form gives the same bits.
void limit_fold_kernels(int level);

// The same split of `rows`, from a histogram built for the call.
SplitCandidate fold_ordered_split(const BinnedData& binned, const FoldSplitInputs& folds,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::size_t> features, double lambda, double l1,
                                  double gamma, double h_min, double cat_smooth,
                                  std::span<const int8_t> monotone = {},
                                  const ValueBounds& bounds = {},
                                  const FoldGainShaping& shaping = {});

}  // namespace varnolt
