// rng_test.cpp: the ChaCha12 generator against an independent reference, its seed expansion, and
// the statistical and repeatability properties of the range, shuffle and sampling helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "platform/rng.hpp"

namespace varnolt {
namespace {

// Straight transcription of the ChaCha block function with a variable round count, kept apart from
// the production code so that both can be checked against published and precomputed outputs.
std::array<uint32_t, 16> reference_block(const std::array<uint32_t, 16>& input, int rounds) {
  // Counts used are 16, 12, 8 and 7 only, so 32 - c never reaches 32 and no shift is by the full
  // width.
  auto rotl = [](uint32_t v, int c) { return (v << c) | (v >> (32 - c)); };
  // x is permuted in place, while input is kept unchanged for the final addition.
  std::array<uint32_t, 16> x = input;
  // Quarter round on four state words: add, xor, then rotate by 16, 12, 8 and 7 in turn.
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each iteration is two rounds: four column quarter-rounds, then four diagonal ones. Twelve
  // rounds run six iterations, and an odd count would be rounded up.
  for (int r = 0; r < rounds; r += 2) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  std::array<uint32_t, 16> out;
  // The output is the permuted state plus the original input, word by word modulo 2^32.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
  return out;
}

// The RFC 7539 block test (key 00..1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00)
// laid out as a 64-bit counter in words 12-13 and a 64-bit stream in words 14-15.
constexpr uint64_t kRfcCounter = 0x0900000000000001ull;
// Words 14 and 15 take this value's low and high halves.
constexpr uint64_t kRfcStream = 0x000000004a000000ull;

// Key bytes 0x00..0x1f packed little-endian: word i holds bytes 4i..4i+3 with byte 4i lowest, so
// word 1 is 0x07060504.
std::array<uint32_t, 8> rfc_key() {
  std::array<uint32_t, 8> key;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t b = 4 * i;
    key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  return key;
}

std::array<uint32_t, 16> rfc_input() {
  const auto key = rfc_key();
  // Words 0-3 are the standard ChaCha constant words. The remaining entries start at zero and are
  // filled below.
  std::array<uint32_t, 16> in = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  // The counter's low half goes into word 12 and its high half into word 13. The stream follows
  // the same pattern in words 14 and 15.
  in[12] = static_cast<uint32_t>(kRfcCounter);
  in[13] = static_cast<uint32_t>(kRfcCounter >> 32);
  in[14] = static_cast<uint32_t>(kRfcStream);
  in[15] = static_cast<uint32_t>(kRfcStream >> 32);
  return in;
}

// The reference is checked against the RFC's 20-round output before it is used as the yardstick at
// 12 rounds.
TEST(ChaCha, ReferenceMatchesPublishedTwentyRoundVector) {
  const std::array<uint32_t, 16> expected = {
      0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u,
      0x9aaa2204u, 0x4e6cd4c3u, 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
      0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  EXPECT_EQ(reference_block(rfc_input(), 20), expected);
}

TEST(ChaCha, TwelveRoundBlockOnPublishedInput) {
  // Precomputed once with a separate script implementation of the block function.
  const std::array<uint32_t, 16> expected = {
      0x66138b7fu, 0x9937c777u, 0x7d77e7e3u, 0xccd8e616u, 0x39ce87c7u, 0xc6904969u,
      0x0287e028u, 0x0b19e99cu, 0x1ae34bdau, 0x0221fec3u, 0x7c73ada9u, 0xb0a32ff8u,
      0x33b6686eu, 0x825cc671u, 0x0a049972u, 0xa0a81bdeu};
  const auto key = rfc_key();
  std::array<uint32_t, 16> out;
  // The block function takes the key words, the 64-bit counter and the stream, and writes 16
  // output words.
  chacha12_block(key.data(), kRfcCounter, kRfcStream, out.data());
  EXPECT_EQ(out, expected);
  // The precomputed vector must match both the production function and the reference.
  EXPECT_EQ(reference_block(rfc_input(), 12), expected);
}

// Keys, counters and streams are drawn from Rng itself, so both 32-bit halves of each counter and
// stream vary across the 50 trials.
TEST(ChaCha, BlockAgreesWithReferenceOnRandomInputs) {
  Rng src(99);
  for (int trial = 0; trial < 50; ++trial) {
    std::array<uint32_t, 8> key;
    for (auto& k : key) k = src.next_u32();
    const uint64_t counter = src.next_u64();
    const uint64_t stream = src.next_u64();
    std::array<uint32_t, 16> in = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    in[14] = static_cast<uint32_t>(stream);
    in[15] = static_cast<uint32_t>(stream >> 32);
    std::array<uint32_t, 16> out;
    chacha12_block(key.data(), counter, stream, out.data());
    // The input is laid out exactly as in rfc_input, so this checks that chacha12_block places
    // counter and stream in words 12-15.
    ASSERT_EQ(out, reference_block(in, 12)) << "trial " << trial;
  }
}

struct SeedCase {
  uint64_t seed;
  std::array<uint32_t, 8> key;
  std::array<uint32_t, 4> block0;  // first four words of the keystream (counter 0)
  std::array<uint32_t, 2> block1;  // first two words of counter 1
};

class SeedExpansion : public ::testing::TestWithParam<SeedCase> {};

// Keys and outputs precomputed with a separate script implementation of PCG32 and ChaCha12.
INSTANTIATE_TEST_SUITE_P(
    Seeds, SeedExpansion,
    ::testing::Values(
        SeedCase{0,
                 {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u, 0xe3a3d0d0u, 0x67e71733u,
                  0x72ea9bf2u, 0xfe7d8ad7u},
                 {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u},
                 {0x9e0d7facu, 0xbfd4a4aeu}},
        SeedCase{1,
                 {0x721dd8eau, 0x4e10265du, 0xf83b9c89u, 0x2e78ce42u, 0xda03d3bau, 0xc2d29799u,
                  0xac560212u, 0x1bfb6673u},
                 {0xd3301861u, 0xf9681a64u, 0xcc0d694au, 0xb0f4d125u},
                 {0x1cb3b3a6u, 0x85353f1cu}},
        SeedCase{42,
                 {0x7ba18fa4u, 0x0a3d3258u, 0xcca1b8eau, 0xb8140169u, 0x75c88c2bu, 0x54f7b418u,
                  0xa16e448du, 0xf220dfe4u},
                 {0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u},
                 {0xa11c835eu, 0x219b7e47u}},
        SeedCase{0xffffffffffffffffull,
                 {0xe392472fu, 0x102810d6u, 0x952d5435u, 0x435ef92cu, 0x7b34e99au, 0x37c5dd03u,
                  0xb0c77a63u, 0x3e612043u},
                 {0x2e3d5fb8u, 0x0fa79848u, 0x4112469eu, 0x0a3370b4u},
                 {0x8be6847cu, 0x5ca54de6u}}));

TEST_P(SeedExpansion, KeyAndKeystream) {
  const SeedCase& c = GetParam();
  Rng rng(c.seed);
  // rng.key is the expanded key the seed produced, compared word by word.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rng.key[i], c.key[i]) << "key word " << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rng.next_u32(), c.block0[i]) << "word " << i;
  // Discarding words 4 to 15 leaves the generator at the end of block 0. This shows next_u32 hands
  // out a block's 16 words in order.
  for (int i = 4; i < 16; ++i) rng.next_u32();
  // The 17th output comes from the next block (counter 1).
  EXPECT_EQ(rng.next_u32(), c.block1[0]);
  EXPECT_EQ(rng.next_u32(), c.block1[1]);
}

TEST(Rng, NextU64TakesLowWordFirst) {
  Rng a(7), b(7);
  for (int i = 0; i < 40; ++i) {  // crosses block boundaries, including an odd offset
    // The comma operator advances both generators by one word. Pairs then start at odd offsets, so
    // the pair made of words 31 and 32 straddles blocks 1 and 2.
    if (i == 13) (void)b.next_u32(), (void)a.next_u32();
    const uint64_t lo = b.next_u32();
    const uint64_t hi = b.next_u32();
    // The first word drawn becomes the low half.
    ASSERT_EQ(a.next_u64(), lo | hi << 32);
  }
}

TEST(Rng, SameSeedSameStreamDifferentSeedDifferentStream) {
  Rng a(123), b(123), c(124);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.next_u64();
    ASSERT_EQ(x, b.next_u64());
    // One differing value in 100 is enough for the seeds to count as different streams.
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
}

struct RangeCase {
  uint64_t lo, hi;
};
class GenRangeBounds : public ::testing::TestWithParam<RangeCase> {};
// Spans just below, at and above 2^32, the top half of the 64-bit range, the full span 2^64-1, and
// a three-value range at the very top.
INSTANTIATE_TEST_SUITE_P(
    Ranges, GenRangeBounds,
    ::testing::Values(RangeCase{0, 1}, RangeCase{5, 6}, RangeCase{0, 2}, RangeCase{10, 17},
                      RangeCase{0, 0xFFFFFFFFull}, RangeCase{0, 0x100000000ull},
                      RangeCase{0, 0x100000001ull}, RangeCase{1ull << 63, ~0ull},
                      RangeCase{0, ~0ull}, RangeCase{~0ull - 3, ~0ull}));

TEST_P(GenRangeBounds, StaysInHalfOpenRange) {
  const auto [lo, hi] = GetParam();
  Rng rng(5);
  uint64_t seen_min = ~0ull, seen_max = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = rng.gen_range(lo, hi);
    ASSERT_GE(v, lo);
    ASSERT_LT(v, hi);
    seen_min = std::min(seen_min, v);
    seen_max = std::max(seen_max, v);
  }
  // With 20000 draws over at most 8 values, missing an end has negligible probability.
  if (hi - lo <= 8) {  // small ranges: both ends are reached
    EXPECT_EQ(seen_min, lo);
    EXPECT_EQ(seen_max, hi - 1);
  }
}

TEST(Rng, GenRangeRejectsEmptyRange) {
  Rng rng(1);
  // Both an empty range and one with lo above hi throw; the exception type is left open.
  EXPECT_ANY_THROW(rng.gen_range(3, 3));
  EXPECT_ANY_THROW(rng.gen_range(4, 3));
}

// Pearson chi-square statistic of observed counts against a uniform expectation.
double chi_square(const std::vector<double>& counts) {
  const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  // The uniform expectation per bin is the total divided by the number of bins.
  const double expected = total / static_cast<double>(counts.size());
  double chi = 0.0;
  for (double c : counts) chi += (c - expected) * (c - expected) / expected;
  return chi;
}

TEST(Rng, GenRangeSmallSpanIsUniform) {
  Rng rng(2024);
  std::vector<double> counts(7, 0.0);
  // 70000 draws over 7 values, so 10000 expected per bin.
  for (int i = 0; i < 70000; ++i) counts[rng.gen_range(100, 107) - 100] += 1.0;
  // 6 degrees of freedom: 35 is beyond the 1e-5 quantile.
  EXPECT_LT(chi_square(counts), 35.0);
}

// A span that is not a power of two and close to the word size exposes modulo bias: with x % span
// the lowest third of [0, 3*2^30) would be hit with probability 1/2 instead of 1/3.
TEST(Rng, GenRangeLargeSpansAreUnbiased) {
  Rng rng(77);
  const int draws = 60000;
  int low32 = 0, low64 = 0;
  for (int i = 0; i < draws; ++i) {
    if (rng.gen_range(0, 3ull << 30) < (1ull << 30)) ++low32;
    if (rng.gen_range(0, 3ull << 62) < (1ull << 62)) ++low64;
  }
  // sd is the binomial standard deviation, sqrt(60000 x 1/3 x 2/3), about 115.5. Five of them
  // allow about 577 either side of 20000.
  const double third = draws / 3.0, sd = std::sqrt(draws * (1.0 / 3) * (2.0 / 3));
  EXPECT_NEAR(low32, third, 5 * sd);
  EXPECT_NEAR(low64, third, 5 * sd);
}

TEST(Rng, GenFloatInUnitIntervalWithUniformMean) {
  Rng rng(3);
  double sum = 0.0;
  std::vector<double> deciles(10, 0.0);
  const int draws = 100000;
  for (int i = 0; i < draws; ++i) {
    const double u = rng.gen_float();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    // The assertion above keeps u below 1, so the index stays in 0..9.
    deciles[static_cast<int>(u * 10)] += 1.0;
  }
  // The mean's standard deviation is sqrt(1/12/100000), about 0.0009, so 0.005 is over five of
  // them.
  EXPECT_NEAR(sum / draws, 0.5, 0.005);
  EXPECT_LT(chi_square(deciles), 45.0);  // 9 degrees of freedom
}

TEST(Rng, GenFloatUsesTopFiftyThreeBits) {
  Rng a(11), b(11);
  for (int i = 0; i < 10; ++i) {
    // gen_float uses one next_u64 per call: the low 11 bits are dropped and the rest divided by
    // 2^53, giving multiples of 2^-53 in [0, 1).
    ASSERT_EQ(a.gen_float(), static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
  }
}

TEST(Shuffle, IsPermutationAndRepeatsWithSameSeed) {
  std::vector<int> base(100);
  std::iota(base.begin(), base.end(), 0);
  auto a = base, b = base, c = base;
  Rng ra(9), rb(9), rc(10);
  shuffle(ra, a);
  shuffle(rb, b);
  shuffle(rc, c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Landing on the identity or on c's order by chance has probability near 1/100!, so both
  // inequalities are expected to hold.
  EXPECT_NE(a, base);
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, base);
}

TEST(Shuffle, DrawsOneRangeValuePerPosition) {
  // Fisher-Yates from the back: position i-1 swaps with gen_range(0, i).
  std::vector<int> v = {0, 1, 2, 3, 4};
  Rng rng(21), mirror(21);
  shuffle(rng, v);
  std::vector<int> w = {0, 1, 2, 3, 4};
  // For five elements i runs from 5 down to 2, making four draws, and the last position is swapped
  // first.
  for (std::size_t i = w.size(); i > 1; --i) std::swap(w[i - 1], w[mirror.gen_range(0, i)]);
  EXPECT_EQ(v, w);
  // Equal next outputs show that both generators made the same number of draws.
  EXPECT_EQ(rng.next_u64(), mirror.next_u64());  // same number of draws consumed
}

TEST(Shuffle, AllPermutationsOfThreeEquallyLikely) {
  Rng rng(31);
  std::map<std::vector<int>, double> counts;
  for (int i = 0; i < 60000; ++i) {
    std::vector<int> v = {0, 1, 2};
    shuffle(rng, v);
    counts[v] += 1.0;
  }
  // All 6 orders must appear, with 10000 expected for each.
  ASSERT_EQ(counts.size(), 6u);
  std::vector<double> c;
  for (auto& [perm, n] : counts) c.push_back(n);
  EXPECT_LT(chi_square(c), 33.0);  // 5 degrees of freedom
}

TEST(Shuffle, EmptyAndSingleDrawNothing) {
  Rng rng(4), fresh(4);
  std::vector<int> empty, one = {7};
  shuffle(rng, empty);
  shuffle(rng, one);
  EXPECT_EQ(one, std::vector<int>{7});
  // A fresh generator's first output still matches, so neither shuffle drew anything.
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

TEST(PartialShuffle, PrefixIsUniformSampleAndRestIsPermutation) {
  const std::size_t n = 8, amount = 3;
  Rng rng(55);
  std::vector<double> first_pos(n, 0.0), in_prefix(n, 0.0);
  const int trials = 40000;
  for (int t = 0; t < trials; ++t) {
    std::vector<std::size_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    partial_shuffle(rng, std::span<std::size_t>(v), amount);
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    // Which element lands at the front; each of the 8 should do so 5000 times.
    first_pos[v[0]] += 1.0;
    // Each element should land in the three-element prefix with probability 3/8, so 15000 times
    // out of 40000.
    for (std::size_t i = 0; i < amount; ++i) in_prefix[v[i]] += 1.0;
  }
  EXPECT_LT(chi_square(first_pos), 40.0);  // 7 degrees of freedom
  EXPECT_LT(chi_square(in_prefix), 40.0);
}

TEST(PartialShuffle, AmountBeyondLengthIsCapped) {
  std::vector<int> v = {0, 1, 2, 3};
  Rng rng(8), mirror(8);
  partial_shuffle(rng, std::span<int>(v), 10);
  std::vector<int> w = {0, 1, 2, 3};
  // The result must equal forward swaps where position i swaps with a draw from [i, 4), with the
  // amount reduced to the length 4.
  for (std::size_t i = 0; i < 4; ++i) std::swap(w[i], w[mirror.gen_range(i, 4)]);
  EXPECT_EQ(v, w);
}

struct SampleCase {
  // The result size is the smaller of n and k.
  std::size_t n, k, expected_size;
};
class SampleIndices : public ::testing::TestWithParam<SampleCase> {};
INSTANTIATE_TEST_SUITE_P(Sizes, SampleIndices,
                         ::testing::Values(SampleCase{0, 0, 0}, SampleCase{0, 5, 0},
                                           SampleCase{10, 0, 0}, SampleCase{10, 1, 1},
                                           SampleCase{10, 10, 10}, SampleCase{10, 25, 10},
                                           SampleCase{1000, 37, 37}));

TEST_P(SampleIndices, DistinctInRangeAndRepeatable) {
  const auto [n, k, expected_size] = GetParam();
  Rng a(17), b(17);
  const auto s = sample_indices(a, n, k);
  // The same seed must give the same indices, in the same order.
  EXPECT_EQ(s, sample_indices(b, n, k));
  ASSERT_EQ(s.size(), expected_size);
  std::set<std::size_t> distinct(s.begin(), s.end());
  EXPECT_EQ(distinct.size(), s.size());
  for (std::size_t i : s) EXPECT_LT(i, n);
}

TEST(SampleIndicesStats, EachIndexEquallyLikely) {
  Rng rng(61);
  std::vector<double> counts(20, 0.0);
  for (int t = 0; t < 20000; ++t) {
    // 20000 samples of 5 indices out of 20 give 5000 expected per index.
    for (std::size_t i : sample_indices(rng, 20, 5)) counts[i] += 1.0;
  }
  EXPECT_LT(chi_square(counts), 60.0);  // 19 degrees of freedom
}

}  // namespace
}  // namespace varnolt
