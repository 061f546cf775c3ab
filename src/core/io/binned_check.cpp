// binned_check.cpp: the checks of a loaded model's binned matrix (counts, edges and levels,
// categorical flags and codes), each failure named in words.
#include "io/binned_check.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace varnolt::model_check_detail {

Defect check_binned(const BinnedData& b) {
  uint64_t cells = 0;
  const uint64_t held = b.bin_indices.size() + b.narrow_bins.size();
  if (!checked_mul(b.n_features, b.n_rows, cells) || held != cells ||
      (codes_narrowed(b) && !has_all_code_columns(b))) {
    return "binned data holds " + str(held) + " bin codes for " + str(b.n_features) +
           " features of " + str(b.n_rows) + " rows";
  }
  if (b.bin_edges.size() < b.n_features) {
    return "binned data has " + str(b.bin_edges.size()) + " edge lists for " + str(b.n_features) +
           " features";
  }
  // The sparse index may stop early (later columns then have no entries), but whatever it
  // covers must stay inside its two lists and its rows inside the matrix.
  const std::vector<uint64_t>& off = b.non_missing_offsets;
  if (off.size() > b.n_features + 1) {
    return "binned data has " + str(off.size()) + " sparse offsets for " + str(b.n_features) +
           " features";
  }
  for (std::size_t f = 1; f < off.size(); ++f) {
    if (off[f] < off[f - 1]) {
      return "binned data sparse offset " + str(f) + " is smaller than the one before it";
    }
  }
  if (!off.empty() && (off.back() > b.non_missing_row_indices.size() ||
                       off.back() > b.non_missing_bin_values.size())) {
    return "binned data sparse offsets reach entry " + str(off.back()) + " of lists holding " +
           str(b.non_missing_row_indices.size()) + " rows and " +
           str(b.non_missing_bin_values.size()) + " codes";
  }
  for (const uint32_t row : b.non_missing_row_indices) {
    if (row >= b.n_rows) {
      return "binned data sparse index names row " + str(row) + " of " + str(b.n_rows);
    }
  }
  return std::nullopt;
}

bool is_categorical_feature(const BinnedData& b, uint64_t f) {
  return f < b.is_categorical.size() && b.is_categorical[f];
}

// The coders of new rows search a numeric feature's edges by bisection and give 16-bit codes,
// while the threshold walk compares values with the edges themselves: only a strictly ascending
// list without NaN, of no more edges than there are codes, makes the three read a row alike.
Defect check_edges(const BinnedData& b) {
  for (uint64_t f = 0; f < b.n_features; ++f) {
    const std::vector<double>& e = b.bin_edges[f];
    if (e.size() > kMaxCodesPerFeature) {
      return "feature " + str(f) + " has " + str(e.size()) + " bin edges; a feature has at most " +
             str(kMaxCodesPerFeature) + " codes";
    }
    if (is_categorical_feature(b, f)) {
      // Raw rows find their level by bisection, coded training rows hold the level's index: only
      // levels in strictly ascending order give a seen category the same code both ways.
      for (std::size_t j = 0; j < e.size(); ++j) {
        if (std::isnan(e[j])) return "categorical feature " + str(f) + " has a NaN level";
        if (j > 0 && !(e[j - 1] < e[j])) {
          return "the levels of categorical feature " + str(f) + " do not ascend at level " +
                 str(j);
        }
      }
      continue;
    }
    for (std::size_t j = 0; j < e.size(); ++j) {
      if (std::isnan(e[j])) return "numeric feature " + str(f) + " has a NaN bin edge";
      if (j > 0 && !(e[j - 1] < e[j])) {
        return "the bin edges of numeric feature " + str(f) + " do not ascend at edge " + str(j);
      }
    }
  }
  return std::nullopt;
}

// A categorical feature's training codes are indices of its levels, its extra bin (the level
// count: the values `max_cat_bins` dropped) or missing. New rows find their code among the
// levels, so a level list shorter than the codes (an emptied one, say) gives a seen category
// another code than its training rows hold, and the trees then answer it for other rows.
Defect check_category_codes(const BinnedData& b) {
  for (uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_categorical_feature(b, f) || !has_code_column(b, f)) continue;
    const uint64_t levels = b.bin_edges[f].size();
    const uint64_t past = with_code_column(b, f, [&](const auto* codes) -> uint64_t {
      using Code = std::remove_cvref_t<decltype(*codes)>;
      for (uint64_t r = 0; r < b.n_rows; ++r) {
        const Code c = codes[r];
        if (c != kMissingCodeOf<Code> && (levels == 0 || c > levels)) return c;
      }
      return kMissingCode;
    });
    if (past != kMissingCode) {
      return "categorical feature " + str(f) + " has " + str(levels) +
             " levels but a training row holds code " + str(past);
    }
  }
  return std::nullopt;
}

namespace {

// Whether the fit makes feature f categorical: the raw columns `cat_features` names and the
// categorical interaction columns. The numeric interaction, encoding and derived columns, and
// the columns the loop appends past `n_features`, are numeric.
bool fitted_categorical(const VarnoltModel& model, const InputColumns& columns, uint64_t f) {
  if (f < columns.raw) return f < model.cat_features.size() && model.cat_features[f];
  const uint64_t numeric_end = columns.raw + model.numeric_interaction_pairs.size();
  return f >= numeric_end && f - numeric_end < model.categorical_interaction_pairs.size();
}

}  // namespace

// The coders of new rows read a feature's flag: a flag other than the fit's codes the rows of
// that column by another rule than its training rows were (levels for quantile edges, or back).
Defect check_flags(const VarnoltModel& model, const InputColumns& columns) {
  const BinnedData& b = *model.binned;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    const bool flagged = is_categorical_feature(b, f);
    if (flagged == fitted_categorical(model, columns, f)) continue;
    const std::string kind = flagged ? "categorical" : "numeric";
    const std::string fitted = flagged ? "numeric" : "categorical";
    if (f < columns.raw) {
      return "binned data marks feature " + str(f) + " " + kind + " but cat_features makes it " +
             fitted;
    }
    return "binned data marks feature " + str(f) + " " + kind + " but the model appends it as a " +
           fitted + " column";
  }
  return std::nullopt;
}
}  // namespace varnolt::model_check_detail
