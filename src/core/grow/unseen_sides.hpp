// unseen_sides.hpp: where a finished tree's categorical nodes send a category no training row had,
// and a NaN at a node whose training rows had none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Records `unseen_goes_left` for every node of a tree just grown on `rows` of `binned` (a row listed
// twice counts twice), before anything routes rows by it. At a categorical split (a subset node on
// a categorical feature, or a pair node) an unseen category goes to the child that held the larger
// weight: the `weights` of the rows that reached it (empty: 1 each; sample weights for a tree on
// every row, the rows' hessians for one on a sample), the left child on a tie. Where no row that
// reached such a node had NaN in its feature(s), `missing_goes_left` takes that side too;
// elsewhere it keeps the side the split search chose.
// Routing by the rows never changes: none of them holds the unseen code, and none with NaN reaches
// a node whose NaN side moves. Every other node records the side the unseen code already takes
// there (its mask's, or the missing rule). A tree without categorical splits records nothing (an
// empty list: no walk could tell it apart). `row_leaf` is the grower's record of each row's leaf
// (-1: none); a row it does not place is routed. `every_row`: the tree was grown on every row of
// `binned` in order, and `rows` is not read.
void record_unseen_sides(DecisionTree& tree, const BinnedData& binned,
                         std::span<const uint32_t> rows, std::span<const double> weights,
                         std::span<const int32_t> row_leaf = {}, bool every_row = false);

// The same for one internal node, from the training weight that reached each of its children and
// whether any row that reached it had NaN there (a tree that recorded nothing starts recording at
// its first categorical split).
void record_unseen_side(DecisionTree& tree, const BinnedData& binned, std::size_t node,
                        double left_weight, double right_weight, bool had_nan);

// A tree grown on a sample of the rows knows nothing of a level that none of its rows held: at
// every subset split of `tree`, such a level of the split's feature is sent where the node sends
// unseen categories (its mask bit set to `unseen_goes_left`), not to the side the split search
// leaves it (right). `rows` and `more_rows` together are every row the tree was grown or
// estimated on (duplicates allowed); their routes never change. Call after record_unseen_sides,
// and only for a tree grown on a sample: a tree on every row holds every level, and is left as
// it is.
void send_absent_levels_unseen(DecisionTree& tree, const BinnedData& binned,
                               std::span<const uint32_t> rows,
                               std::span<const uint32_t> more_rows = {});

// At subset node `node` (a categorical split that routes unseen categories), sends every level c
// below `held.size()` with held[c] == 0 where the node sends unseen categories.
void send_levels_unseen(DecisionTree& tree, std::size_t node, std::span<const uint8_t> held);

// Whether some node of `tree` is a categorical split, where record_unseen_sides reads its weights.
bool has_categorical_split(const DecisionTree& tree, const BinnedData& binned);

// Whether `binned` has a categorical column, without which no tree has a categorical split.
bool has_categorical_column(const BinnedData& binned);

}  // namespace varnolt
