// model_record_test.cpp: the model record in the file (230 keys in declaration order, object and
// array forms, absent keys, reader errors with positions) and the top record of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/json_reader.hpp"
#include "io/model_codec.hpp"
#include "io/model_file.hpp"
#include "json_dom.hpp"
#include "model_samples.hpp"
#include "options/field_table.hpp"

namespace varnolt {
namespace {

using test::Dom;
using test::parse_dom;
using test::to_text;

// The exact text the writer puts before the model object, 28 bytes long. Its size is used to cut
// the model object out of a written file and to turn an error position inside the model into a
// file column.
constexpr std::string_view kPrefix = "{\"format_version\":1,\"model\":";

// Wraps a model value, in object or array form, into a complete version-1 file. The final brace
// closes the top object that kPrefix opened.
std::string file_of(const std::string& model_text) {
  return std::string(kPrefix) + model_text + "}";
}

// The text of the parse error, or "ok".
std::string parse_error(std::string_view text) {
  // Only JsonError is turned into text. Any other exception escapes and fails the calling test. A
  // text that loads returns "ok", so a case that expects a message fails visibly on that word.
  try {
    parse_model_file(text);
    return "ok";
  } catch (const JsonError& e) {
    return e.what();
  }
}

// Reads a file and writes its model again. Comparing the result with a freshly written reference
// shows that every field came back, because the writer's output depends only on the model.
std::string resaved(std::string_view text) { return model_file_text(parse_model_file(text).model); }

// The model object of a written file as a tree of tokens.
Dom model_dom(const VarnoltModel& m) {
  const std::string text = model_file_text(m);
  // Drops the 28-byte prefix and the file's last closing brace, leaving exactly the model object's
  // text for the token tree.
  return parse_dom(std::string_view(text).substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
}

// The record's values in declaration order, as the array form holds them (nested records stay in
// object form, which the array form allows).
std::string array_form(const Dom& model, std::size_t n_values) {
  Dom out;
  out.kind = Dom::Kind::Array;
  // Takes the first n_values entries and drops their keys. This relies on the object listing
  // fields in declaration order, as model_dom of a written file does, and needs n_values to be at
  // most the number of entries.
  for (std::size_t i = 0; i < n_values; ++i) out.items.emplace_back("", model.items[i].second);
  return to_text(out);
}

// --- writing ---

TEST(ModelRecordWrite, KeysInDeclarationOrderWithoutWhitespace) {
  const VarnoltModel m = test::sample_model();
  const std::string text = model_file_text(m);
  // 41 is the 28-byte prefix plus the 13 bytes of `{"max_depth":`, so max_depth must be the first
  // key written.
  EXPECT_EQ(text.substr(0, 41), "{\"format_version\":1,\"model\":{\"max_depth\":");
  // The search covers string contents too. It passes only because none of the sample's strings
  // holds a blank.
  EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos);
  // The model object's brace, then the file object's brace.
  EXPECT_EQ(text.substr(text.size() - 2), "}}");
  const Dom dom = model_dom(m);
  ASSERT_EQ(dom.items.size(), kFieldCount);
  for (std::size_t i = 0; i < kFieldCount; ++i) EXPECT_EQ(dom.items[i].first, kModelFields[i].name);
  // All 64 bits set is written as the full unsigned integer, not as a rounded float. The
  // const_cast only adapts the const tree to find_key's parameter.
  EXPECT_EQ(test::find_key(const_cast<Dom&>(dom), "seed")->scalar, "18446744073709551615");
}

// A default-constructed record has no binned data. It still writes every key, with a zero mean
// written as 0.0 and the mode string "full".
TEST(ModelRecordWrite, UntrainedRecordWritesNullBinnedAndEmptyPrior) {
  Dom dom = model_dom(VarnoltModel{});
  EXPECT_EQ(test::find_key(dom, "binned")->scalar, "null");
  EXPECT_EQ(to_text(*test::find_key(dom, "vertical_prior")), "{\"mean\":0.0,\"edges\":[],\"effects\":[]}");
  EXPECT_EQ(test::find_key(dom, "seed")->scalar, "0");
  EXPECT_EQ(test::find_key(dom, "residual_focus_mode")->scalar, "\"full\"");
  EXPECT_EQ(to_text(*test::find_key(dom, "cat_offset_maps")), "[]");
}

TEST(ModelRecordWrite, NestedValueForms) {
  Dom encoded = model_dom(test::sample_encoded_model());
  // A map key is written as a quoted integer. Each fold-evidence entry is a two-element array: the
  // count, then the list of sums.
  EXPECT_EQ(to_text(*test::find_key(encoded, "cfe_tables")), "[{\"-3\":[2.0,[1.0,0.5]]},{}]");
  Dom dom = model_dom(test::sample_model());
  EXPECT_EQ(to_text(*test::find_key(dom, "cat_offset_maps")), "[{\"-5\":0.25},{}]");
  EXPECT_EQ(to_text(*test::find_key(dom, "ordered_ctr_triple_features")), "[[1,0,1]]");
  EXPECT_EQ(to_text(*test::find_key(dom, "monotone_constraints")), "[-1,0,1]");
  // Negative infinity has no JSON number form, so it is written as the string "-Infinity". The
  // reader must accept that string for f64 fields.
  EXPECT_EQ(to_text(*test::find_key(dom, "base_score")), "\"-Infinity\"");
}

// --- reading back ---

TEST(ModelRecordRead, RoundTripIsByteIdentical) {
  const VarnoltModel m = test::sample_model();
  const std::string text = model_file_text(m);
  const ModelSnapshot back = parse_model_file(text);
  EXPECT_EQ(back.format_version, 1u);
  // Equal text after a second write covers all 230 fields at once. The checks below pin the values
  // that a plain numeric comparison could hide.
  EXPECT_EQ(model_file_text(back.model), text);
  // NaN can only be checked with isnan, since NaN never compares equal.
  EXPECT_TRUE(std::isnan(back.model.grad_clip));
  EXPECT_EQ(back.model.base_score, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(back.model.seed, ~uint64_t{0});
  ASSERT_TRUE(back.model.binned.has_value());
  // The reloaded binned data carries no row-major codes, whatever the written record held.
  EXPECT_FALSE(has_row_major_codes(*back.model.binned));
  EXPECT_EQ(back.model.trees.size(), 2u);
  EXPECT_EQ(back.model.tree_in_sample[0][0], ~uint64_t{0});
  const VarnoltModel encoded =
      parse_model_file(model_file_text(test::sample_encoded_model())).model;
  EXPECT_EQ(encoded.cfe_tables[0].entries.at(-3).sums, (std::vector<double>{1.0, 0.5}));
}

TEST(ModelRecordRead, StringsWithEscapesComeBack) {
  VarnoltModel m = test::sample_model();
  // The value holds a quote, a backslash, a newline, a control byte and the two UTF-8 bytes of a
  // non-ASCII character.
  m.phase_schedule = "a\"b\\c\n\x01\xC3\xA9";
  const std::string text = model_file_text(m);
  EXPECT_NE(text.find("\"phase_schedule\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\""), std::string::npos);
  EXPECT_EQ(parse_model_file(text).model.phase_schedule, m.phase_schedule);
}

// The writer lists a map's keys in ascending order, whatever the map's own iteration order, so
// that a map read back writes the same text.
TEST(ModelRecordRead, MapsWithManyEntriesReadBackWhateverTheirOrder) {
  VarnoltModel m = test::sample_encoded_model();
  // The extreme int64 keys check that key text is parsed over the full signed range. The -0.0
  // value checks that the zero's sign survives.
  m.ordered_ctr_maps = {{{1, 0.5}, {-2, 1.5}, {7, -0.0}, {INT64_MIN, 2.0}, {INT64_MAX, 3.0}}};
  for (const int64_t key : {5, -40, 12, 0}) m.cfe_tables[1].entries[key] = CfeEntry{1.0, {0.0}};
  Dom dom = model_dom(m);
  EXPECT_EQ(to_text(*test::find_key(dom, "ordered_ctr_maps")),
            "[{\"-9223372036854775808\":2.0,\"-2\":1.5,\"1\":0.5,\"7\":-0.0,"
            "\"9223372036854775807\":3.0}]");
  // Keys are sorted by numeric value (-40, 0, 5, 12), not by their text, which would put "12"
  // before "5".
  EXPECT_EQ(to_text(*test::find_key(dom, "cfe_tables")),
            "[{\"-3\":[2.0,[1.0,0.5]]},{\"-40\":[1.0,[0.0]],\"0\":[1.0,[0.0]],\"5\":[1.0,[0.0]],"
            "\"12\":[1.0,[0.0]]}]");
  const VarnoltModel back = parse_model_file(model_file_text(m)).model;
  EXPECT_EQ(back.ordered_ctr_maps, m.ordered_ctr_maps);
  EXPECT_TRUE(std::signbit(back.ordered_ctr_maps[0].at(7)));
}

TEST(ModelRecordRead, ShuffledKeysUnknownKeysAndBlanksReadTheSame) {
  const std::string text = model_file_text(test::sample_model());
  Dom dom = model_dom(test::sample_model());
  // A fixed seed keeps the shuffled order the same on every run.
  std::mt19937 gen(7);
  std::shuffle(dom.items.begin(), dom.items.end(), gen);
  // "max_depth " with a trailing blank and "Max_depth" differ from max_depth byte for byte. They
  // are unknown keys, so their values are skipped whatever their shape and no duplicate is
  // reported.
  dom.items.insert(dom.items.begin() + 100, {"max_depth ", parse_dom("[[{\"a\":[]}],null]")});
  dom.items.insert(dom.items.begin() + 3, {"Max_depth", parse_dom("\"x\"")});
  // Unknown keys may repeat. A skipped number may even exceed the double range, like 1e999,
  // without an error.
  dom.items.emplace_back("note", parse_dom("1e999"));
  dom.items.emplace_back("note", parse_dom("{}"));
  std::string model = to_text(dom);
  // Blanks of all four kinds around a few punctuation marks (inserted back to front, so that the
  // earlier positions stay valid).
  for (std::size_t at : {model.find(','), model.find(':'), std::size_t{1}}) model.insert(at, " \t\r\n");
  // Blanks before and after the whole file are allowed.
  EXPECT_EQ(resaved("\n" + std::string(kPrefix) + model + "} \t\r\n"), text);
  // The top record's keys may come in any order and may include unknown keys.
  EXPECT_EQ(resaved("{\"note\":[1,{\"x\":2}],\"model\":" + model + ",\"format_version\":1}"), text);
}

TEST(ModelRecordRead, ArrayFormOfModelAndOfFile) {
  const std::string text = model_file_text(test::sample_model());
  // The first kFieldCount values of the written object, in order, form a complete array-form
  // model.
  const std::string values = array_form(model_dom(test::sample_model()), kFieldCount);
  EXPECT_EQ(resaved(file_of(values)), text);
  EXPECT_EQ(resaved("[1," + values + "]"), text);
  EXPECT_EQ(resaved("[1," + text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1) + "]"),
            text);
}

TEST(ModelRecordRead, RequiredKeysOnlyGiveTheFileDefaults) {
  Dom dom = model_dom(test::sample_model());
  Dom required;
  required.kind = Dom::Kind::Object;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (!model_field_is_optional(i)) required.items.push_back(dom.items[i]);
  }
  // 191 of the 230 fields are required, so 39 may be left out.
  ASSERT_EQ(required.items.size(), 191u);
  const VarnoltModel m = parse_model_file(file_of(to_text(required))).model;
  // The two booleans that default to true when absent.
  EXPECT_TRUE(m.cfe_counter);
  EXPECT_TRUE(m.cfe_aggmax);
  EXPECT_EQ(m.vertical_init_cycles, 0u);
  EXPECT_EQ(m.cfe_folds, 0u);
  EXPECT_EQ(m.cfe_smooth, 0.0);
  // The zero default is +0.0; the sign check tells it apart from -0.0.
  EXPECT_FALSE(std::signbit(m.cfe_smooth));
  EXPECT_EQ(m.main_effect_depth, 0u);
  EXPECT_EQ(m.residual_focus_max_scale, 0.0);
  // An absent mode string reads as empty, not as the "full" that a default-constructed record
  // writes.
  EXPECT_EQ(m.residual_focus_mode, "");
  EXPECT_EQ(m.residual_focus_hessian_mode, "");
  EXPECT_FALSE(m.cfe_demote_raw);
  EXPECT_FALSE(m.binned.has_value());
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.vertical_prior.edges.empty() && m.vertical_prior.effects.empty());
  EXPECT_TRUE(m.cfe_tables.empty() && m.ordered_ctr_priors.empty() && m.cfe_tuples.empty());
  // Required fields keep what the file says.
  EXPECT_EQ(m.max_depth, 9u);
  // Required values are kept exactly as written.
  EXPECT_EQ(m.trees.size(), 2u);
}

TEST(ModelRecordRead, GivenFalseForTrueDefaultsStaysFalse) {
  VarnoltModel src = test::sample_model();
  src.cfe_counter = false;
  src.cfe_aggmax = false;
  // A written false is read as false; the true defaults apply only to absent keys.
  const VarnoltModel m = parse_model_file(model_file_text(src)).model;
  EXPECT_FALSE(m.cfe_counter);
  EXPECT_FALSE(m.cfe_aggmax);
}

TEST(ModelRecordRead, NullBinnedIsPresentAndUntrained) {
  Dom dom = model_dom(test::sample_model());
  *test::find_key(dom, "binned") = parse_dom("null");
  // A null binned value and an absent binned key both load as an untrained model.
  EXPECT_FALSE(parse_model_file(file_of(to_text(dom))).model.is_trained());
  test::remove_key(dom, "binned");
  EXPECT_FALSE(parse_model_file(file_of(to_text(dom))).model.is_trained());
}

TEST(ModelRecordRead, LoadedValuesAreNotClamped) {
  VarnoltModel src = test::sample_model();
  src.grad_momentum = 5.0;
  src.cfe_folds = 0;
  src.jit_catpair_k_buckets = 255;
  // The values are stored exactly as the file gives them, even outside the ranges a fit would use.
  const VarnoltModel m = parse_model_file(model_file_text(src)).model;
  EXPECT_EQ(m.grad_momentum, 5.0);
  EXPECT_EQ(m.cfe_folds, 0u);
  EXPECT_EQ(m.jit_catpair_k_buckets, 255u);
}

// --- reader errors ---

struct ErrorCase {
  // Used as the test name suffix, so each name must be a unique identifier.
  std::string name;
  std::string text;
  std::string error;
};

class ModelFileErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ModelFileErrors, MessageAndPosition) {
  // On failure the input text is printed next to the mismatch.
  EXPECT_EQ(parse_error(GetParam().text), GetParam().error) << GetParam().text;
}

// A file whose model object starts with `entry` followed by the valid rest of a sample model, so
// that the position of a fault inside `entry` stays small and readable.
std::string with_first(const std::string& entry) {
  // Skipping the prefix and one more byte drops the sample's opening brace, so `entry` comes first
  // and the valid sample keys follow. For an entry such as `"max_depth":6.0`, the bad value is
  // refused before the sample's own max_depth could count as a duplicate.
  return std::string(kPrefix) + "{" + entry + "," +
         model_file_text(test::sample_model()).substr(kPrefix.size() + 1);
}

// A column is the 1-based index of the last byte the reader took. That equals the length of the
// text before the fault; for example "{}" missing a field reports column 2.
std::string col(std::string_view text_before) { return std::to_string(text_before.size()); }

std::vector<ErrorCase> error_cases() {
  // The file text up to and including the model's opening brace, that is, everything before a
  // first model entry.
  const std::string p = std::string(kPrefix) + "{";
  std::vector<ErrorCase> cases = {
      {"EmptyFile", "", "EOF while parsing a value at line 1 column 0"},
      {"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"OnlyVersion", "{\"format_version\":1}", "missing field `model` at line 1 column 20"},
      {"NothingAtAll", "{}", "missing field `format_version` at line 1 column 2"},
      {"ShortSnapshotArray", "[1]",
       "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"},
      {"EmptySnapshotArray", "[]",
       "invalid length 0, expected struct ModelSnapshot with 2 elements at line 1 column 2"},
      {"SnapshotOfWrongKind", "7", "invalid type: integer `7`, expected struct ModelSnapshot at line 1 column 1"},
      {"VersionAsFloat", "{\"format_version\":1.0",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"VersionNegative", "{\"format_version\":-1",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"VersionAsString", "{\"format_version\":\"1\"",
       "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {"DuplicateVersion", "{\"format_version\":1,\"format_version\":x",
       "duplicate field `format_version` at line 1 column 36"},
      {"ModelOfWrongKind", std::string(kPrefix) + "true}",
       "invalid type: boolean `true`, expected struct VarnoltModel at line 1 column 32"},
      {"ModelNull", std::string(kPrefix) + "null}",
       "invalid type: null, expected struct VarnoltModel at line 1 column 32"},
      {"EmptyModelObject", file_of("{}"), "missing field `max_depth` at line 1 column 30"},
      {"DuplicateKey", file_of("{\"max_depth\":6,\"max_depth\":6}"),
       "duplicate field `max_depth` at line 1 column 54"},
      {"DuplicateKeyBeforeBrokenValue", p + "\"max_depth\":6,\"max_depth\"",
       "duplicate field `max_depth` at line 1 column 54"},
      {"EscapedKeyIsTheSameKey", file_of("{\"m\\u0061x_depth\":6,\"max_depth\":6}"),
       "duplicate field `max_depth` at line 1 column 59"},
      {"DuplicateNullBinned", file_of("{\"binned\":null,\"binned\":null}"),
       "duplicate field `binned` at line 1 column 51"},
      {"TrailingComma", file_of("{\"max_depth\":6,}"), "trailing comma at line 1 column 44"},
      {"MissingComma", file_of("{\"max_depth\":6 \"x\":1}"), "expected `,` or `}` at line 1 column 44"},
      {"CommaFirst", file_of("{,}"), "key must be a string at line 1 column 30"},
      {"NoColon", file_of("{\"max_depth\" 6}"), "expected `:` at line 1 column 42"},
      {"FormFeedIsNoBlank", file_of("{\"max_depth\"\f:6}"), "expected `:` at line 1 column 41"},
      {"CutAfterKey", p + "\"max_depth\"", "EOF while parsing an object at line 1 column 40"},
      {"CutAfterUnknownKeyColon", p + "\"nope\":", "EOF while parsing a value at line 1 column 36"},
      {"TrailingText", model_file_text(test::sample_model()) + "x", ""},
      {"MissingFirstRequiredInOrder", "", ""},
  };
  // Positions that depend on the sample's length.
  const std::string full = model_file_text(test::sample_model());
  // The stray x is byte full.size()+1, just past the file's final brace.
  cases[25].error = "trailing characters at line 1 column " + std::to_string(full.size() + 1);
  Dom dom = model_dom(test::sample_model());
  test::remove_key(dom, "trees");
  test::remove_key(dom, "learning_rate");
  // With trees and learning_rate removed and the remaining keys reversed, the expected message
  // still names learning_rate, not trees.
  std::reverse(dom.items.begin(), dom.items.end());
  cases[26].text = file_of(to_text(dom));
  cases[26].error = "missing field `learning_rate` at line 1 column " +
                    std::to_string(cases[26].text.size() - 1);

  // Values of the wrong kind or out of range, each as the first entry of the model object.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"\"max_depth\":6.0", "invalid type: floating point `6.0`, expected usize"},
      {"\"max_depth\":-1", "invalid value: integer `-1`, expected usize"},
      {"\"max_depth\":1e2", "invalid type: floating point `100.0`, expected usize"},
      {"\"seed\":1.5", "invalid type: floating point `1.5`, expected u64"},
      {"\"seed\":-1", "invalid value: integer `-1`, expected u64"},
      {"\"complement_debias_mode\":256", "invalid value: integer `256`, expected u8"},
      {"\"learning_rate\":\"x\"", "invalid type: string \"x\", expected f64"},
      {"\"learning_rate\":null", "invalid type: null, expected f64"},
      {"\"honest\":1", "invalid type: integer `1`, expected a boolean"},
      {"\"task\":5", "invalid type: integer `5`, expected a string"},
      {"\"monotone_constraints\":[1,128]", "invalid value: integer `128`, expected i8"},
      {"\"feature_view_groups\":[-1]", "invalid value: integer `-1`, expected u32"},
      {"\"tree_in_sample\":[[-1]]", "invalid value: integer `-1`, expected u64"},
      {"\"cfe_tuples\":[[-1]]", "invalid value: integer `-1`, expected usize"},
      {"\"ordered_ctr_pair_features\":[[1,-2]]", "invalid value: integer `-2`, expected usize"},
      {"\"cat_offset_maps\":[{\"+5\":1.0}]", "invalid value: expected key to be a number in quotes"},
      {"\"cfe_tables\":[{\"1\":[2.0,[1.0],3]}]", "trailing characters"},
      {"\"vertical_prior\":null", "invalid type: null, expected struct VerticalPrior"},
      {"\"binned\":5", "invalid type: integer `5`, expected struct BinnedData"},
      {"\"trees\":null", "invalid type: null, expected a sequence"},
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& entry = values[i].first;
    // Case names run Value0 to Value19 in table order. cases.size() minus k below therefore
    // selects entry 20 minus k of this table.
    ErrorCase c{"Value" + std::to_string(i), with_first(entry), ""};
    // Scalars are refused just after the offending token; the other faults are placed below.
    c.error = values[i].second + " at line 1 column " + col(p + entry);
    cases.push_back(c);
  }
  // Faults found inside a list or table point at the byte that showed them.
  cases[cases.size() - 10].error = "invalid value: integer `128`, expected i8 at line 1 column " +
                                   col(p + "\"monotone_constraints\":[1,128");
  cases[cases.size() - 9].error = "invalid value: integer `-1`, expected u32 at line 1 column " +
                                  col(p + "\"feature_view_groups\":[-1");
  cases[cases.size() - 8].error = "invalid value: integer `-1`, expected u64 at line 1 column " +
                                  col(p + "\"tree_in_sample\":[[-1");
  cases[cases.size() - 7].error = "invalid value: integer `-1`, expected usize at line 1 column " +
                                  col(p + "\"cfe_tuples\":[[-1");
  cases[cases.size() - 6].error = "invalid value: integer `-2`, expected usize at line 1 column " +
                                  col(p + "\"ordered_ctr_pair_features\":[[1,-2");
  // The bad map key is placed at its opening quote, before the `+` that makes it invalid.
  cases[cases.size() - 5].error =
      "invalid value: expected key to be a number in quotes at line 1 column " +
      col(p + "\"cat_offset_maps\":[{\"");
  // The extra third element makes the entry too long, so the column ends at that element's `3`.
  cases[cases.size() - 4].error = "trailing characters at line 1 column " +
                                  col(p + "\"cfe_tables\":[{\"1\":[2.0,[1.0],3");
  // For vertical_prior and trees, the column is the same as the loop's default, at the end of
  // `null`.
  cases[cases.size() - 3].error = "invalid type: null, expected struct VerticalPrior at line 1 column " +
                                  col(p + "\"vertical_prior\":null");
  cases[cases.size() - 1].error = "invalid type: null, expected a sequence at line 1 column " +
                                  col(p + "\"trees\":null");
  return cases;
}

// Each instance is named by its case's name.
INSTANTIATE_TEST_SUITE_P(Table, ModelFileErrors, ::testing::ValuesIn(error_cases()),
                         [](const auto& p) { return p.param.name; });

// The array form's length error names the first position without a default at or after the
// array's end, at the closing bracket.
TEST(ModelArrayForm, ShortAndLongArrays) {
  const Dom dom = model_dom(test::sample_model());
  // Each pair gives the array length and the length the reader reports. For example, a 5-element
  // array reports 8, so positions 5 to 7 have defaults and 8 does not. 229 reports 229, so the
  // last field is required.
  const std::vector<std::pair<std::size_t, std::size_t>> lengths = {
      {0, 0}, {5, 8}, {6, 8}, {56, 80}, {79, 80}, {218, 218}, {229, 229}};
  for (const auto& [n, reported] : lengths) {
    const std::string values = array_form(dom, n);
    const std::string text = file_of(values);
    // The column is the closing bracket, the last byte of the array.
    EXPECT_EQ(parse_error(text), "invalid length " + std::to_string(reported) +
                                     ", expected struct VarnoltModel with 230 elements at line 1 "
                                     "column " + col(std::string(kPrefix) + values))
        << n;
  }
  std::string long_form = array_form(dom, kFieldCount);
  // One extra element is inserted before the closing bracket of a complete array.
  long_form.insert(long_form.size() - 1, ",0");
  // The comma is taken; the element after it is what does not belong.
  EXPECT_EQ(parse_error(file_of(long_form)),
            "trailing characters at line 1 column " +
                std::to_string(kPrefix.size() + long_form.size() - 1));
  std::string trailing_comma = array_form(dom, kFieldCount);
  // A bare comma after the last element.
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  EXPECT_EQ(parse_error(file_of(trailing_comma)),
            "trailing comma at line 1 column " +
                std::to_string(kPrefix.size() + trailing_comma.size()));
  // `binned` may be null in the array form too.
  Dom untrained = model_dom(test::sample_model());
  *test::find_key(untrained, "binned") = parse_dom("null");
  // The full-length array form with a null binned value also loads as untrained.
  EXPECT_FALSE(parse_model_file(file_of(array_form(untrained, kFieldCount))).model.is_trained());
}

}  // namespace
}  // namespace varnolt
