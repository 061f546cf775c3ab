// The machine's memory figures, and the figure a test sets in their place.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/memory.hpp"

namespace varnolt {
namespace {

TEST(MemoryFigures, AvailableIsPartOfPhysicalAndASetFigureIsGivenBack) {
  const uint64_t physical = physical_memory_bytes();
  const uint64_t available = available_memory_bytes();
#if defined(__linux__)
  ASSERT_GT(physical, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, physical);
#endif
  {
    const MemoryFigureScope outer(1000);
    EXPECT_EQ(physical_memory_bytes(), 1000u);
    EXPECT_EQ(available_memory_bytes(), 1000u);
    {
      const MemoryFigureScope inner(0);  // unknown
      EXPECT_EQ(physical_memory_bytes(), 0u);
      EXPECT_EQ(available_memory_bytes(), 0u);
    }
    EXPECT_EQ(available_memory_bytes(), 1000u);
  }
  EXPECT_EQ(physical_memory_bytes(), physical);
}

}  // namespace
}  // namespace varnolt
