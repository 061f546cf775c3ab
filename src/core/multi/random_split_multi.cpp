// random_split_multi.cpp: the randomised multi-output node search.
#include "multi/random_split_multi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "multi/multi_gain.hpp"
#include "platform/failure.hpp"
#include "platform/sort.hpp"

namespace varnolt {

namespace {

// Holds one node's class totals and the left and right class sums of one candidate. `best`
// persists across offers, so it tracks the best gain over every feature tried.
struct RandomScan {
  std::size_t K = 1;
  std::span<const double> G, H;
  double lambda = 0.0, gamma = 0.0, floor = 0.0;
  // The split pessimism; the shrink step runs only when it is positive.
  double sp = 0.0;
  double unit = 1.0;  // the gain unit of the pessimism charge
  double pm = 0.0;   // the feature's missing penalty
  double pen = 0.0;  // the feature's pessimism penalty
  std::vector<double> lg, lh, rg, rh;
  double best = -std::numeric_limits<double>::infinity();

  // Scores the division in lg/lh | rg/rh; true when it becomes the best so far.
  bool offer() {
    // The diagonal gain term summed over classes. With K = 1, lg = 2, lh = 1, rg = -2, rh = 1, G =
    // 0, H = 2 and lambda = 1, t = 4/2 + 4/2 - 0 = 4, so the gain is 2 - gamma.
    double t = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      t += rg[k] * rg[k] / (lambda + rh[k]) + lg[k] * lg[k] / (lh[k] + lambda) -
           G[k] * G[k] / (H[k] + lambda);
    }
    double gain = 0.5 * t - gamma;
    const double lt = class_sum(lh.data(), K), rt = class_sum(rh.data(), K);
    // Shrinking applies only to a positive finite gain. The missing penalty is subtracted after it
    // in every case.
    if (sp > 0.0 && positive_finite(gain)) gain = shrink_gain(gain, lt, rt, lambda, pen, unit);
    gain -= pm;
    // Both children must reach the floor on class-summed hessian. A strict > keeps the earlier
    // candidate when gains tie.
    if (lt >= floor && rt >= floor && std::isfinite(gain) && gain > best) {
      best = gain;
      return true;
    }
    return false;
  }
};

}  // namespace

// For each feature, builds per-class histograms in `ws`, then scores at most 3 hashed thresholds
// (numeric) or cut points in a key-sorted category list (categorical) through RandomScan. It
// returns the best passing candidate, or no_split_candidate(0) when none passes.
SplitCandidate random_threshold_split_multi_output(
    const MultiOutputData& data, std::span<const uint32_t> rows,
    std::span<const std::size_t> features, std::span<const double> G, std::span<const double> H,
    double lambda, double gamma, double floor, double cat_smooth, uint64_t seed, std::size_t depth,
    std::size_t node_id, MultiWorkspace& ws) {
  check_multi_output_data(data, "random_threshold_split_multi_output");
  const BinnedData& binned = data.binned;
  const std::size_t K = data.K, n = data.n;
  VARNOLT_CHECK(G.size() >= K && H.size() >= K,
                "random_threshold_split_multi_output: short node sums");
  // Bins per class in the workspace; class k's bin b lives at k * stride + b.
  const std::size_t stride = ws.hist_grad.size() / K;
  VARNOLT_CHECK(
      ws.hist_hess.size() >= K * stride && ws.miss_grad.size() >= K && ws.miss_hess.size() >= K,
      "random_threshold_split_multi_output: short workspace");
  for (const uint32_t r : rows) {
    VARNOLT_CHECK(r < n, "random_threshold_split_multi_output: row beyond the matrix");
  }

  // The direction is used only to order categories.
  const std::vector<double> d = diagonal_direction(G.first(K), H, lambda);
  // The picks depend on depth, seed and node id, so a given node always draws the same candidates.
  const uint64_t base = uint64_t{depth} + seed + uint64_t{node_id};
  const uint64_t base_num = base * 0x517cc1b727220a95ULL;
  const uint64_t base_cat = base * 0x9e3779b97f4a7c15ULL;
  // nf is at least 1, so the pessimism count is never zero.
  const uint64_t nf = std::max<uint64_t>(binned.n_features, 1);

  RandomScan scan;
  scan.K = K;
  scan.G = G.first(K);
  scan.H = H.first(K);
  scan.lambda = lambda;
  scan.gamma = gamma;
  scan.floor = floor;
  scan.sp = binned.split_pessimism;
  scan.unit = binned.gain_unit;
  for (std::vector<double>* v : {&scan.lg, &scan.lh, &scan.rg, &scan.rh}) v->assign(K, 0.0);
  std::vector<double> ng(K), nh(K), cg(K), ch(K);
  std::vector<std::size_t> valid, cats;
  std::vector<double> key;

  SplitCandidate best = no_split_candidate(0);
  double* hg = ws.hist_grad.data();
  double* hh = ws.hist_hess.data();
  double* mg = ws.miss_grad.data();
  double* mh = ws.miss_hess.data();
  for (std::size_t p = 0; p < features.size(); ++p) {
    const std::size_t f = features[p];
    VARNOLT_CHECK(f < binned.n_features && has_code_column(binned, f) && n <= binned.n_rows,
                  "random_threshold_split_multi_output: feature beyond the binned matrix");
    const std::size_t B = feature_bin_count(binned, f);
    if (B < 2) continue;
    VARNOLT_CHECK(B <= stride, "random_threshold_split_multi_output: workspace narrower than bins");
    for (std::size_t k = 0; k < K; ++k) {
      // Only the first B bins of each class are cleared, and only those are read.
      std::fill_n(hg + k * stride, B, 0.0);
      std::fill_n(hh + k * stride, B, 0.0);
      mg[k] = mh[k] = 0.0;
    }
    const CodeColumn codes = code_column(binned, f);
    for (const uint32_t r : rows) {
      const uint16_t c = codes[r];
      VARNOLT_CHECK(c == kMissingCode || c < B,
                    "random_threshold_split_multi_output: code beyond the feature's bins");
      for (std::size_t k = 0; k < K; ++k) {
        const double g = data.grad[k * n + r], h = data.hess[k * n + r];
        if (c == kMissingCode) {
          mg[k] += g;
          mh[k] += h;
        } else {
          hg[k * stride + c] += g;
          hh[k * stride + c] += h;
        }
      }
    }
    // Non-missing totals are the node sums minus the missing sums, so G and H must be the sums
    // over `rows`.
    for (std::size_t k = 0; k < K; ++k) {
      ng[k] = G[k] - mg[k];
      nh[k] = H[k] - mh[k];
    }
    const double ht = class_sum(H.data(), K), hm = class_sum(mh, K);
    scan.pm = missing_split_penalty(binned, ht, hm);

    if (!feature_is_categorical(binned, f)) {
      valid.clear();
      // Threshold b sends bins 0..b left. It is kept only when bins b and b+1 together carry
      // positive hessian.
      for (std::size_t b = 0; b + 1 < B; ++b) {
        double h = 0.0;
        for (std::size_t k = 0; k < K; ++k) h += hh[k * stride + b] + hh[k * stride + b + 1];
        if (h > 0.0) valid.push_back(b);
      }
      const uint64_t V = valid.size();
      if (V == 0) continue;
      // Up to 3 draws, made independently, so the same threshold can repeat. The pessimism penalty
      // counts picks * nf tests.
      const uint64_t picks = std::min<uint64_t>(V, 3);
      scan.pen = count_penalty(scan.sp, saturating_mul_u64(picks, nf));
      const uint64_t key_num = uint64_t{p} + base_num;
      for (uint64_t i = 0; i < picks; ++i) {
        const uint64_t h = ((i * 0x9fb21c651e98df25ULL + key_num) * 0x9e3779b97f4a7c15ULL) >> 33;
        // A hash beyond the valid range is reduced modulo V.
        const std::size_t t = valid[h < V ? h : h % V];
        for (std::size_t k = 0; k < K; ++k) {
          double sg = 0.0, sh = 0.0;
          for (std::size_t b = 0; b <= t; ++b) {
            sg += hg[k * stride + b];
            sh += hh[k * stride + b];
          }
          cg[k] = sg;
          ch[k] = sh;
        }
        // Pass 0 sends missing rows left; pass 1 sends them right.
        for (int pass = 0; pass < 2; ++pass) {
          const bool miss_left = pass == 0;
          for (std::size_t k = 0; k < K; ++k) {
            scan.lg[k] = miss_left ? mg[k] + cg[k] : cg[k];
            scan.lh[k] = miss_left ? mh[k] + ch[k] : ch[k];
            scan.rg[k] = miss_left ? ng[k] - cg[k] : ng[k] - cg[k] + mg[k];
            scan.rh[k] = miss_left ? nh[k] - ch[k] : nh[k] - ch[k] + mh[k];
          }
          if (scan.offer()) {
            best = no_split_candidate(f);
            best.gain = scan.best;
            best.split_bin = t;
            best.missing_goes_left = miss_left;
          }
        }
      }
      continue;
    }

    // Only categories with positive class-summed hessian take part.
    cats.clear();
    for (std::size_t c = 0; c < B; ++c) {
      double h = 0.0;
      for (std::size_t k = 0; k < K; ++k) h += hh[k * stride + c];
      if (h > 0.0) cats.push_back(c);
    }
    const std::size_t C = cats.size();
    if (C < 2) continue;
    double num = 0.0, den = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      num += ng[k] * d[k];
      den += nh[k];
    }
    // The prior is the non-missing gradient projected on d per unit of hessian, and 0 when the
    // hessian is at most 1e-10.
    const double prior = den > 1e-10 ? num / den : 0.0;
    const double w = cat_smooth > 0.0 ? cat_smooth : 10.0;
    key.assign(B, 0.0);
    for (const std::size_t c : cats) {
      double sg = 0.0, sh = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        sg += hg[k * stride + c] * d[k];
        sh += hh[k * stride + c];
      }
      // Pulls a category's key toward the prior with weight w. For example, prior 0.5, w 10, sg 3
      // and sh 2 give (5 + 3) / 12 ≈ 0.667.
      key[c] = (prior * w + sg) / (w + sh);
    }
    // The stable sort keeps bin order among equal keys.
    stable_sort_by(cats, [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
    const uint64_t picks = std::min<uint64_t>(C - 1, 3);
    scan.pen = count_penalty(scan.sp, saturating_mul_u64(picks, nf));
    const uint64_t key_cat = uint64_t{p} + base_cat;
    for (uint64_t q = 0; q < picks; ++q) {
      const uint64_t h = ((q * 0xd1b54a32d192ed03ULL + key_cat) * 0x517cc1b727220a95ULL) >> 33;
      // Cut j sends cats[0..j] left, so there are C - 1 possible cuts.
      const uint64_t j = h < C - 1 ? h : h % (C - 1);
      for (std::size_t k = 0; k < K; ++k) {
        double sg = 0.0, sh = 0.0;
        for (std::size_t i = 0; i <= j; ++i) {
          sg += hg[k * stride + cats[i]];
          sh += hh[k * stride + cats[i]];
        }
        // Missing rows always go left in a categorical split.
        scan.lg[k] = mg[k] + sg;
        scan.lh[k] = mh[k] + sh;
        scan.rg[k] = ng[k] - sg;
        scan.rh[k] = nh[k] - sh;
      }
      if (scan.offer()) {
        best = no_split_candidate(f);
        best.gain = scan.best;
        best.is_cat = true;
        best.missing_goes_left = true;
        std::size_t top = 0;
        for (std::size_t i = 0; i <= j; ++i) top = std::max(top, cats[i]);
        // Mask words hold 64 categories each. Left categories 3 and 70 give top = 70, two words,
        // bit 3 of word 0 and bit 6 of word 1.
        best.cat_left_mask.assign((top >> 6) + 1, 0);
        for (std::size_t i = 0; i <= j; ++i) {
          best.cat_left_mask[cats[i] >> 6] |= uint64_t{1} << (cats[i] & 63);
        }
      }
    }
  }
  return best;
}

}  // namespace varnolt
