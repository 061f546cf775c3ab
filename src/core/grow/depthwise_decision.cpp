// depthwise_decision.cpp: the depth-wise node loop's decision for one node: its split searches
// (threshold, random-threshold, categorical-pair, oblique beside the threshold search), the
// look-ahead rescoring, the root's interval audit, the adjusted gain and held-out arbitration, and
// the partition of the node's rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/depthwise_grower.hpp"
#include "grow/node_stats.hpp"
#include "grow/partition.hpp"
#include "leaf/leaf_scaling.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "split/best_split.hpp"
#include "split/cat_pair_split.hpp"
#include "split/gain_adjust.hpp"
#include "split/lookup_search.hpp"
#include "split/node_histogram.hpp"
#include "split/oblique_split.hpp"
#include "split/random_threshold_split.hpp"
#include "split/split_audit.hpp"
#include "split/split_gain.hpp"

namespace varnolt::depthwise_detail {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// Step 6 of the node loop on the random-threshold path, for the rows buf[start, end).
SplitCandidate random_threshold_candidate(Grower& g, Scratch& sc, std::size_t start,
                                          std::size_t end, std::span<const std::size_t> features,
                                          double G, double H, uint64_t seed,
                                          const ValueBounds& bounds) {
  const DepthwiseSettings& s = g.s;
  sc.ready(g.cand.stride);
  const std::span<const uint32_t> rows(g.buf.data() + start, end - start);
  const std::span<double> gathered(g.gathered.data() + 2 * start, 2 * (end - start));
  return random_threshold_split(g.binned, g.grad, g.hess, rows, features, G, H, s.lambda, s.gamma,
                                g.h_min, sc.g, sc.h, seed, s.monotone, gathered, bounds);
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
                                      iv, s.feature_gain_prior, t.bounds);
  }
  sc.ready(g.cand.stride);
  return best_split_with_cat_pairs(g.binned, g.grad, g.hess, rows, features, t.grad_sum, t.hess_sum,
                                   s.lambda, s.l1, s.gamma, g.h_min, sc.g, sc.h, rs, seed,
                                   s.cat_smooth, s.monotone, s.gain_penalty, iv, s.cat_pair,
                                   t.depth, t.bounds);
}

// The best split of the node over one feature, as the look-ahead rescoring asks for it.
SplitCandidate single_feature_split(const Grower& g, std::span<const uint32_t> rows, double G,
                                    double H, std::size_t f, double random_strength, uint64_t seed,
                                    bool interval, const ValueBounds& bounds) {
  const DepthwiseSettings& s = g.s;
  const std::size_t features[1] = {f};
  std::vector<double> bg(g.cand.stride), bh(g.cand.stride);
  return best_split(g.binned, g.grad, g.hess, rows, features, G, H, s.lambda, s.l1, s.gamma,
                    g.h_min, bg, bh, random_strength, seed, s.cat_smooth, s.monotone,
                    s.gain_penalty, interval, bounds);
}

// The better of the two children's best follow-up gains (0 when the split cannot be judged).
// scratch_g, scratch_h: the children's search scratch (stride entries), exclusive to the call.
double lookahead_child_gain(const Grower& g, const SplitCandidate& c,
                            std::span<const uint32_t> rows, double G, double H,
                            std::span<const std::size_t> features, uint64_t s_key,
                            std::span<double> scratch_g, std::span<double> scratch_h,
                            const ValueBounds& bounds) {
  if (!positive_finite(c.gain)) return 0.0;
  std::vector<uint32_t> buf(rows.begin(), rows.end());
  const std::size_t mid = partition_rows(c, g.binned, buf, 0, buf.size());
  if (mid == 0 || mid == buf.size()) return 0.0;
  const std::span<const uint32_t> left(buf.data(), mid);
  const std::span<const uint32_t> right(buf.data() + mid, buf.size() - mid);
  const auto [gl, hl] = left_child_sums(c, g.grad, g.hess, left);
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
  // The children's bounds, as child_bounds would hand them on.
  ValueBounds child[2];
  if (g.constrained) {
    const auto value = [&](int k) {
      return newton_node_value(gs[k], hs[k], sides[k].size(), s.lambda, s.l1);
    };
    child_value_bounds(bounds, split_monotone_sign(c, s.monotone), value(0), value(1),
                       hs[0] + s.lambda, hs[1] + s.lambda, child[0], child[1]);
  }
  for (int k = 0; k < 2; ++k) {
    if (sides[k].size() < 2) continue;
    const SplitCandidate a = best_split(g.binned, g.grad, g.hess, sides[k], features, gs[k], hs[k],
                                        s.lambda, s.l1, s.gamma, g.h_min, scratch_g, scratch_h, 0.0,
                                        seeds[k], s.cat_smooth, s.monotone, s.gain_penalty, false,
                                        child[k]);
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
  // Gains in the gain unit: the logarithms weigh them the same at every label scale.
  const double unit = g.binned.gain_unit;
  const double u = std::log(1.0 + std::max(x, 0.0) / unit) -
                   0.53 * imbalance * d / std::sqrt(share) -
                   0.23 * std::log(width) / std::log(65.0);
  return g.s.lookahead_alpha * std::max(u, 0.0) + std::log(1.0 + c.gain / unit);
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

// Whether `a` holds the arrays of c's node (n rows) as the oblique search gathered them for c.
bool oblique_arrays_for(const SplitCandidate& c, const ObliqueNodeArrays& a, std::size_t n) {
  return c.is_oblique && a.n == n && n > 0 && c.oblique_features[1] >= 0 &&
         a.features[0] == c.oblique_features[0] && a.features[1] == c.oblique_features[1];
}

}  // namespace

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
                                   s.seed + t.depth + t.node, t.bounds);
  } else {
    const auto threshold_search = [&] {
      if (g.fold_path) {
        const FoldGainShaping shaping{s.gain_penalty, s.feature_gain_prior};
        c = t.fold_histogram
                ? fold_split_from_histogram(binned, *t.fold_histogram, g.cand.list, features,
                                            s.lambda, s.l1, s.gamma, g.h_min, s.cat_smooth,
                                            s.monotone, t.bounds, shaping)
                : fold_ordered_split(binned, s.folds, node_rows, features, s.lambda, s.l1,
                                     s.gamma, g.h_min, s.cat_smooth, s.monotone, t.bounds,
                                     shaping);
        return;
      }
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
          g, c, lookahead_child_gain(g, c, node_rows, G, H, features, s_key, sc.g, sc.h, t.bounds),
          node_rows, H, t.depth, m);
      const std::size_t f0 = c.feature;
      // Each alternative is scored on its own (scratch of its own), so large nodes score them
      // as parallel tasks; the comparison below walks them in feature-list order either way.
      const auto alternative =
          [&](std::size_t i) -> std::optional<std::pair<SplitCandidate, double>> {
        const std::size_t f = features[i];
        if (f == f0) return std::nullopt;
        SplitCandidate a = single_feature_split(g, node_rows, G, H, f, s.random_strength,
                                                17 * uint64_t{f} + s_key + 7, iv, t.bounds);
        if (!positive_finite(a.gain)) return std::nullopt;
        std::vector<double> sg(g.cand.stride), sh(g.cand.stride);
        const double sa = lookahead_score(
            g, a, lookahead_child_gain(g, a, node_rows, G, H, features, s_key, sg, sh, t.bounds),
            node_rows, H, t.depth, m);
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
        if (!(std::isfinite(hi) && hi > 1.15 * nan_max(ht, 0.0) + 1e-12 * binned.gain_unit)) {
          c = std::move(t2);
        }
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
    mid = partition_oblique(g.buf, g.queue, t.start, t.end, c, oblique_arrays, spread, ogl,
                            ohl, carried);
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
    // The gain in the gain unit, the unit its penalty was charged in.
    const double pen =
        split_pessimism_penalty(t.depth, s.max_depth, n, H, g.root_hess, m, c, hl, hr, prior);
    d.child_prior = update_gain_prior(t.gain_prior, c.feature, adjusted / binned.gain_unit, pen);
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

}  // namespace varnolt::depthwise_detail
