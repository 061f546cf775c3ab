// depthwise.cpp: the depth-wise grower: its candidate features, the node loop's drivers (serial,
// subtrees as parallel tasks, random-threshold subtrees decided ahead) and the tree writes.
#include "grow/depthwise.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <tuple>
#include <utility>

#include "grow/depthwise_grower.hpp"
#include "grow/growing_tree.hpp"
#include "grow/histogram_pool.hpp"
#include "grow/node_stats.hpp"
#include "grow/subtree_tasks.hpp"
#include "leaf/leaf_scaling.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "split/best_split.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {

std::size_t depthwise_capacity(std::size_t max_depth) {
  return static_cast<std::size_t>(std::min<uint64_t>(shl64(1, uint64_t{max_depth} + 1), 65536));
}

CandidateFeatures candidate_features(const BinnedData& binned,
                                     const std::vector<bool>& feature_mask,
                                     double colsample_bylevel) {
  const std::size_t nf = binned.n_features;
  VARNOLT_CHECK(feature_mask.size() >= nf, "grower: feature mask shorter than the feature count");
  CandidateFeatures c;
  std::size_t widest = 0;
  for (std::size_t f = 0; f < nf; ++f) {
    if (feature_mask[f]) c.list.push_back(f);
    widest = std::max(widest, feature_bin_count(binned, f));
  }
  c.stride = nf == 0 ? 1 : std::max<std::size_t>(widest, 1);
  c.colsample = colsample_bylevel < 1.0;
  if (c.colsample) {
    const double want = colsample_bylevel * static_cast<double>(c.list.size());
    c.per_node = std::max<std::size_t>(1, saturating_cast<std::size_t>(want));
  }
  return c;
}

std::vector<std::size_t> sampled_node_features(const CandidateFeatures& cand, std::size_t node,
                                               std::size_t depth, uint64_t seed) {
  std::vector<std::size_t> f = cand.list;
  Rng rng(uint64_t{node} + uint64_t{depth} * 1000003ULL + seed * 2654435761ULL);
  shuffle(rng, f);
  if (f.size() > cand.per_node) f.resize(cand.per_node);
  return f;
}

namespace depthwise_detail {
namespace {

// Rows below which a split node's two subtrees are grown in the task that split it rather than as
// two parallel tasks.
constexpr std::size_t kSubtreeTaskRows = 2048;

// Whether sibling subtrees may be grown as parallel tasks. They are independent of one another
// except where a draw is keyed by the node id (per-node column sampling, random thresholds, the
// look-ahead seeds, and the adjusted gain's audits and null gains under the adaptive policy,
// split pessimism or the signal gate): a node's id depends on how many splits the subtrees to its
// left made, so such trees are grown in the serial order. The interval audit keys its half by the
// node id too, but runs at the root only, whose id is always 0.
bool subtrees_as_tasks(const Grower& g) {
  const DepthwiseSettings& s = g.s;
  const bool keyed_by_node = g.cand.colsample || s.extra_trees || s.lookahead_alpha > 0.0 ||
                             s.adaptive || g.binned.split_pessimism > 0.0 ||
                             g.binned.signal_gate > 0.0;
  return !keyed_by_node && current_num_threads() > 1;
}

// Whether random-threshold subtrees are decided as parallel tasks (decide_below).
bool decided_ahead(const Grower& g) { return !g.histogram_path && current_num_threads() > 1; }
// Writes node statistics and closes the node as a leaf (with its lookup table, if any).
void close_leaf(Grower& g, const NodeTask& t, std::size_t n, double v,
                std::optional<CatLookup> lookup) {
  BinnedLeaf binned;
  if (g.bin_leaves) {
    binned = bin_leaf_rows(g.leaf_ranges, g.buf, t.start, t.end, static_cast<uint32_t>(t.node),
                           g.queue, g.binned.n_rows);
  }
  const std::lock_guard<std::mutex> lock(g.tree_lock);
  if (g.bin_leaves) g.binned_leaves.push_back(binned);
  write_node_stats(g.tree, t.node, t.hess_sum, n, v);
  if (lookup) g.tree.cat_lookups[t.node] = std::move(lookup);
}

// Writes the split decided for t; returns the children's ids (the tree numbers them as it grows).
std::pair<std::size_t, std::size_t> write_split(Grower& g, const NodeTask& t, NodeDecision& d) {
  const std::lock_guard<std::mutex> lock(g.tree_lock);
  write_node_stats(g.tree, t.node, t.hess_sum, t.end - t.start, d.value);
  return apply_split_candidate(g.tree, t.node, std::move(d.c), d.value);
}

// Steps 1 to 18 of the node loop for one task: closes the node as a leaf and returns false, or
// splits it, fills the children's tasks (left, right) and returns true.
bool process_node(Grower& g, NodeTask& t, Scratch& sc, NodeTask (&kids)[2]) {
  NodeDecision d;
  if (!decide_node(g, t, sc, d)) {
    close_leaf(g, t, t.end - t.start, d.value, std::move(d.lookup));
    return false;
  }
  const auto [left, right] = write_split(g, t, d);
  child_tasks(g, t, d, left, right, kids);
  return true;
}

// process_node with the task's own scratch, as the shared drivers call it. A node that closes as a
// leaf hands its histogram back to the pool for the nodes still to come.
struct NodeStep {
  Grower& g;
  Scratch sc;
  bool operator()(NodeTask& t, NodeTask (&kids)[2]) {
    // A large node of an oblique tree waits for its own tasks several times (the two searches,
    // the partition, the children's histograms) while other nodes' long tasks, such as a pair
    // scan, lie in the pool: taken up by a waiting thread, one holds up the node, and every node
    // below it, by its whole length. Isolated, the node's thread waits on its own work only.
    const bool isolate = g.s.sparse_oblique && g.as_tasks && spread_node_passes(g, t.end - t.start);
    const bool split = isolate ? isolated([&] { return process_node(g, t, sc, kids); })
                               : process_node(g, t, sc, kids);
    if (!split && t.histogram) {
      release_histogram(g.pool, std::move(*t.histogram));
      t.histogram.reset();
    }
    if (!split && t.fold_histogram) {
      release_fold_histogram(g.fold_pool, std::move(*t.fold_histogram));
      t.fold_histogram.reset();
    }
    return split;
  }
};

// Random-threshold trees: a node's draws are keyed by its id, and the serial order numbers a
// split's children when it reaches the split, so a node's id depends on how many splits the
// subtrees to its left made. Everything else a node reads or writes is its own (its rows, its
// ranges of the row buffers), so the growers decide subtrees as parallel tasks, each node with the
// id the serial order gives it, and write the tree in the serial order at the end.
//
// A decided node, its decision and its children's subtrees (none for a leaf).
struct DecidedNode {
  NodeTask task;
  NodeDecision d;
  bool splits = false;
  std::unique_ptr<DecidedNode> kids[2];
};

std::unique_ptr<DecidedNode> decide_one(Grower& g, Scratch& sc, NodeTask t) {
  auto x = std::make_unique<DecidedNode>();
  x->splits = decide_node(g, t, sc, x->d);
  x->task = std::move(t);
  return x;
}

// The subtree below x in the serial order, one node at a time; x's children are numbered from
// `next` on. Returns the numbering after x's subtree.
std::size_t decide_below_serially(Grower& g, Scratch& sc, DecidedNode& x, std::size_t next) {
  std::vector<DecidedNode*> stack{&x};
  NodeTask kids[2];
  while (!stack.empty()) {
    DecidedNode& y = *stack.back();
    stack.pop_back();
    if (!y.splits) continue;
    child_tasks(g, y.task, y.d, next, next + 1, kids);
    next += 2;
    y.kids[0] = decide_one(g, sc, std::move(kids[0]));
    y.kids[1] = decide_one(g, sc, std::move(kids[1]));
    stack.push_back(y.kids[1].get());
    stack.push_back(y.kids[0].get());
  }
  return next;
}

// The splits of t's subtree when every node in it above the depth limit splits, when that is a
// likely guess: few levels, rows enough for every leaf, and few of this tree's guesses wrong so
// far. None otherwise.
std::optional<std::size_t> full_subtree_splits(const Grower& g, const NodeTask& t) {
  constexpr std::size_t kMaxGuessLevels = 6;
  constexpr std::size_t kRowsPerLeaf = 256;
  if (t.depth > g.s.max_depth || g.s.max_depth - t.depth > kMaxGuessLevels) return std::nullopt;
  const std::size_t leaves = std::size_t{1} << (g.s.max_depth - t.depth);
  if (t.end - t.start < kRowsPerLeaf * leaves) return std::nullopt;
  if (16 * g.misses.load(std::memory_order_relaxed) >
      g.guesses.load(std::memory_order_relaxed) + 16) {
    return std::nullopt;
  }
  return leaves - 1;
}

// decide_below_serially's result, the two subtrees of large splits decided as parallel tasks. The
// right child's own id is known at once, but its children's ids wait for the left subtree's size.
// When `guessing`, its subtree is decided on the guess that the left subtree is full (most are),
// and again, from its rows as its own split left them, when the guess was wrong: that time
// without guesses, so a wrong guess costs the subtree's work once, never again below it.
// Otherwise the right subtree waits for the left one.
std::size_t decide_below(Grower& g, Scratch& sc, DecidedNode& x, std::size_t next,
                         bool guessing) {
  if (!x.splits) return next;
  NodeTask& t = x.task;
  if (t.end - t.start < kSubtreeTaskRows || t.depth >= kSubtreeTaskDepth) {
    return decide_below_serially(g, sc, x, next);
  }
  NodeTask kids[2];
  child_tasks(g, t, x.d, next, next + 1, kids);
  const std::optional<std::size_t> full =
      guessing ? full_subtree_splits(g, kids[0]) : std::nullopt;
  if (!full && uint64_t{g.cand.list.size()} * (t.end - kids[1].start) < kBestSplitParallelCells) {
    // A right child too small for its sums to run in groups: a task of its own would only wake
    // the pool.
    x.kids[0] = decide_one(g, sc, std::move(kids[0]));
    const std::size_t after_left = decide_below(g, sc, *x.kids[0], next + 2, guessing);
    x.kids[1] = decide_one(g, sc, std::move(kids[1]));
    return decide_below(g, sc, *x.kids[1], after_left, guessing);
  }
  const std::size_t guess = next + 2 + 2 * full.value_or(0);
  std::size_t after_left = 0, after_guess = 0;
  std::vector<uint32_t> rows_kept, arb_kept;
  join(
      [&] {
        x.kids[0] = decide_one(g, sc, std::move(kids[0]));
        after_left = decide_below(g, sc, *x.kids[0], next + 2, guessing);
      },
      [&] {
        Scratch own;
        x.kids[1] = decide_one(g, own, std::move(kids[1]));
        const DecidedNode& r = *x.kids[1];
        if (!full || !r.splits) return;
        g.guesses.fetch_add(1, std::memory_order_relaxed);
        rows_kept.assign(g.buf.begin() + r.task.start, g.buf.begin() + r.task.end);
        arb_kept.assign(g.arb.begin() + r.task.arb_start, g.arb.begin() + r.task.arb_end);
        after_guess = decide_below(g, own, *x.kids[1], guess, guessing);
      });
  DecidedNode& r = *x.kids[1];
  if (!r.splits) return after_left;
  if (!full) return decide_below(g, sc, r, after_left, guessing);
  if (guess == after_left) return after_guess;
  g.misses.fetch_add(1, std::memory_order_relaxed);
  std::copy(rows_kept.begin(), rows_kept.end(), g.buf.begin() + r.task.start);
  std::copy(arb_kept.begin(), arb_kept.end(), g.arb.begin() + r.task.arb_start);
  r.kids[0].reset();
  r.kids[1].reset();
  return decide_below(g, sc, r, after_left, false);
}

// Writes a decided tree in the serial order, which numbers its nodes as they were decided.
void write_decided(Grower& g, std::unique_ptr<DecidedNode> root) {
  std::vector<std::unique_ptr<DecidedNode>> stack;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    const std::unique_ptr<DecidedNode> x = std::move(stack.back());
    stack.pop_back();
    const NodeTask& t = x->task;
    if (!x->splits) {
      close_leaf(g, t, t.end - t.start, x->d.value, std::move(x->d.lookup));
      continue;
    }
    const auto [left, right] = write_split(g, t, x->d);
    VARNOLT_CHECK(left == x->kids[0]->task.node && right == x->kids[1]->task.node,
                  "grower: a node decided ahead has another id in the serial order");
    stack.push_back(std::move(x->kids[1]));
    stack.push_back(std::move(x->kids[0]));
  }
}

}  // namespace
}  // namespace depthwise_detail

// Rows per work item of the fill of the row buffer with every row.
constexpr std::size_t kIotaChunk = std::size_t{1} << 16;

using namespace depthwise_detail;

void grow_tree_depthwise(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const std::vector<bool>& feature_mask, const DepthwiseSettings& s,
                         std::vector<int32_t>* row_leaf, DepthwiseBuffers* buffers) {
  DepthwiseBuffers own;
  DepthwiseBuffers& work = buffers != nullptr ? *buffers : own;
  Grower g(binned, grad, hess, s, candidate_features(binned, feature_mask, s.colsample_bylevel),
           work);
  g.h_min = child_weight_floor(s.min_child_weight);
  g.tree = new_growing_tree(depthwise_capacity(s.max_depth));
  if (s.every_row) {
    // The root reads the buffer as its rows: the same rows in the same order as a list of them.
    g.buf.resize(static_cast<std::size_t>(binned.n_rows));
    for_each_chunk(g.buf.size(), kIotaChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
      std::iota(g.buf.begin() + static_cast<std::ptrdiff_t>(begin),
                g.buf.begin() + static_cast<std::ptrdiff_t>(end), static_cast<uint32_t>(begin));
    });
    rows = g.buf;
  }
  // Grown only: its entries are written before they are read.
  if (g.queue.size() < rows.size()) g.queue.resize(rows.size());
  g.arb.assign(s.arbitration_rows.begin(), s.arbitration_rows.end());
  g.anchored =
      s.root_feature && *s.root_feature < binned.n_features && feature_mask[*s.root_feature];
  g.histogram_path = !s.extra_trees;
  g.fold_path = g.histogram_path && s.folds.active() &&
                fold_score_stands_in({.extra_trees = s.extra_trees,
                                      .sparse_oblique = s.sparse_oblique,
                                      .interval_splits = s.interval_splits,
                                      .cat_pairs = s.cat_pair.enabled,
                                      .lookahead_alpha = s.lookahead_alpha,
                                      .random_strength = s.random_strength,
                                      .thermal = s.thermal});
  g.constrained = any_monotone(s.monotone);
  // Grown only: a node's entries are written before they are read.
  if (!g.histogram_path && g.gathered.size() < 2 * rows.size()) {
    g.gathered.resize(2 * rows.size());
  }
  g.carry_grads = g.histogram_path && s.sparse_oblique;
  if (g.carry_grads && g.gathered.size() < rows.size()) g.gathered.resize(rows.size());
  g.carried = g.gathered.data();
  reshape_histogram_pool(g.pool, g.cand.list.size(), g.cand.stride);
  const bool as_tasks = subtrees_as_tasks(g);
  g.as_tasks = as_tasks;
  g.bin_leaves = as_tasks && row_leaf != nullptr &&
                 leaf_rows_by_range(depthwise_capacity(s.max_depth) / 2, rows.size());
  if (g.bin_leaves) {
    g.leaf_ranges = leaf_row_ranges(binned.n_rows);
    // Room for every leaf the tree can have: no append under the tree lock reallocates.
    g.binned_leaves.reserve(depthwise_capacity(s.max_depth) / 2);
  }

  push_node(g.tree);
  NodeTask root;
  root.end = rows.size();
  root.arb_end = g.arb.size();
  // The root's sums (one pass in row order), its histogram, the copy of its rows into the row
  // buffer and the clearing of the rows' leaves read the same inputs and write nothing in common:
  // with several threads the serial passes run beside the build.
  const auto root_sums = [&] {
    std::tie(root.grad_sum, root.hess_sum) = sum_grad_hess(grad, hess, rows);
  };
  const auto fill_buffer = [&] {
    if (!s.every_row) g.buf.assign(rows.begin(), rows.end());
    clear_leaf_rows(binned.n_rows, row_leaf);
  };
  if (g.histogram_path) {
    const auto root_histogram = [&] {
      if (g.fold_path) {
        build_fold_histograms(binned, s.folds, rows, g.cand.list, *root.fold_histogram);
      } else {
        build_node_histograms(binned, grad, hess, rows, g.cand.list, *root.histogram);
      }
    };
    if (g.fold_path) {
      root.fold_histogram = acquire_fold_histogram(g.fold_pool, g.cand.list.size(),
                                                   g.cand.stride, s.folds.channels());
    } else {
      root.histogram = acquire_histogram(g.pool);
    }
    if (current_num_threads() > 1) {
      join([&] { join(root_sums, fill_buffer); }, root_histogram);
    } else {
      fill_buffer();
      root_sums();
      root_histogram();
    }
  } else if (current_num_threads() > 1) {
    join(root_sums, fill_buffer);
  } else {
    fill_buffer();
    root_sums();
  }
  g.root_hess = root.hess_sum;

  if (as_tasks) {
    grow_subtree_as_tasks(
        std::move(root), [&g] { return NodeStep{g, {}}; },
        [](const NodeTask& t) { return t.end - t.start; }, kSubtreeTaskRows);
    const std::vector<uint32_t> fresh = renumber_depth_first(g.tree);
    if (g.bin_leaves) {
      write_binned_leaves(g.leaf_ranges, g.binned_leaves, g.queue, fresh, row_leaf);
    }
  } else if (decided_ahead(g)) {
    Scratch sc;
    std::unique_ptr<DecidedNode> top = decide_one(g, sc, std::move(root));
    decide_below(g, sc, *top, node_count_of(g.tree), true);
    write_decided(g, std::move(top));
  } else {
    NodeStep step{g, {}};
    step.sc.ready(g.cand.stride);
    std::vector<NodeTask> stack;
    stack.reserve(2 * std::min<std::size_t>(s.max_depth + 2, 4096));
    stack.push_back(std::move(root));
    grow_from_stack(stack, step);
  }
  // The partition's scratch is free once the tree is grown.
  if (!g.bin_leaves) write_leaf_rows(g.tree, g.buf, row_leaf, g.queue);
  out = finish_tree(std::move(g.tree));
}

}  // namespace varnolt
