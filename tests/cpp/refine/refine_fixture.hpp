// refine_fixture.hpp: random binned matrices and ensembles for the refinement tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/tree_builder.hpp"

namespace varnolt::testing_refine {

// n rows of nf features with codes 0 .. n_codes-1 (edges 0.5, 1.5, ...); `missing` of the codes
// are the missing code. Features flagged in `categorical` are categorical.
inline BinnedData random_binned(std::mt19937& gen, std::size_t n, std::size_t nf,
                                uint16_t n_codes, const std::vector<bool>& categorical = {},
                                double missing = 0.0) {
  BinnedData b;
  b.n_rows = n;
  b.n_features = nf;
  b.n_raw_features = nf;
  b.bin_indices.resize(n * nf);
  std::uniform_int_distribution<int> code(0, n_codes - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (auto& c : b.bin_indices) c = unit(gen) < missing ? kMissingCode : static_cast<uint16_t>(code(gen));
  std::vector<double> edges;
  for (uint16_t i = 0; i < n_codes; ++i) edges.push_back(i + 0.5);
  b.bin_edges.assign(nf, edges);
  b.is_categorical = categorical;
  b.is_categorical.resize(nf, false);
  b.feature_has_missing.assign(nf, missing > 0.0);
  b.feature_non_missing_count.assign(nf, static_cast<uint32_t>(n));
  return b;
}

// The matrix of `b`'s rows in the order `rows` lists them (a row may come more than once), with
// the same edges: a matrix of random_binned's kind (no missing codes).
inline BinnedData rows_of(const BinnedData& b, const std::vector<uint32_t>& rows) {
  BinnedData out = b;
  out.n_rows = rows.size();
  out.bin_indices.resize(rows.size() * b.n_features);
  for (std::size_t f = 0; f < b.n_features; ++f) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out.bin_indices[f * rows.size() + i] = b.bin_indices[f * b.n_rows + rows[i]];
    }
  }
  out.feature_non_missing_count.assign(b.n_features, static_cast<uint32_t>(rows.size()));
  return out;
}

// The entries of v at `rows`, in that order.
template <class T>
std::vector<T> entries_at(const std::vector<T>& v, const std::vector<uint32_t>& rows) {
  std::vector<T> out;
  for (const uint32_t r : rows) out.push_back(v[r]);
  return out;
}

// A model of `n_trees` random trees of the given depth over the matrix's features.
inline VarnoltModel random_model(std::mt19937& gen, const BinnedData& b, std::size_t n_trees,
                                 int depth, uint16_t n_codes) {
  VarnoltModel model;
  model.learning_rate = 0.3;
  for (std::size_t t = 0; t < n_trees; ++t) {
    model.trees.push_back(testing_trees::random_tree(gen, depth,
                                                     static_cast<uint32_t>(b.n_features), n_codes,
                                                     b.is_categorical));
  }
  return model;
}

inline std::vector<double> random_labels(std::mt19937& gen, std::size_t n, const char* task) {
  std::vector<double> y(n);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::poisson_distribution<int> counts(2.0);
  for (auto& v : y) {
    if (std::string(task) == "binary" || std::string(task) == "rank") {
      v = unit(gen) < 0.4 ? 1.0 : 0.0;
    } else if (std::string(task) == "poisson") {
      v = counts(gen);
    } else {
      v = 3.0 * unit(gen) - 1.0;
    }
  }
  return y;
}

// The scale a multiclass refit takes, found as written out here: margins (rows x K) without the
// tree (and, under a blend, with what the blend keeps of it), `moves` each row's class-k move at
// a = 1; from a = 1 at most five Newton steps on the summed log-loss of the rows `used` marks (all
// when empty), each clamped to [0, 2]. Probabilities by a full softmax of each row.
inline double class_refit_scale(const std::vector<double>& margins, std::size_t K, std::size_t k,
                                const std::vector<double>& moves,
                                const std::vector<uint64_t>& classes,
                                const std::vector<bool>& used = {}) {
  double a = 1.0;
  for (int it = 0; it < 5; ++it) {
    double ga = 0.0, ha = 0.0;
    for (std::size_t r = 0; r < moves.size(); ++r) {
      if (!used.empty() && !used[r]) continue;
      std::vector<double> m(margins.begin() + static_cast<std::ptrdiff_t>(r * K),
                            margins.begin() + static_cast<std::ptrdiff_t>(r * K + K));
      m[k] += a * moves[r];
      const double top = *std::max_element(m.begin(), m.end());
      double sum = 0.0;
      for (const double v : m) sum += std::exp(v - top);
      const double p = std::exp(m[k] - top) / sum;
      ga += moves[r] * (p - (classes[r] == k ? 1.0 : 0.0));
      ha += std::max(p * (1.0 - p), 1e-16) * moves[r] * moves[r];
    }
    if (std::abs(ha) < 1e-30) break;
    a = std::clamp(a - ga / ha, 0.0, 2.0);
  }
  return a;
}

}  // namespace varnolt::testing_refine
