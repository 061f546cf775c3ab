// split_candidate.cpp: routing of a binned row by a split candidate.
#include "split/split_candidate.hpp"

#include <algorithm>

#include "platform/failure.hpp"

namespace varnolt {

// Checks the row against the matrix, then routes by the candidate's kind in order: oblique,
// categorical pair, categorical, numeric; a missing code goes to the missing_goes_left side.
bool candidate_goes_left(const SplitCandidate& c, const BinnedData& binned, std::size_t row) {
  const std::size_t n_rows = binned.n_rows;
  VARNOLT_CHECK(row < n_rows, "candidate_goes_left: row beyond the binned matrix");
  const auto code_of = [&](std::size_t f) -> uint16_t {
    VARNOLT_CHECK(f < binned.n_features && has_code_column(binned, f),
                  "candidate_goes_left: feature beyond the binned matrix");
    return training_code(binned, f, row);
  };
  // The oblique sum is code times weight in double, over one or two features, tested against the
  // threshold: codes 3 and 5 with weights 0.5 and 1 give 6.5, which goes left under threshold 7.
  if (c.is_oblique) {
    if (c.oblique_features[0] < 0) return c.missing_goes_left;
    const uint16_t b1 = code_of(static_cast<std::size_t>(c.oblique_features[0]));
    if (b1 == kMissingCode) return c.missing_goes_left;
    double s = static_cast<double>(b1) * static_cast<double>(c.oblique_weights[0]);
    if (c.oblique_features[1] >= 0) {
      const uint16_t b2 = code_of(static_cast<std::size_t>(c.oblique_features[1]));
      if (b2 == kMissingCode) return c.missing_goes_left;
      s += static_cast<double>(b2) * static_cast<double>(c.oblique_weights[1]);
    }
    return s <= static_cast<double>(c.oblique_threshold);
  }
  if (c.is_cat_pair) {
    if (c.cat_pair_feat2 < 0 || c.k_buckets == 0) return c.missing_goes_left;
    const uint16_t a = code_of(c.feature);
    const uint16_t b = code_of(static_cast<std::size_t>(c.cat_pair_feat2));
    if (a == kMissingCode || b == kMissingCode || a >= c.bucket_map_a.size() ||
        b >= c.bucket_map_b.size()) {
      return c.missing_goes_left;
    }
    // Both codes map to buckets: buckets 2 and 1 with k_buckets 4 make cell 9, which goes left
    // when bit 9 of cell_mask is set.
    const uint64_t cell =
        uint64_t{c.bucket_map_a[a]} * uint64_t{c.k_buckets} + uint64_t{c.bucket_map_b[b]};
    // A 64-bit mask holds only cells 0 to 63, so any higher cell takes the missing side.
    if (cell > 63) return c.missing_goes_left;
    return ((c.cell_mask >> cell) & 1u) != 0;
  }
  const uint16_t code = code_of(c.feature);
  if (code == kMissingCode) return c.missing_goes_left;
  if (c.is_cat) {
    // Code 70 reads bit 6 of word 1; a code past the mask goes right, not to the missing side.
    const std::size_t word = code / 64;
    if (word >= c.cat_left_mask.size()) return false;
    return ((c.cat_left_mask[word] >> (code % 64)) & 1u) != 0;
  }
  return code <= c.split_bin;
}

// Resolves the kind, the code columns and the constants once; where a needed column is
// unavailable, and for categorical pairs, kind_ is left unassigned.
CandidateRouter::CandidateRouter(const SplitCandidate& c, const BinnedData& binned)
    : c_(&c), binned_(&binned), n_rows_(binned.n_rows), missing_left_(c.missing_goes_left) {
  // A column the router may read directly: inside the matrix for every row.
  const auto column = [&](int64_t f) -> CodeColumn {
    if (f < 0 || static_cast<uint64_t>(f) >= binned.n_features) return {};
    const std::size_t col = static_cast<std::size_t>(f);
    if (!has_code_column(binned, col)) return {};
    return code_column(binned, col);
  };
  if (c.is_oblique) {
    // With no first oblique feature, every row takes the missing side, as in candidate_goes_left.
    if (c.oblique_features[0] < 0) {
      kind_ = Kind::kFixed;
      return;
    }
    a_ = column(c.oblique_features[0]);
    if (c.oblique_features[1] >= 0) b_ = column(c.oblique_features[1]);
    if (a_.empty() || (c.oblique_features[1] >= 0 && b_.empty())) return;
    kind_ = Kind::kOblique;
    w1_ = static_cast<double>(c.oblique_weights[0]);
    w2_ = static_cast<double>(c.oblique_weights[1]);
    t_ = static_cast<double>(c.oblique_threshold);
    return;
  }
  if (c.is_cat_pair) return;
  // The clamp keeps a huge size_t index from turning negative in the cast, so it still fails the
  // range check.
  a_ = column(static_cast<int64_t>(std::min<std::size_t>(c.feature, INT64_MAX)));
  if (a_.empty()) return;
  if (c.is_cat) {
    kind_ = Kind::kCategorical;
    // mask_ points into the candidate's own vector, so that vector must not be resized while the
    // router is in use.
    mask_ = c.cat_left_mask.data();
    mask_words_ = c.cat_left_mask.size();
    return;
  }
  kind_ = Kind::kNumeric;
  split_bin_ = c.split_bin;
}

void CandidateRouter::row_beyond_matrix() {
  internal_failure("candidate_goes_left: row beyond the binned matrix");
}

}  // namespace varnolt
