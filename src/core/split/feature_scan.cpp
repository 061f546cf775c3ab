// feature_scan.cpp: numeric and categorical scans of one feature.
#include "split/feature_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "split/category_order.hpp"
#include "split/interval_split.hpp"
#include "split/node_histogram.hpp"
#include "split/scan_kernels.hpp"
#include "split/split_gain.hpp"

namespace varnolt {

namespace {

// One pass's chain of evaluated boundaries: the boundary waiting for its successor to settle it.
struct PendingBoundary {
  bool present = false;
  double g = 0.0;
  std::size_t bin = 0;
  double GL = 0.0, HL = 0.0;
};

struct BestBoundary {
  double score = -std::numeric_limits<double>::infinity();
  bool found = false;
  std::size_t bin = 0;
  bool missing_left = true;
  double GL = 0.0, HL = 0.0;
};

inline void settle(PendingBoundary& p, bool has_next, double next, bool missing_left,
                   BestBoundary& best) {
  if (!p.present) return;
  const double s = settle_boundary_score(p.g, has_next, next);
  if (std::isfinite(s) && s > best.score) {
    best.score = s;
    best.found = true;
    best.bin = p.bin;
    best.missing_left = missing_left;
    best.GL = p.GL;
    best.HL = p.HL;
  }
}

// The boundary bins 0..n-2 whose gradient or hessian sum is not zero (NaN counts as not zero), one
// bit per bin. Adding a zero sum leaves a running sum's bits as they were (the sums start at +0
// and a sum of nonzero terms is never -0), so a threshold scan walks only these bins and finds
// the bits of the full walk. On small nodes most of the 255 bins are empty: the walk then costs a
// few vector compares per 64 bins instead of a serial add chain and a branch per bin.
class OccupiedBins {
 public:
  OccupiedBins(const OccupiedBins&) = delete;
  OccupiedBins& operator=(const OccupiedBins&) = delete;
  OccupiedBins(const double* gb, const double* hb, std::size_t n) {
    const std::size_t m = n > 0 ? n - 1 : 0;
    n_words_ = (m + 63) / 64;
    if (n_words_ > kInlineWords) {
      heap_.assign(n_words_, 0);
      words_ = heap_.data();
    }
    for (std::size_t w = 0; w < n_words_; ++w) {
      const std::size_t lo = w * 64, hi = std::min(lo + 64, m);
      words_[w] = occupied_bins_word(gb + lo, hb + lo, hi - lo);
    }
  }

  // visit(bin) for every occupied bin in increasing order until it returns false.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t w = 0; w < n_words_; ++w) {
      if (!for_each_in_word(w, visit)) return;
    }
  }

  std::size_t word_count() const { return n_words_; }
  uint64_t word(std::size_t w) const { return words_[w]; }

  // visit(bin) for the occupied bins of word w (bins 64 w ...) until it returns false; returns
  // whether it never did. A full word is walked without the bit tricks.
  template <class Visit>
  bool for_each_in_word(std::size_t w, Visit&& visit) const {
    uint64_t bits = words_[w];
    const std::size_t base = w * 64;
    if (bits == ~uint64_t{0}) {
      for (std::size_t i = base; i < base + 64; ++i) {
        if (!visit(i)) return false;
      }
      return true;
    }
    for (; bits != 0; bits &= bits - 1) {
      if (!visit(base + static_cast<std::size_t>(__builtin_ctzll(bits)))) return false;
    }
    return true;
  }

 private:
  // 255 bins fit inline; wider features take the heap.
  static constexpr std::size_t kInlineWords = 4;
  std::size_t n_words_ = 0;
  uint64_t inline_[kInlineWords] = {};
  std::vector<uint64_t> heap_;
  uint64_t* words_ = inline_;
};

SplitCandidate finish_numeric(std::size_t feature, const BestBoundary& best) {
  SplitCandidate out = no_split_candidate(feature);
  if (!best.found) return out;
  out.gain = best.score;
  out.split_bin = best.bin;
  out.missing_goes_left = best.missing_left;
  out.left_grad_sum = best.GL;
  out.left_hess_sum = best.HL;
  return out;
}

SplitCandidate numeric_scan(const BinnedData& b, std::size_t feature, const double* gb,
                            const double* hb, std::size_t n, double Gm, double Hm, double G,
                            double H, double lambda, double l1, double gamma, double mcw, double rs,
                            uint64_t seed, int8_t monotone, double gp, bool missing_right_pass,
                            const ValueBounds& bounds) {
  GainRules rules =
      make_gain_rules(b, feature, G, H, Hm, lambda, l1, gamma, mcw, rs, seed, monotone, gp, false);
  set_value_bounds(rules, bounds);
  set_candidate_count(rules, n - 1);
  const double Gn = G - Gm, Hn = H - Hm;
  double GLn = 0.0, HLn = 0.0;
  PendingBoundary left, right;
  BestBoundary best;
  OccupiedBins(gb, hb, n).for_each([&](std::size_t i) {
    GLn += gb[i];
    HLn += hb[i];
    if (hb[i] == 0.0) return true;
    const double GLl = GLn + Gm, HLl = HLn + Hm;
    const double gl = evaluate_split(rules, GLl, HLl, Gn - GLn, Hn - HLn, i, false);
    double gr = std::numeric_limits<double>::quiet_NaN();
    if (missing_right_pass) {
      gr = evaluate_split(rules, GLn, HLn, Gn - GLn + Gm, Hn - HLn + Hm, i, true);
    }
    if (std::isfinite(gl)) {
      settle(left, true, gl, true, best);
      left = {true, gl, i, GLl, HLl};
    }
    if (std::isfinite(gr)) {
      settle(right, true, gr, false, best);
      right = {true, gr, i, GLn, HLn};
    }
    return true;
  });
  settle(left, false, 0.0, true, best);
  settle(right, false, 0.0, false, best);
  return finish_numeric(feature, best);
}

// The threshold scans of features whose gain rules are only the Newton gain, the child weight and
// the missing-value penalty (no L1, penalties, jitter or constraint) run in blocks of boundaries,
// three passes each: the running sums of the boundaries (a serial add chain), their gains
// (independent divisions, vector kernels in scan_kernels) and the settle chain.
// Every gain is the same expression on the same sums as the one-loop walk of numeric_scan, and
// the winner is the boundary that walk keeps, so the candidate has the same bits.
// A block takes at least one word of the occupied-bin walk (64 bins).
constexpr std::size_t kScanBlock = 128;

// Running sums of a block of boundaries: bins up to and including the boundary's, missing rows
// on neither side.
struct BoundaryBlock {
  double g[kScanBlock];
  double h[kScanBlock];
  std::size_t bin[kScanBlock];
  std::size_t size = 0;
};

// One missing direction's settle chain and its best boundary. `when` is the bin at which the
// one-loop walk settles that boundary (its successor's bin, or the end): where the two directions
// tie, the walk keeps the boundary it settled first, missing-left first at the same bin.
class ThresholdChain {
 public:
  ThresholdChain(const PlainGainRules& rules, bool missing_left)
      : r_(rules), missing_left_(missing_left) {}

  void take(const BoundaryBlock& b) {
    const std::size_t k = b.size;
    if (k == 0) return;
    const bool finite = plain_block_gains(r_, missing_left_, b.g, b.h, k, gain_);
    if (!finite) {
      for (std::size_t j = 0; j < k; ++j) {
        if (!std::isfinite(gain_[j])) continue;
        settle_pending(true, gain_[j], b.bin[j]);
        hold(b, j);
      }
      return;
    }
    // Every gain is finite, so each boundary's successor is the next entry: the scores need no
    // chain. The chain keeps the first strictly largest finite score when it beats the best so
    // far: the first entry equal to the block's largest.
    settle_pending(true, gain_[0], b.bin[0]);
    if (k >= 2) {
      const double top = plain_block_scores(gain_, k, score_);
      if (top > best_.score) {
        std::size_t j = 0;
        while (!(score_[j] == top)) ++j;
        keep(score_[j], b, j, b.bin[j + 1]);
      }
    }
    hold(b, k - 1);
  }

  // Settles the last boundary, which has no successor.
  void finish(std::size_t end) { settle_pending(false, 0.0, end); }

  const BestBoundary& best() const { return best_; }
  std::size_t when() const { return when_; }

 private:
  void hold(const BoundaryBlock& b, std::size_t j) {
    has_pending_ = true;
    pending_gain_ = gain_[j];
    pending_bin_ = b.bin[j];
    pending_g_ = b.g[j];
    pending_h_ = b.h[j];
  }

  void settle_pending(bool has_next, double next, std::size_t when) {
    if (!has_pending_) return;
    const double score = settle_boundary_score(pending_gain_, has_next, next);
    if (!(std::isfinite(score) && score > best_.score)) return;
    best_.score = score;
    best_.found = true;
    best_.bin = pending_bin_;
    set_left_sums(pending_g_, pending_h_);
    when_ = when;
  }

  void keep(double score, const BoundaryBlock& b, std::size_t j, std::size_t when) {
    best_.score = score;
    best_.found = true;
    best_.bin = b.bin[j];
    set_left_sums(b.g[j], b.h[j]);
    when_ = when;
  }

  void set_left_sums(double g, double h) {
    best_.missing_left = missing_left_;
    best_.GL = missing_left_ ? g + r_.Gm : g;
    best_.HL = missing_left_ ? h + r_.Hm : h;
  }

  const PlainGainRules& r_;
  bool missing_left_;
  BestBoundary best_;
  std::size_t when_ = 0;
  bool has_pending_ = false;
  double pending_gain_ = 0.0, pending_g_ = 0.0, pending_h_ = 0.0;
  std::size_t pending_bin_ = 0;
  double gain_[kScanBlock];
  double score_[kScanBlock];
};

// A bounded node's plain rules: clamped values, the clamped parent term and the order test of a
// constrained feature. Nothing for an unbounded node.
void bound_plain_rules(PlainGainRules& rules, double G, double H, int8_t monotone,
                       const ValueBounds& bounds) {
  if (!bounds.bounded()) return;
  rules.bounded = true;
  rules.lo = bounds.lo;
  rules.hi = bounds.hi;
  rules.monotone = monotone;
  rules.parent = bounded_value_term(G, H + rules.lambda, bounds);
}

// Where the walk of plain_numeric_scan stands after a word.
struct WordWalk {
  double GL, HL;     // running sums
  std::size_t size;  // boundaries in the block
  bool stopped;      // a right side fell below the child weight: the scan is over
};

// One word of plain_numeric_scan's walk: every occupied bin is written to the block, and only a
// boundary (a bin with hessian weight and both sides at the child weight) advances it, so there
// is no branch on the data but the stop. Kept out of line: a loop that makes no call keeps the
// sums in registers, which GCC does not do inside the caller's loop (it calls the chain). Without
// SLP vectorisation: GCC packs GL and HL into one register and unpacks HL again for the tests, three
// more instructions a bin (the walk took 9% fewer instructions without them).
[[gnu::noinline, gnu::optimize("no-tree-slp-vectorize")]] WordWalk walk_plain_word(
    const double* gb, const double* hb, uint64_t bits, std::size_t base, double H, double mcw,
    WordWalk at, BoundaryBlock& block) {
  double GL = at.GL, HL = at.HL;
  std::size_t k = at.size;
  for (; bits != 0; bits &= bits - 1) {
    const std::size_t i = base + static_cast<std::size_t>(__builtin_ctzll(bits));
    const double h = hb[i];
    GL += gb[i];
    HL += h;
    const bool weighted = h != 0.0;
    // Hessians are non-negative: the right side only gets lighter.
    if (weighted & (H - HL < mcw)) return {GL, HL, k, true};
    block.g[k] = GL;
    block.h[k] = HL;
    block.bin[k] = i;
    k += static_cast<std::size_t>(weighted & !(HL < mcw));
  }
  return {GL, HL, k, false};
}

// The histogram scan's one-pass form for plain numeric features without missing rows: one
// direction; boundaries below the child weight on either side are never gathered.
SplitCandidate plain_numeric_scan(std::size_t feature, const double* gb, const double* hb,
                                  std::size_t n, double G, double H, double lambda, double gamma,
                                  double mcw, int8_t monotone, const ValueBounds& bounds) {
  PlainGainRules rules;
  rules.Gn = G;
  rules.Hn = H;
  rules.parent = G * G / (H + lambda);
  rules.lambda = lambda;
  rules.gamma = gamma;
  rules.mcw = mcw;
  bound_plain_rules(rules, G, H, monotone, bounds);
  ThresholdChain chain(rules, true);
  BoundaryBlock block;
  std::size_t size = 0;
  double GL = 0.0, HL = 0.0;
  // Word by word; a block that might not take a whole word's bins is handed over first (a bound
  // rather than a count: without the popcnt instruction a count is a library call).
  const OccupiedBins occupied(gb, hb, n);
  for (std::size_t w = 0; w < occupied.word_count(); ++w) {
    if (size > kScanBlock - 64) {
      block.size = size;
      chain.take(block);
      size = 0;
    }
    const WordWalk walked =
        walk_plain_word(gb, hb, occupied.word(w), w * 64, H, mcw, {GL, HL, size, false}, block);
    GL = walked.GL;
    HL = walked.HL;
    size = walked.size;
    if (walked.stopped) break;
  }
  block.size = size;
  chain.take(block);
  chain.finish(n);
  return finish_numeric(feature, chain.best());
}

// The same rules with missing rows in the node: both directions, as numeric_scan walks them.
SplitCandidate plain_numeric_scan_with_missing(const BinnedData& b, std::size_t feature,
                                               const double* gb, const double* hb, std::size_t n,
                                               double Gm, double Hm, double G, double H,
                                               double lambda, double gamma, double mcw,
                                               uint64_t seed, int8_t monotone,
                                               const ValueBounds& bounds) {
  GainRules gain_rules =
      make_gain_rules(b, feature, G, H, Hm, lambda, 0.0, gamma, mcw, 0.0, seed, 0, 0.0, false);
  set_value_bounds(gain_rules, bounds);
  PlainGainRules rules;
  rules.Gn = G - Gm;
  rules.Hn = H - Hm;
  rules.Gm = Gm;
  rules.Hm = Hm;
  rules.parent = gain_rules.parent_term;
  rules.lambda = lambda;
  rules.gamma = gamma;
  rules.mcw = mcw;
  rules.missing_penalty = gain_rules.missing_penalty;
  bound_plain_rules(rules, G, H, monotone, bounds);
  ThresholdChain left(rules, true), right(rules, false);
  BoundaryBlock block;
  std::size_t size = 0;
  double GL = 0.0, HL = 0.0;
  const auto take = [&] {
    block.size = size;
    left.take(block);
    right.take(block);
    size = 0;
  };
  // As in plain_numeric_scan, word by word; the sums live in locals of the word's loop, which
  // makes no call.
  const OccupiedBins occupied(gb, hb, n);
  for (std::size_t w = 0; w < occupied.word_count(); ++w) {
    if (size > kScanBlock - 64) take();
    double gl = GL, hl = HL;
    std::size_t k = size;
    occupied.for_each_in_word(w, [&](std::size_t i) {
      const double h = hb[i];
      gl += gb[i];
      hl += h;
      block.g[k] = gl;
      block.h[k] = hl;
      block.bin[k] = i;
      k += static_cast<std::size_t>(h != 0.0);
      return true;
    });
    GL = gl;
    HL = hl;
    size = k;
  }
  take();
  left.finish(n);
  right.finish(n);
  const bool right_wins = right.best().found &&
                          (!left.best().found || right.best().score > left.best().score ||
                           (right.best().score == left.best().score && right.when() < left.when()));
  return finish_numeric(feature, right_wins ? right.best() : left.best());
}

SplitCandidate categorical_scan(const BinnedData& b, std::size_t feature, const double* gb,
                                const double* hb, std::size_t n, double Gm, double Hm, double G,
                                double H, double lambda, double l1, double gamma, double mcw,
                                double rs, uint64_t seed, double cat_smooth, double gp,
                                const ValueBounds& bounds) {
  std::vector<CategoryStat> stats;
  stats.reserve(n);
  for (std::size_t bin = 0; bin < n; ++bin) {
    if (hb[bin] > 0.0) stats.push_back({bin, gb[bin], hb[bin]});
  }
  if (stats.size() < 2) return no_split_candidate(feature);
  const double Gn = G - Gm, Hn = H - Hm;
  const double m = Hn > 1e-10 ? Gn / Hn : 0.0;
  const std::size_t C = b.cat_prototype_bins;
  const auto orders = category_orderings(stats, m, cat_smooth, C, b.gain_unit);
  GainRules rules =
      make_gain_rules(b, feature, G, H, Hm, lambda, l1, gamma, mcw, rs, seed, 0, gp, true);
  set_value_bounds(rules, bounds);
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_order = 0, best_pos = 0;
  bool best_left = true;
  double best_gl = 0.0, best_hl = 0.0;
  const auto keep = [&](double v, std::size_t o, std::size_t p, bool left, double gl, double hl) {
    if (!(std::isfinite(v) && v > best)) return;
    best = v;
    best_order = o;
    best_pos = p;
    best_left = left;
    best_gl = gl;
    best_hl = hl;
  };
  // Under the plain rules (the Newton gain, the child weight and the missing penalty) the
  // boundaries' gains come from the block kernels: the same expression as evaluate_split's on the
  // same sums, compared in the same order (position, then missing left before missing right).
  const bool plain = l1 == 0.0 && gp <= 0.0 && rs <= 0.0 && b.split_pessimism <= 0.0 &&
                     b.split_contrast_penalty <= 0.0 && b.cat_audit_strength <= 0.0 &&
                     !rules.bounded;
  PlainGainRules plain_rules;
  plain_rules.Gn = Gn;
  plain_rules.Hn = Hn;
  plain_rules.Gm = Gm;
  plain_rules.Hm = Hm;
  plain_rules.parent = rules.parent_term;
  plain_rules.lambda = lambda;
  plain_rules.gamma = gamma;
  plain_rules.mcw = mcw;
  plain_rules.missing_penalty = rules.missing_penalty;
  // Scratch of the plain form: the marked boundaries' sums, positions and two gains each.
  std::vector<double> sums(plain ? 4 * stats.size() : 0);
  std::vector<std::size_t> positions(plain ? stats.size() : 0);
  for (std::size_t o = 0; o < orders.size(); ++o) {
    const auto& order = orders[o];
    const std::vector<uint8_t> marks = select_candidate_boundaries(order, C);
    if (plain) {
      double* g = sums.data();
      double* h = g + stats.size();
      double* vl = h + stats.size();
      double* vr = vl + stats.size();
      std::size_t k = 0;
      double GLn = 0.0, HLn = 0.0;
      for (std::size_t p = 0; p + 1 < order.size(); ++p) {
        GLn += order[p].grad_sum;
        HLn += order[p].hess_sum;
        g[k] = GLn;
        h[k] = HLn;
        positions[k] = p;
        k += marks[p] != 0 ? 1 : 0;
      }
      plain_block_gains(plain_rules, true, g, h, k, vl);
      plain_block_gains(plain_rules, false, g, h, k, vr);
      for (std::size_t j = 0; j < k; ++j) {
        keep(vl[j], o, positions[j], true, g[j] + Gm, h[j] + Hm);
        keep(vr[j], o, positions[j], false, g[j], h[j]);
      }
      continue;
    }
    uint64_t n_cand = 0;
    for (const uint8_t v : marks) n_cand += v;
    set_candidate_count(rules, n_cand);
    double GLn = 0.0, HLn = 0.0;
    for (std::size_t p = 0; p + 1 < order.size(); ++p) {
      GLn += order[p].grad_sum;
      HLn += order[p].hess_sum;
      if (!marks[p]) continue;
      keep(evaluate_split(rules, GLn + Gm, HLn + Hm, Gn - GLn, Hn - HLn, p, false), o, p, true,
           GLn + Gm, HLn + Hm);
      keep(evaluate_split(rules, GLn, HLn, Gn - GLn + Gm, Hn - HLn + Hm, p, true), o, p, false, GLn,
           HLn);
    }
  }
  SplitCandidate out = no_split_candidate(feature);
  if (!std::isfinite(best)) return out;
  const auto& order = orders[best_order];
  uint64_t max_bin = 0;
  for (std::size_t p = 0; p <= best_pos; ++p) max_bin = std::max(max_bin, order[p].bin);
  out.cat_left_mask.assign(max_bin / 64 + 1, 0);
  for (std::size_t p = 0; p <= best_pos; ++p) {
    out.cat_left_mask[order[p].bin / 64] |= uint64_t{1} << (order[p].bin % 64);
  }
  out.gain = best;
  out.is_cat = true;
  out.missing_goes_left = best_left;
  out.left_grad_sum = best_gl;
  out.left_hess_sum = best_hl;
  return out;
}

SplitCandidate with_interval(SplitCandidate threshold, std::size_t feature, const BinnedData& b,
                             std::span<const double> gb, std::span<const double> hb, double Gm,
                             double Hm, double G, double H, double lambda, double l1, double gamma,
                             double mcw, double rs, uint64_t seed, double gp) {
  SplitCandidate iv =
      interval_split(feature, b, gb, hb, Gm, Hm, G, H, lambda, l1, gamma, mcw, rs, seed, gp);
  if (interval_beats_threshold(iv.gain, threshold.gain, b.gain_unit)) return iv;
  return threshold;
}

}  // namespace

bool interval_beats_threshold(double interval_gain, double threshold_gain, double unit) {
  return interval_gain > 1.5 * std::max(threshold_gain, 0.0) + 1e-12 * unit;
}

SplitCandidate scan_feature_split(std::size_t feature, const BinnedData& binned,
                                  std::span<const double> grad, std::span<const double> hess,
                                  std::span<const uint32_t> rows, double G, double H, double lambda,
                                  double l1, double gamma, double min_child_weight,
                                  double random_strength, uint64_t seed, std::span<double> grad_buf,
                                  std::span<double> hess_buf, double cat_smooth, int8_t monotone,
                                  double gain_penalty, bool interval, const ValueBounds& bounds) {
  const std::size_t n = feature_bin_count(binned, feature);
  if (n < 2) return no_split_candidate(feature);
  VARNOLT_CHECK(grad_buf.size() >= n && hess_buf.size() >= n,
                "scan_feature_split: scratch shorter than the feature's bin count");
  VARNOLT_CHECK(feature < binned.n_features && has_code_column(binned, feature),
                "scan_feature_split: feature beyond the binned matrix");
  const CodeColumn codes = code_column(binned, feature);
  // A node without missing codes in this feature takes the cheaper dense kernel.
  bool has_missing_row = false;
  if (feature_may_have_missing(binned, feature)) {
    for (const uint32_t r : rows) {
      if (r < binned.n_rows && codes[r] == kMissingCode) {
        has_missing_row = true;
        break;
      }
    }
  }
  const auto [Gm, Hm] = column_bin_sums(codes, binned.n_rows, grad, hess, rows, n, has_missing_row,
                                        grad_buf, hess_buf);
  if (feature_is_categorical(binned, feature)) {
    return categorical_scan(binned, feature, grad_buf.data(), hess_buf.data(), n, Gm, Hm, G, H,
                            lambda, l1, gamma, min_child_weight, random_strength, seed, cat_smooth,
                            gain_penalty, bounds);
  }
  SplitCandidate best =
      numeric_scan(binned, feature, grad_buf.data(), hess_buf.data(), n, Gm, Hm, G, H, lambda, l1,
                   gamma, min_child_weight, random_strength, seed, monotone, gain_penalty, true,
                   bounds);
  if (interval && monotone == 0) {
    best = with_interval(std::move(best), feature, binned, grad_buf, hess_buf, Gm, Hm, G, H, lambda,
                         l1, gamma, min_child_weight, random_strength, seed, gain_penalty);
  }
  return best;
}

SplitCandidate scan_histogram_split(std::size_t feature, const BinnedData& binned,
                                    std::span<const double> grad_bins,
                                    std::span<const double> hess_bins, double missing_grad,
                                    double missing_hess, double G, double H, double lambda,
                                    double l1, double gamma, double min_child_weight,
                                    double random_strength, uint64_t seed, double cat_smooth,
                                    int8_t monotone, double gain_penalty, bool interval,
                                    const ValueBounds& bounds) {
  const std::size_t n = feature_bin_count(binned, feature);
  if (n < 2) return no_split_candidate(feature);
  VARNOLT_CHECK(grad_bins.size() >= n && hess_bins.size() >= n,
                "scan_histogram_split: bin sums shorter than the feature's bin count");
  if (feature_is_categorical(binned, feature)) {
    return categorical_scan(binned, feature, grad_bins.data(), hess_bins.data(), n, missing_grad,
                            missing_hess, G, H, lambda, l1, gamma, min_child_weight,
                            random_strength, seed, cat_smooth, gain_penalty, bounds);
  }
  // A bounded node takes the plain form too, with its clamped gains and order test; an unbounded
  // one on a constrained feature the full scan.
  const bool plain = !interval && gain_penalty <= 0.0 && random_strength <= 0.0 && l1 == 0.0 &&
                     (monotone == 0 || bounds.bounded()) && binned.split_pessimism <= 0.0 &&
                     binned.split_contrast_penalty <= 0.0 && binned.cat_audit_strength <= 0.0;
  const bool missing_right = missing_grad != 0.0 || missing_hess != 0.0;
  if (plain && missing_right) {
    return plain_numeric_scan_with_missing(binned, feature, grad_bins.data(), hess_bins.data(), n,
                                           missing_grad, missing_hess, G, H, lambda, gamma,
                                           min_child_weight, seed, monotone, bounds);
  }
  if (plain) {
    return plain_numeric_scan(feature, grad_bins.data(), hess_bins.data(), n, G, H, lambda, gamma,
                              min_child_weight, monotone, bounds);
  }
  SplitCandidate best =
      numeric_scan(binned, feature, grad_bins.data(), hess_bins.data(), n, missing_grad,
                   missing_hess, G, H, lambda, l1, gamma, min_child_weight, random_strength, seed,
                   monotone, gain_penalty, missing_right, bounds);
  if (interval && monotone == 0) {
    best = with_interval(std::move(best), feature, binned, grad_bins, hess_bins, missing_grad,
                         missing_hess, G, H, lambda, l1, gamma, min_child_weight, random_strength,
                         seed, gain_penalty);
  }
  return best;
}

}  // namespace varnolt
