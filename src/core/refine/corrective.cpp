// corrective.cpp: block contributions, the two weight fits, the fold audit and the evaluation test
// of the corrective block refit.
#include "refine/corrective.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "boost/row_sampling.hpp"
#include "boost/row_weights.hpp"
#include "data/derived_columns.hpp"
#include "leaf/dense_solver.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Mixes the clamped weight with 1: blend 0 gives 1 and blend 1 gives the weight itself, so w = 3
// with blend 0.5 gives 1 + (3 - 1) x 0.5 = 2.
double blended(double w, double blend) { return 1.0 + (clamp_nan_pass(w, -5.0, 5.0) - 1.0) * blend; }

// keep_sign: under monotone constraints a block may shrink to nothing but never turn over, which
// would reverse the order its trees keep.
std::vector<double> blend_all(const std::vector<double>& w, double blend, bool keep_sign) {
  std::vector<double> b(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    b[i] = blended(w[i], blend);
    // A blended weight drops below 0 only for w < 1 - 1/blend; with blend 1 and w = -0.3 the block
    // is set to 0.
    if (keep_sign && b[i] < 0.0) b[i] = 0.0;
  }
  return b;
}

// Contributions of every block to every row: each tree once per row, in tree order, the running
// margin feeding the trees that compare it. Rows are independent, so they run in parallel.
std::vector<double> block_contributions(const VarnoltModel& model, const BinnedData& binned,
                                        std::span<const double> widened, std::size_t n,
                                        std::size_t q, std::span<const double> starts,
                                        const std::vector<std::size_t>& block, std::size_t k) {
  // Row-major n x k, with row r's share from block j at r * k + j, so the parallel chunks never
  // write the same entry.
  std::vector<double> c(n * k, 0.0);
  std::vector<uint8_t> margin_nodes(model.trees.size());
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    margin_nodes[t] = tree_has_margin_nodes(model.trees[t]) ? 1 : 0;
  }
  const double lr = model.learning_rate;
  for_each_chunk(n, 256, [&](std::size_t b, std::size_t e, std::size_t) {
    for (std::size_t r = b; r < e; ++r) {
      const std::span<const double> row = widened.subspan(r * q, q);
      // Every tree enters at weight 1, so a row's k entries sum to its margin minus its start, and
      // margin-reading trees see the unrefitted running margin.
      double m = starts[r];
      for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const DecisionTree& tree = model.trees[t];
        const double v = margin_nodes[t] ? tree_value_raw_with_margin(tree, binned, row, m)
                                         : tree_value_raw(tree, binned, row);
        c[r * k + block[t]] += lr * v;
        m += lr * v;
      }
    }
  });
  return c;
}

}  // namespace

// Cuts the trees into k contiguous runs of near-equal length: 10 trees in 3 blocks give 0-2, 3-5
// and 6-9. With k at most n_trees every block gets a tree.
std::vector<std::size_t> tree_blocks(std::size_t n_trees, std::size_t k) {
  std::vector<std::size_t> block(n_trees, 0);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t start = i * n_trees / k;
    const std::size_t end = std::min(n_trees, std::max((i + 1) * n_trees / k, start + 1));
    for (std::size_t t = start; t < end; ++t) block[t] = i;
  }
  return block;
}

// Newton iterations on the weighted logistic loss of start + sum_j w_j c_j, starting with every
// weight at 1, with a ridge pulling the weights towards 1. Returns no weights when a contribution
// or step is non-finite, when no more than k rows are taken, or when the contributions are all but
// zero.
std::optional<std::vector<double>> fit_block_weights_binary(std::span<const double> c,
                                                            std::span<const double> starts,
                                                            std::span<const double> labels,
                                                            const RowSelection& rows,
                                                            std::size_t k, double lambda) {
  const std::size_t n = starts.size();
  std::size_t count = 0;
  double sq = 0.0, total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (!rows.takes(r)) continue;
    ++count;
    total += rows.weight(r);
    for (std::size_t j = 0; j < k; ++j) {
      const double v = c[r * k + j];
      if (!std::isfinite(v)) return std::nullopt;
      sq += rows.weight(r) * (v * v);
    }
  }
  if (count <= k) return std::nullopt;
  // tau, the weighted mean square of one block's contribution, scales the ridge to the
  // contributions; zero total weight makes it non-finite and refuses the fit.
  const double tau = sq / (total * static_cast<double>(k));
  if (!std::isfinite(tau) || tau <= 1e-18) return std::nullopt;
  const double v = nan_max(tau, 1e-12) * lambda;
  std::vector<double> w(k, 1.0), g(k), a(k * k);
  for (int it = 0; it < 12; ++it) {
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(a.begin(), a.end(), 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      if (!rows.takes(r)) continue;
      const double* cr = c.data() + r * k;
      double m = starts[r];
      for (std::size_t j = 0; j < k; ++j) m += w[j] * cr[j];
      // The probability is taken as 1 above margin 50 and evaluated at -50 below it, so exp cannot
      // overflow.
      const double p = m > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-nan_max(m, -50.0)));
      const double curv = rows.weight(r) * nan_max(p * (1.0 - p), 1e-8);
      for (std::size_t j = 0; j < k; ++j) {
        g[j] -= rows.weight(r) * ((p - labels[r]) * cr[j]);
        for (std::size_t l = 0; l <= j; ++l) a[j * k + l] += cr[j] * curv * cr[l];
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      g[j] -= (w[j] - 1.0) * v;
      a[j * k + j] += v;
      for (std::size_t l = j + 1; l < k; ++l) a[j * k + l] = a[l * k + j];
    }
    const std::vector<double> delta = solve_spd_checked(k, a, g);
    double largest = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      if (!std::isfinite(delta[j])) return std::nullopt;
      // Steps are held to [-1, 1] and weights to [-5, 5], so a Newton step of 3 moves the weight
      // by 1. The loop runs at most 12 iterations, fewer once no step reaches 1e-5.
      const double step = std::clamp(delta[j], -1.0, 1.0);
      w[j] = std::clamp(w[j] + step, -5.0, 5.0);
      largest = std::max(largest, std::abs(step));
    }
    if (largest < 1e-5) break;
  }
  return w;
}

// One ridge solve that fits the residuals by sum_j w_j c_j in weighted least squares; all weights
// at 1 reproduce the ensemble, while this ridge shrinks towards 0. Non-finite input, no more than
// k rows taken, all-but-zero contributions or a failed solve give no weights.
std::optional<std::vector<double>> fit_block_weights_regression(std::span<const double> c,
                                                                std::span<const double> residuals,
                                                                const RowSelection& rows,
                                                                std::size_t k, double lambda) {
  const std::size_t n = residuals.size();
  std::vector<double> rhs(k, 0.0), a(k * k, 0.0);
  std::size_t count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (!rows.takes(r)) continue;
    const double e = residuals[r];
    if (!std::isfinite(e)) return std::nullopt;
    const double* cr = c.data() + r * k;
    for (std::size_t j = 0; j < k; ++j) {
      if (!std::isfinite(cr[j])) return std::nullopt;
    }
    ++count;
    for (std::size_t j = 0; j < k; ++j) {
      const double wc = rows.weight(r) * cr[j];
      rhs[j] += e * wc;
      for (std::size_t l = 0; l <= j; ++l) a[j * k + l] += wc * cr[l];
    }
  }
  if (count <= k) return std::nullopt;
  double trace = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    trace += a[j * k + j];
    for (std::size_t l = j + 1; l < k; ++l) a[j * k + l] = a[l * k + j];
  }
  // The ridge is lambda times o, the mean diagonal entry, so it follows the contributions' scale;
  // the 1e-12 x o term remains when lambda is 0.
  const double o = trace / static_cast<double>(k);
  if (!std::isfinite(o) || o <= 1e-18) return std::nullopt;
  for (std::size_t j = 0; j < k; ++j) a[j * k + j] += lambda * o + 1e-12 * o;
  // A failed solve is no fit: zeros would pass for weights of 0.
  std::vector<double> factor, step, w;
  if (!solve_spd(k, a, rhs, factor, step, w)) return std::nullopt;
  w.resize(k);
  for (const double x : w) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  return w;
}

// Weighted logistic loss over the selected rows, with margins clamped to [-50, 50] and a label
// above 0.5 counted as positive; the flag is false when no row is taken or the sum is not finite.
std::pair<bool, double> block_logloss(std::span<const double> c, std::span<const double> starts,
                                      std::span<const double> labels,
                                      std::span<const double> weights, const RowSelection& rows) {
  const std::size_t k = weights.size();
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    if (!rows.takes(r)) continue;
    ++count;
    double m = starts[r];
    for (std::size_t j = 0; j < k; ++j) m += weights[j] * c[r * k + j];
    m = clamp_nan_pass(m, -50.0, 50.0);
    sum += rows.weight(r) *
           (labels[r] > 0.5 ? std::log(1.0 + std::exp(-m)) : std::log(1.0 + std::exp(m)));
  }
  return {std::isfinite(sum) && count > 0, sum};
}

// Unweighted squared error over every row with no selection, used as the regression evaluation
// measure.
std::pair<bool, double> block_sse(std::span<const double> c, std::span<const double> starts,
                                  std::span<const double> labels,
                                  std::span<const double> weights) {
  const std::size_t k = weights.size();
  double sum = 0.0;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    double d = labels[r] - starts[r];
    for (std::size_t j = 0; j < k; ++j) d -= weights[j] * c[r * k + j];
    sum += d * d;
  }
  return {std::isfinite(sum), sum};
}

// Refits one multiplier per block of consecutive trees, for binary and regression only, and stores
// it per tree in dart_tree_weights. Any failed precondition, fit or test returns early with the
// model unchanged.
void refit_corrective_blocks(VarnoltModel& model, const BinnedData& binned,
                             std::span<const double> x, std::size_t n, std::size_t n_cols,
                             std::span<const double> y,
                             std::optional<std::span<const double>> start,
                             const CorrectiveEval* eval,
                             std::optional<std::span<const double>> sample_weight) {
  // 1. Preconditions, in order.
  if (!model.corrective_block_refit) return;
  const bool binary = model.task == "binary";
  if (!binary && model.task != "regression") return;
  if (y.size() != n || n < 1) return;
  if (!(std::abs(model.learning_rate) > 1e-15)) return;
  const std::size_t n_trees = model.trees.size();
  if (n_trees < model.corrective_min_trees) return;
  // The write-back replaces dart_tree_weights, so a model with a positive dart_rate is left alone.
  if (model.dart_rate > 0.0) return;
  const std::size_t d = std::min<std::size_t>(n_trees, model.corrective_blocks);
  const std::size_t k = std::max<std::size_t>(d, 1);
  // The fits need more rows than blocks: n = 5 allows at most 4 blocks.
  if (d > std::max<std::size_t>(n - 1, 1)) return;
  VARNOLT_CHECK(x.size() >= n * n_cols, "refit_corrective_blocks: raw rows shorter than n");
  // Trees route on the widened rows; a width other than the binned feature count stops the refit.
  const WidenedRows widened = append_derived_columns(model, x.first(n * n_cols), n, n_cols);
  if (widened.width != binned.n_features || widened.values.size() != n * widened.width) return;

  const bool keep_sign = trees_read_constrained(model.trees, model.monotone_constraints);

  // 2. Blocks, starts, residuals, contributions.
  const std::vector<std::size_t> block = tree_blocks(n_trees, k);
  std::vector<double> starts(n, model.base_score);
  if (start) {
    VARNOLT_CHECK(start->size() >= n, "refit_corrective_blocks: start scores shorter than n");
    std::copy_n(start->begin(), n, starts.begin());
  }
  std::vector<double> residuals(n);
  for (std::size_t r = 0; r < n; ++r) residuals[r] = y[r] - starts[r];
  const std::vector<double> c =
      block_contributions(model, binned, widened.values, n, widened.width, starts, block, k);

  // 3. Evaluation part: its margins start at `base_score`.
  std::vector<double> c_eval, s_eval;
  bool has_eval = false;
  // Evaluation rows join only when their raw width and label count match; otherwise the evaluation
  // test is skipped.
  if (eval != nullptr && eval->n_rows >= 1 && eval->y.size() == eval->n_rows &&
      eval->x.size() == eval->n_rows * n_cols) {
    const WidenedRows we = append_derived_columns(model, eval->x, eval->n_rows, n_cols);
    if (we.width == binned.n_features && we.values.size() == eval->n_rows * we.width) {
      s_eval.assign(eval->n_rows, model.base_score);
      c_eval = block_contributions(model, binned, we.values, eval->n_rows, we.width, s_eval,
                                   block, k);
      has_eval = true;
    }
  }

  const double lambda = model.corrective_lambda;
  const double blend = model.corrective_blend;
  const double rel = model.corrective_min_rel_improve;
  const std::vector<double> ones(k, 1.0);
  const std::vector<double> row_w = row_weights(sample_weight, n);
  // The rows the fits read: a row of weight 0 is not one of them.
  const std::size_t n_read =
      row_w.empty() ? n
                    : static_cast<std::size_t>(std::count_if(row_w.begin(), row_w.end(),
                                                             [](double w) { return w > 0.0; }));
  const auto fit = [&](const RowSelection& sel) {
    return binary ? fit_block_weights_binary(c, starts, y, sel, k, lambda)
                  : fit_block_weights_regression(c, residuals, sel, k, lambda);
  };

  // 4. Audit folds.
  const double a = std::min(nan_max(model.corrective_audit_fraction, 0.0), 0.5);
  // The audit fraction is held to [0, 0.5]; the audit runs only for a positive fraction, at least
  // 80 rows and more than k + 2 rows.
  if (a > 0.0 && n >= 80 && k + 2 < n) {
    // The fold count round(1/a) is held to 2..10: a = 0.2 gives 5, a = 0.5 gives 2, and a = 0.05
    // would give 20 but gets 10.
    const uint64_t n_folds = static_cast<uint64_t>(std::clamp(std::round(1.0 / a), 2.0, 10.0));
    const uint64_t c0 = binary ? 0xB10CC0A7E57B1A5Eull : 0xC0B10C0A7E575EEDull;
    std::vector<uint64_t> folds(n);
    std::vector<uint64_t> counts(n_folds, 0);
    for (std::size_t r = 0; r < n; ++r) {
      // A row's fold depends only on the seed, the task and its index, so it repeats across runs.
      folds[r] = splitmix64_mix((model.seed ^ c0) + 0x9E3779B97F4A7C15ull + r) % n_folds;
      ++counts[folds[r]];
    }
    const uint64_t largest = *std::max_element(counts.begin(), counts.end());
    const uint64_t smallest = *std::min_element(counts.begin(), counts.end());
    // When a fold has under 24 rows, or fewer than max(k + 2, 32) rows lie outside the largest
    // fold, the audit is skipped and the final fit proceeds unaudited.
    if (smallest >= 24 && n - largest >= std::max<uint64_t>(k + 2, 32)) {
      double base = 0.0, refit = 0.0;
      double h = 0.0;
      for (uint64_t f = 0; f < n_folds; ++f) {
        // Weights fitted off the fold are scored on it against the baseline of every block at 1;
        // one failed fold ends the refit.
        const auto w = fit(RowSelection{RowSelection::Kind::kOutOfFold, f, folds, row_w});
        if (!w) return;
        const std::vector<double> b = blend_all(*w, blend, keep_sign);
        const RowSelection in_fold{RowSelection::Kind::kInFold, f, folds, row_w};
        if (binary) {
          const auto lb = block_logloss(c, starts, y, ones, in_fold);
          const auto lr = block_logloss(c, starts, y, b, in_fold);
          if (!lb.first || !lr.first) return;
          base += lb.second;
          refit += lr.second;
        } else {
          std::size_t rows_here = 0;
          for (std::size_t r = 0; r < n; ++r) {
            if (!in_fold.takes(r)) continue;
            if (!std::isfinite(residuals[r])) return;
            double fitted = 0.0, plain = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
              const double cj = c[r * k + j];
              if (!std::isfinite(cj)) return;
              fitted += b[j] * cj;
              plain += cj;
            }
            refit += in_fold.weight(r) * ((residuals[r] - fitted) * (residuals[r] - fitted));
            base += in_fold.weight(r) * ((residuals[r] - plain) * (residuals[r] - plain));
            h += 1.0;
            ++rows_here;
          }
          // A fold with fewer than 24 rows taken, weight-0 rows excluded, ends the refit; h counts
          // these rows unweighted.
          if (rows_here < 24) return;
        }
      }
      const double kd = static_cast<double>(k);
      if (binary) {
        // Passes when the held-out loss plus (k/2) ln n_read is at most (1 - rel) times the
        // baseline; k = 4 and n_read = 1000 give a penalty near 13.8.
        const bool pass =
            std::isfinite(base) && std::isfinite(refit) && base > 1e-24 &&
            refit + (kd / 2.0) * std::log(std::max<double>(n_read, 2)) <= (1.0 - rel) * base;
        if (!pass) return;
      } else {
        // Besides the relative gain, h ln(refit/base) + k ln h <= 0 must hold: for h = 1000 and k
        // = 4 the ratio must stay under about 0.973, a drop of 2.7 percent.
        const bool pass = h >= 24 && std::isfinite(base) && std::isfinite(refit) &&
                          base > 1e-24 && refit <= (1.0 - rel) * base &&
                          h * std::log(nan_max(refit / base, 1e-30)) + kd * std::log(h) <= 0.0;
        if (!pass) return;
      }
    }
  }

  // 7. Final fit on every row.
  const auto w = fit(RowSelection{RowSelection::Kind::kAll, 0, {}, row_w});
  // The final weights come from every row of positive weight, whether or not the audit ran.
  if (!w) return;
  const std::vector<double> b = blend_all(*w, blend, keep_sign);

  // 8. Evaluation test.
  if (has_eval) {
    const double kd = static_cast<double>(k);
    // The evaluation tests reuse the audit's penalties, with the evaluation row count ne, at least
    // 2, as the sample size.
    const double ne = std::max<double>(static_cast<double>(eval->n_rows), 2.0);
    if (binary) {
      const auto base = block_logloss(c_eval, s_eval, eval->y, ones, RowSelection{});
      const auto refit = block_logloss(c_eval, s_eval, eval->y, b, RowSelection{});
      if (!base.first || !refit.first) return;
      if (!(refit.second + (kd / 2.0) * std::log(ne) <= (1.0 - rel) * base.second)) return;
    } else {
      const auto base = block_sse(c_eval, s_eval, eval->y, ones);
      const auto refit = block_sse(c_eval, s_eval, eval->y, b);
      if (!base.first || !refit.first) return;
      const bool pass =
          refit.second <= (1.0 - rel) * base.second &&
          kd * std::log(ne) +
                  ne * std::log(nan_max(refit.second / nan_max(base.second, 1e-30), 1e-30)) <=
              0.0;
      if (!pass) return;
    }
  }

  // 9. Write-back.
  model.dart_tree_weights.assign(n_trees, 1.0);
  // Each tree takes its block's blended weight.
  for (std::size_t t = 0; t < n_trees; ++t) model.dart_tree_weights[t] = b[block[t]];
}

}  // namespace varnolt
