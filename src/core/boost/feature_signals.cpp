// feature_signals.cpp: feature signals, the dominance test and the partner choice.
#include "boost/feature_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/pool.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

// Gradient and hessian sums per code with the totals of the rows that entered them.
struct SignalHistogram {
  std::vector<double> g;
  std::vector<double> h;
  double g_total = 0.0;
  double h_total = 0.0;

  void add(uint16_t code, double gi, double hi) {
    // Grown on demand to the largest code seen, so the histogram is only as long as its codes
    // need.
    if (code >= g.size()) {
      g.resize(static_cast<std::size_t>(code) + 1, 0.0);
      h.resize(static_cast<std::size_t>(code) + 1, 0.0);
    }
    g[code] += gi;
    h[code] += hi;
    g_total += gi;
    h_total += hi;
  }

  // Gain of one group per code over one group for all: codes without hessian take no part.
  double gain(double l) const {
    // Sum over codes of g^2 / (h + l) minus the same for the totals: the Newton gain of one leaf
    // per code. With l = 1, codes with (g, h) = (2, 1) and (-2, 1) give 2 + 2 - 0 / 3 = 4.
    double sum = 0.0;
    for (std::size_t c = 0; c < g.size(); ++c) {
      // Codes whose hessian is not above 1e-12 add nothing here, though their rows remain in the
      // totals.
      if (h[c] > 1e-12) sum += g[c] * g[c] / (h[c] + l);
    }
    return sum - g_total * g_total / (h_total + l);
  }
};

// Which half of the rows row i belongs to for feature f: a fixed hash, so both halves are the
// same in every round and on every thread.
inline unsigned signal_half(uint64_t row, uint64_t feature) {
  // Mixes row and feature with two multipliers, folds the high half down and keeps the lowest bit,
  // giving 0 or 1 with no state.
  const uint64_t t = row * 0xD6E8FD9D50D51735ULL ^ feature * 0x9E3779B97F4A7C15ULL;
  return static_cast<unsigned>((t ^ (t >> 33)) & 1U);
}

inline bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// Gain of a square grid of cells beyond both of its margins' gains.
double interaction_gain(std::span<const double> cell_g, std::span<const double> cell_h,
                        std::size_t n, double g_total, double h_total, double l) {
  if (h_total <= 1e-12) return 0.0;
  double joint = 0.0;
  std::size_t cells = 0;
  for (std::size_t c = 0; c < n * n; ++c) {
    if (cell_h[c] > 1e-12) {
      joint += cell_g[c] * cell_g[c] / (cell_h[c] + l);
      ++cells;
    }
  }
  if (cells < 2) return 0.0;
  double mp = 0.0;
  double mq = 0.0;
  // Row a sums cells (a, b) over b and column a sums cells (b, a): the first and second feature's
  // margins on the coarse grid.
  for (std::size_t a = 0; a < n; ++a) {
    double row_g = 0.0;
    double row_h = 0.0;
    double col_g = 0.0;
    double col_h = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
      row_g += cell_g[a * n + b];
      row_h += cell_h[a * n + b];
      col_g += cell_g[b * n + a];
      col_h += cell_h[b * n + a];
    }
    if (row_h > 1e-12) mp += row_g * row_g / (row_h + l);
    if (col_h > 1e-12) mq += col_g * col_g / (col_h + l);
  }
  const double base = g_total * g_total / (h_total + l);
  // Joint gain over the parent's, minus what each margin alone gains beyond the parent (never less
  // than zero), so only the part that neither feature explains by itself counts.
  const double e = joint - base - std::max(mp - base, 0.0) - std::max(mq - base, 0.0);
  return finite_positive(e) ? e : 0.0;
}

}  // namespace

double feature_signal_score(double stability, const BinnedData& data, std::size_t feature,
                            std::span<const double> g, std::span<const double> h, double lambda) {
  const std::size_t n = static_cast<std::size_t>(data.n_rows);
  if (feature >= data.n_features || n == 0) return 0.0;
  const CodeColumn codes = code_column(data, feature);
  SignalHistogram all;
  SignalHistogram half[2];
  std::size_t bins = 0;  // largest accepted code + 1
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t c = codes[i];
    // Missing codes and codes above kSignalMaxCode are left out; hessians are floored at 1e-12 so
    // every kept row carries weight.
    if (c == kMissingCode || c > kSignalMaxCode) continue;
    const double hi = std::max(h[i], 1e-12);
    all.add(c, g[i], hi);
    half[signal_half(i, feature)].add(c, g[i], hi);
    bins = std::max(bins, static_cast<std::size_t>(c) + 1);
  }
  // Without hessian or with fewer than two codes there is nothing to split, so the signal is 0.
  if (all.h_total <= 1e-12 || bins < 2) return 0.0;
  const double l = std::max(lambda, 1e-12);
  const double full = all.gain(l);
  if (!finite_positive(full)) return 0.0;
  // The stability check needs at least 64 rows and hessian in both hash halves; otherwise the
  // plain gain is returned.
  if (stability > 0.0 && n >= 64 && half[0].h_total > 1e-12 && half[1].h_total > 1e-12) {
    const double s0 = half[0].gain(l);
    const double s1 = half[1].gain(l);
    // Twice the weaker half's gain is set against the full gain; a non-finite or non-positive half
    // counts as 0.
    const double m = 2.0 * std::min(finite_positive(s0) ? s0 : 0.0, finite_positive(s1) ? s1 : 0.0);
    const double a = std::min(stability, 0.5);
    if (m > 0.0) {
      // Example: stability 0.2, 20 codes (log 20 about 3.0), q = 0.5 give factor 1 - 0.5 x 3.0 x
      // 0.2 = 0.7 and a score of min(full, m) x 0.7; the factor never goes below 0.35.
      const double q = std::min(m / (full + 1e-12), 1.0);
      const double spread = std::max(std::log(static_cast<double>(bins)), 1.0);
      const double factor = std::clamp(1.0 - (1.0 - q) * spread * a, 0.35, 1.0);
      return std::min(full, m) * factor;
    }
    // When the weaker half gains nothing the full gain is cut by the stability share instead, by
    // half at a = 0.5.
    return (1.0 - a) * full;
  }
  return full;
}

void rank_scored_features(std::vector<ScoredFeature>& scored) {
  // A total order on finite scores; NaN falls back to the index, and the merge sort terminates
  // whatever the comparator does.
  stable_sort_by(scored, [](const ScoredFeature& a, const ScoredFeature& b) {
    // Higher score first, equal scores by ascending index.
    if (a.second > b.second) return true;
    if (a.second < b.second) return false;
    return a.first < b.first;
  });
}

std::optional<std::size_t> pick_dominant_feature(double threshold,
                                                 std::vector<ScoredFeature> scored, bool exclude,
                                                 std::size_t excluded) {
  // Non-finite and non-positive scores, and the excluded feature when exclude is set, cannot win,
  // so they leave before the total and the ranking.
  std::erase_if(scored, [&](const ScoredFeature& s) {
    return !finite_positive(s.second) || (exclude && s.first == excluded);
  });
  if (scored.empty()) return std::nullopt;
  rank_scored_features(scored);
  double total = 0.0;
  for (const ScoredFeature& s : scored) total += s.second;
  if (!std::isfinite(total) || total <= 1e-12) return std::nullopt;
  const double top = scored[0].second;
  // The 1e-12 keeps the lead ratio finite when only one feature remains, which then needs only to
  // beat the threshold.
  const double second = (scored.size() >= 2 ? scored[1].second : 0.0) + 1e-12;
  const double kept = static_cast<double>(scored.size());
  if (!(top > std::max(threshold, 0.0) + 1e-12)) return std::nullopt;
  // A feature with a large share needs only a small lead; among many weak ones it must stand out.
  const double share_bar = std::min(0.22, std::max(0.045, 2.0 / kept));
  // share_bar is 2 / kept held between 0.045 and 0.22: 4 features give 0.22, 20 give 0.1, 50 give
  // 0.045. At or above the bar the top must beat the runner-up by 3%, below it by 75%.
  const double lead_bar = top / total >= share_bar ? 1.03 : 1.75;
  if (top / second >= lead_bar) return scored[0].first;
  return std::nullopt;
}

std::vector<double> all_feature_signals(double stability, const BinnedData& data,
                                        std::size_t n_features, std::span<const double> g,
                                        std::span<const double> h, double lambda) {
  return parallel_map(n_features, [&](std::size_t f) {
    return feature_signal_score(stability, data, f, g, h, lambda);
  });
}

std::optional<std::size_t> main_effect_step(double threshold, double stability,
                                            const BinnedData& data, std::span<const double> g,
                                            std::span<const double> h, double lambda, bool exclude,
                                            std::size_t excluded) {
  const std::size_t n_features = static_cast<std::size_t>(data.n_features);
  const std::vector<double> signals =
      all_feature_signals(stability, data, n_features, g, h, lambda);
  std::vector<ScoredFeature> scored(n_features);
  for (std::size_t f = 0; f < n_features; ++f) scored[f] = {f, signals[f]};
  return pick_dominant_feature(threshold, std::move(scored), exclude, excluded);
}

std::optional<std::size_t> pair_bin_histogram(const VarnoltModel& model, const BinnedData& data,
                                              std::size_t feature, std::span<const double> g,
                                              std::span<const double> h, double lambda) {
  const std::size_t n_features = static_cast<std::size_t>(data.n_features);
  if (n_features < 2 || feature >= n_features) return std::nullopt;
  const double own = feature_signal_score(model.split_pessimism, data, feature, g, h, lambda);
  // A partner must beat the feature's own signal times cyclic_partner_min_pressure_ratio (a
  // negative ratio counts as 0), and later candidates must beat the best so far strictly, so ties
  // keep the lower index.
  double best = std::max(model.cyclic_partner_min_pressure_ratio, 0.0) * own;
  const std::size_t n =
      static_cast<std::size_t>(std::clamp<uint64_t>(model.cyclic_partner_bins, 2, 32));
  const double l = std::max(lambda, 1e-12);
  const std::size_t n_rows = static_cast<std::size_t>(data.n_rows);
  auto is_cat = [&](std::size_t f) {
    return f < data.is_categorical.size() && data.is_categorical[f];
  };
  auto bin_count = [&](std::size_t f) -> uint64_t {
    const uint64_t edges = f < data.bin_edges.size() ? data.bin_edges[f].size() : 0;
    return std::max<uint64_t>(edges, 1);
  };
  const uint64_t bp = bin_count(feature);
  std::vector<double> cell_g(n * n);
  std::vector<double> cell_h(n * n);
  std::optional<std::size_t> partner;
  for (std::size_t q = 0; q < n_features; ++q) {
    if (q == feature) continue;
    const uint64_t bq = bin_count(q);
    // Categorical features, features with fewer than two bins and data without rows give no
    // candidate.
    if (is_cat(feature) || is_cat(q) || bp < 2 || bq < 2 || n_rows == 0) continue;  // E = 0
    std::fill(cell_g.begin(), cell_g.end(), 0.0);
    std::fill(cell_h.begin(), cell_h.end(), 0.0);
    double g_total = 0.0;
    double h_total = 0.0;
    const CodeColumn codes_p = code_column(data, feature);
    const CodeColumn codes_q = code_column(data, q);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const uint16_t cp = codes_p[i];
      const uint16_t cq = codes_q[i];
      // Missing codes and codes at or past the bin count leave the row out of both the cells and
      // the totals.
      if (cp == kMissingCode || cq == kMissingCode || cp >= bp || cq >= bq) continue;
      // Codes are squeezed proportionally onto n cells per side (cyclic_partner_bins clamped to
      // 2..32); with 256 bins and n = 8, code 100 goes to cell 100 x 8 / 256 = 3.
      const std::size_t a = std::min<std::size_t>(cp * n / bp, n - 1);
      const std::size_t b = std::min<std::size_t>(cq * n / bq, n - 1);
      const double hi = std::max(h[i], 1e-12);
      cell_g[a * n + b] += g[i];
      cell_h[a * n + b] += hi;
      g_total += g[i];
      h_total += hi;
    }
    const double e = interaction_gain(cell_g, cell_h, n, g_total, h_total, l);
    if (e > best) {
      best = e;
      partner = q;
    }
  }
  return partner;
}

}  // namespace varnolt
