// sibling_block.hpp: re-weighting of the trees one round added together. Each was fitted as if it
// alone moved the margins; one ridge-regularised Newton step of the loss at the round's start
// margins fits a multiplier per tree, pulled toward 1, and the trees and margins follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/conditioning.hpp"
#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"

namespace varnolt {

// Margins at the start of a round, kept only while the correction can run, and the in-sample
// record of every tree the round added (when the out-of-bag state exists).
struct SiblingSnapshot {
  bool taken = false;
  std::vector<double> margins;
  std::vector<double> eval_margins;  // empty without an evaluation set
  std::vector<std::optional<std::vector<uint64_t>>> in_sample;
};

// Whether a round takes the snapshot: `sibling_block_correction` > 0, no tree dropout, at least
// two configured trees per round, and task "binary", or "regression" with `huber_delta` <= 0.
bool sibling_snapshot_due(const VarnoltModel& model, uint64_t round_trees);

// Solves a v = b (n x n, row-major) by Gaussian elimination with partial pivoting (the first of
// equal largest pivots wins). Returns nothing when a pivot is tiny or not finite, or a solution
// entry is not finite. `a` and `b` are overwritten.
std::optional<std::vector<double>> solve_partial_pivoting(std::vector<double>& a,
                                                          std::vector<double>& b, std::size_t n);

// What the correction works on: the snapshot, the live margins, the block's trees (from
// `first_tree` to the end of `model.trees`) and the out-of-bag sums when they exist.
struct SiblingInputs {
  std::span<const double> y;
  std::span<double> margins;
  std::span<double> eval_margins;  // empty without an evaluation set
  const EvalSet* eval = nullptr;
  OutOfBagState* oob = nullptr;
  std::size_t first_tree = 0;
};

// The correction at the end of a round. Returns true when it changed trees and margins.
bool correct_sibling_block(VarnoltModel& model, const BinnedData& binned,
                           const SiblingSnapshot& snapshot, const SiblingInputs& in);

}  // namespace varnolt
