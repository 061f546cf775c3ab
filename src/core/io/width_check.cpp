// width_check.cpp: the checks of a loaded model's interaction columns and of its matrix's width
// beside `n_features` and the score column of the self-scoring splits.
#include "io/width_check.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "data/derived_columns.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt::model_check_detail {

// The interaction columns follow the raw ones, numeric pairs then categorical pairs, each at its
// pair's place, and a fit keeps each column's edges (levels) beside its pair. A pair dropped,
// repeated or added, or a list emptied, moves the raw width that the pairs count out of the
// matrix, and the file would answer rows of another width than the fit's: each pair's edges must
// then still be those of the column at its place.
// With `b` null only the counts are compared: the raw width is counted from them.
Defect check_interaction_columns(const VarnoltModel& model, const BinnedData* b, uint64_t raw) {
  struct Kind {
    const char* name;
    const ColumnPairs& pairs;
    const FloatLists& edges;
  };
  uint64_t f = raw;
  for (const Kind& kind : {Kind{"numeric", model.numeric_interaction_pairs,
                                model.numeric_interaction_edges},
                           Kind{"categorical", model.categorical_interaction_pairs,
                                model.categorical_interaction_edges}}) {
    const std::string pairs = std::string(kind.name) + "_interaction_pairs";
    const std::string edges = std::string(kind.name) + "_interaction_edges";
    if (kind.pairs.size() != kind.edges.size()) {
      return pairs + " holds " + str(kind.pairs.size()) + " pairs for the " +
             str(kind.edges.size()) + " edge lists of " + edges;
    }
    if (b == nullptr) continue;
    for (std::size_t i = 0; i < kind.pairs.size(); ++i, ++f) {
      if (f >= b->bin_edges.size() || b->bin_edges[f] != kind.edges[i]) {
        return "pair " + str(i) + " of " + pairs + " appends feature " + str(f) +
               ", whose edges are not its own in " + edges;
      }
    }
  }
  return std::nullopt;
}

namespace {

// Where tree t reads feature f from a row: a split, one of its oblique or pair features, a lookup
// table's key or a leaf term. Margin nodes read the running margin, not a column.
std::optional<std::string> tree_read_of(const DecisionTree& t, uint64_t f) {
  for (std::size_t i = 0; i < t.split_features.size(); ++i) {
    const uint32_t g = t.split_features[i];
    if (g == kLeafFeature || g == kMarginFeature) continue;
    bool reads = g == f || (is_pair_node(t, i) && t.cat_pair_feat2[i] == f);
    if (i < t.is_oblique_split.size() && t.is_oblique_split[i]) {
      for (std::size_t s = 2 * i; s < 2 * i + 2 && s < t.oblique_features.size(); ++s) {
        reads = reads || t.oblique_features[s] == f;
      }
    }
    if (reads) return "node " + str(i) + " splits on it";
  }
  for (std::size_t i = 0; i < t.cat_lookups.size(); ++i) {
    const std::optional<CatLookup>& l = t.cat_lookups[i];
    if (l && (l->feature == f || l->feature2 == f || l->feature3 == f)) {
      return "the lookup table of node " + str(i) + " reads it";
    }
  }
  const auto term = [&](uint64_t g) { return g == f; };
  if (std::any_of(t.ramp_features.begin(), t.ramp_features.end(), term) ||
      std::any_of(t.leaf_pair_features.begin(), t.leaf_pair_features.end(), term) ||
      std::any_of(t.quad_pairs.begin(), t.quad_pairs.end(),
                  [&](const auto& pair) { return pair.first == f || pair.second == f; })) {
    return "a leaf term reads it";
  }
  return std::nullopt;
}

// Why column `col` of the matrix cannot be the score column of the self-scoring splits, or nothing.
// The loop leaves that column as the quantile bins of the finite margins of its last round's
// start, which no tree reads: every split a tree made on it became a margin node. The option's
// word alone proves nothing: a file of a plain fit with the flag set and `n_features` lowered by
// one would read its last raw column as missing in every row.
Defect not_a_score_column(const VarnoltModel& model, const BinnedData& b, uint64_t col) {
  const std::string lead = "n_features " + str(col) + " leaves feature " + str(col) +
                           " of the binned matrix to the score column of self_score_splits, but ";
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    if (std::optional<std::string> read = tree_read_of(model.trees[t], col)) {
      return lead + "tree " + str(t) + " reads it as a feature: " + *read;
    }
  }
  if (has_code_column(b, col)) {
    const bool missing = with_code_column(b, col, [&](const auto* codes) {
      using Code = std::remove_cvref_t<decltype(*codes)>;
      return std::find(codes, codes + b.n_rows, kMissingCodeOf<Code>) != codes + b.n_rows;
    });
    if (missing) return lead + "it holds missing values, where margins are finite";
  }
  return std::nullopt;
}

}  // namespace

// A fit records `n_features` as the matrix's width before its loop, and a loop of the
// self-scoring splits appends its score column after it: the matrix is exactly that much wider.
// With `n_features` lowered, rows of one column fewer load, and the last raw column reads as
// missing in every row.
Defect check_matrix_width(const VarnoltModel& model, const BinnedData& b) {
  const bool score_column = model.task != "multiclass" && model.num_bins > 0 &&
                            self_score_splits_active(model, b);
  const uint64_t n = model.n_features;
  if (b.n_features == n + (score_column ? 1 : 0)) {
    return score_column ? not_a_score_column(model, b, n) : std::nullopt;
  }
  if (score_column) {
    return "n_features " + str(n) + " and the score column of self_score_splits make " +
           str(n + 1) + " features, not the binned matrix's " + str(b.n_features);
  }
  return "n_features " + str(n) + " is not the binned matrix's " + str(b.n_features) +
         " features";
}

}  // namespace varnolt::model_check_detail
