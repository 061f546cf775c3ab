// prior_check.hpp: the check of a loaded model's vertical prior against its raw columns and their
// training codes. Internal to the checks of src/core/io.
#pragma once

#include <cstdint>

#include "data/binned_data.hpp"
#include "io/defect.hpp"
#include "options/model.hpp"

namespace varnolt::model_check_detail {

// Each of the `raw` columns holds the edges and effects a fit writes for it (none for a
// categorical column), edges a fit could have cut from the column's training codes.
Defect check_vertical_prior(const VarnoltModel& model, const BinnedData& b, uint64_t raw);

}  // namespace varnolt::model_check_detail
