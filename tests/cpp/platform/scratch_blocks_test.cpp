// scratch_blocks_test.cpp: the scratch block cache: blocks are reused while held idle, handed back
// by a release without touching blocks in use, never shared by two holders at once, idle bytes
// capped, and small requests stay with the allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"

namespace varnolt {
namespace {

constexpr std::size_t kLarge = ScratchBlock::kCachedScratchBytes;

TEST(ScratchBlocks, IdleBlockServesTheNextRequestItHolds) {
  release_idle_scratch(false);
  const void* first = nullptr;
  std::size_t capacity = 0;
  {
    const ScratchBlock a(3 * kLarge);
    first = a.as<void>();
    capacity = a.capacity();
    EXPECT_GE(capacity, 3 * kLarge);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
  }
  EXPECT_EQ(idle_scratch_bytes(), capacity);
  {
    // Smaller than the idle block: the same pages come back; larger: a block of its own.
    const ScratchBlock b(2 * kLarge);
    EXPECT_EQ(b.as<void>(), first);
    EXPECT_EQ(idle_scratch_bytes(), 0u);
    const ScratchBlock c(capacity + 1);
    EXPECT_NE(c.as<void>(), first);
    EXPECT_GT(c.capacity(), capacity);
  }
  release_idle_scratch(true);
  EXPECT_EQ(idle_scratch_bytes(), 0u);
}

// Whatever comes back, and in whatever order, the idle blocks hold at most kMaxIdleBytes; a block
// larger than that goes straight back to the system, and the largest are kept first.
TEST(ScratchBlocks, IdleBytesStayUnderTheCap) {
  release_idle_scratch(false);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kCap = ScratchBlock::kMaxIdleBytes;
  {
    const ScratchBlock huge(kCap + 1);
  }
  EXPECT_EQ(idle_scratch_bytes(), 0u);
  std::vector<ScratchBlock> held;
  std::size_t total = 0;
  for (std::size_t i = 0; total < 3 * kCap; ++i) {
    held.emplace_back((1 + i % 5) * kMiB);
    total += held.back().capacity();
  }
  std::size_t largest = 0;
  for (ScratchBlock& b : held) {
    largest = std::max(largest, b.capacity());
    b = ScratchBlock();
    EXPECT_LE(idle_scratch_bytes(), kCap);
  }
  EXPECT_GE(idle_scratch_bytes(), kCap - largest);
  {
    const ScratchBlock again(5 * kMiB);  // a kept block of the largest size serves it
    EXPECT_LE(idle_scratch_bytes(), kCap - 5 * kMiB);
  }
  release_idle_scratch(false);
  EXPECT_EQ(idle_scratch_bytes(), 0u);
}

TEST(ScratchBlocks, ReleaseLeavesHeldBlocksAlone) {
  release_idle_scratch(false);
  ScratchBlock held(kLarge);
  std::memset(held.as<unsigned char>(), 0x5A, kLarge);
  {
    const ScratchBlock idle(5 * kLarge);
  }
  EXPECT_GT(idle_scratch_bytes(), 0u);
  release_idle_scratch(false);
  EXPECT_EQ(idle_scratch_bytes(), 0u);
  // Still the holder's: written before the release, readable after it.
  const unsigned char* p = held.as<unsigned char>();
  for (std::size_t i = 0; i < kLarge; i += 4093) ASSERT_EQ(p[i], 0x5A);
  const std::size_t capacity = held.capacity();
  // A move hands the block over once; the moved-from holder returns nothing.
  ScratchBlock moved = std::move(held);
  EXPECT_EQ(held.as<void>(), nullptr);
  held = ScratchBlock();
  EXPECT_EQ(idle_scratch_bytes(), 0u);
  moved = ScratchBlock();
  EXPECT_EQ(idle_scratch_bytes(), capacity);
  release_idle_scratch(false);
}

TEST(ScratchBlocks, SmallAndEmptyRequestsStayOutOfTheCache) {
  release_idle_scratch(false);
  {
    const ScratchBlock empty(0);
    EXPECT_EQ(empty.as<void>(), nullptr);
    const ScratchBlock small(kLarge - 1);
    ASSERT_NE(small.as<void>(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.as<void>()) % 64, 0u);
    std::memset(small.as<void>(), 1, kLarge - 1);
  }
  EXPECT_EQ(idle_scratch_bytes(), 0u);
}

TEST(ScratchBlocks, ConcurrentHoldersNeverShareABlock) {
  release_idle_scratch(false);
  // Tasks of several sizes take, fill with their own mark, yield to nested work and check the
  // mark: two holders of one block would overwrite each other's.
  std::vector<uint8_t> bad(512, 0);
  with_pool(8, [&] {
    parallel_for(bad.size(), [&](std::size_t i) {
      const std::size_t bytes = kLarge * (1 + i % 7) + i;
      const ScratchBlock b(bytes);
      auto* p = b.as<uint32_t>();
      const std::size_t words = bytes / sizeof(uint32_t);
      for (std::size_t w = 0; w < words; ++w) p[w] = static_cast<uint32_t>(i);
      parallel_for(4, [&](std::size_t) {
        const ScratchBlock inner(kLarge);
        std::memset(inner.as<void>(), 0xFF, kLarge);
      });
      for (std::size_t w = 0; w < words; ++w) {
        if (p[w] != i) {
          bad[i] = 1;
          break;
        }
      }
    });
  });
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(bad[i], 0) << "task " << i;
  release_idle_scratch(false);
  EXPECT_EQ(idle_scratch_bytes(), 0u);
}

}  // namespace
}  // namespace varnolt
