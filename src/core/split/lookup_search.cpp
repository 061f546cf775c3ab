// lookup_search.cpp: the stage order of the lookup search, its categorical stages (an earlier
// shape, the best feature, sum-hashed pairs, strided or hashed pairs and triples) and the shrink
// weight and degrees-of-freedom rules they share.
#include "split/lookup_search.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/sort.hpp"
#include "split/lookup_numeric.hpp"
#include "tree/leaf_value.hpp"

namespace varnolt {

namespace {

// One table's cell rule over up to three lookup-code columns. A column's limit skips rows whose
// code reaches it (kNoLimit: no range check); every row with a missing code is skipped.
constexpr uint64_t kNoLimit = ~uint64_t{0};

// codes[i] points at a whole lookup-code column indexed by row id, not by position in rows. Only
// the first shape.arity entries are read, and limits left at kNoLimit drop only rows with missing
// codes.
struct CellKey {
  const uint16_t* codes[3] = {nullptr, nullptr, nullptr};
  uint64_t limits[3] = {kNoLimit, kNoLimit, kNoLimit};
  LookupCellShape shape;
};

// Fails through VARNOLT_CHECK when f is past the code matrix's columns or the matrix's row count
// differs from binned.n_rows. Otherwise it returns the start of column f.
const uint16_t* lookup_codes(const BinnedData& b, std::size_t f) {
  VARNOLT_CHECK(
      f < b.cll_hash_bins.columns() && b.cll_hash_bins.n_rows() == b.n_rows,
      "find_lookup_split: lookup codes of feature " + std::to_string(f) + " lie past the matrix");
  return b.cll_hash_bins.column(f);
}

// Per-cell sums of the rows through the shared cell function, so that the table's cells are the
// ones prediction reads.
void cell_sums(const LookupArgs& a, const CellKey& key, std::vector<double>& gs,
               std::vector<double>& hs) {
  // assign both resizes and zeroes, so callers can reuse the same gs and hs vectors across
  // candidates without clearing them.
  const std::size_t n_cells = key.shape.n_cells;
  gs.assign(n_cells, 0.0);
  hs.assign(n_cells, 0.0);
  const std::size_t arity = key.shape.arity;
  for (std::size_t ri = 0; ri < a.rows.size(); ++ri) {
    // ri indexes the gathered node_grad and node_hess, while r, the row id, indexes the code
    // columns.
    const uint32_t r = a.rows[ri];
    uint64_t c[3] = {0, 0, 0};
    bool placed = true;
    for (std::size_t i = 0; i < arity; ++i) {
      const uint16_t v = key.codes[i][r];
      // A row missing in any key column, or at or past that column's limit, adds to no cell. For
      // example, with limits {3, 4}, codes (2, 5) are dropped because 5 >= 4.
      if (v == kMissingCode || v >= key.limits[i]) {
        placed = false;
        break;
      }
      c[i] = v;
    }
    if (!placed) continue;
    const uint64_t cell = lookup_cell(key.shape, c[0], c[1], c[2]);
    // A cell outside the table is treated as an internal failure instead of being clipped, so a
    // shape and features that disagree stop the search.
    if (cell >= n_cells) {
      internal_failure("find_lookup_split: cell " + std::to_string(cell) +
                       " lies past a table of " + std::to_string(n_cells) +
                       " cells (a shape that does not match the features)");
    }
    gs[cell] += a.node_grad[ri];
    hs[cell] += a.node_hess[ri];
  }
}

// 0.5 (S - G^2 / (H + lambda)) - m penalty sqrt(k), with k the counted cells (returned too).
std::pair<double, std::size_t> raw_gain(const LookupArgs& a, const std::vector<double>& gs,
                                        const std::vector<double>& hs, double multiplier) {
  // multiplier scales the count penalty by key width; callers pass 1 for one feature, 1.5 for
  // pairs and 2 for triples. With penalty 1, multiplier 1.5 and 4 counted cells, 3 is subtracted.
  const CountedCells k = counted_cells(gs, hs, a.lambda, a.min_hess);
  const double gain = 0.5 * (k.sum - a.G * a.G / (a.H + a.lambda)) -
                      multiplier * a.penalty * std::sqrt(static_cast<double>(k.count));
  return {gain, k.count};
}

bool lookup_categorical(const BinnedData& b, uint64_t f) {
  // Any f beyond n_features or beyond the flag list counts as not categorical, so the stages skip
  // it rather than fail.
  return f < b.n_features && f < b.cll_is_categorical.size() && b.cll_is_categorical[f];
}

uint64_t lookup_bins(const BinnedData& b, std::size_t f) {
  VARNOLT_CHECK(f < b.cll_n_bins.size(),
                "find_lookup_split: feature " + std::to_string(f) + " has no lookup bin count");
  return b.cll_n_bins[f];
}

// With 0 bins the limit is 0, so every row fails the v >= limit test and the table has no counted
// cells.
CellKey single_key(const BinnedData& b, std::size_t f) {
  CellKey k;
  k.codes[0] = lookup_codes(b, f);
  k.limits[0] = lookup_bins(b, f);
  k.shape.n_cells = static_cast<std::size_t>(k.limits[0]);
  k.shape.arity = 1;
  return k;
}

LookupSearchResult lookup_result(CatLookup table, double score) {
  LookupSearchResult r;
  r.value = LookupSearchResult::Lookup{std::move(table)};
  r.score = score;
  return r;
}

// Stage A1: the cells of an earlier table on these rows.
void shape_stage(const LookupArgs& a, const LookupShape& shape, bool adaptive, RunningBest& best) {
  const BinnedData& b = a.binned;
  // A shape whose features are no longer all categorical in this matrix yields no candidate; the
  // stage returns silently.
  const bool pair = shape.feature2 != kNoFeature;
  const bool triple = pair && shape.feature3 != kNoFeature;
  if (!lookup_categorical(b, shape.feature) || (pair && !lookup_categorical(b, shape.feature2)) ||
      (triple && !lookup_categorical(b, shape.feature3))) {
    return;
  }
  CellKey key;
  key.codes[0] = lookup_codes(b, shape.feature);
  // n_cells is raised to at least 1, and a one-feature table limits its codes to that cell count.
  // Pair and triple keys keep kNoLimit, so only missing codes drop rows there.
  key.shape.n_cells = std::max<std::size_t>(shape.n_cells, 1);
  key.shape.arity = triple ? 3 : pair ? 2 : 1;
  if (pair) {
    key.codes[1] = lookup_codes(b, shape.feature2);
    key.shape.pair_stride = shape.pair_stride;
  } else {
    key.limits[0] = key.shape.n_cells;
  }
  if (triple) {
    key.codes[2] = lookup_codes(b, shape.feature3);
    key.shape.triple_stride = shape.triple_stride;
  }
  LookupStats stats;
  cell_sums(a, key, stats.grad_sums, stats.hess_sums);
  const auto [gain, k] =
      raw_gain(a, stats.grad_sums, stats.hess_sums, triple ? 2.0 : pair ? 1.5 : 1.0);
  // Fewer than two counted cells cannot make the value depend on the row, so no candidate is
  // offered.
  if (k < 2) return;
  stats.gain = gain;
  stats.feature = shape.feature;
  stats.feature2 = pair ? shape.feature2 : kNoLookupFeature;
  stats.feature3 = triple ? shape.feature3 : kNoLookupFeature;
  stats.n_cells = key.shape.n_cells;
  stats.n_counted = k;
  stats.pair_stride = pair ? shape.pair_stride : 0;
  stats.triple_stride = triple ? shape.triple_stride : 0;
  // The shrink weight is computed from the same cell sums that lookup_category_values later turns
  // into values. That keeps the score and the table consistent.
  const double s = adaptive_lookup_smooth(stats.grad_sums, stats.hess_sums, a.G, a.H, a.lambda,
                                          a.min_hess, a.smooth, adaptive,
                                          a.binned.gain_unit);
  const double score =
      lookup_dof_gain(gain, stats.hess_sums, a.lambda, s, a.min_hess, a.rows.size(), 4.0);
  if (score > 0.0) {
    best = lookup_result(lookup_category_values(stats, a.P, s, a.lambda, a.min_hess), score);
  }
}

// Stage A2: the best single feature.
void single_stage(const LookupArgs& a, bool adaptive, RunningBest& best) {
  const std::optional<LookupStats> stats = choose_lookup_feature(
      a.binned, a.grad, a.hess, a.rows, a.G, a.H, a.lambda, a.penalty, a.min_hess);
  // choose_lookup_feature returning nothing leaves best untouched.
  if (!stats) return;
  const double s = adaptive_lookup_smooth(stats->grad_sums, stats->hess_sums, a.G, a.H, a.lambda,
                                          a.min_hess, a.smooth, adaptive,
                                          a.binned.gain_unit);
  const double score =
      lookup_dof_gain(stats->gain, stats->hess_sums, a.lambda, s, a.min_hess, a.rows.size(), 4.0);
  if (score > 0.0) {
    best = lookup_result(lookup_category_values(*stats, a.P, s, a.lambda, a.min_hess), score);
  }
}

// Stage A3: pairs of the six best single features, hashed by code sum into 64 cells.
void sum_hashed_pair_stage(const LookupArgs& a, bool adaptive, RunningBest& best) {
  const BinnedData& b = a.binned;
  std::vector<std::size_t> candidates;
  for (std::size_t f = 0; f < b.n_features; ++f) {
    if (lookup_categorical(b, f)) candidates.push_back(f);
  }
  if (candidates.size() < 2) return;
  std::vector<ScoredFeature> list;
  std::vector<double> gs, hs;
  for (const std::size_t f : candidates) {
    // Features with zero bins are skipped; their single key would count no cells.
    if (lookup_bins(b, f) == 0) continue;
    cell_sums(a, single_key(b, f), gs, hs);
    const auto [gain, k] = raw_gain(a, gs, hs, 1.0);
    // Candidates are ranked by raw gain here, not by the degrees-of-freedom score used in A4.
    if (k >= 2) list.push_back({gain, f});
  }
  if (list.size() < 2) return;
  sort_scored_features(list);
  // At most 6 features are kept, giving at most 15 pairs. Each pair is hashed into a fixed 64
  // cells with no range limits.
  const std::size_t K = std::min<std::size_t>(list.size(), 6);
  std::optional<LookupStats> stage;
  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = i + 1; j < K; ++j) {
      CellKey key;
      key.codes[0] = lookup_codes(b, list[i].feature);
      key.codes[1] = lookup_codes(b, list[j].feature);
      key.shape.n_cells = 64;
      key.shape.arity = 2;
      cell_sums(a, key, gs, hs);
      const auto [gain, k] = raw_gain(a, gs, hs, 1.5);
      // A pair is kept only when its raw gain is positive and above the stage's best. A NaN gain
      // fails the negated comparison.
      if (k < 2 || !(gain > (stage ? stage->gain : 0.0))) continue;
      if (!stage) stage.emplace();
      // Swapping hands the new sums to stage and gives gs and hs the old ones. cell_sums reassigns
      // those on the next pair, so nothing stale is read.
      std::swap(stage->grad_sums, gs);
      std::swap(stage->hess_sums, hs);
      stage->gain = gain;
      stage->feature = list[i].feature;
      stage->feature2 = list[j].feature;
      stage->n_cells = 64;
      stage->n_counted = k;
    }
  }
  if (!stage) return;
  const double s = adaptive_lookup_smooth(stage->grad_sums, stage->hess_sums, a.G, a.H, a.lambda,
                                          a.min_hess, a.smooth, adaptive,
                                          a.binned.gain_unit);
  const double score =
      lookup_dof_gain(stage->gain, stage->hess_sums, a.lambda, s, a.min_hess, a.rows.size(), 4.0);
  if (beats_running_best(best, score)) {
    best = lookup_result(lookup_category_values(*stage, a.P, s, a.lambda, a.min_hess), score);
  }
}

// Product of bin counts, or kNoLimit when it overflows.
uint64_t cell_product(uint64_t x, uint64_t y) {
  // __builtin_mul_overflow reports overflow, and kNoLimit then exceeds any budget (at most 512),
  // so the caller takes the hashed branch.
  uint64_t out;
  return __builtin_mul_overflow(x, y, &out) ? kNoLimit : out;
}

// Stage A4: strided or hashed pairs and triples of the best single features.
void tuple_stage(const LookupArgs& a, const CatTupleConfig& cfg, RunningBest& best) {
  const BinnedData& b = a.binned;
  const std::size_t n = a.rows.size();
  // A4 scores with the fixed shrink weight s0, never the adaptive one, both when ranking and in
  // the final table.
  const double s0 = nan_max(a.smooth, 0.0);
  std::vector<std::size_t> candidates;
  for (std::size_t f = 0; f < b.n_features; ++f) {
    if (lookup_categorical(b, f) && lookup_bins(b, f) >= 2) candidates.push_back(f);
  }
  if (candidates.size() < 2) return;
  std::vector<ScoredFeature> list;
  std::vector<double> gs, hs;
  for (const std::size_t f : candidates) {
    cell_sums(a, single_key(b, f), gs, hs);
    const auto [gain, k] = raw_gain(a, gs, hs, 1.0);
    if (k < 2) continue;
    // Unlike A3, the ranking here uses the degrees-of-freedom score, and a score that is not
    // finite or not positive drops the feature.
    const double score = lookup_dof_gain(gain, hs, a.lambda, s0, a.min_hess, n, 4.0);
    if (score > 0.0 && std::isfinite(score)) list.push_back({score, f});
  }
  if (list.size() < 2) return;
  sort_scored_features(list);
  // For example, top_features 5 with 9 ranked features gives K = 5, so 10 pairs and 10 triples are
  // tried. K never exceeds 12.
  const std::size_t K =
      std::min({std::max<std::size_t>(cfg.top_features, 2), list.size(), std::size_t{12}});
  // hash_bins is clamped to [8, 512]: 128 stays 128, and 1000 becomes 512.
  const uint64_t budget = std::min<uint64_t>(std::max<uint64_t>(cfg.hash_bins, 8), 512);

  std::optional<LookupStats> stage;
  const auto offer = [&](const CellKey& key, std::size_t arity, double multiplier,
                         const std::size_t* feats) {
    cell_sums(a, key, gs, hs);
    const auto [raw, k] = raw_gain(a, gs, hs, multiplier);
    // Pairs need at least 2 counted cells and triples at least 3.
    if (k < arity) return;  // pairs need 2 counted cells, triples 3
    const double score = lookup_dof_gain(raw, hs, a.lambda, s0, a.min_hess, n, 4.0);
    // stage->gain stores the degrees-of-freedom score, not the raw gain as in A3. The final
    // comparison therefore uses that score directly.
    if (!std::isfinite(score) || !(score > (stage ? stage->gain : 0.0))) return;
    if (!stage) stage.emplace();
    std::swap(stage->grad_sums, gs);
    std::swap(stage->hess_sums, hs);
    stage->gain = score;
    stage->feature = feats[0];
    stage->feature2 = feats[1];
    stage->feature3 = arity == 3 ? feats[2] : kNoLookupFeature;
    stage->n_cells = key.shape.n_cells;
    stage->n_counted = k;
    stage->pair_stride = key.shape.pair_stride;
    stage->triple_stride = key.shape.triple_stride;
  };
  const auto bins_of = [&](std::size_t f) { return std::max<uint64_t>(lookup_bins(b, f), 1); };

  for (std::size_t i = 0; i < K; ++i) {
    for (std::size_t j = i + 1; j < K; ++j) {
      const std::size_t feats[3] = {list[i].feature, list[j].feature, 0};
      const uint64_t na = bins_of(feats[0]), nb = bins_of(feats[1]);
      CellKey key;
      key.codes[0] = lookup_codes(b, feats[0]);
      key.codes[1] = lookup_codes(b, feats[1]);
      key.shape.arity = 2;
      const uint64_t cells = cell_product(na, nb);
      // An exact strided table is used when the bin product fits the budget, otherwise a hashed
      // one. With budget 128, 10 x 12 bins give 120 cells with stride 12. 20 x 10 gives 200, so
      // the pair falls back to 128 hashed cells with stride 0 and no limits.
      if (cells <= budget) {
        key.limits[0] = na;
        key.limits[1] = nb;
        key.shape.n_cells = static_cast<std::size_t>(cells);
        key.shape.pair_stride = static_cast<std::size_t>(nb);
      } else {
        key.shape.n_cells = static_cast<std::size_t>(budget);
      }
      offer(key, 2, 1.5, feats);
    }
  }
  // Triples need n of at least max(min_leaf, 48), max_order of at least 3 and at least 3 ranked
  // features.
  if (n >= std::max<std::size_t>(cfg.min_leaf, 48) && cfg.max_order >= 3 && K >= 3) {
    for (std::size_t i = 0; i < K; ++i) {
      for (std::size_t j = i + 1; j < K; ++j) {
        for (std::size_t l = j + 1; l < K; ++l) {
          const std::size_t feats[3] = {list[i].feature, list[j].feature, list[l].feature};
          const uint64_t na = bins_of(feats[0]), nb = bins_of(feats[1]), nc = bins_of(feats[2]);
          CellKey key;
          for (int q = 0; q < 3; ++q) key.codes[q] = lookup_codes(b, feats[q]);
          key.shape.arity = 3;
          const uint64_t ab = cell_product(na, nb);
          // An overflowed pair product is not multiplied again, so the triple goes straight to the
          // hashed branch.
          const uint64_t cells = ab == kNoLimit ? kNoLimit : cell_product(ab, nc);
          if (cells <= budget) {
            key.limits[0] = na;
            key.limits[1] = nb;
            key.limits[2] = nc;
            key.shape.n_cells = static_cast<std::size_t>(cells);
            key.shape.pair_stride = static_cast<std::size_t>(nb);
            key.shape.triple_stride = static_cast<std::size_t>(nc);
          } else {
            key.shape.n_cells = static_cast<std::size_t>(budget);
          }
          offer(key, 3, 2.0, feats);
        }
      }
    }
  }
  if (!stage) return;
  const double score = stage->gain;
  // A negative gain_margin is treated as 0. With the default 0.05 and a running best of 10, the
  // tuple must score above 10.5. With no running best, any positive score wins.
  const double margin = 1.0 + std::max(cfg.gain_margin, 0.0);
  const bool wins = best ? score > margin * best->score : score > 0.0;
  if (!wins) return;
  // best records the score that lookup_with_score returns alongside the table, not necessarily the
  // stage's own score.
  auto [table, kept] = lookup_with_score({score, std::move(*stage)}, a.P, s0, a.lambda, a.min_hess);
  best = lookup_result(std::move(table), kept);
}

}  // namespace

void sort_scored_features(std::vector<ScoredFeature>& list) {
  // Stable ordering keeps features with equal scores in ascending feature order, as the candidates
  // were collected.
  stable_sort_by(list,
                 [](const ScoredFeature& x, const ScoredFeature& y) { return x.score > y.score; });
}

double adaptive_lookup_smooth(std::span<const double> grad_sums, std::span<const double> hess_sums,
                              double G, double H, double lambda, double min_hess, double smooth,
                              bool adaptive, double unit) {
  // The early return covers four cases: mismatched spans, s0 not above 0, adaptive off, and no
  // cells. In each the fixed weight s0 is returned.
  const double s0 = nan_max(smooth, 0.0);
  if (grad_sums.size() != hess_sums.size() || !(s0 > 0.0) || !adaptive || hess_sums.empty()) {
    return s0;
  }
  const double lp = std::max(lambda, 0.0);
  const double scale = std::max(min_hess, 1e-12);
  const double q = G / std::max(H + lp, 1e-12);
  double W = 0.0, A = 0.0, B = 0.0;
  std::size_t counted = 0;
  for (std::size_t c = 0; c < hess_sums.size(); ++c) {
    const double h = hess_sums[c];
    if (!(h > 0.0)) continue;
    // Each cell's weight (1 - exp(-h / scale)) h stays near h for cells well above min_hess and
    // fades toward 0 for cells with little hessian.
    const double w = (1.0 - std::exp(-h / scale)) * h;
    if (!(w > 0.0)) continue;
    const double d = std::max(h + lp, 1e-12);
    // t is the gap between the leaf's ratio q and the cell's ratio. A / W is the weighted spread
    // of these gaps, and unit B / W is their expected sampling part.
    const double t = q - grad_sums[c] / d;
    W += w;
    A += w * (t * t);
    B += w / d;
    ++counted;
  }
  if (counted < 2 || !(W > 0.0)) return s0;
  const double v = std::max(A / W - unit * B / W, 0.0);
  // When no spread beyond sampling noise remains, the strongest shrink, min(250 s0, 5000), is
  // used.
  if (v <= 1e-12 * unit || std::isinf(v)) return std::min(std::max(250.0 * s0, s0), 5000.0);
  const double lo = std::max(0.25 * s0, 1.0);
  const double hi = std::min(std::max(250.0 * s0, lo), 5000.0);
  if (lo >= hi) return lo;
  // For example, with s0 2, unit 1 and v 0.1: unit / v is 10, lo is max(0.5, 1) = 1 and hi is
  // min(500, 5000) = 500, so 10 is returned. When s0 is 20000 or more, lo reaches hi and lo is
  // returned.
  return std::clamp(unit / v, lo, hi);
}

double lookup_dof_gain(double gain, std::span<const double> hess_sums, double lambda, double s,
                       double min_hess, std::size_t n, double factor) {
  // A gain that is not positive, or not finite, is returned unchanged, so only winning candidates
  // are discounted.
  if (!(gain > 0.0) || !std::isfinite(gain)) return gain;
  const double scale = std::max(min_hess, 1e-12);
  const double shrink = std::max(lambda, 0.0) + std::max(s, 0.0);
  double W = 0.0, A = 0.0, B = 0.0;
  for (const double h : hess_sums) {
    if (!(h > 0.0)) continue;
    const double keep = 1.0 - std::exp(-h / scale);
    // r is the share of a cell's raw value kept after shrinking by lambda + s, and keep
    // down-weights cells small against min_hess.
    const double r = h / std::max(shrink + h, 1e-12);
    W += h * keep;
    A += h * keep * r;
    B += keep * r;
  }
  // d is the sum of the kept shares minus their hessian-weighted mean. For example, two large
  // cells each with r 0.5 give B = 1 and A / W = 0.5, so d = 0.5. With n 100 and factor 4, the
  // gain is scaled by 100 / 102.
  double d = W > 0.0 ? B - A / W : 0.0;
  d = nan_max(d, 0.0);
  if (!(d > 0.0)) return gain;
  const double np = static_cast<double>(std::max<std::size_t>(n, 1));
  return gain * np / (np + factor * d);
}

std::optional<LookupSearchResult> find_lookup_split(
    const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
    std::span<const uint32_t> rows, double G, double H, double P, double lambda, double penalty,
    double min_hess, double smooth, bool adaptive, const LookupShape* shape,
    const CatTupleConfig* config, std::span<const int8_t> monotone) {
  check_lookup_rows(binned, grad, hess, rows, "find_lookup_split");
  // The leaf's gradients and hessians are gathered once in row-list order, so every stage reads
  // node_grad[ri] instead of indexing grad by row id again.
  std::vector<double> node_grad(rows.size()), node_hess(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    node_grad[i] = grad[rows[i]];
    node_hess[i] = hess[rows[i]];
  }
  const LookupArgs a{binned, grad,    hess,     rows,   G,         H,        P,
                     lambda, penalty, min_hess, smooth, node_grad, node_hess};
  const std::size_t n = rows.size();
  RunningBest best;
  const std::vector<std::size_t> numeric = lookup_numeric_features(binned);
  const std::vector<std::size_t> keyed = unconstrained_features(numeric, monotone);
  NumericMoments moments;
  // smooth gates every categorical stage and the coarse numeric stage; a NaN or non-positive
  // smooth fails this test and leaves only the ramp and leaf-pair stages. shape_stage and
  // single_stage assign best without comparing against it, so each must run while best is still
  // empty; A3 and A4 then have to beat what came before.
  if (smooth > 0.0) {
    if (shape != nullptr) {
      shape_stage(a, *shape, adaptive, best);
    } else {
      single_stage(a, adaptive, best);
      // The sum-hashed pairs need a config and at least 24 rows, and they run whether or not
      // config->lookups is set.
      if (config != nullptr && n >= 24) sum_hashed_pair_stage(a, adaptive, best);
      if (config != nullptr && config->lookups && config->max_order >= 2 &&
          n >= std::max<std::size_t>(config->min_leaf, 2)) {
        tuple_stage(a, *config, best);
      }
    }
    // The coarse stage also fills moments, which the ramp and leaf-pair stages reuse. When smooth
    // is not positive it does not run and moments stays empty.
    coarse_numeric_stage(a, keyed, best, moments);
  }
  const double h_floor = std::max(min_hess, 1e-10);
  // Ramps need at least 8 rows and a leaf hessian above max(min_hess, 1e-10); they run whatever
  // smooth is.
  if (n >= 8 && H > h_floor) ramp_stage(a, keyed, best, moments);
  // The width test counts every numeric feature, constrained ones included.
  if (n >= 12 && H > h_floor && numeric.size() >= 2 && numeric.size() <= 10) {
    leaf_pair_stage(a, keyed, best, moments);
  }
  // A result is returned only when the final running best is strictly positive.
  if (best && best->score > 0.0) return best;
  return std::nullopt;
}

}  // namespace varnolt
