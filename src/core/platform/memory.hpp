// memory.hpp: the machine's physical memory, which bounds what a fit may hold.
#pragma once

#include <cstdint>

namespace varnolt {

// Bytes of physical memory of the machine, 0 when unknown; the figure a MemoryFigureScope set
// while one is alive.
uint64_t physical_memory_bytes();

// Bytes of memory a new allocation can still take without the kernel ending a process for it:
// the system's estimate of available memory (Linux: MemAvailable), less where a memory limit on the
// process's group (cgroup v2) leaves less; physical_memory_bytes() when unknown. A figure that
// moves with what the machine's other processes hold.
uint64_t available_memory_bytes();

// Makes physical_memory_bytes() and available_memory_bytes() give `bytes` while it lives, so that
// the bounds on what a fit holds can be seen at work without allocating a machine's worth of
// trees. Not for use beside a fit on another thread.
class MemoryFigureScope {
 public:
  explicit MemoryFigureScope(uint64_t bytes);
  ~MemoryFigureScope();
  MemoryFigureScope(const MemoryFigureScope&) = delete;
  MemoryFigureScope& operator=(const MemoryFigureScope&) = delete;

 private:
  uint64_t saved_;
  bool had_;
};

}  // namespace varnolt
