// model_samples.hpp: a small trained-looking model record built by hand, with every nested kind
// populated, that passes the load check.
#pragma once

#include <limits>
#include <optional>

#include "options/model.hpp"

namespace varnolt::test {

inline DecisionTree sample_split_tree() {
  DecisionTree t;
  t.split_features = {1, kLeafFeature, kLeafFeature};
  t.split_bins = {0, 0, 0};
  t.values = {0.0, -0.5, 0.75};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, true, false};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  t.cat_left_masks = {{}, {}, {}};
  t.oblique_features = {kNoFeature, kNoFeature, kNoFeature, kNoFeature, kNoFeature, kNoFeature};
  t.oblique_weights = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  t.oblique_thresholds = {0.0f, 0.0f, 0.0f};
  CatLookup lookup;
  lookup.feature = 2;
  lookup.bin_values = {0.5, 1.5};
  t.cat_lookups = {std::nullopt, lookup, std::nullopt};
  t.ramp_slopes = {0.0, 0.1, 0.2};
  t.ramp_features = {kNoFeature, 1, 1};
  t.ramp_k = 1;
  t.leaf_pair_slopes = {0.0, 0.0, 0.5};
  t.leaf_pair_features = {kNoFeature, kNoFeature, kNoFeature, kNoFeature, 0, 2};
  t.quad_slopes = {0.0, 1e-3, -1e-3};
  t.quad_pairs = {{0, 2}};
  t.quad_n_interactions = 1;
  t.node_h_sum = {4.0, 2.0, 2.0};
  t.node_count = {4, 2, 2};
  t.cat_pair_feat2 = {kNoFeature, kNoFeature, kNoFeature};
  t.cat_pair_bucket_map_a = {{}, {}, {}};
  t.cat_pair_bucket_map_b = {{}, {}, {}};
  t.cat_pair_cell_mask = {0, 0, 0};
  t.cat_pair_k_buckets = {0, 0, 0};
  return t;
}

// A split collapsed into a leaf: its former children stay behind, unreachable (one of them a split
// whose links only need to lie after it), and the optional per-node arrays are short or empty.
inline DecisionTree sample_collapsed_tree() {
  DecisionTree t;
  t.split_features = {kLeafFeature, 0, kLeafFeature};
  t.split_bins = {0, 1, 0};
  t.values = {0.125, 0.0, 0.0};
  t.left_children = {1, 2, 0};
  t.right_children = {2, 2, 0};
  t.missing_goes_left = {true, true, true};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  t.cat_left_masks = {{}, {}, {}};
  t.oblique_thresholds = {0.0f, 0.0f, 0.0f};
  t.cat_lookups = {std::nullopt};
  t.node_h_sum = {1.0};
  return t;
}

inline BinnedData sample_model_binned() {
  BinnedData b;
  b.n_features = 3;
  b.n_rows = 4;
  b.bin_indices = {0, 1, 2, 0xFFFF, 0, 0, 1, 1, 3, 2, 1, 0};
  b.bin_edges = {{-std::numeric_limits<double>::infinity(), 0.5, 2.0}, {1.0, 2.0}, {0.0, 1.0, 2.0, 3.0}};
  b.is_categorical = {false, false, true};
  b.feature_has_missing = {true, false, false};
  b.feature_non_missing_count = {3, 4, 4};
  b.non_missing_offsets = {0, 3, 3, 3};
  b.non_missing_row_indices = {0, 1, 2};
  b.non_missing_bin_values = {0, 1, 2};
  b.cll_hash_bins = LookupCodes(std::vector<uint16_t>{0, 1, 2, 3, 0, 0, 0, 0, 3, 2, 1, 0}, 4);
  b.cll_is_categorical = {false, false, true};
  b.cll_n_bins = {0, 0, 4};
  b.n_raw_features = 3;
  return b;
}

inline VarnoltModel sample_model() {
  VarnoltModel m;
  m.max_depth = 9;
  m.base_score = -std::numeric_limits<double>::infinity();
  m.grad_clip = std::numeric_limits<double>::quiet_NaN();
  m.learning_rate = 0.1 + 0.2;
  m.seed = ~uint64_t{0};
  m.task = "regression";
  m.phase_schedule = "warm|cool";
  m.monotone_constraints = {-1, 0, 1};
  m.cat_features = {false, false};
  m.feature_view_groups = {0, 4294967295u};
  m.complement_debias_mode = 3;
  m.class_weights = {1.0, 2.5};
  m.vertical_prior.mean = 0.5;
  m.vertical_prior.edges = {{0.0, 1.0}, {}};  // one list per raw column, as a fit writes
  m.vertical_prior.effects = {{0.1, -0.1, 0.0, 0.2}, {0.0}};
  // Encoding state that appends no column (no fold-evidence tuple, no maps beside the count
  // maps), so that the three raw columns stay the input; sample_encoded_model fills it in full.
  m.cat_offset_maps = {{{-5, 0.25}}, {}};
  m.ordered_ctr_features = {1};
  m.ordered_ctr_prior = 0.5;
  m.ordered_ctr_priors = {0.5};
  m.ordered_ctr_count_maps = {{{4, 3.0}}};
  m.ordered_ctr_pair_features = {{0, 1}};
  m.ordered_ctr_pair_count_maps = {{}};
  m.ordered_ctr_triple_features = {{1, 0, 1}};
  m.ordered_ctr_triple_count_maps = {{}};
  m.feature_usage_ema = {0.0, 1e-300, 5e-324};
  m.val_losses = {1.0, 0.5};
  m.best_round = 2;
  m.trees = {sample_split_tree(), sample_collapsed_tree()};
  m.dart_tree_weights = {1.0, 0.5};
  m.binned = sample_model_binned();
  m.n_features = 3;
  m.n_classes = 1;
  m.tree_in_sample = {{~uint64_t{0}, 1}};
  // Column 2, categorical in the matrix, is the categorical interaction of the two raw columns.
  m.categorical_interaction_pairs = {{0, 1}};
  m.categorical_interaction_edges = {{0.0, 1.0, 2.0, 3.0}};
  m.sumdiff_pairs = {{1, 2}};
  m.sumdiff_edges = {{}};
  return m;
}

// sample_model as a model of two classes (its two trees one round) with encodings that append
// columns: 2 + 3 + 3 ordered statistics, 2 x 2 fold-evidence class columns and the residual
// total after the interaction product, on a matrix widened by those 14 columns (by `appended`
// columns, for a test that edits the encodings into appending fewer).
inline VarnoltModel sample_encoded_model(int appended = 14) {
  VarnoltModel m = sample_model();
  m.task = "multiclass";
  m.n_classes = 2;
  m.class_base_scores = {0.5, -0.5};
  // The three raw columns (the last categorical), then the numeric interaction product.
  m.cat_features = {false, false, true};
  m.vertical_prior.edges.emplace_back();
  m.vertical_prior.effects.push_back({0.0});
  m.numeric_interaction_pairs = std::move(m.categorical_interaction_pairs);
  m.numeric_interaction_edges = {{0.0}};  // the edges of feature 3, its column
  m.categorical_interaction_pairs.clear();
  m.categorical_interaction_edges.clear();
  m.cfe_tuples = {{2}, {0, 2}};
  CfeTable table;
  table.entries[-3] = CfeEntry{2.0, {1.0, 0.5}};
  m.cfe_tables = {table, CfeTable{}};
  m.cfe_n_out = 2;
  m.cfe_prior = {0.25, 0.75};
  m.cfe_resid_tables = {table, CfeTable{}};
  m.cfe_resid_prior = -0.125;
  m.ordered_ctr_features = {2};
  m.ordered_ctr_maps = {{{4, 1.0}}};
  m.ordered_ctr_pair_features = {{0, 2}};
  m.ordered_ctr_pair_maps = {{{7, 0.5}}};
  m.ordered_ctr_triple_features = {{1, 2, 0}};
  m.ordered_ctr_triple_maps = {{}};
  BinnedData& b = *m.binned;
  for (int c = 0; c < appended; ++c) {
    b.bin_indices.insert(b.bin_indices.end(), b.n_rows, uint16_t{0});
    b.bin_edges.push_back({0.0});
    b.is_categorical.push_back(false);
    b.feature_has_missing.push_back(false);
    b.feature_non_missing_count.push_back(b.n_rows);
    b.cll_hash_bins.append_zero_column();
    b.cll_is_categorical.push_back(false);
    b.cll_n_bins.push_back(0);
    ++b.n_features;
  }
  m.n_features = b.n_features;
  return m;
}

}  // namespace varnolt::test
