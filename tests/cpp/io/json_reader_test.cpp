// json_reader_test.cpp: the number grammar per kind, strings, syntax errors with their positions,
// lists, tuples, tables, the nesting budget, skipping and the end of the document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "io/json_values.hpp"
#include "io_test_util.hpp"

namespace varnolt {
namespace {

using test::render_f64;
using test::run_reader;

enum class Kind { F64, F32, Usize, U64, U8, U16, U32, I8, I64, Bool, Text };

std::string read_kind(Kind kind, JsonReader& r) {
  switch (kind) {
    case Kind::F64:
      return render_f64(read_f64(r));
    case Kind::F32: {
      const float f = read_f32(r);
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
      return format_f32(f);
    }
    case Kind::Usize:
      return std::to_string(read_usize(r));
    case Kind::U64:
      return std::to_string(read_u64(r));
    case Kind::U8:
      return std::to_string(read_u8(r));
    case Kind::U16:
      return std::to_string(read_u16(r));
    case Kind::U32:
      return std::to_string(read_u32(r));
    case Kind::I8:
      return std::to_string(read_i8(r));
    case Kind::I64:
      return std::to_string(read_i64(r));
    case Kind::Bool:
      return read_bool(r) ? "true" : "false";
    case Kind::Text:
      return std::string("<").append(read_text(r)).append(">");
  }
  return "";
}

struct ScalarCase {
  Kind kind;
  std::string input;
  std::string expected;  // rendered value, or the full error text
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.input; }

class Scalars : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(Scalars, ReadsOrFailsExactly) {
  const ScalarCase& c = GetParam();
  EXPECT_EQ(run_reader(c.input, [&](JsonReader& r) { return read_kind(c.kind, r); }), c.expected);
}

const char* const kOutOfRange = "number out of range at line 1 column ";

INSTANTIATE_TEST_SUITE_P(
    Floats, Scalars,
    ::testing::Values(
        ScalarCase{Kind::F64, "3", "3.0"}, ScalarCase{Kind::F64, "-0", "-0.0"},
        ScalarCase{Kind::F64, "-0.0", "-0.0"}, ScalarCase{Kind::F64, "1E+2", "100.0"},
        ScalarCase{Kind::F64, "1.7976931348623157e308", "1.7976931348623157e+308"},
        // Correctly rounded: this literal lies below the midpoint to the next (infinite) step.
        ScalarCase{Kind::F64, "1.7976931348623158e308", "1.7976931348623157e+308"},
        ScalarCase{Kind::F64, "1.7976931348623159e308", std::string(kOutOfRange) + "22"},
        ScalarCase{Kind::F64, "1.8e308", std::string(kOutOfRange) + "7"},
        ScalarCase{Kind::F64, "1e309", std::string(kOutOfRange) + "5"},
        ScalarCase{Kind::F64, "-1e309", std::string(kOutOfRange) + "6"},
        ScalarCase{Kind::F64, "1e-400", "0.0"}, ScalarCase{Kind::F64, "-1e-400", "-0.0"},
        ScalarCase{Kind::F64, "0e99999999999", "0.0"},
        ScalarCase{Kind::F64, "1e-99999999999", "0.0"},
        ScalarCase{Kind::F64, "-1e-99999999999", "-0.0"},
        ScalarCase{Kind::F64, "1e99999999999", std::string(kOutOfRange) + "12"},
        ScalarCase{Kind::F64, "0.0e99999999999", "0.0"},
        ScalarCase{Kind::F64, "18446744073709551616", "1.8446744073709552e+19"},
        ScalarCase{Kind::F64, "123456789012345678901234567890", "1.2345678901234568e+29"},
        ScalarCase{Kind::F64, "9007199254740993", "9007199254740992.0"},
        ScalarCase{Kind::F64, "-9223372036854775808", "-9.223372036854776e+18"},
        // The literals that a single scaling step rounds wrongly come back exactly.
        ScalarCase{Kind::F64, "2.5199e+61", "2.5199e+61"},
        ScalarCase{Kind::F64, "330e-81", "3.3e-79"}, ScalarCase{Kind::F64, "3.3e-79", "3.3e-79"},
        ScalarCase{Kind::F64, "0.2270747547033348", "0.2270747547033348"},
        ScalarCase{Kind::F64, "4.9e-324", "5e-324"}, ScalarCase{Kind::F64, "2.4e-324", "0.0"},
        ScalarCase{Kind::F64, "\"NaN\"", "NaN"}, ScalarCase{Kind::F64, "\"Infinity\"", "Infinity"},
        ScalarCase{Kind::F64, "\"-Infinity\"", "-Infinity"},
        ScalarCase{Kind::F64, "\"nan\"",
                   "invalid type: string \"nan\", expected f64 at line 1 column 5"},
        ScalarCase{Kind::F64, "null", "invalid type: null, expected f64 at line 1 column 4"},
        ScalarCase{Kind::F64, "\"1.5\"",
                   "invalid type: string \"1.5\", expected f64 at line 1 column 5"},
        ScalarCase{Kind::F64, "true",
                   "invalid type: boolean `true`, expected f64 at line 1 column 4"},
        ScalarCase{Kind::F64, "[1]", "invalid type: sequence, expected f64 at line 1 column 0"},
        ScalarCase{Kind::F64, "{}", "invalid type: map, expected f64 at line 1 column 0"},
        ScalarCase{Kind::F64, "NaN", "expected value at line 1 column 1"},
        ScalarCase{Kind::F64, "Infinity", "expected value at line 1 column 1"},
        ScalarCase{Kind::F64, "+1", "expected value at line 1 column 1"},
        ScalarCase{Kind::F64, ".5", "expected value at line 1 column 1"},
        ScalarCase{Kind::F64, "-Infinity", "invalid number at line 1 column 2"},
        ScalarCase{Kind::F64, "01", "invalid number at line 1 column 2"},
        ScalarCase{Kind::F64, "1.e5", "invalid number at line 1 column 3"},
        ScalarCase{Kind::F64, "1ex", "invalid number at line 1 column 3"},
        ScalarCase{Kind::F64, "1e+", "EOF while parsing a value at line 1 column 3"},
        ScalarCase{Kind::F64, "1.", "EOF while parsing a value at line 1 column 2"},
        ScalarCase{Kind::F64, "1e", "EOF while parsing a value at line 1 column 2"},
        ScalarCase{Kind::F64, "-", "EOF while parsing a value at line 1 column 1"},
        ScalarCase{Kind::F64, "", "EOF while parsing a value at line 1 column 0"},
        ScalarCase{Kind::F64, "  ", "EOF while parsing a value at line 1 column 2"},
        ScalarCase{Kind::F64, "\t\n\r 2.5", "2.5"},
        ScalarCase{Kind::F64, "\f2.5", "expected value at line 1 column 1"},
        ScalarCase{Kind::F64, "1x", "trailing characters at line 1 column 2"},
        ScalarCase{Kind::F64, "1 \n x", "trailing characters at line 2 column 2"},
        // float32: the decimal text rounds once, straight to float32; beyond its range is infinite.
        ScalarCase{Kind::F32, "0.1", "0.1"}, ScalarCase{Kind::F32, "16777217", "16777216.0"},
        ScalarCase{Kind::F32, "3.4028235e38", "3.4028235e+38"},
        ScalarCase{Kind::F32, "1e39", "Infinity"}, ScalarCase{Kind::F32, "-1e39", "-Infinity"},
        ScalarCase{Kind::F32, "1e-50", "0.0"}, ScalarCase{Kind::F32, "-1e-50", "-0.0"},
        ScalarCase{Kind::F32, "1e309", std::string(kOutOfRange) + "5"},
        ScalarCase{Kind::F32, "\"-Infinity\"", "-Infinity"},
        ScalarCase{Kind::F32, "null", "invalid type: null, expected f32 at line 1 column 4"}));

INSTANTIATE_TEST_SUITE_P(
    Integers, Scalars,
    ::testing::Values(
        ScalarCase{Kind::Usize, "0", "0"},
        ScalarCase{Kind::Usize, "18446744073709551615", "18446744073709551615"},
        ScalarCase{Kind::Usize, "18446744073709551616",
                   "invalid type: floating point `1.8446744073709552e+19`, expected usize at line "
                   "1 column 20"},
        ScalarCase{Kind::Usize, "-1",
                   "invalid value: integer `-1`, expected usize at line 1 column 2"},
        ScalarCase{Kind::Usize, "-0",
                   "invalid type: floating point `-0.0`, expected usize at line 1 column 2"},
        ScalarCase{Kind::Usize, "1.0",
                   "invalid type: floating point `1.0`, expected usize at line 1 column 3"},
        ScalarCase{Kind::Usize, "1e3",
                   "invalid type: floating point `1000.0`, expected usize at line 1 column 3"},
        ScalarCase{
            Kind::Usize, "-9223372036854775808",
            "invalid value: integer `-9223372036854775808`, expected usize at line 1 column 20"},
        ScalarCase{Kind::Usize, "-9223372036854775809",
                   "invalid type: floating point `-9.223372036854776e+18`, expected usize at line "
                   "1 column 20"},
        ScalarCase{Kind::Usize, "1e400", std::string(kOutOfRange) + "5"},
        ScalarCase{Kind::Usize, "\"7\"",
                   "invalid type: string \"7\", expected usize at line 1 column 3"},
        ScalarCase{Kind::U64, "null", "invalid type: null, expected u64 at line 1 column 4"},
        ScalarCase{Kind::U64, "18446744073709551615", "18446744073709551615"},
        ScalarCase{Kind::U8, "255", "255"},
        ScalarCase{Kind::U8, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        ScalarCase{Kind::U8, "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        ScalarCase{Kind::U8, "2.0",
                   "invalid type: floating point `2.0`, expected u8 at line 1 column 3"},
        ScalarCase{Kind::U16, "65535", "65535"},
        ScalarCase{Kind::U16, "65536",
                   "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        ScalarCase{Kind::U32, "4294967295", "4294967295"},
        ScalarCase{Kind::U32, "4294967296",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        ScalarCase{Kind::U32, "1.5",
                   "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
        ScalarCase{Kind::I8, "-128", "-128"}, ScalarCase{Kind::I8, "127", "127"},
        ScalarCase{Kind::I8, "128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
        ScalarCase{Kind::I8, "-129",
                   "invalid value: integer `-129`, expected i8 at line 1 column 4"},
        ScalarCase{Kind::I8, "1.0",
                   "invalid type: floating point `1.0`, expected i8 at line 1 column 3"},
        ScalarCase{Kind::I64, "-9223372036854775808", "-9223372036854775808"},
        ScalarCase{
            Kind::I64, "9223372036854775808",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        // The '1' is the 40th byte of its line.
        ScalarCase{Kind::Usize, std::string("\n").append(38, ' ').append("-1"),
                   "invalid value: integer `-1`, expected usize at line 2 column 40"}));

INSTANTIATE_TEST_SUITE_P(
    FlagsAndTexts, Scalars,
    ::testing::Values(
        ScalarCase{Kind::Bool, "true", "true"}, ScalarCase{Kind::Bool, " false ", "false"},
        ScalarCase{Kind::Bool, "True", "expected value at line 1 column 1"},
        ScalarCase{Kind::Bool, "tru", "EOF while parsing a value at line 1 column 3"},
        ScalarCase{Kind::Bool, "trye", "expected ident at line 1 column 3"},
        ScalarCase{Kind::Bool, "1",
                   "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        ScalarCase{Kind::Bool, "\"true\"",
                   "invalid type: string \"true\", expected a boolean at line 1 column 6"},
        ScalarCase{Kind::Bool, "null", "invalid type: null, expected a boolean at line 1 column 4"},
        ScalarCase{Kind::Bool, "nul", "EOF while parsing a value at line 1 column 3"},
        ScalarCase{Kind::Bool, "nulk", "expected ident at line 1 column 4"},
        ScalarCase{Kind::Bool, "[]",
                   "invalid type: sequence, expected a boolean at line 1 column 0"},
        ScalarCase{Kind::Bool, "truex", "trailing characters at line 1 column 5"},
        // '[' is the 40th byte of its line: reported at the byte before it.
        ScalarCase{Kind::Bool, std::string(39, ' ') + "[",
                   "invalid type: sequence, expected a boolean at line 1 column 39"},
        ScalarCase{Kind::Bool, "\n\n  x", "expected value at line 3 column 3"},
        ScalarCase{Kind::Text, "\"\"", "<>"},
        ScalarCase{Kind::Text, "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "<a\"\\/\b\f\n\r\t>"},
        ScalarCase{Kind::Text, "\"\\u00e9\"", "<\xc3\xa9>"},
        ScalarCase{Kind::Text, "\"\\ud83d\\ude00\"", "<\xf0\x9f\x98\x80>"},
        ScalarCase{Kind::Text, "\"\\ude00\"",
                   "lone leading surrogate in hex escape at line 1 column 7"},
        ScalarCase{Kind::Text, "\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
        ScalarCase{Kind::Text, "\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
        ScalarCase{Kind::Text, "\"\\ud83d\\x\"", "unexpected end of hex escape at line 1 column 9"},
        ScalarCase{Kind::Text, "\"\\ud83d\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        ScalarCase{Kind::Text, "\"\\x\"", "invalid escape at line 1 column 3"},
        ScalarCase{Kind::Text, "\"\\u12G4\"", "invalid escape at line 1 column 7"},
        ScalarCase{
            Kind::Text, "\"a\tb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ScalarCase{Kind::Text, "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        ScalarCase{Kind::Text, "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        ScalarCase{Kind::Text, "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        ScalarCase{Kind::Text, "\"abc", "EOF while parsing a string at line 1 column 4"},
        ScalarCase{Kind::Text, "\"a\\", "EOF while parsing a string at line 1 column 3"},
        ScalarCase{Kind::Text, "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ScalarCase{Kind::Text, "5",
                   "invalid type: integer `5`, expected a string at line 1 column 1"},
        ScalarCase{Kind::Text, "1e400", std::string(kOutOfRange) + "5"}));

TEST(Scalars, NulEscapeGivesOneByte) {
  JsonReader r("\"\\u0000\"");
  EXPECT_EQ(read_text(r), std::string(1, '\0'));
}

// Every float the writer produces reads back to the same bits, at both widths.
TEST(Scalars, WrittenFloatsReadBackExactly) {
  uint64_t state = 0x0123456789ABCDEFull;
  for (int k = 0; k < 50000; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double d;
    std::memcpy(&d, &state, sizeof d);
    if (std::isfinite(d)) {
      const std::string text = format_f64(d);
      JsonReader r(text);
      ASSERT_EQ(test::bits_of(read_f64(r)), test::bits_of(d)) << text;
    }
    const uint32_t fb = static_cast<uint32_t>(state >> 17);
    float f;
    std::memcpy(&f, &fb, sizeof f);
    if (std::isfinite(f)) {
      const std::string text = format_f32(f);
      JsonReader r(text);
      const float back = read_f32(r);
      ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
    }
  }
}

// Arbitrary decimal literals agree with the C library's correctly rounded conversion.
TEST(Scalars, LiteralsAreCorrectlyRounded) {
  const char* literals[] = {"0.22707475470333482",
                            "2.2250738585072011e-308",
                            "1.00000000000000011102230246251565404236316680908203125",
                            "9007199254740993.0000000001",
                            "0.1e-300",
                            "123456789e200",
                            "7.0e-10",
                            "4.940656458412465441765687928682213723651e-324",
                            "2.4703282292062328e-324",
                            "8.98846567431158e307"};
  for (const char* lit : literals) {
    JsonReader r(lit);
    EXPECT_EQ(test::bits_of(read_f64(r)), test::bits_of(std::strtod(lit, nullptr))) << lit;
  }
}

// Literals far longer than any significand: the value still follows every digit.
TEST(Scalars, VeryLongLiteralsAreExact) {
  const std::string ones = "1" + std::string(100000, '0') + "e-100000";
  JsonReader r1(ones);
  EXPECT_EQ(read_f64(r1), 1.0);
  // Just above the midpoint between 1 and the next float64: the far digit decides the rounding.
  const std::string above =
      "1.00000000000000011102230246251565404236316680908203125" + std::string(100000, '0') + "1";
  JsonReader r2(above);
  EXPECT_EQ(read_f64(r2), std::nextafter(1.0, 2.0));
  JsonReader r3(above);
  EXPECT_EQ(read_f32(r3), 1.0f);
  const std::string tiny = "0." + std::string(100000, '0') + "1";
  JsonReader r4(tiny);
  EXPECT_EQ(read_f64(r4), 0.0);
}

std::string render_u32_list(JsonReader& r) {
  std::string out = "[";
  for (const uint32_t v : read_vector<uint32_t>(r, read_u32)) out += std::to_string(v) + ";";
  return out + "]";
}

std::string render_f64_list(JsonReader& r) {
  std::string out = "[";
  for (const double v : read_vector<double>(r, read_f64)) out += render_f64(v) + ";";
  return out + "]";
}

std::string render_pairs(JsonReader& r) {
  std::string out;
  for (const auto& [a, b] : read_vector<std::pair<uint64_t, uint64_t>>(r, read_usize_pair)) {
    out.append("(").append(std::to_string(a)).append(",").append(std::to_string(b)).append(")");
  }
  return out;
}

std::string render_triples(JsonReader& r) {
  std::string out;
  for (const auto& t : read_vector<std::array<uint64_t, 3>>(r, read_usize_triple)) {
    out.append("(").append(std::to_string(t[0])).append(",").append(std::to_string(t[1]));
    out.append(",").append(std::to_string(t[2])).append(")");
  }
  return out;
}

std::string render_table(JsonReader& r) {
  const auto table = read_f64_table(r);
  std::map<int64_t, double> sorted(table.begin(), table.end());
  std::string out = "{";
  for (const auto& [k, v] : sorted) out += std::to_string(k) + ":" + render_f64(v) + ";";
  return out + "}";
}

std::string render_tables(JsonReader& r) {
  const auto tables = read_vector<std::unordered_map<int64_t, double>>(r, read_f64_table);
  return std::to_string(tables.size()) + " tables";
}

struct ShapeCase {
  std::function<std::string(JsonReader&)> read;
  std::string input;
  std::string expected;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.input; }

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, ReadsOrFailsExactly) {
  EXPECT_EQ(run_reader(GetParam().input, GetParam().read), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Shapes,
    ::testing::Values(
        ShapeCase{render_u32_list, "[]", "[]"},
        ShapeCase{render_u32_list, " [ 1 ,\t2\n,\r3 ] ", "[1;2;3;]"},
        ShapeCase{render_u32_list, "[0,4294967295]", "[0;4294967295;]"},
        ShapeCase{render_u32_list, "null",
                  "invalid type: null, expected a sequence at line 1 column 4"},
        ShapeCase{render_u32_list, "{}",
                  "invalid type: map, expected a sequence at line 1 column 0"},
        ShapeCase{render_u32_list, "5",
                  "invalid type: integer `5`, expected a sequence at line 1 column 1"},
        ShapeCase{render_u32_list, "[1,]", "trailing comma at line 1 column 4"},
        ShapeCase{render_u32_list, "[1 2]", "expected `,` or `]` at line 1 column 4"},
        ShapeCase{render_u32_list, "[1\f]", "expected `,` or `]` at line 1 column 3"},
        ShapeCase{render_u32_list, "[\f1]", "expected value at line 1 column 2"},
        ShapeCase{render_u32_list, "[1", "EOF while parsing a list at line 1 column 2"},
        ShapeCase{render_u32_list, "[1\n", "EOF while parsing a list at line 2 column 0"},
        ShapeCase{render_u32_list, "[1,", "EOF while parsing a value at line 1 column 3"},
        ShapeCase{render_u32_list, "[", "EOF while parsing a list at line 1 column 1"},
        ShapeCase{render_u32_list, "[,1]", "expected value at line 1 column 2"},
        ShapeCase{render_u32_list, "[-1]",
                  "invalid value: integer `-1`, expected u32 at line 1 column 3"},
        ShapeCase{render_u32_list, "[4294967296]",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
        ShapeCase{render_u32_list, "[1]]", "trailing characters at line 1 column 4"},
        ShapeCase{render_f64_list, "[[1]]",
                  "invalid type: sequence, expected f64 at line 1 column 1"},
        ShapeCase{render_f64_list, "[null]", "invalid type: null, expected f64 at line 1 column 5"},
        ShapeCase{render_f64_list, "[NaN]", "expected value at line 1 column 2"},
        ShapeCase{render_f64_list, "[-Infinity]", "invalid number at line 1 column 3"},
        ShapeCase{render_f64_list, "[\"NaN\",\"Infinity\",\"-Infinity\",-0]",
                  "[NaN;Infinity;-Infinity;-0.0;]"}));

INSTANTIATE_TEST_SUITE_P(
    Tuples, Shapes,
    ::testing::Values(
        ShapeCase{render_pairs, "[[3,7],[0,18446744073709551615]]",
                  "(3,7)(0,18446744073709551615)"},
        ShapeCase{render_pairs, "[[1]]",
                  "invalid length 1, expected a tuple of size 2 at line 1 column 4"},
        ShapeCase{render_pairs, "[[ 1 ] ]",
                  "invalid length 1, expected a tuple of size 2 at line 1 column 6"},
        ShapeCase{render_pairs, "[[]]",
                  "invalid length 0, expected a tuple of size 2 at line 1 column 3"},
        ShapeCase{render_pairs, "[[1,2,3]]", "trailing characters at line 1 column 7"},
        ShapeCase{render_pairs, "[[1,2,]]", "trailing comma at line 1 column 7"},
        ShapeCase{render_pairs, "[[1,2,", "trailing characters at line 1 column 6"},
        ShapeCase{render_pairs, "[[1,2", "EOF while parsing a list at line 1 column 5"},
        ShapeCase{render_pairs, "[[1,2 x]]", "trailing characters at line 1 column 7"},
        ShapeCase{render_pairs, "[5]",
                  "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 2"},
        ShapeCase{render_pairs, "[[1,-2]]",
                  "invalid value: integer `-2`, expected usize at line 1 column 6"},
        ShapeCase{render_triples, "[[1,2,3]]", "(1,2,3)"},
        ShapeCase{render_triples, "[[1,2]]",
                  "invalid length 2, expected a tuple of size 3 at line 1 column 6"},
        ShapeCase{render_triples, "[[1,2,3,4]]", "trailing characters at line 1 column 9"}));

INSTANTIATE_TEST_SUITE_P(
    Tables, Shapes,
    ::testing::Values(
        ShapeCase{render_table, "{}", "{}"},
        ShapeCase{render_table, "{\"-3\":0.5,\"17\":2.0}", "{-3:0.5;17:2.0;}"},
        ShapeCase{render_table,
                  "{ \"0\" : 1 , \"-1\":2,\"9223372036854775807\":3,\"-9223372036854775808\":4}",
                  "{-9223372036854775808:4.0;-1:2.0;0:1.0;9223372036854775807:3.0;}"},
        ShapeCase{render_table, "{\"4\":0.5,\"4\":0.25}", "{4:0.25;}"},
        ShapeCase{render_table, "{\"+1\":1}",
                  "invalid value: expected key to be a number in quotes at line 1 column 2"},
        ShapeCase{render_table, "{\"\":1}",
                  "invalid value: expected key to be a number in quotes at line 1 column 2"},
        ShapeCase{render_table, "{\" 1\":1}",
                  "invalid value: expected key to be a number in quotes at line 1 column 2"},
        ShapeCase{render_table, "{\"x\":1}",
                  "invalid value: expected key to be a number in quotes at line 1 column 2"},
        ShapeCase{render_table, "{\"\\u0031\":1}",
                  "invalid value: expected key to be a number in quotes at line 1 column 2"},
        ShapeCase{render_table, "{\"07\":1}", "invalid number at line 1 column 4"},
        ShapeCase{render_table, "{\"-\":1}", "invalid number at line 1 column 4"},
        ShapeCase{render_table, "{\"1.0\":1}",
                  "invalid type: floating point `1.0`, expected i64 at line 1 column 5"},
        ShapeCase{render_table, "{\"1e3\":1}",
                  "invalid type: floating point `1000.0`, expected i64 at line 1 column 5"},
        ShapeCase{render_table, "{\"-0\":1}",
                  "invalid type: floating point `-0.0`, expected i64 at line 1 column 4"},
        ShapeCase{render_table, "{\"9223372036854775808\":1}",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 21"},
        ShapeCase{render_table, "{\"1 \":1}", "expected `\"` at line 1 column 4"},
        ShapeCase{render_table, "{\"1x\":1}", "expected `\"` at line 1 column 4"},
        ShapeCase{render_table, "{\"1", "expected `\"` at line 1 column 3"},
        ShapeCase{render_table, "{1:2}", "key must be a string at line 1 column 2"},
        ShapeCase{render_table, "{\"1\":1,}", "trailing comma at line 1 column 8"},
        ShapeCase{render_table, "{\"1\":1,", "EOF while parsing a value at line 1 column 7"},
        ShapeCase{render_table, "{\"1\":1,2}", "key must be a string at line 1 column 8"},
        ShapeCase{render_table, "{\"1\" 1}", "expected `:` at line 1 column 6"},
        ShapeCase{render_table, "{\"1\"", "EOF while parsing an object at line 1 column 4"},
        ShapeCase{render_table, "{\"1\":1 \"2\":2}", "expected `,` or `}` at line 1 column 8"},
        ShapeCase{render_table, "{\"1\":1", "EOF while parsing an object at line 1 column 6"},
        ShapeCase{render_table, "{\"1\":null}",
                  "invalid type: null, expected f64 at line 1 column 9"},
        ShapeCase{render_table, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
        ShapeCase{render_tables, "[{},{\"1\":2}]", "2 tables"},
        ShapeCase{render_tables, "[null]",
                  "invalid type: null, expected a map at line 1 column 5"}));

// Nested lists to any depth, for the nesting budget.
std::string read_nested(JsonReader& r) {
  std::function<void()> element = [&] { read_list(r, element); };
  read_list(r, element);
  return "ok";
}

TEST(Nesting, BudgetAllows127OpenContainers) {
  EXPECT_EQ(run_reader(std::string(127, '[') + std::string(127, ']'), read_nested), "ok");
  EXPECT_EQ(run_reader(std::string(128, '[') + std::string(128, ']'), read_nested),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(run_reader(std::string(100000, '['), read_nested),
            "recursion limit exceeded at line 1 column 128");
}

// Skipping, through a record's unknown key: grammar only, no budget, no recursion.
std::string read_prior_with_skips(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"a"}};
  static constexpr RecordShape kShape{"struct S", "struct S with 1 element", kFields};
  uint64_t a = 0;
  read_record(r, kShape, [&](std::size_t) { a = read_usize(r); });
  return std::to_string(a);
}

INSTANTIATE_TEST_SUITE_P(
    Skips, Shapes,
    ::testing::Values(
        ShapeCase{read_prior_with_skips,
                  "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"a\":1}",
                  "1"},
        ShapeCase{read_prior_with_skips,
                  "{\"x\":{\"y\":[1,-2.5e-7,true,false,null,\"\\u12ab\\n\",{}],\"z\":{\"w\":[]}},"
                  "\"a\":2,\"x\":0}",
                  "2"},
        ShapeCase{read_prior_with_skips, "{\"x\":\"\xff\xfe\\ud800\",\"a\":3}", "3"},
        ShapeCase{read_prior_with_skips, "{\"x\":1e99999999999999,\"a\":4}", "4"},
        ShapeCase{read_prior_with_skips, "{\"x\":[1,],\"a\":1}",
                  "expected value at line 1 column 9"},
        ShapeCase{read_prior_with_skips, "{\"x\":{\"y\":1,},\"a\":1}",
                  "key must be a string at line 1 column 13"},
        ShapeCase{read_prior_with_skips, "{\"x\":[1 2],\"a\":1}",
                  "expected `,` or `]` at line 1 column 9"},
        ShapeCase{read_prior_with_skips, "{\"x\":[1}", "expected `,` or `]` at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":{\"y\":1]",
                  "expected `,` or `}` at line 1 column 12"},
        ShapeCase{read_prior_with_skips, "{\"x\":01}", "invalid number at line 1 column 7"},
        ShapeCase{read_prior_with_skips, "{\"x\":-}", "invalid number at line 1 column 7"},
        ShapeCase{read_prior_with_skips, "{\"x\":-", "invalid number at line 1 column 6"},
        ShapeCase{read_prior_with_skips, "{\"x\":1.}", "invalid number at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":1e}", "invalid number at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":nul",
                  "EOF while parsing a value at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":nux", "expected ident at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":", "EOF while parsing a value at line 1 column 5"},
        ShapeCase{read_prior_with_skips, "{\"x\":[", "EOF while parsing a list at line 1 column 6"},
        ShapeCase{read_prior_with_skips, "{\"x\":[1,",
                  "EOF while parsing a value at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":{",
                  "EOF while parsing an object at line 1 column 6"},
        ShapeCase{read_prior_with_skips, "{\"x\":{1:2}}",
                  "key must be a string at line 1 column 7"},
        ShapeCase{read_prior_with_skips, "{\"x\":{\"a\" 2}}", "expected `:` at line 1 column 11"},
        ShapeCase{read_prior_with_skips, "{\"x\":\"a\\q\"}", "invalid escape at line 1 column 9"},
        ShapeCase{read_prior_with_skips, "{\"x\":\"\\u12x4\"}",
                  "invalid escape at line 1 column 12"},
        ShapeCase{
            read_prior_with_skips, "{\"x\":\"a\tb\"}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        ShapeCase{read_prior_with_skips, "{\"x\":\"abc",
                  "EOF while parsing a string at line 1 column 9"},
        ShapeCase{read_prior_with_skips, "{\"x\":}", "expected value at line 1 column 6"},
        ShapeCase{read_prior_with_skips, "{\"x\"}", "expected `:` at line 1 column 5"},
        ShapeCase{read_prior_with_skips, "{\"x\"",
                  "EOF while parsing an object at line 1 column 4"}));

}  // namespace
}  // namespace varnolt
