// rng.hpp: the seedable generator every random stream uses: ChaCha with 12 rounds, keyed from a
// 64-bit seed by PCG32 expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnolt {

struct Rng {
  // Key: eight little-endian words, each one PCG32 output (state advanced by the LCG, then
  // xorshift + random rotation); counter and stream start at 0.
  explicit Rng(uint64_t seed);

  uint32_t next_u32();
  uint64_t next_u64();  // low word first
  // Uniform integer in [lo, hi); lo < hi required. Unbiased (widening multiply with rejection).
  uint64_t gen_range(uint64_t lo, uint64_t hi);
  // Uniform float in [0, 1) with 53 random bits.
  double gen_float();

  uint32_t key[8];
  uint64_t counter = 0;  // block counter
  uint32_t block[16];    // current output block
  unsigned index = 16;   // next word of `block`; 16 = exhausted
};

// The ChaCha block function with 12 rounds: constants, key, 64-bit counter, 64-bit stream (0).
void chacha12_block(const uint32_t key[8], uint64_t counter, uint64_t stream, uint32_t out[16]);

// Fisher-Yates from the back: for i = n-1 .. 1, swap(i, gen_range(0, i+1)).
template <class T>
void shuffle(Rng& rng, std::span<T> items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(rng.gen_range(0, i));
    std::swap(items[i - 1], items[j]);
  }
}
template <class T>
void shuffle(Rng& rng, std::vector<T>& items) {
  shuffle(rng, std::span<T>(items));
}

// Partial shuffle: after it the first `amount` entries are a uniform random sample, in random
// order, of the whole; for i = 0 .. amount-1, swap(i, gen_range(i, n)).
template <class T>
void partial_shuffle(Rng& rng, std::span<T> items, std::size_t amount) {
  const std::size_t n = items.size();
  if (amount > n) amount = n;
  for (std::size_t i = 0; i < amount; ++i) {
    std::size_t j = static_cast<std::size_t>(rng.gen_range(i, n));
    std::swap(items[i], items[j]);
  }
}

// k distinct indices of [0, n) in random order (k is capped at n).
std::vector<std::size_t> sample_indices(Rng& rng, std::size_t n, std::size_t k);

}  // namespace varnolt
