// depthwise.cpp: the depth-wise grower and its look-ahead rescoring.
#include "grow/depthwise.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "grow/child_histograms.hpp"
#include "grow/growing_tree.hpp"
#include "grow/histogram_pool.hpp"
#include "grow/node_stats.hpp"
#include "grow/subtree_tasks.hpp"
#include "leaf/leaf_scaling.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "split/best_split.hpp"
#include "split/cat_pair_split.hpp"
#include "split/gain_adjust.hpp"
#include "split/lookup_search.hpp"
#include "split/node_histogram.hpp"
#include "split/oblique_split.hpp"
#include "split/random_threshold_split.hpp"
#include "split/split_audit.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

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
  std::size_t arb_start = 0;  // the node's range of the arbitration copy (empty: not tested)
  std::size_t arb_end = 0;
  // Filled by the parent's pass over its children's slot groups (scanned_children): every
  // feature's candidate and score from the histogram, so that the node's threshold search only
  // picks.
  std::optional<std::vector<ScoredCandidate>> scans;
  // Grower::carried[start, end) holds the node rows' gradients in list order.
  bool grads_carried = false;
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

// Step 6 of the node loop on the random-threshold path, for the rows buf[start, end).
SplitCandidate random_threshold_candidate(Grower& g, Scratch& sc, std::size_t start,
                                          std::size_t end, std::span<const std::size_t> features,
                                          double G, double H, uint64_t seed) {
  const DepthwiseSettings& s = g.s;
  sc.ready(g.cand.stride);
  const std::span<const uint32_t> rows(g.buf.data() + start, end - start);
  const std::span<double> gathered(g.gathered.data() + 2 * start, 2 * (end - start));
  return random_threshold_split(g.binned, g.grad, g.hess, rows, features, G, H, s.lambda, s.gamma,
                                g.h_min, sc.g, sc.h, seed, s.monotone, gathered);
}

// The node's lookup table choice (gain, table), or none; min_child_weight goes in unfloored.
std::optional<std::pair<double, CatLookup>> lookup_choice(const Grower& g,
                                                          std::span<const uint32_t> rows, double G,
                                                          double H, double value) {
  const DepthwiseSettings& s = g.s;
  return node_lookup_table(g.binned, g.grad, g.hess, rows, G, H, value, s.lambda, s.gamma,
                           s.min_child_weight, s.cat_lookup_smooth);
}

// Step 6 of the node loop (histogram path): the node's first candidate.
SplitCandidate first_candidate(const Grower& g, Scratch& sc, const NodeTask& t,
                               std::span<const uint32_t> rows,
                               std::span<const std::size_t> features, double rs, bool iv) {
  const DepthwiseSettings& s = g.s;
  const uint64_t seed = s.seed + t.depth;
  // The scans were made with the plain strength and without the interval search.
  if (t.scans && rs == s.random_strength && !iv) return best_scored(*t.scans);
  if (t.histogram) {
    return best_split_from_histograms(*t.histogram, g.cand.list, features, g.binned, g.grad, g.hess,
                                      rows, t.grad_sum, t.hess_sum, s.lambda, s.l1, s.gamma,
                                      g.h_min, rs, seed, s.cat_smooth, s.monotone, s.gain_penalty,
                                      iv, s.feature_gain_prior);
  }
  sc.ready(g.cand.stride);
  return best_split_with_cat_pairs(g.binned, g.grad, g.hess, rows, features, t.grad_sum, t.hess_sum,
                                   s.lambda, s.l1, s.gamma, g.h_min, sc.g, sc.h, rs, seed,
                                   s.cat_smooth, s.monotone, s.gain_penalty, iv, s.cat_pair,
                                   t.depth);
}

// The best split of the node over one feature, as the look-ahead rescoring asks for it.
SplitCandidate single_feature_split(const Grower& g, std::span<const uint32_t> rows, double G,
                                    double H, std::size_t f, double random_strength, uint64_t seed,
                                    bool interval) {
  const DepthwiseSettings& s = g.s;
  const std::size_t features[1] = {f};
  std::vector<double> bg(g.cand.stride), bh(g.cand.stride);
  return best_split(g.binned, g.grad, g.hess, rows, features, G, H, s.lambda, s.l1, s.gamma,
                    g.h_min, bg, bh, random_strength, seed, s.cat_smooth, s.monotone,
                    s.gain_penalty, interval);
}

// The better of the two children's best follow-up gains (0 when the split cannot be judged).
// scratch_g, scratch_h: the children's search scratch (stride entries), exclusive to the call.
double lookahead_child_gain(const Grower& g, const SplitCandidate& c,
                            std::span<const uint32_t> rows, double G, double H,
                            std::span<const std::size_t> features, uint64_t s_key,
                            std::span<double> scratch_g, std::span<double> scratch_h) {
  if (!positive_finite(c.gain)) return 0.0;
  std::vector<uint32_t> buf(rows.begin(), rows.end());
  const std::size_t mid = partition_rows(c, g.binned, buf, 0, buf.size());
  if (mid == 0 || mid == buf.size()) return 0.0;
  const std::span<const uint32_t> left(buf.data(), mid);
  const std::span<const uint32_t> right(buf.data() + mid, buf.size() - mid);
  double gl = c.left_grad_sum, hl = c.left_hess_sum;
  if (!std::isfinite(gl) || !std::isfinite(hl)) {
    std::tie(gl, hl) = sum_grad_hess(g.grad, g.hess, left);
  }
  if (hl < g.h_min || H - hl < g.h_min) return 0.0;
  const DepthwiseSettings& s = g.s;
  const std::span<const uint32_t> sides[2] = {left, right};
  const double gs[2] = {gl, G - gl};
  const double hs[2] = {hl, H - hl};
  if (s.leaf_models) {
    // Leaves will carry lookups or linear terms: a child is worth what its lookup search gains.
    double sum = 0.0;
    for (int k = 0; k < 2; ++k) {
      const double nc = static_cast<double>(std::max<std::size_t>(sides[k].size(), 1));
      const double vc = -gs[k] / (s.lambda / std::sqrt(nc) + (hs[k] + s.lambda));
      const auto r =
          find_lookup_split(g.binned, g.grad, g.hess, sides[k], gs[k], hs[k], vc, s.lambda, s.gamma,
                            g.h_min, s.cat_lookup_smooth, false, nullptr, nullptr, s.monotone);
      if (r) sum += std::max(r->score, 0.0);
    }
    return sum;
  }
  double best = 0.0;
  const uint64_t seeds[2] = {s_key + 101, s_key + 202};
  for (int k = 0; k < 2; ++k) {
    if (sides[k].size() < 2) continue;
    const SplitCandidate a = best_split(g.binned, g.grad, g.hess, sides[k], features, gs[k], hs[k],
                                        s.lambda, s.l1, s.gamma, g.h_min, scratch_g, scratch_h, 0.0,
                                        seeds[k], s.cat_smooth, s.monotone, s.gain_penalty, false);
    const double value = std::isfinite(a.gain) ? std::max(a.gain, 0.0) : 0.0;
    best = std::max(best, value);
  }
  return best;
}

double lookahead_score(const Grower& g, const SplitCandidate& c, double x,
                       std::span<const uint32_t> rows, double H, std::size_t depth, std::size_t m) {
  if (!positive_finite(c.gain)) return kNegInf;
  double hl = c.left_hess_sum;
  if (!std::isfinite(hl)) {
    hl = 0.0;
    for (const uint32_t r : rows) {
      if (candidate_goes_left(c, g.binned, r)) hl += g.hess[r];
    }
  }
  const double e = (std::isfinite(hl) && std::isfinite(H - hl)) ? std::min(hl, H - hl) : 0.0;
  const double share = std::min(1.0, std::max(1e-9, H / std::max(g.root_hess, 1e-12)));
  const double imbalance = H > 0.0 ? 1.0 - 2.0 * std::min(0.5, std::max(0.0, e / H)) : 1.0;
  const double d = std::min(1.0, static_cast<double>(depth + 1) /
                                     static_cast<double>(std::max<std::size_t>(g.s.max_depth, 1)));
  const double width = static_cast<double>(std::max<std::size_t>(m, 2));
  const double u = std::log(1.0 + std::max(x, 0.0)) - 0.53 * imbalance * d / std::sqrt(share) -
                   0.23 * std::log(width) / std::log(65.0);
  return g.s.lookahead_alpha * std::max(u, 0.0) + std::log(1.0 + c.gain);
}

// Rows of the interval audit's half: a keyed hash of the row id below 2^63, in node-row order.
std::vector<uint32_t> interval_audit_half(std::span<const uint32_t> rows, std::size_t node,
                                          std::size_t depth, uint64_t seed) {
  const uint64_t key =
      (uint64_t{node} * 0xbf58476d1ce4e5b9ULL) ^ seed ^ (uint64_t{depth} * 0x9E3779B97F4A7C15ULL);
  std::vector<uint32_t> half;
  for (const uint32_t r : rows) {
    if (uint64_t{r} * 0xd6e8fd9d50d51735ULL + key < (uint64_t{1} << 63)) half.push_back(r);
  }
  return half;
}

}  // namespace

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

namespace {

// The swap pass: rows whose side(row) is 1 move to the front in their order, each swap exchanging
// the position's row with the first right row (the rows right of `mid` stay as the walk leaves
// them). Written with selects instead of a branch on the side. T: the rows, or values that move
// with them (a node's gradients in list order).
template <class T, class Side>
std::size_t swap_pass(std::span<T> buf, std::size_t start, std::size_t end, Side&& side) {
  T* b = buf.data();
  std::size_t mid = start;
  for (std::size_t i = start; i < end; ++i) {
    const T r = b[i];
    const T m = b[mid];
    const bool left = side(i, r);
    b[i] = left ? m : r;
    b[mid] = left ? r : m;
    mid += left ? 1 : 0;
  }
  return mid;
}

// The swap pass's result through a separate queue. Between mid and the walk, the swap pass holds
// a queue of right rows: a right row joins at the back, and a left row takes the place of the
// front, which joins at the back. Here the queue lives in queue[start, end) (entry x written at
// step x; its live part [head, x)), and left rows are written to the front of buf as they come:
// the same rows in the same places, but no step reloads the entry the step before stored, so the
// walk is not one long chain of store-to-load forwarding. With the queue empty a left row copies
// a stale entry that the head passes at once.
template <class T, class Side>
std::size_t queue_swap_pass(std::span<T> buf, std::span<T> queue, std::size_t start,
                            std::size_t end, Side&& side) {
  T* b = buf.data() + start;
  T* q = queue.data() + start;
  const std::size_t n = end - start;
  std::size_t head = 0;  // also the number of left rows so far
  for (std::size_t i = 0; i < n; ++i) {
    const T r = b[i];
    const bool is_left = side(start + i, r);
    b[head] = r;
    if constexpr (std::is_integral_v<T>) {
      // Masks rather than a select: a branch on the side would be mispredicted every other row.
      const T left = is_left ? 1 : 0;
      const T keep = T{0} - left;
      q[i] = (q[head] & keep) | (r & ~keep);
    } else {
      // The same masks on the value's bits.
      const uint64_t keep = uint64_t{0} - uint64_t{is_left};
      q[i] = std::bit_cast<T>((std::bit_cast<uint64_t>(q[head]) & keep) |
                              (std::bit_cast<uint64_t>(r) & ~keep));
    }
    head += is_left ? 1 : 0;
  }
  std::copy(q + head, q + n, b + head);
  return start + head;
}

// queue_swap_pass moving each row's value (values[i]: position start + i) with it, through a
// queue of its own (n entries), in the same walk: the rows' sides are decided once.
template <class Side>
std::size_t queue_swap_pass_moving(std::span<uint32_t> buf, std::span<uint32_t> queue,
                                   double* values, double* value_queue, std::size_t start,
                                   std::size_t end, Side&& side) {
  uint32_t* b = buf.data() + start;
  uint32_t* q = queue.data() + start;
  double* vb = values;
  double* vq = value_queue;
  const std::size_t n = end - start;
  std::size_t head = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = b[i];
    const double v = vb[i];
    const uint32_t left = side(start + i, r) ? 1 : 0;
    const uint32_t keep = 0u - left;
    const uint64_t keep64 = uint64_t{0} - left;
    b[head] = r;
    q[i] = (q[head] & keep) | (r & ~keep);
    vb[head] = v;
    vq[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(vq[head]) & keep64) |
                                  (std::bit_cast<uint64_t>(v) & ~keep64));
    head += left;
  }
  std::copy(q + head, q + n, b + head);
  std::copy(vq + head, vq + n, vb + head);
  return start + head;
}

// The swap pass's result for buf[start, end) computed by parallel passes from the rows' sides
// (left[i - start] != 0: the row at position i goes left); chunks of `chunk` positions, levels of
// at least `min_level` positions in parallel.
//
// Left rows end in their order at the front. Up to the first right row p0 the walk swaps nothing.
// From p0 on, the rows between mid and the walk form a queue of right rows: a right row joins at
// the back, and a left row sends the row at the front to the back. Number the queue's entries by
// event, x = i - p0: every position appends one entry, the right row itself or, for a left row, a
// copy of the front, which is entry L(x), the number of left rows before x. So the entries form a
// tape with tape[x] = b[x] for a right row and tape[L(x)] for a left one, and the right part is
// tape[T, m) (T: the number of left rows from p0). Entry y < T is read once, by the y-th left row,
// which ends at y: so that row, having read it, writes itself there, and the tape takes the rows'
// own places. L is increasing and below x, so the tape splits into levels [X_{k+1}, X_k) with
// X_0 = m, X_1 = T and X_{k+1} = L(X_k): a level reads and writes only its own positions and those
// of the level below, each of its chunks at a running count, in order. The levels run from the
// bottom up, each in parallel chunks; the small ones at the bottom run as one serial pass. Every
// access is sequential, where following each right row's chain of moves was not.
template <class V>
std::size_t parallel_swap_pass(std::span<V> buf, std::size_t start, std::size_t end,
                               const uint8_t* left, std::size_t chunk, std::size_t min_level) {
  const std::size_t n = end - start;
  std::size_t p0 = 0;
  while (p0 < n && left[p0] != 0) ++p0;
  if (p0 == n) return end;
  const std::size_t m = n - p0;
  VARNOLT_CHECK(m <= 0xFFFFFFFFu, "partition_rows: node range beyond 32-bit positions");
  const uint8_t* side = left + p0;
  V* const b = buf.data() + start + p0;
  const std::size_t n_chunks = chunk_count(m, chunk);
  std::vector<std::size_t> lefts_before(n_chunks + 1, 0);
  for_each_chunk(m, chunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
    std::size_t count = 0;
    for (std::size_t i = lo; i < hi; ++i) count += side[i];
    lefts_before[k + 1] = count;
  });
  for (std::size_t k = 0; k < n_chunks; ++k) lefts_before[k + 1] += lefts_before[k];
  const std::size_t T = lefts_before[n_chunks];
  const auto lefts_below = [&](std::size_t x) {
    std::size_t count = lefts_before[x / chunk];
    for (std::size_t i = x / chunk * chunk; i < x; ++i) count += side[i];
    return count;
  };
  // Positions [lo, hi), `count` = L(lo). Without a branch on the side: a right row reads and
  // writes back its own position.
  const auto fill = [=](std::size_t lo, std::size_t hi, std::size_t count) {
    for (std::size_t x = lo; x < hi; ++x) {
      const V own = b[x];
      const std::size_t l = side[x];
      const std::size_t keep = std::size_t{0} - l;
      const std::size_t from = (count & keep) | (x & ~keep);
      const V entry = b[from];
      b[x] = entry;
      if constexpr (std::is_integral_v<V>) {
        const V keep_v = static_cast<V>(keep);
        b[from] = (own & keep_v) | (entry & ~keep_v);
      } else {
        b[from] = std::bit_cast<V>((std::bit_cast<uint64_t>(own) & keep) |
                                   (std::bit_cast<uint64_t>(entry) & ~keep));
      }
      count += l;
    }
  };
  // Levels of at least min_level positions run in parallel, from level 0 = [X_1, X_0) down while
  // they stay that large; the serial pass covers everything below them.
  std::vector<std::size_t> bound = {m, T};
  std::size_t levels = 0;
  while (bound[levels] - bound[levels + 1] >= min_level) {
    ++levels;
    if (bound[levels] == 0) break;
    bound.push_back(lefts_below(bound[levels]));
  }
  // Position 0 (p0) holds a right row, which stays.
  fill(1, std::max<std::size_t>(bound[levels], 1), 0);
  for (std::size_t k = levels; k-- > 0;) {
    const std::size_t lo = bound[k + 1], hi = bound[k];
    const std::size_t first = lo / chunk;
    const std::size_t lo_count = lefts_below(lo);
    // Chunks of the count pass's grid, so each starts from its known count (L(1) = L(0) = 0).
    parallel_for((hi - 1) / chunk - first + 1, [&](std::size_t j) {
      const std::size_t c = first + j;
      fill(std::max({lo, c * chunk, std::size_t{1}}), std::min(hi, (c + 1) * chunk),
           j == 0 ? lo_count : lefts_before[c]);
    });
  }
  return start + p0 + T;
}

// Nodes from which the partition decides its rows' sides in parallel chunks, and from which those
// chunks and the parallel swap pass's levels are large.
constexpr std::size_t kPartitionParallelRows = 16384;
constexpr std::size_t kPartitionLargeRows = 65536;
std::size_t swap_chunk(std::size_t n) { return n >= kPartitionLargeRows ? 16384 : 2048; }
std::size_t swap_min_level(std::size_t n) { return n >= kPartitionLargeRows ? 32768 : 2048; }

// The partition of buf[start, end) by sides decided beforehand (left[i - start] != 0: the row at
// position i goes left): partition_rows's result for those sides.
std::size_t partition_by_sides(std::span<uint32_t> buf, std::size_t start, std::size_t end,
                               const uint8_t* left, bool spread, std::span<uint32_t> queue) {
  const std::size_t n = end - start;
  if (spread && n >= kPartitionParallelRows && current_num_threads() > 1) {
    return parallel_swap_pass(buf, start, end, left, swap_chunk(n), swap_min_level(n));
  }
  const auto side = [=](std::size_t i, uint32_t) { return left[i - start] != 0; };
  if (queue.size() >= buf.size()) return queue_swap_pass(buf, queue, start, end, side);
  return swap_pass(buf, start, end, side);
}

// Values at a node's positions (n of them, values[i] at position start + i) moved in place as
// partition_by_sides moves the rows for the same sides: a value per row, moved, never summed.
void move_by_sides(double* values, std::size_t n, const uint8_t* left, bool spread) {
  const std::span<double> moved(values, n);
  if (spread && n >= kPartitionParallelRows && current_num_threads() > 1) {
    parallel_swap_pass(moved, 0, n, left, swap_chunk(n), swap_min_level(n));
    return;
  }
  // Not initialised: the pass writes every entry it reads.
  const ScratchBlock queue(n * sizeof(double));
  queue_swap_pass(moved, std::span<double>(queue.as<double>(), n), 0, n,
                  [=](std::size_t i, double) { return left[i] != 0; });
}

}  // namespace

std::size_t partition_rows(const SplitCandidate& c, const BinnedData& binned,
                           std::span<uint32_t> buf, std::size_t start, std::size_t end, bool spread,
                           std::span<uint32_t> queue, double* values) {
  // Large nodes decide every row's side in parallel first. The swap pass below is the same either
  // way: when it reaches position i, buf[i] still holds the row that was there at the start (the
  // swaps only move rows to positions already passed), so the precomputed side is that row's. With
  // several threads, the rows then move by parallel passes to where the swap pass puts them.
  // Nodes of tens of thousands of rows (the top of a tree on small data, where the serial pass was
  // a round's longest stretch on one thread) take short chunks and levels: on 30,000 rows and 8
  // threads that cut the fit's wall time by about 5%, where the large nodes' 16,384-position chunks
  // left the swap pass serial.
  constexpr std::size_t kParallelRows = kPartitionParallelRows;
  constexpr std::size_t kLargeRows = kPartitionLargeRows;
  const std::size_t n = end - start;
  const std::size_t chunk = swap_chunk(n);
  const std::size_t min_level = swap_min_level(n);
  // A single-feature test reads the feature's codes directly. Numeric: code <= split_bin goes
  // left, and the missing code (above every split bin) goes where the candidate sends missing
  // rows. Categorical: the missing code goes that way too, a code goes left when its bit is set in
  // the mask, and a code beyond the mask goes right.
  const bool plain_numeric =
      !c.is_oblique && !c.is_cat_pair && !c.is_cat && c.split_bin < kMissingCode;
  const bool plain_cat = !c.is_oblique && !c.is_cat_pair && c.is_cat;
  const std::size_t n_rows = binned.n_rows;
  const uint32_t missing_left = c.missing_goes_left ? 1 : 0;
  const uint64_t* mask = c.cat_left_mask.data();
  const std::size_t mask_words = c.cat_left_mask.size();
  const CandidateRouter route(c, binned);
  // The side test and both passes over a column of either code width (the general test when the
  // candidate is not a single-feature one: no column then).
  const auto run = [&](const auto* col) -> std::size_t {
    using Code = std::remove_cvref_t<decltype(*col)>;
    constexpr uint32_t kMiss = kMissingCodeOf<Code>;
    // A split bin at or above the missing code would send missing rows left by the comparison.
    const bool numeric = plain_numeric && c.split_bin < kMiss;
    const uint32_t split = static_cast<uint32_t>(numeric ? c.split_bin : 0);
    const CandidateRouter* router = &route;
    // Copies, not references: the swap pass's 32-bit stores could alias the 32-bit locals, which
    // the loop would then reload for every row.
    const auto goes_left = [=](uint32_t r) -> bool {
      if (numeric) {
        VARNOLT_CHECK(r < n_rows, "candidate_goes_left: row beyond the binned matrix");
        const uint32_t code = col[r];
        return ((code <= split) | ((code == kMiss) & missing_left)) != 0;
      }
      if (plain_cat) {
        VARNOLT_CHECK(r < n_rows, "candidate_goes_left: row beyond the binned matrix");
        const uint32_t code = col[r];
        if (code == kMiss) return missing_left != 0;
        const std::size_t word = code / 64;
        return word < mask_words && ((mask[word] >> (code % 64)) & 1u) != 0;
      }
      return router->goes_left(r);
    };
    // A sparse node's rows lie far apart in the column, so each test would wait for its own
    // cache miss: the code kAhead positions on is fetched first. (In denser nodes neighbouring
    // rows share lines, and the fetches would only cost instructions.) The positions ahead still
    // hold their starting rows, as the passes only write positions already passed; the last
    // position stands in for those beyond the node. The choice is made once per pass, outside
    // the loop: a fetch under a condition in the loop may be dropped by the compiler.
    constexpr std::size_t kAhead = 64;
    constexpr std::size_t kFetchDensity = 8;
    const bool fetch = col != nullptr && n * kFetchDensity <= n_rows;
    const uint32_t* const ahead_rows = buf.data();
    const std::size_t last = n == 0 ? start : end - 1;
    // side(i, r) with the fetch ahead of position i.
    const auto fetching = [=](auto side) {
      return [=](std::size_t i, uint32_t r) {
        __builtin_prefetch(col + ahead_rows[std::min(i + kAhead, last)]);
        return side(i, r);
      };
    };
    const auto side_of = [=](std::size_t, uint32_t r) { return goes_left(r); };
    const bool serial = n < kParallelRows || !spread || current_num_threads() <= 1;
    // Every row's side at positions [b, e) into f (f[i]: position start + i).
    const auto sides_into = [&](uint8_t* f, std::size_t b, std::size_t e) {
      // Local copies: a byte store may alias anything reached through a reference, which the
      // loop would then reload for every row.
      const uint32_t* const rows = buf.data() + start;
      uint8_t* const out = f;
      const auto sides_by = [=](auto side) {
        for (std::size_t i = b; i < e; ++i) out[i] = side(start + i, rows[i]) ? 1 : 0;
      };
      if (fetch) {
        sides_by(fetching(side_of));
      } else {
        sides_by(side_of);
      }
    };
    if (serial && queue.size() >= buf.size()) {
      // Values moving with the rows go through a queue of their own in the same walk.
      const ScratchBlock value_queue(values != nullptr ? n * sizeof(double) : 0);
      double* const vq = value_queue.as<double>();
      const auto queue_pass = [&](auto side) {
        if (values != nullptr) {
          return fetch ? queue_swap_pass_moving(buf, queue, values, vq, start, end, fetching(side))
                       : queue_swap_pass_moving(buf, queue, values, vq, start, end, side);
        }
        return fetch ? queue_swap_pass(buf, queue, start, end, fetching(side))
                     : queue_swap_pass(buf, queue, start, end, side);
      };
      if (numeric) {
        // The plain numeric test inline, its row bound checked once for the range.
        uint32_t top = 0;
        for (std::size_t i = start; i < end; ++i) top = std::max(top, buf[i]);
        VARNOLT_CHECK(n == 0 || top < n_rows, "candidate_goes_left: row beyond the binned matrix");
        return queue_pass([=](std::size_t, uint32_t r) {
          const uint32_t code = col[r];
          return ((code <= split) | ((code == kMiss) & missing_left)) != 0;
        });
      }
      return queue_pass(side_of);
    }
    if (!serial || n >= kLargeRows || values != nullptr) {
      // One buffer per large node (a few per tree): a thread-local one could be reused by another
      // grower's task that this thread picks up while it waits for the chunks. Not initialised (a
      // serial pass over n bytes): the chunks write every entry before the swap pass reads it.
      const std::unique_ptr<uint8_t[]> flags(new uint8_t[n]);
      uint8_t* f = flags.get();
      for_each_chunk(n, chunk, [&](std::size_t b, std::size_t e, std::size_t) { sides_into(f, b, e); });
      if (values != nullptr) move_by_sides(values, n, f, spread);
      if (spread && current_num_threads() > 1) {
        return parallel_swap_pass(buf, start, end, f, chunk, min_level);
      }
      return swap_pass(buf, start, end, [=](std::size_t i, uint32_t) { return f[i - start] != 0; });
    }
    return fetch ? swap_pass(buf, start, end, fetching(side_of)) : swap_pass(buf, start, end, side_of);
  };
  if (plain_numeric || plain_cat) {
    VARNOLT_CHECK(c.feature < binned.n_features && has_code_column(binned, c.feature),
                  "candidate_goes_left: feature beyond the binned matrix");
    return with_code_column(binned, c.feature, run);
  }
  return run(static_cast<const uint16_t*>(nullptr));
}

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

// Whether a node's own passes run in parallel: while it holds more than 2 / threads of the tree's
// rows (a quarter on eight threads). Below that, the subtrees growing beside it already keep the
// pool busy, and the passes would only add their extra work.
bool spread_node_passes(const Grower& g, std::size_t n) {
  return !g.as_tasks || n * current_num_threads() > 2 * g.buf.size();
}

// Positions [lo, hi) of an oblique node, their sides in f: the left rows' gradients packed in
// order into lg, lh from entry k on (a right row's store is overwritten by the next left row's),
// up to `last` left rows; without a branch on the side. Returns the entries written.
std::size_t pack_left_rows(const uint8_t* f, const double* grad, const double* hess,
                           std::size_t lo, std::size_t hi, std::size_t k, std::size_t last,
                           double* lg, double* lh) {
  for (std::size_t i = lo; i < hi && k < last; ++i) {
    lg[k] = grad[i];
    lh[k] = hess[i];
    k += f[i];
  }
  return k;
}

// Whether `a` holds the arrays of c's node (n rows) as the oblique search gathered them for c.
bool oblique_arrays_for(const SplitCandidate& c, const ObliqueNodeArrays& a, std::size_t n) {
  return c.is_oblique && a.n == n && n > 0 && c.oblique_features[1] >= 0 &&
         a.features[0] == c.oblique_features[0] && a.features[1] == c.oblique_features[1];
}

// partition_rows for the oblique split c, with the sides read from the codes its search gathered
// in list order (the same test as CandidateRouter's, so the same sides and partition) instead of
// two scattered column lines a row. The left rows keep their list order, so their sums are
// sum_grad_hess's over the left child, taken from the gathered gradients: (gl, hl).
std::size_t partition_oblique(Grower& g, const NodeTask& t, const SplitCandidate& c,
                              const ObliqueNodeArrays& a, bool spread, double& gl, double& hl,
                              double* values) {
  const std::size_t n = t.end - t.start;
  ObliqueSides sides;
  sides.codes_1 = a.codes[0];
  sides.codes_2 = a.codes[1];
  sides.w1 = static_cast<double>(c.oblique_weights[0]);
  sides.w2 = static_cast<double>(c.oblique_weights[1]);
  sides.threshold = static_cast<double>(c.oblique_threshold);
  sides.missing_left = c.missing_goes_left;
  // Not initialised: every entry up to the left count is written before any read.
  const ScratchBlock flags(n);
  const ScratchBlock left_sums(2 * n * sizeof(double));
  uint8_t* const f = flags.as<uint8_t>();
  double* const lg = left_sums.as<double>();
  double* const lh = lg + n;
  const double* const grad = a.grad;
  const double* const hess = a.hess;
  std::size_t n_left = 0;
  if (spread && n >= kPartitionParallelRows && current_num_threads() > 1) {
    const std::size_t chunk = swap_chunk(n);
    const std::size_t n_chunks = chunk_count(n, chunk);
    std::vector<std::size_t> before(n_chunks + 1, 0);
    for_each_chunk(n, chunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      before[k + 1] = oblique_side_flags(sides, lo, hi, f);
    });
    for (std::size_t k = 0; k < n_chunks; ++k) before[k + 1] += before[k];
    n_left = before[n_chunks];
    // Each chunk stops at its last left row: a right row past it would write the next chunk's
    // first entry.
    for_each_chunk(n, chunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      pack_left_rows(f, grad, hess, lo, hi, before[k], before[k + 1], lg, lh);
    });
  } else {
    n_left = oblique_side_flags(sides, 0, n, f);
    pack_left_rows(f, grad, hess, 0, n, 0, n_left, lg, lh);
  }
  std::tie(gl, hl) = sum_grad_hess_listed(std::span<const double>(lg, n_left),
                                          std::span<const double>(lh, n_left));
  if (values != nullptr) move_by_sides(values, n, f, spread);
  return partition_by_sides(g.buf, t.start, t.end, f, spread, g.queue);
}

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
void split_ahead(Grower& g, const NodeTask& t, const SplitCandidate& c, bool spread,
                 SplitAhead& out);
void child_ranges(const NodeTask& t, std::size_t mid, double gl, double hl, NodeTask& lt,
                  NodeTask& rt);

// Steps 1 to 18 of the node loop for one task up to the tree write: returns false for a leaf (d's
// value and lookup), or partitions the node's rows, fills d and returns true. Writes no node.
bool decide_node(Grower& g, NodeTask& t, Scratch& sc, NodeDecision& d) {
  const DepthwiseSettings& s = g.s;
  const BinnedData& binned = g.binned;
  const std::span<const double> grad = g.grad, hess = g.hess;
  const std::size_t n = t.end - t.start;
  const std::span<const uint32_t> node_rows(g.buf.data() + t.start, n);
  const double G = t.grad_sum, H = t.hess_sum;
  const double v = newton_node_value(G, H, n, s.lambda, s.l1);
  d.value = v;
  // A leaf's output; a split node keeps it as its value too.

  if (n < 2 || t.depth >= s.max_depth || H < g.h_min) {
    if (s.cat_lookup_smooth > 0.0) {
      auto choice = lookup_choice(g, node_rows, G, H, v);
      if (choice) d.lookup = std::move(choice->second);
    }
    return false;
  }

  std::vector<std::size_t> features;
  if (t.depth == 0 && g.anchored) {
    features = {*s.root_feature};
  } else if (g.cand.colsample) {
    features = sampled_node_features(g.cand, t.node, t.depth, s.seed);
  } else {
    features = g.cand.list;
  }
  const std::size_t m = features.size();

  double rs = s.random_strength;
  if (s.thermal > 0.0) {
    const double width = static_cast<double>(std::max<std::size_t>(m, 2));
    const double depth_factor = std::pow(s.thermal_depth_gamma, static_cast<double>(t.depth));
    rs = std::fmin(std::sqrt(2.0 * std::log(64.0 * width)) * s.thermal * depth_factor /
                       std::pow(static_cast<double>(n), s.thermal_n_exp),
                   3.0);
  }
  const bool iv = s.interval_splits && t.depth == 0;

  SplitCandidate c;
  // What the oblique search gathered for its split, for the partition when that split is taken.
  ObliqueNodeArrays oblique_arrays;
  // The node rows' gradients in list order at the node's range of the carried ones: lent to the
  // oblique search when the parent carried them there, else gathered there by it.
  ObliqueNodeGrads node_grads;
  if (g.carry_grads) {
    double* const at = g.carried + t.start;
    if (t.grads_carried) {
      node_grads.given = at;
    } else {
      node_grads.out = at;
    }
  }
  // The threshold split made beside the oblique search, while c is that split.
  std::optional<SplitAhead> made_ahead;
  if (!g.histogram_path) {
    c = random_threshold_candidate(g, sc, t.start, t.end, features, G, H,
                                   s.seed + t.depth + t.node);
  } else {
    const auto threshold_search = [&] {
      c = first_candidate(g, sc, t, node_rows, features, rs, iv);
      if (s.cat_pair.enabled && !c.is_oblique) {
        SplitCandidate p =
            cat_pair_split(binned, grad, hess, node_rows, features, G, H, s.lambda, s.l1, s.gamma,
                           g.h_min, s.cat_smooth, t.depth, c.gain, s.cat_pair);
        if (p.gain > c.gain) c = std::move(p);
      }
    };
    const bool oblique = s.sparse_oblique && m >= 2 && n >= 16;
    SplitCandidate o;
    bool ahead_possible = false;  // a root where the threshold split may be made ahead
    const auto oblique_search = [&] {
      // Squared-error trees give every row the hessian 1: the searches then fetch no hessian
      // row by row (the root's rows are every node's). Set before any other node starts.
      if (t.depth == 0) g.shared_hess = shared_hessian(hess, node_rows);
      // Below the share where a node's passes spread, the subtrees growing beside it keep the pool
      // busy: the search's own tasks would only add their forks and joins. And the search is
      // isolated: waiting for its tasks, its thread would otherwise take up other work (a chunk
      // of the split made ahead, a subtree) and hold up the node until that is done.
      const bool spread = spread_node_passes(g, n);
      o = isolated([&] {
        return oblique_split(binned, grad, hess, node_rows, features, G, H, s.lambda, s.gamma,
                             g.h_min, s.monotone, t.histogram ? &*t.histogram : nullptr,
                             g.cand.list, g.shared_hess ? &*g.shared_hess : nullptr,
                             &oblique_arrays, &node_grads, spread);
      });
    };
    // The oblique search does not depend on the threshold search: the top nodes, which the pool
    // waits on, run the two side by side.
    constexpr std::size_t kSideBySideRows = 4096;
    if (oblique && n >= kSideBySideRows && current_num_threads() > 1 &&
        spread_node_passes(g, n)) {
      // The root's oblique split is often not taken, and its search holds up a pool the
      // threshold search leaves mostly idle: the threshold split's partition and children are
      // made beside it, on copies, and kept when that split is taken. Only where nothing after
      // the two searches replaces their winner (look-ahead, interval splits), so the kept work
      // is exactly what the node would do; and only while the threshold split was taken at five
      // of the last eight roots (made for nothing, the work slows the oblique search).
      ahead_possible = t.depth == 0 && t.histogram && t.depth + 1 < s.max_depth &&
                       !(s.lookahead_alpha > 0.0) && !iv;
      const bool ahead = ahead_possible && std::popcount(g.roots_kept_threshold) >= 5;
      join(
          [&] {
            threshold_search();
            if (ahead && positive_finite(c.gain)) {
              split_ahead(g, t, c, spread_node_passes(g, n), made_ahead.emplace());
            }
          },
          oblique_search);
    } else {
      threshold_search();
      if (oblique) oblique_search();
    }
    const bool oblique_taken = oblique && std::isfinite(o.gain) && o.gain > c.gain;
    if (ahead_possible) {
      g.roots_kept_threshold =
          static_cast<uint8_t>((g.roots_kept_threshold << 1) | (oblique_taken ? 0 : 1));
    }
    if (oblique_taken) {
      c = std::move(o);
      made_ahead.reset();
    } else {
      oblique_arrays = ObliqueNodeArrays{};
    }
    if (s.lookahead_alpha > 0.0 && t.depth + 1 < s.max_depth && m >= 2 && n >= 16 && c.gain > 0.0) {
      const uint64_t s_key = s.seed + t.node + 31 * uint64_t{t.depth};
      sc.ready(g.cand.stride);
      double score = lookahead_score(
          g, c, lookahead_child_gain(g, c, node_rows, G, H, features, s_key, sc.g, sc.h), node_rows,
          H, t.depth, m);
      const std::size_t f0 = c.feature;
      // Each alternative is scored on its own (scratch of its own), so large nodes score them
      // as parallel tasks; the comparison below walks them in feature-list order either way.
      const auto alternative =
          [&](std::size_t i) -> std::optional<std::pair<SplitCandidate, double>> {
        const std::size_t f = features[i];
        if (f == f0) return std::nullopt;
        SplitCandidate a = single_feature_split(g, node_rows, G, H, f, s.random_strength,
                                                17 * uint64_t{f} + s_key + 7, iv);
        if (!positive_finite(a.gain)) return std::nullopt;
        std::vector<double> sg(g.cand.stride), sh(g.cand.stride);
        const double sa = lookahead_score(
            g, a, lookahead_child_gain(g, a, node_rows, G, H, features, s_key, sg, sh), node_rows,
            H, t.depth, m);
        return std::pair<SplitCandidate, double>{std::move(a), sa};
      };
      std::vector<std::optional<std::pair<SplitCandidate, double>>> alternatives;
      if (m >= 4 && (s.leaf_models || uint64_t{m} * n >= 100000)) {
        alternatives = parallel_map(m, alternative);
      } else {
        for (std::size_t i = 0; i < m; ++i) alternatives.push_back(alternative(i));
      }
      for (auto& alt : alternatives) {
        if (alt && alt->second > score) {
          c = std::move(alt->first);
          score = alt->second;
        }
      }
    }
  }

  if (s.cat_lookup_smooth > 0.0) {
    auto choice = lookup_choice(g, node_rows, G, H, v);
    if (choice && choice->first > nan_max(c.gain, 0.0)) {
      d.lookup = std::move(choice->second);
      return false;
    }
  }

  if (g.histogram_path && iv && c.is_cat && !c.is_cat_pair &&
      !feature_is_categorical(binned, c.feature) && n >= 96 && positive_finite(c.gain)) {
    // An interval split must beat the plain threshold search on held-out rows as well.
    SplitCandidate t2 = first_candidate(g, sc, t, node_rows, features, s.random_strength, false);
    if (positive_finite(t2.gain) && !t2.is_oblique && !t2.is_cat_pair) {
      const std::vector<uint32_t> half = interval_audit_half(node_rows, t.node, t.depth, s.seed);
      if (half.size() >= 48 && half.size() < n) {
        const auto [ga, ha] = sum_grad_hess(grad, hess, half);
        const double hi = honest_split_gain(binned, grad, hess, node_rows, half, G, H, ga, ha, c,
                                            s.lambda, s.l1, g.h_min);
        const double ht = honest_split_gain(binned, grad, hess, node_rows, half, G, H, ga, ha, t2,
                                            s.lambda, s.l1, g.h_min);
        if (!(std::isfinite(hi) && hi > 1.15 * nan_max(ht, 0.0) + 1e-12)) c = std::move(t2);
      }
    }
  }

  const double prior = gain_prior_value(t.gain_prior, c.feature);
  const double adjusted = adjusted_split_gain(
      s.adaptive, binned, grad, hess, node_rows, G, H, s.lambda, s.l1, g.h_min, c, t.depth,
      s.max_depth, g.root_hess, features, s.seed, t.node, prior, s.leaf_var_shrink);
  if (!(adjusted > 0.0)) {
    return false;
  }

  // Held-out arbitration: the split must also reduce the loss on the arbitration rows. A node's
  // arbitration rows are a range of the copy its task carries; a range below 8 rows is not
  // tested and not handed down.
  const bool arbitrated = t.arb_end - t.arb_start >= 8;
  std::size_t arb_mid = 0;
  if (arbitrated) {
    arb_mid = partition_rows(c, binned, g.arb, t.arb_start, t.arb_end);
    const uint32_t* first = g.arb.data() + t.arb_start;
    const std::span<const uint32_t> all(first, t.arb_end - t.arb_start);
    const std::span<const uint32_t> left(first, arb_mid - t.arb_start);
    const auto [gt, ht] = sum_grad_hess(grad, hess, all);
    const auto [gl, hl] = sum_grad_hess(grad, hess, left);
    const double gain = (gt - gl) * (gt - gl) / (ht - hl + s.lambda) + gl * gl / (hl + s.lambda) -
                        gt * gt / (ht + s.lambda);
    if (!positive_finite(gain)) {
      return false;
    }
  }

  const bool spread = spread_node_passes(g, n);
  // Children that will search carry their gradients from the node's when it has them (a split
  // made ahead moved its rows on a copy, without keeping their sides). Not through the parallel
  // passes of a node the pool partitions: on eight threads the values' passes there cost about
  // twice the rows' own, more than the children's gathers saved (their rows are dense enough to
  // share their gradients' lines).
  const double* const grads_held = t.grads_carried ? g.carried + t.start : node_grads.held;
  const bool parallel_partition =
      spread && n >= kPartitionParallelRows && current_num_threads() > 1;
  const bool carry = g.carry_grads && g.shared_hess && grads_held != nullptr &&
                     t.depth + 1 < s.max_depth && !made_ahead && !parallel_partition;
  double* const carried = carry ? g.carried + t.start : nullptr;
  // The root's rows in order: its gradients are the vector itself.
  if (carry && grads_held != carried) std::copy(grads_held, grads_held + n, carried);
  double gl = c.left_grad_sum, hl = c.left_hess_sum;
  const bool sums_given = std::isfinite(gl) && std::isfinite(hl);
  std::size_t mid = 0;
  if (made_ahead) {
    // Its rows take the node's place in the buffer; the partition would have put them there.
    const uint32_t* from = made_ahead->rows.as<uint32_t>();
    for_each_chunk(n, 65536, [&](std::size_t lo, std::size_t hi, std::size_t) {
      std::copy(from + lo, from + hi, g.buf.begin() + static_cast<std::ptrdiff_t>(t.start + lo));
    });
    mid = made_ahead->mid;
    if (!sums_given) {
      gl = made_ahead->left_grad;
      hl = made_ahead->left_hess;
    }
  } else if (oblique_arrays_for(c, oblique_arrays, n)) {
    double ogl = 0.0, ohl = 0.0;
    mid = partition_oblique(g, t, c, oblique_arrays, spread, ogl, ohl, carried);
    if (!sums_given) {
      gl = ogl;
      hl = ohl;
    }
  } else {
    mid = partition_rows(c, binned, g.buf, t.start, t.end, spread, g.queue, carried);
    if (!sums_given && mid != t.start && mid != t.end) {
      std::tie(gl, hl) = sum_grad_hess(
          grad, hess, std::span<const uint32_t>(g.buf.data() + t.start, mid - t.start));
    }
  }
  if (mid == t.start || mid == t.end) {
    return false;
  }
  d.grads_carried = carry;
  const double hr = H - hl;

  d.child_prior = t.gain_prior;
  if (s.adaptive) {
    const double pen =
        split_pessimism_penalty(t.depth, s.max_depth, n, H, g.root_hess, m, c, hl, hr, prior);
    d.child_prior = update_gain_prior(t.gain_prior, c.feature, adjusted, pen);
  }
  if (made_ahead && mid != t.start && mid != t.end) {
    d.left_histogram = std::move(made_ahead->left.histogram);
    d.right_histogram = std::move(made_ahead->right.histogram);
    d.left_scans = std::move(made_ahead->left.scans);
    d.right_scans = std::move(made_ahead->right.scans);
    made_ahead->left.histogram.reset();
    made_ahead->right.histogram.reset();
  }
  d.c = std::move(c);
  d.mid = mid;
  d.left_grad = gl;
  d.left_hess = hl;
  d.arbitrated = arbitrated;
  d.arb_mid = arb_mid;
  return true;
}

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
                            s.cat_smooth, s.monotone, s.gain_penalty, false, s.feature_gain_prior);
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
  const bool given = std::isfinite(c.left_grad_sum) && std::isfinite(c.left_hess_sum);
  if (given) {
    out.left_grad = c.left_grad_sum;
    out.left_hess = c.left_hess_sum;
  } else {
    std::tie(out.left_grad, out.left_hess) = sum_grad_hess(g.grad, g.hess, lrows);
  }
  child_ranges(t, out.mid, out.left_grad, out.left_hess, out.left, out.right);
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

  lt.gain_prior = d.child_prior;
  rt.gain_prior = d.child_prior;
  lt.grads_carried = rt.grads_carried = d.grads_carried;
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
  // Grown only: its entries are written before they are read.
  if (g.queue.size() < rows.size()) g.queue.resize(rows.size());
  g.arb.assign(s.arbitration_rows.begin(), s.arbitration_rows.end());
  g.anchored =
      s.root_feature && *s.root_feature < binned.n_features && feature_mask[*s.root_feature];
  g.histogram_path = !s.extra_trees;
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
    g.buf.assign(rows.begin(), rows.end());
    clear_leaf_rows(binned.n_rows, row_leaf);
  };
  if (g.histogram_path) {
    root.histogram = acquire_histogram(g.pool);
    const auto root_histogram = [&] {
      build_node_histograms(binned, grad, hess, rows, g.cand.list, *root.histogram);
    };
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
