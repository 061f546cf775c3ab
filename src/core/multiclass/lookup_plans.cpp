// lookup_plans.cpp: the class-summed search for each leaf's lookup key and the joint per-cell
// coupled solve.
#include "multiclass/lookup_plans.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// The lookup code that this file treats as a missing level. A row with this code in any feature a
// plan uses gets no cell and no bin.
constexpr uint16_t kMissing = 0xFFFF;

// These are parallel lists, and one `slot` index reads both. Features are pushed in ascending
// index order, so the last entry is the largest eligible feature.
struct Eligible {
  std::vector<uint32_t> features;
  std::vector<uint64_t> n_bins;  // nb(f) per eligible feature, same order
};

// A feature is eligible only when it is flagged categorical and has at least two lookup bins. The
// size checks mean that shorter flag or bin arrays simply leave the later features out, with no
// error.
Eligible eligible_features(const BinnedData& binned) {
  Eligible e;
  for (std::size_t f = 0; f < binned.n_features; ++f) {
    if (f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f] &&
        f < binned.cll_n_bins.size() && binned.cll_n_bins[f] >= 2) {
      e.features.push_back(static_cast<uint32_t>(f));
      e.n_bins.push_back(std::max<uint64_t>(binned.cll_n_bins[f], 1));
    }
  }
  return e;
}

// There is no bounds check here. leaf_lookup_plans checks the column count and row count of the
// lookup codes before its first read.
uint16_t code_of(const BinnedData& binned, uint32_t f, uint32_t row) {
  return binned.cll_hash_bins.column(f)[row];
}

// Rows of every node of the tree (occurrences repeat, list order kept), routed by leaf_index.
std::vector<std::vector<uint32_t>> node_rows(const DecisionTree& tree, const BinnedData& binned,
                                             std::span<const uint32_t> rows) {
  // One list per node, so leaf_index must return an index below values.size(). A row listed twice
  // in `rows` (a bootstrap repeat) is counted twice in its leaf.
  std::vector<std::vector<uint32_t>> out(tree.values.size());
  for (const uint32_t i : rows) out[leaf_index(tree, binned, i)].push_back(i);
  return out;
}

// Rows' gradient and hessian sums per bin and class (bin-major), then their score; bin_of maps a
// row to its bin or nothing.
TableScore score_table(std::span<const uint32_t> rows, std::size_t n_bins,
                       const std::function<std::optional<uint64_t>(uint32_t)>& bin_of,
                       std::span<const double> g_km, std::span<const double> h_km,
                       std::size_t n, std::size_t kk, double lambda, double min_child_weight,
                       std::vector<double>& gs, std::vector<double>& hs) {
  // The scratch buffers are reset for each candidate table and reused across candidates and
  // leaves. Sums are bin-major: with kk = 3, bin 2 and class 1 land at index 7. Gradients are read
  // class-major at k * n + i.
  gs.assign(n_bins * kk, 0.0);
  hs.assign(n_bins * kk, 0.0);
  for (const uint32_t i : rows) {
    const std::optional<uint64_t> b = bin_of(i);
    // Rows with no bin, or a bin past the table, add to neither G nor H. So they also count toward
    // no bin's min_child_weight.
    if (!b || *b >= n_bins) continue;
    for (std::size_t k = 0; k < kk; ++k) {
      gs[*b * kk + k] += g_km[k * n + i];
      hs[*b * kk + k] += h_km[k * n + i];
    }
  }
  return class_summed_table_score(gs, hs, n_bins, kk, lambda, min_child_weight);
}

struct Candidate {
  double gain;
  std::size_t slot;  // index into the eligible lists
};

LookupCellShape cell_shape(const LeafLookupPlan& plan) {
  LookupCellShape s;
  s.n_cells = plan.n_bins;
  s.pair_stride = plan.pair_stride;
  s.triple_stride = plan.triple_stride;
  s.arity = plan.feature3 != kNoFeature ? 3 : plan.feature2 != kNoFeature ? 2 : 1;
  return s;
}

}  // namespace

// A bin counts only when its hessian summed over the classes reaches min_child_weight. Example: K
// = 2, hessians 0.4 and 0.7, mcw 1 gives a total of 1.1, so the bin is kept and m grows by 1.
TableScore class_summed_table_score(std::span<const double> gs, std::span<const double> hs,
                                    std::size_t n_bins, std::size_t K, double lambda,
                                    double min_child_weight) {
  VARNOLT_CHECK(gs.size() >= n_bins * K && hs.size() >= n_bins * K,
                "class_summed_table_score: sums shorter than bins x classes");
  TableScore out;
  for (std::size_t b = 0; b < n_bins; ++b) {
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) total += hs[b * K + k];
    // The negated comparison also drops a bin whose total is NaN.
    if (!(total >= min_child_weight)) continue;
    ++out.m;
    // A bin's classes are summed first, then the bins.
    double bin_s = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double g = gs[b * K + k];
      // Each class adds G^2 / (lambda + H). For example, G = 2, H = 3, lambda = 1 adds 1.
      bin_s += g * g / (lambda + hs[b * K + k]);
    }
    out.s += bin_s;
  }
  return out;
}

// The arity comes from which feature slots are set. Codes of unused slots are never tested for
// missing, so callers may pass 0 for them.
std::optional<uint64_t> plan_cell(const LeafLookupPlan& plan, uint16_t c1, uint16_t c2,
                                  uint16_t c3) {
  const LookupCellShape s = cell_shape(plan);
  if (c1 == kMissing || (s.arity >= 2 && c2 == kMissing) || (s.arity >= 3 && c3 == kMissing)) {
    return std::nullopt;
  }
  const uint64_t cell = lookup_cell(s, c1, c2, c3);
  // A cell at or beyond n_bins is dropped, not wrapped. An n_bins of 0 is read as one cell.
  if (cell >= std::max<uint64_t>(plan.n_bins, 1)) return std::nullopt;
  return cell;
}

// For each leaf, this scores every eligible feature alone on all K classes, then pairs and triples
// of the best single features, and keeps the highest-gain table. Each table must beat the simpler
// ones.
PlanList leaf_lookup_plans(const VarnoltModel& model, const DecisionTree& tree,
                           const BinnedData& binned, std::span<const double> g_km,
                           std::span<const double> h_km, uint64_t K,
                           std::span<const uint32_t> rows) {
  const std::size_t n_nodes = tree.values.size();
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const std::size_t kk = static_cast<std::size_t>(K);
  VARNOLT_CHECK(g_km.size() >= n * kk && h_km.size() >= n * kk &&
                    tree.split_features.size() == n_nodes,
                "leaf_lookup_plans: gradients do not hold K x n values");
  PlanList plans(n_nodes);
  const Eligible e = eligible_features(binned);
  // With fewer than two eligible features, every node keeps nullopt.
  if (e.features.size() < 2) return plans;
  // Only the eligible features' lookup codes are read.
  VARNOLT_CHECK(e.features.back() < binned.cll_hash_bins.columns() &&
                    binned.cll_hash_bins.n_rows() == n,
                "leaf_lookup_plans: lookup codes shorter than the matrix");
  const double lambda = model.lambda_reg;
  const double mcw = model.min_child_weight;
  const double gamma = model.gamma;
  // A leaf needs max(8, 2K) rows: 8 rows for K = 3, 12 rows for K = 6. joint_class_lookups uses
  // the same floor.
  const std::size_t min_rows = std::max<std::size_t>(8, 2 * kk);
  const std::vector<std::vector<uint32_t>> by_node = node_rows(tree, binned, rows);
  std::vector<double> gs;
  std::vector<double> hs;
  for (std::size_t v = 0; v < n_nodes; ++v) {
    const std::vector<uint32_t>& leaf = by_node[v];
    // Internal nodes and small leaves are skipped here, so their plans stay nullopt.
    if (tree.split_features[v] != kLeafFeature || leaf.size() < min_rows) continue;
    // 3.1 The leaf's own score.
    double s0 = 0.0;
    for (std::size_t k = 0; k < kk; ++k) {
      double g = 0.0;
      double h = 0.0;
      for (const uint32_t i : leaf) {
        g += g_km[k * n + i];
        h += h_km[k * n + i];
      }
      s0 += g * g / (lambda + h);
    }
    // 3.2 Single features.
    std::vector<Candidate> cands;
    for (std::size_t slot = 0; slot < e.features.size(); ++slot) {
      const uint32_t f = e.features[slot];
      const uint64_t nb = e.n_bins[slot];
      // A code at or above the feature's bin count is treated like a missing code.
      const auto bin_of = [&](uint32_t i) -> std::optional<uint64_t> {
        const uint16_t c = code_of(binned, f, i);
        if (c == kMissing || c >= nb) return std::nullopt;
        return c;
      };
      const TableScore t = score_table(leaf, nb, bin_of, g_km, h_km, n, kk, lambda, mcw, gs, hs);
      // A table needs at least two bins that pass min_child_weight.
      if (t.m < 2) continue;
      // The gain is half the score improvement minus a gamma * sqrt(m) penalty. Example: s = 10,
      // s0 = 4, gamma = 1, m = 4 gives 3 - 2 = 1, which is kept.
      const double gain = 0.5 * (t.s - s0) - gamma * std::sqrt(static_cast<double>(t.m));
      // Gains that are not finite, and gains that are not positive, never become candidates.
      if (std::isfinite(gain) && gain > 0.0) cands.push_back({gain, slot});
    }
    // 3.3-3.4 Candidates, best first (ties keep feature order).
    if (cands.size() < 2) continue;
    // Candidates are sorted by descending gain. Stable sorting keeps equal gains in slot order,
    // which is ascending feature index.
    stable_sort_by(cands, [](const Candidate& x, const Candidate& y) { return x.gain > y.gain; });
    // With 13 or more eligible features and at least 7 candidates, only the best 6 are kept. This
    // bounds the pairs to 15 and the triples to 20.
    if (e.features.size() >= 13 && cands.size() >= 7) cands.resize(6);
    // g1, the best single gain, is the bar that a pair or triple must clear in the final choice.
    const double g1 = cands[0].gain;
    const std::size_t top = cands[0].slot;
    // 3.5 Pairs.
    const std::size_t buckets = std::clamp<std::size_t>(leaf.size() / 10, 8, 32);
    std::optional<LeafLookupPlan> best_pair;
    double best_pair_gain = 0.0;
    for (std::size_t x = 0; x < cands.size(); ++x) {
      for (std::size_t y = x + 1; y < cands.size(); ++y) {
        const uint32_t fx = e.features[cands[x].slot];
        const uint32_t fy = e.features[cands[y].slot];
        const uint64_t nx = e.n_bins[cands[x].slot];
        const uint64_t ny = e.n_bins[cands[y].slot];
        LeafLookupPlan plan;
        plan.feature = fx;
        plan.feature2 = fy;
        // A pair is a direct table when the product of its bin counts is at most 256. For example,
        // 10 x 20 gives 200 cells with stride 20. A 20 x 20 pair instead gets `buckets` cells with
        // stride 0.
        const bool direct = nx * ny <= 256;
        plan.n_bins = static_cast<uint32_t>(direct ? nx * ny : buckets);
        plan.pair_stride = direct ? static_cast<uint32_t>(ny) : 0;
        // The third code is passed as 0; plan_cell ignores it for arity 2.
        const auto bin_of = [&](uint32_t i) {
          return plan_cell(plan, code_of(binned, fx, i), code_of(binned, fy, i), 0);
        };
        const TableScore t =
            score_table(leaf, plan.n_bins, bin_of, g_km, h_km, n, kk, lambda, mcw, gs, hs);
        if (t.m < 2) continue;
        // Pairs pay 1.5 times the single-feature gamma penalty.
        const double gain = 0.5 * (t.s - s0) - 1.5 * gamma * std::sqrt(static_cast<double>(t.m));
        // The strict comparison keeps the earliest of equal pairs, that is, the one built from the
        // better candidates.
        if (std::isfinite(gain) && gain > 0.0 && (!best_pair || gain > best_pair_gain)) {
          best_pair = plan;
          best_pair_gain = gain;
        }
      }
    }
    // 3.6 Triples: direct tables only, on large leaves.
    std::optional<LeafLookupPlan> best_triple;
    double best_triple_gain = 0.0;
    // Triples are tried only on leaves of at least max(48, 16K) rows: 48 for K = 3, 80 for K = 5.
    // At least three candidates are also needed.
    if (leaf.size() >= std::max<std::size_t>(48, 16 * kk) && cands.size() >= 3) {
      for (std::size_t x = 0; x < cands.size(); ++x) {
        for (std::size_t y = x + 1; y < cands.size(); ++y) {
          for (std::size_t z = y + 1; z < cands.size(); ++z) {
            const uint64_t nx = e.n_bins[cands[x].slot];
            const uint64_t ny = e.n_bins[cands[y].slot];
            const uint64_t nz = e.n_bins[cands[z].slot];
            // Only triples whose full product fits in 256 cells are scored, so triples are never
            // hashed.
            if (nx * ny > 256 || nx * ny * nz > 256) continue;
            LeafLookupPlan plan;
            plan.feature = e.features[cands[x].slot];
            plan.feature2 = e.features[cands[y].slot];
            plan.feature3 = e.features[cands[z].slot];
            plan.n_bins = static_cast<uint32_t>(nx * ny * nz);
            plan.pair_stride = static_cast<uint32_t>(ny);
            plan.triple_stride = static_cast<uint32_t>(nz);
            const auto bin_of = [&](uint32_t i) {
              return plan_cell(plan, code_of(binned, plan.feature, i),
                               code_of(binned, plan.feature2, i),
                               code_of(binned, plan.feature3, i));
            };
            const TableScore t =
                score_table(leaf, plan.n_bins, bin_of, g_km, h_km, n, kk, lambda, mcw, gs, hs);
            // A triple needs three bins that pass min_child_weight, and it pays twice the gamma
            // penalty.
            if (t.m < 3) continue;
            const double gain =
                0.5 * (t.s - s0) - 2.0 * gamma * std::sqrt(static_cast<double>(t.m));
            if (std::isfinite(gain) && gain > 0.0 && (!best_triple || gain > best_triple_gain)) {
              best_triple = plan;
              best_triple_gain = gain;
            }
          }
        }
      }
    }
    // 3.7 Choice.
    if (best_triple && best_triple_gain > std::max(best_pair ? best_pair_gain : g1, g1)) {
      plans[v] = best_triple;
    } else if (best_pair && best_pair_gain > g1) {
      plans[v] = best_pair;
    } else {
      // The single fallback always exists here, because at least two candidates passed. Its
      // strides stay 0 and its feature2 and feature3 stay kNoFeature.
      LeafLookupPlan plan;
      plan.n_bins = static_cast<uint32_t>(e.n_bins[top]);
      plan.feature = e.features[top];
      plans[v] = plan;
    }
  }
  return plans;
}

// This copies the plan's cell count, strides and features into the refit's shape. A nullopt plan
// stays nullopt.
std::optional<LookupShape> plan_shape(const std::optional<LeafLookupPlan>& plan) {
  if (!plan) return std::nullopt;
  LookupShape s;
  s.n_cells = plan->n_bins;
  s.pair_stride = plan->pair_stride;
  s.triple_stride = plan->triple_stride;
  s.feature = plan->feature;
  s.feature2 = plan->feature2;
  s.feature3 = plan->feature3;
  return s;
}

std::vector<std::vector<std::optional<CatLookup>>> joint_class_lookups(
    const VarnoltModel& model, const DecisionTree& tree, const BinnedData& binned,
    std::span<const double> labels, std::span<const double> probs, uint64_t K,
    std::span<const uint32_t> rows, const PlanList& plans, const CoupledLeafSolution& solution) {
  const std::size_t kk = static_cast<std::size_t>(K);
  const std::size_t n_nodes = tree.values.size();
  std::vector<std::vector<std::optional<CatLookup>>> out(kk);
  // When the node counts disagree, each of the K lists is returned empty, with no entries.
  if (plans.size() != n_nodes || solution.node_values.size() != n_nodes * kk) return out;
  for (auto& list : out) list.resize(n_nodes);
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  VARNOLT_CHECK(labels.size() >= n && probs.size() >= n * kk,
                "joint_class_lookups: labels or probabilities shorter than the rows");
  // The leaf row floor is the same as in leaf_lookup_plans.
  const std::size_t min_rows = std::max<std::size_t>(8, 2 * kk);
  const double lambda = model.lambda_reg;
  const double mcw = model.min_child_weight;
  const double smooth = model.cat_lookup_smooth;
  const bool label_smooth = model.label_smooth > 0.0;
  // With label_smooth 0.3 and K = 3, each class target gets 0.1. The true class gets 0.7 + 0.1 =
  // 0.8.
  const double off_target = label_smooth ? model.label_smooth / static_cast<double>(kk) : 0.0;
  // Class weights are used only when there is exactly one per class; otherwise every row weighs 1.
  const bool weighted = model.class_weights.size() == kk;
  const std::vector<std::vector<uint32_t>> by_node = node_rows(tree, binned, rows);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    if (!plans[v] || by_node[v].size() < min_rows) continue;
    const LeafLookupPlan& plan = *plans[v];
    // Plans naming a feature past n_features are skipped, as is a plan with no first feature.
    const auto usable = [&](uint32_t f) { return f == kNoFeature || f < binned.n_features; };
    if (!usable(plan.feature) || !usable(plan.feature2) || !usable(plan.feature3) ||
        plan.feature == kNoFeature) {
      continue;
    }
    const std::size_t nb = std::max<std::size_t>(plan.n_bins, 1);
    std::vector<double> count(nb, 0.0);
    std::vector<double> weight_sum(nb, 0.0);
    std::vector<double> total(nb, 0.0);
    std::vector<double> gb(nb * kk, 0.0);
    std::vector<double> hb(nb * kk * kk, 0.0);
    // Unused slots read code 0, which plan_cell ignores.
    const auto code = [&](uint32_t f, uint32_t i) -> uint16_t {
      return f == kNoFeature ? uint16_t{0} : code_of(binned, f, i);
    };
    for (const uint32_t i : by_node[v]) {
      const std::optional<uint64_t> cell = plan_cell(
          plan, code(plan.feature, i), code(plan.feature2, i), code(plan.feature3, i));
      if (!cell || *cell >= nb) continue;
      const std::size_t b = static_cast<std::size_t>(*cell);
      const uint64_t y = class_of_label(labels[i]);
      // A label whose class is not below K weighs 1 and is never a hit.
      const double w = weighted && y < kk ? model.class_weights[y] : 1.0;
      // Probabilities are row-major (i * K + k), unlike the class-major g_km and h_km.
      const double* p = probs.data() + static_cast<std::size_t>(i) * kk;
      count[b] += 1.0;
      weight_sum[b] += w;
      for (std::size_t k = 0; k < kk; ++k) {
        const double hit = y == k ? 1.0 : 0.0;
        const double t = label_smooth ? (1.0 - model.label_smooth) * hit + off_target : hit;
        // total sums the weighted diagonal p(1 - p) over every class. It is the cell's mass tested
        // against min_child_weight.
        total[b] += w * p[k] * (1.0 - p[k]);
        gb[b * kk + k] += w * (p[k] - t);
        for (std::size_t l = 0; l < kk; ++l) {
          // hb holds one K x K softmax hessian per cell. The diagonal gets w p_k (1 - p_k) and the
          // off-diagonal entries get -w p_k p_l.
          hb[(b * kk + k) * kk + l] += k == l ? w * p[k] * (1.0 - p[k]) : w * (-p[k] * p[l]);
        }
      }
    }
    std::size_t heavy = 0;
    for (std::size_t b = 0; b < nb; ++b) heavy += total[b] >= mcw ? 1 : 0;
    // At least two cells must reach min_child_weight, or the leaf gets no joint lookup.
    if (heavy < 2) continue;
    const double* u = solution.node_values.data() + v * kk;
    std::vector<double> values(kk * nb);
    for (std::size_t k = 0; k < kk; ++k) {
      // Every cell starts at the leaf's coupled class value. Light cells keep that value.
      for (std::size_t b = 0; b < nb; ++b) values[k * nb + b] = u[k];
    }
    for (std::size_t b = 0; b < nb; ++b) {
      if (!(total[b] >= mcw)) continue;
      const double reg = coupled_ridge(lambda, count[b], weight_sum[b]);
      // This copies out the cell's K x K block, because coupled_newton_step takes ownership of its
      // matrix.
      std::vector<double> a(hb.begin() + static_cast<std::ptrdiff_t>(b * kk * kk),
                            hb.begin() + static_cast<std::ptrdiff_t>((b + 1) * kk * kk));
      for (std::size_t k = 0; k < kk; ++k) a[k * kk + k] += reg;
      // The K class values of a cell come from one coupled step on the ridged hessian and the
      // cell's gradient. Each cell is solved on its own.
      const std::vector<double> x = coupled_newton_step(
          std::move(a), std::span<const double>(gb).subspan(b * kk, kk),
          model.newton_decrement_cap);
      for (std::size_t k = 0; k < kk; ++k) {
        // The cell step is blended toward the leaf value with weights total[b] and smooth.
        // Example: total 3, smooth 1, x 0.4, u 0.2 gives (1.2 + 0.2) / 4 = 0.35.
        values[k * nb + b] = (total[b] * x[k] + smooth * u[k]) / (total[b] + smooth);
      }
    }
    for (std::size_t k = 0; k < kk; ++k) {
      // Each class gets its own lookup, and all of them share the plan's keys and strides. The
      // default value is the leaf's coupled class value.
      CatLookup t;
      t.bin_values.assign(values.begin() + static_cast<std::ptrdiff_t>(k * nb),
                          values.begin() + static_cast<std::ptrdiff_t>((k + 1) * nb));
      t.default_value = u[k];
      t.n_coarse_bins = 0;
      t.pair_stride = plan.pair_stride;
      t.triple_stride = plan.triple_stride;
      t.feature = plan.feature;
      t.feature2 = plan.feature2;
      t.feature3 = plan.feature3;
      t.is_numeric = false;
      out[k][v] = std::move(t);
    }
  }
  return out;
}

void install_joint_lookup(DecisionTree& tree, std::size_t node, const CatLookup& lookup) {
  // cat_lookups is grown to the node count only when it is too short for `node`.
  if (tree.cat_lookups.size() <= node) tree.cat_lookups.resize(tree.values.size());
  tree.cat_lookups[node] = lookup;
  // The node's ramp, leaf-pair and quadratic terms are zeroed, leaving the lookup as the node's
  // only extra term. Each write stays inside its array's current size.
  for (std::size_t m = 0; m < tree.ramp_k; ++m) {
    const std::size_t at = node * tree.ramp_k + m;
    if (at < tree.ramp_features.size()) tree.ramp_features[at] = kNoFeature;
    if (at < tree.ramp_slopes.size()) tree.ramp_slopes[at] = 0.0;
  }
  for (std::size_t m = 0; m < 2; ++m) {
    if (node * 2 + m < tree.leaf_pair_features.size()) tree.leaf_pair_features[node * 2 + m] = kNoFeature;
  }
  if (node < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[node] = 0.0;
  for (std::size_t m = 0; m < tree.quad_n_interactions; ++m) {
    const std::size_t at = node * tree.quad_n_interactions + m;
    if (at < tree.quad_slopes.size()) tree.quad_slopes[at] = 0.0;
  }
}

}  // namespace varnolt
