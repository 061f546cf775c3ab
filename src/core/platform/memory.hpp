// memory.hpp: the memory a process may still take, which bounds what a fit may hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnolt {

// Bytes of physical memory of the machine, 0 when unknown; the figure a MemoryFigureScope set
// while one is alive.
uint64_t physical_memory_bytes();

// Which limit left the least room.
enum class MemoryLimit : uint8_t {
  kMachine,       // the system's estimate of available memory (Linux: MemAvailable)
  kGroup,         // a memory limit on the process's control group or one of its ancestors
  kAddressSpace,  // the process's address-space limit (RLIMIT_AS, `ulimit -v`)
};

struct MemoryFigure {
  uint64_t bytes = 0;  // 0: unknown
  MemoryLimit limit = MemoryLimit::kMachine;
  // The room under RLIMIT_AS alone, 0 without that limit: address space reserved beside memory
  // (worker threads' stacks and allocator arenas) is judged against it alone.
  uint64_t address_space = 0;
};

// Where the figures are read. `proc` holds the kernel's process files (meminfo, self/cgroup,
// self/mountinfo, self/status); a control group's files are read where mountinfo says its
// hierarchy is mounted. `address_space_limit` stands in for getrlimit(RLIMIT_AS) when set
// (UINT64_MAX: no limit).
struct MemorySources {
  std::string proc = "/proc";
  std::optional<uint64_t> address_space_limit;
};

// The room a new allocation has before the kernel refuses it or ends the process for it: the least
// of the system's available memory, each limit of the process's own control group and its
// ancestors (cgroup v2, or v1's memory controller), and the address space its RLIMIT_AS leaves
// beside what it has mapped. A group's file pages count as free, since the kernel drops that cache
// before it reclaims anything else; a group full past them gives 1 byte. Reads some ten files,
// tens of microseconds: more than a small fit takes to grow a tree.
MemoryFigure read_memory_figure(const MemorySources& sources = {});

// The figure as a refusal names it, the limit that binds included: "1.1e+09 bytes of memory the
// limits of this process's control group (cgroup) left it " + `when`.
std::string memory_figure_text(const MemoryFigure& figure, const char* when);

// What `workers` new worker threads reserve beside a call's memory, as a refusal names it when the
// address space is the room it was judged against: ", and the 7 worker threads the fit starts
// reserve 5e+08 bytes of address space beside them" (`who`: "the fit"); else empty.
std::string reserved_text(const MemoryFigure& figure, uint64_t workers, uint64_t reserved,
                          const char* who);

// read_memory_figure's bytes (from a MemorySourcesScope's sources while one lives), or the figure
// a MemoryFigureScope set while one is alive.
uint64_t available_memory_bytes();

// The memory a fit judges its trees against, read from the system only the first time they could
// come near it: a fit that holds no more than kUnreadMemoryBytes is never judged against the
// system's figures, so a small fit pays nothing for reading them. A figure a MemoryFigureScope set
// when the bound was made is taken as it is, however small.
class MemoryBound {
 public:
  MemoryBound() = default;  // unknown: bounds nothing
  explicit MemoryBound(MemoryFigure known);
  // The set figure while a MemoryFigureScope lives, else the system's, read on first need.
  static MemoryBound of_process();

  // Whether anything is judged (a figure is known, or will be read).
  bool active() const { return state_ != State::kNone; }
  // Whether holding `bytes` exceeds the bound, or, with `reserved` bytes of address space mapped
  // beside them (not memory), the room RLIMIT_AS leaves; figure() then names that room. The
  // figures are read only once `bytes` pass kUnreadMemoryBytes.
  bool exceeded_by(uint64_t bytes, uint64_t reserved = 0);
  // The figure exceeded_by judged by (read by then).
  const MemoryFigure& figure() const { return figure_; }

 private:
  enum class State : uint8_t { kNone, kKnown, kUnread };
  State state_ = State::kNone;
  MemoryFigure figure_;
};

inline constexpr uint64_t kUnreadMemoryBytes = uint64_t{1} << 20;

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

// Makes the process's figures read from `sources` while it lives, so that a fit can be seen judged
// inside a container or under a limit laid out as files. Not for use beside a fit on another
// thread.
class MemorySourcesScope {
 public:
  explicit MemorySourcesScope(MemorySources sources);
  ~MemorySourcesScope();
  MemorySourcesScope(const MemorySourcesScope&) = delete;
  MemorySourcesScope& operator=(const MemorySourcesScope&) = delete;

 private:
  MemorySources sources_;
  const MemorySources* saved_;
};

}  // namespace varnolt
