// vertical_prior.hpp: the additive per-feature start score fitted before boosting (the record).
#pragma once

#include <vector>

namespace varnolt {

// Empty (mean 0, no edges, no effects) means no prior; a record without effects counts as absent.
struct VerticalPrior {
  double mean = 0.0;
  std::vector<std::vector<double>> edges;    // per raw column, strictly increasing, maybe empty
  std::vector<std::vector<double>> effects;  // per raw column: E + 2 values, or the single 0.0
};

}  // namespace varnolt
