// cat_fold_evidence.hpp: out-of-fold evidence columns of categorical tuples at training, and the
// same columns from the full tables for evaluation and prediction rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "options/model.hpp"

namespace varnolt {

// Per-tuple evidence of every row (shared by fitting and applying).
struct CfeTupleColumns {
  std::vector<double> evidence;       // n_rows x K
  std::vector<double> dual_evidence;  // n_rows x K
  std::vector<double> log_count;      // n_rows
  std::size_t order = 0;              // tuple length
};

// How the per-tuple results become output columns.
struct CfeLayout {
  std::size_t k = 1;
  std::span<const double> prior;  // K values
  bool regression_like = false;
  bool dual_prior = false;
  bool counter = false;
  bool aggmax = true;
};

// Task "binary" and "multiclass" work on logits; every other task text on means.
bool cfe_regression_like(const VarnoltModel& model);
// Folds of the rows: a uniform shuffle keyed by seed + 3326, row at position i in fold i mod F.
std::size_t cfe_fold_count(uint64_t cfe_folds, std::size_t n_rows);
std::vector<uint8_t> cfe_row_folds(uint64_t seed, std::size_t n_rows, std::size_t n_folds);

// The output columns: for K = 1 per-tuple columns, the total and the order-group aggregates; for
// K >= 2 a sum (and maximum) column per class.
std::vector<std::vector<double>> assemble_cfe_columns(std::span<const CfeTupleColumns> tuples,
                                                      const CfeLayout& layout, std::size_t n_rows);
// Number of columns assemble_cfe_columns gives for tuples of these lengths.
std::size_t cfe_column_count(std::span<const std::size_t> orders, const CfeLayout& layout);

// Candidate order: highest score first, equal scores in input order, NaN scores after all others
// (a NaN inside a stable sort would keep the finite scores on its two sides from being compared).
std::vector<std::size_t> cfe_rank_order(std::span<const double> scores);

// Empties the tuples, tables and prior (no fold evidence).
void reset_fold_evidence_state(VarnoltModel& model);

// Selects tuples, stores their tables and prior in the model and returns the out-of-fold columns
// of the training rows (empty when nothing is selected). x: n_rows x n_cols, row-major.
std::vector<std::vector<double>> fit_cat_fold_evidence(VarnoltModel& model,
                                                       std::span<const double> x,
                                                       std::span<const double> y,
                                                       std::size_t n_rows, std::size_t n_cols);

// The fold-evidence columns of new rows from the stored tables, in the training order.
std::vector<std::vector<double>> apply_cat_fold_evidence(const VarnoltModel& model,
                                                         std::span<const double> x,
                                                         std::size_t n_rows, std::size_t n_cols);
std::size_t cat_fold_evidence_column_count(const VarnoltModel& model);

// The residual-evidence column of new rows (the total over the stored residual tables), or none.
std::vector<std::vector<double>> apply_cfe_residual(const VarnoltModel& model,
                                                    std::span<const double> x, std::size_t n_rows,
                                                    std::size_t n_cols);
std::size_t cfe_residual_column_count(const VarnoltModel& model);

// Smoothed residual evidence of one key: ((s + m d) / (m + W) - d) W / (1.32 m + W).
double cfe_residual_evidence(double w, double s, double m, double prior);
// The scale of a total over n tuples: n^0.723 (1 for none).
double cfe_total_scale(std::size_t n_tuples);

}  // namespace varnolt
