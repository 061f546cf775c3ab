// leaf_indices.hpp: per-row leaf ids of every tree of a model, routed on raw (widened) rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "options/model.hpp"

namespace varnolt {

// Leaf id of row r in tree t at r * n_trees + t, t over the whole `trees` list in stored order.
// `rows` is n_rows x width, row-major, the caller's raw columns; the model's derived input columns
// are appended first. Routing is that of the raw value walkers except where they would blend both
// children (a tree without recorded unseen sides): an unseen category goes right, a pair node
// without a cell and a margin node follow the missing rule. Runs the rows on the current pool.
// The model must be trained.
std::vector<uint32_t> leaf_indices_rows(const VarnoltModel& model, std::span<const double> rows,
                                        std::size_t n_rows, std::size_t width);

}  // namespace varnolt
