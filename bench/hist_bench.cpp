// hist_bench.cpp: node-histogram build throughput in row-features per second (1M rows x 50
// features by default), single thread and all threads, for the row-major and per-feature paths.
// Not built by CI. Build and run from the repository root (one line):
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc/core bench/hist_bench.cpp src/core/split/*.cpp
//       src/core/data/binned_data.cpp src/core/data/value_sort.cpp src/core/platform/*.cpp -ltbb
//       -o /tmp/hist_bench && /tmp/hist_bench [rows] [features] [bins]
// 255 bins keep the codes in bytes, 256 or more in 16 bits. `[rows] [features] [bins] density`
// only times nodes of 1/k of the rows with a missing feature, row-major copy against columns.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pool.hpp"
#include "split/best_split.hpp"
#include "split/node_histogram.hpp"

using namespace varnolt;

namespace {

BinnedData make_matrix(std::size_t n_rows, std::size_t n_features, std::size_t n_bins) {
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.n_raw_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  std::mt19937_64 rng(1);
  for (auto& c : b.bin_indices) c = static_cast<uint16_t>(rng() % n_bins);
  b.bin_edges.assign(n_features, std::vector<double>(n_bins, 0.0));
  b.is_categorical.assign(n_features, false);
  b.feature_has_missing.assign(n_features, false);
  b.feature_non_missing_count.assign(n_features, static_cast<uint32_t>(n_rows));
  b.non_missing_offsets.assign(n_features + 1, 0);
  return b;
}

void add_row_major(BinnedData& b) {
  invalidate_row_major_bins(b);
  ensure_row_major_bins(b);
}

double time_builds(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                   const std::vector<uint32_t>& rows, const std::vector<std::size_t>& features,
                   std::size_t stride, std::size_t threads) {
  NodeHistogram hist;
  hist.stride = stride;
  hist.n_slots = features.size();
  hist.grad_sums.assign(stride * features.size(), 0.0);
  hist.hess_sums.assign(stride * features.size(), 0.0);
  hist.missing_grad.assign(features.size(), 0.0);
  hist.missing_hess.assign(features.size(), 0.0);
  double best = 1e300;
  with_pool(threads, [&] {
    build_node_histograms(b, g, h, rows, features, hist);  // warm-up
    for (int rep = 0; rep < 5; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      build_node_histograms(b, g, h, rows, features, hist);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = s < best ? s : best;
    }
  });
  return static_cast<double>(rows.size()) * static_cast<double>(features.size()) / best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const std::size_t n_bins = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 255;
  const std::size_t all = std::thread::hardware_concurrency();
  BinnedData col_major = make_matrix(n_rows, n_features, n_bins);
  BinnedData row_major = col_major;
  add_row_major(row_major);
  std::mt19937_64 rng(2);
  std::vector<double> g(n_rows), h(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    g[i] = static_cast<double>(rng() % 1000) / 500.0 - 1.0;
    h[i] = static_cast<double>(rng() % 1000) / 1000.0;
  }
  std::vector<uint32_t> full(n_rows), half, deep;
  for (std::size_t r = 0; r < n_rows; ++r) {
    full[r] = static_cast<uint32_t>(r);
    if (rng() % 2) half.push_back(static_cast<uint32_t>(r));
    if (rng() % 32 == 0) deep.push_back(static_cast<uint32_t>(r));
  }
  // One feature with a few missing codes: the row-major copy is there, but the build takes the
  // per-feature path (as in a fit on data with any missing value).
  BinnedData with_missing = row_major;
  for (std::size_t r = 0; r < n_rows; r += 50) with_missing.bin_indices[r] = kMissingCode;
  add_row_major(with_missing);
  with_missing.feature_has_missing[0] = true;
  with_missing.feature_non_missing_count[0] = static_cast<uint32_t>(n_rows - (n_rows + 49) / 50);
  std::vector<std::size_t> features(n_features);
  for (std::size_t f = 0; f < n_features; ++f) features[f] = f;
  if (argc > 4 && std::string(argv[4]) == "density") {
    // Which copy the per-feature path should read at a node share of 1/k: the build reads the
    // row-major copy at or below its threshold share and the columns above it, so set the
    // threshold high when timing the copy at large shares.
    BinnedData columns_only = with_missing;
    invalidate_row_major_bins(columns_only);
    for (const std::size_t k : {2, 3, 4, 6, 8, 12, 16, 32, 64}) {
      std::vector<uint32_t> node;
      std::mt19937_64 pick(5);
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (pick() % k == 0) node.push_back(static_cast<uint32_t>(r));
      }
      const double copy = time_builds(with_missing, g, h, node, features, 256, 1);
      const double cols = time_builds(columns_only, g, h, node, features, 256, 1);
      std::printf("1/%-3zu row-major copy %.3e   columns %.3e   copy/columns %.2f\n", k, copy, cols,
                  copy / cols);
    }
    return 0;
  }
  std::printf("%zu rows x %zu features, %zu bins; row-features per second (best of 5)\n", n_rows,
              n_features, n_bins);
  struct Case {
    const char* name;
    const BinnedData* b;
    const std::vector<uint32_t>* rows;
  } cases[] = {{"row-major, full node", &row_major, &full},
               {"row-major, half node", &row_major, &half},
               {"per-feature, full node", &col_major, &full},
               {"per-feature, half node", &col_major, &half},
               {"per-feature, 1/32 node", &col_major, &deep},
               {"missing, full node", &with_missing, &full},
               {"missing, half node", &with_missing, &half},
               {"missing, 1/32 node", &with_missing, &deep}};
  for (const Case& c : cases) {
    const double one = time_builds(*c.b, g, h, *c.rows, features, 256, 1);
    const double many = time_builds(*c.b, g, h, *c.rows, features, 256, all);
    std::printf("%-26s 1 thread %.3e   %zu threads %.3e\n", c.name, one, all, many);
  }
  // The direct row scan of best_split (per-feature histograms in scratch, then the scans).
  for (const std::size_t threads : {std::size_t{1}, all}) {
    double best = 1e300;
    with_pool(threads, [&] {
      std::vector<double> gb(n_bins), hb(n_bins);
      const auto [G, H] = sum_grad_hess(g, h, full);
      for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        const SplitCandidate c = best_split(col_major, g, h, full, features, G, H, 1.0, 0.0, 0.0,
                                            1.0, gb, hb, 0.0, 0, 0.0, {}, 0.0, false);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = s < best ? s : best;
        if (c.feature >= n_features) std::printf("unexpected feature\n");
      }
    });
    std::printf("best_split row scan, full node, %zu thread(s): %.3e row-features/s\n", threads,
                static_cast<double>(n_rows * n_features) / best);
  }
  return 0;
}
