// pool.cpp: the tasks that keep a private pool's workers awake between two parallel sections, and
// what the workers a pool starts reserve.
#include "platform/pool.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <tbb/global_control.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace varnolt::pool_detail {
namespace {

std::atomic<int> spinning{0};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until a section opens after `epoch` was read, or for kKeepWarmMicros at most. A task that
// starts after that section opened leaves at once.
void spin_until_next_section(uint64_t epoch) {
  spinning.fetch_add(1, std::memory_order_relaxed);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(kKeepWarmMicros);
  for (;;) {
    // About a microsecond of pauses between two looks at the clock.
    for (int i = 0; i < 32; ++i) {
      if (section_epoch.load(std::memory_order_relaxed) != epoch) {
        spinning.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      spin_pause();
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      spinning.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
}

// `spinners` tasks spinning from `epoch`: one from here, which hands out the others from a worker,
// so that waking the sleeping workers costs the calling thread a single enqueue.
template <class Enqueue>
void enqueue_spinners(Enqueue&& enqueue, uint64_t epoch, int spinners) noexcept {
  if (spinners < 1) return;
  try {
    enqueue([epoch, spinners] {
      try {
        for (int k = 1; k < spinners; ++k) {
          tbb::this_task_arena::enqueue([epoch] { spin_until_next_section(epoch); });
        }
      } catch (...) {
        // As below: fewer workers kept awake.
      }
      spin_until_next_section(epoch);
    });
  } catch (...) {
    // Keeping the workers awake is worth no failure: without it they only start later.
  }
}

}  // namespace

void keep_workers_warm() noexcept {
  const int n = tbb::this_task_arena::max_concurrency();
  enqueue_spinners([](auto&& task) { tbb::this_task_arena::enqueue(std::move(task)); },
                   section_epoch.load(std::memory_order_relaxed), n - 1);
}

void warm_default_workers(std::size_t workers) noexcept {
  try {
    tbb::task_arena& arena = default_pool();
    arena.initialize();
    const std::size_t others = static_cast<std::size_t>(std::max(arena.max_concurrency(), 1)) - 1;
    enqueue_spinners([&arena](auto&& task) { arena.enqueue(std::move(task)); },
                     section_epoch.load(std::memory_order_relaxed),
                     static_cast<int>(std::min(workers, others)));
  } catch (...) {
    // As above: the workers only start later.
  }
}

int spinning_workers() noexcept { return spinning.load(std::memory_order_relaxed); }

}  // namespace varnolt::pool_detail

namespace varnolt {

std::size_t default_pool_threads() {
  return static_cast<std::size_t>(std::max(default_pool().max_concurrency(), 1));
}

std::size_t unstarted_workers(std::size_t threads) {
  const std::size_t started = pool_detail::most_threads.load(std::memory_order_relaxed);
  return threads > started ? threads - started : 0;
}

uint64_t worker_address_space() {
  const uint64_t stack =
      tbb::global_control::active_value(tbb::global_control::thread_stack_size);
#if defined(__GLIBC__)
  // glibc's HEAP_MAX_SIZE: twice the largest mmap threshold, 32 MiB with 64-bit longs. Arenas come
  // a thread each up to eight times the processors.
  constexpr uint64_t kArenaHeap = 2 * 4 * 1024 * 1024 * sizeof(long);
#else
  constexpr uint64_t kArenaHeap = 0;
#endif
  return stack + kArenaHeap;
}

}  // namespace varnolt
