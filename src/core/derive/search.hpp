// search.hpp: the derived-feature search: a permutation-null threshold, the honest check on
// evaluation rows, and greedy acceptance of the best candidates.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "derive/candidates.hpp"
#include "derive/search_env.hpp"
#include "derive/virtual_feature.hpp"

namespace varnolt {

struct AcceptedVirtualFeature {
  std::vector<double> train_column;  // over the search's training rows, clipped where its kind is
  VirtualFeatureDef def;
};

// The search's evaluation part: columns indexed like the training columns, and their target.
struct LtsoEvalData {
  const std::vector<std::vector<double>>* columns = nullptr;
  std::span<const double> target;
};

// Receives each debug line whole ("[LTSO:accept] ..." and "[LTSO:summary] ...").
using LtsoLog = std::function<void(const std::string&)>;

// The permutation of the null: xorshift from 0x9E3779B97F4A7C15, j = s mod (i + 1) for i from
// n - 1 down to 1; `state` carries on between shuffles.
void xorshift_shuffle(std::vector<double>& v, uint64_t& state);

// Accepted features in acceptance order (possibly none). Without `eval` the search runs only when
// `env.allow_no_eval`; candidates are then scored against a residual. Lines go to `log` only when
// `env.debug`.
std::vector<AcceptedVirtualFeature> ltso_search(std::span<const std::vector<double>> columns,
                                                std::span<const std::size_t> numeric,
                                                std::span<const std::size_t> categorical,
                                                std::span<const double> target,
                                                const LtsoConfig& config,
                                                std::optional<LtsoEvalData> eval,
                                                const LtsoEnvironment& env, const LtsoLog& log);

}  // namespace varnolt
