// threshold_tree.hpp: plain trees walked on raw values. Each numeric split bin becomes the raw
// threshold it stands for, so that prediction compares a row's values as they come instead of
// first coding every value with the stored edges (a binary search per value and row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// A numeric node sends value v left when v <= threshold. For a feature read raw that gives the
// coded walk's route exactly: the code of v is the first edge index i with v <= edges[i], clamped
// to the last edge, and it is at most bin b exactly when v <= edges[b] (edges ascending and
// NaN-free), or always when b is at or past the last edge (threshold +inf). A feature that cannot
// be read raw (categorical, split by a subset node, without edges so that every value codes as
// missing, or with edges out of order) is read as its code held in a double: the code itself, NaN
// for the missing code, against the bin as threshold. Either way NaN takes the missing rule.
inline constexpr uint8_t kThresholdMissingLeft = 1;  // ThresholdNode::flags: NaN goes left
inline constexpr uint8_t kThresholdReadsCode = 2;    // the feature is an index into the codes
inline constexpr uint8_t kThresholdUnseenLeft = 4;   // a subset node sends kUnseenCode left

struct ThresholdNode {
  double threshold;   // a subset node: its one-word mask's bits, for the vector walk
  uint16_t feature;   // a column of the raw row, or of the codes; a leaf reads column 0 of the row
  uint16_t child[2];  // [0] right, [1] left; a leaf points to itself on both sides
  uint8_t flags;
  uint8_t kind;  // kPackedNumeric, kPackedCategorical (on a coded feature) or kPackedLeaf
};
static_assert(sizeof(ThresholdNode) == 16);

// A shallow tree whose nodes all compare raw values, laid out level by level as a complete tree:
// place p of level d sends its rows to place 2p (left) or 2p + 1 of level d + 1, and a leaf above
// the last level goes on as places that send every row left (threshold +inf, missing values
// left). A row's place is then the bits of its decisions, without children to read. Each level
// starts at level_offset(d) and holds max(2^d, 8) entries, so that the walk loads whole vectors.
inline constexpr uint32_t kMaxLevelDepth = 8;
struct LevelTree {
  uint32_t depth = 0;             // levels of tests; 0 when the tree has no level form
  bool oblivious = false;         // every level one test, read from its first entry
  std::vector<double> thresholds;
  std::vector<int64_t> words;     // feature | missing values left (1) << 32
  std::vector<double> leaves;     // 2^depth values (at least 8 entries)
  std::vector<uint32_t> leaf_nodes;  // the tree's leaf at each place
};
inline constexpr std::size_t level_offset(uint32_t d) {
  // Levels 0 to 3 take 8 entries each; from then on 2^d.
  return d <= 3 ? std::size_t{8} * d : (std::size_t{1} << d) + 16;
}

struct ThresholdTree {
  std::vector<ThresholdNode> nodes;
  LevelTree levels;
  uint32_t depth = 0;                    // longest root-to-leaf path
  const DecisionTree* source = nullptr;  // category masks; null: no threshold form (raw rule)
  const double* values = nullptr;        // per node: the source's values, or leaf ids
  bool vector_walk = true;               // every subset node's mask fits in one word
};

// A feature the walk reads as its code, and what coding it takes.
struct CodedFeature {
  uint32_t feature;
  bool categorical;
  uint16_t unmatched;                // the code of an unmatched category
  const std::vector<double>* edges;  // the training edges or levels
};

// The threshold trees of a model's first trees, and the features its rows carry as codes.
struct ThresholdTrees {
  std::vector<ThresholdTree> trees;
  bool any_oblivious = false;       // some tree reads the rows by column where they are laid out so
  std::vector<CodedFeature> coded;  // ascending features
  std::size_t width = 0;            // values per row
  std::vector<std::vector<double>> leaf_ids;  // per tree, node ids as values (leaf-id walks)
};

// Threshold trees for rows of `width` values coded by `binned`. Every tree must be plain (numeric
// and categorical subset nodes only, as pack_plain_tree takes them). Nothing when a tree holds more
// nodes, or the rows more values, than the 16-bit node fields index. A broken tree (children out of
// order, a feature past the row) raises the internal failure. `binned` and the trees must outlive
// the result.
std::optional<ThresholdTrees> threshold_trees(std::span<const DecisionTree> trees,
                                              const BinnedData& binned, std::size_t width);

// Threshold trees that route as the raw walker does (leaf_index_raw, tree_value_raw): numeric
// nodes compare a row's value with their split edge itself, and no feature is coded. A tree that
// holds a node of another kind, a node on a column past the row or a derived feature, more nodes
// than 16 bits index, or leaf terms or tables, keeps no threshold form (`source` null) and is left
// to the raw walker. With `leaf_ids` the walks give each row's leaf id (as a double) instead of
// its value. Nothing when the rows hold more values than the node fields index.
std::optional<ThresholdTrees> raw_threshold_trees(std::span<const DecisionTree> trees,
                                                  const BinnedData& binned, std::size_t width,
                                                  bool leaf_ids);

// The codes of `count` rows of t.width values at `rows`: t.coded.size() values a row at `out`, each
// the feature's code as a double, or NaN for the missing code.
void threshold_codes(const ThresholdTrees& t, const double* rows, std::size_t count, double* out);

// Rows as a threshold walk reads them: the raw values (`width` a row) and their codes
// (`n_coded` a row, as threshold_codes writes them).
struct ThresholdRows {
  const double* values = nullptr;
  std::size_t width = 0;
  const double* codes = nullptr;
  std::size_t n_coded = 0;
  // The same values by column, when the caller laid them out so: row k's feature f at
  // columns[f * column_stride + k]. Oblivious trees then read whole vectors of rows per level.
  const double* columns = nullptr;
  std::size_t column_stride = 0;
};

// The `count` rows of `width` values at `rows` laid out by column at `columns` (stride `count`),
// as ThresholdRows::columns reads them.
void threshold_columns(const double* rows, std::size_t width, std::size_t count, double* columns);

// Leaf values of `count` rows walked through the tree in lockstep.
void threshold_values(const ThresholdTree& t, const ThresholdRows& rows, std::size_t count,
                      double* out);
// The instruction sets the walks may use: the best the processor has, or (for tests) at most AVX2
// or none.
enum class WalkIsa : uint8_t { kBest, kAvx2, kScalar };
void limit_walk_isa(WalkIsa isa);

// The same walk without vector instructions, which threshold_values uses where the processor or
// the tree rules them out, and for the rows past the last whole group of eight.
void scalar_values(const ThresholdTree& t, const ThresholdRows& rows, std::size_t count,
                   double* out);

}  // namespace varnolt
