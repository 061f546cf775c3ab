// bin_bench.cpp: training-binning and new-row coding throughput (1M rows x 50 features by
// default, 2% NaN in one column), single thread and all threads. Not built by CI. Build and run
// from the repository root:
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc/core bench/bin_bench.cpp src/core/data/binned_data.cpp
//       src/core/data/training_binning.cpp src/core/data/row_coding.cpp
//       src/core/data/value_sort.cpp src/core/data/raw_columns.cpp src/core/data/lookup_codes.cpp
//       src/core/platform/*.cpp -ltbb -o /tmp/bin_bench
//   /tmp/bin_bench [rows] [features]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "platform/pool.hpp"

using namespace varnolt;

namespace {

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  std::vector<double> x(n_rows * n_features);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      double v = normal(rng);
      if (f == 5 && unit(rng) < 0.02) v = NAN;
      if (f == 7) v = std::floor(v * 4.0);  // heavy ties
      x[r * n_features + f] = v;
    }
  }
  const std::vector<bool> cat;
  const std::size_t all = std::thread::hardware_concurrency();
  for (const std::size_t threads : {std::size_t{1}, all}) {
    BinnedData b;
    const double t_bin = with_pool(threads, [&] {
      return seconds([&] { b = build_binned_data(x, n_rows, n_features, 255, cat, 0); });
    });
    // The fit's form: the rows copied into column order (as the binding does), then binned with
    // each column given back once coded.
    const double t_columns = with_pool(threads, [&] {
      return seconds([&] {
        RawColumns columns(n_rows, n_features);
        for_each_chunk(n_rows, 512, [&](std::size_t begin, std::size_t end, std::size_t) {
          for (std::size_t f = 0; f < n_features; ++f) {
            double* dst = columns.column(f);
            for (std::size_t r = begin; r < end; ++r) dst[r] = x[r * n_features + f];
          }
        });
        b = build_binned_data(columns, 255, cat, 0);
      });
    });
    std::vector<uint16_t> codes;
    const double t_code = with_pool(threads, [&] {
      return seconds([&] {
        codes = bin_rows_with_edges_parallel(x, n_rows, n_features, b);
      });
    });
    const double t_rm = with_pool(threads, [&] {
      return seconds([&] {
        codes = bin_rows_row_major(x, n_rows, n_features, b);
      });
    });
    std::printf(
        "%zu threads: build_binned_data %.3f s, copy to columns and bin them %.3f s, "
        "column-major coding %.3f s, row-major coding %.3f s (%zu x %zu)\n",
        threads, t_bin, t_columns, t_code, t_rm, n_rows, n_features);
  }
  return 0;
}
