// split_fixture.hpp: small hand-built binned matrices, a naive histogram and a comparison of split
// results for the split tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt::testing {

// A feature of the test matrix: its codes (0xFFFF = missing), bin count and kind.
struct TestColumn {
  std::vector<uint16_t> codes;
  std::size_t n_bins = 2;
  bool categorical = false;
};

// Builds a consistent BinnedData (flags, counts, sparse offsets) from columns of codes. Numeric
// features get n_bins edges 0..n_bins-1; categorical ones n_bins-1 levels plus the extra bin.
inline BinnedData make_binned(const std::vector<TestColumn>& cols, bool row_major) {
  BinnedData b;
  b.n_features = cols.size();
  b.n_rows = cols.empty() ? 0 : cols[0].codes.size();
  b.n_raw_features = b.n_features;
  b.non_missing_offsets.push_back(0);
  for (const TestColumn& c : cols) {
    b.bin_indices.insert(b.bin_indices.end(), c.codes.begin(), c.codes.end());
    const std::size_t n_edges = c.categorical ? c.n_bins - 1 : c.n_bins;
    std::vector<double> edges(n_edges);
    for (std::size_t i = 0; i < n_edges; ++i) edges[i] = static_cast<double>(i);
    b.bin_edges.push_back(edges);
    b.is_categorical.push_back(c.categorical);
    uint32_t nnz = 0;
    for (uint16_t v : c.codes) nnz += v != kMissingCode;
    const bool has_missing = nnz != c.codes.size();
    b.feature_has_missing.push_back(has_missing);
    b.feature_non_missing_count.push_back(nnz);
    // The sparse entries are read from the codes, as in a fit's matrix.
    b.non_missing_offsets.push_back(b.non_missing_offsets.back() + (has_missing ? nnz : 0));
  }
  if (row_major) ensure_row_major_bins(b);
  return b;
}

// A column of uniform codes in [0, n_bins) with the given share of missing cells.
inline TestColumn random_column(std::mt19937_64& rng, std::size_t n_rows, std::size_t n_bins,
                                double missing_share, bool categorical = false) {
  TestColumn c;
  c.n_bins = n_bins;
  c.categorical = categorical;
  c.codes.resize(n_rows);
  std::uniform_int_distribution<int> bin(0, static_cast<int>(n_bins) - 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (auto& v : c.codes)
    v = u(rng) < missing_share ? kMissingCode : static_cast<uint16_t>(bin(rng));
  return c;
}

inline std::vector<double> random_vector(std::mt19937_64& rng, std::size_t n, double lo,
                                         double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The reference: one plain loop per slot in row-list order.
inline NodeHistogram naive_histogram(const BinnedData& b, const std::vector<double>& grad,
                                     const std::vector<double>& hess,
                                     const std::vector<uint32_t>& rows,
                                     const std::vector<std::size_t>& features, std::size_t stride) {
  NodeHistogram h;
  h.stride = stride;
  h.n_slots = features.size();
  h.grad_sums.assign(stride * features.size(), 0.0);
  h.hess_sums.assign(stride * features.size(), 0.0);
  h.missing_grad.assign(features.size(), 0.0);
  h.missing_hess.assign(features.size(), 0.0);
  for (std::size_t s = 0; s < features.size(); ++s) {
    for (uint32_t r : rows) {
      const uint16_t c = training_code(b, features[s], r);
      if (c == kMissingCode) {
        h.missing_grad[s] += grad[r];
        h.missing_hess[s] += hess[r];
      } else {
        h.grad_sums[s * stride + c] += grad[r];
        h.hess_sums[s * stride + c] += hess[r];
      }
    }
  }
  return h;
}

inline NodeHistogram empty_histogram(std::size_t slots, std::size_t stride, double fill = 0.0) {
  NodeHistogram h;
  h.stride = stride;
  h.n_slots = slots;
  h.grad_sums.assign(slots * stride, fill);
  h.hess_sums.assign(slots * stride, fill);
  h.missing_grad.assign(slots, fill);
  h.missing_hess.assign(slots, fill);
  return h;
}

// Two threshold searches' results, field by field, the gain's bits included.
inline void expect_same_split(const SplitCandidate& a, const SplitCandidate& b) {
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.split_bin, b.split_bin);
  EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
  EXPECT_EQ(a.is_cat, b.is_cat);
  EXPECT_EQ(a.cat_left_mask, b.cat_left_mask);
}

}  // namespace varnolt::testing
