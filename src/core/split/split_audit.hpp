// split_audit.hpp: honest measures of a chosen split: fit its child values on one hashed half of
// the node's rows and measure the loss reduction on the other half, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// (g1, g2): g1 fitted on half B and measured on half A, g2 the reverse; none with fewer than 64
// rows, a half under 24 rows, a half lighter than min_child_weight or a non-finite gain.
std::optional<std::pair<double, double>> split_audit(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, const SplitCandidate& candidate,
    double lambda, double l1, double min_child_weight, uint64_t seed);

// An oblique split's sides over a node's gathered codes: node row i goes left when
// float64(w1) x codes_1[i] + float64(w2) x codes_2[i] <= float64(threshold), as trees route it,
// a missing code (kMissingCode) following missing_left.
struct ObliqueSides {
  const uint16_t* codes_1 = nullptr;
  const uint16_t* codes_2 = nullptr;
  double w1 = 0.0, w2 = 0.0, threshold = 0.0;
  bool missing_left = false;
  bool goes_left(std::size_t i) const {
    const uint16_t b1 = codes_1[i], b2 = codes_2[i];
    return (b1 == kMissingCode || b2 == kMissingCode)
               ? missing_left
               : static_cast<double>(b1) * w1 + static_cast<double>(b2) * w2 <= threshold;
  }
};

// split_audit of an oblique split with the node rows' gradients gathered in list order
// (node_grad[i] = grad[rows[i]]) and their sides read from the gathered codes: the same halves,
// sums and result bit for bit, without routing every row twice. `shared_hess`, when given, is
// every node row's hessian (node_hess holds it too); where sums of it are exact counts, the
// audit takes them so.
std::optional<std::pair<double, double>> split_audit_oblique(
    std::span<const uint32_t> rows, std::span<const double> node_grad,
    std::span<const double> node_hess, const ObliqueSides& sides, double G, double H,
    double lambda, double l1, double min_child_weight, uint64_t seed,
    const double* shared_hess = nullptr);

// Each node position's side in [lo, hi) into flags (1 left, 0 right); returns how many go left.
std::size_t oblique_side_flags(const ObliqueSides& sides, std::size_t lo, std::size_t hi,
                               uint8_t* flags);

struct AuditSum {
  bool ok = false;
  double sum = 0.0;  // g1 + g2; meaningless when !ok
};

// The growers' twin of split_audit: 48 rows, halves by the sign bit of a keyed row hash, 16 rows
// per half; key = k0 ^ k1 * C1 ^ k2 * C2.
AuditSum split_audit_sum(const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows, double G,
                         double H, const SplitCandidate& candidate, double lambda, double l1,
                         double min_child_weight, uint64_t k0, uint64_t k1, uint64_t k2);

// Parent loss minus children loss on the evaluation rows with values fitted on the fit rows;
// -inf when it cannot be computed. May be negative.
double honest_split_gain(const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> fit_rows,
                         std::span<const uint32_t> eval_rows, double G_fit, double H_fit,
                         double G_eval, double H_eval, const SplitCandidate& candidate,
                         double lambda, double l1, double min_child_weight);

}  // namespace varnolt
