// memory.cpp: the machine's physical memory.
#include "platform/memory.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace varnolt {
namespace {

constexpr uint64_t kNoFigure = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> g_figure{kNoFigure};

}  // namespace

uint64_t physical_memory_bytes() {
  const uint64_t set = g_figure.load(std::memory_order_relaxed);
  if (set != kNoFigure) return set;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    const uint64_t p = static_cast<uint64_t>(pages);
    const uint64_t s = static_cast<uint64_t>(page);
    return p > kNoFigure / s ? kNoFigure - 1 : p * s;
  }
#endif
  return 0;
}

namespace {

// The number after `key` on the first line of `path` that starts with it (the first line when
// `key` is empty), times `unit`; false when there is none.
bool read_number(const char* path, const char* key, uint64_t unit, uint64_t& out) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const std::size_t key_len = std::strlen(key);
    if (key_len != 0 && std::strncmp(line, key, key_len) != 0) continue;
    unsigned long long v = 0;
    if (std::sscanf(line + key_len, " %llu", &v) == 1) {
      out = static_cast<uint64_t>(v) * unit;
      found = true;
    }
    break;
  }
  std::fclose(f);
  return found;
}

}  // namespace

uint64_t available_memory_bytes() {
  const uint64_t set = g_figure.load(std::memory_order_relaxed);
  if (set != kNoFigure) return set;
  uint64_t available = 0;
  if (!read_number("/proc/meminfo", "MemAvailable:", 1024, available)) {
    available = physical_memory_bytes();
  }
  uint64_t limit = 0;
  uint64_t current = 0;
  // "max" (no limit) reads no number.
  if (read_number("/sys/fs/cgroup/memory.max", "", 1, limit) &&
      read_number("/sys/fs/cgroup/memory.current", "", 1, current)) {
    const uint64_t room = limit > current ? limit - current : 0;
    if (available == 0 || room < available) available = room == 0 ? 1 : room;
  }
  return available;
}

MemoryFigureScope::MemoryFigureScope(uint64_t bytes)
    : saved_(g_figure.load(std::memory_order_relaxed)), had_(saved_ != kNoFigure) {
  g_figure.store(bytes == kNoFigure ? kNoFigure - 1 : bytes, std::memory_order_relaxed);
}

MemoryFigureScope::~MemoryFigureScope() {
  g_figure.store(had_ ? saved_ : kNoFigure, std::memory_order_relaxed);
}

}  // namespace varnolt
