// feature_scan_multi.cpp: the per-feature scan of the multi-output node search.
#include "multi/feature_scan_multi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "multi/multi_gain.hpp"
#include "multi/split_directions.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"
#include "split/category_order.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

// One scan of one feature: the settings it fixes, the histograms it reads, its scratch sums and
// its running best. Allocated once per scan; nothing is allocated per candidate.
struct FeatureScanState {
  const MultiOutputData& data;
  const MultiNodeStats& node;
  const MultiSearchSettings& s;
  MultiWorkspace& ws;
  std::size_t f = 0;
  std::size_t K = 1;
  std::size_t nb = 0;
  std::size_t stride = 0;  // histogram slot size
  bool full = false;
  uint64_t n_features = 1;  // max(n_features, 1)
  double parent = 0.0;
  double mu = 0.0;  // missing-value penalty, fixed for the feature
  uint64_t jitter = 0;

  // Non-missing left sums of the candidate being scored, then the two sides it is scored with.
  std::vector<double> nl_g, nl_h, nl_p, nl_q;
  std::vector<double> gl, hl, gr, hr, pl, ql, pr, qr;
  std::vector<double> scratch_a, scratch_b;

  // Categorical statistics, by position among the present categories (ascending code).
  std::vector<uint32_t> present;
  std::vector<double> values;  // [i * K + k]
  std::vector<double> score;
  std::vector<CategoryStat> records;

  double best_gain = -std::numeric_limits<double>::infinity();
  std::size_t best_bin = 0;
  bool best_missing_left = true;
  bool best_is_cat = false;
  std::vector<uint32_t> best_left;  // codes

  FeatureScanState(const MultiOutputData& d, const MultiNodeStats& nd,
                   const MultiSearchSettings& st, MultiWorkspace& w)
      : data(d), node(nd), s(st), ws(w) {}

  const double* hg(std::size_t k) const { return ws.hist_grad.data() + k * stride; }
  const double* hh(std::size_t k) const { return ws.hist_hess.data() + k * stride; }

  void clear_left() {
    std::fill(nl_g.begin(), nl_g.end(), 0.0);
    std::fill(nl_h.begin(), nl_h.end(), 0.0);
    if (full) {
      std::fill(nl_p.begin(), nl_p.end(), 0.0);
      std::fill(nl_q.begin(), nl_q.end(), 0.0);
    }
  }

  // with_probabilities: also the full form's sums (a walk whose children terms are formed already
  // needs only g and h).
  void add_bin(std::size_t b, bool with_probabilities = true) {
    for (std::size_t k = 0; k < K; ++k) {
      nl_g[k] += hg(k)[b];
      nl_h[k] += hh(k)[b];
    }
    if (full && with_probabilities) {
      const double* p = ws.bin_prob.data() + b * K;
      for (std::size_t k = 0; k < K; ++k) nl_p[k] += p[k];
      const double* q = ws.bin_prod.data() + b * K * K;
      for (std::size_t i = 0; i < K * K; ++i) nl_q[i] += q[i];
    }
  }

  // The two sides of the candidate whose non-missing left sums are in nl_*, with the missing rows
  // on the left or on the right: gl, hl, gr, hr, and in the full form pl, ql, pr, qr.
  void form_sides(bool miss_left, bool with_probabilities = true) {
    const std::span<const double> G = node.G, H = node.H;
    const double* mg = ws.miss_grad.data();
    const double* mh = ws.miss_hess.data();
    for (std::size_t k = 0; k < K; ++k) {
      const double rg = (G[k] - mg[k]) - nl_g[k];
      const double rh = (H[k] - mh[k]) - nl_h[k];
      gl[k] = miss_left ? nl_g[k] + mg[k] : nl_g[k];
      hl[k] = miss_left ? nl_h[k] + mh[k] : nl_h[k];
      gr[k] = miss_left ? rg : rg + mg[k];
      hr[k] = miss_left ? rh : rh + mh[k];
    }
    if (!full || !with_probabilities) return;
    for (std::size_t k = 0; k < K; ++k) {
      pl[k] = miss_left ? nl_p[k] + ws.miss_prob[k] : nl_p[k];
      pr[k] = node.P[k] - pl[k];
    }
    for (std::size_t i = 0; i < K * K; ++i) {
      ql[i] = miss_left ? nl_q[i] + ws.miss_prod[i] : nl_q[i];
      qr[i] = node.Q[i] - ql[i];
    }
  }

  // Scores the candidate whose non-missing left sums are in nl_*, first with the missing rows
  // left, then right. Returns whether either variant became the running best. `raws`, when
  // given, holds the two variants' children terms, already formed from these sums.
  bool score_both(double pen1, double pen2, bool categorical, uint64_t j,
                  const double* raws = nullptr) {
    const std::span<const double> H = node.H;
    const double lambda = s.lambda;
    const BinnedData& b = data.binned;
    bool accepted = false;
    for (int r_bit = 0; r_bit < 2; ++r_bit) {
      const bool miss_left = r_bit == 0;
      form_sides(miss_left, raws == nullptr);
      double raw;
      if (raws != nullptr) {
        raw = raws[r_bit];
      } else if (full) {
        raw = newton_gain_term(gl, pl, ql, lambda, scratch_a, scratch_b) +
              newton_gain_term(gr, pr, qr, lambda, scratch_a, scratch_b);
      } else {
        raw = diagonal_children_term(gl.data(), hl.data(), gr.data(), hr.data(), K, lambda);
      }
      double g = 0.5 * (raw - parent) - s.gamma;
      if (s.gain_penalty > 0.0) {
        g -= 0.5 * s.gain_penalty * b.gain_unit *
             variance_penalty_sum(hl.data(), hr.data(), H.data(), K, lambda);
      }
      const double tl = class_sum(hl.data(), K), tr = class_sum(hr.data(), K);
      if (b.split_pessimism > 0.0 && positive_finite(g)) {
        g = shrink_gain(g, tl, tr, lambda, pen1, b.gain_unit);
      }
      if (categorical && b.cat_audit_strength > 0.0 && positive_finite(g)) {
        g = shrink_gain(g, tl, tr, lambda, pen2, b.gain_unit);
      }
      g -= mu;
      if (s.random_strength > 0.0 && g > 0.0) {
        g *= 1.0 + s.random_strength * jitter_unit_from_key(jitter + 2 * j + uint64_t(r_bit));
      }
      if (tl >= s.min_child_weight && tr >= s.min_child_weight && std::isfinite(g) &&
          g > best_gain) {
        best_gain = g;
        best_missing_left = miss_left;
        accepted = true;
      }
    }
    return accepted;
  }

  void accept_categories(std::span<const uint32_t> positions) {
    best_is_cat = true;
    best_bin = 0;
    best_left.clear();
    for (const uint32_t i : positions) best_left.push_back(present[i]);
  }
};

namespace {

uint64_t sat_mul(uint64_t a, uint64_t b) { return saturating_mul_u64(a, b); }

void fill_histograms(FeatureScanState& st, std::span<const uint32_t> rows) {
  const MultiOutputData& d = st.data;
  const std::size_t K = st.K, n = d.n, nb = st.nb, stride = st.stride;
  MultiWorkspace& ws = st.ws;
  for (std::size_t k = 0; k < K; ++k) {
    std::fill_n(ws.hist_grad.data() + k * stride, nb, 0.0);
    std::fill_n(ws.hist_hess.data() + k * stride, nb, 0.0);
  }
  std::fill_n(ws.miss_grad.data(), K, 0.0);
  std::fill_n(ws.miss_hess.data(), K, 0.0);
  if (st.full) {
    std::fill_n(ws.bin_prob.data(), nb * K, 0.0);
    std::fill_n(ws.bin_prod.data(), nb * K * K, 0.0);
    std::fill_n(ws.miss_prob.data(), K, 0.0);
    std::fill_n(ws.miss_prod.data(), K * K, 0.0);
  }
  const CodeColumn codes = code_column(d.binned, st.f);
  const double* grad = d.grad.data();
  const double* hess = d.hess.data();
  const double* prob = d.prob.data();
  bool bad = false;
  for (const uint32_t r : rows) {
    if (r >= n) {
      bad = true;
      continue;
    }
    const uint16_t c = codes[r];
    if (c == kMissingCode) {
      for (std::size_t k = 0; k < K; ++k) {
        ws.miss_grad[k] += grad[k * n + r];
        ws.miss_hess[k] += hess[k * n + r];
      }
      if (st.full) {
        const double* p = prob + std::size_t{r} * K;
        for (std::size_t k = 0; k < K; ++k) {
          ws.miss_prob[k] += p[k];
          for (std::size_t j = 0; j < K; ++j) ws.miss_prod[k * K + j] += p[j] * p[k];
        }
      }
      continue;
    }
    if (c >= nb) {
      bad = true;
      continue;
    }
    for (std::size_t k = 0; k < K; ++k) {
      ws.hist_grad[k * stride + c] += grad[k * n + r];
      ws.hist_hess[k * stride + c] += hess[k * n + r];
    }
    if (st.full) {
      const double* p = prob + std::size_t{r} * K;
      double* bp = ws.bin_prob.data() + std::size_t{c} * K;
      double* bq = ws.bin_prod.data() + std::size_t{c} * K * K;
      for (std::size_t k = 0; k < K; ++k) {
        bp[k] += p[k];
        for (std::size_t j = 0; j < K; ++j) bq[k * K + j] += p[j] * p[k];
      }
    }
  }
  VARNOLT_CHECK(!bad,
                "scan_feature_multi_output: a row beyond the matrix or a code beyond the "
                "feature's bins");
}

// Whether adding bin b leaves the non-missing left sums (g and h, in the full form p and Q too)
// as they are. A histogram entry is a sum of rows that starts at +0 and so is never -0, and
// neither is a left sum: adding an entry that compares equal to 0 changes no bit.
bool adds_nothing(const FeatureScanState& st, std::size_t b) {
  const std::size_t K = st.K;
  for (std::size_t k = 0; k < K; ++k) {
    if (st.hg(k)[b] != 0.0 || st.hh(k)[b] != 0.0) return false;
  }
  if (!st.full) return true;
  const double* p = st.ws.bin_prob.data() + b * K;
  for (std::size_t k = 0; k < K; ++k) {
    if (p[k] != 0.0) return false;
  }
  const double* q = st.ws.bin_prod.data() + b * K * K;
  for (std::size_t i = 0; i < K * K; ++i) {
    if (q[i] != 0.0) return false;
  }
  return true;
}

// The full form's children terms of every boundary, into raws[2 b + r_bit]. A boundary after a bin
// that adds nothing has the sides of the boundary before it, bit for bit, so it takes that one's
// terms; the others' four systems are solved kGainLanes at a time.
void full_children_terms(FeatureScanState& st, std::vector<double>& raws) {
  const std::size_t K = st.K, n_bounds = st.nb - 1;
  const double lambda = st.s.lambda;
  raws.assign(2 * n_bounds, 0.0);
  std::vector<std::size_t> source(n_bounds);  // the boundary whose terms boundary b takes
  std::vector<std::size_t> queued;            // boundaries with systems in the batch, in order
  NewtonGainBatch batch(K);
  double terms[kGainLanes];
  const auto flush = [&] {
    const std::size_t m = batch.size();
    batch.solve(terms);
    for (std::size_t i = 0; i < m / 4; ++i) {
      raws[2 * queued[i]] = terms[4 * i] + terms[4 * i + 1];
      raws[2 * queued[i] + 1] = terms[4 * i + 2] + terms[4 * i + 3];
    }
    queued.clear();
  };
  st.clear_left();
  for (std::size_t b = 0; b < n_bounds; ++b) {
    if (b > 0 && adds_nothing(st, b)) {
      source[b] = source[b - 1];
      continue;  // the sums stay as they are: adding the bin would change no bit
    }
    st.add_bin(b);
    source[b] = b;
    for (const bool miss_left : {true, false}) {
      st.form_sides(miss_left);
      batch.push(st.gl.data(), st.pl.data(), st.ql.data(), lambda);
      batch.push(st.gr.data(), st.pr.data(), st.qr.data(), lambda);
    }
    queued.push_back(b);
    if (batch.size() + 4 > kGainLanes) flush();
  }
  if (batch.size() > 0) flush();
  for (std::size_t b = 0; b < n_bounds; ++b) {
    raws[2 * b] = raws[2 * source[b]];
    raws[2 * b + 1] = raws[2 * source[b] + 1];
  }
}

void scan_numeric(FeatureScanState& st) {
  const uint64_t c = sat_mul(std::max<uint64_t>(st.nb - 1, 1), st.n_features);
  const double pen1 = count_penalty(st.data.binned.split_pessimism, c);
  // The full form's terms first, all boundaries at once; then the walk that scores each
  // boundary, which forms the same left sums again (bin by bin in the same order).
  std::vector<double> raws;
  if (st.full) full_children_terms(st, raws);
  // A boundary after a bin that adds nothing has the sides, and so the gains, of the boundary
  // before it: never strictly better than the running best, which that one's gains already met.
  // Only the jitter, keyed by the boundary, tells them apart.
  const bool skip_repeats = !(st.s.random_strength > 0.0);
  st.clear_left();
  for (std::size_t b = 0; b + 1 < st.nb; ++b) {
    if (skip_repeats && b > 0 && adds_nothing(st, b)) continue;
    st.add_bin(b, !st.full);
    if (st.score_both(pen1, 0.0, false, b, st.full ? raws.data() + 2 * b : nullptr)) {
      st.best_bin = b;
      st.best_is_cat = false;
    }
  }
}

void scan_categorical(FeatureScanState& st) {
  const std::size_t K = st.K;
  const std::span<const double> G = st.node.G, H = st.node.H, d = st.node.direction;
  const double* mg = st.ws.miss_grad.data();
  const double* mh = st.ws.miss_hess.data();
  for (std::size_t c = 0; c < st.nb; ++c) {
    double h = 0.0;
    for (std::size_t k = 0; k < K; ++k) h += st.hh(k)[c];
    if (h > 0.0) st.present.push_back(static_cast<uint32_t>(c));
  }
  const std::size_t p = st.present.size();
  if (p < 2) return;

  const double w = st.s.cat_smooth, lambda = st.s.lambda;
  std::vector<double> prior(K);
  for (std::size_t k = 0; k < K; ++k) {
    prior[k] = -(G[k] - mg[k]) / std::fmax(H[k] - mh[k] + lambda, 1e-12);
  }
  double den = 0.0, proj_num = 0.0;
  for (std::size_t k = 0; k < K; ++k) den += H[k] - mh[k];
  for (std::size_t k = 0; k < K && k < d.size(); ++k) proj_num += d[k] * (G[k] - mg[k]);
  const double m0 = den > 1e-10 ? proj_num / den : 0.0;
  st.values.assign(p * K, 0.0);
  st.score.assign(p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    const std::size_t c = st.present[i];
    double num = 0.0, hs = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      st.values[i * K + k] = -(prior[k] * w + st.hg(k)[c]) / (st.hh(k)[c] + w + 1e-12);
      if (k < d.size()) num += d[k] * st.hg(k)[c];
      hs += st.hh(k)[c];
    }
    st.score[i] = (num + m0 * w) / (hs + w);
  }

  const uint64_t nf = st.n_features;
  if (p <= 8) {
    const uint64_t subsets = (uint64_t{1} << (p - 1)) - 1;
    const double pen1 =
        count_penalty(st.data.binned.split_pessimism, sat_mul(nf, std::max<uint64_t>(subsets, 1)));
    const double pen2 = count_penalty(st.data.binned.cat_audit_strength, subsets);
    uint32_t chosen[8];
    for (uint64_t s = 1; s <= subsets; ++s) {
      st.clear_left();
      std::size_t m = 0;
      for (std::size_t i = 0; i < p; ++i) {
        if ((s >> i) & 1) {
          st.add_bin(st.present[i]);
          chosen[m++] = static_cast<uint32_t>(i);
        }
      }
      if (st.score_both(pen1, pen2, true, s)) {
        st.accept_categories(std::span<const uint32_t>(chosen, m));
      }
    }
  }

  std::vector<uint32_t> code_order(p);
  std::iota(code_order.begin(), code_order.end(), uint32_t{0});
  if (p <= 32) evaluate_multi_output_split(st, code_order);
  std::vector<uint32_t> order = code_order;
  stable_sort_by(order, [&](uint32_t a, uint32_t b) { return st.score[a] < st.score[b]; });
  evaluate_multi_output_split(st, order);
  if (K > 2) {
    std::vector<double> proj(p);
    for (const std::vector<double>& e : split_directions(d, G)) {
      const std::size_t kk = std::min(e.size(), K);
      for (std::size_t i = 0; i < p; ++i) {
        double t = 0.0;
        for (std::size_t k = 0; k < kk; ++k) t += st.values[i * K + k] * e[k];
        proj[i] = t;
      }
      order = code_order;
      stable_sort_by(order, [&](uint32_t a, uint32_t b) {
        if (proj[a] < proj[b]) return true;
        if (proj[b] < proj[a]) return false;
        return st.score[a] < st.score[b];
      });
      evaluate_multi_output_split(st, order);
    }
  }
}

}  // namespace

void evaluate_multi_output_split(FeatureScanState& st, std::span<const uint32_t> order) {
  const std::size_t L = order.size();
  if (L < 2) return;
  st.records.resize(L);
  for (std::size_t i = 0; i < L; ++i) {
    const uint32_t pos = order[i];
    double N = 0.0;
    for (std::size_t k = 0; k < st.K; ++k) N += st.hh(k)[st.present[pos]];
    st.records[i] = CategoryStat{st.present[pos], st.score[pos] * N, N};
  }
  const std::vector<uint8_t> flags =
      select_candidate_boundaries(st.records, st.data.binned.cat_prototype_bins);
  uint64_t q = 0;
  for (const uint8_t fl : flags) q += fl;
  const double pen1 = count_penalty(st.data.binned.split_pessimism,
                                    sat_mul(st.n_features, std::max<uint64_t>(q, 1)));
  const double pen2 = count_penalty(st.data.binned.cat_audit_strength, q);
  st.clear_left();
  for (std::size_t i = 0; i + 1 < L; ++i) {
    st.add_bin(st.present[order[i]]);
    if (flags[i] && st.score_both(pen1, pen2, true, i)) st.accept_categories(order.first(i + 1));
  }
}

MultiWorkspace new_multi_workspace(std::size_t K, std::size_t width, bool full) {
  MultiWorkspace ws;
  ws.hist_grad.assign(K * width, 0.0);
  ws.hist_hess.assign(K * width, 0.0);
  ws.miss_grad.assign(K, 0.0);
  ws.miss_hess.assign(K, 0.0);
  if (full) {
    ws.bin_prob.assign(width * K, 0.0);
    ws.bin_prod.assign(width * K * K, 0.0);
    ws.miss_prob.assign(K, 0.0);
    ws.miss_prod.assign(K * K, 0.0);
  }
  return ws;
}

SplitCandidate scan_feature_multi_output(std::size_t f, const MultiOutputData& data,
                                         std::span<const uint32_t> rows, const MultiNodeStats& node,
                                         const MultiSearchSettings& settings, uint64_t seed,
                                         MultiWorkspace& ws) {
  const std::size_t K = data.K;
  VARNOLT_CHECK(K >= 1, "scan_feature_multi_output: no classes");
  VARNOLT_CHECK(f < data.binned.n_features && has_code_column(data.binned, f) &&
                    data.n <= data.binned.n_rows,
                "scan_feature_multi_output: feature beyond the binned matrix");
  const std::size_t nb = feature_bin_count(data.binned, f);
  if (nb < 2) return no_split_candidate(f);
  FeatureScanState st(data, node, settings, ws);
  st.f = f;
  st.K = K;
  st.nb = nb;
  st.stride = ws.hist_grad.size() / K;
  VARNOLT_CHECK(st.stride >= nb && ws.hist_hess.size() >= K * st.stride &&
                    ws.miss_grad.size() >= K && ws.miss_hess.size() >= K,
                "scan_feature_multi_output: workspace smaller than the feature's bins");
  VARNOLT_CHECK(node.G.size() >= K && node.H.size() >= K,
                "scan_feature_multi_output: short node sums");
  st.full = node.full && K > 2 && has_probabilities(data) && node.P.size() >= K &&
            node.Q.size() >= K * K && ws.bin_prob.size() >= nb * K &&
            ws.bin_prod.size() >= nb * K * K && ws.miss_prob.size() >= K &&
            ws.miss_prod.size() >= K * K;
  st.n_features = std::max<uint64_t>(data.binned.n_features, 1);
  st.jitter = jitter_base(f, seed);
  st.nl_g.assign(K, 0.0);
  st.nl_h.assign(K, 0.0);
  for (std::vector<double>* v : {&st.gl, &st.hl, &st.gr, &st.hr}) v->assign(K, 0.0);
  if (st.full) {
    st.nl_p.assign(K, 0.0);
    st.nl_q.assign(K * K, 0.0);
    st.pl.assign(K, 0.0);
    st.pr.assign(K, 0.0);
    st.ql.assign(K * K, 0.0);
    st.qr.assign(K * K, 0.0);
    st.scratch_a.assign(K * K, 0.0);
    st.scratch_b.assign(K, 0.0);
  }

  fill_histograms(st, rows);
  st.parent =
      st.full ? node.parent : diagonal_term(node.G.data(), node.H.data(), K, settings.lambda);
  const double tm = class_sum(ws.miss_hess.data(), K);
  const double tall = class_sum(node.H.data(), K);
  st.mu = missing_split_penalty(data.binned, tall, tm);

  if (feature_is_categorical(data.binned, f)) {
    scan_categorical(st);
  } else {
    scan_numeric(st);
  }

  SplitCandidate c = no_split_candidate(f);
  c.gain = st.best_gain;
  c.split_bin = st.best_bin;
  c.missing_goes_left = st.best_missing_left;
  if (st.best_is_cat && std::isfinite(st.best_gain)) {
    c.is_cat = true;
    c.split_bin = 0;
    uint32_t top = 0;
    for (const uint32_t code : st.best_left) top = std::max(top, code);
    c.cat_left_mask.assign((top >> 6) + 1, 0);
    for (const uint32_t code : st.best_left) {
      c.cat_left_mask[code >> 6] |= uint64_t{1} << (code & 63);
    }
  }
  return c;
}

}  // namespace varnolt
