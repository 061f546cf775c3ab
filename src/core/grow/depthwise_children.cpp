// depthwise_children.cpp: the depth-wise grower's hand-over from a split node to its children:
// their tasks, their histograms (with the slot-group scans where they apply) and the split made
// ahead beside a root's oblique search.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/child_histograms.hpp"
#include "grow/depthwise_grower.hpp"
#include "grow/histogram_pool.hpp"
#include "grow/node_stats.hpp"
#include "grow/partition.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/pool.hpp"
#include "split/best_split.hpp"
#include "split/fold_split.hpp"
#include "split/node_histogram.hpp"

namespace varnolt::depthwise_detail {

namespace {

// Matrices of at most this many rows let both children's scans run in the pass over slot groups.
// Each group reads every built row's codes (whole row-major lines for a sparse node): with a small
// matrix they stay in the cores' caches. Measured on 8 threads: 30,000 rows of 20 features 3-5%
// faster, 200,000 rows of 50 features 4-5% slower.
constexpr std::size_t kSlotGroupMaxRows = 65536;

// Whether both children of a split search and their threshold scans can run in the pass over
// slot groups: several threads, a small matrix, and children that will search the histogram's own
// feature list with the plain random strength (no column sampling, no thermal strength).
bool scans_with_slots(const Grower& g, const NodeTask& lt, const NodeTask& rt,
                      const NodeHistogram& parent) {
  const auto open = [&g](const NodeTask& k) {
    return !(k.end - k.start < 2 || k.hess_sum < g.h_min);
  };
  return current_num_threads() > 1 && g.binned.n_rows <= kSlotGroupMaxRows && !g.cand.colsample &&
         !(g.s.thermal > 0.0) && g.cand.list.size() >= kParallelMinFeatures && open(lt) &&
         open(rt) && slot_groups_fit(g.pool, parent, lt.end - lt.start, rt.end - rt.start);
}

// The children's histograms, with each child's feature scans made on the thread that has its
// slots; the child's first_candidate then picks from them what best_split_from_histograms would
// return.
ChildHistograms scanned_children(Grower& g, NodeHistogram parent, NodeTask& lt, NodeTask& rt,
                                 std::span<const uint32_t> lrows, std::span<const uint32_t> rrows) {
  const DepthwiseSettings& s = g.s;
  const std::vector<std::size_t>& features = g.cand.list;
  const auto search = [&](const NodeTask& k, std::span<const uint32_t> rows) {
    return histogram_search(features, g.binned, g.grad, g.hess, rows, k.grad_sum, k.hess_sum,
                            s.lambda, s.l1, s.gamma, g.h_min, s.random_strength, s.seed + k.depth,
                            s.cat_smooth, s.monotone, s.gain_penalty, false, s.feature_gain_prior,
                            k.bounds);
  };
  const HistogramSearch left_search = search(lt, lrows), right_search = search(rt, rrows);
  std::vector<ScoredCandidate>& left = lt.scans.emplace(features.size());
  std::vector<ScoredCandidate>& right = rt.scans.emplace(features.size());
  return children_by_slot_groups(
      g.pool, std::move(parent), g.binned, g.grad, g.hess, lrows, rrows, features,
      [&](std::size_t s0, std::size_t s1, const NodeHistogram& lh, const NodeHistogram& rh) {
        for (std::size_t i = s0; i < s1; ++i) {
          left[i] = histogram_feature_split(left_search, lh, features[i]);
          right[i] = histogram_feature_split(right_search, rh, features[i]);
        }
      });
}

}  // namespace

// The children's tasks (left, right) of the split t, numbered left_id and right_id; the histograms
// handed on. d stays whole: a subtree decided ahead may number the children again.
void child_ranges(const NodeTask& t, std::size_t mid, double gl, double hl, NodeTask& lt,
                  NodeTask& rt) {
  lt = NodeTask{};
  rt = NodeTask{};
  lt.start = t.start;
  lt.end = mid;
  rt.start = mid;
  rt.end = t.end;
  lt.depth = rt.depth = t.depth + 1;
  lt.grad_sum = gl;
  lt.hess_sum = hl;
  rt.grad_sum = t.grad_sum - gl;
  rt.hess_sum = t.hess_sum - hl;
}

void child_bounds(const Grower& g, const NodeTask& t, const SplitCandidate& c,
                  std::span<const uint32_t> lrows, std::span<const uint32_t> rrows, NodeTask& lt,
                  NodeTask& rt) {
  if (!g.constrained) return;
  const DepthwiseSettings& s = g.s;
  const int8_t sign = split_monotone_sign(c, s.monotone);
  if (g.fold_path && s.folds.own_value_bounds) {
    // The fold score clamps the copies' values into these bounds: they come from the sides'
    // own-fold values, not from a criterion's, whose size has nothing to do with the labels'.
    const auto [gl, hl] = own_fold_sums(s.folds, lrows);
    const auto [gr, hr] = own_fold_sums(s.folds, rrows);
    child_value_bounds(t.bounds, sign, -gl / (hl + s.lambda), -gr / (hr + s.lambda),
                       hl + s.lambda, hr + s.lambda, lt.bounds, rt.bounds);
    return;
  }
  const double vl = newton_node_value(lt.grad_sum, lt.hess_sum, lt.end - lt.start, s.lambda, s.l1);
  const double vr = newton_node_value(rt.grad_sum, rt.hess_sum, rt.end - rt.start, s.lambda, s.l1);
  child_value_bounds(t.bounds, sign, vl, vr, lt.hess_sum + s.lambda, rt.hess_sum + s.lambda,
                     lt.bounds, rt.bounds);
}

// The children's histograms of t's split from the parent's (lt and rt: their ranges and sums;
// lrows and rrows: their rows), with the scans of the slot-group pass where it applies.
void build_child_histograms(Grower& g, NodeHistogram parent, NodeTask& lt, NodeTask& rt,
                            std::span<const uint32_t> lrows, std::span<const uint32_t> rrows) {
  ChildHistograms children =
      scans_with_slots(g, lt, rt, parent)
          ? scanned_children(g, std::move(parent), lt, rt, lrows, rrows)
          : child_histograms(g.pool, std::move(parent), g.binned, g.grad, g.hess, lrows, rrows,
                             g.cand.list, lt.hess_sum, rt.hess_sum, g.h_min);
  lt.histogram = std::move(children.left);
  rt.histogram = std::move(children.right);
}

namespace {

// The children's fold histograms of t's split from the parent's, which the call takes over: as
// child_histograms does for the plain ones, the smaller child of two that will search is built
// from its rows and the other is the parent less it; one that will not search gets none.
void build_child_fold_histograms(Grower& g, FoldHistogram parent, NodeTask& lt, NodeTask& rt,
                                 std::span<const uint32_t> lrows,
                                 std::span<const uint32_t> rrows) {
  const auto open = [&g](const NodeTask& k) {
    return !(k.end - k.start < 2 || k.hess_sum < g.h_min);
  };
  const bool left_open = open(lt), right_open = open(rt);
  if (!left_open && !right_open) {
    release_fold_histogram(g.fold_pool, std::move(parent));
    return;
  }
  const std::vector<std::size_t>& features = g.cand.list;
  const std::size_t stride = parent.bins - 1;
  // The parent, when given, becomes the sibling of the histogram built.
  const auto built_from = [&](std::span<const uint32_t> rows, FoldHistogram* sibling_of) {
    FoldHistogram h =
        acquire_fold_histogram(g.fold_pool, features.size(), stride, g.s.folds.channels());
    build_fold_histograms(g.binned, g.s.folds, rows, features, h, sibling_of);
    return h;
  };
  const bool left_smaller = lrows.size() <= rrows.size();
  if (left_open && right_open) {
    FoldHistogram small = built_from(left_smaller ? lrows : rrows, &parent);
    lt.fold_histogram = std::move(left_smaller ? small : parent);
    rt.fold_histogram = std::move(left_smaller ? parent : small);
    return;
  }
  NodeTask& kid = left_open ? lt : rt;
  const std::span<const uint32_t> kid_rows = left_open ? lrows : rrows;
  const std::span<const uint32_t> other_rows = left_open ? rrows : lrows;
  if (other_rows.size() < kid_rows.size()) {
    FoldHistogram other = built_from(other_rows, &parent);
    release_fold_histogram(g.fold_pool, std::move(other));
    kid.fold_histogram = std::move(parent);
  } else {
    release_fold_histogram(g.fold_pool, std::move(parent));
    kid.fold_histogram = built_from(kid_rows, nullptr);
  }
}

}  // namespace

void split_ahead(Grower& g, const NodeTask& t, const SplitCandidate& c, bool spread,
                 SplitAhead& out) {
  const std::size_t n = t.end - t.start;
  out.pool = &g.pool;
  out.rows = ScratchBlock(n * sizeof(uint32_t));
  uint32_t* const rows = out.rows.as<uint32_t>();
  const uint32_t* const from = g.buf.data() + t.start;
  for_each_chunk(n, 65536, [&](std::size_t lo, std::size_t hi, std::size_t) {
    std::copy(from + lo, from + hi, rows + lo);
  });
  // No queue: the serial partition then takes the plain swap pass, which puts every row where
  // the queue's would.
  const std::span<uint32_t> copy(rows, n);
  out.mid = t.start + partition_rows(c, g.binned, copy, 0, n, spread, {});
  if (out.mid == t.start || out.mid == t.end) return;
  const std::span<const uint32_t> lrows(rows, out.mid - t.start);
  const std::span<const uint32_t> rrows(rows + (out.mid - t.start), t.end - out.mid);
  // The node takes the left sums from the candidate where its search gives them; a pass over
  // the left rows would only hold up the children's histograms.
  std::tie(out.left_grad, out.left_hess) = left_child_sums(c, g.grad, g.hess, lrows);
  child_ranges(t, out.mid, out.left_grad, out.left_hess, out.left, out.right);
  child_bounds(g, t, c, lrows, rrows, out.left, out.right);
  // The parent's histogram stays whole for the oblique search, which ranks from it meanwhile.
  NodeHistogram parent = acquire_histogram(g.pool);
  parent = *t.histogram;
  build_child_histograms(g, std::move(parent), out.left, out.right, lrows, rrows);
}

void child_tasks(Grower& g, NodeTask& t, NodeDecision& d, std::size_t left_id,
                 std::size_t right_id, NodeTask (&kids)[2]) {
  const DepthwiseSettings& s = g.s;
  const std::size_t mid = d.mid;
  const double gl = d.left_grad, hl = d.left_hess;
  NodeTask& lt = kids[0];
  NodeTask& rt = kids[1];
  child_ranges(t, mid, gl, hl, lt, rt);
  child_bounds(g, t, d.c, std::span<const uint32_t>(g.buf.data() + t.start, mid - t.start),
               std::span<const uint32_t>(g.buf.data() + mid, t.end - mid), lt, rt);
  lt.node = left_id;
  rt.node = right_id;
  if (d.arbitrated) {
    lt.arb_start = t.arb_start;
    lt.arb_end = rt.arb_start = d.arb_mid;
    rt.arb_end = t.arb_end;
  }

  if (t.histogram) {
    if (t.depth + 1 < s.max_depth) {
      if (d.left_histogram && d.right_histogram) {
        // Made beside the node's oblique search (split_ahead), from the same rows and sums.
        lt.histogram = std::move(d.left_histogram);
        rt.histogram = std::move(d.right_histogram);
        lt.scans = std::move(d.left_scans);
        rt.scans = std::move(d.right_scans);
        d.left_histogram.reset();
        d.right_histogram.reset();
        release_histogram(g.pool, std::move(*t.histogram));
      } else {
        const std::span<const uint32_t> lrows(g.buf.data() + t.start, mid - t.start);
        const std::span<const uint32_t> rrows(g.buf.data() + mid, t.end - mid);
        build_child_histograms(g, std::move(*t.histogram), lt, rt, lrows, rrows);
      }
    } else {
      release_histogram(g.pool, std::move(*t.histogram));
    }
    t.histogram.reset();
  }

  if (t.fold_histogram) {
    if (t.depth + 1 < s.max_depth) {
      const std::span<const uint32_t> lrows(g.buf.data() + t.start, mid - t.start);
      const std::span<const uint32_t> rrows(g.buf.data() + mid, t.end - mid);
      build_child_fold_histograms(g, std::move(*t.fold_histogram), lt, rt, lrows, rrows);
    } else {
      release_fold_histogram(g.fold_pool, std::move(*t.fold_histogram));
    }
    t.fold_histogram.reset();
  }

  lt.gain_prior = d.child_prior;
  rt.gain_prior = d.child_prior;
  lt.grads_carried = rt.grads_carried = d.grads_carried;
}

}  // namespace varnolt::depthwise_detail
