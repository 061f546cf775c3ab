// phase_schedule_test.cpp: parsing of `phase_schedule` items and the depth each round takes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "boost/phase_schedule.hpp"

namespace varnolt {
namespace {

// `fraction` and `depth` are read only when `accepted` is true; rejected cases fill them with
// zeros.
struct ItemCase {
  std::string item;
  bool accepted;
  double fraction;
  uint64_t depth;
};

class PhaseItemTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(PhaseItemTest, ParsesOrSkips) {
  const ItemCase& c = GetParam();
  // The full depth passed here is 9, which is what every "full" case expects as its depth.
  const auto parsed = parse_phase_item(c.item, 9);
  ASSERT_EQ(parsed.has_value(), c.accepted) << "item '" << c.item << "'";
  if (!c.accepted) return;
  // NaN never equals itself, so a NaN fraction is checked with `isnan`.
  if (std::isnan(c.fraction)) {
    EXPECT_TRUE(std::isnan(parsed->fraction));
  } else {
    EXPECT_EQ(parsed->fraction, c.fraction);
  }
  EXPECT_EQ(parsed->depth, c.depth);
}

// The depth takes an optional leading '+', surrounding white space and lowercase "full", and
// rejects a minus sign, extra colons or values past the 64-bit maximum. The fraction takes decimal
// and exponent forms and inf/NaN spellings; out-of-range exponents saturate to infinity or zero
// rather than fail. Hex floats and "nan(...)" payloads are rejected.
INSTANTIATE_TEST_SUITE_P(
    Items, PhaseItemTest,
    ::testing::Values(
        ItemCase{"0.5:3", true, 0.5, 3}, ItemCase{" 0.25: +2 ", true, 0.25, 2},
        ItemCase{"1e0:full", true, 1.0, 9}, ItemCase{"0.5:full ", true, 0.5, 9},
        ItemCase{".5:1", true, 0.5, 1}, ItemCase{"5.:1", true, 5.0, 1},
        ItemCase{"+0.5:1", true, 0.5, 1}, ItemCase{"-inf:4", true, -INFINITY, 4},
        ItemCase{"Infinity:4", true, INFINITY, 4}, ItemCase{"NaN:4", true, NAN, 4},
        ItemCase{"1e999:2", true, INFINITY, 2}, ItemCase{"1e-999:2", true, 0.0, 2},
        ItemCase{"0.00000000000000000000000000001e-400:2", true, 0.0, 2},
        ItemCase{"18446744073709551615:18446744073709551615", true, 18446744073709551615.0,
                 18446744073709551615ull},
        ItemCase{"0.25 : 2", false, 0, 0}, ItemCase{"0.25:-2", false, 0, 0},
        ItemCase{"0.25:", false, 0, 0}, ItemCase{"0.25:2:3", false, 0, 0},
        ItemCase{"abc:2", false, 0, 0}, ItemCase{"full:3", false, 0, 0},
        ItemCase{"0.5", false, 0, 0}, ItemCase{"", false, 0, 0}, ItemCase{"0.5:+", false, 0, 0},
        ItemCase{"0.5:++2", false, 0, 0}, ItemCase{"0.5:2x", false, 0, 0},
        ItemCase{"0.5:18446744073709551616", false, 0, 0}, ItemCase{"0x1p3:2", false, 0, 0},
        ItemCase{".:2", false, 0, 0}, ItemCase{"1e:2", false, 0, 0},
        ItemCase{"nan(1):2", false, 0, 0}, ItemCase{"0.5:FULL", false, 0, 0},
        // White space is Unicode white space (a pasted non-breaking or em space is trimmed), but
        // never between the fraction and its colon; a stray non-space byte still fails.
        ItemCase{"\u00a00.5:3\u00a0", true, 0.5, 3}, ItemCase{"0.5:\u2003full", true, 0.5, 9},
        ItemCase{"\u30000.5:\t4\u3000", true, 0.5, 4}, ItemCase{"0.5\u00a0:3", false, 0, 0},
        ItemCase{"0.5:3\xff", false, 0, 0}, ItemCase{"\u00a0", false, 0, 0}));

TEST(PhaseSchedule, InvalidPiecesAreSkippedAndOrderIsKept) {
  // "full" in the fraction position fails, so only the first pair remains.
  auto phases = parse_phase_schedule("0.5:2,full:3", 6);
  ASSERT_EQ(phases.size(), 1u);
  // The round's position is q = (r + 1) / n, and a phase applies while q <= its fraction.
  EXPECT_EQ(phase_round_depth(phases, 0, 10, 6), 2u);  // q = 0.1
  EXPECT_EQ(phase_round_depth(phases, 4, 10, 6), 2u);  // q = 0.5
  // When no phase qualifies, the round falls back to the full depth passed in (6).
  EXPECT_EQ(phase_round_depth(phases, 5, 10, 6), 6u);  // q = 0.6: none qualifies

  // Empty and comma-only schedules parse to no phases rather than failing.
  EXPECT_TRUE(parse_phase_schedule("", 6).empty());
  EXPECT_TRUE(parse_phase_schedule(",,", 6).empty());
}

TEST(PhaseSchedule, FirstUnreadableItemIsTheFirstNonBlankPieceThatFails) {
  EXPECT_EQ(first_unreadable_phase_item(""), std::nullopt);
  // Blank pieces (trailing comma, Unicode white space) carry nothing and are no error.
  EXPECT_EQ(first_unreadable_phase_item(" 0.25: +2,,\u00a0, 0.5:full ,"), std::nullopt);
  // NaN and overflowing fractions parse, so they are not reported, even though NaN never
  // qualifies.
  EXPECT_EQ(first_unreadable_phase_item("nan:1,1e999:2"), std::nullopt);
  using Item = std::optional<std::string_view>;
  // The failing piece is returned as written, and later failures ("abc") are not reported.
  EXPECT_EQ(first_unreadable_phase_item("0.5:2,full:3,abc"), Item("full:3"));
  EXPECT_EQ(first_unreadable_phase_item("0.25 : 2"), Item("0.25 : 2"));
  EXPECT_EQ(first_unreadable_phase_item("0.5:3,\xff"), Item("\xff"));
}

TEST(PhaseSchedule, FirstQualifyingPairWinsWithoutSorting) {
  // 0.3:2,0.6:full,1:4 over 10 rounds: 3/10 equals the parsed 0.3 exactly.
  const auto phases = parse_phase_schedule("0.3:2,0.6:full,1:4", 7);
  ASSERT_EQ(phases.size(), 3u);
  // Rounds 0-2 (q up to 0.3) take depth 2, rounds 3-5 take "full" = 7 and the rest take 4.
  const uint64_t expected[10] = {2, 2, 2, 7, 7, 7, 4, 4, 4, 4};
  for (uint64_t r = 0; r < 10; ++r) EXPECT_EQ(phase_round_depth(phases, r, 10, 7), expected[r]);

  // "1:2" qualifies in every round and comes first, so the later 0.5:8 phase is never reached:
  // pairs are not sorted by fraction.
  const auto hiding = parse_phase_schedule("1:2,0.5:8", 6);
  for (uint64_t r = 0; r < 4; ++r) EXPECT_EQ(phase_round_depth(hiding, r, 4, 6), 2u);

  const auto nan_then_inf = parse_phase_schedule("nan:1,inf:3", 6);
  // The NaN phase fails every comparison and is skipped, so the infinite fraction supplies depth
  // 3.
  EXPECT_EQ(phase_round_depth(nan_then_inf, 0, 4, 6), 3u);
}

}  // namespace
}  // namespace varnolt
