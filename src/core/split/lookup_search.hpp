// lookup_search.hpp: the per-leaf lookup search: how a leaf's value should depend on the row beyond
// one constant. Tables over categorical features (an earlier table's shape, the best feature,
// pairs and triples), coarse bins of a numeric feature, a ramp linear in one or two numeric codes
// and a leaf pair bilinear in two; the best candidate with a positive score wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "data/binned_data.hpp"
#include "split/lookup_nodes.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// The structure of a table kept from an earlier fit, to re-estimate on new rows. Never a triple.
struct LookupShape {
  std::size_t n_cells = 0;
  std::size_t pair_stride = 0;  // 0: hashed pair cells
  uint32_t feature = 0;
  uint32_t feature2 = kNoFeature;  // kNoFeature: one-feature table
  std::size_t triple_stride = 0;   // a triple's second stride (0: hashed triple cells)
  uint32_t feature3 = kNoFeature;  // kNoFeature: no third feature
};

// The pair and triple search settings of the model record.
struct CatTupleConfig {
  std::size_t max_order = 3;
  std::size_t top_features = 5;
  std::size_t hash_bins = 128;
  std::size_t min_leaf = 64;
  double gain_margin = 0.05;
  bool lookups = false;
};

struct LookupSearchResult {
  struct Lookup {
    CatLookup table;
  };
  // Leaf value intercept + slope_a code_a (+ slope_b code_b); a missing code adds nothing.
  struct Ramp {
    uint32_t feature_a = kNoFeature;
    uint32_t feature_b = kNoFeature;  // kNoFeature when n_terms is 1
    double slope_a = 0.0;
    double slope_b = 0.0;
    std::size_t n_terms = 1;
    double intercept = 0.0;
  };
  // The ramp of both features plus pair_slope code_a code_b.
  struct LeafPair {
    uint32_t feature_a = kNoFeature;
    uint32_t feature_b = kNoFeature;
    double slope_a = 0.0;
    double slope_b = 0.0;
    std::size_t n_terms = 2;
    double pair_slope = 0.0;
    double intercept = 0.0;
  };
  std::variant<Lookup, Ramp, LeafPair> value;
  double score = 0.0;  // the penalised gain it won with
};

// The best candidate of the leaf's rows with a positive score, or nothing. G, H: the leaf's sums;
// P: the leaf's value, the default of every table; penalty: the count penalty (callers pass
// gamma); min_hess: the minimum hessian of a counted cell; smooth: the shrink weight (not > 0, NaN
// included: no table of any kind); adaptive: estimate the shrink weight from the cells. shape and
// config may be null. monotone: per column, 0 beyond its end; a numeric feature with a non-zero
// constraint is never keyed by a coarse table, ramp or leaf pair, whose values along it are free
// to fall against the constraint. Keeps no state between calls and reads its inputs only.
std::optional<LookupSearchResult> find_lookup_split(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double P, double lambda, double penalty,
    double min_hess, double smooth, bool adaptive, const LookupShape* shape,
    const CatTupleConfig* config, std::span<const int8_t> monotone = {});

// The shrink weight of a candidate's values: max(smooth, 0), or with `adaptive` the noise of one
// unit of hessian (`unit`, the gain unit) over the between-cell variance of the cells' ratios
// beyond their sampling variance, clamped to [max(smooth / 4, 1), min(250 smooth, 5000)].
double adaptive_lookup_smooth(std::span<const double> grad_sums, std::span<const double> hess_sums,
                              double G, double H, double lambda, double min_hess, double smooth,
                              bool adaptive, double unit);

// The degrees-of-freedom factor: a positive finite gain times n' / (n' + factor d), d the number of
// cells the shrunken values effectively use beyond one, n' = max(n, 1). factor is 4 for
// categorical tables and 8 for coarse numeric ones.
double lookup_dof_gain(double gain, std::span<const double> hess_sums, double lambda, double s,
                       double min_hess, std::size_t n, double factor);

}  // namespace varnolt
