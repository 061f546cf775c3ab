// prior_check.cpp: the check of a loaded model's vertical prior: its lists per raw column, its
// edges, and the ranks its edges take among the column's training codes.
#include "io/prior_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "fit/vertical_prior.hpp"
#include "io/binned_check.hpp"
#include "platform/failure.hpp"

namespace varnolt::model_check_detail {
namespace {

// A fit cuts a prior column at order statistics of its finite training values, the same rows whose
// codes the binned column holds. Codes are lower bounds among the column's edges (clamped to the
// last, which is the column's largest value), so for the edge e at index j of E, with c its code:
// - every value <= e has a code <= c, and the edge's position p_a (a >= j + 1) leaves at least
//   p_a + 1 finite values <= e;
// - every value >= e has a code >= c, and the E - 1 - j edges after it need later positions, so
//   at least n_finite - p_a values are >= e.
// The count of finite values n_finite is known only within bounds (bins 0 and last may hold
// infinities), so the check uses the bounds that hold for every count a fit could have seen:
// edges that fail them were not cut from this column (another column's lists, say).
Defect check_prior_column_ranks(const BinnedData& b, uint64_t f, const std::vector<double>& edges) {
  const std::vector<double>& cuts = b.bin_edges[f];
  const std::size_t ne = cuts.size();
  if (ne == 0 || edges.empty()) return std::nullopt;
  for (std::size_t j = 0; j < edges.size(); ++j) {
    if (edges[j] > cuts.back()) {
      return "edge " + str(j) + " of column " + str(f) + " of the vertical prior is " +
             number_text(edges[j]) + ", past the column's largest training value " +
             number_text(cuts.back());
    }
  }
  std::vector<uint64_t> per_code(ne, 0);
  with_code_column(b, f, [&](const auto* codes) {
    using Code = std::remove_cvref_t<decltype(*codes)>;
    for (uint64_t r = 0; r < b.n_rows; ++r) {
      const Code c = codes[r];
      if (c != kMissingCodeOf<Code>) ++per_code[std::min<std::size_t>(c, ne - 1)];
    }
  });
  uint64_t present = 0;
  for (const uint64_t n : per_code) present += n;
  // Codes strictly between the first and the last lie between two edges: finite values. The last
  // code's values are finite too when the largest value is.
  uint64_t surely_finite = 0;
  for (std::size_t c = 1; c + 1 < ne; ++c) surely_finite += per_code[c];
  if (ne >= 2 && std::isfinite(cuts.back())) surely_finite += per_code[ne - 1];
  const uint64_t k_max = vertical_prior_cut_count(present, b.n_rows);
  const uint64_t n_edges = edges.size();
  std::vector<uint64_t> at_most(ne, 0);  // rows with a code <= c
  uint64_t running = 0;
  for (std::size_t c = 0; c < ne; ++c) at_most[c] = running += per_code[c];
  for (std::size_t j = 0; j < n_edges; ++j) {
    const std::size_t c = numeric_code(cuts, edges[j]);
    const uint64_t below = at_most[c];
    const uint64_t above = present - (c == 0 ? 0 : at_most[c - 1]);
    uint64_t need_below = 0;
    uint64_t need_above = 0;
    if (surely_finite >= 1) {
      const uint64_t span = surely_finite - 1;
      need_below = std::min<uint64_t>((j + 1) * span / k_max, span) + 1;
      need_above = (n_edges - j) * span / k_max + 1;
    }
    if (below < need_below || above < need_above) {
      return "edge " + str(j) + " of column " + str(f) + " of the vertical prior is " +
             number_text(edges[j]) + ", which the column's training rows place at no quantile a "
             "fit cuts at (" + str(below) + " rows at or below it, " + str(above) +
             " at or above it)";
    }
  }
  return std::nullopt;
}

}  // namespace

// A fit writes one edge list and one effect list per raw column: for a column with a function E
// strictly ascending finite edges (E >= 1, at most its cut count - 1) and E + 2 effects (E + 1
// finite bins and the non-finite one), for a column without one no edge and the single effect 0.
// A categorical column (under a mask of the raw width) gets none. A list shortened, reversed,
// repeated or moved to another column would load and answer rows by other bins than the fit's.
Defect check_vertical_prior(const VarnoltModel& model, const BinnedData& b, uint64_t raw) {
  const VerticalPrior& prior = model.vertical_prior;
  if (prior.effects.empty()) return std::nullopt;
  const bool masked = model.cat_features.size() == raw;
  const uint64_t most_edges = vertical_prior_cut_count(b.n_rows, b.n_rows) - 1;
  // The counts were checked against `raw` before; the bound keeps this walk inside the lists.
  const uint64_t columns = std::min<uint64_t>({raw, prior.edges.size(), prior.effects.size()});
  for (uint64_t f = 0; f < columns; ++f) {
    const std::vector<double>& edges = prior.edges[f];
    const std::vector<double>& effects = prior.effects[f];
    const std::string column = "column " + str(f) + " of the vertical prior";
    if (edges.empty()) {
      if (effects.size() != 1 || effects[0] != 0.0) {
        return column + " has no edge but effects other than the single 0";
      }
      continue;
    }
    if (effects.size() != edges.size() + 2) {
      return column + " has " + str(edges.size()) + " edges and " + str(effects.size()) +
             " effects; a column with E edges holds E + 2 effects";
    }
    if (masked && model.cat_features[f]) {
      return column + " has edges, but the fit gives a categorical column no function";
    }
    if (edges.size() > most_edges) {
      return column + " has " + str(edges.size()) + " edges; a fit on " + str(b.n_rows) +
             " rows cuts a column at most " + str(most_edges) + " times";
    }
    for (std::size_t j = 0; j < edges.size(); ++j) {
      if (!std::isfinite(edges[j])) {
        return column + " has edge " + number_text(edges[j]) + "; its edges are finite values";
      }
      if (j > 0 && !(edges[j - 1] < edges[j])) {
        return "the edges of " + column + " do not ascend at edge " + str(j);
      }
    }
    if (f < b.n_features && !is_categorical_feature(b, f) && has_code_column(b, f)) {
      if (Defect d = check_prior_column_ranks(b, f, edges)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace varnolt::model_check_detail
