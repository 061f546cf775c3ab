// partition.hpp: the row partition the growers share: a split node's rows moved in place so that
// its left child's rows come first, in their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

struct ObliqueNodeArrays;

// Nodes from which the partition decides its rows' sides in parallel chunks.
inline constexpr std::size_t kPartitionParallelRows = 16384;

// Moves the rows of buf[start, end) that go left to the front, keeping their order; returns mid.
// `spread`: a large range may move its rows by parallel passes (more work than the serial pass,
// for the wall time of an idle pool); callers whose sibling tasks already keep the pool busy pass
// false. The rows end in the same places either way. `queue`, when at least as long as buf, lends
// queue[start, end) to the serial pass, which then leaves the rows where the in-place swap pass
// leaves them without its chain through the row it last stored; callers partitioning disjoint
// ranges at once may share one. `values`, when given (values[i] belongs to the row at position
// start + i), move with their rows.
std::size_t partition_rows(const SplitCandidate& c, const BinnedData& binned,
                           std::span<uint32_t> buf, std::size_t start, std::size_t end,
                           bool spread = true, std::span<uint32_t> queue = {},
                           double* values = nullptr);

// The left child's (G, H) once c's node is partitioned (left_rows: the left child's rows in their
// order): the candidate's own left sums where its search gives both, else sum_grad_hess over
// left_rows.
std::pair<double, double> left_child_sums(const SplitCandidate& c, std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> left_rows);

// partition_rows for the oblique split c of the node buf[start, end), with the sides read from the
// codes its search gathered in list order (the same test as CandidateRouter's, so the same sides
// and partition) instead of two scattered column lines a row. The left rows keep their list order,
// so their sums are sum_grad_hess's over the left child, taken from the gathered gradients: (gl,
// hl). `a` must hold the arrays of c's node as the search gathered them for c; `queue` and
// `values` as for partition_rows.
std::size_t partition_oblique(std::vector<uint32_t>& buf, std::vector<uint32_t>& queue,
                              std::size_t start, std::size_t end, const SplitCandidate& c,
                              const ObliqueNodeArrays& a, bool spread, double& gl, double& hl,
                              double* values);

}  // namespace varnolt
