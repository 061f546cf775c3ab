// candidates.hpp: the settings of the derived-feature search and its ordered list of candidate
// columns (hinges, ratios, differences, gated values, Walsh sign products, per-category
// statistics), each with its training column and, when given, its evaluation column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "derive/search_env.hpp"
#include "derive/virtual_feature.hpp"

namespace varnolt {

struct LtsoConfig {
  uint64_t top_k = 16;               // numeric source columns (largest variance) kept
  uint64_t max_accept = 3;           // most features accepted
  double null_alpha = 0.05;          // level of the permutation-null threshold
  double ratio_eps_factor = 0.001;   // scale of a ratio's denominator floor
  double cat_prior_weight = 10.0;    // shrinkage weight of per-category statistics
  double honest_ratio = 0.15;        // evaluation vs training correlation of the honest check
  double min_eval_gain = 0.001;      // smallest evaluation gain that counts
  bool enabled = true;
};

struct VirtualCandidate {
  std::vector<double> train_column;
  VirtualFeatureDef def;
  std::optional<std::vector<double>> eval_column;  // present exactly with evaluation columns
};

// Numeric columns by finite variance, descending, equal variances by index; the first top_k.
std::vector<std::size_t> top_variance_columns(std::span<const std::vector<double>> columns,
                                              std::span<const std::size_t> numeric,
                                              uint64_t top_k);

// The candidate list, in its fixed order. `numeric` and `categorical` index `columns` (ascending);
// `eval_columns`, when given, are indexed the same way. Only the Walsh settings of `env` are read.
// An index past the columns is a broken invariant.
std::vector<VirtualCandidate> ltso_candidates(
    std::span<const std::vector<double>> columns, std::span<const std::size_t> numeric,
    std::span<const std::size_t> categorical, std::span<const double> target,
    const LtsoConfig& config, const std::vector<std::vector<double>>* eval_columns,
    const LtsoEnvironment& env);

}  // namespace varnolt
