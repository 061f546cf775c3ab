// width_check.hpp: the checks that tie a loaded model's input width to its binned matrix: the
// interaction columns after the raw ones, and `n_features` beside the matrix's width with the
// score column of the self-scoring splits. Internal to the checks of src/core/io.
#pragma once

#include <cstdint>

#include "data/binned_data.hpp"
#include "io/defect.hpp"
#include "options/model.hpp"

namespace varnolt::model_check_detail {

// Each interaction pair list matches its edge lists, and with `b` each pair's column, counted
// from `raw`, holds the pair's edges.
Defect check_interaction_columns(const VarnoltModel& model, const BinnedData* b, uint64_t raw);

// The matrix is `n_features` wide, one more with the score column of the self-scoring splits,
// which then no tree reads and no row misses.
Defect check_matrix_width(const VarnoltModel& model, const BinnedData& b);

}  // namespace varnolt::model_check_detail
