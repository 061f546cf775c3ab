// binned_check.hpp: the checks of a loaded model's binned matrix: its codes, edge lists and sparse
// index against its feature and row counts, its edges and levels, and its categorical flags and
// codes against the columns the fit made. Internal to the checks of src/core/io.
#pragma once

#include <cstdint>

#include "data/binned_data.hpp"
#include "data/derived_columns.hpp"
#include "io/defect.hpp"
#include "options/model.hpp"

namespace varnolt::model_check_detail {

// The codes, edge lists and sparse index fit the matrix's feature and row counts.
Defect check_binned(const BinnedData& b);

// Whether the matrix flags feature f categorical (a feature past its flags is numeric).
bool is_categorical_feature(const BinnedData& b, uint64_t f);

// No edge list is longer than a feature's codes; every numeric feature's edges and every
// categorical feature's levels ascend strictly without NaN.
Defect check_edges(const BinnedData& b);

// Every training code of a categorical feature is one of its levels, its extra bin or missing.
Defect check_category_codes(const BinnedData& b);

// Every feature of `model.binned` is flagged categorical exactly when the fit made it so.
Defect check_flags(const VarnoltModel& model, const InputColumns& columns);

}  // namespace varnolt::model_check_detail
