// model_checks.hpp: the checks every method that reads a trained model and takes rows shares, and
// the width of their answers.
#pragma once

#include "convert.hpp"
#include "options/model.hpp"

namespace varnolt::py {

// RuntimeError "Model not trained yet. Call fit() first." for a model without training bins.
void check_trained(const VarnoltModel& model);

// Rows narrower or wider than the model's raw input would be read out of step with the trees:
// ValueError "x width ({}) must equal the model's input width ({})".
void check_input_width(const VarnoltModel& model, const Matrix& x);
void check_input_width(const VarnoltModel& model, std::size_t cols);

// Values a row of a prediction holds: one a class for "multiclass", else one.
uint64_t outputs_per_row(const VarnoltModel& model);

}  // namespace varnolt::py
