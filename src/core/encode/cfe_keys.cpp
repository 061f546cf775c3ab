// cfe_keys.cpp: tuple keys, key grouping, tuple scores and the evidence formula.
#include "encode/cfe_keys.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

// Each column's rounded value is mixed into a running hash with multiply and xor-shift steps, so
// the order of columns in the tuple changes the key. Values 2.4 and 2.0 share a key, and any
// non-finite value makes the whole row missing.
int64_t cfe_row_key(const double* row, std::span<const uint64_t> tuple) {
  if (tuple.empty()) return kEmptyTupleKey;
  uint64_t h = 0x517CC1B7u;
  for (const uint64_t c : tuple) {
    const double v = row[c];
    if (!std::isfinite(v)) return kMissingTupleKey;
    // std::round rounds halves away from zero; the cast saturates at the int64 limits.
    const uint64_t q = static_cast<uint64_t>(saturating_cast<int64_t>(std::round(v)));
    uint64_t z = (q * 0x9E3779B97F4A7C15ull) ^ h;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    h = z ^ (z >> 31);
  }
  // Shifting right by one clears the top bit, so every computed key is nonnegative.
  return static_cast<int64_t>(h >> 1);
}

std::vector<int64_t> cfe_tuple_keys(std::span<const double> values, std::size_t n_rows,
                                    std::size_t n_cols, std::span<const uint64_t> tuple) {
  VARNOLT_CHECK(values.size() >= n_rows * n_cols, "cfe_tuple_keys: values shorter than the rows");
  for (const uint64_t c : tuple) {
    // An out-of-range column is reported as an internal failure instead of being read past the
    // row.
    if (c >= n_cols) {
      internal_failure("categorical tuple column " + std::to_string(c) + " lies past the " +
                       std::to_string(n_cols) + " raw columns");
    }
  }
  std::vector<int64_t> keys(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) keys[r] = cfe_row_key(values.data() + r * n_cols, tuple);
  return keys;
}

// Groups are numbered in order of first appearance. of_row maps each row to its group, with
// kNoGroup for missing keys.
KeyGroups group_keys(std::span<const int64_t> keys, std::span<const double> targets,
                     std::size_t k) {
  const std::size_t n = keys.size();
  VARNOLT_CHECK(targets.size() >= n * k, "group_keys: targets shorter than rows x K");
  KeyGroups g;
  g.k = k;
  g.of_row.assign(n, kNoGroup);
  std::unordered_map<int64_t, uint32_t> index;
  for (std::size_t r = 0; r < n; ++r) {
    const int64_t key = keys[r];
    if (key == kMissingTupleKey) continue;
    auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(g.keys.size()));
    if (fresh) {
      g.keys.push_back(key);
      g.counts.push_back(0.0);
      g.sums.resize(g.sums.size() + k, 0.0);
    }
    const uint32_t gi = it->second;
    g.of_row[r] = gi;
    g.counts[gi] += 1.0;
    for (std::size_t c = 0; c < k; ++c) g.sums[gi * k + c] += targets[r * k + c];
  }
  return g;
}

double score_cfe_tuple(std::span<const int64_t> keys, std::span<const double> targets,
                       std::size_t k, std::span<const double> prior, double m) {
  VARNOLT_CHECK(prior.size() >= k, "score_cfe_tuple: prior shorter than K");
  const KeyGroups g = group_keys(keys, targets, k);
  // A key with fewer than two groups scores 0, which selection's positive-score rule never keeps.
  if (g.size() < 2) return 0.0;
  double s = 0.0;
  for (std::size_t gi = 0; gi < g.size(); ++gi) {
    const double n = g.counts[gi];
    for (std::size_t c = 0; c < k; ++c) {
      const double d = g.sums[gi * k + c] - prior[c] * n;
      s += d * d / (m + n);
    }
  }
  // With m = 20, k = 1, prior 0.5 and two groups of 10 summing to 8 and 2, s = 9/30 + 9/30 = 0.6.
  // The divisor (ln 2 + 1)^0.539 is about 1.328, so the score is about 0.452.
  return s / std::pow(std::log(static_cast<double>(g.size())) + 1.0, 0.539);
}

double cfe_logit(double p) {
  // The clamp keeps p = 0 and p = 1 finite, at about -13.8 and 13.8.
  const double q = clamp_nan_pass(p, 1e-6, 0.999999);
  return std::log(q / (1.0 - q));
}

namespace {

// Logit differences grow without bound for pure groups; longer tuples are trusted less.
double logit_limit(std::size_t order) {
  if (order == 1) return 3.605;
  if (order == 2) return 2.699;
  return 2.02;
}

double evidence_shift(double y, double p, bool regression_like, double limit) {
  if (regression_like) return y - p;
  return clamp_nan_pass(cfe_logit(y) - cfe_logit(p), -limit, limit);
}

}  // namespace

// The row mean is smoothed with m pseudo-rows at the prior, and its shift is shrunk by w / (1.32 m
// + w). The dual uses 16 m pseudo-rows and shrinks harder. For regression with m = 20, p = 0.5, w
// = 10 and sum 8: y = 0.6, shift 0.1, evidence about 0.0275. The return value is log(1 + w).
double cfe_row_evidence(const EvidenceRule& rule, std::size_t order, double w, const double* sums,
                        double* evidence, double* dual) {
  const double m = rule.m;
  const double limit = logit_limit(order);
  for (std::size_t c = 0; c < rule.prior.size(); ++c) {
    const double p = rule.prior[c];
    const double y = (m * p + sums[c]) / (m + w);
    evidence[c] = evidence_shift(y, p, rule.regression_like, limit) * w / (1.32 * m + w);
    const double y2 = (16.0 * m * p + sums[c]) / (16.0 * m + w);
    dual[c] = evidence_shift(y2, p, rule.regression_like, limit) * w / (16.0 * m + w);
  }
  return std::log(1.0 + std::max(w, 0.0));
}

}  // namespace varnolt
