// reader_fuzz_test.cpp: truncated, mutated and random inputs built from a valid file: every read
// ends in a value or in a positioned error, never a crash, a hang or an unbounded allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "io/binned_codec.hpp"
#include "io/json_values.hpp"
#include "io/tree_codec.hpp"
#include "io/virtual_feature_codec.hpp"
#include "platform/rng.hpp"

namespace varnolt {
namespace {

// A document shaped like a model file: nested records, tables, tuples, text and an optional field.
struct Document {
  std::vector<DecisionTree> trees;
  std::optional<BinnedData> binned;
  VerticalPrior prior;
  std::vector<std::unordered_map<int64_t, double>> tables;
  std::vector<std::array<uint64_t, 3>> triples;
  std::string task;
  std::vector<int8_t> constraints;
};

// Field order sets the index that read_record passes to the callback in read_document. The flag
// set only on constraints marks the one field the description above calls optional.
constexpr RecordField kDocFields[] = {
    {"trees"}, {"binned"}, {"prior"}, {"tables"}, {"triples"}, {"task"}, {"constraints", true}};
// Both names go into error texts. The first follows "expected" in a type error. The second appears
// when an array form has too few values, as in "invalid length 2, expected struct VerticalPrior
// with 3 elements" in the record tests.
constexpr RecordShape kDocShape{"struct Document", "struct Document with 7 elements", kDocFields};

Document read_document(JsonReader& r) {
  Document d;
  // read_record calls this once per field it meets, with that field's index in kDocFields, whether
  // the input is an object or an array; each case reads exactly that field's value from the same
  // reader.
  read_record(r, kDocShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        d.trees = read_decision_trees(r);
        break;
      case 1:
        d.binned = read_optional_binned_data(r);
        break;
      case 2:
        d.prior = read_vertical_prior(r);
        break;
      case 3:
        d.tables = read_vector<std::unordered_map<int64_t, double>>(r, read_f64_table);
        break;
      case 4:
        d.triples = read_vector<std::array<uint64_t, 3>>(r, read_usize_triple);
        break;
      case 5:
        d.task = read_text(r);
        break;
      case 6:
        d.constraints = read_vector<int8_t>(r, read_i8);
        break;
    }
  });
  // Without finish, bytes after the closing bracket would stay unread and a document with trailing
  // data would count as read.
  r.finish();
  return d;
}

// Builds one compact, single-line document covering NaN and infinities, the largest 16-bit code,
// an absent and a present lookup, a negative map key, an empty map and text that needs escapes.
// Every proper prefix lacks the closing brace, and the truncation test relies on that.
std::string valid_document() {
  DecisionTree t;
  t.split_features = {0, kLeafFeature, kLeafFeature};
  t.split_bins = {3, 0, 0};
  t.values = {0.5, -1.25, std::numeric_limits<double>::quiet_NaN()};
  t.left_children = {1, 0, 0};
  t.right_children = {2, 0, 0};
  t.missing_goes_left = {true, false, false};
  t.is_oblique_split = {false, false, false};
  t.is_cat_split = {false, false, false};
  t.cat_left_masks = {{}, {}, {5}};
  t.oblique_weights = {0.5f, 1e-7f};
  CatLookup c;
  c.bin_values = {1.0, 2.0};
  t.cat_lookups = {std::nullopt, c};
  t.quad_pairs = {{1, 2}};
  t.cat_pair_bucket_map_a = {{1, 2}};
  BinnedData b;
  b.bin_indices = {1, 2, 65535};
  b.bin_edges = {{-std::numeric_limits<double>::infinity(), 0.5}};
  b.is_categorical = {true};
  b.virtual_defs = {Identity{1}, Ratio{1, 2, 0.5}, CatMeanBy{0, 1, {1.0}, {2.0}, 3.0}};
  VerticalPrior p;
  p.edges = {{1.0}};
  p.effects = {{0.1, 0.2}};

  JsonWriter w;
  w.begin_object();
  w.key("trees");
  write_decision_trees(w, {t, t});
  w.key("binned");
  write_binned_data(w, b);
  w.key("prior");
  write_vertical_prior(w, p);
  w.key("tables");
  w.value(std::vector<std::unordered_map<int64_t, double>>{{{-3, 0.5}, {17, 2.0}}, {}});
  w.key("triples");
  w.value(std::vector<std::array<uint64_t, 3>>{{1, 2, 3}});
  w.key("task");
  // The quote and the control byte force the writer to escape; ValidDocumentReads checks that the
  // text comes back byte for byte.
  w.string("regr\"ession\x01\xc3\xa9");
  w.key("constraints");
  w.value(std::vector<int8_t>{-1, 0, 1});
  w.end_object();
  return w.take();
}

// Runs the reader; a failure must carry a position inside the input.
void expect_clean_outcome(const std::string& input) {
  // Positions are checked only against the input size: a column cannot exceed the bytes read, and
  // each newline adds at most one line. ASSERT here returns only from this helper, so callers test
  // HasFatalFailure.
  JsonReader r(input);
  try {
    read_document(r);
  } catch (const JsonError& e) {
    ASSERT_TRUE(e.has_position()) << e.what();
    ASSERT_LE(e.column(), input.size()) << e.what();
    ASSERT_LE(e.line(), input.size() + 1) << e.what();
  }
}

TEST(ReaderFuzz, ValidDocumentReads) {
  const std::string text = valid_document();
  JsonReader r(text);
  const Document d = read_document(r);
  EXPECT_EQ(d.trees.size(), 2u);
  EXPECT_EQ(d.task, "regr\"ession\x01\xc3\xa9");
  EXPECT_EQ(d.tables[0].at(-3), 0.5);
}

TEST(ReaderFuzz, EveryTruncationFailsWithAPosition) {
  const std::string text = valid_document();
  for (std::size_t n = 0; n < text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    JsonReader r(prefix);
    try {
      read_document(r);
      ADD_FAILURE() << "prefix of " << n << " bytes read";
    } catch (const JsonError& e) {
      ASSERT_TRUE(e.has_position());
      ASSERT_EQ(e.line(), 1u);
      ASSERT_LE(e.column(), n);
    }
  }
}

TEST(ReaderFuzz, MutatedDocumentsNeverCrash) {
  const std::string text = valid_document();
  // Characters of JSON structure, numbers, blanks, escapes and literal words, plus control and
  // non-ASCII bytes.
  static constexpr char kAlphabet[] = "[]{}\",:-+.eE0123456789 \t\n\\unlltrfaseNIy\x01\xff\x80";
  // A fixed seed makes every failing input reproducible from its round number.
  Rng rng(20261212);
  for (int round = 0; round < 30000; ++round) {
    std::string s = text;
    const uint32_t edits = 1 + rng.gen_range(0, 4);
    // The emptiness check stops the edits once a truncation has left nothing to index.
    for (uint32_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng.gen_range(0, static_cast<uint32_t>(s.size()));
      const char byte = kAlphabet[rng.gen_range(0, sizeof kAlphabet - 1)];
      // Overwrite one byte, insert one, erase a short run (erase clamps at the end of the string),
      // or cut the text at the chosen offset.
      switch (rng.gen_range(0, 4)) {
        case 0:
          s[at] = byte;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        case 2:
          s.erase(at, 1 + rng.gen_range(0, 8));
          break;
        default:
          s = s.substr(0, at);
          break;
      }
    }
    expect_clean_outcome(s);
    // Stops at the first failing input instead of reporting thousands more.
    if (HasFatalFailure()) return;
  }
}

TEST(ReaderFuzz, RandomBytesNeverCrash) {
  Rng rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const uint32_t n = rng.gen_range(0, 64);
    for (uint32_t k = 0; k < n; ++k) s += static_cast<char>(rng.gen_range(0, 256));
    expect_clean_outcome(s);
    // The prefixes put the random bytes where a field reader parses them and where the reader
    // skips an unknown key's value.
    expect_clean_outcome("{\"trees\":[" + s);
    expect_clean_outcome("{\"unknown\":" + s);
    if (HasFatalFailure()) return;
  }
}

// Deep nesting in a skipped value costs no stack; in a read value the budget stops it.
TEST(ReaderFuzz, DeepNestingIsBounded) {
  const std::string deep(1000000, '[');
  expect_clean_outcome("{\"unknown\":" + deep);
  expect_clean_outcome("{\"unknown\":" + std::string(500000, '{'));
  // Balanced nesting must be skipped through all its levels. The record then closes with no known
  // field, so any error comes after the skip.
  expect_clean_outcome("{\"unknown\":" + std::string(500000, '[') + std::string(500000, ']') + "}");
  expect_clean_outcome("{\"trees\":" + deep);
  expect_clean_outcome("{\"tables\":" + deep);
}

}  // namespace
}  // namespace varnolt
