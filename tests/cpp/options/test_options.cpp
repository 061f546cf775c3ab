// test_options.cpp: the field table, the default record and the construction rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "options/construction.hpp"
#include "options/field_table.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

// A quiet NaN used both as a value passed to an option and, in the stored column, to mean "expect
// NaN". NaN never compares equal, so those rows are checked with std::isnan instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every field falls in exactly one of four kinds, and the counts sum to 230 (147 + 46 + 7 + 30),
// the number of fields that for_each_field visits. A construction rule may sit only on an Option
// field, and 63 of the 147 options carry one.
TEST(FieldTable, KindsAndRulesAddUp) {
  int options = 0, fixed = 0, encoding = 0, learned = 0, rules = 0;
  for (const FieldInfo& f : kModelFields) {
    switch (f.kind) {
      case FieldKind::Option: ++options; break;
      case FieldKind::Fixed: ++fixed; break;
      case FieldKind::Encoding: ++encoding; break;
      case FieldKind::Learned: ++learned; break;
    }
    if (f.rule.kind != RuleKind::None) {
      ++rules;
      // A rule found on a fixed, encoding or learned field fails here, with that field's name
      // streamed into the message.
      EXPECT_EQ(f.kind, FieldKind::Option) << f.name;
    }
  }
  EXPECT_EQ(options, 147);
  EXPECT_EQ(fixed, 46);
  EXPECT_EQ(encoding, 7);
  EXPECT_EQ(learned, 30);
  EXPECT_EQ(rules, 63);
}

// kModelFields is in declaration order, so max_depth is at index 0. kOptionFieldIndex maps each
// parameter position to its table index, so position 0 is learning_rate. for_each_option walks
// parameter order, not table order.
TEST(FieldTable, DeclarationOrderDiffersFromParameterOrder) {
  const std::vector<std::string> head = {"max_depth",  "learning_rate",     "subsample_rate",
                                         "base_score", "class_base_scores", "vertical_init"};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(kModelFields[i].name, head[i]);
  // Index 229 is the last of the 230 fields.
  EXPECT_EQ(kModelFields[229].name, "sumdiff_edges");
  EXPECT_EQ(kModelFields[218].name, "binned");

  EXPECT_EQ(kModelFields[kOptionFieldIndex[0]].name, "learning_rate");
  EXPECT_EQ(kModelFields[kOptionFieldIndex[1]].name, "max_depth");
  EXPECT_EQ(kModelFields[kOptionFieldIndex[146]].name, "jit_ltso_enabled");

  std::vector<std::string> visited;
  VarnoltModel model;
  for_each_option(model, [&](const FieldInfo& info, auto&) {
    // Each option's param must equal the number visited before it, so the visits run 0, 1, …, 146
    // with no gaps or repeats.
    EXPECT_EQ(info.param, static_cast<int>(visited.size()));
    visited.emplace_back(info.name);
  });
  ASSERT_EQ(visited.size(), 147u);
  EXPECT_EQ(visited[12], "seed");
  EXPECT_EQ(visited[30], "thermal_n_exp");
}

TEST(FieldTable, VisitorsReachTheNamedMembers) {
  VarnoltModel model;
  std::size_t count = 0;
  // for_each_field visits in table order: each index matches the running count, ending at 230.
  for_each_field(model, [&](const FieldInfo& info, auto&) { EXPECT_EQ(info.index, count++); });
  EXPECT_EQ(count, 230u);

  // Writing through the visitor must land in the member of the same name.
  ASSERT_TRUE(visit_field(model, *find_field("ordered_ctr_smooth"), [](const FieldInfo&, auto& v) {
    // The visitor is generic, and only a double member is written. If ordered_ctr_smooth had any
    // other type the write would be skipped, and the check below would fail.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, double>) v = 7.5;
  }));
  EXPECT_EQ(model.ordered_ctr_smooth, 7.5);
  // 230 is one past the last field. visit_field must return false and never call the visitor;
  // FAIL() inside it flags a call.
  EXPECT_FALSE(visit_field(model, 230, [](const FieldInfo&, auto&) { FAIL(); }));

  // jit_ltso_enabled is the last parameter (position 146), yet it sits at table index 213, not at
  // the end of the table.
  EXPECT_EQ(find_field("jit_ltso_enabled"), 213u);
  EXPECT_EQ(find_option("jit_ltso_enabled"), 146u);
  EXPECT_EQ(find_option("goss_mode"), std::nullopt);  // a fixed setting, not a parameter
  // Lookup by name is exact: a capitalised first letter finds nothing.
  EXPECT_EQ(find_field("Learning_rate"), std::nullopt);
}

TEST(DefaultRecord, IsTheRecordOfAConstructorCallWithoutArguments) {
  const VarnoltModel m;
  EXPECT_FALSE(m.is_trained());
  EXPECT_EQ(m.learning_rate, 0.3);
  EXPECT_EQ(m.max_depth, 6u);
  EXPECT_EQ(m.task, "regression");
  EXPECT_EQ(m.grow_policy, "depthwise");
  EXPECT_EQ(m.eval_metric, "auto");
  EXPECT_EQ(m.split_criterion, "newton");
  EXPECT_EQ(m.residual_focus_mode, "full");
  EXPECT_EQ(m.residual_focus_hessian_mode, "equal");
  EXPECT_EQ(m.phase_schedule, "");
  EXPECT_EQ(m.seed, 0u);
  EXPECT_EQ(m.adam_eps, 1e-8);
  EXPECT_TRUE(m.cfe_demote_raw);
  EXPECT_EQ(m.jit_catpair_k_buckets, 8);
  EXPECT_EQ(m.jit_catpair_gain_margin, 1.05);
  EXPECT_TRUE(m.cat_features.empty());
  // Fixed settings.
  EXPECT_TRUE(m.cfe_aggmax);
  EXPECT_FALSE(m.cfe_counter);
  EXPECT_EQ(m.goss_mode, "newton");
  EXPECT_EQ(m.ordered_ctr_smooth, 30.0);
  EXPECT_EQ(m.expert_param_penalty, 1e-4);
  EXPECT_EQ(m.ramp_lambda, 10.0);
  EXPECT_EQ(m.cfe_folds, 5u);
  EXPECT_EQ(m.diversity_decay, 0.9);
  // Learned state.
  EXPECT_TRUE(m.trees.empty());
  EXPECT_EQ(m.n_features, 0u);
  EXPECT_EQ(m.n_classes, 0u);
  EXPECT_EQ(m.multiclass_trees_per_class, 1u);
  EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
  EXPECT_EQ(m.best_round, 0u);
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.edges.empty());

  // The defaults are already in range: the rules leave a default record as it is.
  VarnoltModel clamped;
  apply_construction_rules(clamped);
  for_each_option(clamped, [&](const FieldInfo& info, auto& value) {
    bool same = false;
    visit_field(m, info.index, [&](const FieldInfo&, const auto& original) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(original)>,
                                   std::remove_cvref_t<decltype(value)>>) {
        same = original == value;
      }
    });
    EXPECT_TRUE(same) << info.name;
  });
}

TEST(TextSignature, ListsEveryParameterWithItsDefault) {
  const std::string& sig = model_text_signature();
  // rfind with start 0 can match only at position 0, making this a prefix check. Booleans print as
  // True/False, an unset seed as None, and string or structured defaults as "...".
  EXPECT_EQ(sig.rfind(
                "VarnoltModel(learning_rate=0.3, max_depth=6, subsample_rate=1.0, base_score=0.0, "
                "vertical_init=False, vertical_init_cycles=2, lambda_reg=1.0, gamma=0.0, "
                "min_child_weight=1.0, colsample_bytree=1.0, task=..., num_bins=256, seed=None, "
                "grow_policy=...",
                0),
            0u);
  // The signature ends with the last parameter, then the "--" separator line and a blank line.
  const std::string tail = "jit_catpair_gain_margin=1.05, jit_ltso_enabled=False)\n--\n\n";
  ASSERT_GE(sig.size(), tail.size());
  EXPECT_EQ(sig.substr(sig.size() - tail.size()), tail);
  // The leading and trailing ", " make each probe match a whole entry, not the tail of a longer
  // name.
  EXPECT_NE(sig.find(", adam_eps=1e-8, "), std::string::npos);
  EXPECT_NE(sig.find(", cfe_demote_raw=True, "), std::string::npos);
  EXPECT_NE(sig.find(", monotone_constraints=..., "), std::string::npos);
  EXPECT_NE(sig.find(", phase_schedule=..., "), std::string::npos);
}

// One construction rule: the option, the passed value, the stored value.
struct RuleCase {
  const char* option;
  double passed;
  // stored is compared exactly with the value read back after the rules run. It is NaN only for
  // options whose rule lets NaN through, or that have no rule.
  double stored;  // NaN: stored as NaN
};

class ConstructionRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ConstructionRules, StoreTheRuledValue) {
  const RuleCase& c = GetParam();
  VarnoltModel model;
  const auto index = find_field(c.option);
  ASSERT_TRUE(index.has_value()) << c.option;
  // This sentinel survives only if the member is not arithmetic. In that case the comparison fails
  // instead of passing by accident.
  double stored = -12345.0;
  visit_field(model, *index, [&](const FieldInfo&, auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    // passed is converted to the member's own type, so an integer option receives the whole number
    // given in the table.
    if constexpr (std::is_arithmetic_v<T>) v = static_cast<T>(c.passed);
  });
  apply_construction_rules(model);
  visit_field(model, *index, [&](const FieldInfo&, auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_arithmetic_v<T>) stored = static_cast<double>(v);
  });
  if (std::isnan(c.stored)) {
    EXPECT_TRUE(std::isnan(stored)) << c.option << " got " << stored;
  } else {
    EXPECT_EQ(stored, c.stored) << c.option << " passed " << c.passed;
  }
}

// Worked cases. fold_ordered maps 1 to 2 and 17 to 16 but keeps 0, so zero escapes its [2, 16]
// range. thermal maps -1.5, NaN and -0.0 to 0.0. dart_rate is clamped into [0, 0.9] but lets NaN
// through. residual_focus_max_scale sends NaN to 1.0 and clamps into [1, 8]. soft_leaf_bandwidth
// caps -3.0 at -1.0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConstructionRules,
    ::testing::Values(
        RuleCase{"fold_ordered", 0, 0}, RuleCase{"fold_ordered", 1, 2},
        RuleCase{"fold_ordered", 2, 2}, RuleCase{"fold_ordered", 16, 16},
        RuleCase{"fold_ordered", 17, 16}, RuleCase{"main_effect_depth", 0, 1},
        RuleCase{"main_effect_depth", 9, 4}, RuleCase{"corrective_blocks", 0, 1},
        RuleCase{"corrective_blocks", 1000, 256}, RuleCase{"cyclic_partner_bins", 0, 2},
        RuleCase{"cyclic_partner_bins", 1, 2}, RuleCase{"cyclic_partner_bins", 33, 32},
        RuleCase{"cfe_demote_min_card", 1, 2}, RuleCase{"leaf_eb_min_trees", 3, 5},
        RuleCase{"jit_catpair_min_node_rows", 1, 16}, RuleCase{"jit_catpair_top_k", 0, 2},
        RuleCase{"jit_catpair_k_buckets", 0, 2}, RuleCase{"jit_catpair_k_buckets", 200, 8},
        RuleCase{"complement_debias_mode", 255, 3}, RuleCase{"vertical_init_cycles", 0, 1},
        RuleCase{"n_trees_per_round", 0, 1}, RuleCase{"cfe_max_pairs", 65, 64},
        RuleCase{"cat_offset_passes", 5, 4}, RuleCase{"soft_leaf_passes", 7, 6},
        RuleCase{"thermal", -1.5, 0.0}, RuleCase{"thermal", kNaN, 0.0},
        RuleCase{"thermal", -0.0, 0.0}, RuleCase{"cfe_smooth", 0.0, 1e-6},
        RuleCase{"cfe_smooth", kNaN, 1e-6}, RuleCase{"adam_eps", 0.0, 1e-12},
        RuleCase{"jit_catpair_gain_margin", 0.5, 1.0},
        RuleCase{"jit_catpair_gain_margin", kNaN, 1.0},
        RuleCase{"residual_focus_max_scale", kNaN, 1.0},
        RuleCase{"residual_focus_max_scale", 0.5, 1.0},
        RuleCase{"residual_focus_max_scale", 9.0, 8.0},
        RuleCase{"residual_focus_max_scale", 3.0, 3.0}, RuleCase{"dart_rate", 2.0, 0.9},
        RuleCase{"dart_rate", -1.0, 0.0}, RuleCase{"dart_rate", kNaN, kNaN},
        RuleCase{"grad_momentum", 1.0, 0.99}, RuleCase{"soft_leaf_bandwidth", -3.0, -1.0},
        RuleCase{"rank_pair_temperature", 0.0, 0.05}, RuleCase{"jensen_train_temp", 0.1, 0.5},
        RuleCase{"leaf_trim_pct", 0.7, 0.49}, RuleCase{"soft_predict_bandwidth", kNaN, kNaN},
        // Options without a rule keep any value of their type.
        RuleCase{"learning_rate", -2.0, -2.0}, RuleCase{"lambda_reg", kNaN, kNaN},
        RuleCase{"max_depth", 0, 0}, RuleCase{"jit_catpair_max_node_depth", 1e6, 1e6}));

// corrective_min_trees is a fixed setting, so 0 stays 0. thermal, an option in the same record,
// still goes from -4 to 0, which shows the rules did run.
TEST(ConstructionRules, FixedSettingsAreNotRuled) {
  VarnoltModel model;
  model.corrective_min_trees = 0;  // a fixed setting: no rule applies to it
  model.thermal = -4.0;
  apply_construction_rules(model);
  EXPECT_EQ(model.corrective_min_trees, 0u);
  EXPECT_EQ(model.thermal, 0.0);
}

}  // namespace
}  // namespace varnolt
