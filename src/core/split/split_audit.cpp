// split_audit.cpp: half-split audits and the honest gain of a fixed split.
#include "split/split_audit.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/failure.hpp"
#include "split/node_histogram.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

inline double second_order_loss(double v, double G, double H) {
  return G * v + 0.5 * H * (v * v);
}

// Both directions of the audit over the halves A and B of the node rows.
std::optional<std::pair<double, double>> audit_halves(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, double G, double H,
    const SplitCandidate& c, double lambda, double l1, double mcw) {
  const auto [G_B, H_B] = sum_grad_hess(grad, hess, b);
  if (H_B < mcw) return std::nullopt;
  const double H_A = H - H_B;
  if (H_A < mcw) return std::nullopt;
  const double G_A = G - G_B;
  const double g1 =
      honest_split_gain(binned, grad, hess, b, a, G_B, H_B, G_A, H_A, c, lambda, l1, mcw);
  const double g2 =
      honest_split_gain(binned, grad, hess, a, b, G_A, H_A, G_B, H_B, c, lambda, l1, mcw);
  return std::make_pair(g1, g2);
}

}  // namespace

std::optional<std::pair<double, double>> split_audit(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, const SplitCandidate& candidate,
    double lambda, double l1, double min_child_weight, uint64_t seed) {
  if (rows.size() < 64) return std::nullopt;
  std::vector<uint32_t> a, b;
  a.reserve(rows.size() / 2 + 1);
  b.reserve(rows.size() / 2 + 1);
  for (const uint32_t r : rows) {
    uint64_t m = seed ^ (uint64_t{r} * 0xd6e8fd9d50d51735ULL);
    m ^= m >> 33;
    m *= 0xff51afd7ed558ccdULL;
    ((m ^ (m >> 33)) & 1u ? a : b).push_back(r);
  }
  if (a.size() < 24 || b.size() < 24) return std::nullopt;
  const auto gains =
      audit_halves(binned, grad, hess, a, b, G, H, candidate, lambda, l1, min_child_weight);
  if (!gains) return std::nullopt;
  constexpr double kMax = std::numeric_limits<double>::max();
  if (!(std::fabs(gains->first) <= kMax) || !(std::fabs(gains->second) <= kMax))
    return std::nullopt;
  return gains;
}

AuditSum split_audit_sum(const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows, double G,
                         double H, const SplitCandidate& candidate, double lambda, double l1,
                         double min_child_weight, uint64_t k0, uint64_t k1, uint64_t k2) {
  if (rows.size() < 48) return {};
  const uint64_t key = k0 ^ (k1 * 0xbf58476d1ce4e5b9ULL) ^ (k2 * 0x9e3779b97f4a7c15ULL);
  std::vector<uint32_t> a, b;
  a.reserve(rows.size() / 2 + 1);
  b.reserve(rows.size() / 2 + 1);
  for (const uint32_t r : rows) {
    const uint64_t m = uint64_t{r} * 0xd6e8fd9d50d51735ULL + key;
    ((m >> 63) ? a : b).push_back(r);
  }
  if (a.size() < 16 || b.size() < 16) return {};
  const auto gains =
      audit_halves(binned, grad, hess, a, b, G, H, candidate, lambda, l1, min_child_weight);
  if (!gains) return {};
  return {std::isfinite(gains->first) && std::isfinite(gains->second),
          gains->first + gains->second};
}

double honest_split_gain(const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> fit_rows,
                         std::span<const uint32_t> eval_rows, double G_fit, double H_fit,
                         double G_eval, double H_eval, const SplitCandidate& candidate,
                         double lambda, double l1, double min_child_weight) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if (eval_rows.empty() || H_fit < min_child_weight) return kNone;
  const std::size_t limit = std::min(grad.size(), hess.size());
  double GL = 0.0, HL = 0.0;
  for (const uint32_t r : fit_rows) {
    VARNOLT_CHECK(r < limit, "honest_split_gain: row beyond the gradient vectors");
    if (candidate_goes_left(candidate, binned, r)) {
      GL += grad[r];
      HL += hess[r];
    }
  }
  if (HL < min_child_weight) return kNone;
  const double HR = H_fit - HL;
  if (HR < min_child_weight) return kNone;
  const double GR = G_fit - GL;
  const double vL = -soft_threshold(GL, l1) / (HL + lambda);
  const double vP = -soft_threshold(G_fit, l1) / (H_fit + lambda);
  const double vR = -soft_threshold(GR, l1) / (HR + lambda);
  if (!std::isfinite(vL) || !std::isfinite(vP) || !std::isfinite(vR)) return kNone;
  double GeL = 0.0, HeL = 0.0;
  for (const uint32_t r : eval_rows) {
    VARNOLT_CHECK(r < limit, "honest_split_gain: row beyond the gradient vectors");
    if (candidate_goes_left(candidate, binned, r)) {
      GeL += grad[r];
      HeL += hess[r];
    }
  }
  return second_order_loss(vP, G_eval, H_eval) -
         (second_order_loss(vL, GeL, HeL) + second_order_loss(vR, G_eval - GeL, H_eval - HeL));
}

}  // namespace varnolt
