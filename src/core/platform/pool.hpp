// pool.hpp: the worker pool (oneTBB). The only header that includes TBB: every parallel loop of the
// core goes through these helpers, so chunking and merge order are decided in one place.
//
// Determinism: chunk boundaries depend on the item count and the chunk size alone, never on the
// thread count, and results are collected by index, so 1 and 64 threads give the same bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Keeping a private pool's workers awake between two parallel sections.
// TBB puts a worker to sleep some tens of microseconds after it runs out of tasks, and wakes the
// sleepers one after another when tasks come again: a short section that follows a short stretch
// of one-thread work (between two trees, say) starts with most of its workers late. So when the
// thread that entered a private pool (with_pool) closes its outermost section, the pool's other
// workers are given tasks that spin until that thread opens its next section, or at most
// kKeepWarmMicros. Nothing else can be waiting for them then: every task of the pool descends from
// a section of that thread, and all have finished. The tasks touch no data, so results cannot
// change; a pool of one thread starts none.
// The process-wide pool (with_default_pool) is entered the same way, but several threads may call
// into it at once: another caller's section may find workers spinning for this one. Leaving the
// pool sends them away at once, so that lasts between two sections of one call, or, for workers
// woken ahead of a call (warm_default_pool), until the call's first section opens.
namespace pool_detail {

inline constexpr long kKeepWarmMicros = 300;

// Moves when a pool's entering thread opens its outermost section: the spinning tasks leave.
inline std::atomic<uint64_t> section_epoch{0};
// Per thread: parallel sections it has opened and not closed yet, and whether it entered the
// private pool it runs in.
inline thread_local unsigned open_sections = 0;
inline thread_local bool entered_pool = false;

// The most threads a pool of the process was entered with. Its workers start then (a section's
// end hands every other worker a task) and TBB keeps them, their stacks and allocator arenas
// mapped, for later pools.
inline std::atomic<std::size_t> most_threads{1};
inline void note_pool_threads(std::size_t n) noexcept {
  std::size_t seen = most_threads.load(std::memory_order_relaxed);
  while (n > seen && !most_threads.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

// Gives the current pool's other workers spinning tasks (defined in pool.cpp).
void keep_workers_warm() noexcept;
// Gives up to `workers` workers of the process-wide pool spinning tasks, from a thread outside it.
void warm_default_workers(std::size_t workers) noexcept;
// Spinning tasks running now (for tests).
int spinning_workers() noexcept;

class SectionScope {
 public:
  SectionScope() noexcept {
    if (open_sections++ == 0 && entered_pool) {
      section_epoch.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~SectionScope() {
    if (--open_sections == 0 && entered_pool) keep_workers_warm();
  }
  SectionScope(const SectionScope&) = delete;
  SectionScope& operator=(const SectionScope&) = delete;
};

// The calling thread's state while it runs inside a private pool; a pool entered from a task of
// another pool starts its own count.
class EnteredPool {
 public:
  explicit EnteredPool(bool several_threads) noexcept
      : saved_sections_(open_sections), saved_entered_(entered_pool) {
    open_sections = 0;
    entered_pool = several_threads;
  }
  ~EnteredPool() {
    // The pool's work is done: its spinning tasks leave now rather than keep cores from whatever
    // the caller runs next (a prediction right after a fit, say).
    if (entered_pool) section_epoch.fetch_add(1, std::memory_order_relaxed);
    open_sections = saved_sections_;
    entered_pool = saved_entered_;
  }
  EnteredPool(const EnteredPool&) = delete;
  EnteredPool& operator=(const EnteredPool&) = delete;

 private:
  unsigned saved_sections_;
  bool saved_entered_;
};

}  // namespace pool_detail

// Runs `fn` inside a private pool of `n_threads` workers (the calling thread included) and waits.
// Exceptions thrown by `fn` or its tasks reach the caller. n_threads < 1 counts as 1.
template <class Fn>
decltype(auto) with_pool(std::size_t n_threads, Fn&& fn) {
  const int n = n_threads < 1 ? 1 : (n_threads > 4096 ? 4096 : static_cast<int>(n_threads));
  tbb::task_arena arena(n);
  pool_detail::note_pool_threads(static_cast<std::size_t>(n));
  return arena.execute([&]() -> decltype(auto) {
    const pool_detail::EnteredPool entered(n > 1);
    return std::forward<Fn>(fn)();
  });
}

// The process-wide pool (created at first use with the default size: logical processors). A
// non-template inline function, so that every caller shares one arena; a static inside the
// function template below would give each caller's lambda type an arena of its own.
inline tbb::task_arena& default_pool() {
  static tbb::task_arena arena;
  return arena;
}

// Runs `fn` on the process-wide pool, entered as with_pool enters a private one: its sections
// keep its workers warm between them, and spinning tasks leave when its first section opens.
template <class Fn>
decltype(auto) with_default_pool(Fn&& fn) {
  return default_pool().execute([&]() -> decltype(auto) {
    const int n = tbb::this_task_arena::max_concurrency();
    pool_detail::note_pool_threads(static_cast<std::size_t>(std::max(n, 1)));
    const pool_detail::EnteredPool entered(n > 1);
    return std::forward<Fn>(fn)();
  });
}

// Wakes up to `workers` workers of the process-wide pool ahead of a call that will use them: they
// spin until the calling thread opens its first section there (or for kKeepWarmMicros), so that
// the serial work before it (copying the call's input, say) hides their wake-up. Call from outside
// the pool; does nothing for a pool of one thread or zero workers.
inline void warm_default_pool(std::size_t workers) noexcept {
  pool_detail::warm_default_workers(workers);
}

// Threads of the process-wide pool (the logical processors the process may run on).
std::size_t default_pool_threads();

// Workers a call on a pool of `threads` threads starts beyond those some pool of the process
// started before, and the address space each reserves once it runs: its stack and, with glibc,
// the 64 MiB heap its own allocator arena maps at its first allocation, 68 MiB in all. Reserved,
// not resident: only an address-space limit (RLIMIT_AS) feels it, by 476 MiB for the seven
// workers of the first call on eight processors.
std::size_t unstarted_workers(std::size_t threads);
uint64_t worker_address_space();

// Thread count of the pool the caller runs in.
inline std::size_t current_num_threads() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// body(i) for i in [0, n), one item per task (grain 1); items must write disjoint outputs.
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  if (n == 0) return;
  const pool_detail::SectionScope section;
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

// Runs fn; while the calling thread waits inside fn for fn's own tasks, it takes no task from
// outside fn. A thread that waits for a short section would otherwise pick up whatever the pool
// holds (a sibling subtree, say) and finish its own work only after that.
template <class Fn>
decltype(auto) isolated(Fn&& fn) {
  return tbb::this_task_arena::isolate(std::forward<Fn>(fn));
}

// Runs a and b, possibly in parallel, and waits for both.
template <class A, class B>
void join(A&& a, B&& b) {
  const pool_detail::SectionScope section;
  tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
}

}  // namespace varnolt
