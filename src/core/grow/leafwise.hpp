// leafwise.hpp: the best-first grower: of all leaves worth splitting, always split the one whose
// best split has the largest priority, until the leaf budget is used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "split/fold_split.hpp"
#include "split/split_candidate.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct LeafwiseSettings {
  double lambda = 1.0;  // L2 term of the round (not the learning rate)
  double l1 = 0.0;
  double gamma = 0.0;
  std::size_t max_depth = 6;     // a node at this depth or deeper is never split
  uint64_t max_leaves = 31;      // leaf budget
  double min_child_weight = 1.0;
  double colsample_bylevel = 1.0;  // < 1: one random feature subset per depth
  uint64_t seed = 0;
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;    // > 0: leaves may become lookup leaves
  std::span<const int8_t> monotone;  // per feature, 0 beyond its end
  double gain_penalty = 0.0;
  bool extra_trees = false;
  bool sparse_oblique = false;
  bool interval_splits = false;   // offered at every node
  bool trunk1_balanced = false;   // priorities favour splits with balanced hessian shares
  double leaf_var_shrink = 0.0;
  CatPairConfig cat_pair;  // default: disabled
  // Fold-ordered boosting: threshold splits are scored by what the copies' out-of-fold values do
  // to their own fold's rows (split/fold_split.hpp) instead of by the gain of the given gradients,
  // unless the node search runs what the fold score cannot stand in for (fold_score_stands_in).
  FoldSplitInputs folds;
};

// Grows one tree on `rows` into `out`. Every node stores its Newton value
// -T(G) / (lambda / sqrt(max(n, 1)) + lambda + H) (0 when not finite), its hessian sum and row
// count. When row_leaf is given it is resized to the matrix's rows and receives, per row, the leaf
// the row ends in (-1 for rows not in `rows`). feature_mask needs at least n_features entries;
// rows must lie in the matrix and the gradient lists (broken invariants otherwise).
void grow_tree_leafwise(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint32_t> rows,
                        const std::vector<bool>& feature_mask, const LeafwiseSettings& settings,
                        std::vector<int32_t>* row_leaf = nullptr);

// The factor by which the balanced trunk scales a priority: min(max(4 pL pR, 1e-4), 1) + 0.25 for
// hessian shares pL, pR of H; 1 when a side sum is not finite or not positive, or H <= 0.
double trunk_balance_factor(double H, double HL);

// Node and heap reservations of the best-first grower: min(2 budget + 2, 2 rows + 1, 65536)
// nodes and min(budget, rows, 65536) heap entries (a best-first tree has at most 2 rows - 1
// nodes), computed without overflow.
std::size_t leafwise_node_capacity(uint64_t max_leaves, std::size_t n_rows);
std::size_t leafwise_heap_capacity(uint64_t max_leaves, std::size_t n_rows);

// The candidate heap: a binary max-heap on `priority` with fixed sift rules, which decide the order
// in which equal priorities leave (neither insertion nor node order).
template <class Entry>
struct PriorityHeap {
  std::vector<Entry> items;

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }

  // Appends and moves the entry up while its priority is strictly above its parent's.
  void push(Entry e) {
    std::size_t p = items.size();
    items.push_back(std::move(e));
    sift_up(p);
  }

  // Removes the root. The hole it leaves moves down to the bottom, taking the right child unless
  // the left one is strictly greater (a lone left child moves up); the last entry fills the final
  // hole and moves up while strictly greater than its parent.
  Entry pop() {
    Entry top = std::move(items.front());
    Entry last = std::move(items.back());
    items.pop_back();
    const std::size_t n = items.size();
    if (n == 0) return top;
    std::size_t hole = 0;
    for (;;) {
      const std::size_t l = 2 * hole + 1, r = 2 * hole + 2;
      if (r < n) {
        const std::size_t c = items[l].priority > items[r].priority ? l : r;
        items[hole] = std::move(items[c]);
        hole = c;
      } else if (l < n) {
        items[hole] = std::move(items[l]);
        hole = l;
        break;
      } else {
        break;
      }
    }
    items[hole] = std::move(last);
    sift_up(hole);
    return top;
  }

 private:
  void sift_up(std::size_t p) {
    while (p > 0) {
      const std::size_t parent = (p - 1) / 2;
      if (!(items[p].priority > items[parent].priority)) break;
      std::swap(items[p], items[parent]);
      p = parent;
    }
  }
};

}  // namespace varnolt
