// tree_codec.hpp: the model file form of `DecisionTree` and `CatLookup` (writers and readers).
#pragma once

#include <optional>
#include <vector>

#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Object form, the 9 / 28 keys in declaration order.
void write_cat_lookup(JsonWriter& w, const CatLookup& lookup);
void write_decision_tree(JsonWriter& w, const DecisionTree& tree);
// The model's `trees` value: an array of trees in list order.
void write_decision_trees(JsonWriter& w, const std::vector<DecisionTree>& trees);

// Each reader reads one value at the offset (blanks first) in object or array form; every key is
// required. A tree read is exactly the values read: nothing is checked across fields.
CatLookup read_cat_lookup(JsonReader& r);
// A tree's `cat_lookups`: an array whose elements are null or a `CatLookup`.
std::vector<std::optional<CatLookup>> read_cat_lookups(JsonReader& r);
DecisionTree read_decision_tree(JsonReader& r);
std::vector<DecisionTree> read_decision_trees(JsonReader& r);

}  // namespace varnolt
