// search_test.cpp: the environment rules, the permutation null, the honest check and the
// acceptance passes of the derived-feature search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "derive/candidate_scoring.hpp"
#include "derive/search.hpp"
#include "derive/search_env.hpp"

namespace varnolt {
namespace {

struct CountCase {
  std::string text;
  std::optional<uint64_t> value;
};

class ParseEnvCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ParseEnvCount, Table) { EXPECT_EQ(parse_env_count(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEnvCount,
    ::testing::Values(CountCase{"7", 7}, CountCase{"+7", 7}, CountCase{"0", 0},
                      CountCase{"007", 7}, CountCase{"18446744073709551615", UINT64_MAX},
                      CountCase{"18446744073709551616", std::nullopt},
                      CountCase{"7 ", std::nullopt}, CountCase{" 7", std::nullopt},
                      CountCase{"-0", std::nullopt}, CountCase{"", std::nullopt},
                      CountCase{"+", std::nullopt}, CountCase{"++7", std::nullopt},
                      CountCase{"7a", std::nullopt}, CountCase{"0x10", std::nullopt}));

struct FactorCase {
  std::string text;
  std::optional<double> value;  // NaN compared as NaN
};

class ParseEnvFactor : public ::testing::TestWithParam<FactorCase> {};

TEST_P(ParseEnvFactor, Table) {
  const std::optional<double> got = parse_env_factor(GetParam().text);
  const std::optional<double> want = GetParam().value;
  ASSERT_EQ(got.has_value(), want.has_value()) << GetParam().text;
  if (!want) return;
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got));
  } else {
    EXPECT_EQ(*got, *want);
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEnvFactor,
    ::testing::Values(FactorCase{"2.5", 2.5}, FactorCase{"+3", 3.0}, FactorCase{"-0.5", -0.5},
                      FactorCase{".5", 0.5}, FactorCase{"5.", 5.0}, FactorCase{"1e2", 100.0},
                      FactorCase{"1E-2", 0.01}, FactorCase{"1e999", kInf},
                      FactorCase{"1e-999", 0.0}, FactorCase{"INF", kInf},
                      FactorCase{"-Infinity", -kInf}, FactorCase{"nAn", std::nan("")},
                      FactorCase{" 2", std::nullopt}, FactorCase{"2 ", std::nullopt},
                      FactorCase{"0x1p3", std::nullopt}, FactorCase{"nan(1)", std::nullopt},
                      FactorCase{"", std::nullopt}, FactorCase{".", std::nullopt},
                      FactorCase{"1e", std::nullopt}, FactorCase{"e5", std::nullopt},
                      FactorCase{"1,5", std::nullopt}));

// The snapshot from a given table of variables.
LtsoEnvironment env_of(const std::map<std::string, std::string>& vars) {
  return read_ltso_environment([&](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(LtsoEnvironmentRules, DefaultsAndEachRule) {
  const LtsoEnvironment d = env_of({});
  EXPECT_FALSE(d.allow_no_eval || d.debug || d.walsh_only);
  EXPECT_TRUE(d.walsh);
  EXPECT_EQ(d.walsh_pair_beam, 32u);
  EXPECT_EQ(d.walsh_triple_beam, 16u);
  EXPECT_EQ(d.walsh_null_mult, 2.5);
  EXPECT_EQ(d.walsh_max_accept, 1u);
  EXPECT_EQ(d.numeric_max_accept, 3u);
  EXPECT_EQ(d.mixed_max_accept, 1u);

  // Exactly one: "1 " and "true" are not "1".
  EXPECT_TRUE(env_of({{"VARNOLT_LTSO_ALLOW_NO_EVAL", "1"}}).allow_no_eval);
  EXPECT_FALSE(env_of({{"VARNOLT_LTSO_ALLOW_NO_EVAL", "1 "}}).allow_no_eval);
  EXPECT_FALSE(env_of({{"VARNOLT_LTSO_DEBUG", "true"}}).debug);
  // Switches: off only for 0, false, off in any case; the empty value is on.
  for (const char* off : {"0", "false", "OFF", "False"}) {
    EXPECT_FALSE(env_of({{"VARNOLT_LTSO_WALSH", off}}).walsh) << off;
  }
  for (const char* on : {"", "1", "no", " 0"}) {
    EXPECT_TRUE(env_of({{"VARNOLT_LTSO_WALSH_ONLY", on}}).walsh_only) << on;
  }
  // Counts: 0 counts as 1 for the pair beam and the Walsh acceptance cap, not for the others.
  const LtsoEnvironment zero = env_of({{"VARNOLT_LTSO_WALSH_PAIR_BEAM", "0"},
                                       {"VARNOLT_LTSO_WALSH_TRIPLE_BEAM", "0"},
                                       {"VARNOLT_LTSO_WALSH_MAX_ACCEPT", "0"},
                                       {"VARNOLT_LTSO_NUMERIC_MAX_ACCEPT", "0"},
                                       {"VARNOLT_LTSO_MIXED_MAX_ACCEPT", "+5"}});
  EXPECT_EQ(zero.walsh_pair_beam, 1u);
  EXPECT_EQ(zero.walsh_triple_beam, 0u);
  EXPECT_EQ(zero.walsh_max_accept, 1u);
  EXPECT_EQ(zero.numeric_max_accept, 0u);
  EXPECT_EQ(zero.mixed_max_accept, 5u);
  for (const char* bad : {"-1", "", "abc", "99999999999999999999", " 3"}) {
    EXPECT_EQ(env_of({{"VARNOLT_LTSO_WALSH_PAIR_BEAM", bad}}).walsh_pair_beam, 32u) << bad;
    EXPECT_EQ(env_of({{"VARNOLT_LTSO_NUMERIC_MAX_ACCEPT", bad}}).numeric_max_accept, 3u) << bad;
  }
  // Factor: max(value, 1), NaN gives 1, unparsable keeps 2.5.
  EXPECT_EQ(env_of({{"VARNOLT_LTSO_WALSH_NULL_MULT", "0.5"}}).walsh_null_mult, 1.0);
  EXPECT_EQ(env_of({{"VARNOLT_LTSO_WALSH_NULL_MULT", "4"}}).walsh_null_mult, 4.0);
  EXPECT_EQ(env_of({{"VARNOLT_LTSO_WALSH_NULL_MULT", "NaN"}}).walsh_null_mult, 1.0);
  EXPECT_EQ(env_of({{"VARNOLT_LTSO_WALSH_NULL_MULT", "4x"}}).walsh_null_mult, 2.5);
  // A value that is not UTF-8 counts as absent.
  EXPECT_FALSE(env_of({{"VARNOLT_LTSO_WALSH", "\xff"}}).walsh == false);
  EXPECT_EQ(env_of({{"VARNOLT_LTSO_WALSH_PAIR_BEAM", "\xc3"}}).walsh_pair_beam, 32u);
}

TEST(XorshiftShuffle, FixedStartAndContinuingState) {
  std::vector<double> v = {0, 1, 2, 3};
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  // Reference steps written out: three xorshift advances, j = s mod (i + 1) for i = 3, 2, 1.
  uint64_t r = s;
  std::vector<double> want = v;
  for (std::size_t i = 3; i >= 1; --i) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    std::swap(want[i], want[r % (i + 1)]);
  }
  xorshift_shuffle(v, s);
  EXPECT_EQ(v, want);
  EXPECT_EQ(s, r);
  std::vector<double> one = {5};
  xorshift_shuffle(one, s);  // nothing to swap, state untouched
  EXPECT_EQ(s, r);
}

// Rows where y follows a ratio of columns 0 and 1; column 2 is noise.
struct SearchData {
  std::vector<std::vector<double>> train, eval;
  std::vector<double> target, eval_target;
};
SearchData ratio_data(std::size_t n, std::size_t n_eval, uint32_t seed, double eval_sign = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  SearchData d;
  d.train.assign(3, {});
  d.eval.assign(3, {});
  const auto fill = [&](std::vector<std::vector<double>>& cols, std::vector<double>& y,
                        std::size_t rows, double sign) {
    for (std::size_t r = 0; r < rows; ++r) {
      for (auto& c : cols) c.push_back(u(gen));
      y.push_back(sign * cols[0].back() / cols[1].back() + 0.05 * (u(gen) - 1.25));
    }
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    for (double& v : y) v -= mean;
  };
  fill(d.train, d.target, n, 1.0);
  fill(d.eval, d.eval_target, n_eval, eval_sign);
  return d;
}

struct SearchRun {
  std::vector<AcceptedVirtualFeature> accepted;
  std::vector<std::string> lines;
};

SearchRun run_search(const SearchData& d, const LtsoConfig& config, const LtsoEnvironment& env,
               bool with_eval) {
  SearchRun run;
  const std::vector<std::size_t> numeric = {0, 1, 2};
  std::optional<LtsoEvalData> eval;
  if (with_eval) eval = LtsoEvalData{&d.eval, d.eval_target};
  run.accepted = ltso_search(d.train, numeric, {}, d.target, config, eval, env,
                             [&](const std::string& line) { run.lines.push_back(line); });
  return run;
}

// The value after "name=" in a log line.
std::string field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 2;
  return line.substr(start, line.find_first_of(" \n", start) - start);
}

LtsoEnvironment debug_env() {
  LtsoEnvironment env;
  env.debug = true;
  return env;
}

TEST(LtsoSearch, AcceptsTheRatioWithEvaluationDataAndLogs) {
  const SearchData d = ratio_data(600, 300, 1);
  const SearchRun run = run_search(d, LtsoConfig{}, debug_env(), true);
  ASSERT_FALSE(run.accepted.empty());
  ASSERT_LE(run.accepted.size(), 3u);
  const Ratio* r = std::get_if<Ratio>(&run.accepted[0].def);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->i, 0u);
  EXPECT_EQ(r->j, 1u);
  ASSERT_EQ(run.lines.size(), run.accepted.size() + 1);
  EXPECT_EQ(run.lines[0].rfind("[LTSO:accept] op=ratio score=", 0), 0u) << run.lines[0];
  // With evaluation data the score is the stump's eval_gain.
  EXPECT_EQ(field(run.lines[0], "score"), field(run.lines[0], "eval_gain"));
  const std::string& summary = run.lines.back();
  EXPECT_EQ(summary.rfind("[LTSO:summary] candidates=", 0), 0u);
  EXPECT_EQ(field(summary, "accepted"), std::to_string(run.accepted.size()));
  EXPECT_EQ(field(summary, "honest_eval"), "true");
  EXPECT_EQ(summary.back(), '\n');
  // No debug switch, no lines; the same result.
  const SearchRun quiet = run_search(d, LtsoConfig{}, LtsoEnvironment{}, true);
  EXPECT_TRUE(quiet.lines.empty());
  ASSERT_EQ(quiet.accepted.size(), run.accepted.size());
  for (std::size_t i = 0; i < quiet.accepted.size(); ++i) {
    EXPECT_EQ(quiet.accepted[i].train_column, run.accepted[i].train_column);
  }
}

TEST(LtsoSearch, WithoutEvaluationDataOnlyWhenAllowed) {
  const SearchData d = ratio_data(400, 0, 2);
  LtsoEnvironment env = debug_env();
  const SearchRun refused = run_search(d, LtsoConfig{}, env, false);
  EXPECT_TRUE(refused.accepted.empty());
  EXPECT_TRUE(refused.lines.empty());
  env.allow_no_eval = true;
  const SearchRun run = run_search(d, LtsoConfig{}, env, false);
  ASSERT_FALSE(run.accepted.empty());
  EXPECT_EQ(field(run.lines.back(), "honest_eval"), "false");
  EXPECT_EQ(field(run.lines[0], "train_gain"), field(run.lines[0], "score"));
  EXPECT_EQ(field(run.lines[0], "eval_gain"), "0.000000");
  // Later acceptances never nearly duplicate an earlier one.
  for (std::size_t a = 0; a < run.accepted.size(); ++a) {
    for (std::size_t b = a + 1; b < run.accepted.size(); ++b) {
      EXPECT_LE(std::fabs(finite_corr(run.accepted[a].train_column,
                                      run.accepted[b].train_column)),
                0.985);
    }
  }
}

// Without evaluation data a later pass scores against what the accepted columns leave
// unexplained. A target that is exactly a difference of two columns is used up by that one
// accepted column: the residual left is rounding noise, so no later candidate clears the bar,
// although several still correlate with the original target well above it.
TEST(LtsoSearch, LaterPassesScoreAgainstTheResidual) {
  SearchData d = ratio_data(400, 0, 10);
  double mean = 0.0;
  for (std::size_t r = 0; r < d.target.size(); ++r) {
    d.target[r] = d.train[0][r] - d.train[1][r];
    mean += d.target[r];
  }
  mean /= static_cast<double>(d.target.size());
  for (double& t : d.target) t -= mean;
  LtsoEnvironment env = debug_env();
  env.allow_no_eval = true;
  LtsoConfig config;
  config.max_accept = 3;
  const SearchRun run = run_search(d, config, env, false);
  ASSERT_EQ(run.accepted.size(), 1u) << run.lines.back();
  EXPECT_TRUE(std::holds_alternative<Diff>(run.accepted[0].def));
  // Against the original target other candidates would have passed the bar.
  const double bar = std::stod(field(run.lines.back(), "threshold"));
  const std::vector<std::size_t> numeric = {0, 1, 2};
  std::size_t above = 0;
  for (const VirtualCandidate& c :
       ltso_candidates(d.train, numeric, {}, d.target, config, nullptr, env)) {
    const double corr = std::fabs(finite_corr(c.train_column, d.target));
    const double twin = std::fabs(finite_corr(c.train_column, run.accepted[0].train_column));
    if (corr > bar && twin <= 0.985) ++above;
  }
  EXPECT_GT(above, 0u);
}

TEST(LtsoSearch, OppositeEvaluationSignRejectsEveryCandidate) {
  const SearchData d = ratio_data(600, 300, 3, -1.0);
  const SearchRun run = run_search(d, LtsoConfig{}, debug_env(), true);
  EXPECT_TRUE(run.accepted.empty());
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(field(run.lines[0], "accepted"), "0");
  EXPECT_EQ(field(run.lines[0], "honest_rejected"), field(run.lines[0], "candidates"));
}

TEST(LtsoSearch, AGainEqualToTheFloorPassesButIsNotAccepted) {
  const SearchData d = ratio_data(600, 300, 4);
  LtsoConfig config;
  config.max_accept = 1;
  const SearchRun first = run_search(d, config, debug_env(), true);
  ASSERT_EQ(first.accepted.size(), 1u);
  // The winner's own eval_gain, recomputed, becomes the floor.
  const std::vector<double> eval_col = eval_virtual_columns(first.accepted[0].def, d.eval);
  const bool clipped = std::holds_alternative<Ratio>(first.accepted[0].def);
  const std::optional<StumpGain> g = stump_holdout_gain(
      first.accepted[0].train_column, d.target, clipped ? clip_to_quantiles(eval_col) : eval_col,
      d.eval_target);
  ASSERT_TRUE(g.has_value());
  config.min_eval_gain = g->eval_gain;
  const SearchRun second = run_search(d, config, debug_env(), true);
  EXPECT_TRUE(second.accepted.empty());
  // It passed the honest check: fewer rejections than candidates.
  EXPECT_LT(std::stoul(field(second.lines.back(), "honest_rejected")),
            std::stoul(field(second.lines.back(), "candidates")));
}

// The honest check's size test, max(0.15 |c_tr|, 0.01) > |c_ev|, restated over every candidate
// of one pass: the summary's rejection count equals the number the definition rejects. Both
// targets follow the ratio through heavy noise (the evaluation one far more), so some candidates
// fail on the 0.15 ratio alone and some on the 0.01 floor alone.
TEST(LtsoSearch, HonestRejectionsFollowTheSizeTest) {
  SearchData d = ratio_data(600, 400, 8);
  std::mt19937_64 gen(71);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t r = 0; r < d.target.size(); ++r) {
    d.target[r] = 100.0 * d.train[0][r] / d.train[1][r] + 100.0 * noise(gen);
  }
  for (std::size_t r = 0; r < d.eval_target.size(); ++r) {
    d.eval_target[r] = 100.0 * d.eval[0][r] / d.eval[1][r] + 1000.0 * noise(gen);
  }
  LtsoConfig config;
  config.max_accept = 1;  // one pass checks every candidate once
  const SearchRun run = run_search(d, config, debug_env(), true);
  const std::vector<std::size_t> numeric = {0, 1, 2};
  std::size_t rejected = 0, by_ratio = 0, by_floor = 0;
  for (const VirtualCandidate& c :
       ltso_candidates(d.train, numeric, {}, d.target, config, &d.eval, LtsoEnvironment{})) {
    ASSERT_TRUE(c.eval_column.has_value());
    const double c_tr = finite_corr(c.train_column, d.target);
    const double c_ev = finite_corr(*c.eval_column, d.eval_target);
    const std::optional<StumpGain> g =
        stump_holdout_gain(c.train_column, d.target, *c.eval_column, d.eval_target);
    const bool other_fails = c_tr * c_ev <= 0.0 || !g || 0.001 > g->eval_gain;
    const bool ratio_fails = 0.15 * std::fabs(c_tr) > std::fabs(c_ev);
    const bool floor_fails = 0.01 > std::fabs(c_ev);
    if (other_fails || ratio_fails || floor_fails) ++rejected;
    if (!other_fails && ratio_fails && !floor_fails) ++by_ratio;
    if (!other_fails && floor_fails && !ratio_fails) ++by_floor;
  }
  ASSERT_GT(by_ratio, 0u);
  ASSERT_GT(by_floor, 0u);
  EXPECT_EQ(field(run.lines.back(), "honest_rejected"), std::to_string(rejected));
}

TEST(LtsoSearch, MaxAcceptZeroStillPrintsTheSummary) {
  const SearchData d = ratio_data(300, 200, 5);
  LtsoConfig config;
  config.max_accept = 0;
  const SearchRun run = run_search(d, config, debug_env(), true);
  EXPECT_TRUE(run.accepted.empty());
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(field(run.lines[0], "accepted"), "0");
  EXPECT_EQ(field(run.lines[0], "honest_rejected"), "0");
}

TEST(LtsoSearch, OneCandidateIsItsOwnCorrelationNull) {
  // Walsh-only over two columns: one Walsh2 candidate, so m = 1.
  SearchData d = ratio_data(300, 0, 6);
  d.train.resize(2);
  LtsoEnvironment env = debug_env();
  env.allow_no_eval = true;
  env.walsh_only = true;
  SearchRun run;
  const std::vector<std::size_t> numeric = {0, 1};
  run.accepted = ltso_search(d.train, numeric, {}, d.target, LtsoConfig{}, std::nullopt, env,
                             [&](const std::string& l) { run.lines.push_back(l); });
  const std::string& summary = run.lines.back();
  ASSERT_EQ(field(summary, "candidates"), "1");
  std::vector<double> shuffled = d.target;
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  xorshift_shuffle(shuffled, s);
  const std::vector<std::size_t> both = {0, 1};
  const std::vector<WalshBasisEntry> basis = walsh_sign_basis(both, d.train, d.target);
  ASSERT_EQ(basis.size(), 2u);
  std::vector<double> product(basis[0].signs.size());
  for (std::size_t r = 0; r < product.size(); ++r) product[r] = basis[0].signs[r] * basis[1].signs[r];
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", std::fabs(finite_corr(product, shuffled)));
  EXPECT_EQ(field(summary, "threshold"), buf);
}

TEST(LtsoSearch, WalshOnlyMultipliesTheEvaluationNull) {
  const SearchData d = ratio_data(400, 300, 7);
  LtsoEnvironment env = debug_env();
  env.walsh_only = true;
  env.walsh_null_mult = 1.0;
  const double base = std::stod(field(run_search(d, LtsoConfig{}, env, true).lines.back(),
                                      "threshold"));
  env.walsh_null_mult = 2.5;
  const double scaled = std::stod(field(run_search(d, LtsoConfig{}, env, true).lines.back(),
                                        "threshold"));
  EXPECT_GT(base, 0.0);
  EXPECT_NEAR(scaled, 2.5 * base, 2e-6);
  // Walsh-only accepts at most the Walsh cap (1 by default) even when max_accept is larger.
  EXPECT_LE(run_search(d, LtsoConfig{}, env, true).accepted.size(), 1u);
}

TEST(LtsoSearch, EqualScoresKeepTheEarlierCandidate) {
  // Columns 0 and 1 are copies: every candidate of column 1 ties with its twin of column 0, which
  // comes first; the twin is then redundant.
  SearchData d = ratio_data(400, 0, 8);
  d.train[1] = d.train[0];
  for (std::size_t r = 0; r < d.target.size(); ++r) {
    d.target[r] = std::max(d.train[0][r] - 1.2, 0.0);
  }
  LtsoEnvironment env;
  env.allow_no_eval = true;
  const SearchRun run = run_search(d, LtsoConfig{}, env, false);
  ASSERT_FALSE(run.accepted.empty());
  // The winner reads column 0 where its twin reads column 1 (the twin comes later in the list).
  const VirtualFeatureDef& w = run.accepted[0].def;
  uint32_t first = 99;
  if (const auto* h = std::get_if<HingePos>(&w)) first = h->i;
  if (const auto* h = std::get_if<HingeNeg>(&w)) first = h->i;
  if (const auto* g = std::get_if<GatedAbove>(&w)) first = g->gate_i;
  if (const auto* g = std::get_if<GatedBelow>(&w)) first = g->gate_i;
  EXPECT_EQ(first, 0u) << virtual_feature_op_name(w);
  // The twin's column equals the winner's: it is never accepted after it.
  for (std::size_t a = 1; a < run.accepted.size(); ++a) {
    EXPECT_NE(run.accepted[a].train_column, run.accepted[0].train_column);
  }
}

TEST(LtsoSearch, DisabledOrNoCandidatesReturnNothing) {
  const SearchData d = ratio_data(200, 100, 9);
  LtsoConfig off;
  off.enabled = false;
  EXPECT_TRUE(run_search(d, off, debug_env(), true).lines.empty());
  LtsoEnvironment none = debug_env();
  none.walsh_only = true;
  none.walsh = false;  // an empty candidate list: no summary either
  const SearchRun run = run_search(d, LtsoConfig{}, none, true);
  EXPECT_TRUE(run.accepted.empty());
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace varnolt
