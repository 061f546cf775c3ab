// depthwise_grower.hpp: the depth-wise grower's working state (its tree, buffers and node tasks)
// and the steps its files share: internal to src/core/grow/depthwise*.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "grow/histogram_pool.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/best_split.hpp"
#include "split/gain_adjust.hpp"
#include "split/lookup_search.hpp"
#include "split/split_candidate.hpp"

namespace varnolt::depthwise_detail {

// What the node loop decided for a node before writing it to the tree: a leaf (its value and
// lookup table), or a split with the node's rows partitioned (the tree write numbers the
// children).
struct NodeDecision {
  double value = 0.0;  // the node's Newton value
  std::optional<CatLookup> lookup;  // a leaf's lookup table
  SplitCandidate c;
  std::size_t mid = 0;  // the left child's rows are buf[start, mid)
  double left_grad = 0.0;
  double left_hess = 0.0;
  bool arbitrated = false;
  std::size_t arb_mid = 0;
  GainPrior child_prior;
  // The children's histograms (and slot-group scans) built while the node's oblique search ran;
  // child_tasks takes them instead of building its own.
  std::optional<NodeHistogram> left_histogram, right_histogram;
  std::optional<std::vector<ScoredCandidate>> left_scans, right_scans;
  bool grads_carried = false;  // the children's gradients moved into their ranges (Grower::carried)
};

struct NodeTask {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  std::size_t node = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  GainPrior gain_prior;
  std::optional<NodeHistogram> histogram;
  // Fold-ordered runs: the copies' channels, in place of `histogram`.
  std::optional<FoldHistogram> fold_histogram;
  std::size_t arb_start = 0;  // the node's range of the arbitration copy (empty: not tested)
  std::size_t arb_end = 0;
  // Filled by the parent's pass over its children's slot groups (scanned_children): every
  // feature's candidate and score from the histogram, so that the node's threshold search only
  // picks.
  std::optional<std::vector<ScoredCandidate>> scans;
  // Grower::carried[start, end) holds the node rows' gradients in list order.
  bool grads_carried = false;
  ValueBounds bounds;  // under monotone constraints; unbounded without them
};

// The tree and the call's working state. Sibling subtrees own disjoint ranges of `buf` and `arb`;
// the tree and the histogram pool are shared, each behind its lock.
struct Grower {
  Grower(const BinnedData& b, std::span<const double> gr, std::span<const double> he,
         const DepthwiseSettings& settings, CandidateFeatures c, DepthwiseBuffers& work)
      : binned(b),
        grad(gr),
        hess(he),
        s(settings),
        cand(std::move(c)),
        pool(work.histograms),
        fold_pool(work.fold_histograms),
        buf(work.rows),
        queue(work.queue),
        gathered(work.gathered),
        roots_kept_threshold(work.roots_kept_threshold) {}
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  const DepthwiseSettings& s;
  CandidateFeatures cand;
  double h_min = 0.0;
  double root_hess = 0.0;
  bool anchored = false;  // the root splits on s.root_feature
  bool histogram_path = true;
  // Splits scored by the fold score from fold histograms (the plain histograms are not built):
  // fold-ordered runs whose node search the fold score stands in for.
  bool fold_path = false;
  bool constrained = false;  // some feature has a monotone constraint: nodes carry value bounds
  bool as_tasks = false;  // sibling subtrees grow as parallel tasks
  // Leaves closing in parallel tasks bin their rows for row_leaf as they close (into `queue` at
  // their own positions, under their ids before renumbering): the binning then runs where the
  // rows are at hand and beside other nodes' work, and only the writing by row range is left
  // for the end of the tree.
  bool bin_leaves = false;
  LeafRowRanges leaf_ranges;
  std::vector<BinnedLeaf> binned_leaves;  // under tree_lock
  GrowingTree tree;
  std::mutex tree_lock;
  HistogramPool& pool;
  FoldHistogramPool& fold_pool;
  std::vector<uint32_t>& buf;    // the row buffer
  std::vector<uint32_t>& queue;  // the serial partition's scratch, as long as buf
  // Random thresholds: twice as long as buf; a node's gradients are gathered at twice its range
  // (nodes searched at the same time own disjoint ranges).
  std::vector<double>& gathered;
  // Oblique searches with a hessian all rows share: the node rows' gradients in list order at
  // the node's range (`gathered`, as long as buf; the random-threshold path takes no oblique
  // split). A node's search gathers them there, and its partition moves them with its rows, so
  // its children's searches fetch none: a sequential pass in place of a scattered line a row.
  bool carry_grads = false;
  double* carried = nullptr;
  uint8_t& roots_kept_threshold;  // written by the root's task only
  // Oblique splits: the hessian every row of the tree has, when they share one.
  std::optional<double> shared_hess;
  // Random thresholds: right subtrees decided on a guess of their children's ids, and the guesses
  // found wrong (decide_below).
  std::atomic<std::size_t> guesses{0};
  std::atomic<std::size_t> misses{0};
  std::vector<uint32_t> arb;     // the arbitration copy
};

// The split searches' scratch (stride entries each), one per task; allocated on first use.
struct Scratch {
  std::vector<double> g, h;
  void ready(std::size_t stride) {
    if (g.size() < stride) {
      g.assign(stride, 0.0);
      h.assign(stride, 0.0);
    }
  }
};

// Whether a node's own passes run in parallel: while it holds more than 2 / threads of the tree's
// rows (a quarter on eight threads). Below that, the subtrees growing beside it already keep the
// pool busy, and the passes would only add their extra work.
inline bool spread_node_passes(const Grower& g, std::size_t n) {
  return !g.as_tasks || n * current_num_threads() > 2 * g.buf.size();
}

// The split of a node decided ahead of its oblique search: the partition of a copy of its rows,
// the left child's sums and the children's histograms, all as the node would make them if the
// split is taken.
struct SplitAhead {
  ScratchBlock rows;  // the node's rows, partitioned
  std::size_t mid = 0;  // the left child's rows are rows[0, mid - start)
  double left_grad = 0.0, left_hess = 0.0;
  NodeTask left, right;  // their histograms and scans; released to the pool unless taken
  HistogramPool* pool = nullptr;
  SplitAhead() = default;
  SplitAhead(const SplitAhead&) = delete;
  SplitAhead& operator=(const SplitAhead&) = delete;
  ~SplitAhead() {
    for (NodeTask* k : {&left, &right}) {
      if (k->histogram) release_histogram(*pool, std::move(*k->histogram));
    }
  }
};

// Steps 1 to 18 of the node loop for one task up to the tree write: returns false for a leaf (d's
// value and lookup), or partitions the node's rows, fills d and returns true. Writes no node.
bool decide_node(Grower& g, NodeTask& t, Scratch& sc, NodeDecision& d);

// The children's tasks (left, right) of the split t, numbered left_id and right_id; the histograms
// handed on. d stays whole: a subtree decided ahead may number the children again.
void child_tasks(Grower& g, NodeTask& t, NodeDecision& d, std::size_t left_id,
                 std::size_t right_id, NodeTask (&kids)[2]);

// Partitions a copy of t's rows by c and makes the children's histograms, as t would if c is taken.
void split_ahead(Grower& g, const NodeTask& t, const SplitCandidate& c, bool spread,
                 SplitAhead& out);
void child_ranges(const NodeTask& t, std::size_t mid, double gl, double hl, NodeTask& lt,
                  NodeTask& rt);
// The children's value bounds of t's split c (lt and rt: their ranges and sums set; lrows and
// rrows: their rows).
void child_bounds(const Grower& g, const NodeTask& t, const SplitCandidate& c,
                  std::span<const uint32_t> lrows, std::span<const uint32_t> rrows, NodeTask& lt,
                  NodeTask& rt);

}  // namespace varnolt::depthwise_detail
