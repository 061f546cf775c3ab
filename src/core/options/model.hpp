// model.hpp: `VarnoltModel`, the record of one model: the 147 constructor options, the fixed
// settings, the encoding fields and the learned state, in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "encode/cfe_table.hpp"
#include "fit/vertical_prior.hpp"
#include "options/model_fields.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Field types whose spelling holds a comma, or that recur often enough to deserve a name.
using FloatList = std::vector<double>;
using BoolList = std::vector<bool>;
using Int8List = std::vector<int8_t>;
using UInt32List = std::vector<uint32_t>;
using UInt64List = std::vector<uint64_t>;
using UInt64Lists = std::vector<std::vector<uint64_t>>;
using FloatLists = std::vector<std::vector<double>>;
using KeyValueMap = std::unordered_map<int64_t, double>;  // iteration order carries no meaning
using KeyValueMaps = std::vector<KeyValueMap>;
using ColumnPair = std::pair<uint64_t, uint64_t>;
using ColumnPairs = std::vector<ColumnPair>;
using ColumnTriple = std::array<uint64_t, 3>;
using ColumnTriples = std::vector<ColumnTriple>;
using CfeTables = std::vector<CfeTable>;
using DecisionTrees = std::vector<DecisionTree>;

// A default-constructed record is the record of `VarnoltModel()`: every option at its default
// (`seed` 0), the fixed settings, empty encodings and learned state, untrained. Options passed by a
// caller go through apply_construction_rules (options/construction.hpp) before the record is used.
// The record owns everything it holds and refers to no other record.
struct VarnoltModel {
#define VARNOLT_OPTION_MEMBER(param, name, type, option_type, default_value, rule) \
  type name = default_value;
#define VARNOLT_STATE_MEMBER(name, type, value) type name = value;
  VARNOLT_MODEL_FIELDS(VARNOLT_OPTION_MEMBER, VARNOLT_STATE_MEMBER, VARNOLT_STATE_MEMBER,
                       VARNOLT_STATE_MEMBER)
#undef VARNOLT_OPTION_MEMBER
#undef VARNOLT_STATE_MEMBER

  // The binned training matrix is stored at the end of every successful fit and only then.
  bool is_trained() const { return binned.has_value(); }
};

}  // namespace varnolt
