// scratch_blocks.cpp: the cache of page-mapped scratch blocks.
#include "platform/scratch_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VARNOLT_MAPPED_SCRATCH 1
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnolt {

namespace {

constexpr std::size_t kAlign = 64;
// Capacities are whole multiples of this, so that blocks of nearby sizes serve one another.
constexpr std::size_t kGranule = std::size_t{1} << 20;
// Idle blocks kept at most, and their bytes at most; past either the smallest go back to the
// system (a block that alone passes the byte cap goes back at once).
constexpr std::size_t kMaxIdle = 64;
constexpr std::size_t kMaxIdleBytes = ScratchBlock::kMaxIdleBytes;

struct Idle {
  void* data;
  std::size_t capacity;
};

struct Cache {
  std::mutex lock;
  std::vector<Idle> idle;      // by capacity, ascending
  std::size_t idle_bytes = 0;  // their capacities
};

// The capacity a request of `bytes` maps: whole granules.
std::size_t granules(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

Cache& cache() {
  // Never destroyed: blocks may go back during static destruction of other objects.
  static Cache* c = new Cache;
  return *c;
}

void* map_pages(std::size_t bytes) {
#ifdef VARNOLT_MAPPED_SCRATCH
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
#else
  return ::operator new(bytes, std::align_val_t{kAlign});
#endif
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
#ifdef VARNOLT_MAPPED_SCRATCH
  munmap(p, bytes);
#else
  (void)bytes;
  ::operator delete(p, std::align_val_t{kAlign});
#endif
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // Advice only: a refusal leaves the pages as they were.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

ScratchBlock::ScratchBlock(std::size_t bytes) {
  if (bytes == 0) return;
  if (bytes < kCachedScratchBytes) {
    data_ = ::operator new(bytes, std::align_val_t{kAlign});
    capacity_ = bytes;
    return;
  }
  {
    Cache& c = cache();
    const std::lock_guard<std::mutex> guard(c.lock);
    // The smallest idle block that is large enough.
    const auto it = std::lower_bound(c.idle.begin(), c.idle.end(), bytes,
                                     [](const Idle& x, std::size_t b) { return x.capacity < b; });
    if (it != c.idle.end()) {
      data_ = it->data;
      capacity_ = it->capacity;
      mapped_ = true;
      c.idle_bytes -= it->capacity;
      c.idle.erase(it);
      return;
    }
  }
  if (bytes > ~std::size_t{0} - kGranule) throw std::bad_alloc();
  const std::size_t capacity = granules(bytes);
  data_ = map_pages(capacity);
  capacity_ = capacity;
  mapped_ = true;
}

void ScratchBlock::reset() noexcept {
  if (data_ == nullptr) return;
  if (!mapped_) {
    ::operator delete(data_, std::align_val_t{kAlign});
  } else {
    Idle dropped{nullptr, 0};
    {
      Cache& c = cache();
      const std::lock_guard<std::mutex> guard(c.lock);
      try {
        const auto it =
            std::upper_bound(c.idle.begin(), c.idle.end(), capacity_,
                             [](std::size_t b, const Idle& x) { return b < x.capacity; });
        if (capacity_ > kMaxIdleBytes) {
          dropped = Idle{data_, capacity_};  // larger than the whole cache may hold
        } else {
          c.idle.insert(it, Idle{data_, capacity_});
          c.idle_bytes += capacity_;
          // The smallest go first: a large block saves the most page faults when it comes back.
          while (c.idle.size() > kMaxIdle || c.idle_bytes > kMaxIdleBytes) {
            unmap_pages(c.idle.front().data, c.idle.front().capacity);
            c.idle_bytes -= c.idle.front().capacity;
            c.idle.erase(c.idle.begin());
          }
        }
      } catch (...) {
        dropped = Idle{data_, capacity_};  // no room to keep it: give it back
      }
    }
    if (dropped.data != nullptr) unmap_pages(dropped.data, dropped.capacity);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

ScratchBlock::~ScratchBlock() { reset(); }

ScratchBlock::ScratchBlock(ScratchBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ScratchBlock& ScratchBlock::operator=(ScratchBlock&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void release_idle_scratch(bool trim_allocator) {
  std::vector<Idle> idle;
  {
    Cache& c = cache();
    const std::lock_guard<std::mutex> guard(c.lock);
    idle.swap(c.idle);
    c.idle_bytes = 0;
  }
  for (const Idle& x : idle) unmap_pages(x.data, x.capacity);
#if defined(__GLIBC__)
  // What the allocator's arenas hold free (a large fit's copies, histograms and row lists) goes
  // back too; the next fit faults it in again, which a small fit would notice and a large one not.
  if (trim_allocator) malloc_trim(0);
#endif
}

std::size_t idle_scratch_bytes() {
  Cache& c = cache();
  const std::lock_guard<std::mutex> guard(c.lock);
  return c.idle_bytes;
}

}  // namespace varnolt
