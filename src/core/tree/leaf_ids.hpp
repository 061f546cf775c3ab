// leaf_ids.hpp: the leaf each of many training rows reaches, for per-leaf sums over a row list.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// out[i] = leaf_index(tree, binned, rows[i]) for every i. Plain trees walk the packed form over
// the column-major codes; other trees take the general walk. Rows are independent, so from 4,096
// rows on they run in chunks on the current pool with the same result.
void training_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const uint32_t> rows, std::span<uint32_t> out);

// ids[i] is training row i's leaf as a grower recorded it, or -1 where it recorded none (rows it
// was not grown on): each -1 becomes leaf_index(tree, binned, i), routed as training_leaf_ids
// routes; recorded entries stay. The tree must be the one the ids were recorded on.
void complete_leaf_ids(const DecisionTree& tree, const BinnedData& binned, std::span<int32_t> ids);

}  // namespace varnolt
