// leafwise.cpp: the best-first grower: node searches, the candidate heap, the in-place partition
// and the histograms that travel with queued leaves.
#include "grow/leafwise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "grow/child_histograms.hpp"
#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "grow/histogram_pool.hpp"
#include "grow/node_stats.hpp"
#include "grow/partition.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/rng.hpp"
#include "split/best_split.hpp"
#include "split/cat_pair_split.hpp"
#include "split/gain_adjust.hpp"
#include "split/lookup_nodes.hpp"
#include "split/node_histogram.hpp"
#include "split/oblique_split.hpp"
#include "split/random_threshold_split.hpp"

namespace varnolt {

namespace {

// Below this many root rows (or 64 times the widest bin count, or 4 features) histograms cost more
// than direct scans of the rows.
constexpr std::size_t kHistogramMinRows = 8192;

// Heap entry for a leaf whose best split has positive adjusted gain. Its rows are the slice
// [start, end) of Grower::buf, and G, H and bounds are kept so the pop can split the node without
// rescanning the rows.
struct OpenLeaf {
  SplitCandidate candidate;
  std::optional<NodeHistogram> histogram;
  double priority = 0.0;
  std::size_t node = 0;
  std::size_t start = 0, end = 0;
  std::size_t depth = 0;
  double grad_sum = 0.0, hess_sum = 0.0;
  ValueBounds bounds;  // under monotone constraints
};

// One feature subset per depth, drawn in depth order from one generator: lists are drawn only as
// deep as nodes are searched, which gives the same lists as drawing them all up front.
struct LevelLists {
  // The generator is seeded from a fixed multiple of the tree seed, so one seed always gives the
  // same per-depth lists.
  explicit LevelLists(uint64_t seed) : rng(seed * 0x9E3779B1ULL) {}
  Rng rng;
  std::vector<std::vector<std::size_t>> lists;
};

// State shared by search and the main loop. buf holds the root rows, and each node owns a
// contiguous slice of it that partition_rows reorders in place when the node splits.
struct Grower {
  Grower(const BinnedData& b, std::span<const double> g, std::span<const double> h,
         const LeafwiseSettings& settings, CandidateFeatures c)
      : binned(b), grad(g), hess(h), s(settings), cand(std::move(c)) {}

  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  const LeafwiseSettings& s;
  CandidateFeatures cand;  // the feature list, the stride and the per-depth count
  // Set in grow_tree_leafwise from child_weight_floor, so it is at least 1e-10 even for a NaN
  // min_child_weight.
  double mcw = 0.0;
  // The root hessian sum, handed to adjusted_split_gain at every node.
  double root_hess = 0.0;
  // Fold-ordered runs whose node search the fold score stands in for: nodes take the fold score.
  bool fold_scored = false;
  // Decided once before the root search. A true value means every open node gets a histogram from
  // the pool.
  bool histogram_mode = false;
  std::optional<LevelLists> levels;
  std::vector<double> scratch_g, scratch_h;
  HistogramPool pool;
  GrowingTree tree;
  std::vector<uint32_t> buf;
  std::vector<uint32_t> queue;  // the serial partition's scratch, as long as buf
  PriorityHeap<OpenLeaf> heap;
  std::vector<int32_t>* row_leaf = nullptr;

  // Without colsample every node searches the full list. Otherwise lists are drawn lazily for
  // depths 0 through `depth`: each is a shuffled copy of the full list cut to per_node. Every node
  // at one depth therefore shares one subset for the whole tree.
  const std::vector<std::size_t>& node_features(std::size_t depth) {
    if (!levels) return cand.list;
    while (levels->lists.size() <= depth) {
      std::vector<std::size_t> list = cand.list;
      if (list.size() > 1) shuffle(levels->rng, list);
      if (list.size() > cand.per_node) list.resize(cand.per_node);
      levels->lists.push_back(std::move(list));
    }
    return levels->lists[depth];
  }

  // buf is not resized after setup, so the span stays valid, but its order changes when the slice
  // is partitioned.
  std::span<const uint32_t> range(std::size_t start, std::size_t end) const {
    return std::span<const uint32_t>(buf.data() + start, end - start);
  }

  // Returns a held histogram to the pool and leaves the optional empty. On an empty optional it
  // only resets.
  void release(std::optional<NodeHistogram>& h) {
    if (h) release_histogram(pool, std::move(*h));
    h.reset();
  }

  // Overwrites each row's entry. The root marks all its rows first, then each split remarks its
  // children's slices, so every row ends with its final leaf.
  void mark_rows(std::size_t start, std::size_t end, std::size_t node) {
    if (row_leaf == nullptr) return;
    for (std::size_t i = start; i < end; ++i) (*row_leaf)[buf[i]] = static_cast<int32_t>(node);
  }

  // The node's best lookup feature. The lookup operations take `min_child_weight` as given, not
  // floored.
  std::optional<LookupStats> lookup_stats(std::span<const uint32_t> rows, double G, double H) {
    return choose_lookup_feature(binned, grad, hess, rows, G, H, s.lambda, s.gamma,
                                 s.min_child_weight);
  }
  // Reads tree.values[node], so the node's value must already have been written by
  // write_node_stats.
  void attach_lookup(std::size_t node, const LookupStats& choice) {
    tree.cat_lookups[node] = lookup_category_values(choice, tree.values[node], s.cat_lookup_smooth,
                                                    s.lambda, s.min_child_weight);
  }

  // A leaf that will not be split may still carry a lookup table.
  void plain_lookup(std::size_t node, std::size_t start, std::size_t end, double G, double H) {
    // The negated test also skips a NaN smoothing.
    if (!(s.cat_lookup_smooth > 0.0)) return;
    const std::optional<LookupStats> choice = lookup_stats(range(start, end), G, H);
    if (choice) attach_lookup(node, *choice);
  }

  void search(std::size_t node, std::size_t depth, std::size_t start, std::size_t end, double G,
              double H, std::optional<NodeHistogram> hist, const ValueBounds& bounds);
};

// Finds the node's best candidate and either makes it a lookup leaf, leaves it a plain leaf, or
// queues it on the heap. The base search is chosen in order: extra trees, fold scoring, the node
// histogram, then a direct scan of the rows. Categorical-pair and oblique candidates replace it
// only on strictly larger gain.
void Grower::search(std::size_t node, std::size_t depth, std::size_t start, std::size_t end,
                    double G, double H, std::optional<NodeHistogram> hist,
                    const ValueBounds& bounds) {
  const std::span<const uint32_t> rows = range(start, end);
  const std::vector<std::size_t>& features = node_features(depth);
  SplitCandidate best;
  if (s.extra_trees) {
    // The seed varies with depth and node, so each node draws its own thresholds.
    best = random_threshold_split(binned, grad, hess, rows, features, G, H, s.lambda, s.gamma, mcw,
                                  scratch_g, scratch_h, s.seed + depth + node, s.monotone, {},
                                  bounds);
  } else if (fold_scored) {
    best = fold_ordered_split(binned, s.folds, rows, features, s.lambda, s.l1, s.gamma, mcw,
                              s.cat_smooth, s.monotone, bounds, {s.gain_penalty, {}});
  } else if (hist) {
    // The histogram covers the full list (cand.list), and only `features`, this depth's subset, is
    // scored from it.
    best = best_split_from_histograms(*hist, cand.list, features, binned, grad, hess, rows, G, H,
                                      s.lambda, s.l1, s.gamma, mcw, s.random_strength,
                                      s.seed + depth, s.cat_smooth, s.monotone, s.gain_penalty,
                                      s.interval_splits, {}, bounds);
  } else {
    best = best_split(binned, grad, hess, rows, features, G, H, s.lambda, s.l1, s.gamma, mcw,
                      scratch_g, scratch_h, s.random_strength, s.seed + depth, s.cat_smooth,
                      s.monotone, s.gain_penalty, s.interval_splits, bounds);
  }
  // Skipped when the current best is oblique. The pair search is given best.gain and replaces best
  // only when strictly greater.
  if (s.cat_pair.enabled && !best.is_oblique) {
    SplitCandidate p = cat_pair_split(binned, grad, hess, rows, features, G, H, s.lambda, s.l1,
                                      s.gamma, mcw, s.cat_smooth, depth, best.gain, s.cat_pair);
    if (p.gain > best.gain) best = std::move(p);
  }
  // Needs at least 16 rows and 2 features, and a non-finite oblique gain never wins.
  if (s.sparse_oblique && !s.extra_trees && rows.size() >= 16 && features.size() >= 2) {
    SplitCandidate o = oblique_split(binned, grad, hess, rows, features, G, H, s.lambda, s.gamma,
                                     mcw, s.monotone);
    if (std::isfinite(o.gain) && o.gain > best.gain) best = std::move(o);
  }
  // The adjusted gain decides whether the node is queued and sets its base priority.
  const double a =
      adjusted_split_gain(false, binned, grad, hess, rows, G, H, s.lambda, s.l1, mcw, best, depth,
                          s.max_depth, root_hess, features, s.seed, node, 0.0, s.leaf_var_shrink);
  if (s.cat_lookup_smooth > 0.0) {
    // The lookup competes with the candidate's own gain, not the adjusted one.
    const std::optional<LookupStats> choice = lookup_stats(rows, G, H);
    // A lookup must beat both the candidate's gain and zero. The nan_max keeps a NaN best gain
    // from blocking the comparison. A winning lookup ends the node as a leaf with a table, and its
    // histogram goes back to the pool.
    if (choice && choice->gain > nan_max(best.gain, 0.0)) {
      attach_lookup(node, *choice);
      release(hist);
      return;
    }
  }
  // Rejects zero, negative and NaN gains. The node stays the leaf its caller wrote, with no lookup
  // attached.
  if (!(a > 0.0)) {
    release(hist);
    return;
  }
  double priority = a;
  // When the candidate carries no finite left hessian sum, it is recounted by routing every row of
  // the node through the candidate.
  if (s.trunk1_balanced && std::isfinite(a)) {
    double hl = best.left_hess_sum;
    if (!std::isfinite(hl)) {
      hl = 0.0;
      for (const uint32_t r : rows) {
        if (candidate_goes_left(best, binned, r)) hl += hess[r];
      }
    }
    priority = a * trunk_balance_factor(H, hl);
  }
  // The entry takes ownership of the candidate and the histogram. The histogram is kept so the
  // children's histograms can be derived from it.
  OpenLeaf leaf;
  leaf.candidate = std::move(best);
  leaf.histogram = std::move(hist);
  leaf.priority = priority;
  leaf.node = node;
  leaf.start = start;
  leaf.end = end;
  leaf.depth = depth;
  leaf.grad_sum = G;
  leaf.hess_sum = H;
  leaf.bounds = bounds;
  heap.push(std::move(leaf));
}

}  // namespace

// Example: H = 10 and HL = 5 give pl = pr = 0.5, so 4·0.25 = 1 and the factor is 1.25. HL = 1
// gives 4·0.1·0.9 = 0.36, so the factor is 0.61. Factors therefore lie between 0.2501 and 1.25.
double trunk_balance_factor(double H, double HL) {
  const double HR = H - HL;
  if (!std::isfinite(HL) || !std::isfinite(HR) || !(H > 0.0) || !(HL > 0.0) || !(HR > 0.0)) {
    return 1.0;
  }
  const double pl = std::min(std::max(HL / H, 1e-9), 1.0);
  const double pr = std::min(std::max(HR / H, 1e-9), 1.0);
  return std::min(std::max(4.0 * pl * pr, 1e-4), 1.0) + 0.25;
}

// Each size is compared with the cap before doubling, so 2·x + 2 cannot overflow. Example: 31
// leaves and 1000 rows give min(64, 2001, 65536) = 64 nodes.
std::size_t leafwise_node_capacity(uint64_t max_leaves, std::size_t n_rows) {
  constexpr uint64_t kCap = 65536;
  const uint64_t by_budget = max_leaves >= kCap ? kCap : 2 * max_leaves + 2;
  const uint64_t by_rows = n_rows >= kCap ? kCap : 2 * uint64_t{n_rows} + 1;
  return static_cast<std::size_t>(std::min({by_budget, by_rows, kCap}));
}

std::size_t leafwise_heap_capacity(uint64_t max_leaves, std::size_t n_rows) {
  return static_cast<std::size_t>(std::min<uint64_t>({max_leaves, uint64_t{n_rows}, 65536}));
}

void grow_tree_leafwise(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint32_t> rows,
                        const std::vector<bool>& feature_mask, const LeafwiseSettings& s,
                        std::vector<int32_t>* row_leaf) {
  Grower g(binned, grad, hess, s, candidate_features(binned, feature_mask, s.colsample_bylevel));
  g.mcw = child_weight_floor(s.min_child_weight);
  g.tree = new_growing_tree(leafwise_node_capacity(s.max_leaves, rows.size()));
  g.heap.items.reserve(leafwise_heap_capacity(s.max_leaves, rows.size()));
  g.buf.assign(rows.begin(), rows.end());
  // Scratch for partition_rows, which needs as many slots as buf.
  g.queue.resize(g.buf.size());
  // Row ids are checked only when row_leaf is requested. Every matrix row starts at -1, so rows
  // outside `rows` keep -1.
  if (row_leaf != nullptr) {
    for (const uint32_t r : rows) {
      VARNOLT_CHECK(r < binned.n_rows, "grow_tree_leafwise: row " + std::to_string(r) +
                                           " beyond the matrix's " +
                                           std::to_string(binned.n_rows) + " rows");
    }
    row_leaf->assign(binned.n_rows, -1);
    g.row_leaf = row_leaf;
  }
  // Creates node 0, the root, which write_node_stats fills next.
  push_node(g.tree);
  if (g.cand.colsample) g.levels.emplace(s.seed);
  g.scratch_g.assign(g.cand.stride, 0.0);
  g.scratch_h.assign(g.cand.stride, 0.0);
  // Histograms are sized over the full candidate list and stride, whatever subset a depth uses.
  g.pool = new_histogram_pool(g.cand.list.size(), g.cand.stride);
  // Histogram mode, set next, requires no extra trees, no fold scoring, at least 4 features, and
  // at least max(64·stride, 8192) rows. Example: a stride of 256 needs 16384 rows.
  g.fold_scored = s.folds.active() && fold_score_stands_in({.extra_trees = s.extra_trees,
                                                             .sparse_oblique = s.sparse_oblique,
                                                             .interval_splits = s.interval_splits,
                                                             .cat_pairs = s.cat_pair.enabled,
                                                             .random_strength = s.random_strength});
  // Fold-scored trees score their nodes from fold histograms of their own.
  g.histogram_mode = !s.extra_trees && !g.fold_scored &&
                     rows.size() >= std::max<std::size_t>(64 * g.cand.stride, kHistogramMinRows) &&
                     g.cand.list.size() >= 4;

  const std::size_t n = rows.size();
  const auto [G, H] = sum_grad_hess(grad, hess, rows);
  g.root_hess = H;
  // The root's value and stats are written before any early return, so even a one-leaf tree
  // carries them.
  write_node_stats(g.tree, 0, H, n, newton_node_value(G, H, n, s.lambda, s.l1));
  g.mark_rows(0, n, 0);
  // With at most one row, the tree is a single leaf and no lookup is tried.
  if (n <= 1) {
    out = finish_tree(std::move(g.tree));
    return;
  }
  // The negated test also stops on a NaN root hessian. Here the root may still get a lookup table.
  if (s.max_depth == 0 || !(H >= g.mcw)) {
    g.plain_lookup(0, 0, n, G, H);
    out = finish_tree(std::move(g.tree));
    return;
  }
  std::optional<NodeHistogram> root_hist;
  // The root histogram is built over the full list, like every later histogram.
  if (g.histogram_mode) {
    root_hist = acquire_histogram(g.pool);
    build_node_histograms(binned, grad, hess, rows, g.cand.list, *root_hist);
  }
  g.search(0, 0, 0, n, G, H, std::move(root_hist), ValueBounds{});

  // Value bounds are computed only under monotone constraints. Otherwise children get default
  // ValueBounds.
  const bool constrained = any_monotone(s.monotone);
  uint64_t leaves = 1;
  // `leaves` counts current leaves, and each successful split adds one.
  while (!g.heap.empty()) {
    OpenLeaf e = g.heap.pop();
    if (leaves >= s.max_leaves) break;  // the entry and the rest of the heap are dropped
    // Reorders the slice so left rows come first. `mid` is where the right side begins.
    const std::size_t mid =
        partition_rows(e.candidate, binned, g.buf, e.start, e.end, true, g.queue);
    // If the partition sends every row to one side, there is no split. The node stays a leaf, no
    // lookup is tried, and the leaf count is unchanged.
    if (mid == e.start || mid == e.end) {
      g.release(e.histogram);
      continue;
    }
    const std::size_t node_n = e.end - e.start;
    const double v = newton_node_value(e.grad_sum, e.hess_sum, node_n, s.lambda, s.l1);
    double gl = 0.0, hl = 0.0;
    // Left sums come from the left slice, and the right sums follow by subtraction.
    std::tie(gl, hl) = left_child_sums(e.candidate, grad, hess, g.range(e.start, mid));
    // The sign is read before the candidate is moved into the tree on the next line.
    const int8_t sign = constrained ? split_monotone_sign(e.candidate, s.monotone) : int8_t{0};
    const auto [left, right] = apply_split_candidate(g.tree, e.node, std::move(e.candidate), v);
    const double gr = e.grad_sum - gl, hr = e.hess_sum - hl;
    const std::size_t nl = mid - e.start, nr = e.end - mid;
    const double vl = newton_node_value(gl, hl, nl, s.lambda, s.l1);
    const double vr = newton_node_value(gr, hr, nr, s.lambda, s.l1);
    write_node_stats(g.tree, left, hl, nl, vl);
    write_node_stats(g.tree, right, hr, nr, vr);
    ValueBounds left_bounds, right_bounds;
    if (constrained) {
      // Child bounds come from the parent's bounds, the split's sign and the child values, each
      // side weighted by its hessian plus lambda.
      child_value_bounds(e.bounds, sign, vl, vr, hl + s.lambda, hr + s.lambda, left_bounds,
                         right_bounds);
    }
    // Node ids must fit int32 because row_leaf stores them.
    VARNOLT_CHECK(right <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()),
                  "grow_tree_leafwise: node ids beyond the row-to-leaf range");
    g.mark_rows(e.start, mid, left);
    g.mark_rows(mid, e.end, right);
    ++leaves;
    const std::size_t depth = e.depth + 1;
    // A child is searched only if it has at least 2 rows, lies above max_depth, reaches the
    // hessian floor, and this split left budget. Example: with max_leaves = 2, leaves becomes 2
    // after the first split, so neither child opens.
    const auto open = [&](std::size_t count, double hc) {
      return count >= 2 && depth < s.max_depth && hc >= g.mcw && leaves < s.max_leaves;
    };
    const bool left_open = open(nl, hl), right_open = open(nr, hr);
    ChildHistograms children;
    // With a parent histogram, open_child_histograms derives the open children's histograms from
    // it. Otherwise each open side is built directly. Leftovers return to the pool.
    if (g.histogram_mode) {
      if (e.histogram) {
        children = open_child_histograms(g.pool, std::move(*e.histogram), binned, grad, hess,
                                         g.range(e.start, mid), g.range(mid, e.end), g.cand.list,
                                         left_open, right_open);
        e.histogram.reset();
      } else {
        const std::span<const uint32_t> sides[2] = {g.range(e.start, mid), g.range(mid, e.end)};
        const bool opens[2] = {left_open, right_open};
        std::optional<NodeHistogram>* outs[2] = {&children.left, &children.right};
        for (int k = 0; k < 2; ++k) {
          if (!opens[k]) continue;
          *outs[k] = acquire_histogram(g.pool);
          build_node_histograms(binned, grad, hess, sides[k], g.cand.list, **outs[k]);
        }
      }
      g.release(e.histogram);
    }
    // A closed child with at least 2 rows may still become a lookup leaf. A one-row child never
    // does.
    if (left_open) {
      g.search(left, depth, e.start, mid, gl, hl, std::move(children.left), left_bounds);
    } else if (nl >= 2) {
      g.plain_lookup(left, e.start, mid, gl, hl);
    }
    if (right_open) {
      g.search(right, depth, mid, e.end, gr, hr, std::move(children.right), right_bounds);
    } else if (nr >= 2) {
      g.plain_lookup(right, mid, e.end, gr, hr);
    }
  }
  // Leaves still queued when the loop stops stay as the plain leaves already written.
  out = finish_tree(std::move(g.tree));
}

}  // namespace varnolt
