// newton_algebra.hpp: the small dense algebra of trees whose nodes hold one statistic per class:
// a K x K Cholesky solve, the joint Newton gain term g'A^-1 g, the full and the diagonal Newton
// directions, the per-class sums of the rows a candidate sends left, and the held-out gain of a
// candidate fitted on one half of a node's rows and scored on the other.
//
// Layouts: gradients and hessians class-major (class k of row r at k * n + r), probabilities
// row-major (r * K + k). The regularised system of a row set is A = diag(d) + lambda I - Q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// What every multi-output search reads: the training bins, the round's K x n gradients and
// hessians, and the round's probabilities (may be shorter than K * n: no full-hessian form then).
struct MultiOutputData {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const double> prob;
  std::size_t K = 1;
  std::size_t n = 0;  // rows of `binned`, the class stride of grad and hess
};

// Throws the internal failure unless K >= 1, n is the matrix's row count and grad and hess hold
// K * n values.
void check_multi_output_data(const MultiOutputData& data, const char* who);

// Whether prob holds the K * n values the full-hessian form needs.
inline bool has_probabilities(const MultiOutputData& data) {
  return data.prob.size() >= data.K * data.n;
}

// Solution of A x = b from the lower triangle and diagonal of A (row-major K x K); K zeros when a
// pivot is not above 1e-30. A NaN pivot does not stop the factorisation: callers screen results.
std::vector<double> cholesky_solve(std::size_t K, std::span<const double> A,
                                   std::span<const double> b);

// g'A^-1 g with A = diag(d) + lambda I - Q, written into the caller's scratch (K * K and K
// values); a lambda below 1e-6 counts as 1e-6. 0 for short arguments, a failed factorisation and a
// negative, infinite or NaN form. Only the full-hessian form calls it.
double newton_gain_term(std::span<const double> g, std::span<const double> d,
                        std::span<const double> Q, double lambda, std::span<double> scratch_A,
                        std::span<double> scratch_b);

// Gain terms of up to kGainLanes row sets at once, side by side in lanes. Each lane takes the
// operations of newton_gain_term in its order, so its term has that call's bits; what changes is
// that the lanes' square roots and divisions, one long dependent chain in a single solve, overlap.
inline constexpr std::size_t kGainLanes = 8;

class NewtonGainBatch {
 public:
  explicit NewtonGainBatch(std::size_t K);
  std::size_t size() const { return used_; }
  bool full() const { return used_ == kGainLanes; }
  // Queues the term of g (K values) with A = diag(d) + lambda I - Q (K and K * K values); lambda
  // is taken as newton_gain_term takes it. Needs a free lane.
  void push(const double* g, const double* d, const double* Q, double lambda);
  // Writes the queued terms into out[0 .. size()) in queue order and empties the queue.
  void solve(double* out);

 private:
  std::size_t K_;
  std::size_t used_ = 0;
  std::vector<double> g_;  // [k * kGainLanes + lane]
  std::vector<double> x_;  // the solve's right-hand side, then solution, same layout
  std::vector<double> a_;  // [(i * K + j) * kGainLanes + lane]
};

// The centred, normalised solution of A x = -g; the diagonal direction when it cannot be formed.
std::vector<double> newton_direction(std::span<const double> g, std::span<const double> d,
                                     std::span<const double> Q, double lambda);

// The centred, normalised -g_k / max(h_k + lambda, 1e-12); the one-vs-rest contrast of the class
// of largest |g_k| (highest index on ties) when the classes cannot be told apart. K = g.size();
// h must hold K values.
std::vector<double> diagonal_direction(std::span<const double> g, std::span<const double> h,
                                       double lambda);

// Per-class gradient and hessian sums of the rows the candidate sends left (K values each).
void left_class_sums(const SplitCandidate& candidate, const MultiOutputData& data,
                     std::span<const uint32_t> rows, std::span<double> out_G,
                     std::span<double> out_H);

// Loss reduction on score_rows of the candidate's children fitted on fit_rows against the parent
// fitted on fit_rows; -inf when a child's class-summed fit hessian is below min_hessian or a
// fitted vector is not finite.
double honest_split_gain_multi_output(const SplitCandidate& candidate, const MultiOutputData& data,
                                      std::span<const uint32_t> fit_rows,
                                      std::span<const uint32_t> score_rows,
                                      std::span<const double> G_fit, std::span<const double> H_fit,
                                      std::span<const double> G_score,
                                      std::span<const double> H_score, double lambda,
                                      double min_hessian);

}  // namespace varnolt
