// ordered_ctr.hpp: ordered target statistics of categorical columns, pairs and triples:
// out-of-block training columns, their selection, and the full-data columns of new rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "options/model.hpp"
#include "platform/rng.hpp"

namespace varnolt {

// Category code of a raw value: truncation toward zero, saturating; NaN, -inf and every value below
// -2^63 share the smallest code. Not the rounding key of fold evidence.
int64_t ctr_code(double v);
// Order-sensitive mix of two codes (or of a pair key and a third code). Stored maps are keyed by
// exactly these values.
int64_t ctr_pair_key(int64_t u, int64_t v);

// Distinct keys numbered by first appearance with their row count and target sum (row order).
struct KeyCountSum {
  std::vector<int64_t> keys;     // [group]
  std::vector<uint32_t> of_row;  // [row] group index
  std::vector<double> n;         // [group]
  std::vector<double> sum;       // [group]
  std::size_t size() const { return keys.size(); }
};
// Over the first min(keys, target) rows.
KeyCountSum key_count_sum_map(std::span<const int64_t> keys, std::span<const double> target);

struct CtrColumns {
  std::vector<double> ctr_column;    // out-of-block smoothed mean, averaged over permutations
  std::vector<double> count_column;  // ln(1 + out-of-block rows), averaged likewise
  KeyValueMap ctr_map;               // (S + p s) / (n + s) over all rows
  KeyValueMap count_map;             // ln(1 + n) over all rows
};
// Each permutation cuts the shuffled rows into min(max(n, 2), 5) blocks; a row's values come from
// the rows of its key outside its own block. Draws `permutations` shuffles when n_rows > 1.
CtrColumns ordered_ctr_column(std::span<const int64_t> keys, std::span<const double> target,
                              std::size_t n_rows, double prior, double smooth,
                              uint64_t permutations, Rng& rng);

// Empties the learned ordered-statistic state (prior 0).
void reset_ordered_ctr_state(VarnoltModel& model);

// Replaces the model's ordered-statistic state and returns the training columns (singles: CTR,
// count; pairs and triples: CTR, count, residual; "multiclass": CTR and count per class).
std::vector<std::vector<double>> fit_ordered_ctr(VarnoltModel& model, std::span<const double> x,
                                                 std::span<const double> y, std::size_t n_rows,
                                                 std::size_t n_cols);

// The same columns for new rows from the stored full-data maps. Every stored column must lie
// below n_cols (the model check and the width check see to it).
std::vector<std::vector<double>> apply_ordered_ctr(const VarnoltModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols);
std::size_t ordered_ctr_column_count(const VarnoltModel& model);

}  // namespace varnolt
