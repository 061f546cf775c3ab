// fit_checks.hpp: every refusal of a fit, each a ValueError that names the argument or option at
// fault: the task and the options (before any work), the labels and initial scores, the class
// weights and columns, the weights and labels' scale that the rows sum to (fit_scale_checks.cpp),
// and a fitted model that cannot predict a finite value. The predictions' own refusal of initial
// scores is here too: it shares the fit's rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "options/model.hpp"
#include "platform/memory.hpp"

namespace varnolt {

// ValueError before any work when `task` is not one of the five tasks a fit can train: "task is
// 'Binary'; it must be one of 'regression', 'binary', 'multiclass', 'poisson', 'rank'". A model
// keeps any string it was built or loaded with; only training needs a known one.
void check_fit_task(const VarnoltModel& model);

// ValueError before any work when an option holds a value that cannot train, the first in
// constructor order named:
// - a float option (after the construction rule, which a loaded model's stored value passes
//   through for the fit) that is non-finite where that cannot train, or outside the range a fit
//   needs: "learning_rate is nan; it must be finite", "learning_rate is -0.1; it must be greater
//   than 0", "gamma is -1; it must not be negative", "ortho_alpha is 1.5; it must be at most 1",
//   "hierarchical_shrinkage is 1e+30; it must be below 1e+27" (the table kFitOptionRules of
//   fit_checks.cpp);
// - a text option other than `task` whose value names nothing the fit knows: "grow_policy is
//   'lossguide'; it must be one of 'depthwise', 'leafwise', 'trunk1_balanced', 'oblivious',
//   'adaptive'" (`eval_metric` with letter case ignored), or a `phase_schedule` with an item
//   that does not parse: "phase_schedule is '0.5:2,full:3'; its item 'full:3' must be
//   'fraction:depth' or 'fraction:full'", or whose fraction is not finite and positive:
//   "phase_schedule is 'nan:2'; the fraction of its item 'nan:2' must be finite and greater
//   than 0";
// - a `num_bins` that leaves a numeric column nothing to split (check_bin_count);
// - a `feature_gain_prior` entry that is not finite or is negative: "feature_gain_prior[0] is
//   nan; entries must be finite and not negative".
void check_fit_options(const VarnoltModel& model);

// ValueError when `num_bins` is 0 or 1: a numeric column of one bin has no threshold, so every
// tree over numeric columns would be a single leaf. "num_bins is 1; it must be at least 2". The
// fit and the dataset that bins for `fit_binned` refuse alike; the constructor keeps the value.
void check_bin_count(uint64_t num_bins);

// The most tree rows the passes over a fit's trees (`leaf_correction`, `n_leaf_splits`,
// `n_refine`) may refit: 2^44, about 1.8e13, days of work at the least (a pass refits tens to
// hundreds of nanoseconds a row).
inline constexpr uint64_t kMaxPassRows = uint64_t{1} << 44;

// What the count refusal reads of a fit besides the model's options.
struct FitCounts {
  uint64_t n_rounds = 0;
  uint64_t n_rows = 0;
  uint64_t n_columns = 0;  // raw columns: the cyclic trees of a round count the columns
  uint64_t n_classes = 1;  // "multiclass": one tree a class and round
  bool early_stopping = false;  // an evaluation set and `early_stopping_rounds` > 0
  // The memory the fit may take: the process's (MemoryBound::of_process), read only once the
  // counts could come near it; unknown (the default): no memory bound.
  MemoryBound memory;
  // Threads of the fit's pool: the workers it starts beyond those the process has reserve their
  // stacks and allocator arenas in its address space (unstarted_workers, worker_address_space).
  uint64_t threads = 1;
};

// What a "multiclass" fit holds for each row besides its tables while its first tree grows: the
// row's class (8 bytes); the list of every row, the tree's drawn rows, the grower's row buffer and
// queue, and the row's leaf (4 each); the leave-one-out step's value and flag (9). Its codes come
// on top (fit_row_bytes).
inline constexpr uint64_t kClassFitRowBytes = 8 + 5 * 4 + 9;
// What a "multiclass" fit takes beyond what it holds: the allocator keeps resident much of the
// buffers its threads free between nodes and trees (partitions, gathers, row lists), up to 40
// bytes a row, and each thread of its pool about a mebibyte (its stack's and arena's first
// pages): the peak usage of a memory group beside what the fit holds, measured on 1, 2 and 8
// threads of 400,000 to 1,600,000 rows of 50 classes; bench/guard_limits.py shows such fits
// train up to the count's boundary.
inline constexpr uint64_t kClassFitKeptRowBytes = 40;
inline constexpr uint64_t kClassFitThreadBytes = uint64_t{1} << 20;

// The bytes a fit holds for its rows before its first tree, at the least: the margins, gradients
// and hessians of its loop; "multiclass": the margins and probabilities of every row and class
// beside the gradients and hessians of one class, and, as its first tree grows on `threads`
// threads, kClassFitRowBytes a row, its codes of `n_columns` columns (a byte a column narrowed
// in column order, again in the row-major copy, and the two bytes a column of the 16-bit codes the
// narrowing frees, which the allocator may keep) and what the allocator and the threads keep
// (kClassFitKeptRowBytes, kClassFitThreadBytes).
uint64_t fit_row_bytes(const VarnoltModel& model, uint64_t n_rows, uint64_t n_classes,
                       uint64_t n_columns, uint64_t threads = 1);

// ValueError before any work when a count asks for more memory or work than can be met. The
// trees a fit holds, at least its rounds (under early stopping at least its patience) x trees a
// round x classes, each at least smallest_tree_bytes() (a single leaf), beside fit_row_bytes, must
// fit in the memory the tree guard judges by (the least room the machine's available memory, the
// process's control groups with their page cache counted free and its RLIMIT_AS leave; the room
// under RLIMIT_AS must hold what the workers the fit starts reserve besides): "n_trees_per_round
// is 4294967296; 20 rounds of 4294967296 trees hold 85899345920 trees of at least 1432 bytes each,
// 1.2e+14 bytes, more than the 2.4e+10 bytes of memory this machine had available when the fit
// began" (`n_rounds` named when `n_trees_per_round` is 1). Where the trees alone would fit, the
// rows are named: "y holds 200 classes; the margins, probabilities, gradients and hessians of the
// fit's 400000 rows, with their codes, classes, row lists and leaves, take 1.3e+09 bytes as its
// first tree grows, so with its 600 trees of at least 1432 bytes each it would hold 1.3e+09 bytes
// or more, more than the ..." (", and the 7 worker threads the fit starts reserve 5e+08 bytes of
// address space beside them" before "more than" where they count). The
// passes of `leaf_correction` (the single-output loop's new trees), `n_leaf_splits` and `n_refine`
// (every tree after the loop) refit passes x trees (at least 1) x rows rows, which must stay
// within kMaxPassRows: "leaf_correction is 10000000000000; its passes over 20 trees of 300 rows
// would refit 6e+16 rows, more than 2^44 (1.8e+13)". Counts within both bounds are kept as they
// were.
void check_fit_counts(const VarnoltModel& model, const FitCounts& counts);


// ValueError when a fit ended with a model that cannot predict a finite value on finite input: a
// leaf value (or a value of a leaf's lookup table or extra terms) or a tree weight that is NaN or
// infinite, an output bound that is not finite (the load check's, so that every file a fit writes
// loads again), or a training row whose prediction (the exponential of the margin for "poisson") is
// not finite, its start score taken from `init_scores` (the fit's initial scores, may be empty)
// or the model's start scores. The rows are walked only when a bound on every margin (the start
// range plus, per tree, weight x learning rate x largest leaf) does not settle it. The message
// names the first such tree or row and the options that drive the steps: "the training
// diverged: the prediction of training row 3 is not finite; learning_rate, ...".
void check_fit_converged(const VarnoltModel& model, std::span<const double> init_scores);

// ValueError before any work when the task's labels would drive the fit without bound, make every
// prediction NaN or merge classes: a label that is NaN or infinite or whose square is not finite
// ("y[4] is 1e+300; labels must have a finite square"), a negative "poisson" label or one above
// the largest mean its gradients take ("y[2] is 2e+15; poisson labels must be at most 1e+15"), a
// "binary" or "rank" label outside [0, 1], a "multiclass" label that is not a whole number from 0
// (NaN included). `name` is the argument the message names with the first offending row:
// "y[17] is nan; labels must be finite", "y[5] is -1; multiclass labels must be whole numbers
// from 0".
void check_fit_labels(const VarnoltModel& model, std::span<const double> labels, const char* name);
// ValueError when an initial score is NaN or infinite: "init_score[3] is inf; initial scores must
// be finite". One such score makes every tree of the fit a single leaf.
void check_initial_scores(std::span<const double> scores, const char* name);
// ValueError before any work when an initial score starts its row where the fit cannot train
// from: a "regression" label whose distance from its initial score has no finite square (the
// row's loss is not finite and the split gains overflow long before: every tree would be a single
// leaf), "init_score[7] is 1e+160; its distance from y[7] must have a finite square"; or a score
// whose prediction is not finite (a "poisson" margin past about 709.78), which no tree brings
// back: "init_score[3] is 800; initial scores must give finite predictions"; or a "poisson" score
// whose mean passes the gradients' cap (a margin above about 34.54), which the gradients would
// read as the cap: "init_score[3] is 40; poisson initial scores must give a mean of at most
// 1e+15" (its means then stay below n x 1e15, so a start's validation loss is finite too).
// `scores` holds one score per label (per label and class for "multiclass", whose scores are not
// compared with the labels); `label_name` and `score_name` are the arguments the message names.
void check_initial_score_reach(const VarnoltModel& model, std::span<const double> labels,
                               std::span<const double> scores, const char* label_name,
                               const char* score_name);
// ValueError when a prediction started from the finite initial `scores` is not finite (a
// "poisson" margin past about 709.78 has no finite exponential): "predict: init_score[0] is 710;
// initial scores must give finite predictions". Prediction i starts from score i mod the scores'
// count (row after row, class after class within a row, or checkpoint after checkpoint). Without
// initial scores the model's own start scores give finite margins (the fit and the load check
// bound them), whose "poisson" exponential is inf only where a row's trees take the margin past
// about 709.78; such a row is refused here too, and where its score alone gives a finite
// prediction the message says that the trees' sum overflows: "predict: init_score[0] is 0; it
// gives a finite prediction, but the trees' sum takes row 0 past the finite numbers (a margin past
// about 709.78)". A walk must come first: what a score gives depends on the row's trees.
void check_started_predictions(const VarnoltModel& model, std::span<const double> predictions,
                               std::span<const double> scores, const char* name);
// ValueError when a monotone constraint falls on a categorical column (`categorical`, indexed by
// column), whose codes carry no order: "monotone_constraints[2] is 1 but column 2 is categorical;
// a constraint needs a numeric column"; when an entry at or past `n_columns` (the raw columns of
// X) is not 0, which would constrain the interaction columns the fit appends there:
// "monotone_constraints[4] is 1 but X has 4 columns; entries past the last column must be 0".
void check_monotone_constraints(const VarnoltModel& model, const std::vector<bool>& categorical,
                                uint64_t n_columns);

// ValueError when `cat_features` marks a column at or past `n_columns` (the raw columns of X): no
// column is there to be categorical, and the mark would be dropped without a word: "cat_features[4]
// is True but X has 4 columns; entries past the last column must be False". Entries there that are
// False (a fit pads the list so) are kept.
void check_cat_features(const VarnoltModel& model, uint64_t n_columns);

// ValueError before any work when a "multiclass" model reads its `class_weights` (one per class of
// `y`, as length_check_class_count counts them; other lengths are ignored) and an entry is negative
// or not finite: "class_weights[0] is -1; class weights must be finite and not negative".
void check_class_weights(const VarnoltModel& model, std::span<const double> y);

// The bound below which the total row weight times the largest class weight keeps the weighted
// gradient and hessian sums, and the squares of them that the split gains take, finite.
inline constexpr double kMaxWeightedTotal = 1e150;

// ValueError before any work when the weighted sums of the fit cannot stay finite: when the total
// weight the rows carry (the valid entries of `sample_weight`, which "multiclass" does not read,
// else one per row) times the largest class weight the task applies (`class_weights` of a
// "binary" model, or of a "multiclass" one holding one weight per class) is not below
// kMaxWeightedTotal; in a single-output fit with `bagging_temperature` > 0 the product takes the
// largest factor the bootstrap gives a row too (the temperature times 690.8, -log 1e-300). The
// message names the arguments and options that carry weights: "sample_weight: the total weight
// 6e+202 times the largest class weight 1 is not below 1e+150, so the weighted gradient sums would
// not stay finite" (with " times the largest bootstrap weight 6.9e+302" before "is not below"
// when the bootstrap counts).
void check_fit_weights(const VarnoltModel& model, std::span<const double> y, uint64_t n_rows,
                       std::optional<std::span<const double>> sample_weight);

// What the small-weight refusal reads of a fit's arguments besides the model's options.
struct SplitWeightInputs {
  std::span<const double> y;
  uint64_t n_rows = 0;
  uint64_t n_rounds = 0;
  std::optional<std::span<const double>> sample_weight;
  std::optional<std::span<const double>> init_score;
  // The categorical marks the fit reads (the model's `cat_features` for `fit`, the dataset's for
  // `fit_binned`) and the raw columns they cover.
  const std::vector<bool>* cat_features = nullptr;
  uint64_t n_columns = 0;
  // A row-major copy of the raw training rows (n_rows x n_columns), taken only when the refusal
  // turns on whether the vertical prior would give the rows a start; without it the prior counts
  // as giving one.
  std::function<std::vector<double>()> raw_rows;
};

// ValueError before any work when the weights the rows carry can never make a split, and nothing
// else in the fit gives the rows predictions that differ. The most hessian the rows can give a
// round's tree is below twice `min_child_weight`, the least hessian sum of a split's two children:
// that most is the total of the rows' weights (the valid entries of `sample_weight`, which
// "multiclass" does not read, else one per row) times the largest hessian a unit of weight gives
// a row (the task's curvature, focus and pair terms, GOSS scale-ups), times the mean class weight
// the objective gives the rows (`class_weights` of a "binary" model, or of a "multiclass" one
// holding one weight per class; each row counts with its own class's weight), times the largest
// mean factor the Bayesian bootstrap of `bagging_temperature` gives the rows in a round but once
// in 1e12 rounds (a tail bound on the sum of the round's draws: the temperature scales every
// draw, and their sum stays near its mean, 0.001 + t exp(-0.001 / t) a row, far below the largest
// single draw, t x 690.8).
// A "poisson" row's hessian is its weight times its mean: that most is the rows' weights times
// the round's draws times their means summed, each mean its start's times the largest factor the
// margins reach while the trees are single leaves (see poisson_reach in fit_scale_checks.cpp).
// The rule runs when something carries weight: `sample_weight` is given, or the class weights or
// the bootstrap make that most smaller than the rows alone would. A fit is not refused when a
// path beside the rounds' trees can still learn: leaf splitting after the loop (which reads no
// bootstrap draws, and for "multiclass" no weights at all) with hessian enough for a split, linear
// leaf terms fitted by a refinement, the "binary" category offsets, leaf experts, or a vertical
// prior that has an effect. The message names `sample_weight` when given and each option whose
// factor is below 1: "sample_weight and min_child_weight: the total weight 2e-09 times the
// largest hessian of a unit weight 1 is below twice min_child_weight 1, so no split can ever be
// made", "class_weights and min_child_weight: the total weight 1000 times the largest hessian of a
// unit weight 0.25 times the mean class weight 0.001 is below ...", "bagging_temperature and
// min_child_weight: ... times the largest mean bootstrap weight of a round 0.0016 (exceeded once
// in 1e+12 rounds at most) is below ...", "sample_weight and min_child_weight: the rows' weights
// (total 6e-11) times their means, each mean at most e^0.34 times its start's, sum to at most
// 8.4e-11 in a round, which is below ...". Fits whose split hessians are not proportional to the
// weights (Adam, a split criterion other than Newton's, the residual focus, the probability
// average) and a min_child_weight not above 0 are not refused.
void check_weights_can_split(const VarnoltModel& model, const SplitWeightInputs& in);

// The bound below which the labels' total distance from their mean keeps its square, which bounds
// the square of every gradient sum of the first round, finite (about the square root of the
// largest double).
inline constexpr double kMaxLabelDistance = 1e154;

// The labels a "regression" fit trains towards and scores its rounds against: y, less
// `init_score` where given, weighted by `sample_weight`; the evaluation labels, less
// `eval_init_score` where given (empty without evaluation data).
struct FitTargets {
  std::span<const double> y;
  std::optional<std::span<const double>> init_score;
  std::optional<std::span<const double>> sample_weight;
  std::span<const double> eval_y;
  std::optional<std::span<const double>> eval_init_score;
};

// ValueError before any work when a "regression" fit's labels lie so far apart that the split
// gains, which square the gradient sums, would overflow: the (weighted, by the valid entries of
// `sample_weight`) sum of |r - mean r| is not below kMaxLabelDistance, r being the labels less
// their initial scores: "y: the total distance of the labels from their mean 2.6e+154 is not below
// 1e+154, so the squares of the gradient sums would not stay finite" ("y and sample_weight: the
// weighted total distance ..." with weights, "y and init_score: the total distance of the labels
// less their initial scores ..." where the labels alone would pass and their initial scores take
// them past the bound; `eval_init_score` is named so too). The evaluation labels (less their
// initial scores) are held to the same bound about the training mean, which the predictions start
// from and stay near, so that the validation losses (means of squared distances) stay finite:
// "eval_y: the total distance of the labels from the training mean 3e+155 is not below 1e+154, so
// the validation losses would not stay finite" (early stopping would read an infinite loss every
// round and end the fit).
void check_label_scale(const VarnoltModel& model, const FitTargets& targets);

}  // namespace varnolt
