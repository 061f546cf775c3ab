// multi_gain.hpp: the pieces of the joint K-class split gain that every multi-output search shares:
// the diagonal Newton terms, the variance penalty and the count-based pessimism penalties.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "split/split_gain.hpp"

namespace varnolt {

// Sum over k of G_k^2 / (H_k + lambda): the diagonal Newton term of one row set.
inline double diagonal_term(const double* G, const double* H, std::size_t K, double lambda) {
  double t = 0.0;
  for (std::size_t k = 0; k < K; ++k) t += G[k] * G[k] / (H[k] + lambda);
  return t;
}

// Sum over k of GL_k^2 / (HL_k + lambda) + GR_k^2 / (HR_k + lambda): both children at once, class
// by class.
inline double diagonal_children_term(const double* GL, const double* HL, const double* GR,
                                     const double* HR, std::size_t K, double lambda) {
  double t = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    t += GL[k] * GL[k] / (HL[k] + lambda) + GR[k] * GR[k] / (HR[k] + lambda);
  }
  return t;
}

// Sum over k of 1/(HR_k + lambda) + 1/(HL_k + lambda) - 1/(H_k + lambda).
inline double variance_penalty_sum(const double* HL, const double* HR, const double* H,
                                   std::size_t K, double lambda) {
  double t = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    t += 1.0 / (HR[k] + lambda) + 1.0 / (HL[k] + lambda) - 1.0 / (H[k] + lambda);
  }
  return t;
}

inline double class_sum(const double* x, std::size_t K) {
  double t = 0.0;
  for (std::size_t k = 0; k < K; ++k) t += x[k];
  return t;
}

// strength * ln(max(2, count)); the count is formed as an unsigned integer first.
inline double count_penalty(double strength, uint64_t count) {
  return strength * std::log(std::fmax(2.0, static_cast<double>(count)));
}

// The shrink of a positive gain towards the smaller child's class-summed hessian (TL, TR), its
// charge in the gain unit.
inline double shrink_gain(double g, double TL, double TR, double lambda, double pen, double unit) {
  return pessimism_shrink(g, TL, TR, TL + TR, lambda, pen, unit);
}

inline bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

}  // namespace varnolt
