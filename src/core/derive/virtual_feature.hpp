// virtual_feature.hpp: the definition of a derived feature column (a fixed formula over one to three
// raw columns) and its evaluation on raw rows and on column sets.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace varnolt {

struct BinnedData;

// Each variant's fields are in the order the model file writes them. `kVariant` is the name the
// model file keys the definition by; `kOpName` is the name printed by the derived-feature search.
// Column fields are positions in the raw row (never another derived feature).
struct Identity {
  static constexpr const char* kVariant = "Identity";
  static constexpr const char* kOpName = "identity";
  uint32_t column = 0;  // written as the bare index
};
struct Ratio {  // x_i / (|x_j| + eps_floor)
  static constexpr const char* kVariant = "Ratio";
  static constexpr const char* kOpName = "ratio";
  uint32_t i = 0;
  uint32_t j = 0;
  double eps_floor = 0.0;
};
struct Diff {  // x_i - x_j
  static constexpr const char* kVariant = "Diff";
  static constexpr const char* kOpName = "diff";
  uint32_t i = 0;
  uint32_t j = 0;
};
struct Product {  // x_i * x_j
  static constexpr const char* kVariant = "Product";
  static constexpr const char* kOpName = "product";
  uint32_t i = 0;
  uint32_t j = 0;
};
struct HingePos {  // max(x_i - threshold, 0)
  static constexpr const char* kVariant = "HingePos";
  static constexpr const char* kOpName = "hinge_pos";
  uint32_t i = 0;
  double threshold = 0.0;
};
struct HingeNeg {  // max(threshold - x_i, 0)
  static constexpr const char* kVariant = "HingeNeg";
  static constexpr const char* kOpName = "hinge_neg";
  uint32_t i = 0;
  double threshold = 0.0;
};
struct GatedAbove {  // x_value_j if x_gate_i > threshold else 0
  static constexpr const char* kVariant = "GatedAbove";
  static constexpr const char* kOpName = "gated_above";
  uint32_t gate_i = 0;
  uint32_t value_j = 0;
  double threshold = 0.0;
};
struct GatedBelow {  // x_value_j if x_gate_i <= threshold else 0
  static constexpr const char* kVariant = "GatedBelow";
  static constexpr const char* kOpName = "gated_below";
  uint32_t gate_i = 0;
  uint32_t value_j = 0;
  double threshold = 0.0;
};
// The three per-category tables: `levels` ascending without duplicates, the statistic beside it.
// `default_value` is persisted under the key "default" (a C++ keyword).
struct CatMeanBy {  // values[p] where levels[p] == x_cat_j, else default
  static constexpr const char* kVariant = "CatMeanBy";
  static constexpr const char* kOpName = "cat_mean_by";
  uint32_t num_i = 0;  // carried and persisted, never read by an evaluation
  uint32_t cat_j = 0;
  std::vector<double> levels;
  std::vector<double> values;
  double default_value = 0.0;
};
struct CatDevBy {  // x_num_i - (means[p] where levels[p] == x_cat_j, else default_mean)
  static constexpr const char* kVariant = "CatDevBy";
  static constexpr const char* kOpName = "cat_dev_by";
  uint32_t num_i = 0;
  uint32_t cat_j = 0;
  std::vector<double> levels;
  std::vector<double> means;
  double default_mean = 0.0;
};
struct CatStdBy {  // values[p] where levels[p] == x_cat_j, else default
  static constexpr const char* kVariant = "CatStdBy";
  static constexpr const char* kOpName = "cat_std_by";
  uint32_t num_i = 0;  // carried and persisted, never read by an evaluation
  uint32_t cat_j = 0;
  std::vector<double> levels;
  std::vector<double> values;
  double default_value = 0.0;  // persisted under the key "default"
};
struct Log1p {  // ln(max((x_i - shift) + 1, 1e-9))
  static constexpr const char* kVariant = "Log1p";
  static constexpr const char* kOpName = "log1p";
  uint32_t i = 0;
  double shift = 0.0;
};
struct SqrtAbs {  // sqrt(|x_i|)
  static constexpr const char* kVariant = "SqrtAbs";
  static constexpr const char* kOpName = "sqrt_abs";
  uint32_t i = 0;
};
struct Square {  // x_i * x_i
  static constexpr const char* kVariant = "Square";
  static constexpr const char* kOpName = "square";
  uint32_t i = 0;
};
struct Walsh2 {  // s(x_i, t_i) * s(x_j, t_j), s = +1 above the threshold, -1 at or below
  static constexpr const char* kVariant = "Walsh2";
  static constexpr const char* kOpName = "walsh2";
  uint32_t i = 0;
  double threshold_i = 0.0;
  uint32_t j = 0;
  double threshold_j = 0.0;
};
struct Walsh3 {
  static constexpr const char* kVariant = "Walsh3";
  static constexpr const char* kOpName = "walsh3";
  uint32_t i = 0;
  double threshold_i = 0.0;
  uint32_t j = 0;
  double threshold_j = 0.0;
  uint32_t k = 0;
  double threshold_k = 0.0;
};

// The alternatives are in tag order: `def.index()` is the persisted tag (0 = Identity .. 15 = Walsh3).
using VirtualFeatureDef =
    std::variant<Identity, Ratio, Diff, Product, HingePos, HingeNeg, GatedAbove, GatedBelow,
                 CatMeanBy, CatDevBy, CatStdBy, Log1p, SqrtAbs, Square, Walsh2, Walsh3>;

// Calls fn(c) for every column the variant reads, in field order (CatMeanBy/CatStdBy never read
// num_i). Stops and returns false as soon as fn returns false.
template <class Fn>
bool for_each_virtual_input(const VirtualFeatureDef& def, Fn&& fn) {
  return std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Identity>) {
          return fn(d.column);
        } else if constexpr (std::is_same_v<T, Ratio> || std::is_same_v<T, Diff> ||
                             std::is_same_v<T, Product>) {
          return fn(d.i) && fn(d.j);
        } else if constexpr (std::is_same_v<T, HingePos> || std::is_same_v<T, HingeNeg> ||
                             std::is_same_v<T, Log1p> || std::is_same_v<T, SqrtAbs> ||
                             std::is_same_v<T, Square>) {
          return fn(d.i);
        } else if constexpr (std::is_same_v<T, GatedAbove> || std::is_same_v<T, GatedBelow>) {
          return fn(d.gate_i) && fn(d.value_j);
        } else if constexpr (std::is_same_v<T, CatMeanBy> || std::is_same_v<T, CatStdBy>) {
          return fn(d.cat_j);
        } else if constexpr (std::is_same_v<T, CatDevBy>) {
          return fn(d.num_i) && fn(d.cat_j);
        } else if constexpr (std::is_same_v<T, Walsh2>) {
          return fn(d.i) && fn(d.j);
        } else {
          static_assert(std::is_same_v<T, Walsh3>);
          return fn(d.i) && fn(d.j) && fn(d.k);
        }
      },
      def);
}

// Name the search prints for the definition's variant ("ratio", "walsh3", ...).
const char* virtual_feature_op_name(const VirtualFeatureDef& def);

// Value on one raw row; NaN when any input it reads is not finite (NaN or an infinity), the
// missing rule of column evaluation and registration. A column position at or past row.size() is a
// broken invariant.
double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row);

// Value for every row position of a column set (column c of row r = columns[c][r]); an entry is NaN
// when any input it reads is not finite (Identity copies unchanged). Empty when the set or its
// first column is empty.
std::vector<double> eval_virtual_columns(const VirtualFeatureDef& def,
                                         std::span<const std::vector<double>> columns);

// For each registered definition of `binned`, in order, appends the n_rows codes of its values over
// the row-major raw matrix (row r at raw[r * width ..]) to `codes` (one column each), and n_rows
// zeros to `second` when given. A non-finite value codes as missing; empty edges give 0.
void append_virtual_bins(const BinnedData& binned, std::vector<uint16_t>& codes,
                         std::vector<uint16_t>* second, std::span<const double> raw,
                         std::size_t n_rows, std::size_t width);

}  // namespace varnolt
