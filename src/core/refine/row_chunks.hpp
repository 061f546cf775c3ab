// row_chunks.hpp: the row loops of the passes after the loop: one call below 4,096 rows, else
// chunks of 1,024 rows on the pool, with sums added in chunk order, so that neither the thread
// count nor the chunking shows in a result.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/pool.hpp"

namespace varnolt::row_chunks {

inline constexpr std::size_t kParallelRows = 4096;
inline constexpr std::size_t kChunkRows = 1024;

// body(begin, end) over all n rows.
template <class Body>
void for_rows(std::size_t n, Body&& body) {
  if (n < kParallelRows) {
    body(std::size_t{0}, n);
    return;
  }
  for_each_chunk(n, kChunkRows, [&](std::size_t b, std::size_t e, std::size_t) { body(b, e); });
}

// Two sums over the rows: fn(begin, end) -> the pair of a chunk, formed in row order, the chunks'
// pairs added in chunk order.
template <class Fn>
std::pair<double, double> sum_rows(std::size_t n, Fn&& fn) {
  if (n < kParallelRows) return fn(std::size_t{0}, n);
  std::vector<std::pair<double, double>> parts(chunk_count(n, kChunkRows));
  for_each_chunk(n, kChunkRows,
                 [&](std::size_t b, std::size_t e, std::size_t k) { parts[k] = fn(b, e); });
  std::pair<double, double> total{0.0, 0.0};
  for (const auto& p : parts) {
    total.first += p.first;
    total.second += p.second;
  }
  return total;
}

}  // namespace varnolt::row_chunks
