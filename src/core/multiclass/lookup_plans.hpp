// lookup_plans.hpp: per-leaf class lookups of shared trees: which categorical feature, pair or
// triple each leaf's per-class tables key on (scored on all K classes at once), and the joint
// tables whose K class values of a cell come from one coupled Newton step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "multiclass/coupled_leaves.hpp"
#include "options/model.hpp"
#include "split/lookup_search.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct LeafLookupPlan {
  uint32_t n_bins = 0;
  uint32_t pair_stride = 0;    // direct pair or triple: multiplier of the first code; 0 hashed
  uint32_t triple_stride = 0;  // triple: multiplier of the first two codes' combined code
  uint32_t feature = kNoFeature;
  uint32_t feature2 = kNoFeature;
  uint32_t feature3 = kNoFeature;
};
using PlanList = std::vector<std::optional<LeafLookupPlan>>;  // one entry per node

// The table cell of a row's codes under a plan; nullopt when a used code is missing (or, for a
// single feature, not below n_bins).
std::optional<uint64_t> plan_cell(const LeafLookupPlan& plan, uint16_t c1, uint16_t c2,
                                  uint16_t c3);

// Plans of one tree's leaves over the row list `rows` (occurrences repeat): a leaf of at least
// max(8, 2K) rows gets a single, pair or triple plan when two categorical features of positive
// gain exist. g_km, h_km: class-major K x n. Empty plans (all nullopt) with fewer than two
// eligible features.
PlanList leaf_lookup_plans(const VarnoltModel& model, const DecisionTree& tree,
                           const BinnedData& binned, std::span<const double> g_km,
                           std::span<const double> h_km, uint64_t K,
                           std::span<const uint32_t> rows);

// Score of one candidate table of a leaf from its per-bin, per-class sums (bin-major, entry
// b * K + k): over the bins whose class-summed hessian reaches min_child_weight, m = their number
// and s = the sum over them of each bin's sum_k G^2 / (lambda + H).
struct TableScore {
  double s = 0.0;
  std::size_t m = 0;
};
TableScore class_summed_table_score(std::span<const double> gs, std::span<const double> hs,
                                    std::size_t n_bins, std::size_t K, double lambda,
                                    double min_child_weight);

// The plan as the grouped lookup refit's table shape.
std::optional<LookupShape> plan_shape(const std::optional<LeafLookupPlan>& plan);

// Joint class lookups of one tree: per class, per node, the table fitted cell by cell with the
// coupled K-class step and smoothed toward the leaf's coupled class value. Every list empty when
// the plans, solution and tree disagree in node count.
std::vector<std::vector<std::optional<CatLookup>>> joint_class_lookups(
    const VarnoltModel& model, const DecisionTree& tree, const BinnedData& binned,
    std::span<const double> labels, std::span<const double> probs, uint64_t K,
    std::span<const uint32_t> rows, const PlanList& plans, const CoupledLeafSolution& solution);

// Puts a joint lookup at `node` and clears that node's per-leaf extra terms (ramp, leaf pair,
// quadratic), each position only inside its array.
void install_joint_lookup(DecisionTree& tree, std::size_t node, const CatLookup& lookup);

}  // namespace varnolt
