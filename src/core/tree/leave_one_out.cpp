// leave_one_out.cpp: the leave-one-out outputs of a tree on its training rows, summed by leaf in
// chunks whose order is fixed by the row count alone.
#include "tree/leave_one_out.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/leaf_value.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

// Groups of nodes whose leave-one-out sums pass from chunk to chunk on their own, so that a
// chunk's groups can be added by different workers at the same time.
constexpr std::size_t kSumGroups = 8;
// Leaves added in step within a group.
constexpr std::size_t kSumsInStep = 4;

struct alignas(64) SumTurn {
  std::atomic<std::size_t> chunk{0};  // the next chunk whose share of the group is added
  std::atomic<bool> adding{false};    // a worker is adding to the group
};

// Adds the bucket share [first[v], first[v + 1]) of one chunk to the running sums and count of
// every node v in [lo, hi), positions in order. A leaf's sum is a chain of additions as long as
// its rows, so leaves go kSumsInStep at a time, in step over the positions they all have, and
// their chains overlap; each then finishes alone.
void add_chunk_buckets(std::size_t lo, std::size_t hi, const std::size_t* first,
                       const double* buckets, double* g_sum, double* h_sum, uint32_t* count) {
  std::size_t nodes[kSumsInStep];
  std::size_t k = 0;
  const auto add = [&] {
    double gs[kSumsInStep], hs[kSumsInStep];
    std::size_t at[kSumsInStep];
    std::size_t common = SIZE_MAX;
    for (std::size_t j = 0; j < k; ++j) {
      gs[j] = g_sum[nodes[j]];
      hs[j] = h_sum[nodes[j]];
      at[j] = first[nodes[j]];
      common = std::min(common, first[nodes[j] + 1] - at[j]);
      count[nodes[j]] += static_cast<uint32_t>(first[nodes[j] + 1] - at[j]);
    }
    if (k == kSumsInStep) {
      for (std::size_t p = 0; p < common; ++p) {
        for (std::size_t j = 0; j < kSumsInStep; ++j) {
          gs[j] += buckets[2 * (at[j] + p)];
          hs[j] += buckets[2 * (at[j] + p) + 1];
        }
      }
      for (std::size_t j = 0; j < kSumsInStep; ++j) at[j] += common;
    }
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t p = at[j]; p < first[nodes[j] + 1]; ++p) {
        gs[j] += buckets[2 * p];
        hs[j] += buckets[2 * p + 1];
      }
      g_sum[nodes[j]] = gs[j];
      h_sum[nodes[j]] = hs[j];
    }
    k = 0;
  };
  for (std::size_t v = lo; v < hi; ++v) {
    if (first[v + 1] == first[v]) continue;
    nodes[k++] = v;
    if (k == kSumsInStep) add();
  }
  if (k > 0) add();
}

// At least n doubles of scratch in `block`, kept when it is large enough (the contents are not).
void reserve_doubles(ScratchBlock& block, std::size_t n) {
  if (block.capacity() < n * sizeof(double)) block = ScratchBlock(n * sizeof(double));
}

// The nodes' numbers, into buf.leaves.
const std::vector<LeaveOneOutLeaf>& loo_leaves(LeaveOneOutBuffers& buf, const std::vector<double>& values,
                                       const uint32_t* count, const double* g_sum,
                                       const double* h_sum, double shrink,
                                       std::span<const double> slope,
                                       std::span<const double> anchor) {
  const std::size_t n_nodes = values.size();
  buf.leaves.resize(n_nodes);
  for (std::size_t v = 0; v < n_nodes; ++v) {
    LeaveOneOutLeaf& l = buf.leaves[v];
    l.g_sum = g_sum[v];
    l.h_sum = h_sum[v];
    l.value = values[v];
    l.held = count[v] >= 2 ? 1.0 : 0.0;
    if (shrink > 0.0 && count[v] >= 1) {
      const double nm1 = static_cast<double>(count[v] - 1);
      l.factor = nm1 / (shrink + nm1);
    } else {
      l.factor = 1.0;
    }
    const bool identity = slope.empty() || (slope[v] == 1.0 && anchor[v] == 0.0);
    l.slope = identity ? 1.0 : slope[v];
    l.anchor = identity ? 0.0 : anchor[v];
    l.mapped = identity ? 0.0 : 1.0;
  }
  return buf.leaves;
}

bool any_chain_map(const std::vector<LeaveOneOutLeaf>& leaves) {
  for (const LeaveOneOutLeaf& l : leaves) {
    if (l.mapped != 0.0) return true;
  }
  return false;
}

// The row loop of a tree without terms: out[i] += base * scale, where base is the leave-one-out
// value of the row's leaf (or the stored value); `marked` null means every row is in the sample.
// Each block of rows settles as soon as its outputs are written, while its rows are in the
// nearest cache. Throws for an id that is no node of the tree.
struct PlainLooRows {
  const LeaveOneOutLeaf* leaves;
  std::size_t n_nodes;
  const uint32_t* leaf_of;
  const uint8_t* marked;
  const double* grad;
  const double* hess;
  double lambda;
  double scale;
  double* out;
  const SettledRows* settled;

  template <bool kShrink, bool kChain>
  void run(std::size_t begin, std::size_t end) const;
};

template <bool kShrink, bool kChain>
void PlainLooRows::run(std::size_t begin, std::size_t end) const {
  constexpr std::size_t kBlock = 256;
  double lg[kBlock], lh[kBlock], lv[kBlock], lt[kBlock];
  [[maybe_unused]] double lf[kBlock], ls[kBlock], la[kBlock], lm[kBlock];
  for (std::size_t at = begin; at < end; at += kBlock) {
    const std::size_t len = std::min(kBlock, end - at);
    for (std::size_t j = 0; j < len; ++j) {
      const uint32_t leaf = leaf_of[at + j];
      if (leaf >= n_nodes) {
        internal_failure("leave_one_out_tree_outputs: leaf id of row " + std::to_string(at + j) +
                         " is not a node of the tree");
      }
      const LeaveOneOutLeaf& l = leaves[leaf];
      lg[j] = l.g_sum;
      lh[j] = l.h_sum;
      lv[j] = l.value;
      lt[j] = marked == nullptr || marked[at + j] != 0 ? l.held : 0.0;
      if constexpr (kShrink) lf[j] = l.factor;
      if constexpr (kChain) {
        ls[j] = l.slope;
        la[j] = l.anchor;
        lm[j] = l.mapped;
      }
    }
    const double* g = grad + at;
    const double* h = hess + at;
    double* o = out + at;
    std::size_t j = 0;
#if defined(__SSE2__)
    // Two rows at a time; the compiler keeps the selections below as branches.
    const __m128d lambda2 = _mm_set1_pd(lambda);
    const __m128d scale2 = _mm_set1_pd(scale);
    const __m128d floor2 = _mm_set1_pd(1e-10);
    const __m128d zero2 = _mm_setzero_pd();
    const __m128d sign2 = _mm_set1_pd(-0.0);
    const auto pick2 = [](__m128d mask, __m128d a, __m128d b) {
      return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
    };
    for (; j + 2 <= len; j += 2) {
      const __m128d m = _mm_add_pd(_mm_sub_pd(_mm_loadu_pd(lh + j), _mm_loadu_pd(h + j)), lambda2);
      __m128d held =
          _mm_div_pd(_mm_xor_pd(_mm_sub_pd(_mm_loadu_pd(lg + j), _mm_loadu_pd(g + j)), sign2), m);
      if constexpr (kShrink) held = _mm_mul_pd(held, _mm_loadu_pd(lf + j));
      if constexpr (kChain) {
        const __m128d mapped =
            _mm_add_pd(_mm_loadu_pd(la + j), _mm_mul_pd(_mm_loadu_pd(ls + j), held));
        held = pick2(_mm_cmpneq_pd(_mm_loadu_pd(lm + j), zero2), mapped, held);
      }
      const __m128d take =
          _mm_and_pd(_mm_cmpneq_pd(_mm_loadu_pd(lt + j), zero2), _mm_cmpgt_pd(m, floor2));
      const __m128d base = pick2(take, held, _mm_loadu_pd(lv + j));
      _mm_storeu_pd(o + j,
                    _mm_add_pd(_mm_loadu_pd(o + j), _mm_mul_pd(_mm_add_pd(base, zero2), scale2)));
    }
#endif
    for (; j < len; ++j) {
      double base = lv[j];
      const double m = lh[j] - h[j] + lambda;
      if (lt[j] != 0.0 && m > 1e-10) {
        base = -(lg[j] - g[j]) / m;
        if constexpr (kShrink) base *= lf[j];
        if constexpr (kChain) base = lm[j] != 0.0 ? la[j] + ls[j] * base : base;
      }
      o[j] += (base + 0.0) * scale;
    }
    if (settled != nullptr) (*settled)(at, at + len);
  }
}

}  // namespace

void leave_one_out_tree_outputs(const DecisionTree& tree, const BinnedData& binned,
                                std::span<double> outputs, double scale,
                                std::span<const double> grad, std::span<const double> hess,
                                double lambda, std::span<const uint32_t> in_sample, double shrink,
                                std::span<const double> chain_slope,
                                std::span<const double> chain_anchor,
                                std::span<const int32_t> leaf_ids,
                                bool every_row, LeaveOneOutBuffers* buffers,
                                const SettledRows* settled) {
  check_tree_shape(tree);
  const std::size_t n = outputs.size();
  if (n == 0) return;
  VARNOLT_CHECK(n <= binned.n_rows, "leave_one_out_tree_outputs: more outputs than rows");
  VARNOLT_CHECK(grad.size() >= n && hess.size() >= n,
                "leave_one_out_tree_outputs: gradients shorter than the outputs");
  VARNOLT_CHECK(leaf_ids.empty() || leaf_ids.size() == n,
                "leave_one_out_tree_outputs: leaf ids do not match the outputs");
  const std::size_t n_nodes = tree.split_features.size();
  VARNOLT_CHECK(chain_slope.empty() ||
                    (chain_slope.size() == n_nodes && chain_anchor.size() == n_nodes),
                "leave_one_out_tree_outputs: chain maps do not match the nodes");
  LeaveOneOutBuffers local;
  LeaveOneOutBuffers& buf = buffers != nullptr ? *buffers : local;
  buf.g_sum.assign(n_nodes, 0.0);
  buf.h_sum.assign(n_nodes, 0.0);
  buf.count.assign(n_nodes, 0);
  double* g_sum = buf.g_sum.data();
  double* h_sum = buf.h_sum.data();
  uint32_t* count = buf.count.data();
  // At most 8,192 rows a chunk: threads that join the pass late still find rows left to take.
  const std::size_t chunk =
      std::min<std::size_t>(8192, std::max<std::size_t>(1024, n / current_num_threads()));
  // Every row's leaf: the recorded ids (a -1 reads as a node past the tree and fails below), or
  // routed once and in parallel here; both passes below read it. Rows write disjoint entries, so
  // the chunking cannot change the result.
  const uint32_t* leaf_of = nullptr;
  if (!leaf_ids.empty()) {
    leaf_of = reinterpret_cast<const uint32_t*>(leaf_ids.data());
  } else {
    buf.leaf_of.resize(n);
    uint32_t* routed = buf.leaf_of.data();
    const auto route = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) routed[i] = leaf_index(tree, binned, i);
    };
    if (n < 4096) {
      route(0, n);
    } else {
      for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end, std::size_t) {
        route(begin, end);
      });
    }
    leaf_of = routed;
  }
  const auto leaf_at = [&](std::size_t i) {
    const uint32_t leaf = leaf_of[i];
    if (leaf >= n_nodes) {
      internal_failure("leave_one_out_tree_outputs: leaf id of row " + std::to_string(i) +
                       " is not a node of the tree");
    }
    return leaf;
  };
  // The in-sample sums add each leaf's rows in the sample's order (a row listed twice counts
  // twice).
  const std::size_t n_sampled = every_row ? n : in_sample.size();
  // A sample of every row once, in row order (a tree grown on all rows): every row is in it, so
  // the serial sums walk the rows themselves, in that same order, and nothing is marked.
  // The sums go through buckets on the pool from four chunks on. Smaller samples sum on the
  // calling thread while the evaluation rows' pass has the workers: at 30,000 and 60,000 rows on
  // eight threads that measured 2-3% faster a fit than bucket sums in 4,096-row chunks. Either
  // way each leaf adds its rows in the sample's order.
  constexpr std::size_t bucket_chunk = 16384;
  const bool bucketed =
      n_sampled >= 4 * bucket_chunk && n_nodes <= 4096 && current_num_threads() > 1;
  bool whole = n_sampled == n;
  if (bucketed) {
    for (std::size_t i = 0; !every_row && whole && i < n; ++i) whole = in_sample[i] == i;
  } else if (whole) {
    // The serial sums take the sample for every row in order and check that on the way, in the
    // same pass: at the first row out of place they are dropped, and the marked walk below sums
    // the sample again.
    std::size_t i = 0;
    for (; i < n && (every_row || in_sample[i] == i); ++i) {
      const uint32_t leaf = leaf_at(i);
      g_sum[leaf] += grad[i];
      h_sum[leaf] += hess[i];
      count[leaf] += 1;
    }
    if (i < n) {
      whole = false;
      std::fill_n(g_sum, n_nodes, 0.0);
      std::fill_n(h_sum, n_nodes, 0.0);
      std::fill_n(count, n_nodes, 0u);
    }
  }
  if (!whole) buf.marked.assign(n, 0);
  uint8_t* marked = buf.marked.data();
  const auto sampled_row = [&](std::size_t i) {
    const uint32_t r = in_sample[i];
    VARNOLT_CHECK(r < n, "leave_one_out_tree_outputs: in-sample row " + std::to_string(r) +
                             " lies past the outputs");
    return r;
  };
  if (bucketed) {
    // Each chunk of the sample sorts its (g, h) by leaf, stably, into buckets (a count, then the
    // placing, while the chunk's ids are in cache). The chunks' shares are then added to the
    // leaves' running sums strictly in chunk order, one group of nodes at a time: group k of chunk
    // c is added only after group k of chunk c - 1. Whoever finds the next chunk of a group placed
    // adds it, usually the worker that has just placed it, while its buckets are in that worker's
    // cache. So every leaf adds its rows in the sample's order, as the serial loop below does, and
    // the bits do not depend on the path taken. Workers claim chunks in order, so that chunks are
    // placed about in order, and no worker waits for another: one that the system stops holds up
    // only the adding of later chunks, which it finishes when it resumes.
    // A worker places its chunks in a ring of slots of its own, which stay in its cache from one
    // chunk to the next; a slot whose chunk is not added yet is skipped for the chunk's own part
    // of the large buckets, which are touched only then.
    const std::size_t n_chunks = chunk_count(n_sampled, bucket_chunk);
    const std::size_t workers = std::min(n_chunks, current_num_threads());
    const std::size_t stride = n_nodes + 1;
    const std::size_t slot_size = 2 * bucket_chunk;
    buf.bucket_start.resize(n_chunks * stride);
    buf.bucket_next.resize(workers * n_nodes);
    const std::size_t n_slots = buf.slots_per_worker;
    reserve_doubles(buf.buckets, 2 * n_sampled);
    reserve_doubles(buf.bucket_slots, workers * n_slots * slot_size);
    buf.slot_chunk.resize(workers * n_slots);
    buf.chunk_buckets.assign(n_chunks, nullptr);
    buf.placed.assign(n_chunks, 0);
    std::size_t* start = buf.bucket_start.data();
    const double** chunk_buckets = buf.chunk_buckets.data();
    uint8_t* placed = buf.placed.data();
    const std::size_t group_nodes = (n_nodes + kSumGroups - 1) / kSumGroups;
    SumTurn turns[kSumGroups];
    std::atomic<std::size_t> next_chunk{0};
    const auto is_placed = [&](std::size_t c) {
      return c < n_chunks && std::atomic_ref<uint8_t>(placed[c]).load() != 0;
    };
    // Adds group k of every placed chunk whose turn has come. A worker that finds another adding
    // to the group leaves its chunk to that one, which looks again for placed chunks after it
    // stops (the flag and the placed marks are sequentially consistent), so none is left behind.
    const auto add_group = [&](std::size_t k) {
      SumTurn& t = turns[k];
      while (!t.adding.exchange(true)) {
        std::size_t c = t.chunk.load(std::memory_order_relaxed);
        for (; is_placed(c); ++c) {
          add_chunk_buckets(std::min(k * group_nodes, n_nodes),
                            std::min((k + 1) * group_nodes, n_nodes), start + c * stride,
                            chunk_buckets[c], g_sum, h_sum, count);
        }
        t.chunk.store(c, std::memory_order_release);
        t.adding.store(false);
        if (!is_placed(c)) return;
      }
    };
    // Whether every group has added chunk c (its buckets may be written over).
    const auto added = [&](std::size_t c) {
      for (const SumTurn& t : turns) {
        if (t.chunk.load(std::memory_order_acquire) <= c) return false;
      }
      return true;
    };
    parallel_for(workers, [&](std::size_t w) {
      std::size_t* pos = buf.bucket_next.data() + w * n_nodes;
      double* const slots = buf.bucket_slots.as<double>() + w * n_slots * slot_size;
      // The chunk each slot holds (SIZE_MAX: none yet), in the worker's own scratch.
      std::size_t* const slot_chunk = buf.slot_chunk.data() + w * n_slots;
      std::fill_n(slot_chunk, n_slots, SIZE_MAX);
      std::size_t turn = 0;
      for (;;) {
        const std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (c >= n_chunks) return;
        const std::size_t begin = c * bucket_chunk;
        const std::size_t end = std::min(begin + bucket_chunk, n_sampled);
        double* buckets = buf.buckets.as<double>() + 2 * begin;
        if (n_slots > 0) {
          const std::size_t s = turn++ % n_slots;
          if (slot_chunk[s] == SIZE_MAX || added(slot_chunk[s])) {
            buckets = slots + s * slot_size;
            slot_chunk[s] = c;
          }
        }
        std::size_t* first = start + c * stride;
        std::fill_n(pos, n_nodes, std::size_t{0});
        for (std::size_t i = begin; i < end; ++i) {
          const uint32_t r = every_row ? static_cast<uint32_t>(i) : sampled_row(i);
          // A row listed in two chunks is marked by both: the same value, stored atomically.
          if (!whole) std::atomic_ref<uint8_t>(marked[r]).store(1, std::memory_order_relaxed);
          ++pos[leaf_at(r)];
        }
        std::size_t at = 0;
        for (std::size_t leaf = 0; leaf < n_nodes; ++leaf) {
          first[leaf] = at;
          at += pos[leaf];
          pos[leaf] = first[leaf];
        }
        first[n_nodes] = at;
        for (std::size_t i = begin; i < end; ++i) {
          const uint32_t r = every_row ? static_cast<uint32_t>(i) : in_sample[i];
          const std::size_t p = pos[leaf_of[r]]++;
          buckets[2 * p] = grad[r];
          buckets[2 * p + 1] = hess[r];
        }
        chunk_buckets[c] = buckets;
        std::atomic_ref<uint8_t>(placed[c]).store(1);
        for (std::size_t k = 0; k < kSumGroups; ++k) add_group(k);
      }
    });
    for (const SumTurn& t : turns) {
      VARNOLT_CHECK(t.chunk.load() == n_chunks,
                    "leave_one_out_tree_outputs: a chunk of the sample was never added");
    }
  } else if (!whole) {
    for (std::size_t i = 0; i < n_sampled; ++i) {
      const uint32_t r = sampled_row(i);
      marked[r] = 1;
      const uint32_t leaf = leaf_at(r);
      g_sum[leaf] += grad[r];
      h_sum[leaf] += hess[r];
      count[leaf] += 1;
    }
  }
  const bool has_terms = tree_has_leaf_excess(tree);
  // Everything the row loop reads is copied into the closure: it stores doubles through `out`,
  // which may alias any double or span it would otherwise reach by reference, so each of them
  // would be loaded again (two loads deep) on every row.
  const auto body = [=, &tree, &binned](std::size_t begin, std::size_t end) {
    const double* const values = tree.values.data();
    const double* const gr = grad.data();
    const double* const hs = hess.data();
    double* const out = outputs.data();
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t leaf = leaf_of[i];
      if (leaf >= n_nodes) {
        internal_failure("leave_one_out_tree_outputs: leaf id of row " + std::to_string(i) +
                         " is not a node of the tree");
      }
      double base = values[leaf];
      if ((whole || marked[i] != 0) && count[leaf] >= 2) {
        const double m = h_sum[leaf] - hs[i] + lambda;
        if (m > 1e-10) {
          base = -(g_sum[leaf] - gr[i]) / m;
          if (shrink > 0.0) {
            const double nm1 = static_cast<double>(count[leaf] - 1);
            base *= nm1 / (shrink + nm1);
          }
          base = chain_mapped(chain_slope, chain_anchor, leaf, base);
        }
      }
      const double terms = has_terms ? training_leaf_excess(tree, binned, i, leaf) : 0.0;
      out[i] += (base + terms) * scale;
    }
  };
  // Without terms a row's value is a little arithmetic on its leaf's numbers and its own
  // gradient. The leaf's numbers are fetched for a block of rows first; then the arithmetic runs
  // over the block as one loop without branches, which the compiler runs on vectors (the division
  // above all). Each row takes the operations of `body`, so the bits are the same.
  const std::vector<LeaveOneOutLeaf>& leaves =
      has_terms ? buf.leaves
                : loo_leaves(buf, tree.values, count, g_sum, h_sum, shrink, chain_slope,
                             chain_anchor);
  const bool chained = !has_terms && any_chain_map(leaves);
  const PlainLooRows plain{leaves.data(), n_nodes, leaf_of,        whole ? nullptr : marked,
                           grad.data(),   hess.data(), lambda, scale, outputs.data(), settled};
  const auto body_settled = [&](std::size_t begin, std::size_t end) {
    if (has_terms) {
      body(begin, end);
      if (settled != nullptr) (*settled)(begin, end);
    } else if (shrink > 0.0) {
      chained ? plain.run<true, true>(begin, end) : plain.run<true, false>(begin, end);
    } else {
      chained ? plain.run<false, true>(begin, end) : plain.run<false, false>(begin, end);
    }
  };
  if (n < 4096) {
    body_settled(0, n);
  } else {
    for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end, std::size_t) {
      body_settled(begin, end);
    });
  }
}

}  // namespace varnolt
