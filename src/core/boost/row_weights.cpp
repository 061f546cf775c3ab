// row_weights.cpp: the sample weights of the training rows as the passes read them.
#include "boost/row_weights.hpp"

#include <algorithm>

#include "platform/failure.hpp"

namespace varnolt {

// Only the first grad.size() weights are read, so weights may be longer; hess must match grad in
// length.
void apply_sample_weights(std::span<double> grad, std::span<double> hess,
                          std::span<const double> weights) {
  VARNOLT_CHECK(weights.size() >= grad.size() && hess.size() == grad.size(),
                "sample weights shorter than the gradients");
  for (std::size_t i = 0; i < grad.size(); ++i) {
    // A NaN, infinite, zero or negative weight zeroes that row's grad and hess.
    const double use = row_weight(weights[i]);
    grad[i] *= use;
    hess[i] *= use;
  }
}

std::vector<double> row_weights(std::optional<std::span<const double>> sample_weight,
                                std::size_t n) {
  // Without sample weights the result is empty, which callers must not confuse with n weights of
  // 1.
  if (!sample_weight) return {};
  VARNOLT_CHECK(sample_weight->size() >= n, "sample weights shorter than the training rows");
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = row_weight((*sample_weight)[i]);
  return w;
}

std::optional<std::vector<uint32_t>> counted_rows(std::span<const double> weights) {
  // An empty span and an all-positive one both give nullopt; a NaN weight fails the test, so that
  // row is left out.
  if (std::all_of(weights.begin(), weights.end(), [](double w) { return w > 0.0; })) {
    return std::nullopt;
  }
  std::vector<uint32_t> rows;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] > 0.0) rows.push_back(static_cast<uint32_t>(i));
  }
  return rows;
}

}  // namespace varnolt
