// collapse.cpp: the bottom-up collapse of weak splits, and the collapse after the refinement passes
// (the noise scale of its statistic, the training loss it may spend).
#include "refine/collapse.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "leaf/newton_refit.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "refine/refine_ensemble.hpp"
#include "refine/row_chunks.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

bool is_node(const DecisionTree& tree, uint64_t i) { return i < tree.split_features.size(); }

// A missing, negative or NaN hessian sum reads as 0, so that the test below refuses it.
double hessian_sum(const DecisionTree& tree, uint64_t i, bool& present) {
  present = i < tree.node_h_sum.size();
  if (!present) return 0.0;
  return nan_max(tree.node_h_sum[i], 0.0);
}

uint32_t count_of(const DecisionTree& tree, uint64_t i) {
  return i < tree.node_count.size() ? tree.node_count[i] : 0;
}

// Zeroes `width` per-node entries of node a, skipping whatever lies beyond the array.
void zero_slots(std::vector<double>& slopes, uint64_t a, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const uint64_t at = a * width + j;
    if (at < slopes.size()) slopes[at] = 0.0;
  }
}

bool any_nonzero(const std::vector<double>& v, uint64_t node, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    const uint64_t at = node * width + j;
    if (at < v.size() && v[at] != 0.0) return true;
  }
  return false;
}

// Whether leaf i gives every row its constant value: no lookup table and no non-zero ramp,
// leaf-pair or quadratic term. The test below compares constant values only; a leaf whose output
// moves with the row's codes has a value that is its output nowhere in particular (a linear
// leaf's value is its output at code 0), and the collapse would also drop its terms.
bool constant_leaf(const DecisionTree& tree, uint64_t i) {
  if (i < tree.cat_lookups.size() && tree.cat_lookups[i].has_value()) return false;
  if (tree.ramp_k > 0 && any_nonzero(tree.ramp_slopes, i, tree.ramp_k)) return false;
  if (any_nonzero(tree.leaf_pair_slopes, i, 1)) return false;
  return !(tree.quad_n_interactions > 0 &&
           any_nonzero(tree.quad_slopes, i, tree.quad_n_interactions));
}

// Both children of `a` are leaves: tests the split and collapses it when it is weak.
bool test_and_collapse(DecisionTree& tree, uint64_t a, double lambda, double threshold) {
  const uint64_t l = tree.left_children[a];
  const uint64_t r = tree.right_children[a];
  if (!constant_leaf(tree, l) || !constant_leaf(tree, r)) return false;
  bool has_l = false;
  bool has_r = false;
  const double hl = hessian_sum(tree, l, has_l);
  const double hr = hessian_sum(tree, r, has_r);
  if (!has_l || !has_r || !(hl > 0.0) || !(hr > 0.0)) return false;
  const double vl = tree.values[l];
  const double vr = tree.values[r];
  if (!std::isfinite(vl) || !std::isfinite(vr)) return false;
  const double diff = vl - vr;
  const double d = diff * diff / nan_max(1.0 / (lambda + hr) + 1.0 / (lambda + hl), 1e-12);
  if (!std::isfinite(d) || d > threshold) return false;

  const double h = nan_max(hl + hr, 1e-12);
  tree.values[a] = (vl * hl + vr * hr) / h;
  tree.split_features[a] = kLeafFeature;
  tree.left_children[a] = 0;
  tree.right_children[a] = 0;
  tree.is_cat_split[a] = false;
  tree.is_oblique_split[a] = false;
  if (a < tree.cat_lookups.size()) tree.cat_lookups[a].reset();
  if (a < tree.node_h_sum.size()) tree.node_h_sum[a] = h;
  if (a < tree.node_count.size()) {
    const uint64_t sum = uint64_t{count_of(tree, l)} + count_of(tree, r);
    tree.node_count[a] = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
  }
  // The new leaf must not inherit the terms of the split it was: a leaf's output reads its ramp,
  // leaf-pair and quadratic entries.
  if (tree.ramp_k > 0 && !tree.ramp_slopes.empty()) zero_slots(tree.ramp_slopes, a, tree.ramp_k);
  zero_slots(tree.leaf_pair_slopes, a, 1);
  if (tree.quad_n_interactions > 0) zero_slots(tree.quad_slopes, a, tree.quad_n_interactions);
  return true;
}

using row_chunks::for_rows;
using row_chunks::sum_rows;

// The training loss of the refined ensemble, row by row, at margins moved by an optional shift of
// one class (the rows a collapsed tree moves): the loop's weighted objective, each row's term times
// its sample weight.
class RowLoss {
 public:
  RowLoss(const VarnoltModel& model, const RefinedRows& rows)
      : rows_(rows),
        loss_(refine_loss(model)),
        softmax_(rows.n_classes > 1),
        objective_(model, rows.n_classes, rows.huber_delta) {
    VARNOLT_CHECK((softmax_ || rows.y.size() >= rows.n) &&
                      (!rows.weights || rows.weights->size() >= rows.n),
                  "collapse_refined_trees: fewer labels or weights than rows");
    if (softmax_) {
      VARNOLT_CHECK(rows.classes.size() >= rows.n &&
                        std::all_of(rows.classes.begin(), rows.classes.begin() + rows.n,
                                    [&](uint64_t c) { return c < rows.n_classes; }),
                    "collapse_refined_trees: fewer classes than rows, or a class beyond K");
    } else if (loss_ == RefineLoss::kPairwise) {
      pairs_.emplace(rows.y.first(rows.n));
    }
  }

  RefineLoss loss() const { return loss_; }
  bool softmax() const { return softmax_; }

  double weight(std::size_t r) const {
    return rows_.weights ? row_weight((*rows_.weights)[r]) : 1.0;
  }

  // Sum over the rows of weight x loss at `margins`.
  double total(std::span<const double> margins) const {
    return sum_rows(rows_.n, [&](std::size_t b, std::size_t e) {
             double sum = 0.0;
             for (std::size_t r = b; r < e; ++r) {
               const double w = weight(r);
               if (w != 0.0) sum += w * row(margins, {}, 0, r);
             }
             return std::pair{sum, 0.0};
           })
        .first;
  }

  // What that sum gains when class k of each row moves by shift[r], summed over the rows whose
  // loss the shift reaches (their own, or under the pairwise loss their partner's, is not 0).
  double change(std::span<const double> margins, std::span<const double> shift,
                std::size_t k) const {
    return sum_rows(rows_.n, [&](std::size_t b, std::size_t e) {
             double sum = 0.0;
             for (std::size_t r = b; r < e; ++r) {
               if (!reached(shift, r)) continue;
               const double w = weight(r);
               if (w != 0.0) sum += w * (row(margins, shift, k, r) - row(margins, {}, k, r));
             }
             return std::pair{sum, 0.0};
           })
        .first;
  }

 private:
  bool reached(std::span<const double> shift, std::size_t r) const {
    if (shift[r] != 0.0) return true;
    if (softmax_ || loss_ != RefineLoss::kPairwise || !pairs_->paired()) return false;
    return shift[pairs_->partner(r, rows_.y[r] > 0.5)] != 0.0;
  }

  double margin(std::span<const double> margins, std::span<const double> shift,
                std::size_t r) const {
    return shift.empty() ? margins[r] : margins[r] + shift[r];
  }

  double row(std::span<const double> margins, std::span<const double> shift, std::size_t k,
             std::size_t r) const {
    if (softmax_) {
      return objective_.softmax(margins.data() + r * rows_.n_classes, rows_.classes[r], k,
                                shift.empty() ? 0.0 : shift[r]);
    }
    const double m = margin(margins, shift, r);
    if (loss_ == RefineLoss::kPairwise && pairs_->paired()) {
      const bool positive = rows_.y[r] > 0.5;
      return ObjectiveLoss::pair(m, margin(margins, shift, pairs_->partner(r, positive)), positive);
    }
    return objective_.row(m, rows_.y[r]);
  }

  const RefinedRows& rows_;
  RefineLoss loss_;
  bool softmax_;
  ObjectiveLoss objective_;
  std::optional<RankPairs> pairs_;
};

std::vector<double> start_margins(const VarnoltModel& model, const BinnedData& binned,
                                  const RefinedRows& rows) {
  if (rows.n_classes > 1) {
    return refine_start_class_margins(model, binned, rows.n, rows.n_classes, rows.start);
  }
  return refine_start_margins(model, binned, rows.n, rows.start);
}

// The noise of one unit of hessian: the weighted mean squared residual under squared error, 1
// where the hessian is the gradient's variance.
double noise_per_hessian(const RowLoss& loss, const RefinedRows& rows,
                         std::span<const double> margins) {
  if (loss.softmax() || loss.loss() != RefineLoss::kSquared) return 1.0;
  const auto [squares, weights] = sum_rows(rows.n, [&](std::size_t b, std::size_t e) {
    double sq = 0.0, ws = 0.0;
    for (std::size_t r = b; r < e; ++r) {
      const double w = loss.weight(r);
      if (w == 0.0) continue;
      const double d = margins[r] - rows.y[r];
      sq += w * d * d;
      ws += w;
    }
    return std::pair{sq, ws};
  });
  const double noise = squares / weights;
  return std::isfinite(noise) ? noise : 1.0;
}

}  // namespace

bool collapse_weak_splits(DecisionTree& tree, uint64_t node, double lambda, double threshold) {
  const std::size_t n = tree.split_features.size();
  VARNOLT_CHECK(tree.values.size() == n && tree.left_children.size() == n &&
               tree.right_children.size() == n && tree.is_cat_split.size() == n &&
               tree.is_oblique_split.size() == n,
           "collapse_weak_splits: per-node arrays of different lengths");
  if (!is_node(tree, node) || tree.split_features[node] == kLeafFeature) return true;

  // An explicit stack instead of recursion: a best-first tree can be a chain far deeper than a
  // worker's stack allows. A frame is visited three times: before its left child, between the
  // children and after the right child.
  struct Frame {
    uint64_t node;
    uint8_t stage;
    bool children_are_leaves;
  };
  std::vector<Frame> stack{{node, 0, true}};
  bool result = true;  // the answer of the frame that returned last
  while (!stack.empty()) {
    Frame& f = stack.back();
    const uint64_t a = f.node;
    if (f.stage == 0) {
      if (!is_node(tree, a) || tree.split_features[a] == kLeafFeature) {
        result = true;
        stack.pop_back();
        continue;
      }
      const uint64_t l = tree.left_children[a];
      const uint64_t r = tree.right_children[a];
      if (!is_node(tree, l) || !is_node(tree, r)) {
        result = false;
        stack.pop_back();
        continue;
      }
      // Children come after their parent; a cycle would never end.
      VARNOLT_CHECK(l > a && r > a, "collapse_weak_splits: child index not after its parent");
      f.stage = 1;
      stack.push_back({l, 0, true});
    } else if (f.stage == 1) {
      f.children_are_leaves = result;
      f.stage = 2;
      stack.push_back({tree.right_children[a], 0, true});
    } else {
      const bool both = f.children_are_leaves && result;
      stack.pop_back();
      result = both && test_and_collapse(tree, a, lambda, threshold);
    }
  }
  return result;
}

double collapse_lambda(const VarnoltModel& model) { return nan_max(model.lambda_reg, 1e-12); }

double collapse_threshold(const VarnoltModel& model) {
  return nan_min(nan_max(model.gamma, 0.0) + (4.0 * model.split_pessimism + 0.75), 4.0);
}

double collapse_threshold_multiclass(const VarnoltModel& model) {
  return nan_min(nan_max(model.gamma, 0.0) + 4.0 * model.split_pessimism + 0.75, 4.0);
}

RefinedFit refined_fit(const VarnoltModel& model, const BinnedData& binned,
                       const RefinedRows& rows) {
  RefinedFit fit{start_margins(model, binned, rows), 0.0};
  fit.loss = refined_loss(model, rows, fit.margins);
  return fit;
}

double refined_loss(const VarnoltModel& model, const RefinedRows& rows,
                    std::span<const double> margins) {
  VARNOLT_CHECK(margins.size() >= rows.n * std::max<std::size_t>(rows.n_classes, 1),
                "refined_loss: fewer margins than rows");
  return RowLoss(model, rows).total(margins);
}

void collapse_refined_trees(VarnoltModel& model, const BinnedData& binned,
                            const RefinedRows& rows, double threshold, const RefinedFit& before,
                            std::vector<double> refined,
                            const std::vector<DecisionTree>* loop_trees) {
  const std::size_t n = rows.n;
  const std::size_t kk = std::max<std::size_t>(rows.n_classes, 1);
  const RowLoss loss(model, rows);
  std::vector<double> margins =
      refined.empty() ? start_margins(model, binned, rows) : std::move(refined);
  VARNOLT_CHECK(margins.size() >= n * kk, "collapse_refined_trees: fewer margins than rows");
  double current = loss.total(margins);
  if (loop_trees != nullptr && !(current <= before.loss)) {
    model.trees = *loop_trees;
    margins = before.margins;
    current = before.loss;
  }
  // Where the refinement itself raised the loss, the collapse may keep only what costs nothing.
  const double ceiling = nan_max(before.loss, current);
  const double scaled = threshold * noise_per_hessian(loss, rows, margins);
  const double lambda = collapse_lambda(model);
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::size_t per_class =
      static_cast<std::size_t>(std::max<uint64_t>(model.multiclass_trees_per_class, 1));
  std::vector<double> shift(n);
  std::vector<uint32_t> merged_into;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    DecisionTree& tree = model.trees[t];
    if (tree.split_features.empty()) continue;
    DecisionTree collapsed = tree;
    collapse_weak_splits(collapsed, 0, lambda, scaled);
    if (collapsed.split_features == tree.split_features) continue;
    // Each node's leaf in the collapsed tree: the highest collapsed node above it, else itself.
    // Children come after their parents, so one pass in index order sees every parent first.
    const std::size_t n_nodes = tree.split_features.size();
    merged_into.resize(n_nodes);
    for (std::size_t a = 0; a < n_nodes; ++a) merged_into[a] = static_cast<uint32_t>(a);
    for (std::size_t a = 0; a < n_nodes; ++a) {
      if (tree.split_features[a] == kLeafFeature) continue;
      const bool merged = merged_into[a] != a || collapsed.split_features[a] == kLeafFeature;
      for (const uint32_t c : {tree.left_children[a], tree.right_children[a]}) {
        if (merged && c < n_nodes) merged_into[c] = merged_into[a];
      }
    }
    // Only constant leaves collapse, so a moved row changes by the difference of two values.
    const double step = s * tree_weight(model, t);
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const uint32_t leaf = leaf_index(tree, binned, r);
        const uint32_t into = merged_into[leaf];
        shift[r] = into == leaf ? 0.0 : step * (collapsed.values[into] - tree.values[leaf]);
      }
    });
    const std::size_t k = kk > 1 ? tree_class(t, per_class, kk) : 0;
    const double trial = current + loss.change(margins, shift, k);
    if (!(trial <= ceiling)) continue;
    tree = std::move(collapsed);
    current = trial;
    for_rows(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) margins[r * kk + k] += shift[r];
    });
    // A merged leaf takes the hessian-weighted mean of its two, which moves a ranking tree's
    // level: the tree is centred again, as every ranking tree is (the pairs do not see it).
    const double level = step * center_rank_tree(model.task, tree, binned, n);
    if (level != 0.0) {
      for_rows(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) margins[r * kk + k] += level;
      });
      current = loss.total(margins);
    }
  }
}

}  // namespace varnolt
