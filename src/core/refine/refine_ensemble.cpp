// refine_ensemble.cpp: the set-up, the passes, the leaf estimates and the line search of the
// single-output backfitting refinement.
#include "refine/refine_ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "boost/objectives.hpp"
#include "boost/row_weights.hpp"
#include "leaf/extra_terms.hpp"
#include "leaf/monotone_order.hpp"
#include "leaf/newton_refit.hpp"
#include "leaf/poisson_bound.hpp"
#include "leaf/shrinkage.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "refine/leaf_terms.hpp"
#include "refine/row_chunks.hpp"
#include "tree/decision_tree.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

constexpr double kCacheBytes = 2'000'000'000.0;

using Loss = RefineLoss;
using row_chunks::for_rows;
using row_chunks::sum_rows;

void row_derivatives(Loss loss, double m, double y, double& g, double& h) {
  switch (loss) {
    case Loss::kLogistic: {
      const double p = 1.0 / (1.0 + std::exp(-m));
      g = p - y;
      h = nan_max(p * (1.0 - p), 1e-16);
      return;
    }
    case Loss::kPoisson: {
      const double mu = nan_min(std::exp(m), 1e15);
      g = mu - y;
      h = nan_max(mu, 1e-16);
      return;
    }
    case Loss::kSquared:
      g = m - y;
      h = 1.0;
      return;
    case Loss::kPairwise:  // a row's pair reads its partner's margin: rank_gradients over all rows
      internal_failure("row_derivatives: the pairwise loss has no derivatives of one row alone");
  }
}

// Leaf ids of every tree, 16 bits per id unless some tree has more nodes than 16 bits name.
struct LeafIdCache {
  bool cached = false;
  bool wide = false;
  std::size_t n = 0;
  std::vector<uint16_t> narrow;
  std::vector<uint32_t> ids32;

  void build(const VarnoltModel& model, const BinnedData& binned, std::size_t n_rows,
             std::size_t max_nodes) {
    n = n_rows;
    wide = max_nodes > 65536;
    const double bytes = static_cast<double>(model.trees.size()) * static_cast<double>(n) *
                         (wide ? 4.0 : 2.0);
    cached = bytes <= kCacheBytes;
    if (!cached) return;
    const std::size_t total = model.trees.size() * n;
    if (wide) {
      ids32.assign(total, 0);
    } else {
      narrow.assign(total, 0);
    }
    parallel_for(model.trees.size(), [&](std::size_t t) {
      const DecisionTree& tree = model.trees[t];
      for (std::size_t r = 0; r < n; ++r) {
        const uint32_t leaf = leaf_index(tree, binned, r);
        if (wide) {
          ids32[t * n + r] = leaf;
        } else {
          narrow[t * n + r] = static_cast<uint16_t>(leaf);
        }
      }
    });
  }

  void fetch(const DecisionTree& tree, const BinnedData& binned, std::size_t t,
             std::vector<uint32_t>& out) const {
    if (!cached) {
      for (std::size_t r = 0; r < n; ++r) out[r] = leaf_index(tree, binned, r);
    } else if (wide) {
      std::copy_n(ids32.begin() + t * n, n, out.begin());
    } else {
      std::copy_n(narrow.begin() + t * n, n, out.begin());
    }
  }
};

// Scratch of the pairwise line search: the trial margins and their derivatives, n each.
struct PairScratch {
  std::vector<double> trial, g, h;
};

struct LineSearch {
  Loss loss;
  std::span<const double> margins;
  std::span<const double> y;
  std::span<const double> u;
  std::span<const uint8_t> used;
  std::size_t n;
  // The pairwise loss only.
  const RankPairs* pairs = nullptr;
  PairScratch* scratch = nullptr;
  // Each row's sample weight; empty: every row weighs 1.
  std::span<const double> weights = {};

  double weight(std::size_t r) const { return weights.empty() ? 1.0 : weights[r]; }
};

// The pairwise loss along a: a used row's pair moves by step x a x (u_row - u_partner), so its
// term's slope and curvature in a are g x that difference and h x its square, with g and h the
// objective's own derivatives at the trial margins. Without pairs (one class only) the partner
// stays out, as the objective leaves it out.
double pairwise_scale_factor(const LineSearch& ls, double step) {
  const RankPairs& pairs = *ls.pairs;
  PairScratch& w = *ls.scratch;
  const std::span<const double> y = ls.y.first(ls.n);
  const auto moved = [&](std::size_t r) {
    if (!pairs.paired()) return step * ls.u[r];
    return step * (ls.u[r] - ls.u[pairs.partner(r, y[r] > 0.5)]);
  };
  double a = 1.0;
  for (int it = 0; it < 5; ++it) {
    for_rows(ls.n, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) w.trial[r] = ls.margins[r] + a * (step * ls.u[r]);
    });
    rank_gradients(pairs, y, w.trial, w.g, w.h);
    const auto [ga, ha] = sum_rows(ls.n, [&](std::size_t b, std::size_t e) {
      double gs = 0.0, hs = 0.0;
      for (std::size_t r = b; r < e; ++r) {
        if (!ls.used[r]) continue;
        const double d = moved(r);
        gs += ls.weight(r) * (w.g[r] * d);
        hs += ls.weight(r) * (w.h[r] * d * d);
      }
      return std::pair{gs, hs};
    });
    if (std::abs(ha) < 1e-30) break;
    a = nan_min(nan_max(a - ga / ha, 0.0), kRefineScaleCap);
  }
  return a;
}

double scale_factor(const LineSearch& ls, double step) {
  if (ls.loss == Loss::kPairwise) return pairwise_scale_factor(ls, step);
  if (ls.loss == Loss::kSquared) {
    const auto [s1, s2] = sum_rows(ls.n, [&](std::size_t b, std::size_t e) {
      double a = 0.0, q = 0.0;
      for (std::size_t r = b; r < e; ++r) {
        if (!ls.used[r]) continue;
        a += ls.weight(r) * ((ls.margins[r] - ls.y[r]) * ls.u[r]);
        q += ls.weight(r) * (ls.u[r] * ls.u[r]);
      }
      return std::pair{a, q};
    });
    // A tree without weight moves nothing: there is nothing to scale.
    if (!(s2 > 1e-30) || step == 0.0) return 1.0;
    return nan_min(nan_max(-s1 / (s2 * step), 0.0), kRefineScaleCap);
  }
  double a = 1.0;
  for (int it = 0; it < 5; ++it) {
    const auto [ga, ha] = sum_rows(ls.n, [&](std::size_t b, std::size_t e) {
      double gs = 0.0, hs = 0.0;
      for (std::size_t r = b; r < e; ++r) {
        if (!ls.used[r]) continue;
        const double d = step * ls.u[r];
        const double m = ls.margins[r] + a * d;
        if (ls.loss == Loss::kLogistic) {
          const double p = 1.0 / (1.0 + std::exp(-m));
          gs += ls.weight(r) * (d * (p - ls.y[r]));
          hs += ls.weight(r) * (nan_max(p * (1.0 - p), 1e-16) * d * d);
        } else {
          const double mu = nan_min(std::exp(m), 1e15);
          gs += ls.weight(r) * (d * (mu - ls.y[r]));
          hs += ls.weight(r) * (nan_max(mu, 1e-16) * d * d);
        }
      }
      return std::pair{gs, hs};
    });
    if (std::abs(ha) < 1e-30) break;
    a = nan_min(nan_max(a - ga / ha, 0.0), kRefineScaleCap);
  }
  return a;
}

bool in_sample(const std::vector<uint64_t>& bits, std::size_t r) {
  return ((bits[r / 64] >> (r % 64)) & 1u) != 0;
}

// Adds every tree's value, as prediction gives it to training row r (lookup tables, extra terms),
// times the step and the tree's weight, to entry r x K + (the tree's class). Each row adds the
// trees in index order, so the chunking cannot change a bit.
void add_tree_values(const VarnoltModel& model, const BinnedData& binned, std::size_t n,
                     std::size_t kk, std::vector<double>& margins) {
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const std::size_t per_class =
      static_cast<std::size_t>(std::max<uint64_t>(model.multiclass_trees_per_class, 1));
  for_rows(n, [&](std::size_t b, std::size_t e) {
    // The chunk's leaves tree by tree in one batched walk; the values are leaf_value's.
    std::vector<uint32_t> rows(e - b), ids(e - b);
    std::iota(rows.begin(), rows.end(), static_cast<uint32_t>(b));
    for (std::size_t i = 0; i < model.trees.size(); ++i) {
      const DecisionTree& tree = model.trees[i];
      const double step = s * tree_weight(model, i);
      const std::size_t k = tree_class(i, per_class, kk);
      training_leaf_ids(tree, binned, rows, ids);
      for (std::size_t r = b; r < e; ++r) {
        margins[r * kk + k] += step * training_leaf_value(tree, binned, r, ids[r - b]);
      }
    }
  });
}

}  // namespace

std::vector<double> refine_start_margins(const VarnoltModel& model, const BinnedData& binned,
                                         std::size_t n,
                                         std::optional<std::span<const double>> start) {
  VARNOLT_CHECK(n <= binned.n_rows && (!start || start->size() >= n),
                "refine_start_margins: fewer rows or start margins than asked for");
  std::vector<double> margins(n, model.base_score);
  if (start) std::copy_n(start->begin(), n, margins.begin());
  add_tree_values(model, binned, n, 1, margins);
  return margins;
}

std::vector<double> refine_start_class_margins(const VarnoltModel& model, const BinnedData& binned,
                                               std::size_t n, std::size_t kk,
                                               std::optional<std::span<const double>> start) {
  VARNOLT_CHECK(kk >= 1 && n <= binned.n_rows && (!start || start->size() >= n * kk),
                "refine_start_class_margins: no class, or fewer rows or start margins than "
                "asked for");
  std::vector<double> margins(n * kk, 0.0);
  if (start) {
    std::copy_n(start->begin(), n * kk, margins.begin());
  } else if (model.class_base_scores.size() == kk) {
    for (std::size_t r = 0; r < n; ++r) {
      std::copy(model.class_base_scores.begin(), model.class_base_scores.end(),
                margins.begin() + static_cast<std::ptrdiff_t>(r * kk));
    }
  }
  add_tree_values(model, binned, n, kk, margins);
  return margins;
}

RefineLoss refine_loss(const VarnoltModel& model) {
  if (model.task == "binary") return Loss::kLogistic;
  if (model.task == "poisson") return Loss::kPoisson;
  // Squared error on the raw margins against 0/1 labels would pull a ranking's margins to the
  // labels and undo the pairs the loop fitted.
  if (model.task == "rank") return Loss::kPairwise;
  return Loss::kSquared;
}

double refine_scale_factor(RefineLoss loss, std::span<const double> margins,
                           std::span<const double> y, std::span<const double> u,
                           std::span<const uint8_t> used, double step,
                           std::span<const double> weights) {
  const std::size_t n = u.size();
  VARNOLT_CHECK(margins.size() >= n && y.size() >= n && used.size() >= n &&
                    (weights.empty() || weights.size() >= n),
                "refine_scale_factor: inputs shorter than u");
  if (loss != Loss::kPairwise) {
    return scale_factor(LineSearch{loss, margins, y, u, used, n, nullptr, nullptr, weights}, step);
  }
  const RankPairs pairs(y.first(n));
  PairScratch scratch{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  return scale_factor(LineSearch{loss, margins, y, u, used, n, &pairs, &scratch, weights}, step);
}

double loop_refit_scale_factor(RefineLoss loss, std::span<const double> margins,
                               std::span<const double> y, std::span<const double> u,
                               std::span<const uint8_t> used, double step,
                               std::span<const double> weights) {
  return std::fmin(refine_scale_factor(loss, margins, y, u, used, step, weights),
                   kLoopRefitScaleCap);
}

double class_logit(const double* z, const double* p, std::size_t kk, std::size_t k) {
  double rest = 0.0;
  for (std::size_t c = 0; c < kk; ++c) {
    if (c != k) rest += p[c];
  }
  // A share that underflowed has lost its digits: the margins give them back.
  constexpr double kNormal = std::numeric_limits<double>::min();
  if (p[k] >= kNormal && rest >= kNormal) return std::log(p[k] / rest);
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < kk; ++c) {
    if (c != k) top = nan_max(top, z[c]);
  }
  double sum = 0.0;
  for (std::size_t c = 0; c < kk; ++c) {
    if (c != k) sum += std::exp(z[c] - top);
  }
  return z[k] - (std::log(sum) + top);
}

void refine_ensemble(VarnoltModel& model, const BinnedData& binned, std::span<const double> y,
                     uint64_t n_rows, uint64_t passes, std::optional<std::span<const double>> start,
                     std::optional<std::span<const double>> sample_weight, StopToken stop,
                     RefineMargins* margins_out) {
  const std::size_t n = static_cast<std::size_t>(n_rows);
  VARNOLT_CHECK(y.size() >= n, "refine_ensemble: fewer labels than rows");
  VARNOLT_CHECK(n <= binned.n_rows, "refine_ensemble: more rows than the binned matrix holds");
  VARNOLT_CHECK(!start || start->size() >= n, "refine_ensemble: fewer start margins than rows");
  const std::size_t n_trees = model.trees.size();
  const double s = model.learning_rate * model.multiclass_tree_lr_scale;
  const Loss loss = refine_loss(model);
  std::size_t max_nodes = 0;
  for (std::size_t i = 0; i < n_trees; ++i) {
    const DecisionTree& tree = model.trees[i];
    VARNOLT_CHECK(n == 0 || !tree.split_features.empty(), "refine_ensemble: a tree without nodes");
    VARNOLT_CHECK(!tree_has_margin_nodes(tree), "refine_ensemble: a tree with margin nodes");
    if (!tree.split_features.empty()) check_tree_shape(tree);
    max_nodes = std::max(max_nodes, tree.split_features.size());
    if (i < model.tree_in_sample.size()) {
      VARNOLT_CHECK(model.tree_in_sample[i].size() * 64 >= n,
                    "refine_ensemble: in-sample set of tree " + std::to_string(i) +
                        " does not cover every row");
    }
  }

  // 1. Set-up: leaf ids, term plan, margins, mask and stream.
  LeafIdCache cache;
  cache.build(model, binned, n, max_nodes);
  const LeafTermPlan plan = plan_leaf_terms(model, binned, n);
  LeafTermScratch scratch;
  prepare_leaf_term_scratch(plan, max_nodes, scratch);

  std::vector<double> margins = refine_start_margins(model, binned, n, start);
  // The loop weighs each row's derivatives by its sample weight: the refits fit that same
  // objective, and a row of weight 0 takes no part, as if it were not there.
  const std::vector<double> weights = row_weights(sample_weight, n);
  const bool weighted = !weights.empty();
  if (margins_out != nullptr) margins_out->start = margins;
  std::vector<uint32_t> ids(n);
  const bool mask_active = n >= 101 && passes >= 2;
  std::vector<uint8_t> mask(n, 1);
  Rng rng(model.seed + 999);

  std::vector<double> g(n), h(n), u(n), new_values(max_nodes);
  // "poisson": each plain leaf's sums at the margins without its tree, for the step bound.
  std::vector<double> leaf_g(loss == Loss::kPoisson ? max_nodes : 0);
  std::vector<double> leaf_h(loss == Loss::kPoisson ? max_nodes : 0);
  std::vector<uint8_t> used(n);
  // The pairwise loss pairs rows by their labels alone: the pairs hold for the whole call.
  const bool pairwise = loss == Loss::kPairwise;
  const std::span<const double> labels = y.first(n);
  std::optional<RankPairs> pairs;
  PairScratch pair_scratch;
  if (pairwise) {
    pairs.emplace(labels);
    for (std::vector<double>* v : {&pair_scratch.trial, &pair_scratch.g, &pair_scratch.h}) {
      v->resize(n);
    }
  }
  std::vector<uint32_t> offsets(max_nodes + 1), next(max_nodes), placed(n);
  // Under monotone constraints: each row's margin without the tree being refitted.
  std::vector<double> without(any_monotone(model.monotone_constraints) ? n : 0);

  // The empirical-Bayes factor of each tree, from the trees before it as they stand.
  LeafEbSums eb_sums;

  // 2. Passes.
  for (uint64_t pass = 0; pass < passes; ++pass) {
    stop.throw_if_requested();
    eb_sums = LeafEbSums{};
    if (mask_active) {
      for (std::size_t r = 0; r < n; ++r) mask[r] = rng.gen_float() < 0.8 ? 1 : 0;
    }
    for (std::size_t i = 0; i < n_trees; ++i) {
      DecisionTree& tree = model.trees[i];
      const std::size_t n_nodes = tree.split_features.size();
      const double step = s * tree_weight(model, i);
      cache.fetch(tree, binned, i, ids);
      const std::vector<uint64_t>* sample =
          i < model.tree_in_sample.size() ? &model.tree_in_sample[i] : nullptr;

      // Removal of the refitted part (terms the plan does not refit, and lookup leaves, stay in
      // the margins), the derivatives at the margins without the tree, and the rows that take
      // part.
      for_rows(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          const uint32_t t = ids[r];
          if (!without.empty()) without[r] = margins[r] - step * leaf_value(tree, binned, r);
          if (!has_lookup_table(tree, t)) {
            margins[r] -= step * (tree.values[t] + stored_term_output(plan, tree, t, r));
          }
          if (!pairwise) row_derivatives(loss, margins[r], y[r], g[r], h[r]);
          used[r] = (mask[r] != 0 && !(sample && in_sample(*sample, r))) ? 1 : 0;
        }
      });
      // A row's pair reads its partner's margin: every row has left the tree first.
      if (pairwise) rank_gradients(*pairs, labels, margins, g, h);
      if (weighted) {
        for_rows(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            g[r] *= weights[r];
            h[r] *= weights[r];
          }
        });
      }

      // Rows of each node in ascending order: a counting pass, offsets, then placement. A row of
      // weight 0 belongs to no leaf: a leaf's row count decides how its terms are fitted.
      const auto counted = [&](std::size_t r) { return !weighted || weights[r] > 0.0; };
      std::fill_n(offsets.begin(), n_nodes + 1, 0u);
      for (std::size_t r = 0; r < n; ++r) {
        if (counted(r)) ++offsets[ids[r] + 1];
      }
      for (std::size_t t = 0; t < n_nodes; ++t) offsets[t + 1] += offsets[t];
      std::copy_n(offsets.begin(), n_nodes, next.begin());
      for (std::size_t r = 0; r < n; ++r) {
        if (counted(r)) placed[next[ids[r]]++] = static_cast<uint32_t>(r);
      }

      if (loss == Loss::kPoisson) {
        std::fill_n(leaf_g.begin(), n_nodes, 0.0);
        std::fill_n(leaf_h.begin(), n_nodes, 0.0);
      }
      for (std::size_t t = 0; t < n_nodes; ++t) {
        if (tree.split_features[t] != kLeafFeature) continue;
        clear_leaf_terms(plan, scratch, t);
        const std::span<const uint32_t> rows(placed.data() + offsets[t], offsets[t + 1] - offsets[t]);
        if (has_lookup_table(tree, t)) continue;  // its rows' output stays in the margins
        if (rows.empty()) {
          new_values[t] = 0.0;
          continue;
        }
        std::size_t n_ramp = 0;
        if (plan.any() && leaf_regressors(plan, tree, t, scratch, n_ramp) > 0) {
          new_values[t] = fit_leaf_terms(plan, t, n_ramp, rows, g, h, used, scratch);
          continue;
        }
        double gs = 0.0, hs = 0.0;
        for (const uint32_t r : rows) {
          if (!used[r]) continue;
          gs += g[r];
          hs += h[r];
        }
        new_values[t] = plain_leaf_value(gs, hs, model.lambda_reg, model.l1_reg);
        if (loss == Loss::kPoisson) {
          const double thresholded = model.l1_reg > 0.0 ? gs + model.l1_reg : gs;
          new_values[t] = poisson_leaf_optimum(thresholded, hs, model.lambda_reg, new_values[t]);
          leaf_g[t] = gs;
          leaf_h[t] = hs;
        }
      }

      // The order hold meets the new values before the line search, which then scales what the
      // tree will store: a search over values the hold moves afterwards may pick a step the held
      // tree does worse with than the tree it replaces, and the refits run away tree by tree.
      // A split node keeps the last fit's value (a soft walk stopping there answers with it),
      // which the hold reads as an output of its subtree: it goes within its children's new
      // values, so it widens no range, and scales with them. Held values scaled by a > 0 stay
      // in order.
      const bool ordered =
          !without.empty() && monotone_order_reaches(tree, model.monotone_constraints);
      if (ordered) {
        for (std::size_t t = n_nodes; t-- > 0;) {
          if (tree.split_features[t] != kLeafFeature) {
            const double vl = tree.values[tree.left_children[t]];
            const double vr = tree.values[tree.right_children[t]];
            tree.values[t] = std::clamp(tree.values[t], std::min(vl, vr), std::max(vl, vr));
          } else if (!has_lookup_table(tree, t)) {
            tree.values[t] = new_values[t];
            write_leaf_terms(plan, scratch, tree, t, 1.0);
          }
        }
        const bool held = hold_monotone_order(tree, binned, model.monotone_constraints);
        for (std::size_t t = 0; t < n_nodes; ++t) {
          const bool leaf = tree.split_features[t] == kLeafFeature;
          if (leaf && (!held || has_lookup_table(tree, t))) continue;
          new_values[t] = tree.values[t];
          if (leaf) read_leaf_terms(plan, tree, scratch, t);
        }
      }
      for_rows(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          const uint32_t t = ids[r];
          u[r] = has_lookup_table(tree, t) ? 0.0
                                      : new_values[t] + leaf_term_output(plan, tree, scratch, t, r);
        }
      });
      double a = scale_factor(LineSearch{loss, margins, y, u, used, n, pairs ? &*pairs : nullptr,
                                         &pair_scratch, weights},
                              step);
      // The loop stored every tree from `leaf_eb_min_trees` on scaled by the empirical-Bayes
      // factor of the trees before it, often a tenth or less where leaf values are small. A
      // refit that dropped the factor would put each such tree back at full size (and up to
      // twice that through the line search): the whole shrinkage the fit asked for, undone in
      // one pass over the training rows. The refitted tree takes its factor as the loop's did.
      if (model.leaf_eb && i >= model.leaf_eb_min_trees) {
        a *= leaf_eb_factor(eb_sums, model.leaf_eb_scale, value_unit(binned));
      }
      // A leaf's optimum times a step above 1 (a learning rate above 1/2 and a search factor up
      // to 2) carries its rows past that optimum: the leaf lands on it instead, as in the loop.
      if (loss == Loss::kPoisson) {
        bool bounded = false;
        for (std::size_t t = 0; t < n_nodes; ++t) {
          if (tree.split_features[t] != kLeafFeature || has_lookup_table(tree, t)) continue;
          const double v = poisson_step_bound(leaf_g[t], leaf_h[t], model.lambda_reg, step * a,
                                              new_values[t]);
          bounded = bounded || v != new_values[t];
          new_values[t] = v;
        }
        if (bounded) {
          for_rows(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) {
              const uint32_t t = ids[r];
              if (!has_lookup_table(tree, t)) {
                u[r] = new_values[t] + leaf_term_output(plan, tree, scratch, t, r);
              }
            }
          });
        }
      }
      for (std::size_t t = 0; t < n_nodes; ++t) {
        if (tree.split_features[t] != kLeafFeature) {
          if (ordered) tree.values[t] = a * new_values[t];
          continue;
        }
        // A lookup leaf's terms are written as 0 (they never count at prediction); its value and
        // table stay.
        if (!has_lookup_table(tree, t)) tree.values[t] = a * new_values[t];
        write_leaf_terms(plan, scratch, tree, t, a);
      }
      const double add = step * a;
      for_rows(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) margins[r] += add * u[r];
      });
      // Under constraints each row's margin moves by what its output changed, as stored: the
      // holds may move values, terms the plan does not refit and lookup cells, which the updates
      // above never see (a correction by the whole output would count the kept terms twice).
      if (ordered) {
        hold_monotone_order(tree, binned, model.monotone_constraints);
        for_rows(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            margins[r] = without[r] + step * leaf_value(tree, binned, r);
          }
        });
      }
      // The pairwise loss cannot see a shift common to all margins, and the objective's own
      // derivatives do not sum to zero over the pairs, so each refit would carry the margins' level
      // along as further rounds do. The refitted tree is centred as the loop centres every ranking
      // tree (its outputs over the training rows, lookup tables included, average 0): the shift
      // moves nothing the loss judges.
      if (pairwise) {
        const double level = step * center_rank_tree(model.task, tree, binned, n);
        if (level != 0.0) {
          for_rows(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) margins[r] += level;
          });
        }
      }
      if (model.leaf_eb) add_leaf_eb_values(eb_sums, tree);
    }
  }
  if (margins_out != nullptr) margins_out->end = std::move(margins);
}

}  // namespace varnolt
