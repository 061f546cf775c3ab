// row_sampling.cpp: row samplers and per-tree row splits.
#include "boost/row_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/sort.hpp"

namespace varnolt {

namespace {

// Rows 0..n-1 in ascending order, e.g. n = 3 gives {0, 1, 2}; the check rejects any n whose
// largest index would not fit a 32-bit row id.
RowList identity_rows(uint64_t n) {
  VARNOLT_CHECK(n <= 0xFFFFFFFFull, "row sampling: more rows than 32-bit row ids");
  RowList rows(n);
  std::iota(rows.begin(), rows.end(), uint32_t{0});
  return rows;
}

// Rounds half away from zero before the saturating conversion, so 2.5 becomes 3, where sample_size
// would floor to 2.
uint64_t rounded_count(double x) { return saturating_cast<uint64_t>(std::round(x)); }

// Shuffled copy of `rows` cut into split rows (front) and estimation rows (the last n_est).
RowSplit shuffled_cut(Rng& rng, std::span<const uint32_t> rows, uint64_t n_est) {
  // Works on a copy so the caller's rows keep their order; with zero or one row the shuffle is
  // skipped and nothing is drawn.
  RowList copy(rows.begin(), rows.end());
  if (copy.size() > 1) shuffle(rng, copy);
  // Caps n_est at the row count so the cut below cannot underflow: with 5 rows and n_est 8, all 5
  // become estimation rows and split_rows is empty.
  if (n_est > copy.size()) n_est = copy.size();
  const std::size_t cut = copy.size() - static_cast<std::size_t>(n_est);
  RowSplit out;
  out.estimation_rows.assign(copy.begin() + static_cast<std::ptrdiff_t>(cut), copy.end());
  copy.resize(cut);
  out.split_rows = std::move(copy);
  return out;
}

}  // namespace

uint64_t sample_size(uint64_t count, double rate) {
  // For example count 10 and rate 0.35 give floor(3.5) = 3; a rate above 1 can give more than
  // count, so callers cap it where it matters.
  return saturating_cast<uint64_t>(std::floor(static_cast<double>(count) * rate));
}

std::vector<uint64_t> in_sample_bitset(std::span<const uint32_t> rows, uint64_t n_rows) {
  // One bit per training row, rounded up to whole words, so n_rows 65 needs 2 words; a row listed
  // twice sets the same bit.
  std::vector<uint64_t> bits((n_rows + 63) / 64, 0);
  for (uint32_t r : rows) {
    VARNOLT_CHECK(r < n_rows, "in_sample_bitset: row beyond the training rows");
    bits[r / 64] |= uint64_t{1} << (r % 64);
  }
  return bits;
}

RowList sample_rows(double rate, bool bootstrap, Rng& rng, uint64_t n) {
  const uint64_t m = sample_size(n, rate);
  // A full sample without replacement is every row in order and takes no draw, so the Rng stream
  // is left where it was.
  if (m >= n && !bootstrap) return identity_rows(n);
  if (bootstrap) {
    VARNOLT_CHECK(n <= 0xFFFFFFFFull, "sample_rows: more rows than 32-bit row ids");
    // Bootstrap draws min(m, n) rows with replacement, so a rate above 1 still yields at most n
    // rows; duplicates are kept.
    const uint64_t d = m < n ? m : n;
    RowList rows(d);
    for (auto& r : rows) r = static_cast<uint32_t>(rng.gen_range(0, n));
    return rows;
  }
  RowList rows = identity_rows(n);
  // Only the first m positions are settled, so the kept prefix is a uniform m-row subset in draw
  // order; m = 0 gives an empty list.
  partial_shuffle(rng, std::span<uint32_t>(rows), m);  // for i < m: swap(i, uniform in [i, n))
  rows.resize(m);
  return rows;
}

uint64_t least_round_rows(const VarnoltModel& model, uint64_t n_rows) {
  if (n_rows == 0) return 0;
  const double rate = model.subsample_rate;
  // The min caps rates above 1 at n_rows, matching the list length sample_rows returns in both its
  // bootstrap and its plain branch.
  const uint64_t m = std::min(sample_size(n_rows, rate), n_rows);
  if (model.antithetic_subtrees && !model.use_bootstrap && rate > 0.0 && rate < 1.0) {
    // Mirrors the window-length clamp of the antithetic branch in sample_round_rows, e.g. n_rows
    // 10 at rate 0.05 gives 1 rather than 0.
    return std::clamp<uint64_t>(m, 1, n_rows > 1 ? n_rows - 1 : 1);
  }
  return m;
}

std::vector<RowList> sample_round_rows(const VarnoltModel& model, Rng& rng, uint64_t n_rows,
                                       uint64_t k) {
  const double rate = model.subsample_rate;
  if (k < 2) return {sample_rows(rate, model.use_bootstrap, rng, n_rows)};
  if (model.antithetic_subtrees && !model.use_bootstrap && rate > 0.0 && rate < 1.0) {
    // Windows spread evenly around one permutation, so that the round's trees overlap as little
    // as the window length allows.
    std::vector<RowList> lists(k);
    if (n_rows == 0) return lists;
    // The window length is kept in [1, n_rows - 1], so no window is empty and, with two or more
    // rows, each leaves at least one row out.
    const uint64_t upper = n_rows > 1 ? n_rows - 1 : 1;
    uint64_t m = sample_size(n_rows, rate);
    if (m < 1) m = 1;
    if (m > upper) m = upper;
    RowList perm = identity_rows(n_rows);
    if (n_rows > 1) shuffle(rng, perm);
    for (uint64_t i = 0; i < k; ++i) {
      // start = floor(i * n_rows / k), computed in 128 bits so i * n_rows cannot overflow; n_rows
      // 10 and k 3 give starts 0, 3 and 6.
      const uint64_t start = static_cast<uint64_t>(static_cast<unsigned __int128>(i) * n_rows / k);
      RowList& rows = lists[i];
      rows.resize(m);
      // Windows wrap around the one permutation: with n_rows 10, m 7 and start 6 the rows are
      // perm[6..9] then perm[0..2].
      for (uint64_t j = 0; j < m; ++j) rows[j] = perm[(start + j) % n_rows];
    }
    return lists;
  }
  std::vector<RowList> lists;
  lists.reserve(k);
  for (uint64_t i = 0; i < k; ++i) {
    lists.push_back(sample_rows(rate, model.use_bootstrap, rng, n_rows));
  }
  return lists;
}

RowList sample_multiclass_rows(bool bootstrap, Rng& rng, std::span<const uint32_t> rows,
                               double rate) {
  const uint64_t c = rows.size();
  if (c == 0) return {};
  uint64_t m = sample_size(c, rate);
  // Clamping m to [1, c] means a non-empty list always yields at least one row, even when the rate
  // floors to 0 or exceeds 1.
  if (m < 1) m = 1;
  if (m > c) m = c;
  if (m == c && !bootstrap) return RowList(rows.begin(), rows.end());
  if (bootstrap) {
    RowList out(m);
    // Draws positions in the list with replacement and stores the row ids found there.
    for (auto& r : out) r = rows[rng.gen_range(0, c)];
    return out;
  }
  RowList out(rows.begin(), rows.end());
  partial_shuffle(rng, std::span<uint32_t>(out), m);
  out.resize(m);
  return out;
}

GossDraw goss_sample(const VarnoltModel& model, Rng& rng, std::span<double> grad,
                     std::span<double> hess, uint64_t n_rows, uint64_t round, uint64_t n_rounds) {
  // The identity list is ascending, which lets goss_sample_rows over an explicit ascending list of
  // all rows repeat this draw.
  return goss_sample_rows(model, rng, grad, hess, identity_rows(n_rows), round, n_rounds);
}

GossDraw goss_sample_rows(const VarnoltModel& model, Rng& rng, std::span<double> grad,
                          std::span<double> hess, RowList order, uint64_t round, uint64_t n_rounds,
                          std::span<const double> rank_grad, std::span<const double> rank_hess) {
  const std::size_t n = order.size();
  // Either rank span being non-empty switches ranking to the rank spans; the spans scaled below
  // are still grad and hess.
  const bool own_rank = !rank_grad.empty() || !rank_hess.empty();
  const std::span<const double> g = own_rank ? rank_grad : grad;
  const std::span<const double> h = own_rank ? rank_hess : hess;
  // Scores are indexed by row id, so the vector is as long as the shortest input and every listed
  // row must fall inside it.
  std::vector<double> score(std::min({grad.size(), hess.size(), g.size(), h.size()}));
  const bool classic = model.goss_mode == "classic";
  const double ridge = nan_max(model.lambda_reg, 1e-6);
  for (const uint32_t i : order) {
    VARNOLT_CHECK(i < score.size(), "goss_sample: grad or hess shorter than the training rows");
    // Classic mode ranks by |g|, otherwise by g * g / (h + ridge): g 2, h 1 and lambda_reg 0 give
    // about 4.
    score[i] = classic ? std::fabs(g[i]) : g[i] * g[i] / (h[i] + ridge);
  }
  double top = model.goss_top_rate;
  // Adds goss_anneal in full at round 0 and nothing at round n_rounds - 1: top 0.2, anneal 0.1,
  // round 5 of 11 gives 0.25. With fewer than two rounds the division would be by zero, so
  // annealing is skipped.
  if (n_rounds >= 2 && model.goss_anneal > 0.0) {
    top += model.goss_anneal *
           (1.0 - static_cast<double>(round) / static_cast<double>(n_rounds - 1));
  }
  top = clamp_nan_pass(top, 0.01, 0.99);
  const double other = clamp_nan_pass(model.goss_other_rate, 0.0, 0.99);
  // At least one top row is kept; the rest count may be 0, and then no further rows are drawn and
  // other_weight stays 1.
  uint64_t n_top = sample_size(n, top);
  if (n_top < 1) n_top = 1;
  const uint64_t n_other = sample_size(n, other);

  // Largest score first; a NaN score sorts after every number (a row whose gradient is NaN carries
  // no usable signal), and equal scores keep ascending row order. A total order, so the draw does
  // not depend on the sort algorithm.
  stable_sort_by(order, [&](uint32_t a, uint32_t b) {
    if (std::isnan(score[a])) return false;
    if (std::isnan(score[b])) return true;
    return score[a] > score[b];
  });

  GossDraw draw;
  // An empty list still has n_top 1, so the count is capped at n before slicing.
  draw.n_top = static_cast<std::size_t>(n_top < n ? n_top : n);
  draw.rows.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(draw.n_top));
  if (n_other > 0 && n_top < n) {
    std::span<uint32_t> rest(order.data() + n_top, n - n_top);
    const uint64_t rest_len = rest.size();
    const uint64_t d = n_other < rest_len ? n_other : rest_len;
    for (uint64_t i = 0; i < d; ++i) {
      // Partial Fisher-Yates over the rows after the top: after d steps rest[0, d) is a uniform
      // draw without replacement, in draw order.
      const uint64_t j = i + rng.gen_range(0, rest_len - i);
      std::swap(rest[i], rest[j]);
    }
    // The drawn rows stand for the whole remainder: top 0.2 and other 0.1 give (1 - 0.2) / 0.1 =
    // 8, using the annealed top.
    draw.other_weight = other > 0.0 ? (1.0 - top) / other : 1.0;
    draw.rows.insert(draw.rows.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(d));
    const double w = draw.other_weight;
    // Only the drawn rest rows are scaled; top rows keep their grad and hess, and a weight of
    // exactly 1 skips the loop.
    if (w > 0.0 && w != 1.0) {
      for (std::size_t i = draw.n_top; i < draw.rows.size(); ++i) {
        grad[draw.rows[i]] *= w;
        hess[draw.rows[i]] *= w;
      }
    }
  }
  return draw;
}

// Equal keys give equal outputs, so the calibration split below repeats without touching the Rng.
uint64_t splitmix64_mix(uint64_t key) {
  uint64_t z = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

RowSplit expert_calibration_split(const VarnoltModel& model, std::span<const uint32_t> rows,
                                  uint64_t round, uint64_t tree) {
  RowSplit out;
  // The salt changes with round, tree and seed; the products and sums wrap modulo 2^64.
  const uint64_t salt =
      round * 0x9E3779B97F4A7C15ull + tree * 0xBF58476D1CE4E5B9ull + model.seed;
  // A row whose mixed value has its two low bits zero goes to calibration, about one row in four;
  // input order is kept on both sides.
  for (uint32_t q : rows) {
    const uint64_t z = splitmix64_mix(q + salt);
    ((z & 3) == 0 ? out.calibration_rows : out.split_rows).push_back(q);
  }
  // If either side is too small the split is dropped: all rows, in their given order, become split
  // rows and calibration is empty.
  if (out.split_rows.size() < model.expert_min_leaf ||
      out.calibration_rows.size() < model.expert_min_cal) {
    out.split_rows.assign(rows.begin(), rows.end());
    out.calibration_rows.clear();
  }
  return out;
}

double automatic_audit_fraction(const BinnedData& binned, uint64_t n_tree_rows) {
  uint64_t n_cat = 0;
  double level_sum = 0.0, max_card = 0.0;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
    // Only categorical features with at least one bin edge count; c is the edge count, capped at
    // 1024 in level_sum, and max_card keeps the largest c + 1.
    if (!categorical || f >= binned.bin_edges.size() || binned.bin_edges[f].empty()) continue;
    const double c = static_cast<double>(binned.bin_edges[f].size());
    ++n_cat;
    level_sum += std::min(c, 1024.0);
    max_card = std::max(max_card, c + 1.0);
  }
  // No audit without a categorical column, with fewer than 64 levels in all, or with a single
  // categorical among at most 7 features.
  if (n_cat == 0 || level_sum < 64.0 || !(binned.n_features > 7 || n_cat >= 2)) return 0.0;
  const double n = static_cast<double>(n_tree_rows);
  const double n_numeric = static_cast<double>(binned.n_features - n_cat);
  // The floor keeps b / a finite when n_tree_rows is 0.
  const double a = nan_max(std::log1p(n), 1e-12);
  const double b = std::log1p(level_sum);
  // Worked case: 1000 rows, 10 features, 2 categorical with 63 edges each give 0.18 + 0.52 x 0.70
  // + 0.28 x 0.25 + 0.12, about 0.74, so 0.3 is returned.
  double s = (n_numeric >= 4 ? 0.18 : 0.0) +
             0.52 * nan_min(nan_max(b / a, 0.0), 1.2) +
             0.28 * nan_min(std::sqrt(max_card / n), 1.0) + (n_cat >= 2 ? 0.12 : 0.0);
  s = clamp_nan_pass(s, 0.0, 1.0);
  if (s >= 0.68) return 0.3;
  if (s >= 0.56) return 0.22;
  return 0.0;
}

AuditPlan split_audit_plan(const VarnoltModel& model, const BinnedData& binned,
                           std::string_view policy, bool extra_trees, uint64_t n_tree_rows) {
  if (model.honest) return {0.0, model.complement_debias_mode};
  // An explicit fraction is used only with a non-zero mode; a fraction with mode 0 falls through
  // to the automatic rule.
  if (model.split_audit_fraction > 0.0 && model.complement_debias_mode != 0) {
    return {model.split_audit_fraction, model.complement_debias_mode};
  }
  // The automatic rule applies only to depthwise trees without extra trees and with at least 256
  // rows; mode 2 goes with a positive fraction, mode 0 with none.
  if (policy == "depthwise" && !extra_trees && n_tree_rows >= 256) {
    const double fraction = automatic_audit_fraction(binned, n_tree_rows);
    return {fraction, static_cast<uint8_t>(fraction > 0.0 ? 2 : 0)};
  }
  return {};
}

bool audit_rows_drawn(const VarnoltModel& model, const AuditPlan& plan, std::string_view policy,
                      bool extra_trees, uint64_t n_tree_rows) {
  return !model.honest && policy == "depthwise" && plan.fraction > 0.0 && plan.mode != 0 &&
         !extra_trees && n_tree_rows > 31;
}

uint64_t audit_row_count(uint64_t n, double fraction) {
  // n 100 at fraction 0.3 gives 30; n 20 at 0.1 gives 2, raised to 8; n 10 gives 8, cut to 2.
  // Below 8 rows the count stays 8 and shuffled_cut makes every row an audit row.
  uint64_t n_audit = rounded_count(static_cast<double>(n) * clamp_nan_pass(fraction, 0.1, 0.5));
  if (n_audit < 8) n_audit = 8;
  if (n >= 8 && n_audit > n - 8) n_audit = n - 8;
  return n_audit;
}

RowSplit draw_audit_rows(Rng& rng, std::span<const uint32_t> rows, double fraction) {
  return shuffled_cut(rng, rows, audit_row_count(rows.size(), fraction));
}

RowSplit honest_split(const VarnoltModel& model, Rng& rng, std::span<const uint32_t> rows,
                      uint64_t n_rows, std::vector<uint64_t>& in_sample) {
  // Cleared first so the shuffled-cut path leaves it empty.
  in_sample.clear();
  // Out-of-sample branch: the given sample stays the split rows and every training row whose bit
  // is clear becomes an estimation row, ascending.
  if (model.honest_fraction <= 0.0 && model.subsample_rate < 1.0) {
    in_sample = in_sample_bitset(rows, n_rows);
    RowSplit out;
    out.split_rows.assign(rows.begin(), rows.end());
    for (uint64_t r = 0; r < n_rows; ++r) {
      const bool sampled = (in_sample[r / 64] >> (r % 64)) & 1;
      if (!sampled) out.estimation_rows.push_back(static_cast<uint32_t>(r));
    }
    return out;
  }
  const double n = static_cast<double>(rows.size());
  // 100 rows with honest_fraction 0.25 give 25 estimation rows; a fraction of 0 reaching here
  // (subsample_rate at least 1) is raised to 0.1, giving 10.
  const uint64_t n_est = rounded_count(n * clamp_nan_pass(model.honest_fraction, 0.1, 0.9));
  return shuffled_cut(rng, rows, n_est);
}

void bayesian_bootstrap(Rng& rng, double temperature, std::span<const uint32_t> split_rows,
                        std::span<double> grad, std::span<double> hess) {
  for (uint32_t r : split_rows) {
    VARNOLT_CHECK(r < grad.size() && r < hess.size(), "bayesian_bootstrap: row beyond grad/hess");
    const uint64_t x = rng.next_u64();  // first word low, second high
    // The top 53 bits times 2^-53 give u in [0, 1), which can be exactly 0, hence the floor below.
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
    // -ln(u) is an exponential draw with mean 1, scaled by temperature and floored at 0.001: u 0.5
    // at temperature 1 gives about 0.693. A row listed twice is scaled twice.
    const double w = nan_max(-temperature * std::log(nan_max(u, kBootstrapSmallestUniform)), 0.001);
    grad[r] *= w;
    hess[r] *= w;
  }
}

}  // namespace varnolt
