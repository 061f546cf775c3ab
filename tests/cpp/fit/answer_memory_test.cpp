// The refusal of a prediction's answer the process cannot hold: judged before any value is
// computed, named with what the answer holds and the limit that binds, as the call's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string refusal_of_answer(uint64_t values, uint64_t value_bytes) {
  try {
    check_answer_memory([] { return std::string("leaf_indices: x has 10 rows; their leaves"); },
                        values, value_bytes);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// An answer within the memory is let through; one byte past it is refused, its text made only
// then, at the bytes a value of its kind takes.
TEST(AnswerMemory, RefusedOnlyPastTheMemoryAtItsValuesBytes) {
  const MemoryFigureScope memory(120 * kMiB);
  EXPECT_EQ(refusal_of_answer(10 * kMiB, kLeafIdBytes), "");
  EXPECT_EQ(refusal_of_answer(3 * kMiB, kAnswerValueBytes), "");
  EXPECT_EQ(refusal_of_answer(10 * kMiB + 1, kLeafIdBytes),
            "leaf_indices: x has 10 rows; their leaves take at least 1.3e+08 bytes, 12 a value in "
            "the list returned and the buffer it is made from, more than the 1.3e+08 bytes of "
            "memory this machine had available when the call began");
  bool made = false;
  check_answer_memory([&] { made = true; return std::string(); }, 3 * kMiB, kAnswerValueBytes);
  EXPECT_FALSE(made);
}

// Whichever limit binds, the room is the call's, not a fit's; against the address space the
// workers the call starts are named with what they reserve.
TEST(AnswerMemory, NamesTheLimitAsTheCallsRoom) {
  const struct {
    MemoryLimit limit;
    uint64_t workers;
    const char* ends;
  } cases[] = {
      {MemoryLimit::kMachine, 0,
       "more than the 1e+09 bytes of memory this machine had available when the call began"},
      {MemoryLimit::kGroup, 3,
       "more than the 1e+09 bytes of memory the limits of this process's control group (cgroup) "
       "left it when the call began"},
      {MemoryLimit::kAddressSpace, 0,
       "more than the 1e+09 bytes of address space this process's limit (RLIMIT_AS, ulimit -v) "
       "left it when the call began"},
      {MemoryLimit::kAddressSpace, 3,
       ", and the 3 worker threads the call starts reserve 2.1e+08 bytes of address space beside "
       "them, more than the 1e+09 bytes of address space this process's limit (RLIMIT_AS, ulimit "
       "-v) left it when the call began"},
  };
  for (const auto& c : cases) {
    std::string text;
    try {
      refuse_answer_memory("predict_pruned: x has 50000000 rows; their values", 50000000,
                           kAnswerValueBytes,
                           AnswerShortfall{MemoryFigure{1000000000, c.limit, 1000000000},
                                           c.workers, c.workers * 68 * kMiB});
    } catch (const ValueError& e) {
      text = e.what();
    }
    const std::string start =
        "predict_pruned: x has 50000000 rows; their values take at least 2e+09 bytes, 40 a value "
        "in the list returned and the buffer it is made from";
    const std::string ends(c.ends);
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_TRUE(text.size() >= ends.size() &&
                text.compare(text.size() - ends.size(), ends.size(), ends) == 0)
        << text;
    EXPECT_EQ(text.find("when the fit began"), std::string::npos) << text;
    if (c.limit != MemoryLimit::kAddressSpace) {
      EXPECT_EQ(text.find("worker"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace varnolt
