// oblivious.cpp: the oblivious grower: level statistics, the level search over the features
// (serially or in feature blocks on the pool), the signal gate and the write of a level split.
#include "grow/oblivious.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "grow/depthwise.hpp"
#include "grow/growing_tree.hpp"
#include "grow/node_stats.hpp"
#include "grow/partition.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "split/category_order.hpp"
#include "split/gain_adjust.hpp"
#include "split/node_histogram.hpp"
#include "split/split_candidate.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// The level search runs over feature blocks on the pool from this many features and row-feature
// pairs.
constexpr std::size_t kParallelFeatures = 4;
constexpr uint64_t kParallelCells = 100000;
// At most this many feature blocks per level: each block reuses one set of histograms.
constexpr std::size_t kMaxBlocks = 32;

struct LevelSplit {
  double gain = 0.0;  // summed over the level; -inf for a feature with fewer than 2 bins
  std::size_t feature = 0;
  std::size_t split_bin = 0;  // numeric: codes up to it go left
  bool missing_goes_left = true;
  bool is_cat = false;
  std::vector<uint64_t> cat_left_mask;
};

LevelSplit empty_split(std::size_t feature) {
  LevelSplit s;
  s.feature = feature;
  return s;
}

// Gradient, hessian, squared-gradient and row sums of a set of rows.
struct Sums {
  double g = 0.0, h = 0.0, q = 0.0, n = 0.0;
  void add(double gi, double hi) {
    g += gi;
    h += hi;
    q += gi * gi;
    n += 1.0;
  }
  Sums& operator+=(const Sums& o) {
    g += o.g;
    h += o.h;
    q += o.q;
    n += o.n;
    return *this;
  }
};

Sums operator-(Sums a, const Sums& b) {
  a.g -= b.g;
  a.h -= b.h;
  a.q -= b.q;
  a.n -= b.n;
  return a;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

struct OpenNode {
  std::size_t node = 0;
  std::size_t start = 0, end = 0;  // range of the row copy
  Sums stats;                      // the level statistics
  double lo = -kInf, hi = kInf;    // bounds on the node's value under monotone constraints
  std::size_t rows() const { return end - start; }
};

// What every feature evaluation of one level reads. Position i of the row copy holds row buf[i];
// the per-position gradient and hessian lists are gathered once per level so that the feature
// scans read them in order. Every feature scan builds each node's histogram from the node's rows,
// never a sibling's by subtraction: each sum then sees its rows in range order, so a gain has the
// same bits however the level was reached.
struct Level {
  const BinnedData& binned;
  const ObliviousSettings& s;
  double mcw = 0.0;
  std::size_t level = 0;
  std::span<const OpenNode> open;
  std::span<const uint32_t> buf;
  std::span<const double> hess_at;
  std::span<const std::size_t> features;
  bool bounded = false;  // some monotone constraint is set: nodes carry bounds
  // Fold-ordered runs whose level search the fold score stands in for: levels take the fold score.
  bool fold_scored = false;
};

int8_t monotone_of(const ObliviousSettings& s, std::size_t f) {
  return f < s.monotone.size() ? s.monotone[f] : int8_t{0};
}

double clamp_into(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// A side's Newton value (soft threshold t, hessian plus L2 h) clamped into the node's bounds.
double clamped_value(double t, double h, double lo, double hi) {
  return clamp_into(-t / h, lo, hi);
}

// A side's share of the Newton gain, twice the loss it saves at its clamped value: t^2 / h when the
// clamp leaves the value alone, so unbounded nodes keep the plain gain's bits.
double clamped_term(double t, double h, double lo, double hi) {
  const double w = -t / h;
  const double c = clamp_into(w, lo, hi);
  if (c == w || std::isnan(w)) return t * t / h;
  return -(2.0 * t * c + h * c * c);
}

// Reusable buffers of one feature block.
struct Scratch {
  std::vector<Sums> hist;     // numeric: one node's bins; categorical: per node, bins + missing
  std::vector<Sums> totals;   // categorical: per bin over the whole level
  std::vector<double> gains;  // [boundary * 2 + (missing right)]
  FoldHistogram fold;         // fold-ordered runs: one node's channels of the feature
  std::vector<std::size_t> bin_order;
};

// Penalty terms fixed by the feature and its number m of candidate boundaries.
struct GainTerms {
  double L = 0.0;  // ln(max(2, F m))
  double A = 0.0;  // categorical audit strength times ln(max(m, 2))
  bool appended = false;
  double s2 = 0.0;  // pessimism of an appended column
  double L2 = 0.0;
};

GainTerms gain_terms(const BinnedData& b, std::size_t f, uint64_t m, bool categorical) {
  GainTerms t;
  const uint64_t F = std::max<uint64_t>(b.n_features, 1);
  t.L = std::log(std::max(2.0, static_cast<double>(saturating_mul_u64(F, m))));
  if (categorical) {
    t.A = b.cat_audit_strength * std::log(static_cast<double>(std::max<uint64_t>(m, 2)));
  }
  const uint64_t nr = b.n_raw_features;
  t.appended = nr < b.n_features && f >= nr;
  if (t.appended) {
    const uint64_t P = std::max<uint64_t>(nr, 2);
    const uint64_t q = saturating_mul_u64(P, P - 1);
    // std::max keeps a NaN pessimism, which the s2 > 0 test then rejects.
    t.s2 = std::max(b.split_pessimism, 0.1 * b.split_contrast_penalty);
    t.L2 = std::max(std::log(static_cast<double>(std::max<uint64_t>(q / 2, 2))), 1.0);
  }
  return t;
}

inline bool positive(double g) { return g > 0.0 && std::isfinite(g); }

// One open node's share of a level gain, for the left side `left` of its level statistics `tot`.
double node_gain(const Level& lv, const GainTerms& t, bool categorical, const Sums& tot,
                 const Sums& left, double lo = -kInf, double hi = kInf) {
  const ObliviousSettings& s = lv.s;
  const BinnedData& b = lv.binned;
  const double lam = s.lambda;
  const Sums right = tot - left;
  const double HL = left.h, HR = right.h, H = tot.h;
  const double tl = soft_threshold(left.g, s.l1);
  const double tr = soft_threshold(right.g, s.l1);
  const double tp = soft_threshold(tot.g, s.l1);
  const double twice_saved =
      lv.bounded ? clamped_term(tl, HL + lam, lo, hi) + clamped_term(tr, HR + lam, lo, hi) -
                       clamped_term(tp, H + lam, lo, hi)
                 : tl * tl / (HL + lam) + tr * tr / (HR + lam) - tp * tp / (H + lam);
  double g = 0.5 * twice_saved - s.gamma;
  // The strengths' charges are in the gain unit (split_gain.hpp).
  const double unit = b.gain_unit;
  if (s.gain_penalty > 0.0) g = g - variance_penalty(s.gain_penalty, unit, HL, HR, H, lam);
  // std::min gives HL when either side is NaN.
  const double mm = std::max(std::min(HL, HR), 0.0);
  const double c =
      std::max(0.0, 0.5 * (1.0 / std::max(HL + lam, 1e-12) + 1.0 / std::max(HR + lam, 1e-12) -
                           1.0 / std::max(H + lam, 1e-12)));
  const double sp = b.split_pessimism;
  if (sp > 0.0 && positive(g)) {
    g = g * mm / std::max(mm + t.L * sp, 1e-12) - unit * c * t.L * sp;
  }
  if (categorical && b.cat_audit_strength > 0.0 && positive(g)) {
    g = g * mm / std::max(mm + t.A, 1e-12) - unit * c * t.A;
  }
  const double r = b.split_contrast_penalty;
  if (r > 0.0 && positive(g)) {
    const double d = tr / (HR + lam) - tl / (HL + lam);
    if (!std::isfinite(d) || d * d <= 1e-30 * unit) return 0.0;
    double z2 =
        d * d /
        std::max(1.0 / std::max(HL + lam, 1e-12) + 1.0 / std::max(HR + lam, 1e-12), 1e-12);
    if (!(z2 > 0.0)) z2 = 0.0;
    const double theta = std::max(t.L, 1.0) * r * unit;
    if (z2 <= theta) return 0.0;
    g = g * std::min(std::max(1.0 - theta / z2, 0.0), 1.0);
    if (g > 0.0 && t.appended && t.s2 > 0.0) {
      g = g * mm / std::max(t.L2 * t.s2 + mm, 1e-12);
    }
  }
  if (g > 0.0 && s.leaf_var_shrink > 0.0) {
    const GainRatio f =
        shrunk_gain_ratio(tot.g, tot.h, tot.q, tot.n, left.g, left.h, left.q, left.n, right.g,
                          right.h, right.q, right.n, lam, s.l1, lv.mcw, s.leaf_var_shrink);
    if (f.ok) g = g * f.ratio;
  }
  return g;
}

// Adds the node's gains at boundary `k` (left side `left` before the missing rows) to the level
// gains, missing rows left first, when both sides are heavy enough.
inline void add_boundary_gains(const Level& lv, const GainTerms& t, bool categorical,
                               const Sums& tot, const Sums& left, const Sums& missing,
                               double* gains_k) {
  Sums with_missing = left;
  with_missing += missing;
  const Sums* sides[2] = {&with_missing, &left};
  for (int d = 0; d < 2; ++d) {
    const Sums& l = *sides[d];
    const double hr = tot.h - l.h;
    if (l.h >= lv.mcw && hr >= lv.mcw) gains_k[d] += node_gain(lv, t, categorical, tot, l);
  }
}

// The same under bounds: gains from the node's clamped values, and on a feature constrained `m`,
// a boundary whose clamped child values go against it in this node blocks the level split (its
// level gain becomes minus infinity; a NaN comparison blocks too).
inline void add_bounded_gains(const Level& lv, const GainTerms& t, bool categorical, int8_t m,
                              const OpenNode& nd, const Sums& left, const Sums& missing,
                              double* gains_k) {
  const Sums& tot = nd.stats;
  Sums with_missing = left;
  with_missing += missing;
  const Sums* sides[2] = {&with_missing, &left};
  const double lam = lv.s.lambda;
  for (int d = 0; d < 2; ++d) {
    const Sums& l = *sides[d];
    const double hr = tot.h - l.h;
    if (!(l.h >= lv.mcw && hr >= lv.mcw)) continue;
    if (m != 0) {
      const double vl = clamped_value(soft_threshold(l.g, lv.s.l1), l.h + lam, nd.lo, nd.hi);
      const double vr =
          clamped_value(soft_threshold(tot.g - l.g, lv.s.l1), hr + lam, nd.lo, nd.hi);
      if (m > 0 ? !(vr >= vl) : !(vl >= vr)) {
        gains_k[d] = -kInf;
        continue;
      }
    }
    gains_k[d] += node_gain(lv, t, categorical, tot, l, nd.lo, nd.hi);
  }
}

// The first strictly largest level gain so far: (boundary, missing goes left); none while no gain
// exceeds 0.
struct BestBoundary {
  bool found = false;
  double gain = 0.0;
  std::size_t k = 0;
  bool missing_left = true;
};

// Scans gains[2 * lo, 2 * hi) in order; returns whether `best` changed.
bool pick_boundary(std::span<const double> gains, std::size_t lo, std::size_t hi,
                   BestBoundary& best) {
  bool changed = false;
  for (std::size_t k = lo; k < hi; ++k) {
    for (std::size_t d = 0; d < 2; ++d) {
      if (gains[2 * k + d] > best.gain) {
        best = {true, gains[2 * k + d], k, d == 0};
        changed = true;
      }
    }
  }
  return changed;
}

// A node histogram's cells: the bins, then the missing cell, then a cell that takes the codes
// beyond the bins (ignored), so that the row loop has no branch.
inline std::size_t histogram_cells(std::size_t bins) { return bins + 2; }

// Per-bin sums of the rows at positions [start, end) of the row copy, added in position order;
// the squared gradients and row counts only when the variance shrink reads them. `hist` holds
// histogram_cells(bins) cells; the missing rows' sums land in hist[bins].
template <bool kSquares, class Code>
void fill_node_histogram(const Code* col, const uint32_t* buf, const double* grad_at,
                         const double* hess_at, std::size_t start, std::size_t end,
                         std::size_t bins, Sums* hist) {
  const uint32_t nb = static_cast<uint32_t>(bins);
  for (std::size_t i = start; i < end; ++i) {
    const uint32_t code = col[buf[i]];
    const uint32_t cell = code < nb ? code : (code == kMissingCodeOf<Code> ? nb : nb + 1);
    const double g = grad_at[i];
    hist[cell].g += g;
    hist[cell].h += hess_at[i];
    if constexpr (kSquares) {
      hist[cell].q += g * g;
      hist[cell].n += 1.0;
    }
  }
}

void fill_node_histogram(const Level& lv, CodeColumn col, std::span<const double> grad_at,
                         const OpenNode& nd, std::size_t bins, Sums* hist) {
  const auto fill = [&](const auto* codes) {
    if (lv.s.leaf_var_shrink > 0.0) {
      fill_node_histogram<true>(codes, lv.buf.data(), grad_at.data(), lv.hess_at.data(), nd.start,
                                nd.end, bins, hist);
    } else {
      fill_node_histogram<false>(codes, lv.buf.data(), grad_at.data(), lv.hess_at.data(),
                                 nd.start, nd.end, bins, hist);
    }
  };
  if (col.narrow != nullptr) {
    fill(col.narrow);
  } else {
    fill(col.wide);
  }
}

// The level split of numeric feature f at its best boundary among [lo, hi) of `gains`.
LevelSplit numeric_level_split(std::size_t f, std::span<const double> gains, std::size_t lo,
                               std::size_t hi) {
  BestBoundary best;
  pick_boundary(gains, lo, hi, best);
  LevelSplit out = empty_split(f);
  if (best.found) {
    out.gain = best.gain;
    out.split_bin = best.k;
    out.missing_goes_left = best.missing_left;
  }
  return out;
}

// Fold-ordered runs: adds the fold score of every open node of two rows or more at the
// boundaries of `order` (flags as add_fold_boundary_gains takes them) into sc.gains, the node's
// bounds clamping its copies' values.
void add_level_fold_gains(const Level& lv, std::size_t f, std::size_t bins,
                          std::span<const std::size_t> order, std::size_t n_bounds,
                          const std::vector<uint8_t>* flags, bool categorical, Scratch& sc) {
  const ObliviousSettings& s = lv.s;
  const std::size_t features[1] = {f};
  shape_fold_histogram(sc.fold, 1, bins, s.folds.channels());
  const int8_t m = lv.bounded && !categorical ? monotone_of(s, f) : int8_t{0};
  for (const OpenNode& nd : lv.open) {
    if (nd.rows() < 2) continue;
    build_fold_histograms(lv.binned, s.folds, lv.buf.subspan(nd.start, nd.rows()), features,
                          sc.fold);
    ValueBounds bounds;
    if (lv.bounded) {
      bounds.lo = nd.lo;
      bounds.hi = nd.hi;
    }
    add_fold_boundary_gains(lv.binned, f, sc.fold, 0, order, n_bounds, flags, s.lambda, s.l1,
                            s.gamma, lv.mcw, s.gain_penalty, m, bounds, sc.gains);
  }
}

LevelSplit numeric_feature_split(const Level& lv, std::size_t f, std::size_t bins,
                                 std::span<const double> grad_at, Scratch& sc) {
  const CodeColumn col = code_column(lv.binned, f);
  if (lv.fold_scored) {
    const std::size_t n_bounds = bins - 1;
    sc.gains.assign(2 * n_bounds, 0.0);
    sc.bin_order.resize(bins);
    for (std::size_t b = 0; b < bins; ++b) sc.bin_order[b] = b;
    add_level_fold_gains(lv, f, bins, sc.bin_order, n_bounds, nullptr, false, sc);
    return numeric_level_split(f, sc.gains, 0, n_bounds);
  }
  const bool one = lv.s.extra_trees;
  const std::size_t n_bounds = bins - 1;
  const std::size_t lo = one ? oblivious_random_threshold(lv.s.seed, f, lv.level, bins) : 0;
  const std::size_t hi = one ? lo + 1 : n_bounds;
  const GainTerms terms = gain_terms(lv.binned, f, n_bounds, false);
  sc.gains.assign(2 * n_bounds, 0.0);
  sc.hist.resize(histogram_cells(bins));
  double bins_hess = 0.0;
  for (const OpenNode& nd : lv.open) {
    // Nodes of one row add nothing; under extra trees they still count in the hessian test.
    if (nd.rows() < (one ? 1u : 2u)) continue;
    std::fill(sc.hist.begin(), sc.hist.end(), Sums{});
    fill_node_histogram(lv, col, grad_at, nd, bins, sc.hist.data());
    const Sums* hist = sc.hist.data();
    const Sums& missing = hist[bins];
    if (one) {
      for (std::size_t b = 0; b < bins; ++b) bins_hess += hist[b].h;
    }
    if (nd.rows() < 2) continue;
    Sums left;
    for (std::size_t k = 0; k < hi; ++k) {
      left += hist[k];
      if (k < lo) continue;
      if (lv.bounded) {
        add_bounded_gains(lv, terms, false, monotone_of(lv.s, f), nd, left, missing,
                          &sc.gains[2 * k]);
      } else {
        add_boundary_gains(lv, terms, false, nd.stats, left, missing, &sc.gains[2 * k]);
      }
    }
  }
  if (one && !(bins_hess > 0.0)) return empty_split(f);
  return numeric_level_split(f, sc.gains, lo, hi);
}

LevelSplit categorical_feature_split(const Level& lv, std::size_t f, std::size_t bins,
                                     std::span<const double> grad_at, Scratch& sc) {
  const BinnedData& b = lv.binned;
  const CodeColumn col = code_column(b, f);
  // Per splittable node (two rows or more): its bins, its missing cell after them.
  std::vector<const Sums*> node_hist;
  sc.totals.assign(bins, Sums{});
  std::size_t n_slots = 0;
  for (const OpenNode& nd : lv.open) n_slots += nd.rows() >= 2 ? 1 : 0;
  const std::size_t cells = histogram_cells(bins);
  sc.hist.assign(n_slots * cells, Sums{});
  std::size_t slot = 0;
  for (const OpenNode& nd : lv.open) {
    if (nd.rows() < 2) {
      for (std::size_t i = nd.start; i < nd.end; ++i) {
        const uint16_t code = col[lv.buf[i]];
        if (code < bins) {
          sc.totals[code].g += grad_at[i];
          sc.totals[code].h += lv.hess_at[i];
        }
      }
      continue;
    }
    Sums* hist = sc.hist.data() + slot * cells;
    fill_node_histogram(lv, col, grad_at, nd, bins, hist);
    for (std::size_t c = 0; c < bins; ++c) {
      sc.totals[c].g += hist[c].g;
      sc.totals[c].h += hist[c].h;
    }
    node_hist.push_back(hist);
    ++slot;
  }
  // A category without hessian over the level takes no part: its rows go right.
  std::vector<CategoryStat> cats;
  double sum_g = 0.0, sum_h = 0.0;
  for (std::size_t c = 0; c < bins; ++c) {
    if (sc.totals[c].h > 0.0) {
      cats.push_back({c, sc.totals[c].g, sc.totals[c].h});
      sum_g += sc.totals[c].g;
      sum_h += sc.totals[c].h;
    }
  }
  if (cats.size() < 2) return empty_split(f);
  const double prior = sum_h > 1e-10 ? sum_g / sum_h : 0.0;
  const std::size_t limit = static_cast<std::size_t>(b.cat_prototype_bins);
  const auto orders = category_orderings(cats, prior, lv.s.lambda, limit, b.gain_unit);

  BestBoundary best;
  std::size_t best_order = 0;
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const std::vector<CategoryStat>& order = orders[o];
    if (order.size() < 2) continue;
    const std::vector<uint8_t> flags = select_candidate_boundaries(order, limit);
    const std::size_t n_bounds = order.size() - 1;
    uint64_t m = 0;
    for (std::size_t k = 0; k < n_bounds && k < flags.size(); ++k) m += flags[k] ? 1 : 0;
    const GainTerms terms = gain_terms(b, f, std::max<uint64_t>(m, 1), true);
    sc.gains.assign(2 * n_bounds, 0.0);
    if (lv.fold_scored) {
      sc.bin_order.resize(order.size());
      for (std::size_t k = 0; k < order.size(); ++k) sc.bin_order[k] = order[k].bin;
      add_level_fold_gains(lv, f, bins, sc.bin_order, n_bounds, &flags, true, sc);
      if (pick_boundary(sc.gains, 0, n_bounds, best)) best_order = o;
      continue;
    }
    std::size_t k_node = 0;
    for (const OpenNode& nd : lv.open) {
      if (nd.rows() < 2) continue;
      const Sums* hist = node_hist[k_node++];
      Sums left;
      for (std::size_t k = 0; k < n_bounds; ++k) {
        left += hist[order[k].bin];
        if (k < flags.size() && flags[k]) {
          if (lv.bounded) {
            add_bounded_gains(lv, terms, true, 0, nd, left, hist[bins], &sc.gains[2 * k]);
          } else {
            add_boundary_gains(lv, terms, true, nd.stats, left, hist[bins], &sc.gains[2 * k]);
          }
        }
      }
    }
    if (pick_boundary(sc.gains, 0, n_bounds, best)) best_order = o;
  }
  LevelSplit out = empty_split(f);
  if (!best.found) return out;
  const std::vector<CategoryStat>& order = orders[best_order];
  uint64_t widest = 0;
  for (std::size_t k = 0; k <= best.k; ++k) widest = std::max(widest, order[k].bin);
  out.cat_left_mask.assign(static_cast<std::size_t>(widest / 64 + 1), 0);
  for (std::size_t k = 0; k <= best.k; ++k) {
    out.cat_left_mask[order[k].bin / 64] |= uint64_t{1} << (order[k].bin % 64);
  }
  out.gain = best.gain;
  out.missing_goes_left = best.missing_left;
  out.is_cat = true;
  return out;
}

LevelSplit level_feature_split(const Level& lv, std::size_t slot, std::span<const double> grad_at,
                               Scratch& sc) {
  const std::size_t f = lv.features[slot];
  const std::size_t bins = feature_bin_count(lv.binned, f);
  if (bins < 2) {
    LevelSplit out = empty_split(f);
    out.gain = -std::numeric_limits<double>::infinity();
    return out;
  }
  return feature_is_categorical(lv.binned, f)
             ? categorical_feature_split(lv, f, bins, grad_at, sc)
             : numeric_feature_split(lv, f, bins, grad_at, sc);
}

// Only a strictly larger gain replaces the kept result: among equal gains the earlier feature
// wins, and only positive gains win at all. Blocks fold the same way and combine left to right
// under the same rule, so every division of the features gives the serial winner.
LevelSplit best_level_split(const Level& lv, std::span<const double> grad_at, bool parallel) {
  const auto fold = [&](std::size_t begin, std::size_t end, Scratch& sc) {
    LevelSplit best;
    for (std::size_t i = begin; i < end; ++i) {
      LevelSplit r = level_feature_split(lv, i, grad_at, sc);
      if (r.gain > best.gain) best = std::move(r);
    }
    return best;
  };
  const std::size_t n = lv.features.size();
  if (!parallel) {
    Scratch sc;
    return fold(0, n, sc);
  }
  const std::size_t chunk = (n + kMaxBlocks - 1) / kMaxBlocks;
  std::vector<LevelSplit> parts(chunk_count(n, chunk));
  for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end, std::size_t k) {
    Scratch sc;
    parts[k] = fold(begin, end, sc);
  });
  LevelSplit best = std::move(parts[0]);
  for (std::size_t k = 1; k < parts.size(); ++k) {
    if (parts[k].gain > best.gain) best = std::move(parts[k]);
  }
  return best;
}

// Level statistics of one node, written into the tree as a leaf (value 0 without rows).
void level_statistics(GrowingTree& tree, OpenNode& nd, std::span<const uint32_t> buf,
                      std::span<const double> grad, std::span<const double> hess,
                      const ObliviousSettings& s, bool bounded) {
  const std::span<const uint32_t> rows = buf.subspan(nd.start, nd.rows());
  const auto [G, H] = sum_grad_hess(grad, hess, rows);
  double Q = 0.0;
  for (const uint32_t r : rows) Q += grad[r] * grad[r];
  nd.stats = {G, H, Q, static_cast<double>(rows.size())};
  double v = rows.empty() ? 0.0 : newton_node_value(G, H, rows.size(), s.lambda, s.l1);
  if (bounded) v = clamp_into(v, nd.lo, nd.hi);
  write_node_stats(tree, nd.node, H, rows.size(), v);
}

// The bounds of a node's two children after a split on a feature constrained `m`: they meet at
// the midpoint of the two sides' clamped values (an empty side takes the node's own), the side
// that must stay below ending there.
void split_bounds(const OpenNode& nd, std::span<const uint32_t> buf, std::span<const double> grad,
                  std::span<const double> hess, const ObliviousSettings& s, int8_t m,
                  OpenNode& left, OpenNode& right, std::size_t mid) {
  const auto [GL, HL] = sum_grad_hess(grad, hess, buf.subspan(nd.start, mid - nd.start));
  const double G = nd.stats.g, H = nd.stats.h;
  const double own = clamped_value(soft_threshold(G, s.l1), H + s.lambda, nd.lo, nd.hi);
  const auto side = [&](double g, double h, bool empty) {
    return empty ? own : clamped_value(soft_threshold(g, s.l1), h + s.lambda, nd.lo, nd.hi);
  };
  const double vl = side(GL, HL, mid == nd.start);
  const double vr = side(G - GL, H - HL, mid == nd.end);
  const double meet = 0.5 * (vl + vr);
  if (std::isnan(meet)) return;
  if (m > 0) {
    left.hi = meet;
    right.lo = meet;
  } else {
    left.lo = meet;
    right.hi = meet;
  }
}

}  // namespace

double oblivious_node_gain(const BinnedData& binned, const ObliviousSettings& settings,
                           std::size_t feature, uint64_t n_boundaries, bool categorical,
                           const LevelNodeSums& node, const LevelNodeSums& left) {
  const Level lv{binned, settings, child_weight_floor(settings.min_child_weight), 0, {}, {}, {}, {}};
  const GainTerms terms = gain_terms(binned, feature, n_boundaries, categorical);
  return node_gain(lv, terms, categorical, Sums{node.G, node.H, node.Q, node.n},
                   Sums{left.G, left.H, left.Q, left.n});
}

std::size_t oblivious_random_threshold(uint64_t seed, std::size_t feature, std::size_t level,
                                       std::size_t bins) {
  const uint64_t h =
      (seed * 0x517CC1B727220A95ULL + uint64_t{feature} + uint64_t{level}) * 0x9E3779B97F4A7C15ULL;
  uint64_t t = h >> 33;
  const uint64_t n = bins > 1 ? bins - 1 : 1;
  if (t >= n) t %= n;
  return static_cast<std::size_t>(t);
}

void grow_tree_oblivious(DecisionTree& out, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const std::vector<bool>& feature_mask, const ObliviousSettings& s,
                         std::vector<int32_t>* row_leaf) {
  const std::size_t nf = binned.n_features;
  VARNOLT_CHECK(binned.bin_edges.size() >= nf && binned.is_categorical.size() >= nf,
                "grow_tree_oblivious: bin edges or categorical flags shorter than the features");
  VARNOLT_CHECK(has_all_code_columns(binned),
                "grow_tree_oblivious: codes shorter than rows x features");
  const std::size_t row_limit = std::min({grad.size(), hess.size(), binned.n_rows});
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < row_limit, "grow_tree_oblivious: row " + std::to_string(r) +
                                     " beyond the matrix or the gradient lists");
  }
  // Only features are listed here; column sampling per level does not apply to this grower.
  const std::vector<std::size_t> features = candidate_features(binned, feature_mask, 1.0).list;
  const double mcw = child_weight_floor(s.min_child_weight);
  const bool bounded = std::any_of(s.monotone.begin(), s.monotone.end(),
                                   [](int8_t m) { return m != 0; });
  const bool fold_scored =
      s.folds.active() && fold_score_stands_in({.extra_trees = s.extra_trees,
                                                .level_var_shrink = s.leaf_var_shrink,
                                                .level_signal_gate = binned.signal_gate});

  GrowingTree tree = new_growing_tree(
      static_cast<std::size_t>(std::min<uint64_t>(shl64(2, s.max_depth), 65536)));
  std::vector<uint32_t> buf(rows.begin(), rows.end());
  std::vector<uint32_t> queue(buf.size());  // the serial partition's scratch
  std::vector<OpenNode> open{{push_node(tree), 0, buf.size(), {}}};
  std::vector<OpenNode> next;
  std::vector<double> grad_at(buf.size()), hess_at(buf.size()), shuffled, gate_grad;
  const auto gather = [&] {
    for (std::size_t i = 0; i < buf.size(); ++i) {
      grad_at[i] = grad[buf[i]];
      hess_at[i] = hess[buf[i]];
    }
  };
  const uint64_t o = buf.size();  // the open nodes' ranges always cover the whole copy
  const bool parallel = features.size() >= kParallelFeatures &&
                        saturating_mul_u64(o, features.size()) >= kParallelCells;
  gather();
  for (std::size_t level = 0;; ++level) {
    for (OpenNode& nd : open) level_statistics(tree, nd, buf, grad, hess, s, bounded);
    if (level >= s.max_depth) break;

    const Level lv{binned, s, mcw, level, open, buf, hess_at, features, bounded, fold_scored};
    const LevelSplit best = best_level_split(lv, grad_at, parallel);
    if (!(best.gain > 0.0)) break;

    // Signal gate: the split must clearly beat what the same search finds once each node's
    // gradients are shuffled among its rows (same sums, no link to the features).
    if (o >= 16 && binned.signal_gate > 0.0) {
      shuffled = grad_at;
      Rng rng((uint64_t{level} * 0x9E3779B97F4A7C15ULL) ^ s.seed ^ 0xF1EA5EED0BADC0DEULL);
      for (const OpenNode& nd : open) {
        if (nd.rows() >= 2) shuffle(rng, std::span<double>(shuffled).subspan(nd.start, nd.rows()));
      }
      // The shuffled values go back to their rows' entries of a gradient copy, which the search
      // reads through the row ids: a row listed more than once (bootstrap draws) reads the value
      // drawn for its last position at every one of its positions.
      gate_grad.assign(grad.begin(), grad.end());
      for (std::size_t i = 0; i < buf.size(); ++i) gate_grad[buf[i]] = shuffled[i];
      for (std::size_t i = 0; i < buf.size(); ++i) shuffled[i] = gate_grad[buf[i]];
      const LevelSplit null = best_level_split(lv, shuffled, parallel);
      if (best.gain < std::max(null.gain, 0.0) * binned.signal_gate) break;
    }

    VARNOLT_CHECK(uint64_t{node_count_of(tree)} + 2 * uint64_t{open.size()} <=
                      uint64_t{std::numeric_limits<uint32_t>::max()} + 1,
                  "grow_tree_oblivious: the tree outgrows 32-bit node ids");
    SplitCandidate c = no_split_candidate(best.feature);
    c.split_bin = best.split_bin;
    c.missing_goes_left = best.missing_goes_left;
    c.is_cat = best.is_cat;
    c.cat_left_mask = best.cat_left_mask;
    const uint32_t no_oblique[2] = {kLeafFeature, kLeafFeature};
    const float no_weights[2] = {0.0f, 0.0f};
    next.clear();
    for (const OpenNode& nd : open) {
      // Empty nodes are split too (value 0, two empty children) so that every level is full.
      const std::size_t mid =
          nd.rows() == 0 ? nd.start
                         : partition_rows(c, binned, buf, nd.start, nd.end, true, queue);
      const auto [left, right] = set_node_split(
          tree, nd.node, static_cast<uint32_t>(best.feature), static_cast<uint16_t>(best.split_bin),
          tree.values[nd.node], best.missing_goes_left, false, no_oblique, no_weights, 0.0f,
          best.is_cat, best.cat_left_mask);
      next.push_back({left, nd.start, mid, {}, nd.lo, nd.hi});
      next.push_back({right, mid, nd.end, {}, nd.lo, nd.hi});
      const int8_t m = bounded ? monotone_of(s, best.feature) : int8_t{0};
      if (m != 0) {
        split_bounds(nd, buf, grad, hess, s, m, next[next.size() - 2], next.back(), mid);
      }
    }
    gather();
    std::swap(open, next);
  }
  record_leaf_rows(tree, buf, binned.n_rows, row_leaf);
  out = finish_tree(std::move(tree));
}

}  // namespace varnolt
