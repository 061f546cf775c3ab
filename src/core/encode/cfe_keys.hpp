// cfe_keys.hpp: tuple keys of categorical columns, grouping of rows by key, the selection score of
// a tuple, and the per-row evidence formula that fitting and applying fold evidence share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

namespace varnolt {

// Rows whose tuple holds a non-finite value; never a table entry.
inline constexpr int64_t kMissingTupleKey = std::numeric_limits<int64_t>::min();
// Every row's key for the tuple without columns.
inline constexpr int64_t kEmptyTupleKey = 0x28BE60DB;

// Key of one row: each value rounded half away from zero (saturating to int64), mixed in column
// order. Keys of finite rows have the top bit clear, so they never collide with the missing key.
// The keys name category combinations in stored tables: they must never change.
int64_t cfe_row_key(const double* row, std::span<const uint64_t> tuple);

// One key per row of the row-major matrix values (n_rows x n_cols). Every tuple column must lie
// below n_cols (checked once).
std::vector<int64_t> cfe_tuple_keys(std::span<const double> values, std::size_t n_rows,
                                    std::size_t n_cols, std::span<const uint64_t> tuple);

// Distinct non-missing keys numbered by first appearance, with their row counts and K target sums.
struct KeyGroups {
  std::size_t k = 1;
  std::vector<int64_t> keys;     // [group]
  std::vector<uint32_t> of_row;  // [row] group index, kNoGroup for the missing key
  std::vector<double> counts;    // [group]
  std::vector<double> sums;      // [group * k + c]
  std::size_t size() const { return keys.size(); }
};
inline constexpr uint32_t kNoGroup = std::numeric_limits<uint32_t>::max();

// targets: n_rows x k, row after row (n_rows = keys.size()).
KeyGroups group_keys(std::span<const int64_t> keys, std::span<const double> targets, std::size_t k);

// Sum over groups of the squared deviation of each target sum from its prior share, divided by
// (m + count), then damped by (ln G + 1)^0.539; 0 below two groups.
double score_cfe_tuple(std::span<const int64_t> keys, std::span<const double> targets,
                       std::size_t k, std::span<const double> prior, double m);

// Evidence of one row from a row count W and K target sums S (other folds at fit, the full table
// when applying). Writes K evidence and K dual-prior values; returns the count value ln(1 + W).
struct EvidenceRule {
  std::span<const double> prior;  // K values
  double m = 20.0;                // smoothing weight, > 0
  bool regression_like = false;   // difference of means instead of logits
};
double cfe_row_evidence(const EvidenceRule& rule, std::size_t order, double w, const double* sums,
                        double* evidence, double* dual);

// The limited logit used for the bases and the evidence.
double cfe_logit(double p);

}  // namespace varnolt
