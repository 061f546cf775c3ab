// grower_fixture.hpp: small hand-made binned matrices for the grower tests.
#pragma once

#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "split/fold_split.hpp"

namespace varnolt::testing_grow {

inline constexpr uint16_t M = kMissingCode;

struct Column {
  std::vector<uint16_t> codes;
  std::size_t n_codes;  // distinct codes of the feature
  bool categorical = false;
};

inline BinnedData make_binned(const std::vector<Column>& cols) {
  BinnedData b;
  b.n_rows = cols.empty() ? 0 : cols[0].codes.size();
  b.n_features = cols.size();
  b.n_raw_features = cols.size();
  for (const Column& c : cols) {
    b.bin_indices.insert(b.bin_indices.end(), c.codes.begin(), c.codes.end());
    // A numeric feature has one code per edge, a categorical one a code more than its levels.
    const std::size_t n_edges = c.categorical ? c.n_codes - 1 : c.n_codes;
    std::vector<double> edges;
    for (std::size_t i = 0; i < n_edges; ++i) edges.push_back(static_cast<double>(i));
    b.bin_edges.push_back(edges);
    b.is_categorical.push_back(c.categorical);
    uint32_t present = 0;
    for (const uint16_t v : c.codes) present += v != M;
    b.feature_has_missing.push_back(present != c.codes.size());
    b.feature_non_missing_count.push_back(present);
  }
  rebuild_sparse_index(b);
  return b;
}

// Lookup codes as training binning gives them for levels kept in full: a categorical column's
// codes (missing stays missing), its levels as lookup bins; numeric columns have none.
inline void add_lookup_codes(BinnedData& b) {
  b.cll_is_categorical.assign(b.n_features, false);
  b.cll_n_bins.assign(b.n_features, 0);
  std::vector<uint16_t> lookup(b.n_features * b.n_rows, M);
  for (std::size_t f = 0; f < b.n_features; ++f) {
    if (!b.is_categorical[f]) continue;
    b.cll_is_categorical[f] = true;
    b.cll_n_bins[f] = b.bin_edges[f].size();
    for (std::size_t r = 0; r < b.n_rows; ++r) {
      lookup[f * b.n_rows + r] = b.bin_indices[f * b.n_rows + r];
    }
  }
  b.cll_hash_bins = LookupCodes(lookup, b.n_rows);
}

inline std::vector<uint32_t> iota_rows(std::size_t n) {
  std::vector<uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<uint32_t>(i);
  return r;
}

// Fold copies that all hold the given gradients and hessians, rows dealt to folds r mod F: where
// every fold holds the same share of each group of equal rows, a side's out-of-fold value is its
// plain value, and the fold score is the plain Newton gain (clamped alike under bounds).
struct EqualFoldCopies {
  FoldPack pack;
  std::vector<uint8_t> own_channel;
  uint64_t fold_count = 0;
  bool shared = false;
  FoldSplitInputs inputs() const {
    FoldSplitInputs in;
    in.fold_count = fold_count;
    in.shared_hessian = shared;
    in.row_pack = pack;
    in.own_channel = own_channel;
    return in;
  }
};

inline void deal_equal_copies(const std::vector<double>& grad, const std::vector<double>& hess,
                              uint64_t fold_count, EqualFoldCopies& out) {
  const std::size_t n = grad.size();
  std::vector<double> copy_grad, copy_hess;
  for (uint64_t f = 0; f < fold_count; ++f) {
    copy_grad.insert(copy_grad.end(), grad.begin(), grad.end());
    copy_hess.insert(copy_hess.end(), hess.begin(), hess.end());
  }
  std::vector<uint8_t> fold_of_row(n);
  for (std::size_t r = 0; r < n; ++r) fold_of_row[r] = static_cast<uint8_t>(r % fold_count);
  out.fold_count = fold_count;
  out.shared = pack_fold_rows(copy_grad, copy_hess, fold_of_row, fold_count, out.pack,
                              out.own_channel);
}

}  // namespace varnolt::testing_grow
