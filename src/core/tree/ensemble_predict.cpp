// ensemble_predict.cpp: evaluation plan and per-row values of the prediction methods.
#include "tree/ensemble_predict.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "data/row_coding.hpp"
#include "leaf/monotone_order.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

// Rows per work item of the row loops: at most kRowChunk, and a small call is cut into one item
// per thread, in whole lockstep groups of eight, so that every thread walks about as many rows.
// Rows are independent, so the grain (which here depends on the thread count) never shows in the
// values.
constexpr std::size_t kRowChunk = 64;
// Codes of a block's rows kept on the stack (16 KB): 32 coded features for a full block.
constexpr std::size_t kStackCodes = 2048;

std::size_t row_chunk(std::size_t n_rows, std::size_t threads) {
  const std::size_t even = (n_rows + threads - 1) / threads;
  return std::clamp<std::size_t>((even + 7) / 8 * 8, 8, kRowChunk);
}
std::size_t row_chunk(std::size_t n_rows) { return row_chunk(n_rows, current_num_threads()); }

inline bool is_multiclass(const VarnoltModel& m) { return m.task == "multiclass"; }

// How a method walks a tree: which rows of the walker table it may use.
struct WalkRules {
  bool margin_walker = true;  // multiclass skips the margin test
  bool soft_and_plain_raw = false;  // `predict` only
  bool pruned = false;
  double tau = 0.0;
};

double tree_value_for(const PredictPlan& p, std::size_t i, std::size_t r, double margin,
                      const WalkRules& rules) {
  const DecisionTree& t = p.model->trees[i];
  const TreeFlags& fl = p.flags[i];
  switch (p.coding) {
    case RowCoding::kRowMajor: {
      const std::size_t w = p.width;
      if (p.packed[i].source != nullptr) return packed_value(p.packed[i], p.codes.data() + r * w);
      if (fl.plain_coded) return tree_value_plain_row_major(t, p.codes, w, r);
      return tree_value_row_major(t, p.codes, w, r);
    }
    case RowCoding::kColumnMajor: {
      const CodedRow row = column_major_row(p.codes, p.n_rows, r);
      const bool with_lookup = !p.lookup_codes.empty();
      const CodedRow lookup = with_lookup ? column_major_row(p.lookup_codes, p.n_rows, r) : row;
      const CodedRow* lk = with_lookup ? &lookup : nullptr;
      if (rules.margin_walker && fl.has_margin_nodes) {
        return tree_value_bin_rows_with_margin(t, row, lk, margin);
      }
      if (fl.plain_coded) return tree_value_plain_bins(t, row);
      return tree_value_bin_rows(t, row, lk);
    }
    case RowCoding::kRaw:
      break;
  }
  const std::size_t w = p.width;
  const std::span<const double> row = p.rows.subspan(r * w, w);
  if (rules.margin_walker && fl.has_margin_nodes) {
    return tree_value_raw_with_margin(t, *p.binned, row, margin);
  }
  if (rules.pruned) {
    // "tau > 0" lets a NaN tau through (every node then keeps its full refinement).
    if (!(rules.tau <= 0.0) && !t.node_h_sum.empty()) {
      return prune_tree_value(t, 0, *p.binned, row, rules.tau, 0);
    }
    return tree_value_raw(t, *p.binned, row);
  }
  if (rules.soft_and_plain_raw && p.bandwidth > 0.0) {
    return soft_tree_value(t, *p.binned, row, p.bandwidth, p.soft_scales, p.soft_share_floor);
  }
  if (rules.soft_and_plain_raw && fl.plain_raw) return tree_value_plain_raw(t, *p.binned, row);
  return tree_value_raw(t, *p.binned, row);
}

std::span<const double> input_row(const PredictPlan& p, std::size_t r) {
  return std::span<const double>(p.input.data() + r * p.input_width, p.input_width);
}

// Start value of a single-output row: initial score, else vertical prior, else base score.
double start_value(const PredictPlan& p, std::size_t r, bool use_init) {
  if (use_init && !p.init_scores.empty()) return p.init_scores[r];
  if (!p.model->vertical_prior.effects.empty()) {
    return vertical_prior_value(p.model->vertical_prior, input_row(p, r));
  }
  return p.model->base_score;
}

double finish_margin(const PredictPlan& p, double m) {
  return p.model->task == "poisson" ? std::exp(m) : m;
}

double category_offsets(const PredictPlan& p, std::size_t r, double m) {
  const VarnoltModel& model = *p.model;
  if (model.task != "binary" || model.cat_offset_maps.empty()) return m;
  const std::span<const double> x = input_row(p, r);
  for (std::size_t f = 0; f < model.cat_offset_maps.size(); ++f) {
    const auto& map = model.cat_offset_maps[f];
    if (f >= x.size() || map.empty() || !std::isfinite(x[f])) continue;
    const auto it = map.find(saturating_cast<int64_t>(x[f]));
    if (it != map.end()) m += it->second;
  }
  return m;
}

// Single-output margin over trees [0, n_trees), with tree weights when `weighted`.
double single_margin(const PredictPlan& p, std::size_t r, double m, bool weighted,
                     const WalkRules& rules, const std::span<const uint8_t>* mask = nullptr) {
  for (std::size_t i = 0; i < p.n_trees; ++i) {
    if (mask != nullptr && i < mask->size() && (*mask)[i] == 0) continue;
    const double w = weighted ? tree_weight(*p.model, i) : 1.0;
    const double v = tree_value_for(p, i, r, m, rules);
    m += w * p.scale * v;
  }
  return m;
}

struct ClassSetup {
  std::size_t k;
  std::size_t per_class;
  bool prob_avg;
};

ClassSetup class_setup(const VarnoltModel& m) {
  VARNOLT_CHECK(m.n_classes >= 1, "multiclass model with no classes");
  return ClassSetup{static_cast<std::size_t>(m.n_classes),
                    static_cast<std::size_t>(std::max<uint64_t>(m.multiclass_trees_per_class, 1)),
                    m.prob_avg && m.multiclass_trees_per_class > 1};
}

// The start values of a row's classes: zero to average probabilities, else the initial scores,
// the class base scores or zero.
void class_start(const PredictPlan& p, std::size_t r, std::span<double> out, bool use_init,
                 const ClassSetup& cs) {
  const VarnoltModel& model = *p.model;
  for (std::size_t c = 0; c < cs.k; ++c) {
    if (cs.prob_avg) {
      out[c] = 0.0;
    } else if (use_init && !p.init_scores.empty()) {
      out[c] = p.init_scores[r * cs.k + c];
    } else if (model.class_base_scores.size() == cs.k) {
      out[c] = model.class_base_scores[c];
    } else {
      out[c] = 0.0;
    }
  }
}

// A row's class sums of leaf values to log shares: each sum over its class's trees (`counted`, or
// the trees per class without a mask), then its share of their total.
void average_probabilities(std::span<double> out, const ClassSetup& cs,
                           const std::vector<std::size_t>* counted) {
  if (counted == nullptr) {
    for (std::size_t c = 0; c < cs.k; ++c) out[c] /= static_cast<double>(cs.per_class);
  } else {
    for (std::size_t c = 0; c < cs.k; ++c) {
      if ((*counted)[c] > 0) out[c] /= static_cast<double>((*counted)[c]);
    }
  }
  double total = 0.0;
  for (std::size_t c = 0; c < cs.k; ++c) total += out[c];
  for (std::size_t c = 0; c < cs.k; ++c) {
    out[c] = (std::isfinite(total) && total > 0.0) ? std::log(std::max(out[c] / total, 1e-15))
                                                  : -std::log(static_cast<double>(cs.k));
  }
}

// Class margins (or probability-averaged log shares) of one row.
void class_margins(const PredictPlan& p, std::size_t r, std::span<double> out, bool use_init,
                   bool weighted, const WalkRules& rules, const std::span<const uint8_t>* mask) {
  const VarnoltModel& model = *p.model;
  const ClassSetup cs = class_setup(model);
  VARNOLT_CHECK(out.size() >= cs.k, "class output shorter than n_classes");
  WalkRules class_rules = rules;
  class_rules.margin_walker = false;
  class_start(p, r, out, use_init, cs);
  if (cs.prob_avg) {
    std::vector<std::size_t> counted(mask != nullptr ? cs.k : 0, 0);
    for (std::size_t i = 0; i < p.n_trees; ++i) {
      if (mask != nullptr && i < mask->size() && (*mask)[i] == 0) continue;
      const std::size_t c = tree_class(i, cs.per_class, cs.k);
      out[c] += tree_value_for(p, i, r, 0.0, class_rules);
      if (mask != nullptr) ++counted[c];
    }
    average_probabilities(out, cs, mask != nullptr ? &counted : nullptr);
    return;
  }
  for (std::size_t i = 0; i < p.n_trees; ++i) {
    if (mask != nullptr && i < mask->size() && (*mask)[i] == 0) continue;
    const std::size_t c = tree_class(i, cs.per_class, cs.k);
    const double w = weighted ? tree_weight(model, i) : 1.0;
    out[c] += w * p.scale * tree_value_for(p, i, r, out[c], class_rules);
  }
}

// Runs body(begin, len, walk) for every block of rows on the current pool, where walk(i, v,
// margin) writes the leaf values of tree i for the block's rows to v[0, len) (margin(k): row k's
// running value, for margin walkers). Each tree is walked for the whole block before the next (in
// lockstep or vectors where its walker has them), while the block's codes, or its rows by column,
// are made once for all trees while its rows are in cache.
template <class Body>
void for_each_block(const PredictPlan& p, const WalkRules& rules, Body&& body) {
  const std::size_t w = p.width;
  std::optional<RowMajorCoder> coder;
  if (p.codes_by_block && p.thresholds == nullptr) coder.emplace(*p.binned, w);
  const std::size_t chunk = row_chunk(p.n_rows);
  for_each_chunk(p.n_rows, chunk, [&](std::size_t begin, std::size_t end, std::size_t) {
    const std::size_t len = end - begin;
    // The block's codes, made here while its rows are in cache, or the plan's.
    std::vector<uint16_t> block;
    const uint16_t* codes = nullptr;
    // Or the rows as the threshold trees read them: the call's rows, and the block's codes of
    // the features no threshold stands for. The codes stay on the stack where they fit: a first
    // call would otherwise fault fresh pages on every thread.
    ThresholdRows read;
    double stack_codes[kStackCodes];
    if (p.thresholds != nullptr) {
      read.values = p.rows.data() + begin * w;
      read.width = w;
      read.n_coded = p.thresholds->coded.size();
      if (read.n_coded > 0) {
        double* codes_out = stack_codes;
        if (len * read.n_coded > kStackCodes) {
          thread_local std::vector<double> heap_codes;
          heap_codes.resize(len * read.n_coded);
          codes_out = heap_codes.data();
        }
        threshold_codes(*p.thresholds, read.values, len, codes_out);
        read.codes = codes_out;
      }
      // Oblivious trees compare a vector of rows of one column per level: the block is laid out
      // by column once for all of them, in a buffer of the thread's (on the stack, it measured a
      // few per cent slower on small calls without oblivious trees).
      if (p.thresholds->any_oblivious) {
        thread_local std::vector<double> block_columns;
        if (block_columns.size() < len * w) block_columns.resize(len * w);
        double* columns = block_columns.data();
        threshold_columns(read.values, w, len, columns);
        read.columns = columns;
        read.column_stride = len;
      }
    }
    if (coder) {
      block.resize(len * w);
      coder->code(p.rows.data() + begin * w, len, block.data());
      codes = block.data();
    } else if (p.coding == RowCoding::kRowMajor && !p.codes.empty()) {
      codes = p.codes.data() + begin * w;
    }
    const auto walk = [&](std::size_t i, double* v, auto&& margin) {
      const ThresholdTree* t = p.thresholds != nullptr ? &p.thresholds->trees[i] : nullptr;
      if (t != nullptr && t->source != nullptr) {
        threshold_values(*t, read, len, v);
      } else if (codes != nullptr && p.packed[i].source != nullptr) {
        packed_values(p.packed[i], codes, w, len, v);
      } else {
        for (std::size_t k = 0; k < len; ++k) {
          v[k] = tree_value_for(p, i, begin + k, margin(k), rules);
        }
      }
    };
    body(begin, len, walk);
  });
}

bool skipped(const std::span<const uint8_t>* mask, std::size_t i) {
  return mask != nullptr && i < mask->size() && (*mask)[i] == 0;
}

// Single-output values of all rows, computed in blocks: every row still adds the trees in order
// with the per-row operation's expression, so the bits are those of the per-row operations.
std::vector<double> single_output_rows(const PredictPlan& p, bool use_init, bool weighted,
                                       bool offsets, bool exponential, const WalkRules& rules,
                                       const std::span<const uint8_t>* mask) {
  std::vector<double> out(p.n_rows);
  for_each_block(p, rules, [&](std::size_t begin, std::size_t len, auto&& walk) {
    double m[kRowChunk];
    double v[kRowChunk];
    for (std::size_t k = 0; k < len; ++k) m[k] = start_value(p, begin + k, use_init);
    for (std::size_t i = 0; i < p.n_trees; ++i) {
      if (skipped(mask, i)) continue;
      walk(i, v, [&](std::size_t k) { return m[k]; });
      const double weight = weighted ? tree_weight(*p.model, i) : 1.0;
      for (std::size_t k = 0; k < len; ++k) m[k] += weight * p.scale * v[k];
    }
    for (std::size_t k = 0; k < len; ++k) {
      const double margin = offsets ? category_offsets(p, begin + k, m[k]) : m[k];
      out[begin + k] = exponential ? finish_margin(p, margin) : margin;
    }
  });
  return out;
}

// Class values of all rows (n_classes a row), computed in blocks with class_margins' expressions
// in its order.
std::vector<double> class_rows(const PredictPlan& p, bool use_init, bool weighted,
                               const WalkRules& rules, const std::span<const uint8_t>* mask) {
  const VarnoltModel& model = *p.model;
  const ClassSetup cs = class_setup(model);
  WalkRules class_rules = rules;
  class_rules.margin_walker = false;
  // Unmasked trees per class: the same for every row.
  std::vector<std::size_t> counted(cs.k, 0);
  for (std::size_t i = 0; i < p.n_trees; ++i) {
    if (!skipped(mask, i)) ++counted[tree_class(i, cs.per_class, cs.k)];
  }
  std::vector<double> out(p.n_rows * cs.k);
  for_each_block(p, class_rules, [&](std::size_t begin, std::size_t len, auto&& walk) {
    double v[kRowChunk];
    // The block's class values, row after row, written in place in the output.
    double* acc = out.data() + begin * cs.k;
    for (std::size_t k = 0; k < len; ++k) {
      class_start(p, begin + k, std::span<double>(acc + k * cs.k, cs.k), use_init, cs);
    }
    for (std::size_t i = 0; i < p.n_trees; ++i) {
      if (skipped(mask, i)) continue;
      const std::size_t c = tree_class(i, cs.per_class, cs.k);
      if (cs.prob_avg) {
        walk(i, v, [](std::size_t) { return 0.0; });
        for (std::size_t k = 0; k < len; ++k) acc[k * cs.k + c] += v[k];
      } else {
        walk(i, v, [&](std::size_t k) { return acc[k * cs.k + c]; });
        const double w = weighted ? tree_weight(model, i) : 1.0;
        for (std::size_t k = 0; k < len; ++k) acc[k * cs.k + c] += w * p.scale * v[k];
      }
    }
    if (cs.prob_avg) {
      for (std::size_t k = 0; k < len; ++k) {
        average_probabilities(std::span<double>(acc + k * cs.k, cs.k), cs,
                              mask != nullptr ? &counted : nullptr);
      }
    }
  });
  return out;
}

// Checkpoint values of all rows (checkpoint-major), computed in blocks with
// predict_checkpoints_row's expressions in its order.
std::vector<double> checkpoint_rows(const PredictPlan& p,
                                    std::span<const std::size_t> checkpoints) {
  const std::size_t n = p.n_rows;
  std::vector<double> out(n * checkpoints.size());
  std::size_t last = 0;
  for (const std::size_t c : checkpoints) last = std::max(last, c);
  last = std::min(last, p.n_trees);
  for_each_block(p, WalkRules{}, [&](std::size_t begin, std::size_t len, auto&& walk) {
    double m[kRowChunk];
    double v[kRowChunk];
    for (std::size_t k = 0; k < len; ++k) m[k] = start_value(p, begin + k, true);
    for (std::size_t c = 0; c < checkpoints.size(); ++c) {
      if (checkpoints[c] != 0) continue;
      for (std::size_t k = 0; k < len; ++k) out[c * n + begin + k] = finish_margin(p, m[k]);
    }
    for (std::size_t i = 0; i < last; ++i) {
      walk(i, v, [&](std::size_t k) { return m[k]; });
      const double weight = tree_weight(*p.model, i);
      for (std::size_t k = 0; k < len; ++k) m[k] += weight * p.scale * v[k];
      for (std::size_t c = 0; c < checkpoints.size(); ++c) {
        if (checkpoints[c] != i + 1) continue;
        for (std::size_t k = 0; k < len; ++k) out[c * n + begin + k] = finish_margin(p, m[k]);
      }
    }
  });
  return out;
}

std::size_t outputs_per_row(const VarnoltModel& m) {
  return is_multiclass(m) ? class_setup(m).k : 1;
}

// Packed walkers of the first flags.size() trees (plain ones filled) for codes of `width` columns.
std::vector<PackedTree> pack_trees(const VarnoltModel& model, std::span<const TreeFlags> flags,
                                   std::size_t width) {
  std::vector<PackedTree> packed(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].plain_coded) packed[i] = pack_plain_tree(model.trees[i], width);
  }
  return packed;
}

}  // namespace

PreparedTrees prepare_trees(const VarnoltModel& model) {
  VARNOLT_CHECK(model.binned.has_value(), "prediction on an untrained model");
  const std::size_t n = model.trees.size();
  const std::size_t width = model.binned->n_features;
  PreparedTrees t;
  t.flags.resize(n);
  t.packed.resize(n);
  // Trees are independent: each item flags and packs its own. Packing is kept only when every
  // tree can take row-major codes, as a plan would decide.
  constexpr std::size_t kTreeChunk = 8;
  for_each_chunk(n, kTreeChunk, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) {
      t.flags[i] = tree_flags(model.trees[i]);
      if (t.flags[i].plain_coded) t.packed[i] = pack_plain_tree(model.trees[i], width);
    }
  });
  if (!std::all_of(t.flags.begin(), t.flags.end(),
                   [](const TreeFlags& f) { return f.row_major_capable; })) {
    t.packed.clear();
  } else if (std::all_of(t.flags.begin(), t.flags.end(),
                         [](const TreeFlags& f) { return f.plain_coded; })) {
    t.thresholds = threshold_trees(model.trees, *model.binned, width);
  }
  return t;
}

TreeFlags tree_flags(const DecisionTree& t) {
  TreeFlags f;
  bool oblique = std::any_of(t.oblique_features.begin(), t.oblique_features.end(),
                             [](uint32_t v) { return v != kNoFeature; });
  for (std::size_t i = 0; i < t.is_oblique_split.size() && !oblique; ++i) oblique = t.is_oblique_split[i];
  const bool pair = std::any_of(t.cat_pair_feat2.begin(), t.cat_pair_feat2.end(),
                                [](uint32_t v) { return v != kNoFeature; });
  f.has_margin_nodes = tree_has_margin_nodes(t);
  f.row_major_capable = !oblique && !pair && !f.has_margin_nodes && !tree_has_lookups(t);
  f.plain_coded = f.row_major_capable && t.ramp_slopes.empty() && t.leaf_pair_slopes.empty() &&
                  t.quad_slopes.empty();
  bool cat = false;
  for (std::size_t i = 0; i < t.is_cat_split.size() && !cat; ++i) cat = t.is_cat_split[i];
  f.plain_raw = f.plain_coded && !cat;
  return f;
}

double vertical_prior_value(const VerticalPrior& prior, std::span<const double> row) {
  double value = prior.mean;
  const std::size_t n = std::min({prior.edges.size(), prior.effects.size(), row.size()});
  for (std::size_t f = 0; f < n; ++f) {
    const std::vector<double>& effects = prior.effects[f];
    if (effects.size() <= 1) continue;
    const std::vector<double>& edges = prior.edges[f];
    const double x = row[f];
    const std::size_t u =
        std::isfinite(x) ? static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) -
                                                    edges.begin())
                         : edges.size() + 1;
    if (u < effects.size()) value += effects[u];
  }
  return value;
}

double tree_weight(const VarnoltModel& model, std::size_t i) {
  return i < model.dart_tree_weights.size() ? model.dart_tree_weights[i] : 1.0;
}

std::size_t tree_class(std::size_t tree, std::size_t trees_per_class, std::size_t n_classes) {
  return (tree / std::max<std::size_t>(trees_per_class, 1)) % std::max<std::size_t>(n_classes, 1);
}

namespace {

// Whether the training matrix is the widened rows followed by registered derived features and
// nothing else.
bool derived_features_follow(const BinnedData& binned, std::size_t width) {
  return !binned.virtual_defs.empty() && binned.virtual_first_id == width &&
         width + binned.virtual_defs.size() == binned.n_features;
}

// The widened rows, each followed by its derived features' values as the raw walk reads them (a
// non-finite value is missing).
WidenedRows with_derived_features(const BinnedData& binned, std::span<const double> rows,
                                  std::size_t n_rows, std::size_t width) {
  WidenedRows out;
  out.n_rows = n_rows;
  out.width = width + binned.virtual_defs.size();
  out.values.resize(n_rows * out.width);
  const uint32_t first = static_cast<uint32_t>(binned.virtual_first_id);
  for_each_chunk(n_rows, row_chunk(n_rows), [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> row = rows.subspan(r * width, width);
      double* dst = out.values.data() + r * out.width;
      std::copy(row.begin(), row.end(), dst);
      for (std::size_t k = 0; k < binned.virtual_defs.size(); ++k) {
        dst[width + k] = raw_feature_value(binned, row, first + static_cast<uint32_t>(k));
      }
    }
  });
  return out;
}

// make_predict_plan; with `by_block`, the caller walks whole blocks of rows (for_each_block), and
// the plan may leave the row-major coding to it and take threshold trees: under the raw rule too
// with `raw_rule` (a raw plan).
PredictPlan build_plan(const VarnoltModel& model, PredictMethod method,
                       std::span<const double> rows, std::size_t n_rows, std::size_t width,
                       std::size_t n_trees, std::span<const double> init_scores,
                       const PreparedTrees* prepared, bool by_block, bool raw_rule = false) {
  VARNOLT_CHECK(model.binned.has_value(), "prediction on an untrained model");
  VARNOLT_CHECK(rows.size() >= n_rows * width, "prediction rows shorter than n_rows * width");
  const BinnedData& binned = *model.binned;
  PredictPlan p;
  p.model = &model;
  p.binned = &binned;
  p.method = method;
  p.input = rows.first(n_rows * width);
  p.input_width = width;
  p.n_rows = n_rows;
  p.init_scores = init_scores;
  if (!init_scores.empty()) {
    VARNOLT_CHECK(init_scores.size() == n_rows * outputs_per_row(model),
                  "initial scores do not hold one value per row and output");
  }
  // Without derived columns the input is already the widened matrix: no copy.
  if (model.numeric_interaction_pairs.empty() && model.categorical_interaction_pairs.empty() &&
      !model_has_encodings(model)) {
    p.rows = p.input;
    p.width = width;
  } else {
    p.widened = append_derived_columns(model, rows, n_rows, width);
    p.rows = p.widened.values;
    p.width = p.widened.width;
  }
  p.n_trees = std::min(n_trees, model.trees.size());
  if (prepared != nullptr) {
    VARNOLT_CHECK(prepared->flags.size() == model.trees.size(),
                  "prepared trees do not match the model's trees");
    p.flags = std::span<const TreeFlags>(prepared->flags).first(p.n_trees);
  } else {
    p.own_flags.resize(p.n_trees);
    for (std::size_t i = 0; i < p.n_trees; ++i) p.own_flags[i] = tree_flags(model.trees[i]);
    p.flags = p.own_flags;
  }
  p.scale = model.learning_rate * (is_multiclass(model) ? model.multiclass_tree_lr_scale : 1.0);
  p.bandwidth = method == PredictMethod::kPredict ? model.soft_predict_bandwidth : 0.0;
  p.soft_share_floor = soft_share_floor(model);

  const bool may_code = method == PredictMethod::kPredict || method == PredictMethod::kTruncated ||
                        method == PredictMethod::kCheckpoints;
  // Registered derived features make the training matrix wider than the widened rows. The coding
  // methods evaluate them once per row and code them with the other columns, so that such a model
  // walks coded rows as every other model does: a derived feature that no tree reads then changes
  // no prediction (in a tree without recorded unseen sides raw rows would blend an unseen category
  // where coded rows follow the missing rule), and the model predicts as the fit's evaluation rows
  // measured it.
  if (may_code && p.n_trees > 0 && !(p.bandwidth > 0.0) &&
      derived_features_follow(binned, p.width)) {
    WidenedRows full = with_derived_features(binned, p.rows, n_rows, p.width);
    p.widened = std::move(full);
    p.rows = p.widened.values;
    p.width = p.widened.width;
  }
  const std::size_t w = p.width;
  // Codes are read only by the tree walks: a model without trees to walk codes nothing.
  if (may_code && p.n_trees > 0 && !(p.bandwidth > 0.0) && w == binned.n_features) {
    const bool all_row_major = std::all_of(p.flags.begin(), p.flags.end(),
                                           [](const TreeFlags& f) { return f.row_major_capable; });
    if (all_row_major) {
      p.coding = RowCoding::kRowMajor;
      if (prepared != nullptr && !prepared->packed.empty()) {
        p.packed = std::span<const PackedTree>(prepared->packed).first(p.n_trees);
      } else {
        p.own_packed = pack_trees(model, p.flags, w);
        p.packed = p.own_packed;
      }
      p.codes_by_block = by_block && std::all_of(p.flags.begin(), p.flags.end(),
                                                 [](const TreeFlags& f) { return f.plain_coded; });
      if (!p.codes_by_block) p.codes = bin_rows_row_major(p.rows, n_rows, w, binned);
      if (p.codes_by_block && prepared != nullptr && prepared->thresholds.has_value() &&
          prepared->thresholds->width == w) {
        p.thresholds = &*prepared->thresholds;
      } else if (p.codes_by_block && prepared == nullptr) {
        std::optional<ThresholdTrees> own =
            threshold_trees(std::span(model.trees).first(p.n_trees), binned, w);
        if (own.has_value()) {
          p.own_thresholds = std::make_unique<ThresholdTrees>(std::move(*own));
          p.thresholds = p.own_thresholds.get();
        }
      }
    } else {
      p.coding = RowCoding::kColumnMajor;
      p.codes = bin_rows_with_edges_parallel(p.rows, n_rows, w, binned);
      if (model.cat_lookup_smooth > 0.0) {
        p.lookup_codes = lookup_codes_for_rows(p.rows, n_rows, w, model.cat_features, binned);
      }
    }
  }
  if (by_block && raw_rule && p.coding == RowCoding::kRaw && p.n_trees > 0 &&
      !(p.bandwidth > 0.0)) {
    std::optional<ThresholdTrees> own =
        raw_threshold_trees(std::span(model.trees).first(p.n_trees), binned, w, false);
    const auto has_form = [](const ThresholdTree& t) { return t.source != nullptr; };
    if (own.has_value() && std::any_of(own->trees.begin(), own->trees.end(), has_form)) {
      p.own_thresholds = std::make_unique<ThresholdTrees>(std::move(*own));
      p.thresholds = p.own_thresholds.get();
    }
  }
  if (p.bandwidth > 0.0) {
    // Derived features lie past the widened columns and take their own mean bin width too: the
    // bandwidth is in those units on every split.
    const std::size_t n_scaled = std::max(w, binned.bin_edges.size());
    p.soft_scales.assign(n_scaled, 1.0);
    for (std::size_t f = 0; f < binned.bin_edges.size(); ++f) {
      const std::vector<double>& e = binned.bin_edges[f];
      if (e.size() >= 2) {
        const double s = (e.back() - e.front()) / static_cast<double>(e.size());
        if (s > 0.0) p.soft_scales[f] = s;
      }
    }
  }
  return p;
}

}  // namespace

PredictPlan make_predict_plan(const VarnoltModel& model, PredictMethod method,
                              std::span<const double> rows, std::size_t n_rows, std::size_t width,
                              std::size_t n_trees, std::span<const double> init_scores,
                              const PreparedTrees* prepared) {
  return build_plan(model, method, rows, n_rows, width, n_trees, init_scores, prepared, false);
}

double predict_row(const PredictPlan& p, std::size_t r) {
  WalkRules rules;
  rules.soft_and_plain_raw = true;
  double m = single_margin(p, r, start_value(p, r, true), true, rules);
  m = category_offsets(p, r, m);
  return finish_margin(p, m);
}

void predict_row_classes(const PredictPlan& p, std::size_t r, std::span<double> out) {
  WalkRules rules;
  rules.soft_and_plain_raw = true;
  class_margins(p, r, out, true, true, rules, nullptr);
}

double predict_truncated_row(const PredictPlan& p, std::size_t r) {
  return finish_margin(p, single_margin(p, r, start_value(p, r, true), true, WalkRules{}));
}

void predict_truncated_row_classes(const PredictPlan& p, std::size_t r, std::span<double> out) {
  class_margins(p, r, out, true, true, WalkRules{}, nullptr);
}

void predict_checkpoints_row(const PredictPlan& p, std::size_t r,
                             std::span<const std::size_t> checkpoints, std::span<double> out) {
  VARNOLT_CHECK(out.size() >= checkpoints.size(), "checkpoint output too short");
  double m = start_value(p, r, true);
  std::size_t last = 0;
  for (std::size_t c = 0; c < checkpoints.size(); ++c) {
    if (checkpoints[c] == 0) out[c] = finish_margin(p, m);
    last = std::max(last, checkpoints[c]);
  }
  last = std::min(last, p.n_trees);
  const WalkRules rules;
  for (std::size_t i = 0; i < last; ++i) {
    m += tree_weight(*p.model, i) * p.scale * tree_value_for(p, i, r, m, rules);
    for (std::size_t c = 0; c < checkpoints.size(); ++c) {
      if (checkpoints[c] == i + 1) out[c] = finish_margin(p, m);
    }
  }
}

double predict_masked_row(const PredictPlan& p, std::size_t r, std::span<const uint8_t> mask) {
  return single_margin(p, r, start_value(p, r, false), false, WalkRules{}, &mask);
}

void predict_masked_row_classes(const PredictPlan& p, std::size_t r, std::span<const uint8_t> mask,
                                std::span<double> out) {
  class_margins(p, r, out, false, false, WalkRules{}, &mask);
}

double predict_pruned_row(const PredictPlan& p, std::size_t r, double tau) {
  WalkRules rules;
  rules.pruned = true;
  rules.tau = tau;
  return single_margin(p, r, start_value(p, r, false), false, rules);
}

void predict_pruned_row_classes(const PredictPlan& p, std::size_t r, double tau,
                                std::span<double> out) {
  WalkRules rules;
  rules.pruned = true;
  rules.tau = tau;
  class_margins(p, r, out, false, false, rules, nullptr);
}

void wake_predict_workers(std::size_t n_rows) {
  const std::size_t threads =
      static_cast<std::size_t>(std::max(default_pool().max_concurrency(), 1));
  const std::size_t items = chunk_count(n_rows, row_chunk(n_rows, threads));
  warm_default_pool(std::min(items, threads) - (items > 0 ? 1 : 0));
}

std::vector<double> predict_rows(const VarnoltModel& model, std::span<const double> rows,
                                 std::size_t n_rows, std::size_t width,
                                 std::span<const double> init_scores,
                                 const PreparedTrees* prepared) {
  const PredictPlan p = build_plan(model, PredictMethod::kPredict, rows, n_rows, width,
                                   model.trees.size(), init_scores, prepared, true);
  WalkRules rules;
  rules.soft_and_plain_raw = true;
  if (is_multiclass(model)) return class_rows(p, true, true, rules, nullptr);
  return single_output_rows(p, true, true, true, true, rules, nullptr);
}

std::vector<double> predict_truncated_rows(const VarnoltModel& model, std::span<const double> rows,
                                           std::size_t n_rows, std::size_t width,
                                           std::size_t n_trees, std::span<const double> init_scores) {
  const PredictPlan p = build_plan(model, PredictMethod::kTruncated, rows, n_rows, width, n_trees,
                                   init_scores, nullptr, true);
  if (is_multiclass(model)) return class_rows(p, true, true, WalkRules{}, nullptr);
  return single_output_rows(p, true, true, false, true, WalkRules{}, nullptr);
}

std::vector<double> predict_checkpoints_rows(const VarnoltModel& model,
                                             std::span<const double> rows, std::size_t n_rows,
                                             std::size_t width,
                                             std::span<const std::size_t> checkpoints,
                                             std::span<const double> init_scores) {
  // A checkpoint past the ensemble records the whole ensemble.
  std::vector<std::size_t> clamped(checkpoints.begin(), checkpoints.end());
  std::size_t last = 0;
  for (std::size_t& c : clamped) {
    c = std::min(c, model.trees.size());
    last = std::max(last, c);
  }
  const PredictPlan p = build_plan(model, PredictMethod::kCheckpoints, rows, n_rows, width, last,
                                   init_scores, nullptr, true);
  return checkpoint_rows(p, clamped);
}

std::vector<double> predict_masked_rows(const VarnoltModel& model, std::span<const double> rows,
                                        std::size_t n_rows, std::size_t width,
                                        std::span<const uint8_t> mask) {
  const PredictPlan p = build_plan(model, PredictMethod::kMasked, rows, n_rows, width,
                                   model.trees.size(), {}, nullptr, true, true);
  if (is_multiclass(model)) return class_rows(p, false, false, WalkRules{}, &mask);
  return single_output_rows(p, false, false, false, false, WalkRules{}, &mask);
}

std::vector<double> predict_pruned_rows(const VarnoltModel& model, std::span<const double> rows,
                                        std::size_t n_rows, std::size_t width, double tau) {
  // Pruning reweighs the nodes on the way ("tau > 0" lets a NaN tau through): only the plain walk
  // at tau <= 0 takes the threshold trees.
  const PredictPlan p = build_plan(model, PredictMethod::kPruned, rows, n_rows, width,
                                   model.trees.size(), {}, nullptr, true, tau <= 0.0);
  WalkRules rules;
  rules.pruned = true;
  rules.tau = tau;
  if (is_multiclass(model)) return class_rows(p, false, false, rules, nullptr);
  return single_output_rows(p, false, false, false, false, rules, nullptr);
}

double soft_share_floor(const VarnoltModel& model) {
  return trees_read_constrained(model.trees, model.monotone_constraints) ? 0.0 : kSoftShareFloor;
}

}  // namespace varnolt
