// split_audit.cpp: half-split audits and the honest gain of a fixed split.
#include "split/split_audit.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/node_histogram.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// Node rows from which split_audit_sided splits its halves in chunks and sums them as tasks.
constexpr std::size_t kAuditTaskRows = 65536;
constexpr std::size_t kAuditChunk = 16384;

inline double second_order_loss(double v, double G, double H) {
  return G * v + 0.5 * H * (v * v);
}

// split_audit's half of a row: A when true. Depends only on the row index and the seed.
inline bool in_half_a(uint64_t seed, uint32_t r) {
  uint64_t m = seed ^ (uint64_t{r} * 0xd6e8fd9d50d51735ULL);
  m ^= m >> 33;
  m *= 0xff51afd7ed558ccdULL;
  return ((m ^ (m >> 33)) & 1u) != 0;
}

// Child and parent values fitted on one set (totals Gf, Hf; left part GL, HL); none when a side
// is lighter than min_child_weight or a value is not finite.
struct FittedValues {
  double vL, vP, vR;
};
std::optional<FittedValues> fitted_values(double Gf, double Hf, double GL, double HL, double lambda,
                                          double l1, double min_child_weight) {
  if (HL < min_child_weight) return std::nullopt;
  const double HR = Hf - HL;
  if (HR < min_child_weight) return std::nullopt;
  const double GR = Gf - GL;
  const double vL = -soft_threshold(GL, l1) / (HL + lambda);
  const double vP = -soft_threshold(Gf, l1) / (Hf + lambda);
  const double vR = -soft_threshold(GR, l1) / (HR + lambda);
  if (!std::isfinite(vL) || !std::isfinite(vP) || !std::isfinite(vR)) return std::nullopt;
  return FittedValues{vL, vP, vR};
}

// Parent loss minus children loss on an evaluation set (totals Ge, He; left part GeL, HeL).
double loss_drop(const FittedValues& v, double Ge, double He, double GeL, double HeL) {
  return second_order_loss(v.vP, Ge, He) -
         (second_order_loss(v.vL, GeL, HeL) + second_order_loss(v.vR, Ge - GeL, He - HeL));
}

// The honest gain once all four sums are known; -inf when the values cannot be fitted.
double honest_gain_from_sums(double Gf, double Hf, double GL, double HL, double Ge, double He,
                             double GeL, double HeL, double lambda, double l1,
                             double min_child_weight) {
  const auto v = fitted_values(Gf, Hf, GL, HL, lambda, l1, min_child_weight);
  return v ? loss_drop(*v, Ge, He, GeL, HeL) : -std::numeric_limits<double>::infinity();
}

// What split_audit returns for the gains (g1, g2): none unless both are finite.
std::optional<std::pair<double, double>> finite_gains(
    const std::optional<std::pair<double, double>>& gains) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (!gains) return std::nullopt;
  if (!(std::fabs(gains->first) <= kMax) || !(std::fabs(gains->second) <= kMax))
    return std::nullopt;
  return gains;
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
  for (const uint32_t r : rows) (in_half_a(seed, r) ? a : b).push_back(r);
  if (a.size() < 24 || b.size() < 24) return std::nullopt;
  return finite_gains(
      audit_halves(binned, grad, hess, a, b, G, H, candidate, lambda, l1, min_child_weight));
}

std::optional<std::pair<double, double>> split_audit_sided(
    std::span<const uint32_t> rows, std::span<const double> node_grad,
    std::span<const double> node_hess, std::span<const uint8_t> left, double G, double H,
    double lambda, double l1, double min_child_weight, uint64_t seed) {
  const std::size_t n = rows.size();
  VARNOLT_CHECK(node_grad.size() == n && node_hess.size() == n && left.size() == n,
                "split_audit_sided: per-row inputs differ in length from the rows");
  if (n < 64) return std::nullopt;
  // The halves as positions in the node list, which keep its order; sums over them read the
  // gathered gradients at those positions, the same values in the same order as the row walks.
  // Scratch blocks, not zero-filled vectors: every slot read below is written first, and large
  // nodes reuse warm pages instead of faulting fresh ones at every call.
  const ScratchBlock a_store(n * sizeof(uint32_t)), b_store(n * sizeof(uint32_t));
  uint32_t* const a_list = a_store.as<uint32_t>();
  uint32_t* const b_list = b_store.as<uint32_t>();
  // Rows [lo, hi) into the lists, A from slot na up to a_end and B from slot nb up to b_end (the
  // ends the range's own rows fill). Each row is written to both lists and kept by one (a
  // coin-flip branch per row would mispredict half the time); a write that would land past an
  // end goes to a local instead, so a range never writes another range's slots.
  const auto split_range = [&](std::size_t lo, std::size_t hi, std::size_t na, std::size_t nb,
                               std::size_t a_end, std::size_t b_end) {
    uint32_t sink[2];
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t to_a = in_half_a(seed, rows[i]) ? 1 : 0;
      *(na < a_end ? a_list + na : sink) = static_cast<uint32_t>(i);
      *(nb < b_end ? b_list + nb : sink + 1) = static_cast<uint32_t>(i);
      na += to_a;
      nb += 1 - to_a;
    }
    return na;
  };
  // Large nodes lie on the tree's critical path while most of the pool waits: their halves are
  // split in chunks (each at its offsets: the serial lists) and the three sums run as tasks, each
  // in its own order.
  const bool spread = n >= kAuditTaskRows && current_num_threads() > 1;
  std::size_t na = 0;
  if (spread) {
    const std::size_t chunks = chunk_count(n, kAuditChunk);
    std::vector<std::size_t> a_before(chunks + 1, 0);
    for_each_chunk(n, kAuditChunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      std::size_t count = 0;
      for (std::size_t i = lo; i < hi; ++i) count += in_half_a(seed, rows[i]) ? 1 : 0;
      a_before[k + 1] = count;
    });
    for (std::size_t k = 0; k < chunks; ++k) a_before[k + 1] += a_before[k];
    for_each_chunk(n, kAuditChunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      split_range(lo, hi, a_before[k], lo - a_before[k], a_before[k + 1], hi - a_before[k + 1]);
    });
    na = a_before[chunks];
  } else {
    na = split_range(0, n, 0, 0, n, n);
  }
  const std::span<const uint32_t> a(a_list, na), b(b_list, n - na);
  if (a.size() < 24 || b.size() < 24) return std::nullopt;
  // A right row adds +0.0, which changes no partial sum (they start at +0.0, and a sum of them
  // never becomes -0.0), so the branch-free form has the bits of the one that skips it.
  const auto left_sums = [&](std::span<const uint32_t> half) {
    double g = 0.0, h = 0.0;
    for (const uint32_t i : half) {
      // All ones for a left row, zero for a right one: the value or +0.0, without a branch.
      const uint64_t keep = uint64_t{0} - static_cast<uint64_t>(left[i] != 0);
      g += std::bit_cast<double>(std::bit_cast<uint64_t>(node_grad[i]) & keep);
      h += std::bit_cast<double>(std::bit_cast<uint64_t>(node_hess[i]) & keep);
    }
    return std::pair<double, double>{g, h};
  };
  std::pair<double, double> totals_b, left_a, left_b;
  const auto sum_b = [&] { totals_b = sum_grad_hess(node_grad, node_hess, b); };
  const auto sum_left_a = [&] { left_a = left_sums(a); };
  const auto sum_left_b = [&] { left_b = left_sums(b); };
  if (spread) {
    join(sum_b, [&] { join(sum_left_a, sum_left_b); });
  } else {
    sum_b();
    sum_left_a();
    sum_left_b();
  }
  const auto [G_B, H_B] = totals_b;
  if (H_B < min_child_weight) return std::nullopt;
  const double H_A = H - H_B;
  if (H_A < min_child_weight) return std::nullopt;
  const double G_A = G - G_B;
  const auto [GaL, HaL] = left_a;
  const auto [GbL, HbL] = left_b;
  // As honest_split_gain: g1 fits on B and measures on A, g2 the reverse.
  const double g1 = honest_gain_from_sums(G_B, H_B, GbL, HbL, G_A, H_A, GaL, HaL, lambda, l1,
                                          min_child_weight);
  const double g2 = honest_gain_from_sums(G_A, H_A, GaL, HaL, G_B, H_B, GbL, HbL, lambda, l1,
                                          min_child_weight);
  return finite_gains(std::make_pair(g1, g2));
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
  const CandidateRouter route(candidate, binned);
  const auto left_sums = [&](std::span<const uint32_t> rows) {
    double g = 0.0, h = 0.0;
    for (const uint32_t r : rows) {
      VARNOLT_CHECK(r < limit, "honest_split_gain: row beyond the gradient vectors");
      if (route.goes_left(r)) {
        g += grad[r];
        h += hess[r];
      }
    }
    return std::pair<double, double>{g, h};
  };
  const auto [GL, HL] = left_sums(fit_rows);
  const auto v = fitted_values(G_fit, H_fit, GL, HL, lambda, l1, min_child_weight);
  if (!v) return kNone;
  const auto [GeL, HeL] = left_sums(eval_rows);
  return loss_drop(*v, G_eval, H_eval, GeL, HeL);
}

}  // namespace varnolt
