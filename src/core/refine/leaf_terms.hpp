// leaf_terms.hpp: the linear and quadratic leaf terms that the single-output refinement fits
// together with each leaf's value: their plan for one call, the layout of the trees' term arrays,
// a leaf's joint fit, the new terms' output and their write-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

struct LeafTermPlan {
  bool ramp_on = false;
  std::size_t k = 0;           // ramp slots per node
  bool linear_layout = false;  // every node's slots hold `numeric` in order
  std::vector<uint32_t> numeric;  // the numeric features L, ascending
  std::vector<double> scale;      // sigma per feature index (1.0 for features not in L)
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // quadratic pairs (feature ids)
  std::vector<std::pair<std::size_t, std::size_t>> pair_pos;  // their positions in L
  std::vector<double> pair_factor;  // 1 / (sigma_first * sigma_second)
  double ramp_lambda = 0.0;
  double lambda = 0.0;
  double l1 = 0.0;
  // Linear layout: the raw codes of L as float64, row-major n x k, missing as 0.
  std::vector<double> codes;
  const BinnedData* binned = nullptr;  // the training codes
  std::size_t n_rows = 0;              // rows of `binned`
  std::vector<bool> categorical;      // per feature id
  std::vector<bool> constrained;      // per feature id: monotone, so no term reads it

  std::size_t q() const { return pairs.size(); }
  bool any() const { return ramp_on || !pairs.empty(); }
};

// Scratch of one tree's refit: per node k new slopes and Q new pair coefficients, plus the leaf
// solver's work space, allocated once per call.
struct LeafTermScratch {
  std::vector<double> slopes;  // [t * k + j]
  std::vector<double> coefs;   // [t * Q + p]
  std::vector<double> z, zbar, sg, sh, a, c, rhs, factor, step, beta;
  std::vector<uint32_t> regressor_slot;  // slot of each ramp regressor
  std::vector<uint32_t> regressor_feature;
};

// The plan for n training rows and the layout step: every tree whose slots are not the plan's gets
// the plan's layout (relay_ramp_slots); with quadratic pairs every tree takes the plan's pair list
// and a quad array of nodes x Q.
LeafTermPlan plan_leaf_terms(VarnoltModel& model, const BinnedData& binned, std::size_t n);

// Gives a tree k ramp slots per node holding `slots` (k x nodes entries, or none when no feature is
// planned), unless it holds them already: each slope it had moves to the slot of its node that
// names the same feature, so the tree predicts what it did; other slopes are dropped.
void relay_ramp_slots(DecisionTree& tree, std::size_t k, std::vector<uint32_t> slots);

// Sizes the scratch for the largest tree.
void prepare_leaf_term_scratch(const LeafTermPlan& plan, std::size_t max_nodes,
                               LeafTermScratch& scratch);

// Number of regressors of leaf t (ramp ones first, then pairs); fills the scratch's ramp slots.
std::size_t leaf_regressors(const LeafTermPlan& plan, const DecisionTree& tree, std::size_t t,
                            LeafTermScratch& scratch, std::size_t& n_ramp);

// The plain Newton value -G / (H + lambda) with the L1 threshold; 0 when H <= 0.
double plain_leaf_value(double g, double h, double lambda, double l1);

// Joint fit of leaf t's value and terms over its used rows (`rows` all of the leaf's rows, c of
// them, ascending; used[r] != 0 when row r takes part). The coefficients go to the scratch, whose
// entries of t the caller has cleared and whose regressors `leaf_regressors` has set.
double fit_leaf_terms(const LeafTermPlan& plan, std::size_t t, std::size_t n_ramp,
                      std::span<const uint32_t> rows, std::span<const double> g,
                      std::span<const double> h, std::span<const uint8_t> used,
                      LeafTermScratch& scratch);

// Output of the new terms of leaf t (in the scratch) at row r, and of the tree's stored terms
// that the plan refits.
double leaf_term_output(const LeafTermPlan& plan, const DecisionTree& tree,
                        const LeafTermScratch& scratch, std::size_t t, std::size_t r);
double stored_term_output(const LeafTermPlan& plan, const DecisionTree& tree, std::size_t t,
                          std::size_t r);

// Writes leaf t's new coefficients times a into the tree (entries past an array are skipped).
void write_leaf_terms(const LeafTermPlan& plan, const LeafTermScratch& scratch, DecisionTree& tree,
                      std::size_t t, double a);

// Reads leaf t's stored coefficients back into the scratch (the inverse of a write with a = 1).
void read_leaf_terms(const LeafTermPlan& plan, const DecisionTree& tree, LeafTermScratch& scratch,
                     std::size_t t);

// Zeroes leaf t's entries of the scratch.
void clear_leaf_terms(const LeafTermPlan& plan, LeafTermScratch& scratch, std::size_t t);

}  // namespace varnolt
