// pool.cpp: the tasks that keep a private pool's workers awake between two parallel sections.
#include "platform/pool.hpp"

#include <chrono>
#include <thread>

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

}  // namespace

void keep_workers_warm() noexcept {
  const int n = tbb::this_task_arena::max_concurrency();
  if (n < 2) return;
  const uint64_t epoch = section_epoch.load(std::memory_order_relaxed);
  try {
    // One task from here; it hands out the others from a worker, so that waking the sleeping
    // workers costs the calling thread a single enqueue.
    tbb::this_task_arena::enqueue([epoch, n] {
      try {
        for (int k = 2; k < n; ++k) {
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

int spinning_workers() noexcept { return spinning.load(std::memory_order_relaxed); }

}  // namespace varnolt::pool_detail
