// pool_test.cpp: the worker pool: nested loops finish, task exceptions reach the caller with their
// type, and chunked results are the same bits on one thread and on many.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

TEST(Pool, ThreadCountOfCurrentPool) {
  EXPECT_EQ(with_pool(1, [] { return current_num_threads(); }), 1u);
  EXPECT_EQ(with_pool(3, [] { return current_num_threads(); }), 3u);
  EXPECT_EQ(with_pool(0, [] { return current_num_threads(); }), 1u);  // 0 counts as 1
  EXPECT_GE(with_default_pool([] { return current_num_threads(); }), 1u);
}

TEST(Pool, NestedLoopsAndPoolsFinish) {
  std::atomic<long> total{0};
  with_pool(4, [&] {
    parallel_for(16, [&](std::size_t i) {
      parallel_for(200, [&](std::size_t j) { total += static_cast<long>(i * j); });
      // A private pool opened from inside a task of another pool.
      with_pool(2, [&] {
        join([&] { parallel_for(10, [&](std::size_t) { total += 1; }); },
             [&] { total += 1000; });
      });
    });
  });
  long expected = 0;
  for (long i = 0; i < 16; ++i) expected += i * (199 * 200 / 2) + 10 + 1000;
  EXPECT_EQ(total.load(), expected);
}

TEST(Pool, NestedLoopsOnSingleThreadPoolFinish) {
  std::atomic<int> count{0};
  with_pool(1, [&] {
    parallel_for(8, [&](std::size_t) {
      for_each_chunk(100, 7, [&](std::size_t b, std::size_t e, std::size_t) {
        count += static_cast<int>(e - b);
      });
    });
  });
  EXPECT_EQ(count.load(), 800);
}

TEST(Pool, TaskExceptionsReachCallerWithTheirType) {
  auto failing_loop = [] {
    parallel_for(1000, [](std::size_t i) {
      if (i == 617) throw ValueError("bad row 617");
    });
  };
  try {
    with_pool(4, failing_loop);
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad row 617");
  }
  EXPECT_THROW(with_pool(4, [] {
                 parallel_map(50, [](std::size_t i) -> int {
                   if (i == 3) internal_failure("broken");
                   return 0;
                 });
               }),
               InternalFailure);
  EXPECT_THROW(with_pool(2, [] { join([] {}, [] { throw OsError("disk"); }); }), OsError);
  auto nested_failure = [] {
    parallel_for(4, [](std::size_t) {
      with_pool(2, [] {
        for_each_chunk(10, 3, [](std::size_t, std::size_t, std::size_t) {
          throw TypeError("inner");
        });
      });
    });
  };
  EXPECT_THROW(with_pool(4, nested_failure), TypeError);
  // The pool stays usable after a failure.
  EXPECT_EQ(with_pool(4, [] { return parallel_map(5, [](std::size_t i) { return i * 2; }); }),
            (std::vector<std::size_t>{0, 2, 4, 6, 8}));
}

// Whether, within `limit`, no keep-warm task spins for 50 ms on end. Such a task starts some
// time after the section that gives it, so a look at one moment could come before it.
bool keep_warm_tasks_gone(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (pool_detail::spinning_workers() != 0) quiet_since = now;
    if (now - quiet_since >= std::chrono::milliseconds(50)) return true;
    if (now > until) return false;
    std::this_thread::yield();
  }
}

// The tasks that keep a pool's workers awake between sections hold no worker for good: whether a
// section follows or not, every one has left soon after (their own limit is 300 us), through
// pools of several sizes and a pool entered from a task of another.
TEST(Pool, KeepWarmTasksLeave) {
  std::atomic<long> total{0};
  with_pool(4, [&] {
    for (int round = 0; round < 20; ++round) {
      parallel_for(8, [&](std::size_t i) { total += static_cast<long>(i); });
      // A stretch on the calling thread, as between two trees; then a section again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * round);
      while (std::chrono::steady_clock::now() < until) {
      }
      join([&] { total += 1; }, [&] {
        parallel_for(4, [&](std::size_t) {
          with_pool(2, [&] { parallel_for(3, [&](std::size_t) { total += 1; }); });
        });
      });
    }
  });
  EXPECT_EQ(total.load(), 20 * (28 + 1 + 12));
  EXPECT_TRUE(keep_warm_tasks_gone(std::chrono::seconds(5)));
}

// Leaving a pool sends its spinning tasks away: the epoch they wait on moves after the pool's last
// section, for a pool of several threads only.
TEST(Pool, LeavingAPoolEndsItsKeepWarmTasks) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{4}}) {
    uint64_t after_last_section = 0;
    with_pool(n, [&] {
      parallel_for(8, [](std::size_t) {});
      after_last_section = pool_detail::section_epoch.load();
    });
    EXPECT_EQ(pool_detail::section_epoch.load() != after_last_section, n > 1) << n;
  }
  EXPECT_TRUE(keep_warm_tasks_gone(std::chrono::seconds(5)));
}

// Workers woken ahead of a call to the process-wide pool: never more than asked or than the pool
// has besides the caller, and all gone once the call's first section has opened. Sections there
// move the epoch, as a private pool's do.
TEST(Pool, WarmedDefaultWorkersLeaveAtTheFirstSection) {
  const int others = default_pool().max_concurrency() - 1;
  // Counted from a quiet pool: a worker an earlier test kept warm may still be spinning (seen on a
  // loaded machine: one worker at asked = 0).
  ASSERT_TRUE(keep_warm_tasks_gone(std::chrono::seconds(5)));
  for (const std::size_t asked : {0, 1, 3, 64}) {
    warm_default_pool(asked);
    int most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
      most = std::max(most, pool_detail::spinning_workers());
    }
    EXPECT_LE(most, std::min<int>(static_cast<int>(asked), others)) << asked;
    const uint64_t before = pool_detail::section_epoch.load();
    std::atomic<long> total{0};
    with_default_pool(
        [&] { parallel_for(16, [&](std::size_t i) { total += static_cast<long>(i); }); });
    EXPECT_EQ(total.load(), 120);
    EXPECT_EQ(pool_detail::section_epoch.load() != before, others > 0) << asked;
    EXPECT_TRUE(keep_warm_tasks_gone(std::chrono::seconds(5))) << asked;
  }
}

// Chunk sums of an ill-conditioned series merged in chunk order: any change of summation order with
// the thread count would change the low bits.
double chunked_sum(std::size_t n_threads) {
  return with_pool(n_threads, [] {
    const std::size_t n = 100003, chunk = 1024;
    std::vector<double> partial(chunk_count(n, chunk), 0.0);
    for_each_chunk(n, chunk, [&](std::size_t b, std::size_t e, std::size_t k) {
      double s = 0.0;
      for (std::size_t i = b; i < e; ++i) s += std::sin(static_cast<double>(i)) * 1e10 / (i + 1);
      partial[k] = s;
    });
    double total = 0.0;
    for (double p : partial) total += p;
    return total;
  });
}

TEST(Pool, ResultsIndependentOfThreadCount) {
  const double one = chunked_sum(1);
  const double eight = chunked_sum(8);
  EXPECT_EQ(std::memcmp(&one, &eight, sizeof(double)), 0);

  auto mapped = [](std::size_t threads) {
    return with_pool(threads, [] {
      return parallel_map(3000, [](std::size_t i) { return std::sqrt(static_cast<double>(i)); });
    });
  };
  EXPECT_EQ(mapped(1), mapped(8));
}

TEST(Pool, ChunkBoundaries) {
  std::vector<std::size_t> begins(4, 99), ends(4, 99);
  with_pool(3, [&] {
    for_each_chunk(10, 3, [&](std::size_t b, std::size_t e, std::size_t k) {
      begins[k] = b;
      ends[k] = e;
    });
  });
  EXPECT_EQ(begins, (std::vector<std::size_t>{0, 3, 6, 9}));
  EXPECT_EQ(ends, (std::vector<std::size_t>{3, 6, 9, 10}));
  EXPECT_EQ(chunk_count(10, 3), 4u);
  EXPECT_EQ(chunk_count(10, 0), 10u);  // chunk 0 counts as 1
  int calls = 0;
  for_each_chunk(0, 5, [&](std::size_t, std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(Pool, ParallelMapOfBoolsKeepsEveryValue) {
  // Neighbouring bools share a word in std::vector<bool>; concurrent writes must not lose any.
  for (int rep = 0; rep < 5; ++rep) {
    const auto flags = with_pool(8, [] {
      return parallel_map(100000, [](std::size_t i) { return (i * 2654435761u) % 3 == 0; });
    });
    ASSERT_EQ(flags.size(), 100000u);
    for (std::size_t i = 0; i < flags.size(); ++i) {
      ASSERT_EQ(flags[i], (i * 2654435761u) % 3 == 0) << i;
    }
  }
}

TEST(Pool, ParallelMapOfNonDefaultConstructibleResults) {
  struct Item {
    explicit Item(std::size_t v) : value(v) {}
    std::size_t value;
  };
  const auto items =
      with_pool(4, [] { return parallel_map(100, [](std::size_t i) { return Item(i * i); }); });
  ASSERT_EQ(items.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(items[i].value, i * i);
}

// A pool's workers, once started, are the process's: a later call on as many threads starts none
// and reserves nothing more; a call on more starts the difference. Each reserves at least its
// stack (with glibc its arena's 64 MiB heap too).
TEST(Pool, WorkersStartedOnceReserveNothingMore) {
  const std::size_t wide = 48;
  const std::size_t before = unstarted_workers(wide);
  ASSERT_GT(before, 3u);  // no pool this wide has run in the test process
  with_pool(wide - 3, [] { parallel_for(64, [](std::size_t) {}); });
  EXPECT_EQ(unstarted_workers(wide - 3), 0u);
  EXPECT_EQ(unstarted_workers(wide), 3u);
  with_default_pool([] {});
  EXPECT_EQ(unstarted_workers(default_pool_threads()), 0u);
  EXPECT_GE(worker_address_space(), uint64_t{1} << 20);
#if defined(__GLIBC__)
  EXPECT_GE(worker_address_space(), uint64_t{64} << 20);
#endif
}

}  // namespace
}  // namespace varnolt
