// ordered_ctr.cpp: ordered target statistics: out-of-block columns, selection and applying.
#include "encode/ordered_ctr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/sort.hpp"

namespace varnolt {

// Builds ordered target statistics for categorical columns and applies them again from the stored
// maps; ctr_code turns a value into an int64 code, with NaN becoming INT64_MIN and other values
// saturating. Fitting groups training rows by code and fills each training row from the rows
// outside its shuffled block. It also stores full-data smoothed means and log counts per key for
// applying. Singles are ranked first; pairs, and for "binary" triples, are then built only from
// the kept singles and ranked the same way. fit_ordered_ctr resets and refills the model's lists,
// which apply_ordered_ctr and ordered_ctr_column_count read back in one fixed column order:
// singles, then pairs, then triples.
int64_t ctr_code(double v) {
  if (std::isnan(v)) return std::numeric_limits<int64_t>::min();
  return saturating_cast<int64_t>(v);
}

// Mixes two codes into one key. The multipliers differ per argument, so (u, v) and (v, u) give
// different keys. A triple is mixed as ctr_pair_key(ctr_pair_key(a, b), c), and fit and apply must
// build keys in exactly this order for stored maps to match.
int64_t ctr_pair_key(int64_t u, int64_t v) {
  uint64_t t = (static_cast<uint64_t>(u) * 0x9E3779B185EBCA87ull) ^
               (static_cast<uint64_t>(v) * 0xC2B2AE3D27D4EB4Full);
  t ^= t >> 33;
  t *= 0xFF51AFD7ED558CCDull;
  return static_cast<int64_t>(t ^ (t >> 33));
}

// Numbers distinct keys by first appearance and reads only the first min(keys, target) rows.
// Example: keys [7, 3, 7] with target [1, 0, 1] give keys [7, 3], n [2, 1], sum [2, 0] and of_row
// [0, 1, 0].
KeyCountSum key_count_sum_map(std::span<const int64_t> keys, std::span<const double> target) {
  const std::size_t n = std::min(keys.size(), target.size());
  KeyCountSum g;
  g.of_row.resize(n);
  std::unordered_map<int64_t, uint32_t> index;
  for (std::size_t r = 0; r < n; ++r) {
    auto [it, fresh] = index.try_emplace(keys[r], static_cast<uint32_t>(g.keys.size()));
    if (fresh) {
      g.keys.push_back(keys[r]);
      g.n.push_back(0.0);
      g.sum.push_back(0.0);
    }
    g.of_row[r] = it->second;
    g.n[it->second] += 1.0;
    g.sum[it->second] += target[r];
  }
  return g;
}

// Training values are out-of-block: each row's group is counted without the rows of its own block.
// Example: a group with n 10 and sum 4 that has 2 rows summing to 1 in the block gets (3 +
// prior*smooth) / (smooth + 8). The columns are averaged over the permutations, while the returned
// maps use all rows.
CtrColumns ordered_ctr_column(std::span<const int64_t> keys, std::span<const double> target,
                              std::size_t n_rows, double prior, double smooth,
                              uint64_t permutations, Rng& rng) {
  VARNOLT_CHECK(keys.size() >= n_rows && target.size() >= n_rows,
                "ordered_ctr_column: keys or target shorter than the rows");
  const KeyCountSum full = key_count_sum_map(keys.first(n_rows), target.first(n_rows));
  // Between 2 and 5 blocks. With 12 rows the bounds are 0, 2, 4, 7, 9, 12. With one row the first
  // block is empty, so the row sees n_out 0 and gets the prior.
  const std::size_t n_blocks = std::min<std::size_t>(std::max<std::size_t>(n_rows, 2), 5);
  CtrColumns out;
  out.ctr_column.assign(n_rows, 0.0);
  out.count_column.assign(n_rows, 0.0);
  // A block's statistics live in per-group slots: every training row's key is a group of `full`.
  std::vector<double> block_n(full.size(), 0.0);
  std::vector<double> block_sum(full.size(), 0.0);
  std::vector<uint32_t> perm(n_rows);
  for (uint64_t p = 0; p < permutations; ++p) {
    std::iota(perm.begin(), perm.end(), 0u);
    if (n_rows > 1) shuffle(rng, perm);
    for (std::size_t e = 0; e < n_blocks; ++e) {
      const std::size_t lo = n_rows * e / n_blocks;
      const std::size_t hi = n_rows * (e + 1) / n_blocks;
      for (std::size_t i = lo; i < hi; ++i) {
        const uint32_t g = full.of_row[perm[i]];
        block_n[g] += 1.0;
        block_sum[g] += target[perm[i]];
      }
      for (std::size_t i = lo; i < hi; ++i) {
        const uint32_t r = perm[i];
        const uint32_t g = full.of_row[r];
        const double n_out = std::max(full.n[g] - block_n[g], 0.0);
        const double s_out = full.sum[g] - block_sum[g];
        out.ctr_column[r] += (s_out + prior * smooth) / (smooth + n_out);
        out.count_column[r] += std::log(1.0 + n_out);
      }
      // Only the slots this block touched are zeroed, so resetting costs the block's size rather
      // than the number of groups.
      for (std::size_t i = lo; i < hi; ++i) {
        const uint32_t g = full.of_row[perm[i]];
        block_n[g] = 0.0;
        block_sum[g] = 0.0;
      }
    }
  }
  if (permutations > 1) {
    const double p = static_cast<double>(permutations);
    for (double& v : out.ctr_column) v /= p;
    for (double& v : out.count_column) v /= p;
  }
  out.ctr_map.reserve(full.size());
  out.count_map.reserve(full.size());
  for (std::size_t g = 0; g < full.size(); ++g) {
    // Unlike the training columns, the stored maps count every row, rows of the same block
    // included.
    out.ctr_map[full.keys[g]] = (full.sum[g] + prior * smooth) / (full.n[g] + smooth);
    out.count_map[full.keys[g]] = std::log(1.0 + full.n[g]);
  }
  return out;
}

namespace {

// Bounds a probability to [1e-6, 0.999999] so the logs below stay finite.
double clamp_prob(double z) { return clamp_nan_pass(z, 1e-6, 0.999999); }

struct CtrSettings {
  std::size_t top = 16;  // T
  double smooth = 30.0;  // s
  uint64_t permutations = 1;
  double min_count = 2.0;  // m
  double admission = 5.0;  // A
  bool binary = false;
};

// Floors the stored options: smooth is at least 1e-12 (NaN becomes 1e-12), permutations at least
// 1, and min_count at least 1. Admission is max(min_count, 5), so min_count 2 gives 5 and
// min_count 8 gives 8.
CtrSettings read_settings(const VarnoltModel& model) {
  CtrSettings s;
  s.top = static_cast<std::size_t>(
      std::min<uint64_t>(model.ordered_ctr_top_features, std::numeric_limits<uint32_t>::max()));
  const double smooth = model.ordered_ctr_smooth;
  s.smooth = std::isnan(smooth) ? 1e-12 : std::max(smooth, 1e-12);
  s.permutations = std::max<uint64_t>(model.ordered_ctr_permutations, 1);
  s.min_count = static_cast<double>(std::max<uint64_t>(model.ordered_ctr_min_count, 1));
  s.admission = static_cast<double>(std::max<uint64_t>(model.ordered_ctr_min_count, 5));
  s.binary = model.task == "binary";
  return s;
}

// The term of one key group whose smoothed mean is ctr against the reference mean q.
double group_term(bool binary, double n, double sum, double ctr, double q) {
  // For targets that are not "binary", the term is the squared shift of the smoothed mean,
  // weighted by the group size.
  if (!binary) return n * (ctr - q) * (ctr - q);
  const double c = clamp_prob(ctr);
  // For "binary", the term is the log-likelihood gain of ctr over q for the group's sum positives
  // and n − sum negatives.
  const double b = clamp_prob(q);
  return sum * std::log(c) + (n - sum) * std::log(1.0 - c) - sum * std::log(b) -
         (n - sum) * std::log(1.0 - b);
}

struct Scored {
  double score = 0.0;
  std::size_t item = 0;  // candidate index in enumeration order
};

// Greater scores first; equal scores keep their enumeration order (scores here are finite).
std::vector<std::size_t> rank_kept(std::vector<Scored> scored, std::size_t top) {
  stable_sort_by(scored, [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < scored.size() && i < top; ++i) kept.push_back(scored[i].item);
  return kept;
}

std::vector<int64_t> column_codes(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                                  std::size_t c) {
  std::vector<int64_t> codes(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) codes[r] = ctr_code(x[r * n_cols + c]);
  return codes;
}

bool is_categorical(const VarnoltModel& model, std::size_t c) {
  return c < model.cat_features.size() && model.cat_features[c];
}

struct Single {
  std::size_t column = 0;
  std::vector<int64_t> codes;
  std::vector<double> full_ctr;  // the stored map's value at each training row
  std::vector<double> training_ctr;
};

// Score of a pair or triple key vector against the mean of its singles' full-data means.
double tuple_score(const CtrSettings& st, std::span<const int64_t> keys, std::span<const double> y,
                   std::span<const double> base, std::size_t n_rows, double prior) {
  const KeyCountSum g = key_count_sum_map(keys, y);
  if (g.size() < 2) return -1.0;
  if (static_cast<double>(n_rows) / static_cast<double>(g.size()) < st.admission) return -1.0;
  std::vector<double> base_sum(g.size(), 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) base_sum[g.of_row[r]] += base[r];
  double score = 0.0;
  double rows = 0.0;
  for (std::size_t gi = 0; gi < g.size(); ++gi) {
    if (g.n[gi] < st.min_count) continue;
    const double ctr = (g.sum[gi] + st.smooth * prior) / (st.smooth + g.n[gi]);
    score += group_term(st.binary, g.n[gi], g.sum[gi], ctr, base_sum[gi] / g.n[gi]);
    rows += g.n[gi];
  }
  return (std::isfinite(score) && rows >= 2.0 * st.min_count) ? score : 0.0;
}

// Moves the two columns out of r, so r's ctr_column and count_column must be read before this
// call.
void push_columns(std::vector<std::vector<double>>& out, CtrColumns& r) {
  out.push_back(std::move(r.ctr_column));
  out.push_back(std::move(r.count_column));
}

// Uses the mean target as the single prior and stores it in ordered_ctr_prior. Every kept single,
// pair and triple is recorded in the model in the same order its columns are appended to out.
std::vector<std::vector<double>> fit_single_target(VarnoltModel& model, const CtrSettings& st,
                                                   std::span<const double> x,
                                                   std::span<const double> y, std::size_t n_rows,
                                                   std::size_t n_cols) {
  double total = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) total += y[r];
  // n_rows is nonzero here because fit_ordered_ctr returns early on zero rows.
  const double p = total / static_cast<double>(n_rows);
  model.ordered_ctr_prior = p;

  std::vector<std::vector<int64_t>> codes_of;
  std::vector<std::size_t> column_of;
  std::vector<Scored> scored;
  for (std::size_t c = 0; c < n_cols; ++c) {
    if (!is_categorical(model, c)) continue;
    std::vector<int64_t> codes = column_codes(x, n_rows, n_cols, c);
    const KeyCountSum g = key_count_sum_map(codes, y);
    if (g.size() < 2) continue;
    double score = 0.0;
    double rows = 0.0;
    for (std::size_t gi = 0; gi < g.size(); ++gi) {
      if (g.n[gi] < st.min_count) continue;
      const double ctr = (g.sum[gi] + st.smooth * p) / (st.smooth + g.n[gi]);
      score += group_term(st.binary, g.n[gi], g.sum[gi], ctr, p);
      rows += g.n[gi];
    }
    // A column is a candidate only with a positive finite score over at least 2*min_count counted
    // rows.
    if (rows >= 2.0 * st.min_count && std::isfinite(score) && score > 0.0) {
      scored.push_back({score, codes_of.size()});
      codes_of.push_back(std::move(codes));
      column_of.push_back(c);
    }
  }
  const std::vector<std::size_t> kept_items = rank_kept(std::move(scored), st.top);
  if (kept_items.empty()) return {};

  // One generator serves every single, pair and triple in turn, so changing which entries are kept
  // changes the shuffles of all later ones.
  Rng rng(model.seed ^ 0xC7A5CE57ull);
  std::vector<std::vector<double>> out;
  std::vector<Single> kept;
  for (const std::size_t item : kept_items) {
    Single s;
    s.column = column_of[item];
    s.codes = std::move(codes_of[item]);
    CtrColumns r = ordered_ctr_column(s.codes, y, n_rows, p, st.smooth, st.permutations, rng);
    s.full_ctr.resize(n_rows);
    // at cannot miss, because the map was built from these same codes.
    for (std::size_t i = 0; i < n_rows; ++i) s.full_ctr[i] = r.ctr_map.at(s.codes[i]);
    s.training_ctr = r.ctr_column;
    model.ordered_ctr_features.push_back(s.column);
    model.ordered_ctr_priors.push_back(p);
    model.ordered_ctr_maps.push_back(std::move(r.ctr_map));
    model.ordered_ctr_count_maps.push_back(std::move(r.count_map));
    push_columns(out, r);
    kept.push_back(std::move(s));
  }
  codes_of.clear();

  // Pairs and triples: keys mix the codes in rank order; the residual is taken against the
  // singles' training columns.
  const auto build_tuples = [&](std::vector<std::vector<std::size_t>> combos) {
    std::vector<std::vector<int64_t>> keys_of(combos.size());
    std::vector<Scored> tuple_scores;
    std::vector<double> base(n_rows);
    for (std::size_t t = 0; t < combos.size(); ++t) {
      const std::vector<std::size_t>& m = combos[t];
      std::vector<int64_t> keys(n_rows);
      for (std::size_t r = 0; r < n_rows; ++r) {
        int64_t key = ctr_pair_key(kept[m[0]].codes[r], kept[m[1]].codes[r]);
        double b = kept[m[0]].full_ctr[r] + kept[m[1]].full_ctr[r];
        if (m.size() == 3) {
          key = ctr_pair_key(key, kept[m[2]].codes[r]);
          b += kept[m[2]].full_ctr[r];
        }
        keys[r] = key;
        base[r] = b / static_cast<double>(m.size());
      }
      const double score = tuple_score(st, keys, y, base, n_rows, p);
      // Only positive scores keep their key vector; rank_kept can then only return these indices.
      if (score > 0.0) {
        tuple_scores.push_back({score, t});
        keys_of[t] = std::move(keys);
      }
    }
    for (const std::size_t t : rank_kept(std::move(tuple_scores), st.top)) {
      const std::vector<std::size_t>& m = combos[t];
      CtrColumns r = ordered_ctr_column(keys_of[t], y, n_rows, p, st.smooth, st.permutations, rng);
      std::vector<double> residual(n_rows);
      for (std::size_t i = 0; i < n_rows; ++i) {
        double mean = 0.0;
        for (const std::size_t s : m) mean += kept[s].training_ctr[i];
        residual[i] = r.ctr_column[i] - mean / static_cast<double>(m.size());
      }
      if (m.size() == 2) {
        model.ordered_ctr_pair_features.emplace_back(kept[m[0]].column, kept[m[1]].column);
        model.ordered_ctr_pair_maps.push_back(std::move(r.ctr_map));
        model.ordered_ctr_pair_count_maps.push_back(std::move(r.count_map));
      } else {
        model.ordered_ctr_triple_features.push_back(
            {kept[m[0]].column, kept[m[1]].column, kept[m[2]].column});
        model.ordered_ctr_triple_maps.push_back(std::move(r.ctr_map));
        model.ordered_ctr_triple_count_maps.push_back(std::move(r.count_map));
      }
      push_columns(out, r);
      out.push_back(std::move(residual));
    }
  };
  // Every pair of kept singles is a candidate: 4 singles give 6 pairs and, for "binary", 4
  // triples.
  std::vector<std::vector<std::size_t>> pairs;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) pairs.push_back({i, j});
  }
  build_tuples(std::move(pairs));
  if (st.binary && kept.size() >= 3) {
    std::vector<std::vector<std::size_t>> triples;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      for (std::size_t j = i + 1; j < kept.size(); ++j) {
        for (std::size_t l = j + 1; l < kept.size(); ++l) triples.push_back({i, j, l});
      }
    }
    build_tuples(std::move(triples));
  }
  return out;
}

// Rounded (half away from zero, saturating) label of a finite, non-negative value.
uint64_t rounded_label(double v) { return saturating_cast<uint64_t>(std::round(v)); }
bool valid_label(double v) { return std::isfinite(v) && v >= 0.0; }

// k is the largest rounded valid label plus one. A largest label of 0 (a single class) or one at
// uint64 max yields no columns. Each kept column gets k single entries, one per class, each with
// that class's prior, and no pairs or triples are built.
std::vector<std::vector<double>> fit_multiclass(VarnoltModel& model, const CtrSettings& st,
                                                std::span<const double> x,
                                                std::span<const double> y, std::size_t n_rows,
                                                std::size_t n_cols) {
  bool any = false;
  uint64_t largest = 0;
  for (const double v : y) {
    if (!valid_label(v)) continue;
    any = true;
    largest = std::max(largest, rounded_label(v));
  }
  if (!any || largest == 0 || largest == std::numeric_limits<uint64_t>::max()) return {};
  // The fit refuses labels that could not index a class, so K stays small here.
  VARNOLT_CHECK(largest < (uint64_t{1} << 24), "ordered statistics: class count out of range");
  const std::size_t k = static_cast<std::size_t>(largest + 1);
  // Counted rows: labels within 1e-6 of their class.
  std::vector<uint32_t> cls(n_rows, std::numeric_limits<uint32_t>::max());
  std::vector<double> class_rows(k, 0.0);
  double counted = 0.0;
  for (std::size_t r = 0; r < n_rows && r < y.size(); ++r) {
    if (!valid_label(y[r])) continue;
    const uint64_t c = rounded_label(y[r]);
    // Rows count toward the class priors and scoring only when the label lies within 1e-6 of its
    // rounded class: 2.0000001 counts as class 2, but 2.3 does not.
    if (c >= k || std::fabs(y[r] - static_cast<double>(c)) > 1e-6) continue;
    cls[r] = static_cast<uint32_t>(c);
    class_rows[c] += 1.0;
    counted += 1.0;
  }
  if (counted == 0.0) return {};
  std::vector<double> pi(k);
  for (std::size_t c = 0; c < k; ++c) pi[c] = clamp_prob(class_rows[c] / counted);
  // 1/k becomes the fallback prior that apply_ordered_ctr uses when an entry has no prior of its
  // own.
  model.ordered_ctr_prior = 1.0 / static_cast<double>(k);

  std::vector<std::vector<int64_t>> codes_of;
  std::vector<std::size_t> column_of;
  std::vector<Scored> scored;
  // Columns are scored only when there is exactly one label per row; otherwise nothing is kept and
  // the fit returns no columns.
  if (y.size() == n_rows) {
    for (std::size_t col = 0; col < n_cols; ++col) {
      if (!is_categorical(model, col)) continue;
      std::vector<int64_t> codes = column_codes(x, n_rows, n_cols, col);
      std::unordered_map<int64_t, uint32_t> index;
      std::vector<double> n_g;
      std::vector<double> n_gk;
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (cls[r] == std::numeric_limits<uint32_t>::max()) continue;
        auto [it, fresh] = index.try_emplace(codes[r], static_cast<uint32_t>(n_g.size()));
        if (fresh) {
          n_g.push_back(0.0);
          n_gk.resize(n_gk.size() + k, 0.0);
        }
        n_g[it->second] += 1.0;
        n_gk[it->second * k + cls[r]] += 1.0;
      }
      if (n_g.size() < 2) continue;
      double score = 0.0;
      double rows = 0.0;
      for (std::size_t g = 0; g < n_g.size(); ++g) {
        if (n_g[g] < st.min_count) continue;
        rows += n_g[g];
        for (std::size_t c = 0; c < k; ++c) {
          const double nk = n_gk[g * k + c];
          if (nk <= 0.0) continue;
          // Adds each class's log-likelihood gain: its count times the log of its smoothed
          // in-group share over its prior.
          score += nk * (std::log(clamp_prob((st.smooth * pi[c] + nk) / (n_g[g] + st.smooth))) -
                         std::log(pi[c]));
        }
      }
      if (rows >= 2.0 * st.min_count && std::isfinite(score) && score > 0.0) {
        scored.push_back({score, codes_of.size()});
        codes_of.push_back(std::move(codes));
        column_of.push_back(col);
      }
    }
  }
  const std::vector<std::size_t> kept = rank_kept(std::move(scored), st.top);
  if (kept.empty()) return {};
  Rng rng(model.seed ^ 0xC7A5CE57ull);
  std::vector<std::vector<double>> out;
  std::vector<double> target(n_rows);
  for (const std::size_t item : kept) {
    for (std::size_t c = 0; c < k; ++c) {
      // The one-hot target marks the rounded class without the closeness test of the priors.
      for (std::size_t r = 0; r < n_rows; ++r) {
        target[r] = (valid_label(y[r]) && rounded_label(y[r]) == c) ? 1.0 : 0.0;
      }
      CtrColumns res = ordered_ctr_column(codes_of[item], target, n_rows, pi[c], st.smooth,
                                          st.permutations, rng);
      model.ordered_ctr_features.push_back(column_of[item]);
      model.ordered_ctr_priors.push_back(pi[c]);
      model.ordered_ctr_maps.push_back(std::move(res.ctr_map));
      model.ordered_ctr_count_maps.push_back(std::move(res.count_map));
      push_columns(out, res);
    }
  }
  return out;
}

}  // namespace

// Clears every ordered-statistic list so that fitting, or a disabled fit, leaves no entries from
// earlier state.
void reset_ordered_ctr_state(VarnoltModel& model) {
  model.ordered_ctr_prior = 0.0;
  model.ordered_ctr_features.clear();
  model.ordered_ctr_priors.clear();
  model.ordered_ctr_maps.clear();
  model.ordered_ctr_count_maps.clear();
  model.ordered_ctr_pair_features.clear();
  model.ordered_ctr_pair_maps.clear();
  model.ordered_ctr_pair_count_maps.clear();
  model.ordered_ctr_triple_features.clear();
  model.ordered_ctr_triple_maps.clear();
  model.ordered_ctr_triple_count_maps.clear();
}

// Resets first, so a disabled option, an empty shape or top 0 still leaves the model with no
// entries. "multiclass" is dispatched before the label-count check because fit_multiclass handles
// a label count that differs from the row count.
std::vector<std::vector<double>> fit_ordered_ctr(VarnoltModel& model, std::span<const double> x,
                                                 std::span<const double> y, std::size_t n_rows,
                                                 std::size_t n_cols) {
  reset_ordered_ctr_state(model);
  const CtrSettings st = read_settings(model);
  if (n_cols == 0 || n_rows == 0 || !model.ordered_ctr || st.top == 0) return {};
  VARNOLT_CHECK(x.size() >= n_rows * n_cols, "ordered statistics: matrix shorter than its shape");
  if (model.task == "multiclass") return fit_multiclass(model, st, x, y, n_rows, n_cols);
  VARNOLT_CHECK(y.size() >= n_rows, "ordered statistics: fewer labels than rows");
  return fit_single_target(model, st, x, y.first(n_rows), n_rows, n_cols);
}

namespace {

// A key absent from the map, including the INT64_MIN code of NaN unless training stored it, takes
// the given fallback.
double lookup(const KeyValueMap& map, int64_t key, double absent) {
  const auto it = map.find(key);
  return it == map.end() ? absent : it->second;
}

// Applying refuses a stored column at or past the row width instead of reading outside the row.
void check_column(uint64_t c, std::size_t n_cols) {
  if (c >= n_cols) {
    internal_failure("ordered statistic column " + std::to_string(c) + " lies past the " +
                     std::to_string(n_cols) + " raw columns");
  }
}

// The single map of column c at its first position in the singles, when that position has one.
const KeyValueMap* first_single_map(const VarnoltModel& model, uint64_t c) {
  const auto& f = model.ordered_ctr_features;
  const auto it = std::find(f.begin(), f.end(), c);
  if (it == f.end()) return nullptr;
  const std::size_t i = static_cast<std::size_t>(it - f.begin());
  return i < model.ordered_ctr_maps.size() ? &model.ordered_ctr_maps[i] : nullptr;
}

// CTR, count and residual columns of one stored pair or triple.
void tuple_columns(const VarnoltModel& model, std::span<const double> x, std::size_t n_rows,
                   std::size_t n_cols, std::span<const uint64_t> cols, const KeyValueMap& ctr_map,
                   const KeyValueMap* count_map, std::vector<std::vector<double>>& out) {
  const double p0 = model.ordered_ctr_prior;
  std::vector<const KeyValueMap*> singles;
  for (const uint64_t c : cols) {
    check_column(c, n_cols);
    singles.push_back(first_single_map(model, c));
  }
  std::vector<double> ctr(n_rows), count(n_rows), residual(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = x.data() + r * n_cols;
    int64_t key = 0;
    double mean = 0.0;
    for (std::size_t j = 0; j < cols.size(); ++j) {
      const int64_t code = ctr_code(row[cols[j]]);
      key = j == 0 ? code : ctr_pair_key(key, code);
      mean += singles[j] ? lookup(*singles[j], code, p0) : p0;
    }
    ctr[r] = lookup(ctr_map, key, p0);
    count[r] = count_map ? lookup(*count_map, key, 0.0) : 0.0;
    residual[r] = ctr[r] - mean / static_cast<double>(cols.size());
  }
  out.push_back(std::move(ctr));
  out.push_back(std::move(count));
  out.push_back(std::move(residual));
}

}  // namespace

// Appends two columns per single, then three per pair and three per triple. An entry listed
// without a map is skipped, which matches the min taken in ordered_ctr_column_count.
std::vector<std::vector<double>> apply_ordered_ctr(const VarnoltModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols) {
  VARNOLT_CHECK(x.size() >= n_rows * n_cols, "apply_ordered_ctr: rows shorter than their shape");
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < model.ordered_ctr_features.size(); ++i) {
    if (i >= model.ordered_ctr_maps.size()) continue;
    const uint64_t c = model.ordered_ctr_features[i];
    check_column(c, n_cols);
    // An unseen code of a single takes its entry's own prior (for "multiclass" its class's).
    const double prior =
        i < model.ordered_ctr_priors.size() ? model.ordered_ctr_priors[i] : model.ordered_ctr_prior;
    const KeyValueMap& map = model.ordered_ctr_maps[i];
    const KeyValueMap* counts =
        i < model.ordered_ctr_count_maps.size() ? &model.ordered_ctr_count_maps[i] : nullptr;
    std::vector<double> ctr(n_rows), count(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const int64_t code = ctr_code(x[r * n_cols + c]);
      ctr[r] = lookup(map, code, prior);
      count[r] = counts ? lookup(*counts, code, 0.0) : 0.0;
    }
    out.push_back(std::move(ctr));
    out.push_back(std::move(count));
  }
  for (std::size_t j = 0; j < model.ordered_ctr_pair_features.size(); ++j) {
    if (j >= model.ordered_ctr_pair_maps.size()) continue;
    const auto& [a, b] = model.ordered_ctr_pair_features[j];
    const uint64_t cols[] = {a, b};
    const KeyValueMap* counts = j < model.ordered_ctr_pair_count_maps.size()
                                    ? &model.ordered_ctr_pair_count_maps[j]
                                    : nullptr;
    tuple_columns(model, x, n_rows, n_cols, cols, model.ordered_ctr_pair_maps[j], counts, out);
  }
  for (std::size_t t = 0; t < model.ordered_ctr_triple_features.size(); ++t) {
    if (t >= model.ordered_ctr_triple_maps.size()) continue;
    const KeyValueMap* counts = t < model.ordered_ctr_triple_count_maps.size()
                                    ? &model.ordered_ctr_triple_count_maps[t]
                                    : nullptr;
    tuple_columns(model, x, n_rows, n_cols, model.ordered_ctr_triple_features[t],
                  model.ordered_ctr_triple_maps[t], counts, out);
  }
  return out;
}

// Counts columns the way apply_ordered_ctr emits them, using only the stored lists, so the width
// is known before any rows are applied.
std::size_t ordered_ctr_column_count(const VarnoltModel& model) {
  const auto entries = [](std::size_t listed, std::size_t maps) { return std::min(listed, maps); };
  return 2 * entries(model.ordered_ctr_features.size(), model.ordered_ctr_maps.size()) +
         3 * entries(model.ordered_ctr_pair_features.size(), model.ordered_ctr_pair_maps.size()) +
         3 * entries(model.ordered_ctr_triple_features.size(),
                     model.ordered_ctr_triple_maps.size());
}

}  // namespace varnolt
