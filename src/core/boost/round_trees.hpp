// round_trees.hpp: the per-round tree driver. A round of k >= 2 trees (without Bayesian bootstrap
// or mixing) grows its trees as k independent items on the worker pool: each item picks its own
// growth settings, feature mask, split and estimation rows, grows its tree, applies the first leaf
// steps and the round scale 1/k. Results come back in item order whatever the completion order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boost/fold_ordered.hpp"
#include "boost/row_sampling.hpp"
#include "data/binned_data.hpp"
#include "leaf/chain_factors.hpp"
#include "options/model.hpp"
#include "platform/stop.hpp"
#include "split/lookup_search.hpp"
#include "tree/decision_tree.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {

// Read-only context shared by every item of one round.
struct RoundContext {
  const VarnoltModel* model = nullptr;
  const BinnedData* binned = nullptr;
  uint64_t k = 0;       // items (trees) of the round
  uint64_t round = 0;   // round index r
  uint64_t depth = 0;   // the round's depth after the phase schedule
  double lambda = 0.0;  // the round's L2
  uint64_t n_features = 0;
  uint64_t n_rows = 0;
  // Split gradients (what the split search sees) and loss gradients; `split_copies` when they
  // differ (the split criterion or residual focus worked on copies).
  std::span<const double> split_grad, split_hess, grad, hess;
  bool split_copies = false;
  // The copies are a split criterion's own values: split nodes and lookup cells are refitted too.
  bool split_transformed = false;
  // Grown on fold-ordered boosting's own-fold gradients: the values and the grower's lookup
  // tables are estimated again from `grad` (the gradients at the stored margins).
  bool fold_copies = false;
  const FoldState* folds = nullptr;  // with fold_copies: the items' growers take the fold score
  std::span<const RowList> rows;           // one row list per item
  std::span<const double> sample_weight;   // empty: every row weighs 1
  // The hessians a sampled item weighs its unseen sides by in place of `hess` (the derivatives
  // at the stored margins where `hess` was taken at the out-of-bag blend); empty: `hess`.
  std::span<const double> side_hess;
  std::span<const uint64_t> seeds;         // one seed per item
  std::span<const uint32_t> cyclic_order;  // optional assigned cyclic feature per item
  std::optional<uint32_t> main_effect_feature;
  uint64_t leaf_budget = 0;                    // effective `max_leaves`
  std::span<const int8_t> monotone;            // padded to the feature count
  const CatTupleConfig* cat_tuples = nullptr;  // categorical-tuple lookups, when active
  // Trees enter the margins leave-one-out, or fold copies follow them: each item traces what its
  // leaf steps did per node.
  bool trace_chain = false;
  StopToken stop;  // polled by every item before it grows
  // The fit's trees against the machine's memory: a round of many items is grown a slice at a
  // time and refused once its items cannot be held. Null: grown at once.
  const TreeMemoryGuard* memory = nullptr;
};

// One tree of a parallel round.
struct RoundTreeResult {
  DecisionTree tree;  // leaf values already multiplied by 1/k
  // Estimation rows when the honest split produced some, else the rows the tree was grown on
  // (for a split-audit item, the split part only).
  RowList rows;
  // An audited or honest item's own rows (split, audit and estimation rows as drawn together):
  // the audited item's values were refitted on them, and an honest item's values move them as
  // well as its estimation rows. Empty for other items.
  RowList tree_rows;
  bool audited = false;  // split and audit rows were drawn
  std::vector<uint64_t> in_sample;  // bits of the item's rows over all rows; empty when absent
  std::vector<int32_t> row_leaf;    // per training row, the grower's leaf (-1 not grown on)
  ChainFactors chain;               // the leaf steps' per-node trace, with `trace_chain` only
  bool oblivious = false;           // grown by the oblivious grower
  // The values are Newton values of the loss gradients over `rows` (times 1/k): no step but the
  // refit of the true gradients replaced the grower's, and no tree was audited.
  bool newton_values = false;
};

// Growth settings of item i: depth, L2, extra trees and policy.
struct ItemGrowth {
  uint64_t depth = 0;
  double lambda = 0.0;
  bool extra_trees = false;
  std::string policy;
  bool main_effect = false;
};
ItemGrowth item_growth(const RoundContext& ctx, uint64_t i);

// Item i alone, as a task of build_round_trees runs it (draws only from its own generator).
RoundTreeResult build_round_item(const RoundContext& ctx, uint64_t i);

// Bytes an item's result takes at least: its tree and the blocks of its row lists.
uint64_t round_item_bytes(const RoundTreeResult& result);

// Items grown together between two looks at the memory a round takes.
inline constexpr std::size_t kRoundItemSlice = 4096;

// All k items on the current pool, one task per item, results in item order. With a guard, a
// round of more than kRoundItemSlice items is grown that many at a time, each slice checked
// (TreeMemoryGuard::check_round) before the next grows: the results are the same.
std::vector<RoundTreeResult> build_round_trees(const RoundContext& ctx);

}  // namespace varnolt
