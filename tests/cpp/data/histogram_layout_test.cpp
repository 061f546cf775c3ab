// Node histograms of a matrix binned from raw rows (with missing values, so the build takes the
// per-feature path) are the same bits whichever code layout the kernels read: the column-major
// codes or the row-major copy, which sparse nodes read. Both equal a plain loop in list order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/binned_data.hpp"
#include "data/training_binning.hpp"
#include "platform/pool.hpp"
#include "split/node_histogram.hpp"

namespace varnolt {
namespace {

NodeHistogram empty_hist(std::size_t slots, std::size_t stride) {
  NodeHistogram h;
  h.stride = stride;
  h.n_slots = slots;
  h.grad_sums.assign(slots * stride, 3.0);  // stale contents must be overwritten
  h.hess_sums.assign(slots * stride, 3.0);
  h.missing_grad.assign(slots, 3.0);
  h.missing_hess.assign(slots, 3.0);
  return h;
}

// Per slot, every row of the node in list order: its bin, or the missing sums.
NodeHistogram plain_loop(const BinnedData& b, const std::vector<double>& g,
                         const std::vector<double>& h, const std::vector<uint32_t>& rows,
                         const std::vector<std::size_t>& features, std::size_t stride) {
  NodeHistogram out = empty_hist(features.size(), stride);
  std::fill(out.grad_sums.begin(), out.grad_sums.end(), 0.0);
  std::fill(out.hess_sums.begin(), out.hess_sums.end(), 0.0);
  for (std::size_t s = 0; s < features.size(); ++s) {
    double gm = 0.0, hm = 0.0;
    for (const uint32_t r : rows) {
      const uint16_t c = b.bin_indices[features[s] * b.n_rows + r];
      if (c == kMissingCode) {
        gm += g[r];
        hm += h[r];
      } else {
        out.grad_sums[s * stride + c] += g[r];
        out.hess_sums[s * stride + c] += h[r];
      }
    }
    out.missing_grad[s] = gm;
    out.missing_hess[s] = hm;
  }
  return out;
}

// Each slot's first bin-count cells (the build leaves the rest of the window alone).
void expect_bits_equal(const BinnedData& b, const std::vector<std::size_t>& features,
                       const NodeHistogram& got, const NodeHistogram& want, const char* what) {
  for (std::size_t s = 0; s < features.size(); ++s) {
    for (std::size_t bin = 0; bin < feature_bin_count(b, features[s]); ++bin) {
      const std::size_t i = s * want.stride + bin;
      ASSERT_EQ(got.grad_sums[i], want.grad_sums[i]) << what << " slot " << s << " bin " << bin;
      ASSERT_EQ(got.hess_sums[i], want.hess_sums[i]) << what << " slot " << s << " bin " << bin;
    }
  }
  for (std::size_t s = 0; s < want.missing_grad.size(); ++s) {
    ASSERT_EQ(got.missing_grad[s], want.missing_grad[s]) << what << " slot " << s;
    ASSERT_EQ(got.missing_hess[s], want.missing_hess[s]) << what << " slot " << s;
  }
}

class HistogramLayout : public ::testing::TestWithParam<double> {};

TEST_P(HistogramLayout, RowMajorAndColumnCodesGiveThePlainLoopBits) {
  const std::size_t n = 40000, nf = 9;
  std::mt19937_64 rng(17);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<double> x(n * nf);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < nf; ++f) {
      double v = f == 2 ? std::floor(normal(rng) * 2.0)
                 : f == 3 ? std::floor(unit(rng) * 20.0)  // categorical, 20 levels
                          : normal(rng);
      // Feature 1 a little missing, feature 4 mostly missing (sparse-eligible in big nodes).
      if ((f == 1 && unit(rng) < 0.1) || (f == 4 && unit(rng) < 0.8)) {
        v = std::numeric_limits<double>::quiet_NaN();
      }
      x[r * nf + f] = v;
    }
  }
  BinnedData columns = build_binned_data(x, n, nf, 64, {false, false, false, true}, 0);
  BinnedData with_copy = columns;
  ensure_row_major_bins(with_copy);
  std::vector<double> g(n), h(n);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = normal(rng);
    h[r] = 0.1 + unit(rng);
  }
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < n; ++r) {
    if (unit(rng) < GetParam()) rows.push_back(r);
  }
  // The slots in an order of their own; feature 4 is left out where a sparse walk would reorder
  // its sums (nodes of more than two thirds of its non-missing count use that walk).
  std::vector<std::size_t> features = {8, 1, 0, 3, 2, 7, 5, 6};
  if (rows.size() * 2 > columns.feature_non_missing_count[4]) features.push_back(4);
  const std::size_t stride = 80;
  const NodeHistogram want = plain_loop(columns, g, h, rows, features, stride);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    for (const BinnedData* b : {&columns, &with_copy}) {
      NodeHistogram got = empty_hist(features.size(), stride);
      with_pool(threads, [&] {
        build_node_histograms_switched(*b, g, h, rows, features, got, false);
      });
      expect_bits_equal(columns, features, got, want, b == &columns ? "column codes" : "row-major copy");
    }
  }
}

// Node shares below and above the one-in-eight density at which the row-major copy is read.
INSTANTIATE_TEST_SUITE_P(NodeShares, HistogramLayout, ::testing::Values(0.0, 0.01, 0.1, 0.124, 0.3));

}  // namespace
}  // namespace varnolt
