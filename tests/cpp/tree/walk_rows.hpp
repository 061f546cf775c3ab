// walk_rows.hpp: the rows the walk-equivalence tests train on and probe with: five columns of ties,
// continuous values and categories, probed on, beside and far from the edges and with the special
// values every walk must read alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "data/binned_data.hpp"

namespace varnolt::testing_trees {

inline constexpr std::size_t kWidth = 5;
// Features 0, 1, 3 numeric (0 and 3 with many ties, 1 continuous), 2 and 4 categorical (4 with
// 100 levels, more than a mask word holds).
inline const std::vector<bool> kCategorical = {false, false, true, false, true};

inline std::vector<double> training_rows(std::mt19937& gen, std::size_t n) {
  std::normal_distribution<double> nd;
  std::vector<double> rows(n * kWidth);
  for (std::size_t r = 0; r < n; ++r) {
    double* x = rows.data() + r * kWidth;
    x[0] = std::round(nd(gen) * 4);
    x[1] = nd(gen);
    x[2] = static_cast<double>(1 + gen() % 6);
    x[3] = std::round(nd(gen) * 2) / 2;
    x[4] = static_cast<double>(gen() % 100);
  }
  return rows;
}

// Values on an edge (twice as often), beside one, between levels, far out, infinite, NaN, -0.0,
// +0.0, and levels training never saw.
inline std::vector<double> probe_rows(std::mt19937& gen, const BinnedData& binned, std::size_t n) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> rows(n * kWidth);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < kWidth; ++f) {
      const std::vector<double>& edges = binned.bin_edges[f];
      const double edge = edges.empty() ? 0.0 : edges[gen() % edges.size()];
      const double choices[] = {edge,
                                edge,
                                std::nextafter(edge, kInf),
                                std::nextafter(edge, -kInf),
                                edge + 0.5,
                                (gen() % 2 == 0) ? 1e6 : -1e6,
                                (gen() % 2 == 0) ? kInf : -kInf,
                                std::numeric_limits<double>::quiet_NaN(),
                                -0.0,
                                0.0};
      rows[r * kWidth + f] = choices[gen() % std::size(choices)];
    }
  }
  return rows;
}

}  // namespace varnolt::testing_trees
