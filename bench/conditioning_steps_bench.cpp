// conditioning_steps_bench.cpp: time per round of each gradient-conditioning step on its own
// (200K rows by default), to set against the time of growing a tree. Not built by CI. Build and run
// from the repository root after a test build (it links the core libraries of build/test):
//   g++ -std=c++20 -O3 -DNDEBUG -Isrc/core bench/conditioning_steps_bench.cpp
//       build/test/libvn_boost.a build/test/libvn_leaf.a build/test/libvn_grow.a
//       build/test/libvn_split.a build/test/libvn_tree.a build/test/libvn_derive.a
//       build/test/libvn_encode.a build/test/libvn_data.a build/test/libvn_options.a
//       build/test/libvn_platform.a -ltbb -o /tmp/conditioning_steps_bench
//   /tmp/conditioning_steps_bench [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "boost/conditioning.hpp"
#include "options/model.hpp"

using namespace varnolt;

namespace {

template <class Fn>
double millis(int reps, Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
         reps;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> g0(n), h0(n, 1.0), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    g0[i] = normal(gen);
    y[i] = gen() % 2;
  }
  std::vector<double> g = g0, h = h0;
  std::vector<double> pg(n), ph(n), v(n, 0.0);
  const int reps = 20;
  std::printf("%zu rows, milliseconds per call\n", n);
  std::printf("momentum        %8.3f\n", millis(reps, [&] {
                apply_momentum(g, h, pg, ph, 0.5, 1);
              }));
  std::printf("adam            %8.3f\n", millis(reps, [&] {
                g = g0;
                apply_adam(g, h, v, 0.9, 1e-8);
              }));
  std::printf("clip            %8.3f\n", millis(reps, [&] {
                g = g0;
                clip_gradients(g, 0.1);
              }));
  VarnoltModel focus;
  focus.residual_focus_alpha = 1.0;
  std::printf("residual focus  %8.3f\n", millis(reps, [&] {
                g = g0;
                h = h0;
                reweight_residual_focus(focus, g, h);
              }));
  for (const char* criterion : {"rank", "sign"}) {
    std::printf("%-15s %8.3f\n", criterion, millis(reps, [&] {
                  auto out = transform_split_gradients(g0, criterion);
                  if (!out) std::abort();
                }));
  }
  return 0;
}
