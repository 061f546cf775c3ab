// scratch_blocks.hpp: large scratch for one kernel call (a node's gathered gradients and codes),
// taken from a process-wide cache of page-mapped blocks.
//
// Freed allocator memory stays in the arena of the pool worker that freed it, long after the fit
// that used it: a few such buffers per worker held tens of megabytes once the model was gone. The
// cache keeps warm blocks between calls, so repeated nodes and trees fault no fresh pages, and
// release_idle_scratch hands every idle block back to the system when a fit returns. Every page of
// an idle block stays resident, so the cache keeps at most kMaxIdleBytes of them: enough for the
// blocks several threads' nodes cycle through tree after tree at a million rows (a smaller cap
// has them mapped and faulted in again every tree, which a fit on eight threads feels), and a
// bound where there were only 64 blocks of any size before.
#pragma once

#include <cstddef>
#include <vector>

namespace varnolt {

// Asks the system to back the whole 2 MB pages inside [p, p + bytes) with huge pages, where it
// does so only on request. The large code copies are read at scattered rows (a node's rows in the
// row-major copy, its codes in the columns): with 4 KB pages nearly every such read misses the
// translation cache, which cost a fit on one thread about 5% at a million rows. Smaller blocks,
// and systems without the request, are left as they are; the contents never change.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Makes a per-thread buffer hold at least n entries. Sized to each call instead, it would clear
// again every entry a call regains beyond the one before (calls on one thread come in many sizes);
// it never shrinks, so each entry is cleared once. Callers write an entry before reading it.
template <class T>
void grow_to(std::vector<T>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
}

// At least `bytes` of uninitialised memory, aligned to a cache line; returned to the cache when
// the block goes. Requests below kCachedScratchBytes come from the allocator (they fit its bins).
class ScratchBlock {
 public:
  static constexpr std::size_t kCachedScratchBytes = std::size_t{256} << 10;
  // The idle blocks the cache keeps hold at most this many bytes.
  static constexpr std::size_t kMaxIdleBytes = std::size_t{128} << 20;

  ScratchBlock() = default;
  explicit ScratchBlock(std::size_t bytes);
  ~ScratchBlock();
  ScratchBlock(ScratchBlock&& other) noexcept;
  ScratchBlock& operator=(ScratchBlock&& other) noexcept;
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  std::size_t capacity() const { return capacity_; }

 private:
  void reset() noexcept;
  void* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// Hands every idle cached block back to the system, and with `trim_allocator` the memory the
// allocator holds free as well. Blocks in use stay with their owners and join the cache when they
// go. Safe beside other fits: it only takes what nobody holds.
void release_idle_scratch(bool trim_allocator);

// Bytes of the idle cached blocks.
std::size_t idle_scratch_bytes();

}  // namespace varnolt
