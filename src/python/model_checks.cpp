// model_checks.cpp: trained and input-width checks of the prediction methods, and the width of
// their answers.
#include "model_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "fit/fit_call.hpp"

namespace varnolt::py {

// Raises RuntimeError when the model reports that it is not trained and returns normally
// otherwise.
void check_trained(const VarnoltModel& model) {
  if (!model.is_trained()) raise(PyExc_RuntimeError, "Model not trained yet. Call fit() first.");
}

void check_input_width(const VarnoltModel& model, const Matrix& x) {
  check_input_width(model, x.cols);
}

// Only an exact match passes. For example, 5 columns against a model built on 7 raw inputs raises
// "x width (5) must equal the model's input width (7)".
void check_input_width(const VarnoltModel& model, std::size_t cols) {
  const uint64_t width = model_raw_input_width(model);
  if (cols != width) {
    raise(PyExc_ValueError, "x width (" + std::to_string(cols) +
                                ") must equal the model's input width (" +
                                std::to_string(width) + ")");
  }
}

// A multiclass model with n_classes 0 still gets width 1 because of the max. With 3 classes it
// gets 3, and every other task gets 1.
uint64_t outputs_per_row(const VarnoltModel& model) {
  return model.task == "multiclass" ? std::max<uint64_t>(model.n_classes, 1) : 1;
}

}  // namespace varnolt::py
