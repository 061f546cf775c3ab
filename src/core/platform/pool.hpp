// pool.hpp: the worker pool (oneTBB). The only header that includes TBB: every parallel loop of the
// core goes through these helpers, so chunking and merge order are decided in one place.
//
// Determinism: chunk boundaries depend on the item count and the chunk size alone, never on the
// thread count, and results are collected by index, so 1 and 64 threads give the same bits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

namespace varnolt {

// Runs `fn` inside a private pool of `n_threads` workers (the calling thread included) and waits.
// Exceptions thrown by `fn` or its tasks reach the caller. n_threads < 1 counts as 1.
template <class Fn>
decltype(auto) with_pool(std::size_t n_threads, Fn&& fn) {
  const int n = n_threads < 1 ? 1 : (n_threads > 4096 ? 4096 : static_cast<int>(n_threads));
  tbb::task_arena arena(n);
  return arena.execute(std::forward<Fn>(fn));
}

// The process-wide pool (created at first use with the default size: logical processors). A
// non-template inline function, so that every caller shares one arena; a static inside the
// function template below would give each caller's lambda type an arena of its own.
inline tbb::task_arena& default_pool() {
  static tbb::task_arena arena;
  return arena;
}

// Runs `fn` on the process-wide pool.
template <class Fn>
decltype(auto) with_default_pool(Fn&& fn) {
  return default_pool().execute(std::forward<Fn>(fn));
}

// Thread count of the pool the caller runs in.
inline std::size_t current_num_threads() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// body(i) for i in [0, n), one item per task (grain 1); items must write disjoint outputs.
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    });
}

// out[i] = fn(i) for i in [0, n), collected in index order.
// std::vector<bool> packs bits, so neighbouring items would race on one word: bools are collected
// as bytes first. Results that cannot be default-constructed go through std::optional.
template <class Fn>
auto parallel_map(std::size_t n, Fn&& fn)
    -> std::vector<std::remove_cvref_t<decltype(fn(std::size_t{}))>> {
  using R = std::remove_cvref_t<decltype(fn(std::size_t{}))>;
  if constexpr (std::is_same_v<R, bool>) {
    std::vector<unsigned char> bytes(n);
    parallel_for(n, [&](std::size_t i) { bytes[i] = fn(i) ? 1 : 0; });
    return std::vector<bool>(bytes.begin(), bytes.end());
  } else if constexpr (std::is_default_constructible_v<R>) {
    std::vector<R> out(n);
    parallel_for(n, [&](std::size_t i) { out[i] = fn(i); });
    return out;
  } else {
    std::vector<std::optional<R>> slots(n);
    parallel_for(n, [&](std::size_t i) { slots[i].emplace(fn(i)); });
    std::vector<R> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
  }
}

// body(begin, end, chunk_index) over consecutive chunks [k*chunk, min((k+1)*chunk, n)).
// The chunking depends on n and chunk alone; chunk 0 counts as 1.
template <class Body>
void for_each_chunk(std::size_t n, std::size_t chunk, Body&& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  parallel_for(n_chunks, [&](std::size_t k) {
    const std::size_t begin = k * chunk;
    const std::size_t end = begin + chunk < n ? begin + chunk : n;
    body(begin, end, k);
  });
}

inline std::size_t chunk_count(std::size_t n, std::size_t chunk) {
  if (chunk == 0) chunk = 1;
  return (n + chunk - 1) / chunk;
}

// Runs a and b, possibly in parallel, and waits for both.
template <class A, class B>
void join(A&& a, B&& b) {
  tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
}

}  // namespace varnolt
