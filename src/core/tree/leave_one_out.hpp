// leave_one_out.hpp: the leave-one-out outputs of a tree on its training rows (each in-sample row's
// leaf value without its own gradient), their buffers, and the leaf chain's per-node map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "platform/scratch_blocks.hpp"
#include "tree/decision_tree.hpp"
#include "tree/margins.hpp"

namespace varnolt {

// Buffers of the leave-one-out update that a caller keeps across trees, so that the update
// allocates nothing per tree once they have grown.
// One node's numbers for the outputs of a tree without terms.
struct LeaveOneOutLeaf {
  double g_sum = 0.0;
  double h_sum = 0.0;
  double value = 0.0;   // the stored value
  double held = 0.0;    // 1: a row may take the value without its own gradient (N >= 2)
  double factor = 1.0;  // (N - 1) / (shrink + N - 1), when shrink > 0
  double slope = 1.0;   // the chain map: anchor + slope * x, unless `mapped` is 0
  double anchor = 0.0;
  double mapped = 0.0;
};

struct LeaveOneOutBuffers {
  std::vector<uint32_t> leaf_of;  // per row, when the update routes the rows itself
  std::vector<uint8_t> marked;    // per row: in the sample
  std::vector<double> g_sum;      // per node: in-sample sums
  std::vector<double> h_sum;
  std::vector<uint32_t> count;
  // Uninitialised, and mapped page by page as chunks write them: a chunk whose buckets go to a
  // slot never touches its part of `buckets`.
  ScratchBlock buckets;                  // the sample's (g, h), each chunk's grouped by leaf
  ScratchBlock bucket_slots;             // per worker: a few chunks' buckets, reused
  std::vector<std::size_t> slot_chunk;   // per worker and slot: the chunk it holds
  // Slots a worker cycles through; a worker that many chunks ahead of the adding places its chunk
  // in the chunk's own part of `buckets` instead (0: every chunk there).
  std::size_t slots_per_worker = 4;
  std::vector<const double*> chunk_buckets;  // per chunk: where its buckets are
  std::vector<std::size_t> bucket_next;  // per worker and node: next free bucket position
  std::vector<std::size_t> bucket_start; // per chunk: where each node's part starts, then its end
  std::vector<uint8_t> placed;           // per chunk: its buckets are written
  std::vector<LeaveOneOutLeaf> leaves;         // per node: what a row's output reads of its leaf
};

// Adds scale x (leave-one-out value) to outputs[i] for every training row i < outputs.size():
// in-sample rows in a leaf with N >= 2 take the leaf's Newton value without their own gradient,
// times (N - 1) / (shrink + N - 1) when shrink > 0. When `chain_slope` and `chain_anchor` (one
// per node) are given, that value x becomes anchor + slope * x: what the leaf chain did to the
// stored value (slope 1 and anchor 0 leave x untouched). `leaf_ids`, when not empty, holds every
// row's leaf (one per output, none -1: see complete_leaf_ids); otherwise the rows are routed
// here. `every_row` says that the sample is every row once in row order (`in_sample` is then not
// read), as the caller knows it without a check over the rows.
// `buffers` (may be null) lends the working arrays. `settled` (may be null) runs on every row's
// range after its outputs are written; the update reads row i's gradient only before row i's
// range settles.
void leave_one_out_tree_outputs(const DecisionTree& tree, const BinnedData& binned,
                                std::span<double> outputs, double scale,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, std::span<const uint32_t> in_sample, double shrink,
                                std::span<const double> chain_slope = {},
                                std::span<const double> chain_anchor = {},
                                std::span<const int32_t> leaf_ids = {},
                                bool every_row = false,
                                LeaveOneOutBuffers* buffers = nullptr,
                                const SettledRows* settled = nullptr);

// x passed through a node's chain map: anchor + slope * x, or x itself when the spans are empty
// or the map is the identity (slope exactly 1, anchor exactly 0).
inline double chain_mapped(std::span<const double> slope, std::span<const double> anchor,
                           std::size_t node, double x) {
  if (slope.empty()) return x;
  if (slope[node] == 1.0 && anchor[node] == 0.0) return x;
  return anchor[node] + slope[node] * x;
}

}  // namespace varnolt
