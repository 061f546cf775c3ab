// loop_bench.cpp: rounds per second of the boosting loop on 1M rows x 50 features, depth 6, 256
// bins, all threads, for "regression" and "binary". Not built by CI. Build the core libraries
// first (scripts/test.sh), then from the repository root:
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc/core bench/loop_bench.cpp \
//       -Wl,--start-group build/test/libvn_*.a -Wl,--end-group -ltbb -o /tmp/loop_bench
//   /tmp/loop_bench [rows] [features] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "boost/boost_loop.hpp"
#include "data/training_binning.hpp"
#include "options/model.hpp"
#include "platform/pool.hpp"

using namespace varnolt;

namespace {

void run(const std::string& task, uint64_t n, uint64_t d, uint64_t rounds) {
  std::vector<double> x(n * d);
  std::vector<double> y(n);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (uint64_t r = 0; r < n; ++r) {
    double* row = &x[r * d];
    for (uint64_t f = 0; f < d; ++f) row[f] = normal(gen);
    const double s = row[0] - 0.5 * row[1] + row[2] * row[3] + (row[4] > 0 ? 1.0 : 0.0);
    y[r] = task == "binary" ? (s + normal(gen) > 0 ? 1.0 : 0.0) : s + 0.5 * normal(gen);
  }
  with_default_pool([&] {
    BinnedData binned = build_binned_data(x, n, d, 256, {}, 0);
    VarnoltModel model;
    model.task = task;
    model.max_depth = 6;
    model.learning_rate = 0.1;
    const auto start = std::chrono::steady_clock::now();
    fit_boosting(model, binned, y, n, d, rounds, nullptr, x, d, std::nullopt, std::nullopt,
                 std::nullopt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("task=%s rows=%llu features=%llu depth=6 bins=256 threads=%zu: %.3f s for %zu "
                "trees of %llu rounds, %.2f rounds/s\n",
                task.c_str(), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(d), current_num_threads(), seconds,
                model.trees.size(), static_cast<unsigned long long>(rounds),
                static_cast<double>(rounds) / seconds);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  const uint64_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  for (const char* task : {"regression", "binary"}) run(task, n, d, rounds);
  return 0;
}
