// split_directions.cpp: the direction list of the multi-output categorical orderings.
#include "multi/split_directions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "platform/sort.hpp"

namespace varnolt {

// Centring removes each vector's equal-weight part, so a constant vector such as {2, 2} ends with
// norm 0 and is dropped. Duplicates are compared after scaling, so {1, -1} and {3, -3} both become
// about {0.707, -0.707} and only the first is kept.
void push_direction(DirectionList& list, std::vector<double> v) {
  if (v.empty()) return;
  double mean = 0.0;
  for (const double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double sq = 0.0;
  for (double& x : v) {
    x -= mean;
    sq += x * x;
  }
  const double norm = std::sqrt(sq);
  if (!std::isfinite(norm) || norm <= 1e-12) return;
  for (double& x : v) x /= norm;
  for (const std::vector<double>& u : list) {
    if (u.size() != v.size()) continue;
    double diff = 0.0;
    for (std::size_t k = 0; k < v.size(); ++k) diff += std::fabs(u[k] - v[k]);
    if (diff < 1e-8) return;
  }
  list.push_back(std::move(v));
}

DirectionList split_directions(std::span<const double> seed, std::span<const double> class_vector) {
  const std::size_t K = std::max(seed.size(), class_vector.size());
  DirectionList list;
  if (K < 2) return list;
  const auto G = [&](std::size_t k) { return k < class_vector.size() ? class_vector[k] : 0.0; };
  std::vector<double> v(K, 0.0);
  // K is at least the seed's length, so the copy fits; a shorter seed leaves its trailing classes
  // at 0.
  std::copy(seed.begin(), seed.end(), v.begin());
  push_direction(list, v);
  for (std::size_t k = 0; k < K; ++k) v[k] = -G(k);
  push_direction(list, v);

  std::vector<std::size_t> order(K);
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_sort_by(order,
                 [&](std::size_t a, std::size_t b) { return std::fabs(G(a)) > std::fabs(G(b)); });

  // Each one-vs-rest vector already sums to zero, e.g. {1, -0.5, -0.5} for K = 3, so centring
  // leaves it unchanged.
  const double rest = -1.0 / static_cast<double>(K - 1);
  for (std::size_t j = 0; j < K; ++j) {
    for (std::size_t k = 0; k < K; ++k) v[k] = k == j ? 1.0 : rest;
    push_direction(list, v);
  }
  // For K = 2 the single pair e_0 - e_1 equals class 0's one-vs-rest contrast after normalising,
  // so it is dropped as a duplicate. From K = 9 on, only the five leading classes give pairs, 10
  // in all.
  const std::size_t f = K < 9 ? K : 5;
  for (std::size_t a = 0; a + 1 < f; ++a) {
    for (std::size_t b = a + 1; b < f; ++b) {
      std::fill(v.begin(), v.end(), 0.0);
      v[order[a]] = 1.0;
      v[order[b]] = -1.0;
      push_direction(list, v);
    }
  }
  return list;
}

}  // namespace varnolt
