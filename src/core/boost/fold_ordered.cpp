// fold_ordered.cpp: fold dealing and the out-of-fold correction of the own-fold margins.
#include "boost/fold_ordered.hpp"

#include <algorithm>
#include <numeric>

#include "platform/failure.hpp"
#include "platform/rng.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Keys the fold stream apart from the run's stream, so dealing folds draws nothing from it.
constexpr uint64_t kFoldSeedOffset = 77178;

}  // namespace

bool fold_ordered_active(const VarnoltModel& model, uint64_t n_rows, bool out_of_bag_state,
                         bool leave_one_out_update) {
  const uint64_t f0 = model.fold_ordered;
  if (f0 < 2 || model.task == "multiclass" || out_of_bag_state || leave_one_out_update) {
    return false;
  }
  if (!(model.ncl_lambda <= 0.0) || !(model.dart_rate <= 0.0)) return false;
  return f0 <= n_rows / 4;  // n_rows >= 4 x F0 without overflow
}

FoldState setup_folds(const VarnoltModel& model, std::span<const double> start_margins) {
  const std::size_t n = start_margins.size();
  FoldState folds;
  folds.fold_count = std::max<uint64_t>(2, std::min<uint64_t>(n / 2, model.fold_ordered));
  VARNOLT_CHECK(folds.fold_count <= 256, "fold count beyond one byte");
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0U);
  Rng rng(model.seed + kFoldSeedOffset);
  if (n >= 2) shuffle(rng, std::span<uint32_t>(perm));
  folds.fold_of_row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    folds.fold_of_row[perm[i]] = static_cast<uint8_t>(i % folds.fold_count);
  }
  folds.own_margins.assign(start_margins.begin(), start_margins.end());
  return folds;
}

void apply_fold_leaf_correction(const DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                FoldState& folds, double lambda, double scale,
                                std::span<const int32_t> row_leaf) {
  const std::size_t n = folds.own_margins.size();
  const std::size_t n_folds = static_cast<std::size_t>(folds.fold_count);
  const std::size_t n_nodes = tree.values.size();
  VARNOLT_CHECK(
      binned.n_rows == n && folds.fold_of_row.size() == n && grad.size() >= n && hess.size() >= n,
      "fold correction: vectors do not match the training rows");
  // The node of every row: the grower's record where it knows the row, else routed.
  std::vector<uint32_t> node(n);
  if (row_leaf.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      node[i] =
          row_leaf[i] == -1 ? leaf_index(tree, binned, i) : static_cast<uint32_t>(row_leaf[i]);
    }
  } else {
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0U);
    training_leaf_ids(tree, binned, rows, node);
  }
  std::vector<double> g(n_nodes, 0.0), h(n_nodes, 0.0);
  std::vector<double> g_fold(n_nodes * n_folds, 0.0), h_fold(n_nodes * n_folds, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = node[i];
    VARNOLT_CHECK(l < n_nodes, "fold correction: node index beyond the tree");
    const std::size_t lf = l * n_folds + folds.fold_of_row[i];
    g[l] += grad[i];
    h[l] += hess[i];
    g_fold[lf] += grad[i];
    h_fold[lf] += hess[i];
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t l = node[j];
    const std::size_t lf = l * n_folds + folds.fold_of_row[j];
    const double d = h[l] - h_fold[lf];
    if (!(d > 1e-10)) continue;
    const double dl = d + lambda;
    if (!(dl > 1e-10)) continue;
    folds.own_margins[j] -= (g[l] - g_fold[lf]) / dl * scale;
  }
}

}  // namespace varnolt
