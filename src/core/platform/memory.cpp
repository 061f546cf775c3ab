// memory.cpp: the machine's memory, the limits on the process's, and the bound a fit reads lazily.
#include "platform/memory.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "platform/failure.hpp"

namespace varnolt {
namespace {

constexpr uint64_t kNoFigure = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> g_figure{kNoFigure};
std::atomic<const MemorySources*> g_sources{nullptr};

// The sources a MemorySourcesScope set, else the system's own.
MemoryFigure process_memory_figure() {
  const MemorySources* sources = g_sources.load(std::memory_order_relaxed);
  return sources != nullptr ? read_memory_figure(*sources) : read_memory_figure();
}

// The whole of a small file (the kernel's files give no size beforehand); empty when unreadable.
std::string file_text(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  std::fclose(f);
  return text;
}

// Calls `body` on each line of `text` until it returns false.
template <class Body>
void for_each_line(std::string_view text, Body&& body) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!body(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The unsigned number that starts `s` after blanks; none for anything else (as "max").
std::optional<uint64_t> leading_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (kNoFigure - digit) / 10) return kNoFigure;
    v = v * 10 + digit;
  }
  return v;
}

// The number after `key` on the line of `text` that starts with it.
std::optional<uint64_t> keyed_number(std::string_view text, std::string_view key) {
  std::optional<uint64_t> found;
  for_each_line(text, [&](std::string_view line) {
    if (line.substr(0, key.size()) != key) return true;
    found = leading_number(line.substr(key.size()));
    return false;
  });
  return found;
}

uint64_t times_kib(uint64_t kib) { return kib > kNoFigure / 1024 ? kNoFigure : kib * 1024; }

// The fields of a mountinfo line, separated by single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return fields;
}

// A mountinfo path with its octal escapes (\040 for a blank) undone.
std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                                      (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool lists_word(std::string_view list, std::string_view word) {
  bool found = false;
  while (!list.empty() && !found) {
    const std::size_t end = list.find(',');
    found = list.substr(0, end) == word;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return found;
}

// The names a memory hierarchy gives its files: the limit, the usage (page cache included), and
// the file pages the kernel reclaims on demand, which memory.stat lists apart.
struct GroupFiles {
  const char* limit;
  const char* usage;
  const char* active_file;
  const char* inactive_file;
};
constexpr GroupFiles kUnified{"memory.max", "memory.current", "active_file ", "inactive_file "};
// Version 1's totals cover the group's descendants, as its usage does.
constexpr GroupFiles kMemoryController{"memory.limit_in_bytes", "memory.usage_in_bytes",
                                       "total_active_file ", "total_inactive_file "};

// The room under one group's limit; none without a limit.
std::optional<uint64_t> group_room(const std::string& dir, const GroupFiles& files) {
  const std::optional<uint64_t> limit = leading_number(file_text(dir + "/" + files.limit));
  if (!limit) return std::nullopt;
  const uint64_t usage = leading_number(file_text(dir + "/" + files.usage)).value_or(0);
  const std::string stat = file_text(dir + "/memory.stat");
  const uint64_t active = keyed_number(stat, files.active_file).value_or(0);
  const uint64_t inactive = keyed_number(stat, files.inactive_file).value_or(0);
  const uint64_t cache = active > kNoFigure - inactive ? kNoFigure : active + inactive;
  const uint64_t held = usage > cache ? usage - cache : 0;
  return *limit > held ? *limit - held : 0;
}

// The least room under the limits of the group `path` (as /proc/self/cgroup names it) and of its
// ancestors down to the hierarchy's mount, which shows no group above it. `mount_root` is the
// group the mount shows at `mount_point`; a path outside it (another namespace's view) is read as
// the mount's own group.
std::optional<uint64_t> hierarchy_room(std::string_view path, std::string_view mount_root,
                                       const std::string& mount_point, const GroupFiles& files) {
  std::string_view below;
  if (mount_root == "/") {
    below = path;
  } else if (path.substr(0, mount_root.size()) == mount_root &&
             (path.size() == mount_root.size() || path[mount_root.size()] == '/')) {
    below = path.substr(mount_root.size());
  }
  while (!below.empty() && below.back() == '/') below.remove_suffix(1);
  if (below.find("/..") != std::string_view::npos) below = {};
  std::optional<uint64_t> least;
  while (true) {
    const std::optional<uint64_t> room = group_room(mount_point + std::string(below), files);
    if (room && (!least || *room < *least)) least = room;
    if (below.empty()) break;
    below = below.substr(0, below.rfind('/'));
  }
  return least;
}

// The least room any control group the process belongs to leaves it.
std::optional<uint64_t> control_group_room(const std::string& proc) {
  const std::string groups = file_text(proc + "/self/cgroup");
  if (groups.empty()) return std::nullopt;
  std::string unified_path;
  std::string controller_path;
  bool unified = false;
  bool controller = false;
  for_each_line(groups, [&](std::string_view line) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) return true;
    const std::string_view ids = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (ids == "0" && controllers.empty()) {
      unified = true;
      unified_path = path;
    } else if (lists_word(controllers, "memory")) {
      controller = true;
      controller_path = path;
    }
    return true;
  });
  if (!unified && !controller) return std::nullopt;
  std::optional<uint64_t> least;
  const auto take = [&](std::optional<uint64_t> room) {
    if (room && (!least || *room < *least)) least = room;
  };
  const std::string mounts = file_text(proc + "/self/mountinfo");
  for_each_line(mounts, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields_of(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) return true;  // no file system type: not a mount line
    const std::string_view type = f[dash + 1];
    const std::string root = unescaped(f[3]);
    const std::string point = unescaped(f[4]);
    if (unified && type == "cgroup2") {
      take(hierarchy_room(unified_path, root, point, kUnified));
      unified = false;  // a hierarchy mounted twice has the same limits
    } else if (controller && type == "cgroup" && dash + 3 < f.size() &&
               lists_word(f[dash + 3], "memory")) {
      take(hierarchy_room(controller_path, root, point, kMemoryController));
      controller = false;
    }
    return unified || controller;
  });
  return least;
}

// The address space RLIMIT_AS leaves beside what the process has mapped; none without a limit.
std::optional<uint64_t> address_space_room(const MemorySources& sources) {
  uint64_t limit = kNoFigure;
  if (sources.address_space_limit) {
    limit = *sources.address_space_limit;
  } else {
#if defined(RLIMIT_AS)
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<uint64_t>(r.rlim_cur);
    }
#endif
  }
  if (limit == kNoFigure) return std::nullopt;
  // Unknown mappings count as none: the limit alone bounds what is left.
  const uint64_t mapped =
      times_kib(keyed_number(file_text(sources.proc + "/self/status"), "VmSize:").value_or(0));
  return limit > mapped ? limit - mapped : 0;
}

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

MemoryFigure read_memory_figure(const MemorySources& sources) {
  MemoryFigure figure;
  const std::optional<uint64_t> available =
      keyed_number(file_text(sources.proc + "/meminfo"), "MemAvailable:");
  figure.bytes = available ? times_kib(*available) : physical_memory_bytes();
  const auto take = [&](std::optional<uint64_t> room, MemoryLimit limit) {
    if (!room) return;
    // Nothing left is still a figure: 0 would read as unknown and bound nothing.
    const uint64_t bytes = *room == 0 ? 1 : *room;
    if (figure.bytes == 0 || bytes < figure.bytes) figure = {bytes, limit};
  };
  take(control_group_room(sources.proc), MemoryLimit::kGroup);
  const std::optional<uint64_t> address_space = address_space_room(sources);
  take(address_space, MemoryLimit::kAddressSpace);
  if (address_space) figure.address_space = *address_space == 0 ? 1 : *address_space;
  return figure;
}

std::string memory_figure_text(const MemoryFigure& figure, const char* when) {
  const std::string bytes = rough_number_text(static_cast<double>(figure.bytes));
  switch (figure.limit) {
    case MemoryLimit::kGroup:
      return bytes + " bytes of memory the limits of this process's control group (cgroup) left "
                     "it " + when;
    case MemoryLimit::kAddressSpace:
      return bytes + " bytes of address space this process's limit (RLIMIT_AS, ulimit -v) left "
                     "it " + when;
    case MemoryLimit::kMachine:
      break;
  }
  return bytes + " bytes of memory this machine had available " + when;
}

std::string reserved_text(const MemoryFigure& figure, uint64_t workers, uint64_t reserved,
                          const char* who) {
  if (figure.limit != MemoryLimit::kAddressSpace || workers == 0 || reserved == 0) return {};
  return ", and the " + std::to_string(workers) +
         (workers == 1 ? " worker thread " : " worker threads ") + who +
         (workers == 1 ? " starts reserves " : " starts reserve ") +
         rough_number_text(static_cast<double>(reserved)) + " bytes of address space beside them";
}

uint64_t available_memory_bytes() {
  const uint64_t set = g_figure.load(std::memory_order_relaxed);
  if (set != kNoFigure) return set;
  return process_memory_figure().bytes;
}

MemoryBound::MemoryBound(MemoryFigure known)
    : state_(known.bytes == 0 ? State::kNone : State::kKnown), figure_(known) {}

MemoryBound MemoryBound::of_process() {
  const uint64_t set = g_figure.load(std::memory_order_relaxed);
  if (set != kNoFigure) return MemoryBound(MemoryFigure{set, MemoryLimit::kMachine});
  MemoryBound bound;
  bound.state_ = State::kUnread;
  return bound;
}

bool MemoryBound::exceeded_by(uint64_t bytes, uint64_t reserved) {
  if (state_ == State::kUnread) {
    if (bytes <= kUnreadMemoryBytes) return false;
    figure_ = process_memory_figure();
    state_ = figure_.bytes == 0 ? State::kNone : State::kKnown;
  }
  if (state_ != State::kKnown) return false;
  if (bytes > figure_.bytes) return true;
  const uint64_t mapped = bytes > kNoFigure - reserved ? kNoFigure : bytes + reserved;
  if (figure_.address_space == 0 || mapped <= figure_.address_space) return false;
  figure_ = MemoryFigure{figure_.address_space, MemoryLimit::kAddressSpace, figure_.address_space};
  return true;
}

MemoryFigureScope::MemoryFigureScope(uint64_t bytes)
    : saved_(g_figure.load(std::memory_order_relaxed)), had_(saved_ != kNoFigure) {
  g_figure.store(bytes == kNoFigure ? kNoFigure - 1 : bytes, std::memory_order_relaxed);
}

MemoryFigureScope::~MemoryFigureScope() {
  g_figure.store(had_ ? saved_ : kNoFigure, std::memory_order_relaxed);
}

MemorySourcesScope::MemorySourcesScope(MemorySources sources)
    : sources_(std::move(sources)), saved_(g_sources.load(std::memory_order_relaxed)) {
  g_sources.store(&sources_, std::memory_order_relaxed);
}

MemorySourcesScope::~MemorySourcesScope() { g_sources.store(saved_, std::memory_order_relaxed); }

}  // namespace varnolt
