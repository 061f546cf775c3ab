// multi_grow_bench.cpp: time to grow one shared multi-output tree (depth-wise in the diagonal and
// the full-hessian form, oblivious in the diagonal form), on 1 thread and on all threads.
// Not built by CI. Build the core libraries first (scripts/test.sh), then from the repository root:
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc/core bench/multi_grow_bench.cpp \
//       -Wl,--start-group build/test/libvn_*.a -Wl,--end-group -ltbb -o /tmp/multi_grow_bench
//   /tmp/multi_grow_bench [rows] [features] [classes] [depth]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "multi/multi_grow.hpp"
#include "platform/pool.hpp"

using namespace varnolt;

namespace {

BinnedData make_matrix(std::size_t n_rows, std::size_t n_features, std::size_t n_bins,
                       std::vector<int>& y, std::size_t K) {
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.n_raw_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  std::mt19937_64 rng(1);
  y.resize(n_rows);
  for (auto& v : y) v = static_cast<int>(rng() % K);
  for (std::size_t f = 0; f < n_features; ++f) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      // A third of the features carry the label, the rest are noise.
      const bool signal = f % 3 == 0 && rng() % 4 != 0;
      b.bin_indices[f * n_rows + r] =
          static_cast<uint16_t>(signal ? (y[r] * n_bins / K + rng() % (n_bins / K)) : rng() % n_bins);
    }
  }
  b.bin_edges.assign(n_features, std::vector<double>(n_bins, 0.0));
  b.is_categorical.assign(n_features, false);
  b.feature_has_missing.assign(n_features, false);
  b.feature_non_missing_count.assign(n_features, static_cast<uint32_t>(n_rows));
  b.non_missing_offsets.assign(n_features + 1, 0);
  return b;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t F = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 30;
  const std::size_t K = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5;
  const std::size_t depth = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 6;
  std::vector<int> y;
  const BinnedData b = make_matrix(n, F, 64, y, K);
  std::vector<double> grad(K * n), hess(K * n), prob(n * K, 1.0 / static_cast<double>(K));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k < K; ++k) {
      const double p = 1.0 / static_cast<double>(K);
      grad[k * n + r] = p - (static_cast<int>(k) == y[r] ? 1.0 : 0.0);
      hess[k * n + r] = p * (1 - p);
    }
  }
  std::vector<uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<bool> mask(F, true);
  const MultiOutputData data{b, grad, hess, prob, K, n};
  const std::size_t all = std::thread::hardware_concurrency();
  std::printf("%zu rows x %zu features x %zu classes, depth %zu\n", n, F, K, depth);
  for (const std::size_t threads : {std::size_t{1}, all}) {
    MultiGrowSettings s;
    s.max_depth = depth;
    DecisionTree t;
    const double diag = seconds([&] {
      with_pool(threads, [&] { grow_tree_multi_output(t, data, rows, mask, s); });
    });
    s.coupled = true;
    const double full = seconds([&] {
      with_pool(threads, [&] { grow_tree_multi_output(t, data, rows, mask, s); });
    });
    s.coupled = false;
    const double obl = seconds([&] {
      with_pool(threads, [&] { grow_tree_multi_output_oblivious(t, data, rows, mask, s); });
    });
    std::printf("%3zu threads: depth-wise diagonal %.3f s, full %.3f s, oblivious %.3f s\n",
                threads, diag, full, obl);
  }
  return 0;
}
