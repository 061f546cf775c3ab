// value_sort.cpp: radix sort of a column's non-NaN values, and radix selection of a few of its
// order statistics.
#include "data/value_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/failure.hpp"

namespace varnolt {

namespace {

// Order-preserving map of a non-NaN double onto uint64: negatives have every bit flipped, the
// rest only the sign bit, so unsigned order is numeric order (-0.0 just below 0.0).
inline uint64_t sort_key(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) != 0 ? ~u : (u | (uint64_t{1} << 63));
}

inline double from_sort_key(uint64_t k) {
  const uint64_t u = (k >> 63) != 0 ? (k & ~(uint64_t{1} << 63)) : ~k;
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Below this many values a comparison sort is cheaper than eight counting passes.
constexpr std::size_t kRadixMinValues = 2048;
constexpr unsigned kDigitBits = 8;
constexpr unsigned kDigits = 8;  // 8 x 8 bits cover the 64-bit key
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// LSD radix sort of the keys (stable per pass), eight 8-bit digits (256 live write streams stay in
// L1, which pays more than fewer passes over wider digits); a digit that every key shares is
// skipped. The last pass scatters straight into the result as doubles, after the buffer it no
// longer needs is freed: two columns of scratch at any time, not three.
std::vector<double> radix_sort_values(std::vector<uint64_t>&& keys) {
  const std::size_t n = keys.size();
  std::vector<std::array<uint32_t, kBuckets>> counts(kDigits);
  for (auto& c : counts) c.fill(0);
  for (const uint64_t k : keys) {
    for (unsigned d = 0; d < kDigits; ++d) ++counts[d][(k >> (d * kDigitBits)) & (kBuckets - 1)];
  }
  std::vector<unsigned> active;
  for (unsigned d = 0; d < kDigits; ++d) {
    // All keys in one bucket: the pass would copy them unchanged.
    if (counts[d][(keys[0] >> (d * kDigitBits)) & (kBuckets - 1)] != n) active.push_back(d);
  }
  std::vector<double> out;
  if (active.empty()) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from_sort_key(keys[i]);
    return out;
  }
  std::vector<uint64_t> tmp(active.size() > 1 ? n : 0);
  uint64_t* src = keys.data();
  uint64_t* dst = tmp.data();
  for (std::size_t a = 0; a < active.size(); ++a) {
    const unsigned d = active[a];
    auto& c = counts[d];
    const unsigned shift = d * kDigitBits;
    uint32_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const uint32_t cnt = c[b];
      c[b] = sum;
      sum += cnt;
    }
    if (a + 1 < active.size()) {
      for (std::size_t i = 0; i < n; ++i) {
        const uint64_t k = src[i];
        dst[c[(k >> shift) & (kBuckets - 1)]++] = k;
      }
      std::swap(src, dst);
      continue;
    }
    if (src == keys.data()) {
      tmp = std::vector<uint64_t>();
    } else {
      keys = std::vector<uint64_t>();
    }
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t k = src[i];
      out[c[(k >> shift) & (kBuckets - 1)]++] = from_sort_key(k);
    }
  }
  return out;
}

// Selection reads digits from the top down (most significant first) and keeps only the buckets
// that hold a wanted position: with a few hundred positions among a million keys, two counting
// passes leave a few thousand keys, where a full sort makes eight passes over all of them.
constexpr unsigned kSelectDigitBits = 11;  // 2,048 counters: 8 KB, stays in L1
constexpr std::size_t kSelectBuckets = std::size_t{1} << kSelectDigitBits;
// At or below this many keys a node sorts them: cheaper than another two passes.
constexpr std::size_t kSelectSortMax = 512;
constexpr uint32_t kNotWanted = UINT32_MAX;

// out[j] = the key at position ranks[j] of keys[0, n) in ascending order, for j < m; ranks are
// strictly increasing and below n. `keys` and `spare` (n each) are both scratch. Each level
// counts one digit just below the highest bit in which the keys differ, gathers the wanted
// buckets into `spare` and recurses into each with the two buffers' roles swapped, so the depth
// is at most 64 / 11 + 1 levels and every level's work is linear in its keys.
void select_keys(uint64_t* keys, uint64_t* spare, std::size_t n, std::size_t* ranks,
                 std::size_t m, uint64_t* out) {
  const uint64_t first = keys[0];
  uint64_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ |= keys[i] ^ first;
  if (differ == 0) {
    std::fill(out, out + m, first);
    return;
  }
  if (n <= kSelectSortMax) {
    std::sort(keys, keys + n);
    for (std::size_t j = 0; j < m; ++j) out[j] = keys[ranks[j]];
    return;
  }
  const unsigned top = static_cast<unsigned>(std::bit_width(differ));
  const unsigned bits = std::min(kSelectDigitBits, top);
  const unsigned shift = top - bits;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const std::size_t n_buckets = std::size_t{1} << bits;
  std::array<uint32_t, kSelectBuckets> count;
  std::fill_n(count.begin(), n_buckets, 0u);
  for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & mask];

  // A wanted bucket's keys go to spare[cursor[b] ...], in bucket order.
  std::array<uint32_t, kSelectBuckets> cursor;
  std::size_t start = 0;
  std::size_t j = 0;
  uint32_t gathered = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::size_t end = start + count[b];
    cursor[b] = kNotWanted;
    if (j < m && ranks[j] < end) {
      cursor[b] = gathered;
      gathered += count[b];
      while (j < m && ranks[j] < end) ++j;
    }
    start = end;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t k = keys[i];
    uint32_t& c = cursor[(k >> shift) & mask];
    if (c != kNotWanted) spare[c++] = k;
  }
  // cursor[b] now ends bucket b's run in `spare` (it may equal kNotWanted at 2^32 - 1 keys, so
  // the wanted buckets are found again from the ranks).
  start = 0;
  j = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::size_t end = start + count[b];
    if (j < m && ranks[j] < end) {
      const std::size_t j0 = j;
      for (; j < m && ranks[j] < end; ++j) ranks[j] -= start;
      const std::size_t offset = cursor[b] - count[b];
      select_keys(spare + offset, keys + offset, count[b], ranks + j0, j - j0, out + j0);
    }
    start = end;
  }
}

constexpr unsigned kFirstLevelShift = 64 - ColumnSelection::kFirstLevelBits;
constexpr unsigned kLaterLevelBits = 8;
constexpr std::size_t kLevelEntriesMax = std::size_t{1} << 18;  // 1 MB of counters
constexpr std::size_t kRunMax = 1024;

// The group a key reaches walking down the levels: the first one that is not open, the open group
// of the last level, or null when a bucket on the way holds no wanted position.
using Group = ColumnSelection::Group;
using Level = ColumnSelection::Level;
inline Group* walk_levels(Group& root, std::vector<Level>& levels, uint64_t key) {
  Group* g = &root;
  for (Level& level : levels) {
    if (g->kind != Group::Kind::kOpen) return g;
    const uint32_t e = level.table[g->table + ((key >> level.shift) & level.mask)];
    if (e == 0) return nullptr;
    g = &level.groups[e - 1];
  }
  return g;
}

}  // namespace

ColumnSelection::ColumnSelection(const double* column, std::size_t n)
    : column_(column), n_(n), first_counts_(std::size_t{1} << kFirstLevelBits, 0) {
  uint64_t lo = UINT64_MAX, hi = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = column[i];
    if (std::isnan(v)) continue;
    const uint64_t k = sort_key(v);
    ++first_counts_[k >> kFirstLevelShift];
    lo = std::min(lo, k);
    hi = std::max(hi, k);
    ++count;
  }
  root_.count = count;
  root_.min = lo;
  root_.max = hi;
}

std::vector<double> ColumnSelection::select(std::span<const std::size_t> positions) {
  const std::size_t m = positions.size();
  std::vector<double> out(m);
  if (m == 0) return out;
  VARNOLT_CHECK(root_.count <= UINT32_MAX && positions.back() < root_.count,
                "ColumnSelection: a position lies past the values");
  for (std::size_t j = 1; j < m; ++j) {
    VARNOLT_CHECK(positions[j - 1] < positions[j],
                  "ColumnSelection: positions are not strictly increasing");
  }
  std::vector<uint64_t> found(m);
  std::vector<Level> levels;
  root_.kind = Group::Kind::kOpen;
  root_.first = 0;
  root_.last = m;
  std::vector<Group*> open{&root_};
  root_.value = 0;  // no bits above the first level's digit
  if (root_.min == root_.max) {
    open.clear();
    root_.kind = Group::Kind::kValue;
    root_.value = root_.min;
  }
  unsigned shift = 64;
  while (!open.empty()) {
    Level level;
    unsigned bits = kFirstLevelBits;
    if (levels.empty()) {
      level.table = std::move(first_counts_);  // counted by the constructor
    } else {
      bits = std::min(kLaterLevelBits, shift);
      while (bits > 1 && (open.size() << bits) > kLevelEntriesMax) --bits;
    }
    level.shift = shift - bits;
    level.mask = (uint64_t{1} << bits) - 1;
    const std::size_t width = std::size_t{1} << bits;
    if (!levels.empty()) {
      level.table.assign(open.size() * width, 0);
      for (std::size_t i = 0; i < open.size(); ++i) {
        open[i]->table = i * width;
        open[i]->min = UINT64_MAX;
        open[i]->max = 0;
      }
      // Count the digits of the keys that reach an open group of the level above, and the
      // extremes of each such group: a group of one repeated value needs no further level.
      for (std::size_t i = 0; i < n_; ++i) {
        const double v = column_[i];
        if (std::isnan(v)) continue;
        const uint64_t k = sort_key(v);
        Group* g = walk_levels(root_, levels, k);
        if (g == nullptr || g->kind != Group::Kind::kOpen) continue;
        ++level.table[g->table + ((k >> level.shift) & level.mask)];
        g->min = std::min(g->min, k);
        g->max = std::max(g->max, k);
      }
    }
    // Buckets in key order: each one that holds a wanted position becomes a group.
    for (Group* parent : open) {
      uint32_t* counts = level.table.data() + parent->table;
      if (parent->min == parent->max) {
        parent->kind = Group::Kind::kValue;
        parent->value = parent->min;
        std::fill_n(counts, width, 0u);
        continue;
      }
      std::size_t start = parent->start;
      std::size_t j = parent->first;
      for (std::size_t b = 0; b < width; ++b) {
        const std::size_t count = counts[b];
        const std::size_t end = start + count;
        counts[b] = 0;
        if (j < parent->last && positions[j] < end) {
          Group g;
          g.value = (parent->value << bits) | b;  // the prefix until the group is resolved
          g.start = start;
          g.count = count;
          g.first = j;
          while (j < parent->last && positions[j] < end) ++j;
          g.last = j;
          g.kind = level.shift == 0   ? Group::Kind::kValue
                   : count <= kRunMax ? Group::Kind::kRun
                                      : Group::Kind::kOpen;
          level.groups.push_back(g);
          counts[b] = static_cast<uint32_t>(level.groups.size());
        }
        start = end;
      }
    }
    levels.push_back(std::move(level));
    shift = levels.back().shift;
    open.clear();
    for (Group& g : levels.back().groups) {
      if (g.kind == Group::Kind::kOpen) open.push_back(&g);
    }
  }
  // Copy the runs' keys (one pass), then select within each run.
  std::size_t run_keys = 0;
  for (Level& level : levels) {
    for (Group& g : level.groups) {
      if (g.kind != Group::Kind::kRun) continue;
      g.cursor = run_keys;
      run_keys += g.count;
    }
  }
  std::vector<uint64_t> runs(run_keys);
  if (run_keys > 0) {
    for (std::size_t i = 0; i < n_; ++i) {
      const double v = column_[i];
      if (std::isnan(v)) continue;
      const uint64_t k = sort_key(v);
      Group* g = walk_levels(root_, levels, k);
      if (g == nullptr || g->kind != Group::Kind::kRun) continue;
      runs[g->cursor++] = k;
    }
  }
  std::vector<uint64_t> spare(run_keys);
  std::vector<std::size_t> ranks;
  auto resolve = [&](const Group& g) {
    if (g.kind == Group::Kind::kValue) {
      std::fill(found.begin() + g.first, found.begin() + g.last, g.value);
    } else if (g.kind == Group::Kind::kRun) {
      ranks.assign(positions.begin() + g.first, positions.begin() + g.last);
      for (std::size_t& r : ranks) r -= g.start;
      const std::size_t begin = g.cursor - g.count;  // the cursor ends its run
      select_keys(runs.data() + begin, spare.data() + begin, g.count, ranks.data(), ranks.size(),
                  found.data() + g.first);
    }
  };
  resolve(root_);
  for (const Level& level : levels) {
    for (const Group& g : level.groups) resolve(g);
  }
  for (std::size_t j = 0; j < m; ++j) out[j] = from_sort_key(found[j]);
  return out;
}

std::vector<uint64_t> non_nan_order_keys(const double* column, std::size_t n, std::size_t stride) {
  std::vector<uint64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = column[i * stride];
    if (!std::isnan(v)) keys.push_back(sort_key(v));
  }
  return keys;
}

std::vector<double> select_order_statistics(std::vector<uint64_t>& keys,
                                            std::span<const std::size_t> positions) {
  const std::size_t n = keys.size();
  const std::size_t m = positions.size();
  std::vector<double> out(m);
  if (m == 0) return out;
  VARNOLT_CHECK(n <= UINT32_MAX && positions.back() < n,
                "select_order_statistics: a position lies past the values");
  for (std::size_t j = 1; j < m; ++j) {
    VARNOLT_CHECK(positions[j - 1] < positions[j],
                  "select_order_statistics: positions are not strictly increasing");
  }
  std::vector<std::size_t> ranks(positions.begin(), positions.end());
  std::vector<uint64_t> spare(n);
  std::vector<uint64_t> found(m);
  select_keys(keys.data(), spare.data(), n, ranks.data(), m, found.data());
  for (std::size_t j = 0; j < m; ++j) out[j] = from_sort_key(found[j]);
  return out;
}

std::vector<double> sorted_non_nan(const double* column, std::size_t n, std::size_t stride) {
  std::vector<double> out;
  if (n < kRadixMinValues || n > UINT32_MAX) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = column[i * stride];
      if (!std::isnan(v)) out.push_back(v);
    }
    // Same order of the zeros as the radix path, so the edges never depend on the path taken.
    std::sort(out.begin(), out.end(), [](double a, double b) { return sort_key(a) < sort_key(b); });
    return out;
  }
  std::vector<uint64_t> keys = non_nan_order_keys(column, n, stride);
  if (keys.empty()) return out;
  return radix_sort_values(std::move(keys));
}

}  // namespace varnolt
