// binned_data.hpp: the training matrix in binned form (16-bit codes, edges, levels, sparse index,
// lookup codes, derived-feature definitions) and the operations that append or replace columns.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/lookup_codes.hpp"
#include "data/value_sort.hpp"
#include "derive/virtual_feature.hpp"
#include "platform/scratch_blocks.hpp"

namespace varnolt {

// The missing code: a NaN, and in coded new rows of a matrix that does not code unseen levels
// (`codes_unseen_levels` false) also a category that is not a stored level.
inline constexpr uint16_t kMissingCode = 0xFFFF;
// The code of a category no training row had, in coded new rows of a matrix that codes unseen
// levels: categorical nodes send it where the tree recorded (DecisionTree::unseen_goes_left), apart
// from NaN. Only a categorical feature with fewer levels than this code gets it, so it is never one
// of the feature's own codes; training rows never hold it.
inline constexpr uint16_t kUnseenCode = 0xFFFE;
// `virtual_first_id` when no derived feature is registered.
inline constexpr uint64_t kNoVirtualFeature = ~uint64_t{0};
// Codes are 16-bit and 0xFFFF is reserved: at most 65,535 numeric edges / kept levels.
inline constexpr uint64_t kMaxCodesPerFeature = 65535;
// The missing code of a feature kept in 8-bit codes (the low byte of kMissingCode). A feature is
// kept so when every code is at most kMaxNarrowCode or missing: at most 255 bins with missing
// values.
inline constexpr uint8_t kNarrowMissingCode = 0xFF;
inline constexpr uint16_t kMaxNarrowCode = 0xFE;

// Allocator of 64-byte aligned blocks: a row padded to 64 bytes then starts a cache line. Elements
// a resize adds are default-initialised, so they are left unwritten: the owner writes every one
// itself, in parallel, where a serial zero fill would first touch every page of a large copy on
// one thread.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  CacheLineAllocator() = default;
  template <class U>
  explicit CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::operator new(n * sizeof(T), kAlign);
    advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  struct rebind {
    using other = CacheLineAllocator<U>;
  };
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

// The row-major copy of the codes, split by width: the features whose codes fit in a byte (missing
// as kNarrowMissingCode) in rows padded to a power of two up to 8 bytes, then to whole 8-byte
// words; the other features in 16-bit rows. Not persisted.
struct RowMajorCodes {
  std::vector<uint8_t, CacheLineAllocator<uint8_t>> narrow;  // [r * narrow_stride + position[f]]
  std::vector<uint16_t, CacheLineAllocator<uint16_t>> wide;   // [r * wide_width + position[f]]
  std::vector<uint32_t> position;  // per feature: its place in its row (narrow or wide)
  std::vector<uint8_t> is_narrow;  // per feature
  std::size_t narrow_stride = 0;   // bytes per narrow row: 0, 1, 2, 4, or whole 8-byte words
  std::size_t wide_width = 0;      // codes per wide row
  uint64_t n_rows = 0;
};

// Whether a narrow row of this stride may reach into a second cache line (the row-major copy is
// line-aligned): a prefetch of a scattered row then fetches its last byte's line as well.
inline bool narrow_row_straddles(std::size_t stride) { return stride > 0 && 64 % stride != 0; }

// One feature's column of codes in either width; exactly one pointer is set. `[r]` gives the
// 16-bit code (missing as kMissingCode); hot loops take the typed pointer (with_code_column).
struct CodeColumn {
  const uint8_t* narrow = nullptr;
  const uint16_t* wide = nullptr;

  uint16_t operator[](std::size_t r) const {
    if (narrow != nullptr) return narrow[r] == kNarrowMissingCode ? kMissingCode : narrow[r];
    return wide[r];
  }
  bool empty() const { return narrow == nullptr && wide == nullptr; }
};

// The missing code of a column of the given code type.
template <class Code>
inline constexpr Code kMissingCodeOf = static_cast<Code>(~Code{0});

// Fields 1..21 are persisted in this order (the codes always as 16-bit columns); `narrow_bins`,
// `code_slot`, `code_is_narrow`, `row_major` and `gain_unit` are not.
struct BinnedData {
  // 16-bit columns [slot * n_rows + r]: slot f for every feature until narrow_codes has run, then
  // only the features whose codes do not fit in a byte, in feature order. Read codes through
  // code_column (or training_code); write them only before narrowing or after widen_codes.
  std::vector<uint16_t> bin_indices;
  std::vector<std::vector<double>> bin_edges;    // numeric: upper edges; categorical: kept levels
  uint64_t n_features = 0;                       // raw, appended and derived columns
  uint64_t n_rows = 0;
  std::vector<bool> is_categorical;
  std::vector<bool> feature_has_missing;
  std::vector<uint32_t> feature_non_missing_count;
  // The sparse index of the non-missing cells of the features with missing codes: entries
  // [offsets[f], offsets[f + 1]) are feature f's, rows ascending. A matrix built or changed here
  // holds only the offsets, and its two lists are empty: the entries are the column's own
  // non-missing codes in row order, read from the codes by for_each_sparse_entry, so a fit keeps
  // no second copy of the codes of every column with a missing cell (six bytes a present cell).
  // A matrix read from a file holds its lists as read (sparse_lists_held), written back as read.
  std::vector<uint64_t> non_missing_offsets;     // n_features + 1
  std::vector<uint32_t> non_missing_row_indices;
  std::vector<uint16_t> non_missing_bin_values;
  LookupCodes cll_hash_bins;                     // lookup codes [f * n_rows + r], build-time columns
  std::vector<bool> cll_is_categorical;
  std::vector<uint64_t> cll_n_bins;
  uint64_t n_raw_features = 0;
  uint64_t virtual_first_id = kNoVirtualFeature;
  std::vector<VirtualFeatureDef> virtual_defs;   // definition k is feature virtual_first_id + k
  double split_pessimism = 0.0;
  uint64_t cat_prototype_bins = 0;
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;
  // New rows code a category outside the levels as kUnseenCode rather than as missing. Set by
  // training binning; a matrix read from a file written before the rule lacks the field (false),
  // and its rows keep the codes its trees were grown for.
  bool codes_unseen_levels = false;
  // Not persisted: the dispersion of the loss (split_gain.hpp) at the gradients the trees being
  // grown take, the unit of every strength the split rules and leaf steps weigh against a gain or
  // a leaf value (the missing-value penalty, the variance term, the pessimism, audit and contrast
  // shrinks, the category orders' noise, ...), so that rescaled labels rescale it with every gain.
  // The loops set it before each round's trees when some rule reads it; 1 until then.
  double gain_unit = 1.0;
  // Not persisted: the same dispersion at the task's own gradients, the unit of the strengths the
  // leaf steps weigh against leaf values fitted on those gradients. It equals gain_unit except in
  // rounds whose trees split on a criterion's own values (split_criterion), whose dispersion
  // says nothing of the labels' units; 0 stands for gain_unit (value_unit()).
  double leaf_gain_unit = 0.0;
  // Not persisted: after narrow_codes, the columns of the features whose codes fit in a byte,
  // [slot * n_rows + r] with missing as kNarrowMissingCode, and per feature its column's slot
  // and width. Empty while every column is a 16-bit one at slot f.
  std::vector<uint8_t, CacheLineAllocator<uint8_t>> narrow_bins;
  std::vector<uint32_t> code_slot;
  std::vector<uint8_t> code_is_narrow;
  // Not persisted; valid exactly when has_row_major_codes says so. Every operation that changes
  // codes or the column count clears it first.
  RowMajorCodes row_major;
  // Not persisted, read from the codes by mark_extra_bins: per feature, whether some training code
  // is the categorical feature's level count, the extra bin of the values `max_cat_bins` dropped.
  // New rows code such values the same way; a feature past the list has no extra bin.
  std::vector<bool> cat_extra_bin;
};

// The unit of the leaf steps' strengths (BinnedData::leaf_gain_unit, else the gain unit).
inline double value_unit(const BinnedData& b) {
  return b.leaf_gain_unit > 0.0 ? b.leaf_gain_unit : b.gain_unit;
}

// Whether narrow_codes has split the columns by width.
inline bool codes_narrowed(const BinnedData& b) { return !b.code_slot.empty(); }

// Feature f's codes; a feature beyond the matrix or storage shorter than its column is a broken
// invariant.
CodeColumn code_column(const BinnedData& b, std::size_t f);

// Calls fn(const uint8_t*) or fn(const uint16_t*) with feature f's column (code_column's checks).
// The two bodies compare against kMissingCodeOf of their code type.
template <class Fn>
decltype(auto) with_code_column(const BinnedData& b, std::size_t f, Fn&& fn) {
  const CodeColumn c = code_column(b, f);
  if (c.narrow != nullptr) return fn(c.narrow);
  return fn(c.wide);
}

// The 16-bit code of feature f in training row r, unchecked (callers checked f and r).
inline uint16_t training_code(const BinnedData& b, std::size_t f, std::size_t r) {
  const std::size_t n = b.n_rows;
  if (b.code_slot.empty()) return b.bin_indices[f * n + r];
  const std::size_t at = std::size_t{b.code_slot[f]} * n + r;
  if (b.code_is_narrow[f] == 0) return b.bin_indices[at];
  return b.narrow_bins[at] == kNarrowMissingCode ? kMissingCode : b.narrow_bins[at];
}

// Whether feature f's training codes take two or more values (a missing code counts as one): a
// feature that does not can never be split, and a slope on it fits nothing. False for a feature
// whose column is not stored.
bool codes_vary(const BinnedData& b, std::size_t f);

// Every feature's column, for walks that read several features of a row (code_column's checks).
std::vector<CodeColumn> code_columns(const BinnedData& b);
// Whether feature f's column is stored (n_rows codes, in either width).
bool has_code_column(const BinnedData& b, std::size_t f);
// Whether every feature's column is stored.
bool has_all_code_columns(const BinnedData& b);

// Moves the columns of the features whose codes fit in a byte (every code at most kMaxNarrowCode
// or missing) into 8-bit columns and keeps only the others in `bin_indices`: half the memory for
// those columns, and half the bytes for every kernel that reads them. Idempotent.
void narrow_codes(BinnedData& b);
// Undoes narrow_codes: every feature's column back in `bin_indices` at slot f.
void widen_codes(BinnedData& b);
// Every code as a 16-bit column-major matrix [f * n_rows + r] (the saved form).
std::vector<uint16_t> wide_code_matrix(const BinnedData& b);

// Edge rule of every numeric column: `sorted` holds the non-NaN values ascending.
std::vector<double> quantile_edges(std::span<const double> sorted, std::size_t bins);
// The same edges, bit for bit, of the non-NaN values of column[i * stride] (i < n), found by
// selecting the few order statistics the rule reads instead of sorting every value.
std::vector<double> column_quantile_edges(const double* column, std::size_t n, std::size_t stride,
                                          std::size_t bins);
// NaN -> kMissingCode; else the lower bound of v in edges clamped to the last index.
// `edges` must not be empty (an empty list gives 0 for any non-NaN value). Inline: it codes every
// cell of every matrix.
inline uint16_t numeric_code(std::span<const double> edges, double v) {
  if (std::isnan(v)) return kMissingCode;
  const std::size_t n = edges.size();
  if (n == 0) return 0;
  const std::size_t i = edge_lower_bound(edges.data(), n, v);
  return static_cast<uint16_t>(i < n ? i : n - 1);
}

// Row ids and counts are 32-bit: more than 2^32 - 1 rows is a ValueError at the boundary.
// Throws ValueError("{what} has {n} rows; at most 4294967295 rows are supported").
void check_row_count(uint64_t n_rows, const char* what);

// Appends one numeric column per entry (each n_rows values) with fresh quantile edges.
void append_quantile_columns(BinnedData& binned, std::span<const std::vector<double>> columns,
                             std::size_t bins);
// Appends one categorical column of level values (NaN = missing): its levels are the distinct
// non-NaN values ascending ([0.0] when every value is NaN), a value's code is its level's index.
// Like every appended column it has no lookup codes of its own (see pad_lookup_entries).
void append_level_column(BinnedData& binned, std::span<const double> values);
// Gives each feature below n_features that has no lookup entry the entry of a feature without
// lookup codes: a column of zero codes, not lookup-categorical, zero lookup bins. Every operation
// that appends or registers a column calls it, so readers index lookup data by feature.
void pad_lookup_entries(BinnedData& binned);
// replace = false: appends a numeric column and returns its id; true: overwrites column `col`.
uint64_t set_numeric_column(BinnedData& binned, bool replace, uint64_t col,
                            std::span<const double> values, std::size_t bins);
// Codes numeric column `col` again from new values with the edges it already has (a split on one
// of its bins keeps its meaning): a non-finite value missing, else numeric_code. Each code is
// searched from the old one, so values that moved little cost a step or two.
void recode_numeric_column(BinnedData& binned, uint64_t col, std::span<const double> values);
// Writes the n_rows codes of column `col` as given (kMissingCode for missing), edges unchanged, and
// keeps its missing-value bookkeeping: to put back codes a recoding replaced.
void set_column_codes(BinnedData& binned, uint64_t col, std::span<const uint16_t> codes);
// Adds the sparse entries and closing offset of a column just appended (codes: its n_rows codes):
// the offset alone unless the lists are held.
void append_sparse_index_column(BinnedData& binned, std::span<const uint16_t> codes,
                                uint64_t n_rows, bool has_missing);
// The offsets again from `feature_has_missing` and `feature_non_missing_count` (every operation
// that changes codes keeps the count equal to the column's non-missing codes); held lists are
// dropped, since they are what the codes give.
void rebuild_sparse_index(BinnedData& binned);
// Broken-invariant checks of for_each_sparse_entry: feature f has a stored column; a column gave
// as many entries as its offsets.
void check_sparse_column(const BinnedData& b, std::size_t f);
void check_sparse_count(uint64_t seen, uint64_t expected);
// Whether the sparse lists are held as read from a file rather than read from the codes.
inline bool sparse_lists_held(const BinnedData& b) {
  return !b.non_missing_row_indices.empty() || !b.non_missing_bin_values.empty();
}
// Calls fn(row, code) for feature f's sparse entries in order: its held entries, or, where the
// lists are read from the codes, its column's non-missing cells in row order when its offsets
// give it entries. A feature whose two offsets are not both present has none. The column must
// give exactly its offsets' count (a broken invariant otherwise).
template <class Fn>
void for_each_sparse_entry(const BinnedData& b, std::size_t f, Fn&& fn);
// Both sparse lists whole, as the file holds them (for tests and checks).
std::pair<std::vector<uint32_t>, std::vector<uint16_t>> sparse_lists(const BinnedData& b);
// Whether every code of the column (n codes) is at most kMaxNarrowCode or missing.
bool codes_fit_in_byte(const uint16_t* codes, std::size_t n);
// Bytes a row of the row-major copy gives `n_narrow` byte codes: a power of two up to 8, else
// whole 8-byte words (0 for none).
inline std::size_t narrow_row_stride(std::size_t n_narrow) {
  return n_narrow == 0 ? 0 : n_narrow <= 8 ? std::bit_ceil(n_narrow) : (n_narrow + 7) / 8 * 8;
}
// Makes the row-major copy valid (parallel over blocks of rows, on the current pool).
void ensure_row_major_bins(BinnedData& binned);
// Whether the row-major copy holds the current codes of every feature (never for an empty matrix).
inline bool has_row_major_codes(const BinnedData& b) {
  return b.n_rows > 0 && b.n_features > 0 && b.row_major.n_rows == b.n_rows &&
         b.row_major.position.size() == b.n_features;
}
// Code of feature f in row r read from the row-major copy, as a 16-bit code (missing as
// kMissingCode). For tests and checks; kernels read the rows directly.
uint16_t row_major_code(const BinnedData& b, std::size_t r, std::size_t f);
// Sets `cat_extra_bin` from the codes; call when the codes of categorical features are final (after
// binning, after a change of categorical codes, after a load). Columns past the codes count as
// having no extra bin.
void mark_extra_bins(BinnedData& binned);
// Code of a non-NaN value of feature f that matches none of its levels: the extra bin when the
// training codes used it, else missing. Inline: the coders ask it once per feature.
inline uint16_t unmatched_level_code(const BinnedData& binned, std::size_t f) {
  const bool extra = f < binned.cat_extra_bin.size() && binned.cat_extra_bin[f];
  return extra ? static_cast<uint16_t>(binned.bin_edges[f].size()) : kMissingCode;
}
// The routing code of such a value: the extra bin when the training codes used it, else
// kUnseenCode where the matrix codes unseen levels and the feature has fewer levels than that
// code, else missing. Lookup codes keep unmatched_level_code: a table answers such a row with its
// default value.
inline uint16_t unseen_level_code(const BinnedData& binned, std::size_t f) {
  const uint16_t unmatched = unmatched_level_code(binned, f);
  if (unmatched != kMissingCode || !binned.codes_unseen_levels) return unmatched;
  return binned.bin_edges[f].size() < kUnseenCode ? kUnseenCode : kMissingCode;
}
// Clears the row-major copy; call before any change of codes or columns.
inline void invalidate_row_major_bins(BinnedData& binned) { binned.row_major = RowMajorCodes{}; }
// Clears the row-major copy and widens narrowed columns: call before writing `bin_indices`.
inline void begin_code_change(BinnedData& binned) {
  invalidate_row_major_bins(binned);
  widen_codes(binned);
}

template <class Fn>
void for_each_sparse_entry(const BinnedData& b, std::size_t f, Fn&& fn) {
  if (f + 1 >= b.non_missing_offsets.size()) return;
  const uint64_t lo = b.non_missing_offsets[f], hi = b.non_missing_offsets[f + 1];
  if (hi <= lo) return;
  if (sparse_lists_held(b)) {
    const uint64_t end = std::min<uint64_t>(
        hi, std::min(b.non_missing_row_indices.size(), b.non_missing_bin_values.size()));
    for (uint64_t e = lo; e < end; ++e) fn(b.non_missing_row_indices[e], b.non_missing_bin_values[e]);
    return;
  }
  check_sparse_column(b, f);
  uint64_t seen = 0;
  with_code_column(b, f, [&](const auto* codes) {
    using Code = std::remove_cvref_t<decltype(*codes)>;
    for (uint64_t r = 0; r < b.n_rows; ++r) {
      if (codes[r] == kMissingCodeOf<Code>) continue;
      fn(static_cast<uint32_t>(r), static_cast<uint16_t>(codes[r]));
      ++seen;
    }
  });
  check_sparse_count(seen, hi - lo);
}

}  // namespace varnolt
