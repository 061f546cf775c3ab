// partition.cpp: the row partition the growers share: the swap pass and its queue and parallel
// forms, the partition by a candidate's test and the oblique partition from its search's arrays.
#include "grow/partition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/scratch_blocks.hpp"
#include "split/node_histogram.hpp"
#include "split/oblique_split.hpp"
#include "split/split_audit.hpp"

namespace varnolt {

namespace {

// The swap pass: rows whose side(row) is 1 move to the front in their order, each swap exchanging
// the position's row with the first right row (the rows right of `mid` stay as the walk leaves
// them). Written with selects instead of a branch on the side. T: the rows, or values that move
// with them (a node's gradients in list order).
template <class T, class Side>
std::size_t swap_pass(std::span<T> buf, std::size_t start, std::size_t end, Side&& side) {
  T* b = buf.data();
  std::size_t mid = start;
  for (std::size_t i = start; i < end; ++i) {
    const T r = b[i];
    const T m = b[mid];
    const bool left = side(i, r);
    b[i] = left ? m : r;
    b[mid] = left ? r : m;
    mid += left ? 1 : 0;
  }
  return mid;
}

// The swap pass's result through a separate queue. Between mid and the walk, the swap pass holds
// a queue of right rows: a right row joins at the back, and a left row takes the place of the
// front, which joins at the back. Here the queue lives in queue[start, end) (entry x written at
// step x; its live part [head, x)), and left rows are written to the front of buf as they come:
// the same rows in the same places, but no step reloads the entry the step before stored, so the
// walk is not one long chain of store-to-load forwarding. With the queue empty a left row copies
// a stale entry that the head passes at once.
template <class T, class Side>
std::size_t queue_swap_pass(std::span<T> buf, std::span<T> queue, std::size_t start,
                            std::size_t end, Side&& side) {
  T* b = buf.data() + start;
  T* q = queue.data() + start;
  const std::size_t n = end - start;
  std::size_t head = 0;  // also the number of left rows so far
  for (std::size_t i = 0; i < n; ++i) {
    const T r = b[i];
    const bool is_left = side(start + i, r);
    b[head] = r;
    if constexpr (std::is_integral_v<T>) {
      // Masks rather than a select: a branch on the side would be mispredicted every other row.
      const T left = is_left ? 1 : 0;
      const T keep = T{0} - left;
      q[i] = (q[head] & keep) | (r & ~keep);
    } else {
      // The same masks on the value's bits.
      const uint64_t keep = uint64_t{0} - uint64_t{is_left};
      q[i] = std::bit_cast<T>((std::bit_cast<uint64_t>(q[head]) & keep) |
                              (std::bit_cast<uint64_t>(r) & ~keep));
    }
    head += is_left ? 1 : 0;
  }
  std::copy(q + head, q + n, b + head);
  return start + head;
}

// queue_swap_pass moving each row's value (values[i]: position start + i) with it, through a
// queue of its own (n entries), in the same walk: the rows' sides are decided once.
template <class Side>
std::size_t queue_swap_pass_moving(std::span<uint32_t> buf, std::span<uint32_t> queue,
                                   double* values, double* value_queue, std::size_t start,
                                   std::size_t end, Side&& side) {
  uint32_t* b = buf.data() + start;
  uint32_t* q = queue.data() + start;
  double* vb = values;
  double* vq = value_queue;
  const std::size_t n = end - start;
  std::size_t head = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = b[i];
    const double v = vb[i];
    const uint32_t left = side(start + i, r) ? 1 : 0;
    const uint32_t keep = 0u - left;
    const uint64_t keep64 = uint64_t{0} - left;
    b[head] = r;
    q[i] = (q[head] & keep) | (r & ~keep);
    vb[head] = v;
    vq[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(vq[head]) & keep64) |
                                  (std::bit_cast<uint64_t>(v) & ~keep64));
    head += left;
  }
  std::copy(q + head, q + n, b + head);
  std::copy(vq + head, vq + n, vb + head);
  return start + head;
}

// The swap pass's result for buf[start, end) computed by parallel passes from the rows' sides
// (left[i - start] != 0: the row at position i goes left); chunks of `chunk` positions, levels of
// at least `min_level` positions in parallel.
//
// Left rows end in their order at the front. Up to the first right row p0 the walk swaps nothing.
// From p0 on, the rows between mid and the walk form a queue of right rows: a right row joins at
// the back, and a left row sends the row at the front to the back. Number the queue's entries by
// event, x = i - p0: every position appends one entry, the right row itself or, for a left row, a
// copy of the front, which is entry L(x), the number of left rows before x. So the entries form a
// tape with tape[x] = b[x] for a right row and tape[L(x)] for a left one, and the right part is
// tape[T, m) (T: the number of left rows from p0). Entry y < T is read once, by the y-th left row,
// which ends at y: so that row, having read it, writes itself there, and the tape takes the rows'
// own places. L is increasing and below x, so the tape splits into levels [X_{k+1}, X_k) with
// X_0 = m, X_1 = T and X_{k+1} = L(X_k): a level reads and writes only its own positions and those
// of the level below, each of its chunks at a running count, in order. The levels run from the
// bottom up, each in parallel chunks; the small ones at the bottom run as one serial pass. Every
// access is sequential, where following each right row's chain of moves was not.
template <class V>
std::size_t parallel_swap_pass(std::span<V> buf, std::size_t start, std::size_t end,
                               const uint8_t* left, std::size_t chunk, std::size_t min_level) {
  const std::size_t n = end - start;
  std::size_t p0 = 0;
  while (p0 < n && left[p0] != 0) ++p0;
  if (p0 == n) return end;
  const std::size_t m = n - p0;
  VARNOLT_CHECK(m <= 0xFFFFFFFFu, "partition_rows: node range beyond 32-bit positions");
  const uint8_t* side = left + p0;
  V* const b = buf.data() + start + p0;
  const std::size_t n_chunks = chunk_count(m, chunk);
  std::vector<std::size_t> lefts_before(n_chunks + 1, 0);
  for_each_chunk(m, chunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
    std::size_t count = 0;
    for (std::size_t i = lo; i < hi; ++i) count += side[i];
    lefts_before[k + 1] = count;
  });
  for (std::size_t k = 0; k < n_chunks; ++k) lefts_before[k + 1] += lefts_before[k];
  const std::size_t T = lefts_before[n_chunks];
  const auto lefts_below = [&](std::size_t x) {
    std::size_t count = lefts_before[x / chunk];
    for (std::size_t i = x / chunk * chunk; i < x; ++i) count += side[i];
    return count;
  };
  // Positions [lo, hi), `count` = L(lo). Without a branch on the side: a right row reads and
  // writes back its own position.
  const auto fill = [=](std::size_t lo, std::size_t hi, std::size_t count) {
    for (std::size_t x = lo; x < hi; ++x) {
      const V own = b[x];
      const std::size_t l = side[x];
      const std::size_t keep = std::size_t{0} - l;
      const std::size_t from = (count & keep) | (x & ~keep);
      const V entry = b[from];
      b[x] = entry;
      if constexpr (std::is_integral_v<V>) {
        const V keep_v = static_cast<V>(keep);
        b[from] = (own & keep_v) | (entry & ~keep_v);
      } else {
        b[from] = std::bit_cast<V>((std::bit_cast<uint64_t>(own) & keep) |
                                   (std::bit_cast<uint64_t>(entry) & ~keep));
      }
      count += l;
    }
  };
  // Levels of at least min_level positions run in parallel, from level 0 = [X_1, X_0) down while
  // they stay that large; the serial pass covers everything below them.
  std::vector<std::size_t> bound = {m, T};
  std::size_t levels = 0;
  while (bound[levels] - bound[levels + 1] >= min_level) {
    ++levels;
    if (bound[levels] == 0) break;
    bound.push_back(lefts_below(bound[levels]));
  }
  // Position 0 (p0) holds a right row, which stays.
  fill(1, std::max<std::size_t>(bound[levels], 1), 0);
  for (std::size_t k = levels; k-- > 0;) {
    const std::size_t lo = bound[k + 1], hi = bound[k];
    const std::size_t first = lo / chunk;
    const std::size_t lo_count = lefts_below(lo);
    // Chunks of the count pass's grid, so each starts from its known count (L(1) = L(0) = 0).
    parallel_for((hi - 1) / chunk - first + 1, [&](std::size_t j) {
      const std::size_t c = first + j;
      fill(std::max({lo, c * chunk, std::size_t{1}}), std::min(hi, (c + 1) * chunk),
           j == 0 ? lo_count : lefts_before[c]);
    });
  }
  return start + p0 + T;
}

// Nodes from which the partition's chunks and the parallel swap pass's levels are large (the
// partition decides its rows' sides in parallel chunks from kPartitionParallelRows on).
constexpr std::size_t kPartitionLargeRows = 65536;
std::size_t swap_chunk(std::size_t n) { return n >= kPartitionLargeRows ? 16384 : 2048; }
std::size_t swap_min_level(std::size_t n) { return n >= kPartitionLargeRows ? 32768 : 2048; }

// The partition of buf[start, end) by sides decided beforehand (left[i - start] != 0: the row at
// position i goes left): partition_rows's result for those sides.
std::size_t partition_by_sides(std::span<uint32_t> buf, std::size_t start, std::size_t end,
                               const uint8_t* left, bool spread, std::span<uint32_t> queue) {
  const std::size_t n = end - start;
  if (spread && n >= kPartitionParallelRows && current_num_threads() > 1) {
    return parallel_swap_pass(buf, start, end, left, swap_chunk(n), swap_min_level(n));
  }
  const auto side = [=](std::size_t i, uint32_t) { return left[i - start] != 0; };
  if (queue.size() >= buf.size()) return queue_swap_pass(buf, queue, start, end, side);
  return swap_pass(buf, start, end, side);
}

// Values at a node's positions (n of them, values[i] at position start + i) moved in place as
// partition_by_sides moves the rows for the same sides: a value per row, moved, never summed.
void move_by_sides(double* values, std::size_t n, const uint8_t* left, bool spread) {
  const std::span<double> moved(values, n);
  if (spread && n >= kPartitionParallelRows && current_num_threads() > 1) {
    parallel_swap_pass(moved, 0, n, left, swap_chunk(n), swap_min_level(n));
    return;
  }
  // Not initialised: the pass writes every entry it reads.
  const ScratchBlock queue(n * sizeof(double));
  queue_swap_pass(moved, std::span<double>(queue.as<double>(), n), 0, n,
                  [=](std::size_t i, double) { return left[i] != 0; });
}

// Positions [lo, hi) of an oblique node, their sides in f: the left rows' gradients packed in
// order into lg, lh from entry k on (a right row's store is overwritten by the next left row's),
// up to `last` left rows; without a branch on the side. Returns the entries written.
std::size_t pack_left_rows(const uint8_t* f, const double* grad, const double* hess,
                           std::size_t lo, std::size_t hi, std::size_t k, std::size_t last,
                           double* lg, double* lh) {
  for (std::size_t i = lo; i < hi && k < last; ++i) {
    lg[k] = grad[i];
    lh[k] = hess[i];
    k += f[i];
  }
  return k;
}

}  // namespace

std::size_t partition_rows(const SplitCandidate& c, const BinnedData& binned,
                           std::span<uint32_t> buf, std::size_t start, std::size_t end, bool spread,
                           std::span<uint32_t> queue, double* values) {
  // Large nodes decide every row's side in parallel first. The swap pass below is the same either
  // way: when it reaches position i, buf[i] still holds the row that was there at the start (the
  // swaps only move rows to positions already passed), so the precomputed side is that row's. With
  // several threads, the rows then move by parallel passes to where the swap pass puts them.
  // Nodes of tens of thousands of rows (the top of a tree on small data, where the serial pass was
  // a round's longest stretch on one thread) take short chunks and levels: on 30,000 rows and 8
  // threads that cut the fit's wall time by about 5%, where the large nodes' 16,384-position chunks
  // left the swap pass serial.
  constexpr std::size_t kParallelRows = kPartitionParallelRows;
  constexpr std::size_t kLargeRows = kPartitionLargeRows;
  const std::size_t n = end - start;
  const std::size_t chunk = swap_chunk(n);
  const std::size_t min_level = swap_min_level(n);
  // A single-feature test reads the feature's codes directly. Numeric: code <= split_bin goes
  // left, and the missing code (above every split bin) goes where the candidate sends missing
  // rows. Categorical: the missing code goes that way too, a code goes left when its bit is set in
  // the mask, and a code beyond the mask goes right.
  const bool plain_numeric =
      !c.is_oblique && !c.is_cat_pair && !c.is_cat && c.split_bin < kMissingCode;
  const bool plain_cat = !c.is_oblique && !c.is_cat_pair && c.is_cat;
  const std::size_t n_rows = binned.n_rows;
  const uint32_t missing_left = c.missing_goes_left ? 1 : 0;
  const uint64_t* mask = c.cat_left_mask.data();
  const std::size_t mask_words = c.cat_left_mask.size();
  const CandidateRouter route(c, binned);
  // The side test and both passes over a column of either code width (the general test when the
  // candidate is not a single-feature one: no column then).
  const auto run = [&](const auto* col) -> std::size_t {
    using Code = std::remove_cvref_t<decltype(*col)>;
    constexpr uint32_t kMiss = kMissingCodeOf<Code>;
    // A split bin at or above the missing code would send missing rows left by the comparison.
    const bool numeric = plain_numeric && c.split_bin < kMiss;
    const uint32_t split = static_cast<uint32_t>(numeric ? c.split_bin : 0);
    const CandidateRouter* router = &route;
    // Copies, not references: the swap pass's 32-bit stores could alias the 32-bit locals, which
    // the loop would then reload for every row.
    const auto goes_left = [=](uint32_t r) -> bool {
      if (numeric) {
        VARNOLT_CHECK(r < n_rows, "candidate_goes_left: row beyond the binned matrix");
        const uint32_t code = col[r];
        return ((code <= split) | ((code == kMiss) & missing_left)) != 0;
      }
      if (plain_cat) {
        VARNOLT_CHECK(r < n_rows, "candidate_goes_left: row beyond the binned matrix");
        const uint32_t code = col[r];
        if (code == kMiss) return missing_left != 0;
        const std::size_t word = code / 64;
        return word < mask_words && ((mask[word] >> (code % 64)) & 1u) != 0;
      }
      return router->goes_left(r);
    };
    // A sparse node's rows lie far apart in the column, so each test would wait for its own
    // cache miss: the code kAhead positions on is fetched first. (In denser nodes neighbouring
    // rows share lines, and the fetches would only cost instructions.) The positions ahead still
    // hold their starting rows, as the passes only write positions already passed; the last
    // position stands in for those beyond the node. The choice is made once per pass, outside
    // the loop: a fetch under a condition in the loop may be dropped by the compiler.
    constexpr std::size_t kAhead = 64;
    constexpr std::size_t kFetchDensity = 8;
    const bool fetch = col != nullptr && n * kFetchDensity <= n_rows;
    const uint32_t* const ahead_rows = buf.data();
    const std::size_t last = n == 0 ? start : end - 1;
    // side(i, r) with the fetch ahead of position i.
    const auto fetching = [=](auto side) {
      return [=](std::size_t i, uint32_t r) {
        __builtin_prefetch(col + ahead_rows[std::min(i + kAhead, last)]);
        return side(i, r);
      };
    };
    const auto side_of = [=](std::size_t, uint32_t r) { return goes_left(r); };
    const bool serial = n < kParallelRows || !spread || current_num_threads() <= 1;
    // Every row's side at positions [b, e) into f (f[i]: position start + i).
    const auto sides_into = [&](uint8_t* f, std::size_t b, std::size_t e) {
      // Local copies: a byte store may alias anything reached through a reference, which the
      // loop would then reload for every row.
      const uint32_t* const rows = buf.data() + start;
      uint8_t* const out = f;
      const auto sides_by = [=](auto side) {
        for (std::size_t i = b; i < e; ++i) out[i] = side(start + i, rows[i]) ? 1 : 0;
      };
      if (fetch) {
        sides_by(fetching(side_of));
      } else {
        sides_by(side_of);
      }
    };
    if (serial && queue.size() >= buf.size()) {
      // Values moving with the rows go through a queue of their own in the same walk.
      const ScratchBlock value_queue(values != nullptr ? n * sizeof(double) : 0);
      double* const vq = value_queue.as<double>();
      const auto queue_pass = [&](auto side) {
        if (values != nullptr) {
          return fetch ? queue_swap_pass_moving(buf, queue, values, vq, start, end, fetching(side))
                       : queue_swap_pass_moving(buf, queue, values, vq, start, end, side);
        }
        return fetch ? queue_swap_pass(buf, queue, start, end, fetching(side))
                     : queue_swap_pass(buf, queue, start, end, side);
      };
      if (numeric) {
        // The plain numeric test inline, its row bound checked once for the range.
        uint32_t top = 0;
        for (std::size_t i = start; i < end; ++i) top = std::max(top, buf[i]);
        VARNOLT_CHECK(n == 0 || top < n_rows, "candidate_goes_left: row beyond the binned matrix");
        return queue_pass([=](std::size_t, uint32_t r) {
          const uint32_t code = col[r];
          return ((code <= split) | ((code == kMiss) & missing_left)) != 0;
        });
      }
      return queue_pass(side_of);
    }
    if (!serial || n >= kLargeRows || values != nullptr) {
      // One buffer per large node (a few per tree): a thread-local one could be reused by another
      // grower's task that this thread picks up while it waits for the chunks. Not initialised (a
      // serial pass over n bytes): the chunks write every entry before the swap pass reads it.
      const std::unique_ptr<uint8_t[]> flags(new uint8_t[n]);
      uint8_t* f = flags.get();
      for_each_chunk(n, chunk, [&](std::size_t b, std::size_t e, std::size_t) { sides_into(f, b, e); });
      if (values != nullptr) move_by_sides(values, n, f, spread);
      if (spread && current_num_threads() > 1) {
        return parallel_swap_pass(buf, start, end, f, chunk, min_level);
      }
      return swap_pass(buf, start, end, [=](std::size_t i, uint32_t) { return f[i - start] != 0; });
    }
    return fetch ? swap_pass(buf, start, end, fetching(side_of)) : swap_pass(buf, start, end, side_of);
  };
  if (plain_numeric || plain_cat) {
    VARNOLT_CHECK(c.feature < binned.n_features && has_code_column(binned, c.feature),
                  "candidate_goes_left: feature beyond the binned matrix");
    return with_code_column(binned, c.feature, run);
  }
  return run(static_cast<const uint16_t*>(nullptr));
}

std::pair<double, double> left_child_sums(const SplitCandidate& c, std::span<const double> grad,
                                          std::span<const double> hess,
                                          std::span<const uint32_t> left_rows) {
  if (std::isfinite(c.left_grad_sum) && std::isfinite(c.left_hess_sum)) {
    return {c.left_grad_sum, c.left_hess_sum};
  }
  return sum_grad_hess(grad, hess, left_rows);
}

std::size_t partition_oblique(std::vector<uint32_t>& buf, std::vector<uint32_t>& queue,
                              std::size_t start, std::size_t end, const SplitCandidate& c,
                              const ObliqueNodeArrays& a, bool spread, double& gl, double& hl,
                              double* values) {
  const std::size_t n = end - start;
  ObliqueSides sides;
  sides.codes_1 = a.codes[0];
  sides.codes_2 = a.codes[1];
  sides.w1 = static_cast<double>(c.oblique_weights[0]);
  sides.w2 = static_cast<double>(c.oblique_weights[1]);
  sides.threshold = static_cast<double>(c.oblique_threshold);
  sides.missing_left = c.missing_goes_left;
  // Not initialised: every entry up to the left count is written before any read.
  const ScratchBlock flags(n);
  const ScratchBlock left_sums(2 * n * sizeof(double));
  uint8_t* const f = flags.as<uint8_t>();
  double* const lg = left_sums.as<double>();
  double* const lh = lg + n;
  const double* const grad = a.grad;
  const double* const hess = a.hess;
  std::size_t n_left = 0;
  if (spread && n >= kPartitionParallelRows && current_num_threads() > 1) {
    const std::size_t chunk = swap_chunk(n);
    const std::size_t n_chunks = chunk_count(n, chunk);
    std::vector<std::size_t> before(n_chunks + 1, 0);
    for_each_chunk(n, chunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      before[k + 1] = oblique_side_flags(sides, lo, hi, f);
    });
    for (std::size_t k = 0; k < n_chunks; ++k) before[k + 1] += before[k];
    n_left = before[n_chunks];
    // Each chunk stops at its last left row: a right row past it would write the next chunk's
    // first entry.
    for_each_chunk(n, chunk, [&](std::size_t lo, std::size_t hi, std::size_t k) {
      pack_left_rows(f, grad, hess, lo, hi, before[k], before[k + 1], lg, lh);
    });
  } else {
    n_left = oblique_side_flags(sides, 0, n, f);
    pack_left_rows(f, grad, hess, 0, n, 0, n_left, lg, lh);
  }
  std::tie(gl, hl) = sum_grad_hess_listed(std::span<const double>(lg, n_left),
                                          std::span<const double>(lh, n_left));
  if (values != nullptr) move_by_sides(values, n, f, spread);
  return partition_by_sides(buf, start, end, f, spread, queue);
}

}  // namespace varnolt
