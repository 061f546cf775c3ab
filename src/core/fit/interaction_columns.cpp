// interaction_columns.cpp: the pilot run, the pair scores it yields, the correlation screen of
// numeric pairs and the appended interaction columns.
#include "fit/interaction_columns.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "boost/gain_unit.hpp"
#include "data/derived_columns.hpp"
#include "grow/depthwise.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"
#include "split/split_gain.hpp"
#include "tree/margins.hpp"
#include "leaf/monotone_order.hpp"

namespace varnolt {
namespace {

// Each pilot tree's contribution to the margins is scaled by this factor in
// add_tree_to_predictions before the next tree's gradients are computed.
constexpr double kPilotLearningRate = 0.3;
// correlation_pairs returns nothing above 128 numeric columns (up to 8128 pairs, each a full pass
// over the rows) or below 64 rows.
constexpr uint64_t kMaxScreenedColumns = 128;
constexpr uint64_t kMinScreenedRows = 64;
constexpr uint64_t kMaxCategoricalPairs = 8;

// A feature index past the end of the mask counts as numeric.
bool categorical_at(const std::vector<bool>& mask, uint64_t f) {
  return f < mask.size() && mask[f];
}

// The pilot's own gradients: no sample weights, no class weights, Huber only for "regression".
void pilot_gradients(const VarnoltModel& model, std::span<const double> y,
                     std::span<const double> margins, std::vector<double>& grad,
                     std::vector<double>& hess) {
  // The task string picks one loss per call; any task other than "binary" and "poisson", and
  // "regression" without a positive huber_delta, falls back to squared error.
  const bool binary = model.task == "binary";
  const bool poisson = model.task == "poisson";
  const bool huber = model.task == "regression" && model.huber_delta > 0.0;
  const double delta = model.huber_delta;
  for (std::size_t r = 0; r < grad.size(); ++r) {
    const double f = margins[r];
    if (binary) {
      const double p = 1.0 / (1.0 + std::exp(-f));
      grad[r] = p - y[r];
      // The floor keeps the hessian positive when p saturates at 0 or 1.
      hess[r] = std::max(p * (1.0 - p), 1e-16);
    } else if (poisson) {
      // The cap keeps mu finite for very large margins.
      const double mu = std::min(std::exp(f), 1e15);
      grad[r] = mu - y[r];
      hess[r] = std::max(mu, 1e-16);
    } else if (huber) {
      const double res = f - y[r];
      if (std::fabs(res) <= delta) {
        grad[r] = res;
        hess[r] = 1.0;
      } else {
        grad[r] = res > 0.0 ? delta : -delta;
        // Outside delta the gradient is clipped and the hessian shrinks with the residual: delta
        // 1, residual 4 gives gradient 1, hessian 0.25.
        hess[r] = delta / std::fabs(res);
      }
    } else {
      grad[r] = f - y[r];
      hess[r] = 1.0;
    }
  }
}

// Every row starts from the same margin, taken from the mean of y; for "binary" it is the log-odds
// of the clamped mean, so mean 0.2 gives log(0.25), about -1.386.
double pilot_start_margin(const VarnoltModel& model, std::span<const double> y, uint64_t n_rows) {
  double sum = 0.0;
  for (double v : y) sum += v;
  const double m = sum / static_cast<double>(n_rows);
  if (model.task == "binary") {
    const double q = std::min(std::max(m, 1e-6), 0.999999);
    return std::log(q / (1.0 - q));
  }
  if (model.task == "poisson") return std::log(std::max(m, 1e-6));
  return m;
}

// Pearson correlation of u and v over rows of one parity where every value `finite` asks for is
// finite; 0 with fewer than 8 rows or a vanishing variance.
struct CorrSums {
  double su = 0.0, sv = 0.0, suu = 0.0, svv = 0.0, suv = 0.0;
  uint64_t k = 0;
  void add(double u, double v) {
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    ++k;
  }
  double corr() const {
    if (k < 8) return 0.0;
    const double n = static_cast<double>(k);
    // Variances come from the running sums; a small negative value from rounding is clamped to 0.
    const double var_u = std::max(suu - su * su / n, 0.0);
    const double var_v = std::max(svv - sv * sv / n, 0.0);
    // A spread below 1e-24 of the column's own square sum (its units) counts as none.
    if (var_u <= 1e-24 * suu || var_v <= 1e-24 * svv) return 0.0;
    // Covariance over the square root of both variances; the 1/n factors cancel, so the sums are
    // used directly.
    return (suv - su * sv / n) / (std::sqrt(var_v) * std::sqrt(var_u));
  }
};

// Even-row and odd-row correlations of a column (given per row by `value`) with y.
template <class Value>
std::pair<double, double> parity_corr(std::span<const double> y, uint64_t n_rows, Value value) {
  CorrSums half[2];
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double u = value(r);
    if (!std::isfinite(u) || !std::isfinite(y[r])) continue;
    // Row r feeds the even half or the odd half, so a pair must hold up on two disjoint row sets.
    half[r & 1].add(u, y[r]);
  }
  return {half[0].corr(), half[1].corr()};
}

std::vector<uint64_t> columns_where(uint64_t n_features, const std::vector<bool>& cat,
                                    bool categorical) {
  std::vector<uint64_t> out;
  for (uint64_t f = 0; f < n_features; ++f) {
    if (categorical_at(cat, f) == categorical) out.push_back(f);
  }
  return out;
}

}  // namespace

// Ties on score fall back to column indices, so equal scores still come out in one fixed order.
void sort_pairs(std::vector<ScoredPair>& pairs) {
  stable_sort_by(pairs, [](const ScoredPair& p, const ScoredPair& q) {
    if (p.score != q.score) return p.score > q.score;
    if (p.a != q.a) return p.a < q.a;
    return p.b < q.b;
  });
}

std::vector<ScoredPair> pilot_pairs(std::span<const DecisionTree> trees, uint64_t n_features,
                                    std::span<const uint64_t> columns) {
  // split_counts counts every split node in every tree. edge_counts counts parent-child links
  // keyed by (smaller, larger) feature.
  std::map<uint64_t, uint64_t> split_counts;
  std::map<std::pair<uint64_t, uint64_t>, double> edge_counts;
  std::vector<uint32_t> stack;
  for (const DecisionTree& t : trees) {
    for (const uint32_t f : t.split_features) {
      if (f != kLeafFeature) ++split_counts[f];
    }
    if (t.split_features.empty()) continue;
    // Depth-first from the root with an explicit stack: a deep tree must not exhaust the
    // thread's stack.
    stack.assign(1, 0);
    while (!stack.empty()) {
      const uint32_t n = stack.back();
      stack.pop_back();
      VARNOLT_CHECK(n < t.split_features.size(), "pilot tree: child index past the tree");
      const uint32_t g = t.split_features[n];
      // Leaf and margin nodes are not expanded, so their children are never visited.
      if (g == kLeafFeature || g == kMarginFeature) continue;
      for (const uint32_t c : {t.left_children[n], t.right_children[n]}) {
        // Requiring c > n means each link moves forward in the node array, so the walk ends even
        // on a malformed tree.
        VARNOLT_CHECK(c < t.split_features.size() && c > n, "pilot tree: bad child link");
        const uint32_t f = t.split_features[c];
        // A link counts only when both features are raw columns below n_features and differ; a
        // split feature repeated along a path adds nothing.
        if (f < n_features && g < n_features && f != g) {
          edge_counts[{std::min(f, g), std::max(f, g)}] += 1.0;
        }
        stack.push_back(c);
      }
    }
  }
  // binary_search needs `columns` ascending. columns_where yields ascending indices, and erase_if
  // keeps their order.
  const auto in_list = [&](uint64_t f) {
    return std::binary_search(columns.begin(), columns.end(), f);
  };
  const auto count_of = [&](uint64_t f) {
    const auto it = split_counts.find(f);
    return it == split_counts.end() ? 0.0 : static_cast<double>(it->second);
  };
  std::vector<ScoredPair> out;
  for (const auto& [key, w] : edge_counts) {
    const auto [a, b] = key;
    if (!in_list(a) || !in_list(b)) continue;
    // A pair seen on 3 edges, whose columns split 4 and 9 times, scores 3 × sqrt(36) = 18.
    out.push_back({a, b, w * std::sqrt(count_of(a) * count_of(b))});
  }
  sort_pairs(out);
  return out;
}

std::vector<ScoredPair> correlation_pairs(std::span<const double> x, std::span<const double> y,
                                          uint64_t n_rows, uint64_t n_features,
                                          std::span<const uint64_t> numeric, uint64_t cap) {
  std::vector<ScoredPair> out;
  if (numeric.size() < 2 || numeric.size() > kMaxScreenedColumns || n_rows < kMinScreenedRows ||
      x.size() / std::max<uint64_t>(n_features, 1) < n_rows || y.size() < n_rows) {
    return out;
  }
  const auto cell = [&](uint64_t r, uint64_t c) { return x[r * n_features + c]; };
  // Each single column's even and odd correlations are computed once and reused for every pair
  // containing it.
  std::vector<std::pair<double, double>> single(numeric.size());
  for (std::size_t i = 0; i < numeric.size(); ++i) {
    single[i] = parity_corr(y, n_rows, [&](uint64_t r) { return cell(r, numeric[i]); });
  }
  for (std::size_t i = 0; i < numeric.size(); ++i) {
    for (std::size_t j = i + 1; j < numeric.size(); ++j) {
      // A non-finite product (or input) leaves the row out; a NaN product of finite inputs
      // cannot occur, an overflowing one is infinite.
      const auto [e, o] = parity_corr(y, n_rows, [&](uint64_t r) {
        const double u = cell(r, numeric[i]);
        const double v = cell(r, numeric[j]);
        if (!std::isfinite(u) || !std::isfinite(v)) return std::nan("");
        return u * v;
      });
      // g is the product's lead over the better single column, taken on the weaker half. With e
      // 0.5, o 0.4, best singles 0.3 even and 0.35 odd, g = min(0.2, 0.05) = 0.05 and score = 0.45
      // × 0.05 = 0.0225.
      const double g = std::min(
          std::fabs(e) - std::max(std::fabs(single[i].first), std::fabs(single[j].first)),
          std::fabs(o) - std::max(std::fabs(single[i].second), std::fabs(single[j].second)));
      const double score = (std::fabs(e) + std::fabs(o)) * 0.5 * g;
      // Both halves must agree in sign and the lead must exceed 0.025; the example above passes.
      if (e * o > 0.0 && g > 0.025 && std::isfinite(score) && score > 0.0) {
        out.push_back({numeric[i], numeric[j], score});
      }
    }
  }
  sort_pairs(out);
  // The cap is applied after sorting, so the highest-scoring pairs are kept.
  if (out.size() > cap) out.resize(cap);
  return out;
}

std::vector<ScoredPair> select_numeric_pairs(std::span<const ScoredPair> correlation,
                                             std::span<const ScoredPair> pilot, uint64_t cap) {
  // cap 10 gives 5 correlation pairs first, then pilot pairs fill up to 10.
  const uint64_t h = cap < 2 ? 1 : cap / 2;
  std::vector<ScoredPair> chosen(correlation.begin(),
                                 correlation.begin() + std::min<uint64_t>(h, correlation.size()));
  for (const ScoredPair& p : pilot) {
    if (chosen.size() >= cap) break;
    // Both lists order a pair as a < b, so comparing a and b is enough to find duplicates.
    const bool taken = std::any_of(chosen.begin(), chosen.end(), [&](const ScoredPair& q) {
      return q.a == p.a && q.b == p.b;
    });
    if (!taken) chosen.push_back(p);
  }
  return chosen;
}

std::vector<DecisionTree> grow_pilot_trees(const VarnoltModel& model, BinnedData& binned,
                                           std::span<const double> y, uint64_t n_rows,
                                           uint64_t n_rounds) {
  // With 3000 rows and 100 rounds, 15 trees are grown; with 10000 rows, 6.
  const uint64_t n_trees = std::min<uint64_t>(n_rounds, n_rows < 5000 ? 15 : 6);
  std::vector<DecisionTree> trees;
  if (n_trees == 0) return trees;
  const std::size_t depth = static_cast<std::size_t>(std::min<uint64_t>(model.max_depth, 6));
  std::vector<double> margins(n_rows, pilot_start_margin(model, y.first(n_rows), n_rows));
  std::vector<double> grad(n_rows), hess(n_rows);
  std::vector<uint32_t> rows(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<bool> every_feature(binned.n_features, true);
  for (uint64_t t = 0; t < n_trees; ++t) {
    pilot_gradients(model, y, margins, grad, hess);
    // When gain_unit_read holds, the gain unit is reset from the current gradients, so each tree
    // uses its own gradient units.
    if (gain_unit_read(model, binned)) binned.gain_unit = loss_dispersion(grad, hess);
    const DepthwiseSettings settings = plain_depthwise_settings(
        model.lambda_reg, model.gamma, depth, model.min_child_weight, model.seed + t);
    DecisionTree& tree = trees.emplace_back();
    grow_tree_depthwise(tree, binned, grad, hess, rows, every_feature, settings);
    // The margins are updated after each tree, so the next tree fits the gradients that remain.
    add_tree_to_predictions(tree, binned, margins, kPilotLearningRate);
  }
  return trees;
}

void add_interaction_columns(VarnoltModel& model, BinnedData& binned, std::span<const double> x,
                             std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                             uint64_t n_rounds, std::size_t bins) {
  // A product is not monotone in its inputs: a constrained column enters no interaction.
  std::vector<uint64_t> numeric = columns_where(n_features, model.cat_features, false);
  std::erase_if(numeric,
                [&](uint64_t f) { return monotone_sign(model.monotone_constraints, f) != 0; });
  const std::vector<uint64_t> categorical = columns_where(n_features, model.cat_features, true);
  const bool want_numeric = model.auto_interactions && numeric.size() >= 2;
  // Categorical pairs are only sought for tasks other than "poisson" and "regression".
  const bool want_categorical = model.auto_cat_interactions && categorical.size() >= 2 &&
                                model.task != "poisson" && model.task != "regression";
  if (!want_numeric && !want_categorical) return;
  // The pilot trees and the appended column indices both assume that binned holds only the raw
  // columns at this point.
  VARNOLT_CHECK(binned.n_features == n_features, "interaction stage: bins hold derived columns");
  // A cap of 0 selects the default of 10 pairs.
  const uint64_t cap = model.max_interaction_features == 0 ? 10 : model.max_interaction_features;

  // The pilot trees are grown once and feed both the numeric and the categorical selection.
  const std::vector<DecisionTree> trees = grow_pilot_trees(model, binned, y, n_rows, n_rounds);

  if (want_numeric) {
    const std::vector<ScoredPair> chosen =
        select_numeric_pairs(correlation_pairs(x, y, n_rows, n_features, numeric, cap),
                             pilot_pairs(trees, n_features, numeric), cap);
    if (!chosen.empty()) {
      std::vector<std::vector<double>> columns;
      for (const ScoredPair& p : chosen) {
        std::vector<double>& col = columns.emplace_back(n_rows);
        for (uint64_t r = 0; r < n_rows; ++r) {
          const double u = x[r * n_features + p.a];
          const double v = x[r * n_features + p.b];
          col[r] = numeric_interaction_product(u, v);
        }
        model.numeric_interaction_pairs.emplace_back(p.a, p.b);
      }
      // Product columns are appended before any pair-code column, so the edges from `first` onward
      // belong to them alone.
      const uint64_t first = binned.n_features;
      append_quantile_columns(binned, columns, bins);
      model.numeric_interaction_edges.assign(binned.bin_edges.begin() + first,
                                             binned.bin_edges.end());
    }
  }

  if (want_categorical) {
    std::vector<ScoredPair> chosen = pilot_pairs(trees, n_features, categorical);
    // At most min(cap, 8) categorical pairs are kept, taken in score order.
    if (chosen.size() > std::min(cap, kMaxCategoricalPairs)) {
      chosen.resize(std::min(cap, kMaxCategoricalPairs));
    }
    // col is overwritten for every row of each pair before it is appended.
    std::vector<double> col(n_rows);
    for (const ScoredPair& p : chosen) {
      for (uint64_t r = 0; r < n_rows; ++r) {
        col[r] = categorical_interaction_code(x[r * n_features + p.a], x[r * n_features + p.b]);
      }
      append_level_column(binned, col);
      model.categorical_interaction_pairs.emplace_back(p.a, p.b);
      // The column just appended is the last one, so its edges are the final entry of bin_edges.
      model.categorical_interaction_edges.push_back(binned.bin_edges.back());
    }
  }
}

}  // namespace varnolt
