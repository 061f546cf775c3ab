// objectives.cpp: gradients, hessians and evaluation losses of the single-output tasks, and the
// row-wise softmax.
#include "boost/objectives.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"
#include "platform/sort.hpp"

namespace varnolt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool is_positive(double y) { return y > 0.5; }

// Elementwise loops of the objectives: serial below kGradientParallelRows rows, else fixed
// 1,024-row chunks on the current pool. Each row's formula is the same either way, so the thread
// count never shows in the result.
template <class Body>
void for_rows(std::size_t n, bool parallel_allowed, Body&& body) {
  if (parallel_allowed && n >= kGradientParallelRows) {
    for_each_chunk(n, kGradientChunkRows, [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) body(i);
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

double median_of_sorted(const std::vector<double>& v) {
  const std::size_t m = v.size();
  return m % 2 == 1 ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
}

}  // namespace

RankPairs::RankPairs(std::span<const double> y) {
  for (std::size_t i = 0; i < y.size(); ++i) {
    (is_positive(y[i]) ? pos_ : neg_).push_back(static_cast<uint32_t>(i));
  }
}

void rank_gradients(const RankPairs& pairs, std::span<const double> y, std::span<const double> f,
                    std::span<double> grad, std::span<double> hess) {
  const std::size_t n = y.size();
  VARNOLT_CHECK(pairs.rows() == n && f.size() >= n && grad.size() >= n && hess.size() >= n,
                "rank_gradients: pairs of other rows, or margins or gradients shorter than labels");
  if (!pairs.paired()) {
    for (std::size_t i = 0; i < n; ++i) {
      const double p = sigmoid(f[i]);
      grad[i] = p - y[i];
      hess[i] = nan_max(p * (1.0 - p), kHessianFloor);
    }
    return;
  }
  // Each row's own pair, differentiated in the row's own margin with its partner's held. The
  // partner's side stays out: with one fixed partner per row it would give each row of the
  // smaller class the terms of every row that drew it, a random reweighting that never changes
  // from round to round (held-out AUC fell by up to 0.05 on real labels).
  for (std::size_t i = 0; i < n; ++i) {
    const bool positive = is_positive(y[i]);
    const double p = sigmoid(f[i] - f[pairs.partner(i, positive)]);
    grad[i] = positive ? p - 1.0 : p;
    hess[i] = nan_max(p * (1.0 - p), kHessianFloor);
  }
}

std::vector<uint32_t> rank_partners(std::span<const double> y) {
  const RankPairs pairs(y);
  if (!pairs.paired()) return {};
  std::vector<uint32_t> out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) out[i] = pairs.partner(i, is_positive(y[i]));
  return out;
}

namespace {

// Pair terms of the ranking surrogate -ln sigma((f_pos - f_neg) / T), averaged over all pairs.
// Every sum keeps the order of the plain double loop (positives outer, negatives inner, both in
// row order): a positive row's two sums run over the negatives in order, a negative row's over
// the positives in order. So the P x N logistic values are formed once on the pool, a block of
// positive rows per task, each task summing its own rows' terms as it goes; the negatives' sums
// then run on the pool over their columns of that table, each column from the first positive
// down. At most kExactPairLimit values (16 MB) are kept; the chunks depend on P and N alone, so
// the thread count shows in no bit.
void exact_pair_terms(std::span<const double> f, const std::vector<uint32_t>& pos,
                      const std::vector<uint32_t>& neg, double inv_t, std::vector<double>& a_g,
                      std::vector<double>& a_h) {
  constexpr std::size_t kPositivesPerTask = 16;
  constexpr std::size_t kNegativesPerTask = 256;
  const std::size_t n_p = pos.size(), n_n = neg.size();
  const double n_pos = static_cast<double>(n_p);
  const double n_neg = static_cast<double>(n_n);
  const double inv_t2 = inv_t * inv_t;
  // nan_max against the positive floor without the library call, as in unit_logistic_rows.
  const auto curvature = [](double o) {
    const double c = o * (1.0 - o);
    return c > kHessianFloor ? c : kHessianFloor;
  };
  // Every entry is written before it is read: no zero fill of up to 16 MB per call.
  const std::unique_ptr<double[]> table = std::make_unique_for_overwrite<double[]>(n_p * n_n);
  for_each_chunk(n_p, kPositivesPerTask, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t a = begin; a < end; ++a) {
      const uint32_t i = pos[a];
      double* row = table.get() + a * n_n;
      double t = 0.0, s = 0.0;
      for (std::size_t b = 0; b < n_n; ++b) {
        const double o = sigmoid50((f[i] - f[neg[b]]) * inv_t);
        row[b] = o;
        s += curvature(o);
        t += o - 1.0;
      }
      a_g[i] = t * inv_t / n_neg;
      a_h[i] = nan_max(s * inv_t2 / n_neg, kHessianFloor);
    }
  });
  for_each_chunk(n_n, kNegativesPerTask, [&](std::size_t begin, std::size_t end, std::size_t) {
    const std::size_t width = end - begin;
    double sum_g[kNegativesPerTask], sum_h[kNegativesPerTask];
    for (std::size_t b = 0; b < width; ++b) {
      sum_g[b] = a_g[neg[begin + b]];
      sum_h[b] = a_h[neg[begin + b]];
    }
    for (std::size_t a = 0; a < n_p; ++a) {
      const double* row = table.get() + a * n_n + begin;
      for (std::size_t b = 0; b < width; ++b) {
        sum_g[b] += 1.0 - row[b];
        sum_h[b] += curvature(row[b]);
      }
    }
    for (std::size_t b = 0; b < width; ++b) {
      const uint32_t j = neg[begin + b];
      a_g[j] = sum_g[b] * inv_t / n_pos;
      a_h[j] = nan_max(sum_h[b] * inv_t2 / n_pos, kHessianFloor);
    }
  });
}

// The same terms with every margin replaced by the centre of its 256-bin histogram cell: fixed
// cost however many pairs there are.
void histogram_pair_terms(std::span<const double> f, std::span<const double> y, double inv_t,
                          double n_pos, double n_neg, std::vector<double>& a_g,
                          std::vector<double>& a_h) {
  const std::size_t n = y.size();
  double lo_seen = std::numeric_limits<double>::infinity();
  double hi_seen = -std::numeric_limits<double>::infinity();
  double sum = 0.0, sum_sq = 0.0;
  std::size_t finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(f[i])) continue;
    lo_seen = std::min(lo_seen, f[i]);
    hi_seen = std::max(hi_seen, f[i]);
    sum += f[i];
    sum_sq += f[i] * f[i];
    ++finite;
  }
  double lo = -1.0, hi = 1.0;
  const double mean = sum / static_cast<double>(finite);  // NaN without finite margins: unused
  if (finite > 0) {
    const double sd = std::sqrt(nan_max(sum_sq / static_cast<double>(finite) - mean * mean, 0.0));
    if (std::isfinite(sd) && sd > 1e-12) {
      lo = nan_max(lo_seen, mean - 8.0 * sd);
      hi = nan_min(hi_seen, mean + 8.0 * sd);
    } else {
      lo = lo_seen;
      hi = hi_seen;
    }
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo + 1e-12) {
    lo = mean - 1.0;
    hi = mean + 1.0;
  }
  const double scale = 255.0 / nan_max(hi - lo, 1e-12);
  auto bin_of = [&](double v) -> std::size_t {
    if (!std::isfinite(v)) return 128;
    const double b = std::round((clamp_nan_pass(v, lo, hi) - lo) * scale);
    const int64_t code = saturating_cast<int64_t>(b);
    return static_cast<std::size_t>(std::clamp(code, int64_t{0}, int64_t{255}));
  };
  std::vector<std::size_t> bins(n);
  std::array<double, 256> pos_count{}, neg_count{};
  for (std::size_t i = 0; i < n; ++i) {
    bins[i] = bin_of(f[i]);
    (is_positive(y[i]) ? pos_count : neg_count)[bins[i]] += 1.0;
  }
  std::array<double, 256> centre;
  for (std::size_t b = 0; b < 256; ++b) centre[b] = lo + static_cast<double>(b) / scale;
  const double inv_t2 = inv_t * inv_t;
  std::array<double, 256> pos_g, pos_h, neg_g, neg_h;
  for (std::size_t b = 0; b < 256; ++b) {
    double g_neg = 0.0, h_neg = 0.0, g_pos = 0.0, h_pos = 0.0;
    for (std::size_t c = 0; c < 256; ++c) {
      const double a = sigmoid50((centre[b] - centre[c]) * inv_t);
      const double s = nan_max(a * (1.0 - a), kHessianFloor);
      if (neg_count[c] > 0) {
        g_neg += a * neg_count[c];
        h_neg += s * neg_count[c];
      }
      if (pos_count[c] > 0) {
        g_pos += a * pos_count[c];
        h_pos += s * pos_count[c];
      }
    }
    pos_g[b] = (g_neg / n_neg - 1.0) * inv_t;
    pos_h[b] = nan_max(h_neg * inv_t2 / n_neg, kHessianFloor);
    neg_g[b] = g_pos * inv_t / n_pos;
    neg_h[b] = nan_max(h_pos * inv_t2 / n_pos, kHessianFloor);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const bool positive = is_positive(y[i]);
    a_g[i] = positive ? pos_g[bins[i]] : neg_g[bins[i]];
    a_h[i] = positive ? pos_h[bins[i]] : neg_h[bins[i]];
  }
}

// The per-row formulas of the row-local objectives, shared by the whole-vector passes and
// RowGradients so that both write the same bits.

// Logistic with unit class weights and no focus, over rows [begin, end): the products with the
// weight 1.0 would leave every bit as it is, so they are skipped. nan_max against the positive
// floor without the library call: a NaN or anything not above the floor gives the floor, as
// there. In blocks: first the exponentials (a library call each, the sigmoid's own), then the rest
// of the arithmetic over the block, which the compiler runs on vectors (the division above all).
// Each row takes the operations of sigmoid() and the others, so the bits do not change.
void unit_logistic_rows(const double* f, const double* y, double* g, double* h,
                        std::size_t begin, std::size_t end) {
  constexpr std::size_t kBlock = 256;
  double e[kBlock];
  for (std::size_t at = begin; at < end; at += kBlock) {
    const std::size_t len = std::min(kBlock, end - at);
    for (std::size_t j = 0; j < len; ++j) e[j] = std::exp(-f[at + j]);
    for (std::size_t j = 0; j < len; ++j) {
      const double p = 1.0 / (1.0 + e[j]);
      g[at + j] = p - y[at + j];
      const double curv = p * (1.0 - p);
      h[at + j] = curv > kHessianFloor ? curv : kHessianFloor;
    }
  }
}

inline void weighted_logistic_row(double f, double y, const ClassWeights& w, double gamma,
                                  double& g, double& h) {
  const double p = sigmoid(f);
  const bool positive = is_positive(y);
  const double weight = (positive ? w.positive : w.negative) * focal_factor(p, positive, gamma);
  g = (p - y) * weight;
  h = nan_max(p * (1.0 - p), kHessianFloor) * weight;
}

inline void poisson_row(double f, double y, double& g, double& h) {
  const double mu = nan_min(std::exp(f), kPoissonMeanCap);
  g = mu - y;
  h = nan_max(mu, kHessianFloor);
}

// Huber with threshold delta > 0.
inline void huber_row(double f, double y, double delta, double& g, double& h) {
  const double r = f - y;
  const double a = std::fabs(r);
  if (a <= delta) {
    g = r;
    h = 1.0;
  } else {
    // A NaN residual lands here and yields NaN for both.
    const double sign = r > 0.0 ? 1.0 : (r < 0.0 ? -1.0 : kNaN);
    g = delta * sign;
    h = delta / a;
  }
}

inline void squared_row(double f, double y, double& g, double& h) {
  g = f - y;
  h = 1.0;
}

void binary_gradients(const VarnoltModel& model, std::span<const double> y,
                      std::span<const double> f, std::span<double> grad, std::span<double> hess) {
  const std::size_t n = y.size();
  const ClassWeights w = binary_class_weights(model);
  const double gamma = model.binary_focus_gamma;
  const double alpha = model.rank_mix_alpha;
  // The class counts matter only to the pair terms.
  std::size_t n_pos = 0;
  if (alpha > 0.0) {
    for (std::size_t i = 0; i < n; ++i) n_pos += is_positive(y[i]) ? 1 : 0;
  }
  const std::size_t n_neg = n - n_pos;

  if (!(alpha > 0.0) || n_pos == 0 || n_neg == 0) {
    if (w.positive == 1.0 && w.negative == 1.0 && !(gamma > 0.0)) {
      const auto rows = [&](std::size_t begin, std::size_t end) {
        unit_logistic_rows(f.data(), y.data(), grad.data(), hess.data(), begin, end);
      };
      if (!(alpha > 0.0) && n >= kGradientParallelRows) {
        for_each_chunk(n, kGradientChunkRows,
                       [&](std::size_t begin, std::size_t end, std::size_t) { rows(begin, end); });
      } else {
        rows(0, n);
      }
      return;
    }
    for_rows(n, !(alpha > 0.0),
             [&](std::size_t i) { weighted_logistic_row(f[i], y[i], w, gamma, grad[i], hess[i]); });
    return;
  }

  const double inv_t = 1.0 / nan_max(model.rank_pair_temperature, 0.05);
  std::vector<double> a_g(n, 0.0), a_h(n, 0.0);
  const unsigned __int128 pairs = static_cast<unsigned __int128>(n_pos) * n_neg;
  if (pairs <= kExactPairLimit) {
    std::vector<uint32_t> pos, neg;
    pos.reserve(n_pos);
    neg.reserve(n_neg);
    for (std::size_t i = 0; i < n; ++i) {
      (is_positive(y[i]) ? pos : neg).push_back(static_cast<uint32_t>(i));
    }
    exact_pair_terms(f, pos, neg, inv_t, a_g, a_h);
  } else {
    histogram_pair_terms(f, y, inv_t, static_cast<double>(n_pos), static_cast<double>(n_neg), a_g,
                         a_h);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double p = sigmoid50(f[i]);
    const bool positive = is_positive(y[i]);
    const double weight = (positive ? w.positive : w.negative) * focal_factor(p, positive, gamma);
    grad[i] = (alpha * a_g[i] + (1.0 - alpha) * (p - y[i])) * weight;
    const double logistic_h = nan_max(p * (1.0 - p), kHessianFloor);
    hess[i] = weight * nan_max(alpha * a_h[i] + (1.0 - alpha) * logistic_h, kHessianFloor);
  }
}

void poisson_gradients(std::span<const double> y, std::span<const double> f, std::span<double> grad,
                       std::span<double> hess) {
  for_rows(y.size(), true, [&](std::size_t i) { poisson_row(f[i], y[i], grad[i], hess[i]); });
}

void regression_gradients(const VarnoltModel& model, std::span<const double> y,
                          std::span<const double> f, std::span<double> grad,
                          std::span<double> hess) {
  const std::size_t n = y.size();
  double delta = model.huber_delta;
  if (delta < 0.0) delta = estimate_huber_delta(y, f, n);
  if (delta > 0.0) {
    for_rows(n, true, [&](std::size_t i) { huber_row(f[i], y[i], delta, grad[i], hess[i]); });
    return;
  }
  for_rows(n, true, [&](std::size_t i) { squared_row(f[i], y[i], grad[i], hess[i]); });
}

double mean_log_loss(std::span<const double> y, std::span<const double> f, std::size_t n) {
  const auto term = [&](std::size_t j) {
    const double p = clamp_nan_pass(sigmoid(f[j]), 1e-15, 0.999999999999999);
    // With a label of exactly 0 or 1 one of the two terms is a zero times a finite logarithm (p is
    // clamped away from 0 and 1): adding that signed zero leaves the other term's bits, so only
    // one logarithm is taken.
    if (y[j] == 1.0) return std::log(p);
    if (y[j] == 0.0) return std::log(1.0 - p);
    return y[j] * std::log(p) + (1.0 - y[j]) * std::log(1.0 - p);
  };
  double sum = 0.0;
  if (n >= kGradientParallelRows && current_num_threads() > 1) {
    // The terms (an exponential and a logarithm each) on the pool, the sum in row order.
    std::vector<double> terms(n);
    for_rows(n, true, [&](std::size_t j) { terms[j] = term(j); });
    for (std::size_t j = 0; j < n; ++j) sum += terms[j];
  } else {
    for (std::size_t j = 0; j < n; ++j) sum += term(j);
  }
  return -sum / static_cast<double>(n);
}

double one_minus_auc_or_log_loss(std::span<const double> y, std::span<const double> f,
                                 std::size_t n) {
  struct Pair {
    double margin = 0.0;
    bool positive = false;
  };
  std::vector<Pair> pairs(n);
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    pairs[j] = {f[j], is_positive(y[j])};
    k += pairs[j].positive ? 1 : 0;
  }
  if (k == 0 || k == n) return mean_log_loss(y, f, n);
  // Plain `<` on purpose: a NaN margin compares equal to every other margin. That is not a strict
  // weak order, which is why the sort helper (terminates and stays stable for any comparator) is
  // used rather than std::sort.
  stable_sort_by(pairs, [](const Pair& a, const Pair& b) { return a.margin < b.margin; });
  double rank_sum = 0.0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t e = i + 1;
    while (e < n && std::fabs(pairs[e].margin - pairs[i].margin) <= 1e-12) ++e;
    const double rank = static_cast<double>(i + 1 + e) / 2.0;
    for (std::size_t l = i; l < e; ++l) {
      if (pairs[l].positive) rank_sum += rank;
    }
    i = e;
  }
  const double kd = static_cast<double>(k);
  const double auc = (rank_sum - kd * (kd + 1.0) / 2.0) / (kd * static_cast<double>(n - k));
  return 1.0 - clamp_nan_pass(auc, 0.0, 1.0);
}

}  // namespace

ObjectiveLoss::ObjectiveLoss(const VarnoltModel& model, std::size_t n_classes, double huber_delta)
    : k_(std::max<std::size_t>(n_classes, 1)) {
  const std::string& task = model.task;
  if (k_ > 1 || task == "multiclass") {
    kind_ = Kind::kSoftmax;
    smooth_ = model.label_smooth > 0.0 ? model.label_smooth : 0.0;
    if (model.class_weights.size() == k_) class_weights_ = model.class_weights;
  } else if (task == "binary") {
    kind_ = Kind::kLogistic;
    w_ = binary_class_weights(model);
    gamma_ = model.binary_focus_gamma;
  } else if (task == "poisson") {
    kind_ = Kind::kPoisson;
  } else if (task == "rank") {
    kind_ = Kind::kRank;
  } else if (task == "regression") {
    delta_ = model.huber_delta > 0.0 ? model.huber_delta : (model.huber_delta < 0.0 ? huber_delta : 0.0);
    kind_ = delta_ > 0.0 ? Kind::kHuber : Kind::kSquared;
  }
}

namespace {
// ln(1 + e^x) without overflow.
double softplus(double x) { return nan_max(x, 0.0) + std::log1p(std::exp(-std::abs(x))); }
}  // namespace

double ObjectiveLoss::row(double m, double y) const {
  switch (kind_) {
    case Kind::kLogistic: {
      const double loss = softplus(m) - y * m;
      if (w_.positive == 1.0 && w_.negative == 1.0 && !(gamma_ > 0.0)) return loss;
      const bool positive = is_positive(y);
      return (positive ? w_.positive : w_.negative) * focal_factor(sigmoid(m), positive, gamma_) *
             loss;
    }
    case Kind::kPoisson:
      return std::exp(m) - y * m;
    case Kind::kRank:
      return softplus(is_positive(y) ? -m : m);
    case Kind::kHuber: {
      const double a = std::fabs(m - y);
      return a <= delta_ ? a * a : delta_ * (2.0 * a - delta_);
    }
    case Kind::kSquared:
    case Kind::kSoftmax:
      break;
  }
  return (m - y) * (m - y);
}

double ObjectiveLoss::pair(double m, double partner, bool positive) {
  return softplus(positive ? partner - m : m - partner);
}

double ObjectiveLoss::class_weight(uint64_t y) const {
  return y < class_weights_.size() ? class_weights_[y] : 1.0;
}

double ObjectiveLoss::class_target(uint64_t y, std::size_t k) const {
  const double hit = y == k ? 1.0 : 0.0;
  return smooth_ > 0.0 ? (1.0 - smooth_) * hit + smooth_ / static_cast<double>(k_) : hit;
}

double ObjectiveLoss::softmax(const double* z, uint64_t y, std::size_t k, double shift) const {
  const auto at = [&](std::size_t c) { return c == k ? z[c] + shift : z[c]; };
  double top = at(0);
  for (std::size_t c = 1; c < k_; ++c) top = nan_max(top, at(c));
  double sum = 0.0;
  for (std::size_t c = 0; c < k_; ++c) sum += std::exp(at(c) - top);
  double loss;
  if (smooth_ > 0.0) {
    // The targets sum to 1: the log-sum-exp counts once.
    double hit = 0.0;
    for (std::size_t c = 0; c < k_; ++c) hit += class_target(y, c) * at(c);
    loss = std::log(sum) + top - hit;
  } else {
    loss = std::log(sum) + top - at(static_cast<std::size_t>(y));
  }
  return class_weights_.empty() ? loss : class_weight(y) * loss;
}

double ObjectiveLoss::softmax_change(const double* probs, uint64_t y, std::size_t k,
                                     double x_old, double x_new) const {
  if (x_new == x_old) return 0.0;
  const double p = probs[k];
  double q = 0.0;  // the other classes' share summed: 1 - p loses every digit when p is near 1
  for (std::size_t j = 0; j < k_; ++j) {
    if (j != k) q += probs[j];
  }
  const double change = std::log((q + p * std::exp(x_new)) / (q + p * std::exp(x_old))) -
                        class_target(y, k) * (x_new - x_old);
  return class_weights_.empty() ? change : class_weight(y) * change;
}

double objective_huber_delta(const VarnoltModel& model, std::span<const double> y,
                             std::span<const double> margins, std::size_t n) {
  if (model.task != "regression") return 0.0;
  if (model.huber_delta > 0.0) return model.huber_delta;
  if (model.huber_delta < 0.0) return estimate_huber_delta(y, margins, n);
  return 0.0;
}

ClassWeights binary_class_weights(const VarnoltModel& model) {
  ClassWeights w;
  const auto& cw = model.class_weights;
  if (cw.size() >= 2) {
    auto usable = [](double v) { return std::isfinite(v) && v > 0.0 ? v : 1.0; };
    w.negative = usable(cw[0]);
    w.positive = usable(cw[1]);
  }
  return w;
}

double focal_factor(double p, bool positive, double gamma) {
  if (!(gamma > 0.0)) return 1.0;
  const double q = positive ? 1.0 - p : p;
  return std::pow(2.0 * nan_min(1.0, nan_max(0.0, q)), gamma);
}

double estimate_huber_delta(std::span<const double> y, std::span<const double> margins,
                            std::size_t n) {
  const std::size_t m = std::min({margins.size(), n, y.size()});
  if (m == 0) return 0.0;
  constexpr std::size_t kMaxSample = 16384;
  const std::size_t stride = (m + kMaxSample - 1) / kMaxSample;
  std::vector<double> residuals;
  residuals.reserve(std::min(m, kMaxSample));
  for (std::size_t i = 0; i < m; i += stride) {
    const double r = margins[i] - y[i];
    if (std::isfinite(r)) residuals.push_back(r);
  }
  if (residuals.size() < 4) return 0.0;
  // Only finite values remain, so `<` is a strict weak order here.
  std::sort(residuals.begin(), residuals.end());
  const double median = median_of_sorted(residuals);
  for (double& r : residuals) r = std::fabs(r - median);
  std::sort(residuals.begin(), residuals.end());
  const double d = 1.4826 * median_of_sorted(residuals);
  return std::isfinite(d) && d > 1e-12 ? 1.345 * d : 0.0;
}

void compute_gradients(const VarnoltModel& model, std::span<const double> y,
                       std::span<const double> margins, std::span<double> grad,
                       std::span<double> hess) {
  const std::size_t n = y.size();
  VARNOLT_CHECK(margins.size() >= n && grad.size() >= n && hess.size() >= n,
                "compute_gradients: margins, grad or hess shorter than the labels");
  if (n == 0) return;
  VARNOLT_CHECK(n <= 0xFFFFFFFFull, "compute_gradients: more rows than 32-bit row ids");
  const std::string& task = model.task;
  if (task == "rank") {
    rank_gradients(RankPairs(y), y, margins, grad, hess);
  } else if (task == "binary") {
    binary_gradients(model, y, margins, grad, hess);
  } else if (task == "poisson") {
    poisson_gradients(y, margins, grad, hess);
  } else if (task == "regression") {
    regression_gradients(model, y, margins, grad, hess);
  } else {
    for (std::size_t i = 0; i < n; ++i) squared_row(margins[i], y[i], grad[i], hess[i]);
  }
}

std::optional<RowGradients> RowGradients::of(const VarnoltModel& model) {
  RowGradients out;
  const std::string& task = model.task;
  if (task == "rank") return std::nullopt;
  if (task == "binary") {
    if (model.rank_mix_alpha > 0.0) return std::nullopt;  // pair terms over all rows
    out.w_ = binary_class_weights(model);
    out.gamma_ = model.binary_focus_gamma;
    out.kind_ = out.w_.positive == 1.0 && out.w_.negative == 1.0 && !(out.gamma_ > 0.0)
                    ? Kind::kUnitLogistic
                    : Kind::kWeightedLogistic;
  } else if (task == "poisson") {
    out.kind_ = Kind::kPoisson;
  } else if (task == "regression") {
    if (model.huber_delta < 0.0) return std::nullopt;  // estimated from all residuals
    out.delta_ = model.huber_delta;
    out.kind_ = out.delta_ > 0.0 ? Kind::kHuber : Kind::kSquared;
  } else {
    out.kind_ = Kind::kSquared;
  }
  return out;
}

void RowGradients::write(std::span<const double> y, std::span<const double> margins,
                         std::span<double> grad, std::span<double> hess, std::size_t begin,
                         std::size_t end) const {
  VARNOLT_CHECK(begin <= end && end <= y.size() && end <= margins.size() && end <= grad.size() &&
                    end <= hess.size(),
                "RowGradients: rows beyond the labels, margins or gradients");
  const double* f = margins.data();
  const double* t = y.data();
  double* g = grad.data();
  double* h = hess.data();
  switch (kind_) {
    case Kind::kUnitLogistic:
      unit_logistic_rows(f, t, g, h, begin, end);
      break;
    case Kind::kWeightedLogistic:
      for (std::size_t i = begin; i < end; ++i) {
        weighted_logistic_row(f[i], t[i], w_, gamma_, g[i], h[i]);
      }
      break;
    case Kind::kPoisson:
      for (std::size_t i = begin; i < end; ++i) poisson_row(f[i], t[i], g[i], h[i]);
      break;
    case Kind::kHuber:
      for (std::size_t i = begin; i < end; ++i) huber_row(f[i], t[i], delta_, g[i], h[i]);
      break;
    case Kind::kSquared:
      for (std::size_t i = begin; i < end; ++i) squared_row(f[i], t[i], g[i], h[i]);
      break;
  }
}

bool is_auc_metric(std::string_view eval_metric) {
  std::string lower(eval_metric);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "auc" || lower == "1-auc" || lower == "roc_auc";
}

double validation_loss(const VarnoltModel& model, std::span<const double> y,
                       std::span<const double> margins, std::size_t n) {
  VARNOLT_CHECK(y.size() >= n && margins.size() >= n,
                "validation_loss: fewer labels or margins than rows");
  const std::string& task = model.task;
  if (task == "rank" || task == "binary") {
    if (is_auc_metric(model.eval_metric) && n >= 1) return one_minus_auc_or_log_loss(y, margins, n);
    return mean_log_loss(y, margins, n);
  }
  double sum = 0.0;
  if (task == "poisson") {
    for (std::size_t j = 0; j < n; ++j) {
      const double mu = nan_max(std::exp(margins[j]), 1e-15);
      sum += y[j] > 0.0 ? y[j] * std::log(y[j] / mu) - (y[j] - mu) : mu;
    }
    return 2.0 * sum / static_cast<double>(n);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double d = margins[j] - y[j];
    sum += d * d;
  }
  return sum / static_cast<double>(n);
}

namespace {
void softmax_impl(std::span<const double> margins, std::span<double> out, std::size_t n_rows,
                  std::size_t k, double inv_temperature, bool tempered) {
  if (n_rows == 0 || k == 0) return;
  VARNOLT_CHECK(n_rows <= std::numeric_limits<std::size_t>::max() / k,
                "softmax_rows: n_rows * k overflows");
  VARNOLT_CHECK(margins.size() >= n_rows * k && out.size() >= n_rows * k,
                "softmax_rows: margins or out shorter than n_rows * k");
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* x = margins.data() + r * k;
    double* o = out.data() + r * k;
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) top = nan_max(top, x[c]);
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      o[c] = tempered ? std::exp(inv_temperature * (x[c] - top)) : std::exp(x[c] - top);
      sum += o[c];
    }
    for (std::size_t c = 0; c < k; ++c) o[c] /= sum;
  }
}
}  // namespace

void softmax_rows(std::span<const double> margins, std::span<double> out, std::size_t n_rows,
                  std::size_t k) {
  softmax_impl(margins, out, n_rows, k, 1.0, false);
}

void softmax_rows_tempered(std::span<const double> margins, std::span<double> out,
                           std::size_t n_rows, std::size_t k, double temperature) {
  if (std::fabs(temperature - 1.0) < 1e-9) {
    softmax_rows(margins, out, n_rows, k);
    return;
  }
  softmax_impl(margins, out, n_rows, k, 1.0 / temperature, true);
}

}  // namespace varnolt
