// route_bench.cpp: rows per second of the tree walkers: 1M coded rows through 100 depth-6 trees
// on all cores (row-major codes: packed trees walked in 8-row lockstep blocks as predict does, row
// by row, and the unpacked plain walker), the training margin update over column-major codes, and
// a whole predict call (coding included). Not built by CI.
//
// Build and run from the repository root:
//   g++ -std=c++20 -O2 -DNDEBUG -Isrc/core -Itests/cpp bench/route_bench.cpp src/core/tree/*.cpp \
//       src/core/data/*.cpp src/core/derive/*.cpp src/core/leaf/extra_terms.cpp \
//       src/core/platform/*.cpp -ltbb -o /tmp/route_bench
// Run: /tmp/route_bench [rows] [trees] [depth]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/row_coding.hpp"
#include "data/training_binning.hpp"
#include "platform/pool.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/margins.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"
#include "tree/tree_builder.hpp"

using namespace varnolt;

namespace {

// Builds a complete tree in heap order, where node i's children are 2i+1 and 2i+2. At depth 6 that
// is 2^7 - 1 = 127 nodes, so nodes 63 to 126 are the 64 leaves. Every node draws a value; only
// inner nodes draw a feature, a bin below n_bins and a missing direction.
DecisionTree random_tree(std::mt19937& gen, int depth, uint32_t n_features, uint16_t n_bins) {
  const std::size_t n = (std::size_t{1} << (depth + 1)) - 1;
  DecisionTree t = testing_trees::make_tree(n);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    t.values[i] = val(gen);
    // A leaf is a node whose right child would fall past the end, e.g. i = 63 gives 128 >= 127; it
    // keeps only its value.
    if (2 * i + 2 >= n) continue;
    t.split_features[i] = gen() % n_features;
    t.split_bins[i] = static_cast<uint16_t>(gen() % n_bins);
    t.left_children[i] = static_cast<uint32_t>(2 * i + 1);
    t.right_children[i] = static_cast<uint32_t>(2 * i + 2);
    t.missing_goes_left[i] = gen() % 2;
  }
  return t;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_trees = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int depth = argc > 3 ? std::atoi(argv[3]) : 6;
  // The feature count is fixed at 28, whatever the arguments.
  const std::size_t width = 28;
  const uint16_t n_bins = 255;

  std::mt19937 gen(1);
  std::normal_distribution<double> nd;
  std::vector<double> raw(n_rows * width);
  for (double& v : raw) v = nd(gen);
  VarnoltModel model;
  // The trees are random, so the data only supplies the binning and the codes that the walkers
  // read. Split bins are drawn from 0..254, while the binning is asked for n_bins + 1 = 256 bins.
  model.binned = with_default_pool([&] {
    return build_binned_data(raw, n_rows, width, n_bins + 1, {}, 0);
  });
  for (std::size_t i = 0; i < n_trees; ++i) model.trees.push_back(random_tree(gen, depth, width, n_bins));
  model.learning_rate = 0.1;
  // Row-major codes: row r's 28 codes start at r * width, which is the layout every packed walker
  // below reads.
  const std::vector<uint16_t> codes = with_default_pool(
      [&] { return bin_rows_row_major(raw, n_rows, width, *model.binned); });

  std::vector<PackedTree> packed;
  // The trees are packed once here, so that no timed run pays for the packing.
  for (const auto& t : model.trees) packed.push_back(pack_plain_tree(t, width));
  std::vector<double> out(n_rows);
  // Walks one row at a time through every packed tree and sums each tree's value times 0.1, in
  // 64-row chunks on the default pool.
  const auto route_packed = [&] {
    with_default_pool([&] {
      for_each_chunk(n_rows, 64, [&](std::size_t b, std::size_t e, std::size_t) {
        for (std::size_t r = b; r < e; ++r) {
          double m = 0.0;
          const uint16_t* row = codes.data() + r * width;
          for (const PackedTree& p : packed) m += 0.1 * packed_value(p, row);
          out[r] = m;
        }
      });
    });
  };
  // Blocks of 64 rows walk one tree at a time, eight rows in lockstep (what predict does).
  const auto route_packed_here = [&] {
    // Opens no pool of its own, so it runs on whichever pool is current: the default pool in
    // route_blocked, and a one-thread pool in the timing further down.
    for_each_chunk(n_rows, 64, [&](std::size_t b, std::size_t e, std::size_t) {
      // m and v are sized for the 64-row chunks; m holds each row's running sum across the trees.
      double m[64] = {};
      double v[64];
      for (const PackedTree& p : packed) {
        packed_values(p, codes.data() + b * width, width, e - b, v);
        for (std::size_t k = 0; k < e - b; ++k) m[k] += 0.1 * v[k];
      }
      for (std::size_t k = 0; k < e - b; ++k) out[b + k] = m[k];
    });
  };
  const auto route_blocked = [&] { with_default_pool(route_packed_here); };
  const auto route_plain = [&] {
    with_default_pool([&] {
      for_each_chunk(n_rows, 64, [&](std::size_t b, std::size_t e, std::size_t) {
        for (std::size_t r = b; r < e; ++r) {
          double m = 0.0;
          // The same sum taken through the unpacked tree, reading the same row-major codes.
          for (const DecisionTree& t : model.trees) m += 0.1 * tree_value_plain_row_major(t, codes, width, r);
          out[r] = m;
        }
      });
    });
  };
  // The untimed first run keeps one-off startup costs out of the timings that follow.
  route_packed();  // warm-up
  const std::size_t threads = with_default_pool([] { return current_num_threads(); });
  const double tp = seconds(route_packed);
  const double tb = seconds(route_blocked);
  const double tu = seconds(route_plain);
  std::vector<double> pred;
  // Times a whole predict call, raw rows in, so the coding of the rows is included; pred is also
  // used in the check at the end.
  const double tw = seconds([&] {
    pred = with_default_pool([&] { return predict_rows(model, raw, n_rows, width, {}); });
  });
  // The training path adds each tree into margins over the column-major codes of model.binned, not
  // over the row-major codes.
  std::vector<double> margins(n_rows, 0.0);
  const double tm = seconds([&] {
    with_default_pool([&] {
      for (const DecisionTree& t : model.trees) add_tree_to_predictions(t, *model.binned, margins, 0.1);
    });
  });
  std::printf("%zu rows x %zu trees of depth %d, %zu features, %zu threads\n", n_rows, n_trees,
              depth, width, threads);
  std::printf("packed, row by row:                 %.3f s  %.3g rows/s\n", tp, n_rows / tp);
  std::printf("packed, 8-row lockstep blocks:      %.3f s  %.3g rows/s\n", tb, n_rows / tb);
  std::printf("tree_value_plain_row_major:         %.3f s  %.3g rows/s\n", tu, n_rows / tu);
  std::printf("add_tree_to_predictions (training): %.3f s  %.3g rows/s\n", tm, n_rows / tm);
  std::printf("predict_rows (coding + routing):    %.3f s  %.3g rows/s\n", tw, n_rows / tw);
  const double t1 = with_pool(1, [&] { return seconds(route_packed_here); });
  std::printf("lockstep blocks, 1 thread:          %.3f s  %.3g rows/s\n", t1, n_rows / t1);
  // A plain serial loop with no chunking, to set against the lockstep blocks on one thread.
  const double t1r = with_pool(1, [&] {
    return seconds([&] {
      for (std::size_t r = 0; r < n_rows; ++r) {
        double m = 0.0;
        for (const PackedTree& p : packed) m += 0.1 * packed_value(p, codes.data() + r * width);
        out[r] = m;
      }
    });
  });
  std::printf("packed row by row, 1 thread:        %.3f s  %.3g rows/s\n", t1r, n_rows / t1r);
  // out holds the last walker's sums; the modulo keeps the index in range when fewer than 12346
  // rows are asked for. pred has base_score taken off, so the two figures can be compared side by
  // side.
  std::printf("check: %.6f %.6f\n", out[12345 % n_rows], pred[12345 % n_rows] - model.base_score);
  return 0;
}
