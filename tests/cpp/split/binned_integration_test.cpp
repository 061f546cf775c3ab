// Node histograms and split scans on a matrix binned by the training binner (real edges, levels,
// missing codes and sparse index), against the naive histogram.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "data/binned_data.hpp"
#include "data/training_binning.hpp"
#include "split/best_split.hpp"
#include "split/node_histogram.hpp"
#include "split_fixture.hpp"

namespace varnolt {
namespace {

// Bins a random five-column matrix with the training binner, then checks that node histograms
// match the naive histogram and that the histogram and row searches agree on the planted split.
TEST(BinnedIntegration, HistogramsAndSearchesAgreeOnATrainingMatrix) {
  std::mt19937_64 rng(123);
  const std::size_t n = 20000, nf = 5;
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(n * nf);
  for (std::size_t r = 0; r < n; ++r) {
    x[r * nf + 0] = z(rng);
    // About 85% of column 1 is NaN, so its missing sums carry most of the rows.
    x[r * nf + 1] = u(rng) < 0.85 ? std::numeric_limits<double>::quiet_NaN() : z(rng);
    x[r * nf + 2] = static_cast<double>(rng() % 12);  // categorical
    x[r * nf + 3] = u(rng) < 0.2 ? std::numeric_limits<double>::quiet_NaN() : u(rng);
    // Flooring u × 5 gives five integer levels, 0 to 4.
    x[r * nf + 4] = std::floor(u(rng) * 5.0);
  }
  const std::vector<bool> categorical = {false, false, true, false, false};
  BinnedData b = build_binned_data(x, n, nf, 64, categorical, 0);
  ensure_row_major_bins(b);
  std::vector<double> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    grad[r] = (x[r * nf] > 0.3 ? 1.0 : -1.0) + 0.5 * z(rng);
    hess[r] = 0.5 + 0.5 * u(rng);
  }
  std::vector<uint32_t> all(n), part;
  for (uint32_t r = 0; r < n; ++r) {
    all[r] = r;
    // About 70% of rows land in part, so the checks also run on a node that is not the whole
    // matrix.
    if (u(rng) < 0.7) part.push_back(r);
  }
  const std::vector<std::size_t> features = {0, 1, 2, 3, 4};
  std::size_t stride = 1;
  // The stride is the widest bin count, so the slot at s × stride holds every bin of feature s.
  for (std::size_t f : features) stride = std::max(stride, feature_bin_count(b, f));
  for (const auto* rows : {&all, &part}) {
    // The sparse and dense builds must each match the naive sums.
    for (const bool sparse : {false, true}) {
      NodeHistogram h = testing::empty_histogram(nf, stride, 3.0);
      build_node_histograms_switched(b, grad, hess, *rows, features, h, sparse);
      const NodeHistogram ref = testing::naive_histogram(b, grad, hess, *rows, features, stride);
      for (std::size_t s = 0; s < nf; ++s) {
        // Only bins below the feature's own count are compared, because the padding up to the
        // stride holds no data.
        for (std::size_t bin = 0; bin < feature_bin_count(b, s); ++bin) {
          ASSERT_NEAR(h.grad_sums[s * stride + bin], ref.grad_sums[s * stride + bin], 1e-8);
          ASSERT_NEAR(h.hess_sums[s * stride + bin], ref.hess_sums[s * stride + bin], 1e-8);
        }
        ASSERT_NEAR(h.missing_grad[s], ref.missing_grad[s], 1e-8);
        ASSERT_NEAR(h.missing_hess[s], ref.missing_hess[s], 1e-8);
      }
    }
    // The histogram search finds the planted threshold on column 0, as the row search does.
    const auto [G, H] = sum_grad_hess(grad, hess, *rows);
    NodeHistogram h = testing::empty_histogram(nf, stride);
    build_node_histograms(b, grad, hess, *rows, features, h);
    const SplitCandidate from_hist =
        best_split_from_histograms(h, features, features, b, {}, {}, {}, G, H, 1.0, 0.0, 0.0, 1.0,
                                   0.0, 0, 0.0, {}, 0.0, false, {});
    std::vector<double> gb(stride), hb(stride);
    const SplitCandidate from_rows = best_split(b, grad, hess, *rows, features, G, H, 1.0, 0.0, 0.0,
                                                1.0, gb, hb, 0.0, 0, 0.0, {}, 0.0, false);
    EXPECT_EQ(from_hist.feature, 0u);
    EXPECT_EQ(from_rows.feature, 0u);
    EXPECT_EQ(from_hist.split_bin, from_rows.split_bin);
    // The tolerance is relative because the gain grows with the gradient sums.
    EXPECT_NEAR(from_hist.gain, from_rows.gain, 1e-9 * std::fabs(from_rows.gain));
    // split_bin indexes column 0's bin edges, which turns it back into a threshold in data units.
    const double edge = b.bin_edges[0][from_hist.split_bin];
    EXPECT_NEAR(edge, 0.3, 0.1);
    // The recorded left sums are those of the rows the candidate sends left.
    double gl = 0.0, hl = 0.0;
    for (uint32_t r : *rows) {
      // This applies the candidate's threshold and missing direction to row r, so the recorded
      // sums are checked independently.
      if (candidate_goes_left(from_hist, b, r)) {
        gl += grad[r];
        hl += hess[r];
      }
    }
    EXPECT_NEAR(from_hist.left_grad_sum, gl, 1e-8);
    EXPECT_NEAR(from_hist.left_hess_sum, hl, 1e-8);
  }
}

}  // namespace
}  // namespace varnolt
