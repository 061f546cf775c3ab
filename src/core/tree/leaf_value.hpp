// leaf_value.hpp: the value a tree gives a row at its leaf (lookup tables, extra terms) on coded and
// raw rows, and the evaluations built on routing: soft, pruned and leave-one-out values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "leaf/extra_terms.hpp"
#include "tree/coded_row.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The table's value for a row whose keyed codes are given by `code(f)` (-1 = missing).
// Numeric tables read bin codes, categorical tables lookup codes.
double lookup_table_value(const CatLookup& table, int64_t c1, int64_t c2, int64_t c3);

// Value of the leaf the training row reaches.
double leaf_value(const DecisionTree& tree, const BinnedData& binned, std::size_t row);
// Value of leaf `leaf` for a coded row: its table's cell, else values + extra terms. `lookup` holds
// the lookup codes with the row's addressing (null: the bin codes themselves).
double leaf_value_coded(const DecisionTree& tree, uint32_t leaf, const CodedRow& row,
                        const CodedRow* lookup);
// Value of leaf `leaf` for a raw row: its table's cell on the raw values' codes, else values plus
// ramp, pair and quadratic terms on the raw values' bin codes (derived features evaluated).
double leaf_value_raw(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned,
                      std::span<const double> row);

// Soft value: every numeric node splits the weight by a logistic of (edge - value) / (scale x b).
// `scales` holds one scale per feature (entries <= 0 or missing count as 1). b > 0.
double soft_tree_value(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const double> row, double bandwidth,
                       std::span<const double> scales);

// Pruned value of the subtree at `node`: each node shrinks toward its own value by its hessian
// confidence h / (2^min(depth, 20) x tau + h). Callers start at node 0, depth 0.
double prune_tree_value(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                        std::span<const double> row, double tau, uint32_t depth);

// Adds scale x (leave-one-out value) to outputs[i] for every training row i < outputs.size():
// in-sample rows in a leaf with N >= 2 take the leaf's Newton value without their own gradient.
void leave_one_out_tree_outputs(const DecisionTree& tree, const BinnedData& binned,
                                std::span<double> outputs, double scale,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, std::span<const uint32_t> in_sample, double shrink);

}  // namespace varnolt
