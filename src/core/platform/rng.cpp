// rng.cpp: ChaCha12 keystream generator with PCG32 seed expansion.
#include "platform/rng.hpp"

#include "platform/failure.hpp"

namespace varnolt {

namespace {

// Callers pass only counts 7, 8, 12 and 16, so the shift by 32 - c never reaches 32.
inline uint32_t rotl32(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl32(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl32(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl32(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl32(x[b] ^ x[c], 7);
}

}  // namespace

void chacha12_block(const uint32_t key[8], uint64_t counter, uint64_t stream, uint32_t out[16]) {
  // Words 12 and 13 hold the counter, low word first, and words 14 and 15 hold the stream the same
  // way; Rng always passes stream 0.
  uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
                     key[0],      key[1],      key[2],      key[3],
                     key[4],      key[5],      key[6],      key[7],
                     static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                     static_cast<uint32_t>(stream),  static_cast<uint32_t>(stream >> 32)};
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  // Each pass runs one column round and one diagonal round, so six passes make the 12 rounds.
  for (int round = 0; round < 12; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input words back after the rounds keeps the output from being run backwards to the
  // key.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

Rng::Rng(uint64_t seed) {
  // PCG32 (XSH RR) expansion: each output word fills four key bytes, little-endian.
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;
    const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const uint32_t rot = static_cast<uint32_t>(state >> 59);
    // The & 31 turns a rotation of 0 into a shift of 0 instead of 32, which C++ leaves undefined.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
}

uint32_t Rng::next_u32() {
  // index starts at 16, so the first call fills a block; each refill takes the next counter value,
  // so no block repeats until the counter wraps.
  if (index >= 16) {
    chacha12_block(key, counter, 0, block);
    ++counter;
    index = 0;
  }
  return block[index++];
}

uint64_t Rng::next_u64() {
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return lo | (hi << 32);
}

uint64_t Rng::gen_range(uint64_t lo, uint64_t hi) {
  if (!(lo < hi)) internal_failure("gen_range: empty range");
  const uint64_t span = hi - lo;
  // Lemire's method: the high word of x * span is uniform once the biased low words are rejected.
  if (span <= 0xFFFFFFFFull) {
    const uint32_t s = static_cast<uint32_t>(span);
    // 2^32 mod s in 32-bit arithmetic: for s = 3, -s is 2^32 - 3 and the threshold is 1, so only
    // products whose low word is 0 are drawn again.
    const uint32_t threshold = static_cast<uint32_t>(-s) % s;
    for (;;) {
      const uint64_t m = static_cast<uint64_t>(next_u32()) * s;
      if (static_cast<uint32_t>(m) >= threshold) return lo + (m >> 32);
    }
  }
  // The same rule in 64 bits; span is never 0 because lo < hi was checked.
  const uint64_t threshold = (0 - span) % span;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * span;
    if (static_cast<uint64_t>(m) >= threshold) return lo + static_cast<uint64_t>(m >> 64);
  }
}

double Rng::gen_float() {
  // The top 53 bits scaled by 2^-53 reach at most 1 - 2^-53, never 1.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

std::vector<std::size_t> sample_indices(Rng& rng, std::size_t n, std::size_t k) {
  if (k > n) k = n;
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  // Only the first k entries are drawn, so cutting the rest keeps a uniform sample.
  partial_shuffle(rng, std::span<std::size_t>(idx), k);
  idx.resize(k);
  return idx;
}

}  // namespace varnolt
