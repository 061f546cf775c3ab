// refine_multiclass.cpp: ramp layout, leaf ids, margins and the per-tree re-estimation passes.
#include "refine/refine_multiclass.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "boost/objectives.hpp"
#include "leaf/dense_solver.hpp"
#include "leaf/extra_terms.hpp"
#include "leaf/monotone_order.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "refine/leaf_terms.hpp"
#include "refine/refine_ensemble.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kMarginChunk = 256;
constexpr std::size_t kGradientChunk = 1024;
constexpr uint64_t kCacheBytes = 2000000000ULL;

// One tree's leaf per training row; 16-bit ids unless the tree has more than 65,536 nodes.
struct LeafIds {
  std::vector<uint16_t> narrow;
  std::vector<uint32_t> wide;
  uint32_t operator[](std::size_t r) const { return wide.empty() ? narrow[r] : wide[r]; }
};

bool needs_wide_ids(const DecisionTree& tree) { return tree.values.size() > 65536; }

LeafIds compute_leaf_ids(const DecisionTree& tree, const BinnedData& binned, std::size_t n) {
  LeafIds ids;
  if (needs_wide_ids(tree)) {
    ids.wide.resize(n);
    for (std::size_t r = 0; r < n; ++r) ids.wide[r] = leaf_index(tree, binned, r);
  } else {
    ids.narrow.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      ids.narrow[r] = static_cast<uint16_t>(leaf_index(tree, binned, r));
    }
  }
  return ids;
}

// body(begin, end) over [0, n): chunks of `chunk` rows on the pool from kParallelRows rows on, one
// piece on the calling thread below. Each piece writes only its own rows.
template <class Body>
void over_rows(std::size_t n, std::size_t chunk, Body&& body) {
  if (n < kParallelRows) {
    body(std::size_t{0}, n);
    return;
  }
  for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end, std::size_t) { body(begin, end); });
}

struct RampLayout {
  std::vector<uint32_t> features;  // numeric features, ascending
  std::vector<double> scale;       // max(number of bin edges, 1) per numeric feature
  bool active = false;
};

RampLayout numeric_ramp(const VarnoltModel& model, const BinnedData& binned) {
  RampLayout r;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) continue;
    // A slope on a constrained feature would move a leaf's output along it; one on a feature
    // whose codes never vary fits nothing.
    if (monotone_sign(model.monotone_constraints, f) != 0 || !codes_vary(binned, f)) continue;
    r.features.push_back(static_cast<uint32_t>(f));
    const std::size_t edges = f < binned.bin_edges.size() ? binned.bin_edges[f].size() : 0;
    r.scale.push_back(static_cast<double>(std::max<std::size_t>(edges, 1)));
  }
  r.active = model.leaf_linear && !r.features.empty();
  return r;
}

// Every node's slots hold the numeric features in list order: the fit of slot j reads feature j.
void apply_ramp_layout(DecisionTree& tree, const RampLayout& ramp) {
  const std::size_t n_nodes = tree.split_features.size();
  std::vector<uint32_t> slots;
  slots.reserve(n_nodes * ramp.features.size());
  for (std::size_t t = 0; t < n_nodes; ++t) {
    slots.insert(slots.end(), ramp.features.begin(), ramp.features.end());
  }
  relay_ramp_slots(tree, ramp.features.size(), std::move(slots));
}

// What the refit may change in a tree, kept to put back: the leaf values and ramp slopes, or,
// when the order hold may also move split values, lookup cells and terms, the whole tree.
struct KeptTree {
  std::vector<double> values, ramp_slopes;
  std::optional<DecisionTree> whole;
};

void keep_tree(KeptTree& kept, const DecisionTree& tree, bool whole) {
  kept.whole.reset();
  if (whole) {
    kept.whole = tree;
    return;
  }
  kept.values.assign(tree.values.begin(), tree.values.end());
  kept.ramp_slopes.assign(tree.ramp_slopes.begin(), tree.ramp_slopes.end());
}

void restore_tree(const KeptTree& kept, DecisionTree& tree) {
  if (kept.whole) {
    tree = *kept.whole;
    return;
  }
  std::copy(kept.values.begin(), kept.values.end(), tree.values.begin());
  std::copy(kept.ramp_slopes.begin(), kept.ramp_slopes.end(), tree.ramp_slopes.begin());
}

// Newton value of sums G, H with the L1 threshold; 0 for H <= 0.
double newton_value(double G, double H, double lambda, double l1) {
  if (!(H > 0.0)) return 0.0;
  const double v = -G / (H + lambda);
  if (!(l1 > 0.0)) return v;
  const double tau = l1 / (H + lambda);
  if (v > tau) return v - tau;
  if (v < -tau) return v + tau;
  return 0.0;
}

// Row r's class-k probability with its class-k margin moved by x from the margins `probs` holds,
// `rest` being the other classes' summed probability there; no exponent of a positive argument.
double moved_class_prob(double p, double rest, double x) {
  if (x >= 0.0) return p / (p + rest * std::exp(-x));
  const double e = std::exp(x);
  return p * e / (p * e + rest);
}

}  // namespace

void refine_ensemble_multiclass(VarnoltModel& model, const BinnedData& binned,
                                std::span<const double> labels, uint64_t n64, uint64_t K,
                                uint64_t passes, std::optional<std::span<const double>> init_scores,
                                StopToken stop) {
  const std::size_t n = static_cast<std::size_t>(n64);
  const std::size_t kk = static_cast<std::size_t>(K);
  VARNOLT_CHECK(kk >= 1 && labels.size() >= n && binned.n_rows >= n,
                "refine_ensemble_multiclass: no class, or fewer labels or matrix rows than rows");
  VARNOLT_CHECK(!init_scores || init_scores->size() == n * kk,
                "refine_ensemble_multiclass: initial scores are not rows x classes");
  std::vector<DecisionTree>& trees = model.trees;
  for (const DecisionTree& tree : trees) {
    VARNOLT_CHECK(!tree.values.empty() && tree.split_features.size() == tree.values.size(),
                  "refine_ensemble_multiclass: a tree without nodes");
  }
  // 1. Ramp layout.
  const RampLayout ramp = numeric_ramp(model, binned);
  const std::size_t d = ramp.features.size();
  if (ramp.active) {
    for (DecisionTree& tree : trees) apply_ramp_layout(tree, ramp);
  }
  if (passes == 0 || trees.empty()) return;
  const std::size_t per_class = static_cast<std::size_t>(std::max<uint64_t>(model.multiclass_trees_per_class, 1));
  const auto class_of_tree = [&](std::size_t i) { return (i / per_class) % kk; };
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  // The part of a leaf's output that the passes re-estimate: its value, and its ramp while the ramp
  // is refitted. A lookup leaf's table and the terms the passes do not refit stay in the margins,
  // so the margins remain what the model predicts.
  const auto refitted = [&](const DecisionTree& tree, uint32_t leaf, std::size_t r) {
    if (has_lookup_table(tree, leaf)) return 0.0;
    double terms = 0.0;
    if (ramp.active) {
      for (std::size_t j = 0; j < d; ++j) {
        const uint16_t c = training_code(binned, ramp.features[j], r);
        if (c != kMissingCode) terms += static_cast<double>(c) * tree.ramp_slopes[leaf * d + j];
      }
    }
    return tree.values[leaf] + terms;
  };
  // 2. Leaf ids, cached when they fit.
  uint64_t cache_bytes = 0;
  for (const DecisionTree& tree : trees) cache_bytes += (needs_wide_ids(tree) ? 4 : 2) * n64;
  const bool cached = cache_bytes <= kCacheBytes;
  std::vector<LeafIds> cache;
  if (cached) {
    cache = parallel_map(trees.size(), [&](std::size_t i) { return compute_leaf_ids(trees[i], binned, n); });
  }
  LeafIds scratch_ids;
  const auto ids_of = [&](std::size_t i) -> const LeafIds& {
    if (cached) return cache[i];
    scratch_ids = compute_leaf_ids(trees[i], binned, n);
    return scratch_ids;
  };
  // 3. Margins: what prediction gives the training rows.
  std::vector<double> margins = refine_start_class_margins(model, binned, n, kk, init_scores);

  // The guard's loss: the loop's weighted objective.
  const ObjectiveLoss objective(model, kk);
  std::vector<uint64_t> label_class(n);
  for (std::size_t r = 0; r < n; ++r) label_class[r] = class_of_label(labels[r]);
  // Regressors of every row for the numeric features (two or more of them).
  std::vector<double> regressors;
  if (ramp.active && d >= 2) {
    regressors.resize(n * d);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t j = 0; j < d; ++j) {
        const uint16_t c = training_code(binned, ramp.features[j], r);
        regressors[r * d + j] = c == kMissingCode ? 0.0 : static_cast<double>(c) / ramp.scale[j];
      }
    }
  }
  std::size_t max_nodes = 0;
  for (const DecisionTree& tree : trees) max_nodes = std::max(max_nodes, tree.values.size());
  std::vector<double> probs(n * kk);
  std::vector<double> g(n), h(n);
  // Per row: the part of the tree's output taken out of the margins, its whole output as
  // prediction gives it before the refit, how far the refit moves it, and the loss that changes.
  std::vector<double> removed(n), before(n), moved(n), loss_change(n);
  std::vector<double> others(n);  // each row's other classes' probability, summed
  KeptTree kept;
  std::vector<double> new_values(max_nodes);
  std::vector<double> new_slopes(ramp.active ? max_nodes * d : 0);
  std::vector<std::vector<uint32_t>> leaf_rows(max_nodes);
  std::vector<double> xrow(d);
  std::vector<uint32_t> slot_feature(d);
  std::vector<std::size_t> slot_of(d);
  std::vector<double> slot_scale(d);

  for (uint64_t pass = 0; pass < passes; ++pass) {
    stop.throw_if_requested();
    for (std::size_t i = 0; i < trees.size(); ++i) {
      DecisionTree& tree = trees[i];
      const std::size_t k = class_of_tree(i);
      // A tree enters the margins at its step (with DART, times its weight). A tree with no step
      // adds nothing to the margins, so there is nothing to refit.
      const double unit = s * tree_weight(model, i);
      if (!(unit != 0.0) || !std::isfinite(unit)) continue;
      const LeafIds& ids = ids_of(i);
      // The order hold may move lookup cells and terms the refit never touches: then each row's
      // whole output, as prediction gives it, is compared before and after. Otherwise only the
      // refitted part moves.
      const bool constrained = monotone_order_reaches(tree, model.monotone_constraints);
      // Removal, probabilities, gradients.
      over_rows(n, kMarginChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          if (constrained) before[r] = training_leaf_value(tree, binned, r, ids[r]);
          removed[r] = unit * refitted(tree, ids[r], r);
          margins[r * kk + k] -= removed[r];
        }
      });
      over_rows(n, kMarginChunk, [&](std::size_t begin, std::size_t end) {
        softmax_rows(std::span<const double>(margins).subspan(begin * kk, (end - begin) * kk),
                     std::span<double>(probs).subspan(begin * kk, (end - begin) * kk), end - begin, kk);
      });
      over_rows(n, kGradientChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const double p = probs[r * kk + k];
          g[r] = p - (label_class[r] == k ? 1.0 : 0.0);
          const double c = p * (1.0 - p);
          h[r] = c > 1e-16 ? c : 1e-16;
        }
      });
      // Rows by leaf, ascending.
      const std::size_t n_nodes = tree.values.size();
      for (std::size_t t = 0; t < n_nodes; ++t) leaf_rows[t].clear();
      for (std::size_t r = 0; r < n; ++r) {
        const uint32_t leaf = ids[r];
        VARNOLT_CHECK(leaf < n_nodes, "refine_ensemble_multiclass: leaf id beyond the tree");
        leaf_rows[leaf].push_back(static_cast<uint32_t>(r));
      }
      const std::vector<uint64_t>* in_sample =
          i < model.tree_in_sample.size() ? &model.tree_in_sample[i] : nullptr;
      const auto used = [&](uint32_t r) {
        if (in_sample == nullptr) return true;
        VARNOLT_CHECK(r / 64 < in_sample->size(),
                      "refine_ensemble_multiclass: an in-sample bitset does not cover a row");
        return (((*in_sample)[r / 64] >> (r % 64)) & 1u) == 0;
      };
      // Leaf estimation.
      for (std::size_t t = 0; t < n_nodes; ++t) {
        // A lookup leaf is not re-estimated: its table's value stays in the margins.
        if (tree.split_features[t] != kLeafFeature || has_lookup_table(tree, t)) continue;
        const std::vector<uint32_t>& rows = leaf_rows[t];
        const std::size_t c = rows.size();
        new_values[t] = 0.0;
        if (ramp.active) std::fill_n(new_slopes.begin() + static_cast<std::ptrdiff_t>(t * d), d, 0.0);
        if (c == 0) continue;
        std::size_t m = 0;
        if (ramp.active) {
          for (std::size_t j = 0; j < d; ++j) {
            const std::size_t at = t * tree.ramp_k + j;
            const uint32_t f = at < tree.ramp_features.size() ? tree.ramp_features[at] : kNoFeature;
            if (f == kNoFeature || f >= binned.n_features ||
                (f < binned.is_categorical.size() && binned.is_categorical[f])) {
              continue;
            }
            const std::size_t edges = f < binned.bin_edges.size() ? binned.bin_edges[f].size() : 0;
            slot_feature[m] = f;
            slot_of[m] = j;
            slot_scale[m] = static_cast<double>(std::max<std::size_t>(edges, 1));
            ++m;
          }
        }
        if (!ramp.active || m < 2 || c < 2 * m) {
          double G = 0.0, H = 0.0;
          for (const uint32_t r : rows) {
            if (!used(r)) continue;
            G += g[r];
            H += h[r];
          }
          new_values[t] = newton_value(G, H, model.lambda_reg, model.l1_reg);
          continue;
        }
        // Slope path: a centred ridge regression over the leaf's regressors.
        const bool full = m == d && !regressors.empty();
        double Sg = 0.0, Sh = 0.0;
        std::vector<double> Sgx(m, 0.0), Shx(m, 0.0), A(m * m, 0.0);
        for (const uint32_t r : rows) {
          if (!used(r)) continue;
          for (std::size_t j = 0; j < m; ++j) {
            if (full) {
              xrow[j] = regressors[static_cast<std::size_t>(r) * d + j];
            } else {
              const uint16_t code = training_code(binned, slot_feature[j], r);
              xrow[j] = code == kMissingCode ? 0.0 : static_cast<double>(code) / slot_scale[j];
            }
          }
          Sg += g[r];
          Sh += h[r];
          for (std::size_t j = 0; j < m; ++j) {
            Sgx[j] += g[r] * xrow[j];
            Shx[j] += h[r] * xrow[j];
            for (std::size_t l = 0; l < m; ++l) A[j * m + l] += h[r] * xrow[j] * xrow[l];
          }
        }
        if (!(Sh > 0.0)) continue;
        const double u = newton_value(Sg, Sh, model.lambda_reg, model.l1_reg);
        std::vector<double> xbar(m), b(m), C(m * m);
        for (std::size_t j = 0; j < m; ++j) {
          xbar[j] = Shx[j] / Sh;
          b[j] = Sgx[j] - xbar[j] * Sg;
        }
        for (std::size_t j = 0; j < m; ++j) {
          for (std::size_t l = 0; l < m; ++l) C[j * m + l] = A[j * m + l] - Shx[j] * xbar[l];
          C[j * m + j] += model.ramp_lambda;
          b[j] = -b[j];
        }
        std::vector<double> beta = solve_spd_checked(m, C, b);
        if (beta.size() != m) beta.assign(m, 0.0);
        double value = u;
        for (std::size_t j = 0; j < m; ++j) {
          new_slopes[t * d + slot_of[j]] = beta[j] / slot_scale[j];
          value -= beta[j] * xbar[j];
        }
        new_values[t] = value;
      }
      // Scale of the refitted tree. The Newton values are the whole move each leaf's rows need at
      // margins without the tree; stored over the step they would enter in full and fit the
      // training rows' noise. The tree is scaled instead by the factor in [0, 2] that a line
      // search on the log-loss of the used rows gives its refit at the loop's step, after the blend
      // with the old values: the tree moves its class margin by
      // (1 - alpha) x old + alpha x a x new, times the step.
      const double alpha = model.refine_alpha;
      over_rows(n, kMarginChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const uint32_t t = ids[r];
          double out = 0.0;
          if (!has_lookup_table(tree, t)) {
            out = new_values[t];
            for (std::size_t j = 0; ramp.active && j < d; ++j) {
              const uint16_t c = training_code(binned, ramp.features[j], r);
              if (c != kMissingCode) out += static_cast<double>(c) * new_slopes[t * d + j];
            }
          }
          moved[r] = unit * alpha * out;
          double rest = 0.0;
          for (std::size_t j = 0; j < kk; ++j) {
            if (j != k) rest += probs[r * kk + j];
          }
          others[r] = rest;
        }
      });
      double a = 1.0;
      for (int it = 0; it < 5; ++it) {
        // Each row's slope and curvature in a, summed in row order whatever the chunks.
        over_rows(n, kGradientChunk, [&](std::size_t begin, std::size_t end) {
          for (std::size_t r = begin; r < end; ++r) {
            g[r] = h[r] = 0.0;
            if (moved[r] == 0.0 || !used(static_cast<uint32_t>(r))) continue;
            const double x = (1.0 - alpha) * removed[r] + a * moved[r];
            const double p = moved_class_prob(probs[r * kk + k], others[r], x);
            g[r] = moved[r] * (p - (label_class[r] == k ? 1.0 : 0.0));
            h[r] = nan_max(p * (1.0 - p), 1e-16) * moved[r] * moved[r];
          }
        });
        double ga = 0.0, ha = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
          ga += g[r];
          ha += h[r];
        }
        if (std::abs(ha) < 1e-30) break;
        a = nan_min(nan_max(a - ga / ha, 0.0), kRefineScaleCap);
      }
      // Write-back, then re-addition with the updated tree.
      keep_tree(kept, tree, constrained);
      for (std::size_t t = 0; t < n_nodes; ++t) {
        if (tree.split_features[t] != kLeafFeature || has_lookup_table(tree, t)) continue;
        tree.values[t] = tree.values[t] + (a * new_values[t] - tree.values[t]) * alpha;
        if (!ramp.active) continue;
        for (std::size_t j = 0; j < d; ++j) {
          const std::size_t at = t * d + j;
          if (at < tree.ramp_slopes.size()) {
            tree.ramp_slopes[at] =
                tree.ramp_slopes[at] + (a * new_slopes[at] - tree.ramp_slopes[at]) * alpha;
          }
        }
      }
      if (constrained) hold_monotone_order(tree, binned, model.monotone_constraints);
      // Each row's margin moves by what prediction gives it now less before (the hold may move
      // lookup cells and terms the refit never touched). The refit stays only when it lowers the
      // training loss: the Newton value with `lambda_reg` and the blend minimise a penalised loss
      // at margins the later trees move, and the hold may move values again.
      over_rows(n, kMarginChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          moved[r] = constrained
                         ? unit * (training_leaf_value(tree, binned, r, ids[r]) - before[r])
                         : unit * refitted(tree, ids[r], r) - removed[r];
          loss_change[r] = objective.softmax_change(probs.data() + r * kk, label_class[r], k,
                                                    removed[r], removed[r] + moved[r]);
        }
      });
      double change = 0.0;  // in row order, whatever the chunks
      for (std::size_t r = 0; r < n; ++r) change += loss_change[r];
      const bool keep_refit = change <= 0.0;
      if (!keep_refit) restore_tree(kept, tree);
      over_rows(n, kMarginChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          margins[r * kk + k] += keep_refit ? removed[r] + moved[r] : removed[r];
        }
      });
    }
  }
}

}  // namespace varnolt
