// leaf_lookups.hpp: the operations that set or check a finished tree's per-leaf lookup tables:
// re-estimation of existing tables on other rows, one-feature tables for oblivious trees, per-leaf
// local models chosen by the lookup search, and the audit that drops tables that do not pay on
// the evaluation rows. None of them applies the learning rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "split/lookup_search.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Re-estimates the default and every cell of each present categorical (not numeric) lookup of the
// tree on `rows`: the node value becomes w = -G / (lambda / sqrt(n) + H + lambda) (kept when the
// rows bring no hessian), cells reaching min_child_weight get their Newton value shrunk toward w
// by smooth (or plain when smooth <= 0), other cells w. Features and strides stay.
void refit_leaf_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                        std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                        double smooth, double min_child_weight);

// Gives each leaf with at least 2 rows a lookup over its best single categorical feature when that
// feature's penalised gain is above 0 (ties keep the lower feature); cells are shrunk toward the
// leaf's value, which stays. Without categorical features nothing happens.
void fit_leaf_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> g,
                      std::span<const double> h, std::span<const uint32_t> rows, double lambda,
                      double gamma, double min_child_weight, double smooth);

// For each leaf with at least 2 rows: clears its lookup and extra terms, then stores the local model
// the lookup search finds on its rows (a lookup table, a ramp over one or two features, or a ramp
// with a pair term), or nothing. Sets ramp_k to 2 and sizes the ramp and pair arrays to the node
// count (new feature entries none, new slopes 0, existing entries kept). hints: an optional
// per-node table shape handed to the search (empty: none); config: the tuple settings or null;
// monotone: the model's constraints per column (0 beyond the end), kept out of the numeric terms.
void refit_leaf_lookups_grouped(DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> g, std::span<const double> h,
                                std::span<const uint32_t> rows, double lambda, double gamma,
                                double min_child_weight, double smooth, bool adaptive,
                                std::span<const std::optional<LookupShape>> hints,
                                const CatTupleConfig* config,
                                std::span<const int8_t> monotone = {});

// The tuple settings of the model record, as the loops hand them to the grouped refit.
CatTupleConfig cat_tuple_config(const VarnoltModel& model);

// Keeps the tree's lookups only when they lower the evaluation loss by a margin that grows with
// their cell count; otherwise removes them all (leaf values equal their defaults). Runs only with
// `adaptive_leaf_experts` on and `cat_lookup_smooth` > 0, an evaluation set and at least one cell.
// eval_margins: the evaluation margins before this tree; scale: the tree's step; unit: the gain
// unit, the loss's units the margin's floors are in.
void audit_leaf_lookups(const VarnoltModel& model, DecisionTree& tree, const EvalSet* eval,
                        std::span<const double> eval_margins, double scale, double unit);

// The cell of training row `row` in a categorical table, read from the lookup codes the way
// prediction reads them; none when a keyed code is missing or the cell lies outside the table.
std::optional<uint64_t> training_lookup_cell(const CatLookup& table, const BinnedData& binned,
                                             std::size_t row);

}  // namespace varnolt
