// split_candidate.hpp: the records split search hands around (a node's chosen split, a node's
// gradient histogram, the categorical-pair settings) and the routing of a binned row by a split
// that is not yet written into a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/binned_data.hpp"

namespace varnolt {

// The split chosen for one node. Every producer starts from `no_split_candidate` and overwrites
// only the fields of its kind; with no kind flag set it is a numeric threshold split.
struct SplitCandidate {
  double gain = -std::numeric_limits<double>::infinity();  // -inf: no split
  std::size_t feature = 0;    // pair split: the first of the two columns
  std::size_t split_bin = 0;  // numeric: bins 0..split_bin go left
  bool missing_goes_left = true;
  bool is_oblique = false;
  int32_t oblique_features[2] = {-1, -1};
  float oblique_weights[2] = {0.0f, 0.0f};
  float oblique_threshold = 0.0f;
  bool is_cat = false;                  // categorical subset, also interval splits
  std::vector<uint64_t> cat_left_mask;  // bit b % 64 of word b / 64 set: bin b goes left
  bool is_cat_pair = false;
  int32_t cat_pair_feat2 = -1;
  std::vector<uint8_t> bucket_map_a;
  std::vector<uint8_t> bucket_map_b;
  uint64_t cell_mask = 0;  // bit k_buckets * a + b set: cell (a, b) goes left
  uint8_t k_buckets = 0;
  // Sums of the rows that go left (missing rows included when they go left); NaN when the
  // producer did not compute them.
  double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
  double left_hess_sum = std::numeric_limits<double>::quiet_NaN();
};

inline SplitCandidate no_split_candidate(std::size_t feature = 0) {
  SplitCandidate c;
  c.feature = feature;
  return c;
}

// Per-bin gradient and hessian sums of one node for a list of features. Slot s belongs to the
// s-th listed feature (not to column s); only the first bin-count entries of a slot mean anything.
struct NodeHistogram {
  std::vector<double> grad_sums;  // [slot * stride + bin]
  std::vector<double> hess_sums;
  std::vector<double> missing_grad;  // [slot]: rows whose code is the missing code
  std::vector<double> missing_hess;
  std::size_t stride = 0;
  std::size_t n_slots = 0;
};

// Settings of the categorical-pair search, copied from the model by the boosting loops and passed
// unchanged through the growers.
struct CatPairConfig {
  std::size_t top_k = 4;
  std::size_t min_node_rows = 512;
  std::size_t max_node_depth = 2;
  double gain_margin = 1.05;
  uint8_t k_buckets = 8;
  bool enabled = false;
};

// Whether binned row `row` goes to the left child of `candidate`. Kinds are tested in the order
// oblique, categorical pair, categorical, numeric; a row the candidate cannot place follows
// `missing_goes_left`. A row beyond the matrix is a broken invariant.
bool candidate_goes_left(const SplitCandidate& candidate, const BinnedData& binned,
                         std::size_t row);

// Routes many rows by one candidate, with the answers of candidate_goes_left: the kind is
// resolved and the columns are checked once, at construction, instead of per row. Kinds whose
// columns are not both inside the matrix, and categorical pairs, route through
// candidate_goes_left itself. The candidate and the matrix must outlive the router.
class CandidateRouter {
 public:
  CandidateRouter(const SplitCandidate& c, const BinnedData& binned);
  bool goes_left(std::size_t row) const {
    if (row >= n_rows_) row_beyond_matrix();
    switch (kind_) {
      case Kind::kNumeric: {
        const uint16_t code = a_[row];
        return code == kMissingCode ? missing_left_ : code <= split_bin_;
      }
      case Kind::kCategorical: {
        const uint16_t code = a_[row];
        if (code == kMissingCode) return missing_left_;
        const std::size_t word = code / 64;
        return word < mask_words_ && ((mask_[word] >> (code % 64)) & 1u) != 0;
      }
      case Kind::kOblique: {
        // Float64 of the stored float32 weights and threshold, as trees route.
        const uint16_t b1 = a_[row];
        if (b1 == kMissingCode) return missing_left_;
        double s = static_cast<double>(b1) * w1_;
        if (!b_.empty()) {
          const uint16_t b2 = b_[row];
          if (b2 == kMissingCode) return missing_left_;
          s += static_cast<double>(b2) * w2_;
        }
        return s <= t_;
      }
      case Kind::kFixed:
        return missing_left_;
      case Kind::kGeneral:
        break;
    }
    return candidate_goes_left(*c_, *binned_, row);
  }

 private:
  enum class Kind : uint8_t { kNumeric, kCategorical, kOblique, kFixed, kGeneral };
  [[noreturn]] static void row_beyond_matrix();
  const SplitCandidate* c_;
  const BinnedData* binned_;
  std::size_t n_rows_;
  Kind kind_ = Kind::kGeneral;
  bool missing_left_;
  CodeColumn a_;
  CodeColumn b_;  // empty when the oblique test has one feature
  std::size_t split_bin_ = 0;
  const uint64_t* mask_ = nullptr;
  std::size_t mask_words_ = 0;
  double w1_ = 0.0, w2_ = 0.0, t_ = 0.0;
};

// Bin count of feature f: its edge count, plus the extra bin for a categorical feature.
inline std::size_t feature_bin_count(const BinnedData& binned, std::size_t f) {
  if (f >= binned.bin_edges.size()) return 0;
  const std::size_t n = binned.bin_edges[f].size();
  return (f < binned.is_categorical.size() && binned.is_categorical[f]) ? n + 1 : n;
}

inline bool feature_is_categorical(const BinnedData& binned, std::size_t f) {
  return f < binned.is_categorical.size() && binned.is_categorical[f];
}

// A feature beyond the flag list counts as having missing values (the safe assumption).
inline bool feature_may_have_missing(const BinnedData& binned, std::size_t f) {
  return f >= binned.feature_has_missing.size() || binned.feature_has_missing[f];
}

}  // namespace varnolt
