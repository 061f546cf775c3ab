// level_search_multi.hpp: the one split that every node of an oblivious multi-output tree's level
// shares: each feature's numeric boundaries and category-order prefixes scored by the level gain,
// the sum over the level's nodes of each node's joint K-class Newton gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "split/split_candidate.hpp"

namespace varnolt {

// One level as the oblivious grower hands it over; the search only reads it.
struct ObliviousLevel {
  const BinnedData* binned = nullptr;
  std::span<const std::size_t> features;                          // ascending
  std::span<const std::pair<std::size_t, std::size_t>> segments;  // [start, end) per open node
  std::span<const uint32_t> rows;                                 // the grower's row buffer
  std::size_t n_classes = 1;
  bool full_hessian = false;
  std::span<const double> hess;    // K x n, class-major; never shuffled
  std::span<const double> node_G;  // K per open node
  std::span<const double> node_H;
  std::span<const double> node_P;        // full form: K per open node
  std::span<const double> node_Q;        // full form: K x K per open node
  std::span<const double> parent_terms;  // one per open node
  std::span<const double> total_G;       // K
  std::span<const double> total_H;
  std::span<const double> direction;  // K
  double lambda = 1.0;
  double gamma = 0.0;
  double floor = 1e-10;  // max(min_child_weight, 1e-10)
  double gain_penalty = 0.0;
  bool extra_trees = false;  // one hashed boundary per numeric feature
  uint64_t seed = 0;
  std::size_t depth = 0;  // the level's index
};

// Histograms of one feature over a level: per open node i, bin b and class k at
// (i * B + b) * K + k (probability outer products at ((i * B + b) * K + j) * K + k), and the sums
// of the rows missing the feature at i * K + k. Sized once per search for the widest feature.
struct LevelHistograms {
  std::size_t bins = 0;
  std::vector<double> g, h, p, q;
  std::vector<double> mg, mh, mp, mq;
};

// The best shared split: gain, feature, split_bin, missing_goes_left, is_cat and cat_left_mask
// are meaningful; gain -inf when no candidate was scored. grad and prob are the arrays to search
// with (the real ones or the signal gate's shuffled copies); everything else comes from `level`.
SplitCandidate best_level_split_multi_output(const ObliviousLevel& level,
                                             std::span<const double> grad,
                                             std::span<const double> prob);

// Scores every prefix of one category order (bins) across the level's nodes and updates `best`
// (a candidate of feature f) where a prefix is strictly better.
void scan_level_category_order(const ObliviousLevel& level, const LevelHistograms& hist,
                               std::size_t f, std::span<const uint32_t> order,
                               SplitCandidate& best);

}  // namespace varnolt
