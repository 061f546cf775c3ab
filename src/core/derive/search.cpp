// search.cpp: null thresholds, the honest check, the acceptance passes and the debug lines of the
// derived-feature search.
#include "derive/search.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/early_stopping.hpp"
#include "derive/candidate_scoring.hpp"
#include "platform/sort.hpp"

namespace varnolt {
namespace {

// Seed of the null permutations; both shuffles below draw from one state started here, so the
// permutations repeat exactly for targets of the same lengths.
constexpr uint64_t kNullStart = 0x9E3779B97F4A7C15ULL;
// A candidate whose absolute training correlation with any accepted column exceeds this is dropped
// from later passes.
constexpr double kRedundantCorr = 0.985;

// Mean of the finite entries subtracted from each finite entry; nothing when none is finite.
void centre_finite(std::vector<double>& v) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const double x : v) {
    if (std::isfinite(x)) {
      sum += x;
      ++n;
    }
  }
  if (n == 0) return;
  const double mean = sum / static_cast<double>(n);
  for (double& x : v) {
    if (std::isfinite(x)) x -= mean;
  }
}

// Removes from the residual its least-squares fit on the accepted column x, then re-centres it.
void update_residual(std::vector<double>& residual, const std::vector<double>& x) {
  double sum = 0.0;
  std::size_t finite = 0;
  for (const double v : x) {
    if (std::isfinite(v)) {
      sum += v;
      ++finite;
    }
  }
  // With fewer than two finite entries x has no spread to fit, and an empty residual has nothing
  // to update.
  if (finite < 2 || residual.empty()) return;
  const double mx = sum / static_cast<double>(finite);
  const std::size_t len = std::min(x.size(), residual.size());
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t r = 0; r < len; ++r) {
    // A row where either side is not finite takes no part in the fit and keeps its residual.
    if (!std::isfinite(x[r]) || !std::isfinite(residual[r])) continue;
    sxy += (x[r] - mx) * residual[r];
    sxx += (x[r] - mx) * (x[r] - mx);
  }
  // A constant x would make beta blow up, so the residual is left as it is.
  if (sxx <= 1e-12) return;
  // Worked example: x = 1,2,3 (mx = 2) and residual = -1,0,1 give sxy = 2, sxx = 2, beta = 1, and
  // the residual becomes 0,0,0.
  const double beta = sxy / sxx;
  for (std::size_t r = 0; r < len; ++r) {
    if (!std::isfinite(x[r]) || !std::isfinite(residual[r])) continue;
    residual[r] -= beta * (x[r] - mx);
  }
  // mx is the mean over all finite x, not only over the rows used, so the subtraction can move the
  // residual's mean; this restores zero.
  centre_finite(residual);
}

double abs_corr_or_zero(const std::vector<double>& column, std::span<const double> target) {
  // A column of at most one entry or an empty target scores zero.
  if (column.size() <= 1 || target.empty()) return 0.0;
  return std::fabs(finite_corr(column, target));
}

// The honest check's verdict never changes between passes (it reads only the search target and
// the candidate's own columns), so it is computed once per candidate.
struct HonestResult {
  bool passes = false;
  StumpGain stump;
};

HonestResult honest_check(const VirtualCandidate& c, std::span<const double> target,
                          std::span<const double> eval_target, const LtsoConfig& config) {
  HonestResult h;
  const double c_tr = finite_corr(c.train_column, target);
  const double c_ev = finite_corr(*c.eval_column, eval_target);
  const std::optional<StumpGain> stump =
      stump_holdout_gain(c.train_column, target, *c.eval_column, eval_target);
  // Fails on opposite or zero signs, on an evaluation correlation below honest_ratio of the
  // training one (never below 0.01), or on a missing or too small stump gain. Example: c_tr = 0.4
  // with ratio 0.15 needs |c_ev| >= 0.06; c_tr = 0.05 needs 0.01, not 0.0075.
  if (c_tr * c_ev <= 0.0 || std::max(config.honest_ratio * std::fabs(c_tr), 0.01) > std::fabs(c_ev) ||
      !stump || config.min_eval_gain > stump->eval_gain) {
    return h;
  }
  h.passes = true;
  h.stump = *stump;
  return h;
}

std::string accept_line(const VirtualFeatureDef& def, double score, double train_gain,
                        double eval_gain) {
  return std::string("[LTSO:accept] op=") + virtual_feature_op_name(def) +
         " score=" + format_fixed6(score) + " train_gain=" + format_fixed6(train_gain) +
         " eval_gain=" + format_fixed6(eval_gain) + "\n";
}

}  // namespace

void xorshift_shuffle(std::vector<double>& v, uint64_t& state) {
  // Fisher–Yates from the back; the post-decrement test keeps sizes 0 and 1 out of the body,
  // leaving both v and the state unchanged.
  for (std::size_t i = v.size(); i-- > 1;) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t j = static_cast<std::size_t>(state % (static_cast<uint64_t>(i) + 1));
    std::swap(v[i], v[j]);
  }
}

std::vector<AcceptedVirtualFeature> ltso_search(std::span<const std::vector<double>> columns,
                                                std::span<const std::size_t> numeric,
                                                std::span<const std::size_t> categorical,
                                                std::span<const double> target,
                                                const LtsoConfig& config,
                                                std::optional<LtsoEvalData> eval,
                                                const LtsoEnvironment& env, const LtsoLog& log) {
  std::vector<AcceptedVirtualFeature> accepted;
  if (!config.enabled) return accepted;
  // An evaluation part with a null columns pointer counts as absent.
  const bool has_eval = eval.has_value() && eval->columns != nullptr;
  if (!has_eval && !env.allow_no_eval) return accepted;
  const auto emit = [&](const std::string& line) {
    if (env.debug && log) log(line);
  };

  std::vector<VirtualCandidate> cands = ltso_candidates(
      columns, numeric, categorical, target, config, has_eval ? eval->columns : nullptr, env);
  const std::size_t m = cands.size();
  if (m == 0) return accepted;

  // Correlation null: how well candidates correlate with a shuffled target.
  uint64_t state = kNullStart;
  std::vector<double> shuffled(target.begin(), target.end());
  xorshift_shuffle(shuffled, state);
  std::vector<double> nulls(m);
  for (std::size_t c = 0; c < m; ++c) nulls[c] = abs_corr_or_zero(cands[c].train_column, shuffled);
  stable_sort_by(nulls, [](double a, double b) { return a < b; });
  const double q = std::clamp(1.0 - config.null_alpha / static_cast<double>(m), 0.0, 1.0);
  // The bar is a quantile of the candidates' own null correlations, tightened by m. Example: m =
  // 40, null_alpha = 0.05 gives q = 0.99875 and index floor(39 × 0.99875) = 38, the second-largest
  // null. The clamp keeps the index within 0..m-1.
  const double corr_threshold = nulls[static_cast<std::size_t>(static_cast<double>(m - 1) * q)];

  // Evaluation null: the best held-out gain any candidate reaches on a shuffled evaluation target.
  double eval_null = 0.0;
  if (has_eval) {
    std::vector<double> eval_shuffled(eval->target.begin(), eval->target.end());
    // The same state carries on, so this permutation differs from the training one.
    xorshift_shuffle(eval_shuffled, state);
    for (const VirtualCandidate& c : cands) {
      if (!c.eval_column) continue;
      const std::optional<StumpGain> g =
          stump_holdout_gain(c.train_column, target, *c.eval_column, eval_shuffled);
      if (g) eval_null = std::fmax(eval_null, g->eval_gain);
    }
    if (env.walsh_only) eval_null *= env.walsh_null_mult;
  }

  uint64_t limit = config.max_accept;
  // Walsh-only runs take at least one pass even when max_accept is 0, capped by walsh_max_accept;
  // max_accept 3 with walsh_max_accept 1 gives one pass.
  if (env.walsh_only) limit = std::min(std::max<uint64_t>(limit, 1), env.walsh_max_accept);

  std::vector<double> residual;
  // The residual exists only without evaluation rows; it starts as the centred target.
  if (!has_eval) {
    residual.assign(target.begin(), target.end());
    centre_finite(residual);
  }

  // A deactivated candidate is never revisited, so each honest failure is counted once.
  std::vector<char> active(m, 1);
  std::vector<std::optional<HonestResult>> honest(m);
  std::vector<std::size_t> accepted_ids;
  std::size_t rejected = 0;
  for (uint64_t pass = 0; pass < limit; ++pass) {
    // The bar is reset each pass and rises to every strictly better score, so the chosen candidate
    // has the highest score, ties going to the lowest index.
    double bar = has_eval ? std::fmax(config.min_eval_gain, eval_null) : corr_threshold;
    std::optional<std::size_t> chosen;
    for (std::size_t c = 0; c < m; ++c) {
      if (!active[c]) continue;
      const VirtualCandidate& cand = cands[c];
      double score = 0.0;
      // With evaluation rows, a candidate lacking an evaluation column keeps score 0, which cannot
      // beat a bar of at least eval_null >= 0.
      if (has_eval && cand.eval_column) {
        if (!honest[c]) honest[c] = honest_check(cand, target, eval->target, config);
        if (!honest[c]->passes) {
          active[c] = 0;
          ++rejected;
          continue;
        }
        score = honest[c]->stump.eval_gain;
      } else if (!has_eval) {
        // The residual changes after each acceptance, so these scores are recomputed every pass.
        score = abs_corr_or_zero(cand.train_column, residual);
      }
      // Redundant candidates are dropped for good but not counted as honest rejections.
      if (pass > 0) {
        const bool redundant = std::any_of(
            accepted_ids.begin(), accepted_ids.end(), [&](std::size_t a) {
              return std::fabs(finite_corr(cand.train_column, cands[a].train_column)) >
                     kRedundantCorr;
            });
        if (redundant) {
          active[c] = 0;
          continue;
        }
      }
      if (score > bar) {
        bar = score;
        chosen = c;
      }
    }
    // No candidate beat the bar: the search stops even before the limit.
    if (!chosen) break;
    const std::size_t c = *chosen;
    active[c] = 0;
    accepted_ids.push_back(c);
    accepted.push_back({cands[c].train_column, cands[c].def});
    if (has_eval) {
      // honest[c] is filled here: in this mode only a candidate with an evaluation column that
      // passed the check can beat the bar.
      emit(accept_line(cands[c].def, bar, honest[c]->stump.train_gain,
                       honest[c]->stump.eval_gain));
    } else {
      // Without evaluation rows, the residual correlation stands in as the train gain and the eval
      // gain prints as 0.
      emit(accept_line(cands[c].def, bar, bar, 0.0));
      // Later passes then look for what the accepted column leaves unexplained.
      update_residual(residual, cands[c].train_column);
    }
  }

  emit("[LTSO:summary] candidates=" + std::to_string(m) +
       " accepted=" + std::to_string(accepted.size()) +
       " honest_eval=" + (has_eval ? "true" : "false") +
       " honest_rejected=" + std::to_string(rejected) +
       " threshold=" + format_fixed6(has_eval ? eval_null : corr_threshold) + "\n");
  return accepted;
}

}  // namespace varnolt
