// The memory figures: the machine's, a control group's limits and the address-space limit, read
// from files laid out as the kernel serves them; and the figure a test sets in their place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace varnolt {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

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

// A directory of its own under the system's temporary one, removed with the test.
class FakeSystem {
 public:
  FakeSystem() {
    std::random_device seed;
    root_ = fs::temp_directory_path() / ("memory_figures_" + std::to_string(seed()));
    fs::create_directories(root_ / "proc" / "self");
  }
  ~FakeSystem() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void write(const std::string& path, const std::string& text) const {
    const fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string path(const std::string& below) const { return (root_ / below).string(); }
  MemorySources sources(std::optional<uint64_t> address_space_limit) const {
    return MemorySources{path("proc"), address_space_limit.value_or(UINT64_MAX)};
  }

 private:
  fs::path root_;
};

// One group's files; an empty limit writes none (a group without a limit).
struct GroupFiles {
  std::string dir;  // under the mount
  std::string limit;
  uint64_t usage = 0;
  uint64_t active_file = 0;
  uint64_t inactive_file = 0;
};

struct FigureCase {
  const char* name;
  bool version1;             // the memory controller of a version-1 hierarchy
  std::string own_group;     // as /proc/self/cgroup names it
  std::string mount_root;    // the group the mount shows at its mount point
  std::vector<GroupFiles> groups;
  std::optional<uint64_t> address_space_limit;
  uint64_t mapped_kib;       // VmSize
  uint64_t bytes;            // the figure read
  MemoryLimit limit;         // and the limit that binds
};

void lay_out(const FakeSystem& sys, const FigureCase& c) {
  sys.write("proc/meminfo", "MemTotal:       33554432 kB\nMemFree:         1000000 kB\n"
                            "MemAvailable:   16777216 kB\nBuffers:          100000 kB\n");
  sys.write("proc/self/status", "Name:\tpython3\nVmPeak:\t 9999999 kB\nVmSize:\t " +
                                    std::to_string(c.mapped_kib) + " kB\nVmLck:\t       0 kB\n");
  const std::string mount = sys.path("cgroup");
  if (c.version1) {
    sys.write("proc/self/cgroup", "5:cpu,cpuacct:/elsewhere\n4:memory:" + c.own_group +
                                      "\n0::/unified\n");
    sys.write("proc/self/mountinfo",
              "22 1 0:20 / /proc rw,nosuid - proc proc rw\n"
              "33 32 0:30 / /cpu rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
              "36 32 0:33 " + c.mount_root + " " + mount +
                  " rw,relatime shared:12 - cgroup cgroup rw,memory\n");
  } else {
    sys.write("proc/self/cgroup", "0::" + c.own_group + "\n");
    sys.write("proc/self/mountinfo", "22 1 0:20 / /proc rw,nosuid - proc proc rw\n"
                                     "30 23 0:26 " + c.mount_root + " " + mount +
                                         " rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw\n");
  }
  for (const GroupFiles& g : c.groups) {
    const std::string dir = "cgroup" + g.dir + "/";
    const std::string active = c.version1 ? "total_active_file " : "active_file ";
    const std::string inactive = c.version1 ? "total_inactive_file " : "inactive_file ";
    if (!g.limit.empty()) {
      sys.write(dir + (c.version1 ? "memory.limit_in_bytes" : "memory.max"), g.limit + "\n");
    }
    sys.write(dir + (c.version1 ? "memory.usage_in_bytes" : "memory.current"),
              std::to_string(g.usage) + "\n");
    // The keys around the file pages share their prefixes, as the kernel's list does.
    sys.write(dir + "memory.stat", "anon 1000\nfile 2000\nkernel_stack 0\n" + active +
                                       std::to_string(g.active_file) + "\n" + inactive +
                                       std::to_string(g.inactive_file) +
                                       "\nactive_file_extra 99999999999\n");
  }
}

class Figures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(Figures, TheLeastRoomAnyLimitLeaves) {
  const FigureCase& c = GetParam();
  FakeSystem sys;
  lay_out(sys, c);
  const MemoryFigure figure = read_memory_figure(sys.sources(c.address_space_limit));
  EXPECT_EQ(figure.bytes, c.bytes);
  EXPECT_EQ(static_cast<int>(figure.limit), static_cast<int>(c.limit));
}

const std::string k4GiB = std::to_string(4 * kGiB);
const uint64_t kMachine = 16 * kGiB;  // MemAvailable

INSTANTIATE_TEST_SUITE_P(
    Limits, Figures,
    ::testing::Values(
        FigureCase{"NoLimitsTheMachine", false, "/user/app", "/", {{"/user/app", "max", 5 * kGiB}},
                   std::nullopt, 1000, kMachine, MemoryLimit::kMachine},
        // The group sits at its limit, all but 100 MiB of it page cache: the cache is room.
        FigureCase{"PageCacheFillingTheLimitIsRoom", false, "/app", "/",
                   {{"/app", k4GiB, 4 * kGiB, 1 * kGiB, 3 * kGiB - 100 * kMiB}}, std::nullopt,
                   1000, 4 * kGiB - 100 * kMiB, MemoryLimit::kGroup},
        // Full of memory no reclaim frees: nothing left, which still bounds.
        FigureCase{"FullPastItsCache", false, "/app", "/", {{"/app", k4GiB, 4 * kGiB + 5, 0, 0}},
                   std::nullopt, 1000, 1, MemoryLimit::kGroup},
        // The process's own group, not the mount's: the mount's group has no limit.
        FigureCase{"TheOwnGroupNotTheMountRoot", false, "/app/worker", "/",
                   {{"", "", 9 * kGiB}, {"/app/worker", std::to_string(3 * kGiB), kGiB}},
                   std::nullopt, 1000, 2 * kGiB, MemoryLimit::kGroup},
        // A parent's limit binds its children: the least room over the way up.
        FigureCase{"ANestedLimitBinds", false, "/outer/inner", "/",
                   {{"/outer", std::to_string(2 * kGiB), 1536 * kMiB, 0, 512 * kMiB},
                    {"/outer/inner", "max", 10 * kMiB}},
                   std::nullopt, 1000, kGiB, MemoryLimit::kGroup},
        // A container's view: the mount shows its own group at the mount point.
        FigureCase{"AMountOfAGroupBelowTheRoot", false, "/pods/abc/app", "/pods/abc",
                   {{"", std::to_string(3 * kGiB), 0}, {"/app", std::to_string(kGiB), 0}},
                   std::nullopt, 1000, kGiB, MemoryLimit::kGroup},
        FigureCase{"AVersion1ControllerLimit", true, "/jobs/7", "/",
                   {{"/jobs", "9223372036854771712", 3 * kGiB},
                    {"/jobs/7", std::to_string(4 * kGiB), 4 * kGiB, 512 * kMiB, 512 * kMiB}},
                   std::nullopt, 1000, kGiB, MemoryLimit::kGroup},
        // The address space left beside what the process maps.
        FigureCase{"TheAddressSpaceLimitBinds", false, "/app", "/",
                   {{"/app", k4GiB, kGiB}}, 8 * kGiB, 6 * 1024 * 1024, 2 * kGiB,
                   MemoryLimit::kAddressSpace},
        FigureCase{"AnAddressSpaceLimitWithRoomToSpare", false, "/app", "/", {},
                   64 * kGiB, 1024 * 1024, kMachine, MemoryLimit::kMachine}),
    [](const auto& p) { return std::string(p.param.name); });

#if defined(__linux__)
// The address space read from the process itself: `ulimit -v` lowers the soft limit only, and an
// allocation fails past the soft limit, not the hard one. The limit is lowered to 256 MiB past
// what the process maps for the read, and given back.
TEST(MemoryFigures, TheSoftAddressSpaceLimitBinds) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const auto mapped = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0ull;
  };
  const uint64_t before = mapped();
  ASSERT_GT(before, 0u);
  const uint64_t soft = before + 256 * kMiB;
  // The hard limit stays where it was, far past the soft one (none under a plain shell).
  ASSERT_TRUE(saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= soft + 4 * kGiB);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(soft);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const MemoryFigure figure = read_memory_figure(MemorySources{});
  const uint64_t after = mapped();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(static_cast<int>(figure.limit), static_cast<int>(MemoryLimit::kAddressSpace));
  // What the process mapped moved by no more than the reads took.
  EXPECT_LE(figure.bytes, soft - std::min(before, after));
  EXPECT_GE(figure.bytes, soft - std::max(before, after) - 16 * kMiB);
}
#endif

// A bound of the process reads the system only once a fit could come near it, and then judges by
// what it read; a set figure is judged as it is, however small.
TEST(MemoryBound, ReadsOnlyPastWhatNoLimitIsBelow) {
  FakeSystem sys;
  lay_out(sys, FigureCase{"", false, "/app", "/", {{"/app", std::to_string(64 * kMiB), 0}},
                          std::nullopt, 1000, 0, MemoryLimit::kGroup});
  const MemorySourcesScope sources(sys.sources(std::nullopt));
  MemoryBound bound = MemoryBound::of_process();
  ASSERT_TRUE(bound.active());
  EXPECT_FALSE(bound.exceeded_by(kUnreadMemoryBytes));
  EXPECT_EQ(bound.figure().bytes, 0u);  // not read yet
  EXPECT_FALSE(bound.exceeded_by(64 * kMiB));
  EXPECT_EQ(bound.figure().bytes, 64 * kMiB);
  EXPECT_TRUE(bound.exceeded_by(64 * kMiB + 1));
  {
    const MemoryFigureScope set(1000);
    MemoryBound small = MemoryBound::of_process();
    EXPECT_TRUE(small.exceeded_by(1001));
    EXPECT_EQ(small.figure().bytes, 1000u);
  }
  MemoryBound unknown;
  EXPECT_FALSE(unknown.active());
  EXPECT_FALSE(unknown.exceeded_by(UINT64_MAX));
}

// Address space reserved beside memory (the stacks and arenas of the workers a call starts) is
// judged against the room RLIMIT_AS leaves alone: a group's limit counts resident memory, which a
// reserve does not take. Below a mebibyte of memory nothing is read, whatever the reserve.
struct ReserveCase {
  const char* name;
  bool group;  // a 1 GiB limit on the process's group, else none
  std::optional<uint64_t> address_room;
  uint64_t bytes;
  uint64_t reserved;
  bool exceeded;
  uint64_t figure;  // the room named (0: not read)
  MemoryLimit limit;
};

class ReservedAddressSpace : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(ReservedAddressSpace, IsJudgedAgainstTheAddressSpaceAlone) {
  const ReserveCase& c = GetParam();
  FakeSystem sys;
  FigureCase layout{"", false, "/app", "/", {}, std::nullopt, 1024, 0, MemoryLimit::kGroup};
  if (c.group) layout.groups.push_back({"/app", std::to_string(kGiB), 0});
  lay_out(sys, layout);
  const MemorySourcesScope sources(
      sys.sources(c.address_room ? std::optional<uint64_t>(*c.address_room + kMiB)
                                 : std::nullopt));
  MemoryBound bound = MemoryBound::of_process();
  EXPECT_EQ(bound.exceeded_by(c.bytes, c.reserved), c.exceeded);
  EXPECT_EQ(bound.figure().bytes, c.figure);
  if (c.figure != 0) {
    EXPECT_EQ(static_cast<int>(bound.figure().limit), static_cast<int>(c.limit));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ReservedAddressSpace,
    ::testing::Values(
        ReserveCase{"WithinTheGroupAndTheAddressSpace", true, 2 * kGiB, 900 * kMiB, kGiB, false,
                    kGiB, MemoryLimit::kGroup},
        ReserveCase{"TheReservePassesTheAddressSpace", true, 2 * kGiB, 900 * kMiB,
                    1200 * kMiB, true, 2 * kGiB, MemoryLimit::kAddressSpace},
        ReserveCase{"MemoryPastTheGroupNamesTheGroup", true, 2 * kGiB, kGiB + 1, 0, true, kGiB,
                    MemoryLimit::kGroup},
        // Without an address-space limit a reserve takes nothing the figures bound.
        ReserveCase{"NoAddressSpaceLimit", true, std::nullopt, 900 * kMiB, 100 * kGiB, false,
                    kGiB, MemoryLimit::kGroup},
        ReserveCase{"ASmallCallReadsNothing", false, 64 * kMiB, kUnreadMemoryBytes, 10 * kGiB,
                    false, 0, MemoryLimit::kMachine}),
    [](const auto& p) { return std::string(p.param.name); });

// A refusal names the limit that binds and when its room was read, as the caller says: a
// prediction's "when the call began" whichever limit binds, never the fit's words. What new
// workers reserve is named only against the address space.
TEST(MemoryFigures, TheTextNamesTheLimitAndTheCall) {
  const MemoryLimit limits[] = {MemoryLimit::kMachine, MemoryLimit::kGroup,
                                MemoryLimit::kAddressSpace};
  const char* const named[] = {
      "1.1e+09 bytes of memory this machine had available when the call began",
      "1.1e+09 bytes of memory the limits of this process's control group (cgroup) left it when "
      "the call began",
      "1.1e+09 bytes of address space this process's limit (RLIMIT_AS, ulimit -v) left it when "
      "the call began"};
  for (int i = 0; i < 3; ++i) {
    const MemoryFigure figure{1100000000, limits[i], 1100000000};
    EXPECT_EQ(memory_figure_text(figure, "when the call began"), named[i]);
    EXPECT_EQ(reserved_text(figure, 7, 7 * 68 * kMiB, "the fit"),
              limits[i] == MemoryLimit::kAddressSpace
                  ? ", and the 7 worker threads the fit starts reserve 5e+08 bytes of address "
                    "space beside them"
                  : "");
  }
  const MemoryFigure space{1100000000, MemoryLimit::kAddressSpace, 1100000000};
  EXPECT_EQ(reserved_text(space, 1, 68 * kMiB, "the call"),
            ", and the 1 worker thread the call starts reserves 7.1e+07 bytes of address space "
            "beside them");
  EXPECT_EQ(reserved_text(space, 0, 0, "the call"), "");
}

}  // namespace
}  // namespace varnolt
