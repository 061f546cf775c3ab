// backfit_checks.hpp: the empirical-Bayes check of a backfit, shared by the single-output and the
// multiclass backfit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "leaf/shrinkage.hpp"
#include "options/model.hpp"

namespace varnolt {

// The same ensemble backfit without (`off`) and with (`on`) the empirical-Bayes step, whose first
// scaled tree is `first`: the trees before it refit alike, and its leaves take the factor of
// those trees as refitted (its split nodes keep their values), in the matrix's gain unit.
inline void expect_backfit_eb_factor(const VarnoltModel& off, const VarnoltModel& on,
                                     std::size_t first, double unit) {
  LeafEbSums sums;
  for (std::size_t t = 0; t < first; ++t) {
    EXPECT_EQ(on.trees[t].values, off.trees[t].values) << t;
    add_leaf_eb_values(sums, on.trees[t]);
  }
  const double factor = leaf_eb_factor(sums, on.leaf_eb_scale, unit);
  ASSERT_LT(factor, 0.5) << "the fixture must shrink";
  const DecisionTree& got = on.trees[first];
  for (std::size_t j = 0; j < got.values.size(); ++j) {
    const bool leaf = got.split_features[j] == kLeafFeature;
    EXPECT_EQ(got.values[j], off.trees[first].values[j] * (leaf ? factor : 1.0)) << j;
  }
}

}  // namespace varnolt
