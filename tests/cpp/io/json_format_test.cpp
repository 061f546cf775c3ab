// json_format_test.cpp: float layout for both widths and the string escapes of the writer.
#include "io/json_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/json_writer.hpp"

namespace varnolt {
namespace {

struct F64Case {
  double value;
  const char* text;
};

class F64Format : public ::testing::TestWithParam<F64Case> {};

TEST_P(F64Format, WritesShortestLayout) {
  EXPECT_EQ(format_f64(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, F64Format,
    ::testing::Values(
        F64Case{0.0, "0.0"}, F64Case{-0.0, "-0.0"}, F64Case{0.3, "0.3"}, F64Case{1.0, "1.0"},
        F64Case{1e-7, "1e-7"}, F64Case{0.1 + 0.2, "0.30000000000000004"},
        F64Case{9007199254740992.0, "9007199254740992.0"}, F64Case{1e21, "1e+21"},
        F64Case{0.00001, "0.00001"}, F64Case{1e15, "1000000000000000.0"}, F64Case{1e16, "1e+16"},
        F64Case{1e-5, "0.00001"}, F64Case{1e-6, "1e-6"}, F64Case{100.0, "100.0"},
        F64Case{0.00001234, "0.00001234"}, F64Case{12.34, "12.34"}, F64Case{123.456, "123.456"},
        F64Case{1.5e300, "1.5e+300"}, F64Case{2.5e-10, "2.5e-10"}, F64Case{5e-324, "5e-324"},
        F64Case{1.7976931348623157e308, "1.7976931348623157e+308"}, F64Case{-2.5, "-2.5"},
        F64Case{-1e-6, "-1e-6"}, F64Case{18446744073709551616.0, "1.8446744073709552e+19"},
        F64Case{0.2270747547033348, "0.2270747547033348"},
        F64Case{123456789012345.6, "123456789012345.6"}));

struct F32Case {
  float value;
  const char* text;
};

class F32Format : public ::testing::TestWithParam<F32Case> {};

TEST_P(F32Format, WritesShortestLayout) {
  EXPECT_EQ(format_f32(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, F32Format,
    ::testing::Values(F32Case{0.1f, "0.1"}, F32Case{0.0f, "0.0"}, F32Case{-0.0f, "-0.0"},
                      F32Case{3290967.25f, "3290967.2"}, F32Case{3290967.75f, "3290967.8"},
                      F32Case{0.000001f, "0.000001"}, F32Case{1e12f, "1000000000000.0"},
                      F32Case{1e-7f, "1e-7"}, F32Case{1e13f, "1e+13"},
                      F32Case{3.4028235e38f, "3.4028235e+38"}, F32Case{1e-45f, "1e-45"},
                      F32Case{-1.5f, "-1.5"}, F32Case{16777216.0f, "16777216.0"}));

// Shortest digits must read back to the same bits, for values of every magnitude.
TEST(FloatFormat, RoundTripsThroughStrtod) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 20000; ++k) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    std::memcpy(&d, &state, sizeof d);
    if (!std::isfinite(d)) continue;
    EXPECT_EQ(std::strtod(format_f64(d).c_str(), nullptr), d) << format_f64(d);
    float f;
    const uint32_t bits = static_cast<uint32_t>(state >> 32);
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    EXPECT_EQ(std::strtof(format_f32(f).c_str(), nullptr), f) << format_f32(f);
  }
}

TEST(StringEscape, WriterEscapes) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x1b\x7f\x01 \xc3\xa9", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u001b\x7f\\u0001 \xc3\xa9\"");
  out.clear();
  append_json_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(StringEscape, MessageQuoting) {
  EXPECT_EQ(quote_for_message("1.5"), "\"1.5\"");
  EXPECT_EQ(quote_for_message(std::string_view("a\"\\\t\n\r\0\x1f", 8)),
            "\"a\\\"\\\\\\t\\n\\r\\0\\u{1f}\"");
  EXPECT_EQ(quote_for_message("\xc3\xa9"), "\"\xc3\xa9\"");    // printable: unchanged
  EXPECT_EQ(quote_for_message("e\xcc\x81"), "\"e\\u{301}\"");  // combining acute accent
}

// Commas, nesting and every composite form, with no whitespace anywhere.
TEST(JsonWriter, CompactComposites) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.value(std::vector<std::pair<uint64_t, uint64_t>>{{3, 7}, {0, 18446744073709551615ull}});
  w.key("b");
  w.value(std::vector<std::array<uint64_t, 3>>{{1, 2, 3}});
  w.key("c");
  w.value(std::optional<double>{});
  w.key("d");
  w.value(std::optional<double>{2.0});
  w.key("e");
  w.value(std::vector<std::unordered_map<int64_t, double>>{{{-3, 0.5}}, {}});
  w.key("f");
  w.value(std::vector<int8_t>{-128, 0, 127});
  w.key("g");
  w.value(std::vector<double>{std::nan(""), kInf, -kInf, -0.0});
  w.key("h");
  w.value(std::vector<std::vector<bool>>{{true, false}, {}});
  w.key("i");
  w.string("x\ny");
  w.key("j");
  w.value(std::vector<float>{0.1f, std::numeric_limits<float>::infinity()});
  w.key("k");
  w.i64(-9223372036854775807 - 1);
  w.end_object();
  EXPECT_EQ(
      w.text(),
      "{\"a\":[[3,7],[0,18446744073709551615]],\"b\":[[1,2,3]],\"c\":null,\"d\":2.0,"
      "\"e\":[{\"-3\":0.5},{}],\"f\":[-128,0,127],\"g\":[\"NaN\",\"Infinity\",\"-Infinity\",-0.0],"
      "\"h\":[[true,false],[]],\"i\":\"x\\ny\",\"j\":[0.1,\"Infinity\"],"
      "\"k\":-9223372036854775808}");
}

// A writer streaming to a sink hands over the same text, piece by piece, as the writer that keeps
// it: commas and nesting do not depend on where a piece ends, and no piece runs far past the chunk.
TEST(JsonWriter, StreamedTextIsTheKeptText) {
  const auto document = [](JsonWriter& w) {
    w.begin_object();
    w.key("codes");
    w.value(std::vector<uint16_t>(300, 65535));
    w.key("nested");
    w.value(std::vector<std::vector<double>>{{0.25, -1.5}, {}, {1e300}});
    w.key("none");
    w.null();
    w.key("name");
    w.string("a\"b");
    w.end_object();
  };
  JsonWriter kept;
  document(kept);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    std::string joined;
    std::size_t pieces = 0;
    JsonWriter w;
    w.stream_to(
        [&](std::string_view part) {
          EXPECT_LE(part.size(), chunk + 16) << chunk;
          joined += part;
          ++pieces;
        },
        chunk);
    document(w);
    w.flush();
    EXPECT_TRUE(w.text().empty()) << chunk;
    EXPECT_EQ(joined, kept.text()) << chunk;
    EXPECT_GT(pieces, kept.text().size() / (chunk + 16)) << chunk;
  }
}

}  // namespace
}  // namespace varnolt
