// multiclass_run.hpp: the working state of one multiclass fit, shared by the round loop and the
// tree-building paths of a round; created at set-up, dropped when the fit returns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/early_stopping.hpp"
#include "boost/eval_set.hpp"
#include "leaf/shrinkage.hpp"
#include "platform/rng.hpp"
#include "platform/stop.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {

struct MulticlassRun {
  explicit MulticlassRun(uint64_t seed) : rng(seed) {}

  uint64_t n_classes = 1;  // K
  uint64_t n_rows = 0;
  uint64_t n_features = 0;
  uint64_t n_rounds = 0;

  // n x K, row after row (entry (i, k) at i * K + k).
  std::vector<double> margins;
  std::vector<double> probs;  // rewritten at the start of every round
  // n_eval x K; empty without an evaluation set.
  std::vector<double> eval_margins;
  const EvalSet* eval = nullptr;

  std::vector<uint64_t> classes;       // class of each training row
  std::vector<uint64_t> eval_classes;  // class of each evaluation row (all below K)

  // One class's gradients and hessians (n each), reused class after class.
  std::vector<double> g;
  std::vector<double> h;
  // The grower's leaf of each training row for the tree at hand, reused tree after tree.
  std::vector<int32_t> row_leaf;

  std::vector<uint32_t> all_rows;
  uint64_t leaf_budget = 0;      // max_leaves, or 2^max_depth when max_leaves is 0
  std::vector<int8_t> monotone;  // padded with 0 to n_features
  uint64_t trees_per_class = 1;  // T of a round, at least 1
  TreeMemoryGuard memory;        // the trees the fit adds against the machine's memory
  double tree_scale = 1.0;       // 1 / T when T >= 2
  LeafEbSums leaf_eb_sums;       // the empirical-Bayes step's sums over the stored trees
  double count_shrink_c = 0.0;   // 4 under ordered boosting without probability averaging
  // The categorical-tuple settings of the grouped lookup search are present (their values are the
  // model's cat_tuple_* fields).
  bool cat_tuple_active = false;
  StopToken stop;  // polled before every round, tree and pass

  // Fold-ordered boosting (fob_f >= 2 when on): the fold of every row and F copies of the
  // margins, F x n x K (entry (f, i, k) at (f * n + i) * K + k). Copy f is a model of the rows
  // outside fold f, kept on every row: a row reads only its own fold's copy, and each copy's leaf
  // values come from its own gradients on the other folds' rows, so that every copy corrects its
  // own errors (a copy moved by the other copies' gradients drifts apart from them round after
  // round).
  uint64_t fob_f = 0;
  std::vector<uint8_t> fob_fold;
  std::vector<double> fob_margins;
  std::vector<double> fob_probs;   // F x n x K: each copy's probabilities of the round
  std::vector<double> fob_source;  // n x K: each row's own-fold margins, the round's source
  std::vector<double> fob_g;       // F x n: one class's gradients under each copy
  std::vector<double> fob_h;       // F x n: and hessians
  // The trees are grown on the own-fold gradients but valued at the training margins, so that
  // the stored model corrects its own errors: values from the own-fold gradients would add, every
  // round, leaf means of out-of-fold residuals that no copy brings to zero, and the stored model
  // would drift from the copies without bound.
  std::vector<double> fob_model_probs;  // n x K: the training margins' probabilities of the round
  std::vector<double> fob_model_g;      // n: one class's gradients at the training margins
  std::vector<double> fob_model_h;      // n: and hessians
  bool fob_debug = false;               // the per-round "[fob-debug]" line

  // Ordered multi-output folds (n_folds >= 2 when on): the fold of every row, each fold's
  // complement (the rows of the other folds, fold after fold, ascending within a fold), and F
  // copies of the margins, F x n x K (entry (f, i, k) at (f * n + i) * K + k). Copy f holds the
  // trees grown without fold f on every row; their class values come from copy f's own gradients,
  // so that each copy corrects its own errors, as for fold-ordered boosting.
  uint64_t n_folds = 0;
  std::vector<uint32_t> fold_of;
  std::vector<std::vector<uint32_t>> complements;
  std::vector<double> ordered_margins;
  std::vector<double> ordered_probs;   // F x n x K: each copy's probabilities of the round
  std::vector<double> ordered_source;  // n x K: each row's own-fold margins, the round's source

  // Class-major K x n gradients and hessians of the multi-output paths.
  std::vector<double> grad_km;
  std::vector<double> hess_km;
  std::span<const double> labels;  // the training labels, read again by the coupled solve

  // The trees the backfit refits after a new best, as they were, for the cut to give back.
  BestModelKeeper best_kept;

  // The one stream of the fit, keyed with `seed`, drawn in a fixed order per round.
  Rng rng;
};

}  // namespace varnolt
