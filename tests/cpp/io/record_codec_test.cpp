// record_codec_test.cpp: the nested records of the model file: every record written and read back
// in object and array form (non-finite floats included), and the errors of their readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data/training_binning.hpp"
#include "io/binned_codec.hpp"
#include "io/json_values.hpp"
#include "io/tree_codec.hpp"
#include "io/virtual_feature_codec.hpp"
#include "platform/failure.hpp"
#include "io_test_util.hpp"
#include "json_dom.hpp"

namespace varnolt {
namespace {

using test::Dom;
using test::parse_dom;
using test::run_reader;
using test::to_array_form;
using test::to_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
// All 64 bits set gives the largest uint64, used where a full 64-bit integer must stay exact
// instead of passing through a double.
constexpr uint64_t kMaxU64 = ~uint64_t{0};

// Every field takes an edge value: NaN, negative infinity, -0.0, a tiny normal double, and 0.1 +
// 0.2, which needs 17 significant digits to read back equal. It also has an infinite default, the
// largest uint64 and a zero stride.
CatLookup sample_lookup() {
  CatLookup c;
  c.feature = 3;
  c.feature2 = kNoFeature;
  c.feature3 = 7;
  c.bin_values = {0.5, kNaN, -kInf, 1e-300, -0.0, 0.1 + 0.2};
  c.default_value = kInf;
  c.is_numeric = true;
  c.n_coarse_bins = kMaxU64;
  c.pair_stride = 16;
  c.triple_stride = 0;
  return c;
}

// A three-node tree whose arrays reach the limits of their element types: 65535 in the 16-bit
// split bins, 4294967295 in 32-bit features and counts, and the largest uint64 in masks and pairs.
// It also holds the smallest float subnormal, non-finite floats, and one present lookup between
// two absent ones.
DecisionTree sample_tree() {
  DecisionTree t;
  t.split_features = {2, kLeafFeature, kMarginFeature};
  t.split_bins = {65535, 0, 7};
  t.values = {0.25, -kInf, kNaN};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, false, true};
  t.is_oblique_split = {false, true, false};
  t.is_cat_split = {true, false, false};
  t.cat_left_masks = {{kMaxU64, 1}, {}, {}};
  t.oblique_features = {0, kNoFeature, 4294967295u, 1, 2, 3};
  // 3290967.25 fills all 24 significand bits of a float (22 integer bits, 2 fraction bits), so any
  // digit lost in writing shows up as a different value.
  t.oblique_weights = {0.1f,  std::numeric_limits<float>::quiet_NaN(), kInfF, -kInfF, 3290967.25f,
                       1e-45f};
  t.oblique_thresholds = {1e13f, -0.0f, 0.000001f};
  t.cat_lookups = {std::nullopt, sample_lookup(), std::nullopt};
  t.ramp_slopes = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  t.ramp_features = {0, kNoFeature, 1, 1, 2, 2};
  t.ramp_k = 2;
  t.leaf_pair_slopes = {0.5, 0.0, -0.5};
  t.leaf_pair_features = {0, 1, 2, 3, 4, 5};
  t.quad_slopes = {1e21, 1e-7, 2.5e-10};
  t.quad_pairs = {{0, 1}, {kMaxU64, 5}};
  t.quad_n_interactions = 1;
  t.node_h_sum = {10.0, 4.5};
  t.node_count = {100, 4294967295u};
  t.cat_pair_feat2 = {kNoFeature, 3, kNoFeature};
  t.cat_pair_bucket_map_a = {{}, {0, 1, 255}, {}};
  t.cat_pair_bucket_map_b = {{}, {2, 2}, {}};
  t.cat_pair_cell_mask = {0, 0x8000000000000001ull, 0};
  t.cat_pair_k_buckets = {0, 255, 0};
  return t;
}

// One definition of each of the 16 variants, in the order kVariantList names them. CatMeanBy's two
// lists differ in length and CatStdBy's are empty, so round trips cover unequal and empty lists.
std::vector<VirtualFeatureDef> every_variant() {
  return {Identity{4},
          Ratio{3, 7, 0.0015},
          Diff{1, 2},
          Product{0, 4294967295u},
          HingePos{2, 1.0},
          HingeNeg{2, -kInf},
          GatedAbove{1, 2, 0.5},
          GatedBelow{1, 2, kNaN},
          CatMeanBy{1, 4, {0.0, 1.0, 3.0}, {2.5, 0.75}, 1.5},
          CatDevBy{1, 4, {0.0, 1.0, 3.0}, {2.5, 0.75, 1.0}, 1.5},
          CatStdBy{5, 6, {}, {}, kInf},
          Log1p{3, -0.5},
          SqrtAbs{9},
          Square{10},
          Walsh2{0, 0.5, 2, -1.25},
          Walsh3{0, 0.5, 2, -1.25, 4, 1e300}};
}

// Two features by three rows, stored feature by feature. Feature 0 holds codes 0, 1 and the
// missing code 65535, so its sparse entries are rows 0 and 1 with codes 0 and 1. Feature 1 has no
// missing cell and adds none, which gives offsets 0, 2, 2.
BinnedData sample_binned() {
  BinnedData b;
  b.bin_indices = {0, 1, 65535, 2, 2, 0};
  b.bin_edges = {{-kInf, 0.5, kInf}, {}, {kNaN}};
  b.n_features = 2;
  b.n_rows = 3;
  b.is_categorical = {false, true};
  b.feature_has_missing = {true, false};
  b.feature_non_missing_count = {2, 3};
  b.non_missing_offsets = {0, 2, 2};
  b.non_missing_row_indices = {0, 1};
  b.non_missing_bin_values = {0, 1};
  b.cll_hash_bins = LookupCodes(std::vector<uint16_t>{0, 1, 2, 3, 4, 5}, 3);
  b.cll_is_categorical = {false, true};
  b.cll_n_bins = {0, 6};
  b.n_raw_features = 2;
  b.virtual_first_id = kNoVirtualFeature;
  b.virtual_defs = every_variant();
  b.split_pessimism = 0.1;
  b.cat_prototype_bins = 8;
  b.cat_audit_strength = 1e-6;
  b.split_contrast_penalty = 2.0;
  b.signal_gate = 0.25;
  b.row_major.wide = {9, 9, 9};  // never written
  return b;
}

VerticalPrior sample_prior() {
  VerticalPrior p;
  p.mean = -0.0;
  p.edges = {{-kInf, 1.5}, {}};
  p.effects = {{0.1, 0.2, kNaN}, {0.0}};
  return p;
}

// Writes one value with the given writer function and returns the text.
template <class T>
std::string written(void (*write)(JsonWriter&, const T&), const T& value) {
  JsonWriter w;
  write(w, value);
  return w.take();
}

// Reads `text` in full with `read`, then writes the result again.
template <class T>
std::string reread(const std::string& text, T (*read)(JsonReader&),
                   void (*write)(JsonWriter&, const T&)) {
  JsonReader r(text);
  const T value = read(r);
  // finish makes leftover text fail, so a round trip that ignored part of its input could not
  // pass.
  r.finish();
  return written(write, value);
}

// Equal texts from a deterministic writer with round-trip floats mean equal values: every list
// length, integer, flag, present or absent lookup, and float bits (NaN as NaN, -0.0 as -0.0).
template <class T>
void expect_round_trip(const T& value, T (*read)(JsonReader&),
                       void (*write)(JsonWriter&, const T&)) {
  // The output must be compact and must read back to itself. The positional array form built from
  // it must read back to the same object-form text, because the writer emits only object form.
  const std::string object_form = written(write, value);
  EXPECT_EQ(object_form.find_first_of(" \n\t\r"), std::string::npos);
  EXPECT_EQ(reread(object_form, read, write), object_form);
  const std::string array_form = to_text(to_array_form(parse_dom(object_form)));
  EXPECT_EQ(reread(array_form, read, write), object_form) << array_form;
}

TEST(RecordRoundTrip, CatLookup) {
  expect_round_trip(sample_lookup(), read_cat_lookup, write_cat_lookup);
}

TEST(RecordRoundTrip, DecisionTree) {
  expect_round_trip(sample_tree(), read_decision_tree, write_decision_tree);
  // A default tree checks that every list may be empty.
  const DecisionTree empty{};
  expect_round_trip(empty, read_decision_tree, write_decision_tree);
}

TEST(RecordRoundTrip, DecisionTreeList) {
  const std::vector<DecisionTree> trees = {sample_tree(), DecisionTree{}, sample_tree()};
  expect_round_trip(trees, read_decision_trees, write_decision_trees);
  // An empty list is written as a bare pair of brackets.
  EXPECT_EQ(written(write_decision_trees, std::vector<DecisionTree>{}), "[]");
}

TEST(RecordRoundTrip, BinnedData) {
  expect_round_trip(sample_binned(), read_binned_data, write_binned_data);
  expect_round_trip(BinnedData{}, read_binned_data, write_binned_data);
  const std::string text = written(write_binned_data, sample_binned());
  // The held row-major codes never reach the text. The id meaning no virtual feature is written as
  // the largest uint64 followed by a comma, and the read matrix starts with no row-major codes.
  EXPECT_EQ(text.find("row_major_bins"), std::string::npos);
  EXPECT_NE(text.find("\"virtual_first_id\":18446744073709551615,"), std::string::npos);
  JsonReader r(text);
  const BinnedData back = read_binned_data(r);
  EXPECT_TRUE(back.row_major.wide.empty());
  EXPECT_EQ(back.bin_edges[0][0], -kInf);
  EXPECT_TRUE(std::isnan(back.bin_edges[2][0]));
  EXPECT_EQ(back.virtual_defs.size(), 16u);
}

TEST(RecordRoundTrip, VerticalPrior) {
  expect_round_trip(sample_prior(), read_vertical_prior, write_vertical_prior);
  // A float with a whole value is written with a fractional part, as mean 0.0 shows, so it reads
  // back as a float.
  EXPECT_EQ(written(write_vertical_prior, VerticalPrior{}),
            "{\"mean\":0.0,\"edges\":[],\"effects\":[]}");
}

TEST(RecordRoundTrip, VirtualFeatureDefs) {
  expect_round_trip(every_variant(), read_virtual_feature_defs, write_virtual_feature_defs);
  const std::string text = written(write_virtual_feature_defs, every_variant());
  // A newtype variant writes its bare value and a struct variant an object of named fields, each
  // wrapped in a one-key object that names the variant.
  EXPECT_EQ(text.substr(0, 62),
            "[{\"Identity\":4},{\"Ratio\":{\"i\":3,\"j\":7,\"eps_floor\":0.0015}},{\"D");
  EXPECT_NE(text.find("{\"Walsh2\":{\"i\":0,\"threshold_i\":0.5,\"j\":2,\"threshold_j\":-1.25}}"),
            std::string::npos);
  EXPECT_NE(text.find("{\"CatDevBy\":{\"num_i\":1,\"cat_j\":4,\"levels\":[0.0,1.0,3.0],\"means\":"
                      "[2.5,0.75,1.0],\"default_mean\":1.5}}"),
            std::string::npos);
  // Non-finite floats are written as quoted strings; the only infinite default in every_variant is
  // CatStdBy's.
  EXPECT_NE(text.find("\"default\":\"Infinity\""), std::string::npos);
}

TEST(RecordRoundTrip, TreeFieldsComeBackAsWritten) {
  const std::string text = written(write_decision_tree, sample_tree());
  JsonReader r(text);
  const DecisionTree t = read_decision_tree(r);
  ASSERT_EQ(t.cat_lookups.size(), 3u);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  ASSERT_TRUE(t.cat_lookups[1].has_value());
  // The largest uint64 must arrive exact, which a double cannot hold.
  EXPECT_EQ(t.cat_lookups[1]->n_coarse_bins, kMaxU64);
  EXPECT_TRUE(std::isnan(t.values[2]));
  EXPECT_EQ(t.oblique_weights[4], 3290967.25f);
  EXPECT_EQ(t.missing_goes_left, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(t.quad_pairs[1].first, kMaxU64);
  EXPECT_EQ(t.ramp_k, 2u);
}

// Both forms of a nested record may stand inside either form of its parent.
TEST(RecordForms, MixedFormsReadTheSame) {
  const std::string lookup_object = written(write_cat_lookup, sample_lookup());
  const std::string lookup_array = to_text(to_array_form(parse_dom(lookup_object)));
  DecisionTree t;
  t.cat_lookups = {std::nullopt, sample_lookup()};
  const std::string object_tree = written(write_decision_tree, t);
  Dom array_tree = to_array_form(parse_dom(object_tree));
  // Position 12 of the array form is cat_lookups, the list the object-form edit below reaches by
  // key. Its second entry, the present lookup, is swapped for the lookup's object form, and the
  // object-form tree then gets the array-form lookup instead.
  array_tree.items[12].second.items[1].second = parse_dom(lookup_object);
  EXPECT_EQ(reread(to_text(array_tree), read_decision_tree, write_decision_tree), object_tree);
  Dom mixed_object = parse_dom(object_tree);
  test::find_key(mixed_object, "cat_lookups")->items[1].second = parse_dom(lookup_array);
  EXPECT_EQ(reread(to_text(mixed_object), read_decision_tree, write_decision_tree), object_tree);
}

TEST(RecordForms, KeyOrderBlanksAndUnknownKeysDoNotMatter) {
  const std::string object_tree = written(write_decision_tree, sample_tree());
  Dom reversed = parse_dom(object_tree);
  // Reversing puts every key out of written order. The two unknown keys share the name extra,
  // which must not count as a duplicate, and the first hides a values key one level down that must
  // not reach the tree's own values.
  std::reverse(reversed.items.begin(), reversed.items.end());
  reversed.items.emplace_back("extra", parse_dom("{\"values\":[[{}]],\"x\":null}"));
  reversed.items.emplace_back("extra", parse_dom("7"));
  EXPECT_EQ(reread(to_text(reversed), read_decision_tree, write_decision_tree), object_tree);

  const std::string compact = "{\"mean\":0.0,\"edges\":[],\"effects\":[]}";
  // A whole number is accepted for the f64 mean and written back as 0.0; the next two inputs add
  // reordered keys, an unknown key and blanks (CR, LF, tab) around the tokens.
  EXPECT_EQ(reread("[0.0,[],[]]", read_vertical_prior, write_vertical_prior), compact);
  EXPECT_EQ(reread("{ \"effects\" : [ ] , \"edges\" : [ ] , \"mean\" : 0 , \"x\" : {\"y\":[1]} }",
                   read_vertical_prior, write_vertical_prior),
            compact);
  EXPECT_EQ(reread("\r\n[ 0 ,\t[ ] , [ ] ]\n", read_vertical_prior, write_vertical_prior), compact);
}

// A field's key spelled with escapes matches after decoding; another spelling never does.
TEST(RecordForms, KeysMatchExactlyAfterDecoding) {
  // The escaped key decodes to mean and fills that field.
  EXPECT_EQ(reread("{\"m\\u0065an\":1,\"edges\":[],\"effects\":[]}", read_vertical_prior,
                   write_vertical_prior),
            "{\"mean\":1.0,\"edges\":[],\"effects\":[]}");
  // Column 21 is the byte count through the closing quote of the plain second key: the duplicate
  // is caught as soon as that key is read, before its colon.
  EXPECT_EQ(run_reader("{\"m\\u0065an\":1,\"mean\":2,\"edges\":[],\"effects\":[]}",
                       [](JsonReader& r) {
                         read_vertical_prior(r);
                         return std::string("ok");
                       }),
            "duplicate field `mean` at line 1 column 21");
  // Neither Mean nor mean with a trailing blank matches, so both are skipped as unknown. The
  // missing field is reported at column 44, after the closing brace, once the whole object has
  // been read.
  EXPECT_EQ(run_reader("{\"Mean\":1,\"mean \":2,\"edges\":[],\"effects\":[]}",
                       [](JsonReader& r) {
                         read_vertical_prior(r);
                         return std::string("ok");
                       }),
            "missing field `mean` at line 1 column 44");
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

// Lets gtest print a failing case by its input text.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input; }

// Returns ok, or the error text run_reader reports, which ends with line and column.
template <class T>
std::string outcome(T (*read)(JsonReader&), const std::string& input) {
  return run_reader(input, [&](JsonReader& r) {
    read(r);
    return std::string("ok");
  });
}

class PriorErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(PriorErrors, Message) {
  EXPECT_EQ(outcome(read_vertical_prior, GetParam().input), GetParam().expected);
}
// Columns count the bytes consumed when the error is raised: null fails at column 4 after its four
// letters, the empty input at column 0. Too few array values give invalid length with the count
// found; one value too many gives trailing characters. In object form a missing field is reported
// at the closing brace (column 23 for the first object case), and {"mean":0,"mean":1} fails at
// column 16, just after the repeated key.
INSTANTIATE_TEST_SUITE_P(
    Table, PriorErrors,
    ::testing::Values(
        ErrorCase{
            "[0.0,[]]",
            "invalid length 2, expected struct VerticalPrior with 3 elements at line 1 column 8"},
        ErrorCase{
            "[0.0,[] ] ",
            "invalid length 2, expected struct VerticalPrior with 3 elements at line 1 column 9"},
        ErrorCase{
            "[]",
            "invalid length 0, expected struct VerticalPrior with 3 elements at line 1 column 2"},
        ErrorCase{"[0.0,[],[],1]", "trailing characters at line 1 column 12"},
        ErrorCase{"[0.0,[],[],]", "trailing comma at line 1 column 12"},
        ErrorCase{"[0.0,[],[]", "EOF while parsing a list at line 1 column 10"},
        ErrorCase{"null", "invalid type: null, expected struct VerticalPrior at line 1 column 4"},
        ErrorCase{"\"p\"",
                  "invalid type: string \"p\", expected struct VerticalPrior at line 1 column 3"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"{\"mean\":0.0,\"edges\":[]}", "missing field `effects` at line 1 column 23"},
        ErrorCase{"{}", "missing field `mean` at line 1 column 2"},
        ErrorCase{"{\"mean\":0,\"mean\":1}", "duplicate field `mean` at line 1 column 16"},
        ErrorCase{"{\"mean\":0,\"mean\" }", "duplicate field `mean` at line 1 column 18"},
        ErrorCase{"{\"mean\":0,\"mean\"  :1}", "duplicate field `mean` at line 1 column 18"},
        ErrorCase{"{\"mean\":0,\"mean\"", "duplicate field `mean` at line 1 column 16"},
        ErrorCase{"{\"mean\":null}", "invalid type: null, expected f64 at line 1 column 12"},
        ErrorCase{"{\"mean\":0,\"edges\":[[1]],\"effects\":[[[1]]]}",
                  "invalid type: sequence, expected f64 at line 1 column 36"},
        ErrorCase{"{\"mean\":0,\"edges\":null}",
                  "invalid type: null, expected a sequence at line 1 column 22"},
        ErrorCase{"{,}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\"mean\":0.0,}", "trailing comma at line 1 column 13"},
        ErrorCase{"{\"mean\":0.0 \"edges\":[]}", "expected `,` or `}` at line 1 column 13"},
        ErrorCase{"{\"mean\" 0.0}", "expected `:` at line 1 column 9"},
        ErrorCase{"{\"mean\"", "EOF while parsing an object at line 1 column 7"},
        ErrorCase{"{\"mean\":", "EOF while parsing a value at line 1 column 8"},
        ErrorCase{"{\"x\":", "EOF while parsing a value at line 1 column 5"},
        ErrorCase{
            "{\"me\tan\":0}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        ErrorCase{"{\"mean\":0,\"edges\":[],\"effects\":[]\f}",
                  "expected `,` or `}` at line 1 column 34"},
        ErrorCase{"{\"mean\":0,\"edges\":[],\"effects\":[]}}",
                  "trailing characters at line 1 column 35"}));

class CatLookupErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(CatLookupErrors, Message) {
  EXPECT_EQ(outcome(read_cat_lookups, GetParam().input), GetParam().expected);
}
// read_cat_lookups reads a list of optional lookups, with null meaning absent. A present lookup in
// array form needs exactly 9 values, and the seventh is a usize, so -4 fails there. A word that
// starts like null but departs from it fails where it departs, column 5 for nulx; 4294967296 is
// one more than the largest uint32.
INSTANTIATE_TEST_SUITE_P(
    Table, CatLookupErrors,
    ::testing::Values(
        ErrorCase{"[null,[1,2,3,[],0.5,true,4,5,6],null]", "ok"},
        ErrorCase{
            "[[1,2,3,[],0.5,true,4,5]]",
            "invalid length 8, expected struct CatLookup with 9 elements at line 1 column 24"},
        ErrorCase{"[[1,2,3,[],0.5,true,4,5,6,7]]", "trailing characters at line 1 column 27"},
        ErrorCase{"[5]", "invalid type: integer `5`, expected struct CatLookup at line 1 column 2"},
        ErrorCase{"[nul", "EOF while parsing a value at line 1 column 4"},
        ErrorCase{"[nulx]", "expected ident at line 1 column 5"},
        ErrorCase{"[{\"feature\":1}]", "missing field `feature2` at line 1 column 14"},
        ErrorCase{"[[4294967296]]",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
        ErrorCase{"[[1,2,3,[],0.5,true,-4,5,6]]",
                  "invalid value: integer `-4`, expected usize at line 1 column 22"},
        ErrorCase{"null", "invalid type: null, expected a sequence at line 1 column 4"}));

// These inputs start from a default tree so each case changes one thing: a key removed, a key's
// value replaced, or the array form cut or padded to n values.
std::string tree_without(std::initializer_list<std::string_view> keys) {
  Dom d = parse_dom(written(write_decision_tree, DecisionTree{}));
  for (const std::string_view k : keys) test::remove_key(d, k);
  return to_text(d);
}

std::string tree_with(std::string_view key, std::string_view value) {
  Dom d = parse_dom(written(write_decision_tree, DecisionTree{}));
  *test::find_key(d, key) = parse_dom(value);
  return to_text(d);
}

std::string tree_array(std::size_t n) {
  Dom d = to_array_form(parse_dom(written(write_decision_tree, DecisionTree{})));
  // resize truncates when n is smaller and pads with unnamed empty lists when it is larger.
  d.items.resize(n, {"", parse_dom("[]")});
  return to_text(d);
}

// Drops the position, so the tree and binned tables, whose inputs are long generated texts,
// compare messages only.
std::string error_message(const std::string& outcome_text) {
  return outcome_text.substr(0, outcome_text.find(" at line "));
}

class TreeErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(TreeErrors, Message) {
  EXPECT_EQ(error_message(outcome(read_decision_tree, GetParam().input)), GetParam().expected);
}
// 28 array values are required, a 29th is accepted and a 30th is trailing. When several fields are
// missing, the first in field order is named, so split_bins comes before node_count. Each limit
// case pairs the largest value of a width with one more.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeErrors,
    ::testing::Values(
        ErrorCase{tree_with("ramp_k", "0"), "ok"},
        ErrorCase{tree_without({"ramp_k"}), "missing field `ramp_k`"},
        ErrorCase{tree_without({"node_count", "split_bins"}), "missing field `split_bins`"},
        ErrorCase{tree_array(27),
                  "invalid length 27, expected struct DecisionTree with 28 elements"},
        ErrorCase{tree_array(28), "ok"}, ErrorCase{tree_array(29), "ok"},
        ErrorCase{tree_array(30), "trailing characters"},
        ErrorCase{tree_with("split_features", "[4294967295]"), "ok"},
        ErrorCase{tree_with("split_features", "[4294967296]"),
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{tree_with("split_bins", "[65535]"), "ok"},
        ErrorCase{tree_with("split_bins", "[65536]"),
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{tree_with("cat_pair_k_buckets", "[256]"),
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{tree_with("cat_pair_bucket_map_b", "[[1],[256]]"),
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{tree_with("values", "[null]"), "invalid type: null, expected f64"},
        ErrorCase{tree_with("oblique_weights", "[null]"), "invalid type: null, expected f32"},
        ErrorCase{tree_with("quad_pairs", "[[1]]"), "invalid length 1, expected a tuple of size 2"},
        ErrorCase{tree_with("quad_pairs", "[[1,2,3]]"), "trailing characters"},
        ErrorCase{tree_with("quad_pairs", "[[1,1.5]]"),
                  "invalid type: floating point `1.5`, expected usize"},
        ErrorCase{tree_with("ramp_k", "-1"), "invalid value: integer `-1`, expected usize"},
        ErrorCase{tree_with("cat_left_masks", "[[-1]]"),
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{tree_with("cat_pair_cell_mask", "[1.0]"),
                  "invalid type: floating point `1.0`, expected u64"},
        ErrorCase{tree_with("missing_goes_left", "[1]"),
                  "invalid type: integer `1`, expected a boolean"},
        ErrorCase{tree_with("cat_lookups", "[{}]"), "missing field `feature`"}));

// second + 8 is the offset just past the closing quote of the second "values" key, which is 8
// bytes with its quotes. Cutting the text right there still gives the duplicate error, so it is
// raised before the colon or the value is read.
TEST(TreeErrors, DuplicateKeyFailsBeforeItsValue) {
  std::string text = written(write_decision_tree, DecisionTree{});
  text.insert(1, "\"values\":[],");
  const std::size_t second = text.find("\"values\"", 5);
  EXPECT_EQ(outcome(read_decision_tree, text),
            "duplicate field `values` at line 1 column " + std::to_string(second + 8));
  EXPECT_EQ(error_message(outcome(read_decision_tree, text.substr(0, second + 8))),
            "duplicate field `values`");
}

class TreeListErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(TreeListErrors, Message) {
  EXPECT_EQ(outcome(read_decision_trees, GetParam().input), GetParam().expected);
}
// In "[{},]" the element fails at column 3, before the trailing comma is reached.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeListErrors,
    ::testing::Values(
        ErrorCase{"[]", "ok"},
        ErrorCase{"[null]", "invalid type: null, expected struct DecisionTree at line 1 column 5"},
        ErrorCase{"null", "invalid type: null, expected a sequence at line 1 column 4"},
        ErrorCase{
            "[[]]",
            "invalid length 0, expected struct DecisionTree with 28 elements at line 1 column 3"},
        ErrorCase{"[{}]", "missing field `split_features` at line 1 column 3"},
        ErrorCase{"[{},]", "missing field `split_features` at line 1 column 3"},
        ErrorCase{"[", "EOF while parsing a list at line 1 column 1"}));

std::string binned_without(std::initializer_list<std::string_view> keys) {
  Dom d = parse_dom(written(write_binned_data, BinnedData{}));
  for (const std::string_view k : keys) test::remove_key(d, k);
  return to_text(d);
}

std::string binned_with(std::string_view key, std::string_view value) {
  Dom d = parse_dom(written(write_binned_data, BinnedData{}));
  *test::find_key(d, key) = parse_dom(value);
  return to_text(d);
}

std::string binned_array(std::size_t n) {
  Dom d = to_array_form(parse_dom(written(write_binned_data, BinnedData{})));
  // Pads with the number 0, which fits the numeric fields and fails where a boolean is required.
  d.items.resize(n, {"", parse_dom("0")});
  return to_text(d);
}

// The 21 values of an empty matrix's array form followed by `tail` (which closes the array).
std::string binned_array_then(const std::string& tail) {
  std::string text = binned_array(21);
  // Compact text always ends with the closing bracket; dropping it lets tail add values and close
  // the array.
  text.pop_back();
  return text + tail;
}

class BinnedErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(BinnedErrors, Message) {
  EXPECT_EQ(error_message(outcome(read_binned_data, GetParam().input)), GetParam().expected);
}
// 20 or 21 values read, since signal_gate, the 21st, may be absent. A 22nd value must be a
// boolean, and anything after it is trailing. 18446744073709551616, one past the largest uint64,
// parses as floating point and is then refused as a usize. A whole number is taken where a float
// is expected, but never a float where an integer is.
INSTANTIATE_TEST_SUITE_P(
    Table, BinnedErrors,
    ::testing::Values(
        ErrorCase{binned_without({"signal_gate"}), "ok"}, ErrorCase{binned_array(20), "ok"},
        ErrorCase{binned_array(21), "ok"},
        ErrorCase{binned_array(19),
                  "invalid length 19, expected struct BinnedData with 21 elements"},
        ErrorCase{"[]", "invalid length 0, expected struct BinnedData with 21 elements"},
        // The 22nd value is the optional flag of the unseen code.
        ErrorCase{binned_array_then(",false]"), "ok"},
        ErrorCase{binned_array(22), "invalid type: integer `0`, expected a boolean"},
        ErrorCase{binned_array_then(",true,0]"), "trailing characters"},
        ErrorCase{binned_without({"n_rows", "bin_edges"}), "missing field `bin_edges`"},
        ErrorCase{binned_with("bin_indices", "[65535]"), "ok"},
        ErrorCase{binned_with("bin_indices", "[65536]"),
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{binned_with("non_missing_row_indices", "[4294967296]"),
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{binned_with("virtual_first_id", "18446744073709551616"),
                  "invalid type: floating point `1.8446744073709552e+19`, expected usize"},
        ErrorCase{binned_with("cat_prototype_bins", "2.0"),
                  "invalid type: floating point `2.0`, expected usize"},
        ErrorCase{binned_with("split_pessimism", "1"), "ok"},
        ErrorCase{binned_with("is_categorical", "[0]"),
                  "invalid type: integer `0`, expected a boolean"},
        ErrorCase{binned_with("virtual_defs", "null"), "invalid type: null, expected a sequence"},
        ErrorCase{"true", "invalid type: boolean `true`, expected struct BinnedData"},
        ErrorCase{"0", "invalid type: integer `0`, expected struct BinnedData"},
        ErrorCase{"\"b\"", "invalid type: string \"b\", expected struct BinnedData"},
        ErrorCase{"null", "invalid type: null, expected struct BinnedData"}));

// Narrowed codes are written as the 16-bit columns they stand for, byte for byte the text of the
// same matrix never narrowed: a missing byte code as 65535, the wide columns between them in
// feature order.
TEST(BinnedWrites, NarrowedCodesWriteTheWideText) {
  BinnedData b = sample_binned();
  b.row_major = RowMajorCodes{};
  // By column, feature 0 is 0, 1, missing; feature 1 is 300, 2, 0; feature 2 is 7, missing, 254.
  // The sparse lists below follow: feature 0 keeps rows 0 and 1, feature 2 keeps rows 0 and 2 with
  // codes 7 and 254, giving offsets 0, 2, 2, 4.
  b.bin_indices = {0, 1, 65535, 300, 2, 0, 7, 65535, 254};
  b.bin_edges = {{-kInf, 0.5, kInf}, {}, {kNaN}};
  b.n_features = 3;
  b.is_categorical = {false, false, false};
  b.feature_has_missing = {true, false, true};
  b.feature_non_missing_count = {2, 3, 2};
  b.non_missing_offsets = {0, 2, 2, 4};
  b.non_missing_row_indices = {0, 1, 0, 2};
  b.non_missing_bin_values = {0, 1, 7, 254};
  b.cll_hash_bins = LookupCodes(std::vector<uint16_t>(9, 0), 3);
  b.cll_is_categorical = {false, false, false};
  b.cll_n_bins = {0, 0, 0};
  b.n_raw_features = 3;
  const std::string wide = written(write_binned_data, b);
  narrow_codes(b);
  ASSERT_TRUE(codes_narrowed(b));
  // Feature 1 holds 300, which does not fit a byte, so it stays 16-bit; the other two have codes
  // up to 254.
  ASSERT_EQ(b.code_is_narrow, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(written(write_binned_data, b), wide);
}

// A matrix built from raw rows holds no sparse list: the writer reads the entries from its
// codes, byte columns and 16-bit ones, and must write the text of the same lists held in memory
// (what a file read back holds). An offset that the column does not match is a broken invariant,
// not a file whose lists disagree with its offsets.
TEST(BinnedWrites, SparseEntriesFromTheCodesWriteTheHeldListsText) {
  // Feature 0 is missing where r % 3 == 0, which is 13 of rows 0 through 36. Feature 1 is never
  // missing. Feature 2 is present only where r % 5 == 1, rows 1, 6, ..., 36, which is 8 rows. The
  // rebuilt lists therefore hold 24 + 8 = 32 entries.
  const std::size_t n = 37;
  std::vector<double> rows(n * 3);
  for (std::size_t r = 0; r < n; ++r) {
    rows[r * 3] = r % 3 == 0 ? kNaN : static_cast<double>(r % 11);
    rows[r * 3 + 1] = static_cast<double>(r);  // no missing cell
    rows[r * 3 + 2] = r % 5 == 1 ? static_cast<double>(r) : kNaN;
  }
  for (const std::size_t bins : {8, 400}) {
    BinnedData b = build_binned_data(rows, n, 3, bins, {}, 0);
    ASSERT_FALSE(sparse_lists_held(b));
    const std::string from_codes = written(write_binned_data, b);
    // Each pass rebuilds the lists from training_code and skips features with no missing cell,
    // which get no sparse entries.
    for (std::size_t f = 0; f < 3; ++f) {
      if (!b.feature_has_missing[f]) continue;
      for (std::size_t r = 0; r < n; ++r) {
        const uint16_t code = training_code(b, f, r);
        if (code == kMissingCode) continue;
        b.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
        b.non_missing_bin_values.push_back(code);
      }
    }
    ASSERT_TRUE(sparse_lists_held(b));
    EXPECT_EQ(b.non_missing_row_indices.size(), (n - 13) + 8);
    EXPECT_EQ(written(write_binned_data, b), from_codes) << bins << " bins";
  }
  BinnedData b = build_binned_data(rows, n, 3, 8, {}, 0);
  // non_missing_offsets[3] closes the last feature's run. Setting it one past the entries the
  // column yields breaks the invariant, and the writer throws instead of writing.
  b.non_missing_offsets[3] += 1;
  EXPECT_THROW(written(write_binned_data, b), InternalFailure);
}

TEST(BinnedReads, AbsentOptionalFieldsTakeDefaultsAndUnknownKeysAreSkipped) {
  BinnedData b = sample_binned();
  b.signal_gate = 0.75;
  b.codes_unseen_levels = true;
  Dom d = parse_dom(written(write_binned_data, b));
  // Both removed keys are optional, and the two added keys are unknown to the reader.
  // row_major_bins is never written, so it is skipped like any other unknown key.
  test::remove_key(d, "signal_gate");
  test::remove_key(d, "codes_unseen_levels");
  d.items.emplace_back("row_major_bins", parse_dom("[1,2,3]"));
  d.items.emplace_back("mean", parse_dom("{\"edges\":5}"));
  const std::string text = to_text(d);
  JsonReader r(text);
  const BinnedData back = read_binned_data(r);
  EXPECT_EQ(back.signal_gate, 0.0);
  // A file written before unseen categories had a code of their own keeps coding them missing.
  EXPECT_FALSE(back.codes_unseen_levels);
  EXPECT_TRUE(back.row_major.wide.empty() && back.row_major.narrow.empty());
  EXPECT_EQ(back.bin_indices, b.bin_indices);

  // In array form the last value is the unseen-code flag and the one before it is signal_gate.
  // Dropping one value keeps 0.75; dropping both gives the default 0.0.
  Dom a = to_array_form(parse_dom(written(write_binned_data, b)));
  a.items.pop_back();
  const std::string short_text = to_text(a);
  JsonReader rs(short_text);
  const BinnedData without_flag = read_binned_data(rs);
  EXPECT_EQ(without_flag.signal_gate, 0.75);
  EXPECT_FALSE(without_flag.codes_unseen_levels);
  a.items.pop_back();
  const std::string array_text = to_text(a);
  JsonReader ra(array_text);
  EXPECT_EQ(read_binned_data(ra).signal_gate, 0.0);
}

TEST(BinnedReads, IntegerReadsAsFloat) {
  const std::string text = binned_with("split_pessimism", "1");
  JsonReader r(text);
  EXPECT_EQ(read_binned_data(r).split_pessimism, 1.0);
}

TEST(BinnedReads, OptionalBinned) {
  // A blank before null is accepted.
  JsonReader r(" null");
  EXPECT_FALSE(read_optional_binned_data(r).has_value());
  const std::string text = written(write_binned_data, sample_binned());
  JsonReader r2(text);
  EXPECT_TRUE(read_optional_binned_data(r2).has_value());
  // nul runs out of input at column 3, while nil departs from null at its second byte and fails at
  // column 2.
  EXPECT_EQ(outcome(read_optional_binned_data, "nul"),
            "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(outcome(read_optional_binned_data, "nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(outcome(read_optional_binned_data, ""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(written(write_optional_binned_data, std::optional<BinnedData>{}), "null");
}

// The unknown-variant message lists the variants in this order.
const std::string kVariantList =
    "`Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, `GatedBelow`, "
    "`CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, `Walsh2`, `Walsh3`";

class VirtualDefErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(VirtualDefErrors, Message) {
  EXPECT_EQ(outcome(read_virtual_feature_defs, GetParam().input), GetParam().expected);
}
// A variant is a one-key object named after it. Names must match case and blanks exactly once
// escapes are decoded. An empty object, a second key, or an element that is not an object fails as
// expected value. A bare name string is a unit variant, which no variant here accepts. A quoted
// NaN is accepted for a float; null is not.
INSTANTIATE_TEST_SUITE_P(
    Table, VirtualDefErrors,
    ::testing::Values(
        ErrorCase{"[]", "ok"}, ErrorCase{"[{\"Identity\":4}]", "ok"},
        ErrorCase{"[{\"Identity\":4.0}]",
                  "invalid type: floating point `4.0`, expected u32 at line 1 column 16"},
        ErrorCase{"[{\"Identity\":-1}]",
                  "invalid value: integer `-1`, expected u32 at line 1 column 15"},
        ErrorCase{"[{\"Identity\":null}]", "invalid type: null, expected u32 at line 1 column 17"},
        ErrorCase{"[{\"Diff\":{\"i\":1}}]", "missing field `j` at line 1 column 16"},
        ErrorCase{"[{\"Diff\":{}}]", "missing field `i` at line 1 column 11"},
        ErrorCase{"[{\"Diff\":{\"i\":1,\"i\":2,\"j\":3}}]",
                  "duplicate field `i` at line 1 column 19"},
        ErrorCase{"[{\"SqrtAbs\":[]}]",
                  "invalid length 0, expected struct variant VirtualFeatureDef::SqrtAbs with 1 "
                  "element at line 1 column 14"},
        ErrorCase{"[{\"Walsh3\":[1,2.0,3]}]",
                  "invalid length 3, expected struct variant VirtualFeatureDef::Walsh3 with 6 "
                  "elements at line 1 column 20"},
        ErrorCase{"[{\"Diff\":[1,2,3]}]", "trailing characters at line 1 column 15"},
        ErrorCase{"[{\"Diff\":[1,2,]}]", "trailing comma at line 1 column 15"},
        ErrorCase{"[\"Ratio\"]",
                  "invalid type: unit variant, expected struct variant at line 1 column 8"},
        ErrorCase{"[\"Identity\"]",
                  "invalid type: unit variant, expected newtype variant at line 1 column 11"},
        ErrorCase{"[\"ratio\"]", "unknown variant `ratio`, expected one of " + kVariantList +
                                     " at line 1 column 8"},
        ErrorCase{"[{\"Ratio \":[1,2,3]}]", "unknown variant `Ratio `, expected one of " +
                                                kVariantList + " at line 1 column 10"},
        ErrorCase{"[{\"\\u0052atio\":[1,2,3]}]", "ok"},
        ErrorCase{"[{}]", "expected value at line 1 column 3"},
        ErrorCase{"[{\"Diff\":[1,2],\"Square\":[1]}]", "expected value at line 1 column 15"},
        ErrorCase{"[null]", "expected value at line 1 column 2"},
        ErrorCase{"[5]", "expected value at line 1 column 2"},
        ErrorCase{"[[]]", "expected value at line 1 column 2"},
        ErrorCase{"[{\"Ratio\":null}]",
                  "invalid type: null, expected struct variant VirtualFeatureDef::Ratio at line 1 "
                  "column 14"},
        ErrorCase{"[{\"Ratio\":5}]",
                  "invalid type: integer `5`, expected struct variant VirtualFeatureDef::Ratio at "
                  "line 1 column 11"},
        ErrorCase{"[{\"Ratio\":x}]", "expected value at line 1 column 11"},
        ErrorCase{"null", "invalid type: null, expected a sequence at line 1 column 4"},
        ErrorCase{"[{1:2}]", "key must be a string at line 1 column 3"},
        ErrorCase{"[{\"Ratio\" 1}]", "expected `:` at line 1 column 11"},
        ErrorCase{"[{", "EOF while parsing an object at line 1 column 2"},
        ErrorCase{"[{\"Ratio\"", "EOF while parsing an object at line 1 column 9"},
        ErrorCase{"[{\"Ratio\":", "EOF while parsing a value at line 1 column 10"},
        ErrorCase{"[{\"Diff\":[1,2]", "EOF while parsing an object at line 1 column 14"},
        ErrorCase{"[{\"HingePos\":{\"i\":2,\"threshold\":\"NaN\"}}]", "ok"},
        ErrorCase{"[{\"HingePos\":{\"i\":2,\"threshold\":null}}]",
                  "invalid type: null, expected f64 at line 1 column 36"},
        ErrorCase{
            "[{\"CatMeanBy\":{\"num_i\":0,\"cat_j\":1,\"levels\":5,\"values\":[],\"default\":0}}]",
            "invalid type: integer `5`, expected a sequence at line 1 column 45"}));

TEST(VirtualDefReads, FormsAndSkippedKeys) {
  const std::string ratio = "[{\"Ratio\":{\"i\":3,\"j\":7,\"eps_floor\":0.0015}}]";
  // A struct variant may also come as an array of its values in field order, or with its keys in
  // any order. Unknown keys inside a variant are dropped, whatever their value.
  EXPECT_EQ(
      reread("[{\"Ratio\":[3,7,0.0015]}]", read_virtual_feature_defs, write_virtual_feature_defs),
      ratio);
  EXPECT_EQ(reread("[ { \"Ratio\" : { \"eps_floor\" : 0.0015 , \"j\" : 7 , \"i\" : 3 } } ]",
                   read_virtual_feature_defs, write_virtual_feature_defs),
            ratio);
  EXPECT_EQ(reread("[{\"HingePos\":{\"i\":2,\"threshold\":1}}]", read_virtual_feature_defs,
                   write_virtual_feature_defs),
            "[{\"HingePos\":{\"i\":2,\"threshold\":1.0}}]");
  EXPECT_EQ(reread("[{\"Diff\":{\"i\":1,\"j\":2,\"threshold\":0.5,\"eps_floor\":[{}]}}]",
                   read_virtual_feature_defs, write_virtual_feature_defs),
            "[{\"Diff\":{\"i\":1,\"j\":2}}]");
  // The match gives the variant's index, 15 for Walsh3, the last; an unmatched name gives 16, one
  // past it.
  EXPECT_EQ(match_virtual_feature_variant("Walsh3"), 15u);
  EXPECT_EQ(match_virtual_feature_variant("walsh3"), 16u);
}

}  // namespace
}  // namespace varnolt
