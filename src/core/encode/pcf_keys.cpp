// pcf_keys.cpp: key codes, the SplitMix/FNV tuple hash and the multiplicative binned hash.
#include "encode/pcf_keys.hpp"

#include <string>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {
namespace {

// Each multiplier below is kept as a full 64-bit value, and every product with it wraps modulo
// 2^64.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;  // the SplitMix64 increment
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// Multiplier of slot j: kBinnedFirst + j * kBinnedStep, held in 64 bits (not cut to 32).
constexpr uint64_t kBinnedFirst = 2655435764ULL;
constexpr uint64_t kBinnedStep = 2654435761ULL;

// Alternates xor-shifts with multiplications by odd constants. Each step can be undone, so
// distinct inputs always give distinct outputs.
uint64_t splitmix_finalise(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

}  // namespace

StridedMatrix row_major_view(std::span<const double> values, uint64_t n_rows, uint64_t n_cols) {
  VARNOLT_CHECK(values.size() >= n_rows * n_cols, "row_major_view: fewer values than cells");
  // The row stride is n_cols doubles in bytes and the column stride is one double, so at(r, c)
  // reads values[r * n_cols + c].
  return StridedMatrix{reinterpret_cast<const char*>(values.data()), n_rows, n_cols,
                       static_cast<int64_t>(n_cols * sizeof(double)),
                       static_cast<int64_t>(sizeof(double))};
}

int64_t pcf_value_code(double v) { return saturating_cast<int64_t>(v); }

int64_t pcf_tuple_key(std::span<const int64_t> codes) {
  uint64_t h = kFnvOffset;
  for (std::size_t j = 0; j < codes.size(); ++j) {
    const uint64_t c = static_cast<uint64_t>(codes[j]);  // two's-complement bit pattern
    // The slot offset (j + 1) * kGolden makes a code's contribution depend on its position, so {3,
    // 5} and {5, 3} hash differently.
    const uint64_t e = splitmix_finalise((c ^ ((j + 1) * kGolden)) + kGolden);
    // The running hash is folded with each element in turn and then finalised again, so every
    // earlier slot affects every later step.
    h = splitmix_finalise((h ^ e) * kFnvPrime + kGolden);
  }
  // Clearing the top bit keeps the signed key non-negative.
  return static_cast<int64_t>(h & 0x7fffffffffffffffULL);
}

int64_t pcf_binned_key(std::span<const int64_t> codes, int64_t hash_bins) {
  VARNOLT_CHECK(hash_bins > 0, "pcf_binned_key: hash_bins must be positive");
  // Signed multiplication that wraps: done on the unsigned bit patterns.
  uint64_t acc = 0;
  uint64_t w = kBinnedFirst;
  for (const int64_t c : codes) {
    // The cast to unsigned lets the product wrap instead of overflowing a signed value, and XOR
    // combines the slots.
    acc ^= static_cast<uint64_t>(c) * w;
    w += kBinnedStep;
  }
  const int64_t a = static_cast<int64_t>(acc);
  int64_t r = a % hash_bins;  // hash_bins > 0, so no INT64_MIN / -1 overflow
  // The C++ remainder takes the dividend's sign, so -7 % 5 is -2, and adding 5 gives 3.
  if (r < 0) r += hash_bins;
  return r;
}

std::vector<int64_t> pcf_hash_keys(const StridedMatrix& x, std::span<const uint64_t> cols,
                                   int64_t hash_bins) {
  // All argument checks run before anything is allocated or read.
  if (cols.empty()) throw ValueError("cols must not be empty");
  if (hash_bins < 0) {
    throw ValueError("hash_bins must be non-negative; use 0 for full tuple keys");
  }
  for (const uint64_t c : cols) {
    if (c >= x.n_cols) {
      throw ValueError("column " + std::to_string(c) +
                       " outside n_features=" + std::to_string(x.n_cols));
    }
  }
  const uint64_t n = x.n_rows;
  std::vector<int64_t> keys(n);
  // With one column the key is the raw code, and hash_bins is ignored even when it is positive.
  if (cols.size() == 1) {
    for (uint64_t i = 0; i < n; ++i) keys[i] = pcf_value_code(x.at(i, cols[0]));
    return keys;
  }
  // One scratch vector is refilled for each row, so each row needs no allocation of its own.
  std::vector<int64_t> codes(cols.size());  // one scratch row, reused
  for (uint64_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < cols.size(); ++j) codes[j] = pcf_value_code(x.at(i, cols[j]));
    keys[i] = hash_bins == 0 ? pcf_tuple_key(codes) : pcf_binned_key(codes, hash_bins);
  }
  return keys;
}

}  // namespace varnolt
