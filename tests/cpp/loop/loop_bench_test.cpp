// loop_bench_test.cpp: rounds per second of the loop on 1M rows x 50 features, depth 6, 256 bins,
// all threads. Disabled by default; run with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "boost/boost_loop.hpp"
#include "data/training_binning.hpp"
#include "options/model.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

// Each instantiation below passes its task string to `model.task`, so one body times both the
// regression and binary losses.
class LoopBench : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopBench, DISABLED_RoundsPerSecond) {
  const std::string task = GetParam();
  // With n * d doubles, x alone holds 50M values, about 400 MB, before binning makes its own copy.
  const uint64_t n = 1000000;
  const uint64_t d = 50;
  std::vector<double> x(n * d);
  std::vector<double> y(n);
  // A fixed seed gives every run the same data, so timings compare across builds.
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (uint64_t r = 0; r < n; ++r) {
    double* row = &x[r * d];
    for (uint64_t f = 0; f < d; ++f) row[f] = normal(gen);
    // Only features 0 to 4 carry signal (linear, product and step terms); the other 45 are pure
    // noise the splitter must still scan.
    const double s = row[0] - 0.5 * row[1] + row[2] * row[3] + (row[4] > 0 ? 1.0 : 0.0);
    // Any task other than "binary" gets a continuous target with noise of standard deviation 0.5.
    y[r] = task == "binary" ? (s + normal(gen) > 0 ? 1.0 : 0.0) : s + 0.5 * normal(gen);
  }
  const uint64_t rounds = 20;
  with_default_pool([&] {
    BinnedData binned = build_binned_data(x, n, d, 256, {}, 0);
    VarnoltModel model;
    model.task = task;
    model.max_depth = 6;
    model.learning_rate = 0.1;
    // The clock starts after binning, so only `fit_boosting` is timed.
    const auto start = std::chrono::steady_clock::now();
    fit_boosting(model, binned, y, n, d, rounds, nullptr, x, d, std::nullopt, std::nullopt,
                 std::nullopt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[bench] task=%s rows=%llu features=%llu depth=6 bins=256 threads=%zu: "
                "%.3f s for %llu rounds, %.2f rounds/s\n",
                task.c_str(), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(d), current_num_threads(), seconds,
                static_cast<unsigned long long>(rounds), static_cast<double>(rounds) / seconds);
    // Checks that the run grew one tree per round, so a run that stopped early is not reported as
    // fast.
    EXPECT_EQ(model.trees.size(), rounds);
  });
}

INSTANTIATE_TEST_SUITE_P(Tasks, LoopBench, ::testing::Values("regression", "binary"));

}  // namespace
}  // namespace varnolt
