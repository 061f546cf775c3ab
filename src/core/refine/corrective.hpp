// corrective.hpp: one multiplicative weight per block of consecutive trees, fitted on the
// training rows after a single-output fit ("binary": penalised logistic regression toward 1,
// "regression": ridge regression), audited on hashed folds and tested on the evaluation rows; an
// accepted fit becomes `dart_tree_weights`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// Raw evaluation rows (row-major, the training rows' column count), labels and row count.
struct CorrectiveEval {
  std::span<const double> x;
  std::span<const double> y;
  std::size_t n_rows = 0;
};

// The rows a fit or a measure reads: all, those of one fold, or those outside it, each weighed by
// its sample weight as the loop weighs it. A row of weight 0 is read by nothing: the caller left it
// out.
struct RowSelection {
  enum class Kind : uint8_t { kAll, kInFold, kOutOfFold };
  Kind kind = Kind::kAll;
  uint64_t fold = 0;
  std::span<const uint64_t> folds;  // fold of every row (unused for kAll)
  std::span<const double> weights = {};  // every row's weight (row_weight); empty: all weigh 1

  bool takes(std::size_t r) const {
    if (!weights.empty() && !(weights[r] > 0.0)) return false;
    if (kind == Kind::kAll) return true;
    return (folds[r] == fold) == (kind == Kind::kInFold);
  }
  double weight(std::size_t r) const { return weights.empty() ? 1.0 : weights[r]; }
};

// Contributions C (n x K, row-major), start margins, labels. Nothing when the fit is impossible.
std::optional<std::vector<double>> fit_block_weights_binary(std::span<const double> c,
                                                            std::span<const double> starts,
                                                            std::span<const double> labels,
                                                            const RowSelection& rows,
                                                            std::size_t k, double lambda);
std::optional<std::vector<double>> fit_block_weights_regression(std::span<const double> c,
                                                                std::span<const double> residuals,
                                                                const RowSelection& rows,
                                                                std::size_t k, double lambda);
// (usable, sum) of the log-loss and of the squared error of the weighted blocks.
std::pair<bool, double> block_logloss(std::span<const double> c, std::span<const double> starts,
                                      std::span<const double> labels,
                                      std::span<const double> weights, const RowSelection& rows);
std::pair<bool, double> block_sse(std::span<const double> c, std::span<const double> starts,
                                  std::span<const double> labels,
                                  std::span<const double> weights);

// Block of tree t: block i holds trees floor(i T / K) up to min(T, max(floor((i+1) T / K),
// start + 1)).
std::vector<std::size_t> tree_blocks(std::size_t n_trees, std::size_t k);

// Called after every single-output loop. `x` holds n x n_cols raw training rows (before derived
// columns), `start` the caller's initial scores or the prior's margins (else `base_score`), and
// `sample_weight` (n values, when given) weighs the training rows of the fits and the audit.
// Changes only `dart_tree_weights`, and only when every precondition, the audit and the evaluation
// test pass.
void refit_corrective_blocks(VarnoltModel& model, const BinnedData& binned,
                             std::span<const double> x, std::size_t n, std::size_t n_cols,
                             std::span<const double> y,
                             std::optional<std::span<const double>> start,
                             const CorrectiveEval* eval,
                             std::optional<std::span<const double>> sample_weight = std::nullopt);

}  // namespace varnolt
