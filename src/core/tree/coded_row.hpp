// coded_row.hpp: how a walker addresses one row of a 16-bit code matrix (offset and stride), and
// the small inline stack the raw walkers use for blends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/binned_data.hpp"
#include "platform/failure.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// One row of a coded matrix: the code of feature f < width is codes[offset + stride * f].
// Column-major matrices of m rows use (offset r, stride m); row-major ones of width w (r * w, 1).
// A row of the training lookup codes reads them column by column instead (`lookup`, row offset),
// and so does a training row whose code columns were narrowed (`training`, row offset).
struct CodedRow {
  const uint16_t* codes = nullptr;
  std::size_t offset = 0;
  std::size_t stride = 0;
  std::size_t width = 0;
  std::span<const uint16_t> matrix;  // the whole matrix, for the extra terms' bounds
  const LookupCodes* lookup = nullptr;
  const BinnedData* training = nullptr;

  uint16_t at(std::size_t f) const {
    if (training != nullptr) return training_code(*training, f, offset);
    return codes[offset + stride * f];
  }
  // Code of feature f of a lookup row, or nothing for a feature past its codes.
  std::optional<uint16_t> lookup_at(std::size_t f) const {
    if (lookup != nullptr) {
      if (f >= lookup->columns()) return std::nullopt;
      return lookup->column(f)[offset];
    }
    if (f >= width || (training == nullptr && offset + stride * f >= matrix.size())) {
      return std::nullopt;
    }
    return at(f);
  }
};

// Whether node i splits categories the unseen code stands apart from: a pair node, or a subset node
// on a categorical feature that has fewer levels than the unseen code (interval splits on numeric
// features are subset nodes too). Such a node sends unseen categories where the tree records.
inline bool is_categorical_split(const DecisionTree& t, const BinnedData& b, std::size_t i) {
  if (t.split_features[i] == kLeafFeature || t.split_features[i] == kMarginFeature) return false;
  if (is_pair_node(t, i)) return true;
  const uint32_t f = t.split_features[i];
  return t.is_cat_split[i] && !t.is_oblique_split[i] && f < b.is_categorical.size() &&
         b.is_categorical[f] && f < b.bin_edges.size() && b.bin_edges[f].size() < kUnseenCode;
}

// Side of coded category c (not missing) at subset node i: the unseen code goes where the tree
// records, any other code by the mask. Where kUnseenCode is one of the feature's own codes the
// tree records the mask's side for it, so the test never changes such a code's route.
inline bool subset_code_left(const DecisionTree& t, std::size_t i, uint32_t c) {
  if (c == kUnseenCode && routes_unseen(t)) [[unlikely]]
    return t.unseen_goes_left[i];
  return cat_mask_left(t.cat_left_masks[i], c);
}

// Row r of a column-major matrix of n_rows rows; width = matrix length / n_rows.
inline CodedRow column_major_row(std::span<const uint16_t> codes, std::size_t n_rows,
                                 std::size_t r) {
  VARNOLT_CHECK(r < n_rows, "row " + std::to_string(r) + " lies past the coded matrix of " +
                                std::to_string(n_rows) + " rows");
  return CodedRow{codes.data(), r, n_rows, codes.size() / n_rows, codes};
}

// Row r of a row-major matrix of the given width.
inline CodedRow row_major_row(std::span<const uint16_t> codes, std::size_t width, std::size_t r) {
  VARNOLT_CHECK((r + 1) * width <= codes.size() || width == 0,
                "row " + std::to_string(r) + " lies past the row-major coded matrix");
  return CodedRow{codes.data(), r * width, 1, width, codes};
}

// Row r of the training matrix's bin codes.
inline CodedRow training_row(const BinnedData& binned, std::size_t r) {
  VARNOLT_CHECK(r < binned.n_rows && has_all_code_columns(binned),
                "row " + std::to_string(r) + " lies past the binned matrix of " +
                    std::to_string(binned.n_rows) + " rows");
  if (codes_narrowed(binned)) {
    return CodedRow{nullptr, r, static_cast<std::size_t>(binned.n_rows),
                    static_cast<std::size_t>(binned.n_features), {}, nullptr, &binned};
  }
  return CodedRow{binned.bin_indices.data(), r, static_cast<std::size_t>(binned.n_rows),
                  static_cast<std::size_t>(binned.n_features), binned.bin_indices};
}

// Row r of the training matrix's lookup codes; features past the lookup arrays read as missing.
inline CodedRow training_lookup_row(const BinnedData& binned, std::size_t r) {
  const LookupCodes& codes = binned.cll_hash_bins;
  VARNOLT_CHECK(r < codes.n_rows() || codes.columns() == 0,
                "row " + std::to_string(r) + " lies past the lookup codes of " +
                    std::to_string(codes.n_rows()) + " rows");
  return CodedRow{nullptr, r, 0, codes.columns(), {}, &codes};
}

// A stack that keeps its first N entries in place and spills to the heap only beyond them, so that
// ordinary walks allocate nothing.
template <class T, std::size_t N = 64>
class InlineStack {
 public:
  bool empty() const { return size_ == 0; }
  T& top() { return size_ <= N ? inline_[size_ - 1] : spill_[size_ - N - 1]; }
  void push(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  T inline_[N];
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace varnolt
