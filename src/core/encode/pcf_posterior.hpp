// pcf_posterior.hpp: smoothed class-posterior encodings of integer keys (K probabilities, log
// count, reliability, entropy drop per key), in-sample and out of fold.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace varnolt {

// Class counts per key, built in row order. Counts are whole numbers held as doubles so that the
// out-of-fold subtraction and the division need no conversion.
struct PcfKeyTable {
  uint64_t n_classes = 0;
  std::unordered_map<int64_t, std::size_t> slot;  // key -> entry; iteration order never used
  std::vector<double> counts;                     // [entry * n_classes + class]
  std::vector<double> totals;                     // [entry]
};

// One int64 array argument as the caller holds it: `contiguous` is false for a non-empty array
// whose data are not one contiguous, aligned block (then `values` is not read).
struct PcfIntArray {
  std::span<const int64_t> values;
  bool contiguous = true;
};

// The two encodings of the out-of-fold function, row-major with K + 3 columns.
struct PcfOofResult {
  std::vector<double> oof;    // one row per fit row
  std::vector<double> apply;  // one row per apply key
};

// Builds the table from (keys[i], labels[i]); ValueError "label {} outside [0, {})" on the first
// label below 0 or at least n_classes. keys and labels have the same length.
PcfKeyTable pcf_class_counts(std::span<const int64_t> keys, std::span<const int64_t> labels,
                             uint64_t n_classes);

// H0 = -sum clamp(p) ln clamp(p) over the prior, clamp to [1e-15, 1] letting NaN through.
double pcf_prior_entropy(std::span<const double> prior);

// The encoding rows of `keys` (row-major, K + 3 columns): the table's entry when it has the key,
// else the prior row with entropy drop h0 - h0.
std::vector<double> pcf_posterior_rows(std::span<const int64_t> keys, const PcfKeyTable& table,
                                       double alpha, std::span<const double> prior, double h0);

// The body of `pcf_posterior_apply`, with its checks in their order (ValueError, and TypeError for
// a non-contiguous array): n_classes positive, prior length, layouts of keys_fit and y_fit, equal
// lengths, layout of keys_apply, labels.
std::vector<double> pcf_posterior_apply(const PcfIntArray& keys_fit, const PcfIntArray& y_fit,
                                        const PcfIntArray& keys_apply, uint64_t n_classes,
                                        double alpha, std::span<const double> prior);

// The body of `pcf_posterior_oof_apply`: n_classes positive, prior length, the four layouts, equal
// fit lengths, labels; then the out-of-fold rows (a fit row with a negative fold id is all zeros;
// a key seen only in the row's own fold gets the prior row with entropy drop 0) and the apply rows.
PcfOofResult pcf_apply_core(const PcfIntArray& keys_fit, const PcfIntArray& y_fit,
                            const PcfIntArray& fold_ids, const PcfIntArray& keys_apply,
                            uint64_t n_classes, double alpha, std::span<const double> prior);

}  // namespace varnolt
