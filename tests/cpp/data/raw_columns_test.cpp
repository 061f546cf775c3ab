// raw_columns_test.cpp: the column store keeps every live column intact while others are given
// back, refuses a released column, and gives the memory back to the system.
#include "data/raw_columns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

double cell(uint64_t r, uint64_t f) {
  return static_cast<double>(r) * 1000.0 + static_cast<double>(f);
}

// Rows below and above the size from which each column owns its pages (64 pages of 4 KB).
class RawColumnsRelease : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RawColumnsRelease, LiveColumnsKeepTheirValues) {
  const uint64_t n = GetParam();
  constexpr uint64_t kCols = 5;
  RawColumns x(n, kCols);
  for (uint64_t f = 0; f < kCols; ++f) {
    for (uint64_t r = 0; r < n; ++r) x.column(f)[r] = cell(r, f);
  }
  // Out of order, the way parallel binning finishes columns.
  for (const uint64_t gone : {uint64_t{3}, uint64_t{0}}) {
    x.release(gone);
    x.release(gone);  // a second release does nothing
    EXPECT_TRUE(x.released(gone));
    EXPECT_THROW(x.column(gone), InternalFailure);
  }
  RawColumns moved = std::move(x);
  for (const uint64_t f : {uint64_t{1}, uint64_t{2}, uint64_t{4}}) {
    EXPECT_FALSE(moved.released(f));
    for (uint64_t r = 0; r < n; ++r) ASSERT_EQ(moved.column(f)[r], cell(r, f)) << f << " " << r;
  }
  EXPECT_TRUE(x.released(1));  // the moved-from store holds nothing
  moved.release_all();
  for (uint64_t f = 0; f < kCols; ++f) EXPECT_TRUE(moved.released(f));
}

// Binning releases each column from the task that coded it: the columns still live keep their
// values while others go, and the last release gives back the whole mapping.
TEST_P(RawColumnsRelease, ReleasesFromParallelTasks) {
  const uint64_t n = GetParam();
  constexpr uint64_t kCols = 64;
  RawColumns x(n, kCols);
  for (uint64_t f = 0; f < kCols; ++f) {
    for (uint64_t r = 0; r < n; ++r) x.column(f)[r] = cell(r, f);
  }
  std::vector<uint8_t> intact(kCols, 0);
  with_pool(8, [&] {
    parallel_for(kCols, [&](std::size_t f) {
      const double* col = x.column(f);
      bool same = true;
      for (uint64_t r = 0; r < n; ++r) same = same && col[r] == cell(r, f);
      intact[f] = same ? 1 : 0;
      x.release(f);
    });
  });
  for (uint64_t f = 0; f < kCols; ++f) {
    EXPECT_EQ(intact[f], 1) << f;
    EXPECT_TRUE(x.released(f)) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RawColumnsRelease, ::testing::Values(1, 1000, 40000, 100003));

TEST(RawColumns, EmptyShapes) {
  RawColumns no_columns(1000, 0);
  no_columns.release_all();
  RawColumns no_rows(0, 3);
  no_rows.release(1);
  EXPECT_TRUE(no_rows.released(1));
  EXPECT_FALSE(no_rows.released(0));
}

#ifdef __linux__
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1.0;
}

// Each released column leaves the process's resident memory at once, not at the end.
TEST(RawColumns, ReleasedColumnsLeaveResidentMemory) {
  constexpr uint64_t kRows = 1 << 20;  // 8 MB a column
  constexpr uint64_t kCols = 8;
  RawColumns x(kRows, kCols);
  for (uint64_t f = 0; f < kCols; ++f) {
    for (uint64_t r = 0; r < kRows; ++r) x.column(f)[r] = 1.0;
  }
  const double full = resident_mb();
  for (uint64_t f = 0; f < kCols / 2; ++f) x.release(f);
  const double half = resident_mb();
  EXPECT_GT(full - half, 24.0) << full << " MB before, " << half << " MB after";
  for (uint64_t r = 0; r < kRows; ++r) ASSERT_EQ(x.column(kCols - 1)[r], 1.0);
}
#endif

}  // namespace
}  // namespace varnolt
