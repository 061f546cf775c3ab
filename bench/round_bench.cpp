// round_bench.cpp: rounds per second of the per-round tree driver: 4 depth-6 trees per round over
// N rows x 50 features, the items grown together on the pool against the same items one after
// another, on one thread and on all. Not built by CI.
//
// Build from the repository root after a build of build/test (links its static libraries):
//   L=build/test; g++ -std=c++20 -O2 -DNDEBUG -Isrc/core bench/round_bench.cpp \
//     -Wl,--start-group $L/libvn_*.a -Wl,--end-group -ltbb -o /tmp/round_bench
// Run: /tmp/round_bench [rows] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "boost/round_trees.hpp"
#include "data/training_binning.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"

using namespace varnolt;

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const uint64_t d = 50;
  const uint64_t k = 4;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n * d);
  for (double& v : x) v = normal(gen);
  const BinnedData binned = build_binned_data(x, n, d, 255, {}, 0);
  std::vector<double> g(n), h(n, 1.0);
  for (uint64_t r = 0; r < n; ++r) g[r] = -(x[r * d] + 0.5 * x[r * d + 1] * x[r * d + 2]);
  VarnoltModel model;
  model.task = "regression";
  model.max_depth = 6;
  model.subsample_rate = 0.8;
  model.colsample_bytree = 0.8;
  Rng rng(7);
  std::vector<RowList> rows(k);
  for (RowList& list : rows) list = sample_rows(0.8, false, rng, n);
  std::vector<uint64_t> seeds(k);
  for (uint64_t& s : seeds) s = rng.next_u64();
  std::vector<int8_t> monotone(d, 0);
  RoundContext ctx;
  ctx.model = &model;
  ctx.binned = &binned;
  ctx.k = k;
  ctx.depth = 6;
  ctx.lambda = 1.0;
  ctx.n_features = d;
  ctx.n_rows = n;
  ctx.split_grad = g;
  ctx.split_hess = h;
  ctx.grad = g;
  ctx.hess = h;
  ctx.rows = rows;
  ctx.seeds = seeds;
  ctx.leaf_budget = 64;
  ctx.monotone = monotone;

  auto rate = [&](std::size_t threads, bool together) {
    return with_pool(threads, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < rounds; ++r) {
        ctx.round = static_cast<uint64_t>(r);
        if (together) {
          volatile std::size_t sink = build_round_trees(ctx).size();
          (void)sink;
        } else {
          for (uint64_t i = 0; i < k; ++i) {
            volatile std::size_t sink = build_round_item(ctx, i).tree.values.size();
            (void)sink;
          }
        }
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return rounds / s;
    });
  };
  const std::size_t all = std::thread::hardware_concurrency();
  std::printf("%llu rows x %llu features, %llu trees per round, depth 6\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(d),
              static_cast<unsigned long long>(k));
  for (const std::size_t threads : {std::size_t{1}, all}) {
    const double sequential = rate(threads, false);
    const double together = rate(threads, true);
    std::printf("%2zu threads: one after another %.3f rounds/s, driver %.3f rounds/s (x%.2f)\n",
                threads, sequential, together, together / sequential);
  }
  return 0;
}
