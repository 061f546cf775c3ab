// honest.cpp: the honest grower and its hand-over to the depth-wise grower.
#include "grow/honest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "grow/child_histograms.hpp"
#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "grow/histogram_pool.hpp"
#include "grow/node_stats.hpp"
#include "grow/partition.hpp"
#include "grow/subtree_tasks.hpp"
#include "leaf/leaf_scaling.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "split/best_split.hpp"
#include "split/honest_tasks.hpp"
#include "split/lookup_nodes.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {

namespace {

// Split rows below which a split node's two subtrees are grown in the task that split it. Lower
// than the depth-wise grower's: honest trees see a share of the rows, and on 2,000 rows of 70
// columns a threshold of 2,048 never let a subtree run as a task (measured: 0.31 s to 0.18 s per
// fit on 8 threads with 256).
constexpr std::size_t kHonestSubtreeTaskRows = 256;

struct HonestTask {
  std::size_t split_start = 0, split_end = 0;
  std::size_t estimation_start = 0, estimation_end = 0;
  std::size_t depth = 0;
  std::size_t node = 0;
  double grad_sum = 0.0, hess_sum = 0.0;
  double estimation_grad_sum = 0.0, estimation_hess_sum = 0.0;
  std::optional<NodeHistogram> histogram;
  // Filled by the parent's pass over its children's slot groups (children_scanned): the node's
  // per-feature results, so that its own step only chooses.
  std::optional<HonestFeatureResults> scans;
  ValueBounds bounds;  // under monotone constraints
};

void hand_over(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
               std::span<const double> hess, std::span<const uint32_t> rows,
               const std::vector<bool>& feature_mask, const HonestSettings& s,
               std::vector<int32_t>* row_leaf, DepthwiseBuffers* buffers) {
  DepthwiseSettings d;
  d.lambda = s.lambda;
  d.l1 = 0.0;
  d.gamma = s.gamma;
  d.max_depth = s.max_depth;
  d.min_child_weight = s.min_child_weight;
  d.colsample_bylevel = s.colsample_bylevel;
  d.seed = s.seed;
  d.random_strength = s.random_strength;
  d.cat_smooth = s.cat_smooth;
  d.cat_lookup_smooth = s.cat_lookup_smooth;
  d.monotone = s.monotone;
  d.gain_penalty = s.gain_penalty;
  d.extra_trees = s.extra_trees;
  d.lookahead_alpha = 0.0;
  d.leaf_models = s.leaf_models;
  d.sparse_oblique = false;
  d.interval_splits = false;
  d.root_feature.reset();
  d.adaptive = false;
  d.leaf_var_shrink = 0.0;
  d.cat_pair = CatPairConfig{4, 512, 2, 1.05, 8, false};
  d.thermal = 0.0;
  d.thermal_n_exp = 0.5;
  d.thermal_depth_gamma = 1.0;
  grow_tree_depthwise(out, binned, grad, hess, rows, feature_mask, d, row_leaf, buffers);
}

// The tree and the call's working state. Sibling subtrees own disjoint ranges of the two row
// buffers; the tree and the histogram pool are shared, each behind its lock.
struct HonestGrower {
  HonestGrower(const BinnedData& b, std::span<const double> gr, std::span<const double> he,
               const HonestSettings& settings, CandidateFeatures c, DepthwiseBuffers& work)
      : binned(b),
        grad(gr),
        hess(he),
        s(settings),
        cand(std::move(c)),
        pool(work.histograms),
        sbuf(work.rows),
        squeue(work.queue) {}
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  const HonestSettings& s;
  CandidateFeatures cand;
  double h_min = 0.0;
  bool constrained = false;  // some feature has a monotone constraint: nodes carry value bounds
  std::vector<uint32_t> slot_of_column;
  GrowingTree tree;
  std::mutex tree_lock;
  HistogramPool& pool;
  std::vector<uint32_t>& sbuf;  // split rows
  std::vector<uint32_t> ebuf;   // estimation rows
  // The serial partition's scratch, at least as long as sbuf and ebuf.
  std::vector<uint32_t>& squeue;
  std::vector<uint32_t> equeue;
  // Per-feature results handed back by the nodes that have chosen, for the next children's pass:
  // a pass fills every position it reads, so a recycled one needs no clearing.
  std::vector<HonestFeatureResults> spare_results;
  std::mutex spare_lock;

  HonestFeatureResults take_results(std::size_t m) {
    {
      const std::lock_guard<std::mutex> lock(spare_lock);
      if (!spare_results.empty()) {
        HonestFeatureResults r = std::move(spare_results.back());
        spare_results.pop_back();
        if (r.candidates.size() == m) return r;
      }
    }
    return HonestFeatureResults(m);
  }

  void give_back(HonestFeatureResults r) {
    const std::lock_guard<std::mutex> lock(spare_lock);
    spare_results.push_back(std::move(r));
  }

  HonestNodeInputs inputs_of(const HonestTask& t) const {
    HonestNodeInputs in;
    in.binned = &binned;
    in.grad = grad;
    in.hess = hess;
    in.split_rows =
        std::span<const uint32_t>(sbuf.data() + t.split_start, t.split_end - t.split_start);
    in.G = t.grad_sum;
    in.H = t.hess_sum;
    in.estimation_rows = std::span<const uint32_t>(ebuf.data() + t.estimation_start,
                                                   t.estimation_end - t.estimation_start);
    in.G_e = t.estimation_grad_sum;
    in.H_e = t.estimation_hess_sum;
    in.lambda = s.lambda;
    in.gamma = s.gamma;
    in.min_child_weight = h_min;
    in.random_strength = s.random_strength;
    in.seed = s.seed + t.depth;
    in.cat_smooth = s.cat_smooth;
    in.monotone = s.monotone;
    in.bounds = t.bounds;
    in.gain_penalty = s.gain_penalty;
    in.mode = s.complement_debias_mode;
    return in;
  }

  // One node of the loop: closes it as a leaf and returns false, or splits it, fills the
  // children's tasks (left, right) and returns true. A leaf's histogram goes back to the pool,
  // so that the next tree finds it there.
  bool process(HonestTask& t, HonestTask (&kids)[2]) {
    const bool split = split_node(t, kids);
    if (!split && t.histogram) release_histogram(pool, std::move(*t.histogram));
    return split;
  }

  bool split_node(HonestTask& t, HonestTask (&kids)[2]) {
    const std::size_t ns = t.split_end - t.split_start;
    const std::size_t ne = t.estimation_end - t.estimation_start;
    const std::span<const uint32_t> split_rows(sbuf.data() + t.split_start, ns);
    const std::span<const uint32_t> est_rows(ebuf.data() + t.estimation_start, ne);
    const double G = t.grad_sum, H = t.hess_sum;
    // lambda + H is summed first here, unlike the depth-wise grower.
    const double root_n = std::sqrt(static_cast<double>(std::max<std::size_t>(ns, 1)));
    const double v = safe_newton_value(G, s.lambda / root_n + (s.lambda + H));
    {
      const std::lock_guard<std::mutex> lock(tree_lock);
      tree.values[t.node] = v;
      tree.node_h_sum[t.node] = H;
      tree.node_count[t.node] = static_cast<uint32_t>(ns);
    }

    if (ns < 2 || t.depth >= s.max_depth || H < h_min) {
      if (s.cat_lookup_smooth > 0.0) {
        auto choice = node_lookup_table(binned, grad, hess, split_rows, G, H, v, s.lambda, s.gamma,
                                        s.min_child_weight, s.cat_lookup_smooth);
        if (choice) {
          const std::lock_guard<std::mutex> lock(tree_lock);
          tree.cat_lookups[t.node] = std::move(choice->second);
        }
      }
      return false;
    }

    const std::vector<std::size_t> features =
        cand.colsample ? sampled_node_features(cand, t.node, t.depth, s.seed) : cand.list;
    const std::size_t m = features.size();

    const HonestNodeInputs in = inputs_of(t);

    SplitCandidate c;
    if (t.scans) {
      c = honest_choose(*t.scans, in.mode);
      give_back(std::move(*t.scans));
      t.scans.reset();
    } else if (t.histogram) {
      const HonestHistogramContext ctx{in, &*t.histogram, slot_of_column};
      c = m >= kParallelMinFeatures ? honest_split_tasks(features, ctx)
                                    : honest_split_serial(features, ctx);
    } else {
      const HonestScanContext ctx{in, cand.stride};
      const bool parallel =
          m >= kParallelMinFeatures && uint64_t{m} * uint64_t{ns} >= kBestSplitParallelCells;
      c = parallel ? honest_feature_scans(features, ctx) : honest_scan_serial(features, ctx);
    }

    if (s.cat_lookup_smooth > 0.0) {
      // The lookup competes with C's honest score.
      auto choice = node_lookup_table(binned, grad, hess, split_rows, G, H, v, s.lambda, s.gamma,
                                      s.min_child_weight, s.cat_lookup_smooth);
      if (choice && choice->first > std::fmax(c.gain, 0.0)) {
        const std::lock_guard<std::mutex> lock(tree_lock);
        tree.cat_lookups[t.node] = std::move(choice->second);
        return false;
      }
    }
    if (!(c.gain > 0.0 && std::isfinite(c.gain))) return false;

    const std::size_t mid =
        partition_rows(c, binned, sbuf, t.split_start, t.split_end, true, squeue);
    if (mid == t.split_start || mid == t.split_end) return false;
    // Estimation rows that all follow one side are allowed.
    const std::size_t emid =
        partition_rows(c, binned, ebuf, t.estimation_start, t.estimation_end, true, equeue);

    const auto [gl, hl] = left_child_sums(
        c, grad, hess, std::span<const uint32_t>(sbuf.data() + t.split_start, mid - t.split_start));
    const auto [gel, hel] = sum_grad_hess(
        grad, hess,
        std::span<const uint32_t>(ebuf.data() + t.estimation_start, emid - t.estimation_start));

    VARNOLT_CHECK(c.split_bin <= 0xFFFF, "grow_tree_honest: split bin beyond 16 bits");
    const uint32_t obl_features[2] = {
        c.oblique_features[0] < 0 ? kNoFeature : static_cast<uint32_t>(c.oblique_features[0]),
        c.oblique_features[1] < 0 ? kNoFeature : static_cast<uint32_t>(c.oblique_features[1])};
    const int8_t sign = constrained ? split_monotone_sign(c, s.monotone) : int8_t{0};
    std::unique_lock<std::mutex> lock(tree_lock);
    const auto [left, right] = set_node_split(
        tree, t.node, static_cast<uint32_t>(c.feature), static_cast<uint16_t>(c.split_bin), v,
        c.missing_goes_left, c.is_oblique, obl_features, c.oblique_weights, c.oblique_threshold,
        c.is_cat, std::move(c.cat_left_mask));
    lock.unlock();

    HonestTask& lt = kids[0];
    HonestTask& rt = kids[1];
    lt = HonestTask{};
    rt = HonestTask{};
    lt.split_start = t.split_start;
    lt.split_end = mid;
    rt.split_start = mid;
    rt.split_end = t.split_end;
    lt.estimation_start = t.estimation_start;
    lt.estimation_end = emid;
    rt.estimation_start = emid;
    rt.estimation_end = t.estimation_end;
    lt.depth = rt.depth = t.depth + 1;
    lt.node = left;
    rt.node = right;
    lt.grad_sum = gl;
    lt.hess_sum = hl;
    rt.grad_sum = G - gl;
    rt.hess_sum = H - hl;
    lt.estimation_grad_sum = gel;
    lt.estimation_hess_sum = hel;
    rt.estimation_grad_sum = t.estimation_grad_sum - gel;
    rt.estimation_hess_sum = t.estimation_hess_sum - hel;
    if (constrained) {
      // The children's values as the tree writes them (see above).
      const auto value = [&](double g, double h, std::size_t n) {
        const double r = std::sqrt(static_cast<double>(std::max<std::size_t>(n, 1)));
        return safe_newton_value(g, s.lambda / r + (s.lambda + h));
      };
      child_value_bounds(t.bounds, sign, value(gl, hl, mid - t.split_start),
                         value(G - gl, H - hl, t.split_end - mid), hl + s.lambda,
                         H - hl + s.lambda, lt.bounds, rt.bounds);
    }

    if (t.histogram) {
      if (t.depth + 1 < s.max_depth) {
        const std::span<const uint32_t> lrows(sbuf.data() + t.split_start, mid - t.split_start);
        const std::span<const uint32_t> rrows(sbuf.data() + mid, t.split_end - mid);
        ChildHistograms children =
            scans_with_slots(lt, rt, *t.histogram)
                ? children_scanned(std::move(*t.histogram), lt, rt, lrows, rrows)
                : child_histograms(pool, std::move(*t.histogram), binned, grad, hess, lrows, rrows,
                                   cand.list, lt.hess_sum, rt.hess_sum, h_min);
        lt.histogram = std::move(children.left);
        rt.histogram = std::move(children.right);
      } else {
        release_histogram(pool, std::move(*t.histogram));
      }
      t.histogram.reset();
    }
    return true;
  }

  // Whether both children of a split search and their scans can run in the pass over slot
  // groups: several threads, and every node searching the histogram's own feature list.
  bool scans_with_slots(const HonestTask& lt, const HonestTask& rt,
                        const NodeHistogram& parent) const {
    const auto open = [this](const HonestTask& k) {
      const std::size_t n = k.split_end - k.split_start;
      return !(n < 2 || k.hess_sum < h_min);
    };
    return current_num_threads() > 1 && !cand.colsample &&
           cand.list.size() >= kParallelMinFeatures && open(lt) && open(rt) &&
           slot_groups_fit(pool, parent, lt.split_end - lt.split_start,
                           rt.split_end - rt.split_start);
  }

  // The children's histograms, with each child's per-feature results filled on the thread that
  // has its slots; the child's step then only chooses (honest_choose: the candidate
  // honest_split_tasks would return).
  ChildHistograms children_scanned(NodeHistogram parent, HonestTask& lt, HonestTask& rt,
                                   std::span<const uint32_t> lrows,
                                   std::span<const uint32_t> rrows) {
    const std::vector<std::size_t>& features = cand.list;
    lt.scans.emplace(take_results(features.size()));
    rt.scans.emplace(take_results(features.size()));
    const HonestNodeInputs left_in = inputs_of(lt), right_in = inputs_of(rt);
    return children_by_slot_groups(
        pool, std::move(parent), binned, grad, hess, lrows, rrows, features,
        [&](std::size_t s0, std::size_t s1, const NodeHistogram& left, const NodeHistogram& right) {
          const HonestHistogramContext lctx{left_in, &left, slot_of_column};
          const HonestHistogramContext rctx{right_in, &right, slot_of_column};
          honest_feature_results(lctx, s0, s1, features, *lt.scans);
          honest_feature_results(rctx, s0, s1, features, *rt.scans);
        },
        // A child at the last depth that searches never hands its histogram on.
        lt.depth + 1 < s.max_depth);
  }
};

}  // namespace

void grow_tree_honest(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                      std::span<const double> hess, std::span<const uint32_t> rows,
                      std::span<const uint32_t> estimation_rows,
                      const std::vector<bool>& feature_mask, const HonestSettings& s,
                      std::vector<int32_t>* row_leaf, DepthwiseBuffers* buffers) {
  // extra_trees always hands over: the random-threshold search is the depth-wise grower's.
  if (s.extra_trees || estimation_rows.empty() || s.complement_debias_mode == 0) {
    hand_over(out, binned, grad, hess, rows, feature_mask, s, row_leaf, buffers);
    return;
  }
  DepthwiseBuffers own;
  DepthwiseBuffers& work = buffers != nullptr ? *buffers : own;
  HonestGrower g(binned, grad, hess, s,
                 candidate_features(binned, feature_mask, s.colsample_bylevel), work);
  g.h_min = child_weight_floor(s.min_child_weight);
  g.constrained = any_monotone(s.monotone);
  g.slot_of_column = column_slot_map(g.cand.list, binned.n_features);
  g.tree = new_growing_tree(depthwise_capacity(s.max_depth));
  g.sbuf.assign(rows.begin(), rows.end());
  g.ebuf.assign(estimation_rows.begin(), estimation_rows.end());
  // Grown only: its entries are written before they are read.
  if (g.squeue.size() < g.sbuf.size()) g.squeue.resize(g.sbuf.size());
  g.equeue.resize(g.ebuf.size());
  push_node(g.tree);
  reshape_histogram_pool(g.pool, g.cand.list.size(), g.cand.stride);

  HonestTask root;
  root.split_end = g.sbuf.size();
  root.estimation_end = g.ebuf.size();
  std::tie(root.grad_sum, root.hess_sum) = sum_grad_hess(grad, hess, rows);
  std::tie(root.estimation_grad_sum, root.estimation_hess_sum) =
      sum_grad_hess(grad, hess, estimation_rows);
  root.histogram = acquire_histogram(g.pool);
  build_node_histograms(binned, grad, hess, rows, g.cand.list, *root.histogram);

  // Only per-node column sampling draws by node id here (the split searches key their draws by
  // depth), and a node's id depends on how many splits the subtrees to its left made: with it
  // the tree is grown in the serial order.
  const auto step = [&g](HonestTask& t, HonestTask(&kids)[2]) { return g.process(t, kids); };
  if (!g.cand.colsample && current_num_threads() > 1) {
    grow_subtree_as_tasks(
        std::move(root), [&step] { return step; },
        [](const HonestTask& t) { return t.split_end - t.split_start; }, kHonestSubtreeTaskRows);
    renumber_depth_first(g.tree);
  } else {
    std::vector<HonestTask> stack;
    stack.push_back(std::move(root));
    auto serial_step = step;
    grow_from_stack(stack, serial_step);
  }
  record_leaf_rows(g.tree, g.sbuf, binned.n_rows, row_leaf);
  out = finish_tree(std::move(g.tree));
}

}  // namespace varnolt
