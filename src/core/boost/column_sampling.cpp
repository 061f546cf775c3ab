// column_sampling.cpp: per-tree feature masks, the usage record and the trees per round.
#include "boost/column_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/numeric.hpp"
#include "platform/sort.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Worked example: fraction 0.3 of m = 10 gives 3, while 0.01 of 10 gives 0 and is raised to 1, so
// every tree keeps at least one feature whenever m > 0.
uint64_t kept_feature_count(double fraction, uint64_t m) {
  uint64_t k = saturating_cast<uint64_t>(fraction * static_cast<double>(m));
  if (k == 0) k = 1;
  if (k > m) k = m;
  return k;
}

namespace {

// Trees of a round: with `revisits`, a cyclic round's revisit trees too (its first pass without).
uint64_t round_tree_count(const VarnoltModel& model, uint64_t n_features, bool revisits) {
  // A zero `n_trees_per_round` counts as one tree per round.
  const uint64_t per_round = model.n_trees_per_round > 0 ? model.n_trees_per_round : 1;
  if (!model.cyclic_features) return per_round;
  const uint64_t cap = model.cyclic_max_features_per_round;
  // A cap of 0, or one above the feature count, means every feature gets a tree; e.g. cap 5, 12
  // features, revisits on, cyclic_revisit_trees 20 gives 5 + 16 = 21 trees.
  uint64_t base = cap != 0 && cap <= n_features ? cap : n_features;
  if (base == 0) base = 1;
  if (revisits && model.adaptive_cyclic_order && model.cyclic_feature_reuse) {
    const uint64_t revisit =
        model.cyclic_revisit_trees != 0 ? model.cyclic_revisit_trees : per_round;
    return base + (revisit < 16 ? revisit : 16);
  }
  return base;
}

}  // namespace

uint64_t trees_per_round(const VarnoltModel& model, uint64_t n_features) {
  return round_tree_count(model, n_features, true);
}

uint64_t least_round_trees(const VarnoltModel& model, uint64_t n_features) {
  // "multiclass" ignores the cyclic settings and counts only its trees per round, at least 1.
  if (model.task == "multiclass") return std::max<uint64_t>(model.n_trees_per_round, 1);
  if (model.ncl_lambda > 0.0) return 1;
  return round_tree_count(model, n_features, false);
}

uint64_t least_fit_trees(const VarnoltModel& model, uint64_t n_rounds, uint64_t n_features,
                         uint64_t n_classes, bool early_stopping) {
  // Under early stopping a fit may end after its patience, so the smaller of the rounds and the
  // patience is the guaranteed count.
  const uint64_t rounds = early_stopping ? std::min(n_rounds, model.early_stopping_rounds)
                                         : n_rounds;
  const uint64_t classes = model.task == "multiclass" ? std::max<uint64_t>(n_classes, 1) : 1;
  return saturating_mul(saturating_mul(rounds, least_round_trees(model, n_features)), classes);
}

const char* memory_count_option(const VarnoltModel& model) {
  return model.n_trees_per_round > 1 ? "n_trees_per_round" : "n_rounds";
}

uint64_t memory_count_value(const VarnoltModel& model, uint64_t n_rounds) {
  return model.n_trees_per_round > 1 ? model.n_trees_per_round : n_rounds;
}

FeatureMask draw_weighted_features(const VarnoltModel& model, Rng& rng, uint64_t n_features) {
  const double c = model.colsample_bytree;
  const double penalty = model.diversity_penalty;
  const std::size_t n = static_cast<std::size_t>(n_features);
  // Written as !(penalty > 0) so a NaN penalty also takes this path; no random number is drawn,
  // which leaves the generator's stream untouched.
  if (c >= 1.0 && !(penalty > 0.0)) return FeatureMask(n, true);
  // With c >= 1 but a penalty, every feature is kept, yet the weighted path below still draws one
  // float per feature.
  const uint64_t k = c >= 1.0 ? n_features : kept_feature_count(c, n_features);
  FeatureMask mask(n, false);
  const std::vector<double>& usage = model.feature_usage_ema;
  // A usage record of another length (e.g. empty before the first rebuild) falls back to the
  // uniform shuffle below.
  if (penalty > 0.0 && usage.size() == n) {
    double top = 0.0;
    for (double u : usage) top = nan_max(top, u);
    // The 1e-9 floor keeps an all-zero record from dividing by zero; e.g. usage {2, 1, 0} with
    // penalty 1 lowers the keys by 1, 0.5 and 0.
    const double norm = nan_max(top, 1e-9);
    struct Keyed {
      double key;
      uint32_t feature;
    };
    std::vector<Keyed> keyed(n);
    for (std::size_t j = 0; j < n; ++j) {
      const double u = rng.gen_float();
      // -log(-log u) turns a uniform u into Gumbel noise, and u is floored at 1e-15 so log(0)
      // cannot occur; taking the k largest noisy keys draws without replacement with weights
      // exp(-penalty * usage / norm).
      keyed[j] = {-std::log(-std::log(nan_max(u, 1e-15))) - (usage[j] / norm) * penalty,
                  static_cast<uint32_t>(j)};
    }
    // Largest key first, ties in ascending feature order (stable). A NaN key (a NaN usage entry)
    // sorts after every number, so such a feature is taken last.
    stable_sort_by(keyed, [](const Keyed& a, const Keyed& b) {
      if (std::isnan(a.key)) return false;
      if (std::isnan(b.key)) return true;
      return a.key > b.key;
    });
    // k never exceeds n, as kept_feature_count lowers it to m.
    for (uint64_t i = 0; i < k; ++i) mask[keyed[i].feature] = true;
    return mask;
  }
  std::vector<uint32_t> features(n);
  std::iota(features.begin(), features.end(), uint32_t{0});
  if (n > 1) shuffle(rng, features);
  for (uint64_t i = 0; i < k; ++i) mask[features[i]] = true;
  return mask;
}

FeatureMask sample_tree_columns(const VarnoltModel& model, Rng& rng, uint64_t n_features,
                                uint64_t round, uint64_t tree) {
  const std::vector<uint32_t>& groups = model.feature_view_groups;
  // The view path needs exactly one group per feature; otherwise the plain draw is used.
  if (n_features == 0 || groups.size() != n_features) {
    return draw_weighted_features(model, rng, n_features);
  }
  uint32_t n_views = 0;
  for (uint32_t g : groups) n_views = g > n_views ? g : n_views;
  // All groups 0 means there are no views.
  if (n_views == 0) return draw_weighted_features(model, rng, n_features);

  std::vector<uint32_t> shared;
  for (uint32_t f = 0; f < n_features; ++f) {
    if (groups[f] == 0) shared.push_back(f);
  }
  // Successive trees of successive rounds walk through the views 1, 2, ..., G and start again.
  const uint64_t per_round = model.n_trees_per_round > 0 ? model.n_trees_per_round : 1;
  // Example: n_trees_per_round 2, round 3, tree 1, G = 3 gives (6 + 1) mod 3 + 1 = view 2.
  const uint64_t view = (per_round * round + tree) % n_views + 1;
  std::vector<uint32_t> in_view;
  for (uint32_t f = 0; f < n_features; ++f) {
    if (groups[f] == view) in_view.push_back(f);
  }
  if (in_view.empty() || shared.empty()) return draw_weighted_features(model, rng, n_features);

  std::vector<uint32_t> candidates = shared;
  candidates.insert(candidates.end(), in_view.begin(), in_view.end());
  FeatureMask mask(static_cast<std::size_t>(n_features), false);
  if (model.colsample_bytree >= 1.0) {
    for (uint32_t f : candidates) mask[f] = true;
    return mask;
  }
  // The fraction applies to the candidates (shared plus this view), not to all features.
  const uint64_t k = kept_feature_count(model.colsample_bytree, candidates.size());
  if (candidates.size() > 1) shuffle(rng, candidates);
  bool has_shared = false, has_view = false;
  for (uint64_t i = 0; i < k; ++i) {
    const uint32_t f = candidates[i];
    mask[f] = true;
    (groups[f] == 0 ? has_shared : has_view) = true;
  }
  // Every tree with views sees at least one shared feature and one of its view; the shared draw
  // comes first.
  if (!has_shared) mask[shared[rng.gen_range(0, shared.size())]] = true;
  // The guarantees below add features beyond k, so a mask can hold up to k + 2 features.
  if (!has_view) mask[in_view[rng.gen_range(0, in_view.size())]] = true;
  return mask;
}

void update_feature_usage_ema(VarnoltModel& model, uint64_t n_features) {
  if (!(model.diversity_penalty > 0.0)) return;
  const double d = model.diversity_decay;
  const std::size_t n = static_cast<std::size_t>(n_features);
  // The record is rebuilt from scratch on each call, not updated incrementally.
  model.feature_usage_ema.assign(n, 0.0);
  const uint64_t n_trees = model.trees.size();
  if (n == 0 || n_trees == 0) return;
  // The exponent is a 32-bit integer (wrapping for absurd tree counts).
  const int32_t exponent = static_cast<int32_t>(static_cast<uint32_t>(n_trees - 1));
  // The oldest tree's weight comes first and each later tree divides it by d; e.g. d = 0.5, three
  // trees: 0.125, 0.25, 0.5.
  double weight = (1.0 - d) * integer_power(d, exponent);
  // Marks which features the current tree already counted: last_tree[f] == t + 1.
  std::vector<uint64_t> last_tree(n, 0);
  for (uint64_t t = 0; t < n_trees; ++t) {
    for (uint32_t f : model.trees[t].split_features) {
      // Leaf markers and out-of-range features are skipped, and last_tree stamps t + 1 so each
      // feature counts once per tree without clearing the array.
      if (f == kLeafFeature || f >= n || last_tree[f] == t + 1) continue;
      last_tree[f] = t + 1;
      model.feature_usage_ema[f] += weight;
    }
    if (d > 1e-9) weight /= d;
  }
}

}  // namespace varnolt
