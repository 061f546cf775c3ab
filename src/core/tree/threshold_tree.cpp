// threshold_tree.cpp: building threshold trees from plain trees, and their lockstep walk.
#include "tree/threshold_tree.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include "data/row_coding.hpp"
#include "platform/failure.hpp"
#include "tree/ensemble_predict.hpp"
#include "tree/level_walk.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The AVX-512 intrinsics start some results from a deliberately undefined register, which some
// compilers' uninitialised-use warnings take for a fault of ours once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define VARNOLT_THRESHOLD_AVX512 1
#define VARNOLT_TARGET_AVX512 __attribute__((target("avx512f")))
#endif

namespace varnolt {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxIndex = 0xFFFF;  // the 16-bit node fields

// Edges a threshold can stand for: every code search over them answers as std::lower_bound.
bool ascending_without_nan(const std::vector<double>& edges) {
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (std::isnan(edges[i]) || (i > 0 && !(edges[i - 1] <= edges[i]))) return false;
  }
  return true;
}

// Features the walk must read as codes: see the record's comment in the header.
std::vector<uint8_t> coded_features(std::span<const DecisionTree> trees, const BinnedData& binned,
                                    std::size_t width) {
  std::vector<uint8_t> coded(width, 0);
  std::vector<uint8_t> numeric_use(width, 0);
  for (const DecisionTree& t : trees) {
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
      const uint32_t f = t.split_features[i];
      if (f == kLeafFeature) continue;
      if (f >= width) {
        internal_failure("feature " + std::to_string(f) + " lies past the rows of width " +
                         std::to_string(width));
      }
      (t.is_cat_split[i] ? coded[f] : numeric_use[f]) = 1;
    }
  }
  for (std::size_t f = 0; f < width; ++f) {
    if (numeric_use[f] == 0 || coded[f] != 0) continue;
    const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
    const std::vector<double>& edges = binned.bin_edges[f];
    if (categorical || edges.empty() || !ascending_without_nan(edges)) coded[f] = 1;
  }
  return coded;
}

// `code_index[f]`: feature f's column among the codes, or kNoCode when it is read raw.
constexpr uint32_t kNoCode = 0xFFFFFFFF;

// `raw`: the raw walk's rule, every numeric node against its split edge itself (no code_index).
ThresholdTree threshold_tree(const DecisionTree& t, const BinnedData& binned,
                             std::span<const uint32_t> code_index, bool raw = false) {
  check_tree_shape(t);
  const std::size_t n = t.split_features.size();
  ThresholdTree out;
  out.source = &t;
  out.values = t.values.data();
  out.nodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ThresholdNode& node = out.nodes[i];
    const uint32_t f = t.split_features[i];
    node.flags = t.missing_goes_left[i] ? kThresholdMissingLeft : 0;
    if (f == kLeafFeature) {
      node.threshold = 0.0;
      node.feature = 0;
      node.child[0] = node.child[1] = static_cast<uint16_t>(i);
      node.kind = kPackedLeaf;
      continue;
    }
    const uint32_t left = t.left_children[i];
    const uint32_t right = t.right_children[i];
    if (left <= i || left >= n || right <= i || right >= n) {
      internal_failure("node " + std::to_string(i) + " has children (" + std::to_string(left) +
                       ", " + std::to_string(right) + ") outside (" + std::to_string(i) + ", " +
                       std::to_string(n) + ")");
    }
    const bool reads_code = !raw && code_index[f] != kNoCode;
    node.feature = static_cast<uint16_t>(reads_code ? code_index[f] : f);
    if (reads_code) node.flags |= kThresholdReadsCode;
    node.child[1] = static_cast<uint16_t>(left);
    node.child[0] = static_cast<uint16_t>(right);
    node.kind = t.is_cat_split[i] ? kPackedCategorical : kPackedNumeric;
    const uint16_t bin = t.split_bins[i];
    if (node.kind == kPackedCategorical) {
      // The vector walk reads a one-word mask from the threshold's place; the scalar walk reads
      // the tree's own mask.
      const std::vector<uint64_t>& mask = t.cat_left_masks[i];
      if (mask.size() > 1) out.vector_walk = false;
      node.threshold = std::bit_cast<double>(mask.empty() ? uint64_t{0} : mask[0]);
      if (subset_code_left(t, i, kUnseenCode)) node.flags |= kThresholdUnseenLeft;
    } else if (reads_code) {
      // A code is at most 0xFFFE once the missing code reads as NaN.
      node.threshold = static_cast<double>(bin);
    } else if (raw) {
      // The raw walk sends a value left when it is at most the split edge, and every value left
      // of a bin past the edges (a NaN edge sends every value right, as the comparison does).
      const std::vector<double>& edges = binned.bin_edges[f];
      node.threshold = bin < edges.size() ? edges[bin] : kInf;
    } else {
      const std::vector<double>& edges = binned.bin_edges[f];
      node.threshold = std::size_t{bin} + 1 < edges.size() ? edges[bin] : kInf;
    }
  }
  out.depth = walk_depth(t);
  out.levels = level_tree(out);
  return out;
}

// The step of one row from a subset node: NaN (the missing code) by the missing rule, the unseen
// code by the node's flag, else the code's bit in the node's mask.
inline uint32_t subset_child(const ThresholdTree& t, uint32_t i, double v) {
  const ThresholdNode& n = t.nodes[i];
  if (std::isnan(v)) return n.child[n.flags & kThresholdMissingLeft];
  const uint32_t c = static_cast<uint32_t>(v);
  if (c == kUnseenCode) [[unlikely]]
    return n.child[(n.flags & kThresholdUnseenLeft) != 0];
  return n.child[cat_mask_left(t.source->cat_left_masks[i], c)];
}

// The rows from row r on.
ThresholdRows advanced(const ThresholdRows& rows, std::size_t r) {
  ThresholdRows out = rows;
  out.values += r * rows.width;
  if (rows.codes != nullptr) out.codes += r * rows.n_coded;
  if (rows.columns != nullptr) out.columns += r;
  return out;
}

std::atomic<WalkIsa> walk_isa{WalkIsa::kBest};

// As the coded walk: past this depth, lockstep wastes more steps than mispredictions cost.
constexpr uint32_t kMaxLockstepDepth = 16;

#if defined(VARNOLT_THRESHOLD_AVX512)

// The lockstep walk on eight rows a vector, kGroups vectors at a time, so that the gathers of one
// group overlap the wait of the others. Each lane takes the scalar step's decision: a numeric node
// compares the value with its threshold, a subset node tests the code's bit in its one-word mask,
// and NaN takes the missing rule. A node's second word holds feature (bits 0-15), children
// (16-31 right, 32-47 left), flags (48-55) and kind (56-63), as ThresholdNode lays them out.
template <int kGroups>
VARNOLT_TARGET_AVX512 void vector_groups(const ThresholdTree& t, const ThresholdRows& rows,
                                         double* out) {
  static_assert(sizeof(ThresholdNode) == 16 && offsetof(ThresholdNode, feature) == 8);
  const auto* thresholds = reinterpret_cast<const char*>(t.nodes.data());
  const char* words = thresholds + 8;
  const __m512i low16 = _mm512_set1_epi64(0xFFFF);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i missing_left_bit = _mm512_set1_epi64(int64_t{kThresholdMissingLeft} << 48);
  const __m512i reads_code_bit = _mm512_set1_epi64(int64_t{kThresholdReadsCode} << 48);
  const __m512i subset_kind = _mm512_set1_epi64(kPackedCategorical);
  const __m512i unseen_left_bit = _mm512_set1_epi64(int64_t{kThresholdUnseenLeft} << 48);
  const __m512d unseen_code = _mm512_set1_pd(static_cast<double>(kUnseenCode));
  __m512i node[kGroups];
  __m512i row_start[kGroups];
  __m512i code_start[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    alignas(64) int64_t starts[8];
    alignas(64) int64_t code_starts[8];
    for (int k = 0; k < 8; ++k) {
      starts[k] = static_cast<int64_t>((g * 8 + k) * rows.width);
      code_starts[k] = static_cast<int64_t>((g * 8 + k) * rows.n_coded);
    }
    row_start[g] = _mm512_load_si512(starts);
    code_start[g] = _mm512_load_si512(code_starts);
    node[g] = _mm512_setzero_si512();
  }
  for (uint32_t d = 0; d < t.depth; ++d) {
    for (int g = 0; g < kGroups; ++g) {
      const __m512i at = _mm512_slli_epi64(node[g], 1);  // in 8-byte words
      const __m512i word = _mm512_i64gather_epi64(at, words, 8);
      const __m512d threshold = _mm512_i64gather_pd(at, thresholds, 8);
      const __m512i feature = _mm512_and_si512(word, low16);
      const __mmask8 coded = _mm512_test_epi64_mask(word, reads_code_bit);
      __m512d v = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(~coded),
                                           _mm512_add_epi64(row_start[g], feature), rows.values, 8);
      if (coded != 0) {
        v = _mm512_mask_i64gather_pd(v, coded, _mm512_add_epi64(code_start[g], feature), rows.codes,
                                     8);
      }
      __mmask8 left = _mm512_cmp_pd_mask(v, threshold, _CMP_LE_OQ);
      const __mmask8 subset = _mm512_cmpeq_epi64_mask(_mm512_srli_epi64(word, 56), subset_kind);
      if (subset != 0) {
        // A NaN code converts to some count; the missing rule below overrides its bit.
        const __m512i code = _mm512_cvtepu32_epi64(_mm512_cvttpd_epu32(v));
        const __mmask8 bit =
            _mm512_test_epi64_mask(_mm512_srlv_epi64(_mm512_castpd_si512(threshold), code), one);
        left = (left & ~subset) | (bit & subset);
        // The unseen code lies past every one-word mask: its side is the node's flag.
        const __mmask8 unseen = subset & _mm512_cmp_pd_mask(v, unseen_code, _CMP_EQ_OQ);
        if (unseen != 0) {
          left = (left & ~unseen) | (unseen & _mm512_test_epi64_mask(word, unseen_left_bit));
        }
      }
      const __mmask8 missing = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
      const __mmask8 missing_left = _mm512_test_epi64_mask(word, missing_left_bit);
      left = (left & ~missing) | (missing & missing_left);
      const __m512i right_child = _mm512_and_si512(_mm512_srli_epi64(word, 16), low16);
      const __m512i left_child = _mm512_and_si512(_mm512_srli_epi64(word, 32), low16);
      node[g] = _mm512_mask_blend_epi64(left, right_child, left_child);
    }
  }
  const double* values = t.values;
  for (int g = 0; g < kGroups; ++g) {
    _mm512_storeu_pd(out + g * 8, _mm512_i64gather_pd(node[g], values, 8));
  }
}

// Rows walked by the vector form: whole groups of eight from the first.
std::size_t vector_values(const ThresholdTree& t, const ThresholdRows& rows, std::size_t count,
                          double* out) {
  constexpr int kGroups = 4;
  std::size_t r = 0;
  for (; r + 8 * kGroups <= count; r += 8 * kGroups) {
    vector_groups<kGroups>(t, advanced(rows, r), out + r);
  }
  for (; r + 8 <= count; r += 8) vector_groups<1>(t, advanced(rows, r), out + r);
  return r;
}

bool processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

#endif

}  // namespace

std::optional<ThresholdTrees> threshold_trees(std::span<const DecisionTree> trees,
                                              const BinnedData& binned, std::size_t width) {
  VARNOLT_CHECK(width <= binned.bin_edges.size(),
                "threshold_trees: rows wider than the stored edge lists");
  if (width > kMaxIndex) return std::nullopt;
  for (const DecisionTree& t : trees) {
    if (t.split_features.size() > kMaxIndex) return std::nullopt;
  }
  const std::vector<uint8_t> coded = coded_features(trees, binned, width);
  ThresholdTrees out;
  out.width = width;
  std::vector<uint32_t> code_index(width, kNoCode);
  for (std::size_t f = 0; f < width; ++f) {
    if (coded[f] == 0) continue;
    code_index[f] = static_cast<uint32_t>(out.coded.size());
    const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
    out.coded.push_back(CodedFeature{static_cast<uint32_t>(f), categorical,
                                     categorical ? unseen_level_code(binned, f) : kMissingCode,
                                     &binned.bin_edges[f]});
  }
  out.trees.reserve(trees.size());
  for (const DecisionTree& t : trees) {
    out.trees.push_back(threshold_tree(t, binned, code_index));
    out.any_oblivious = out.any_oblivious || out.trees.back().levels.oblivious;
  }
  return out;
}

std::optional<ThresholdTrees> raw_threshold_trees(std::span<const DecisionTree> trees,
                                                  const BinnedData& binned, std::size_t width,
                                                  bool leaf_ids) {
  VARNOLT_CHECK(width <= binned.bin_edges.size(),
                "raw_threshold_trees: rows wider than the stored edge lists");
  if (width > kMaxIndex) return std::nullopt;
  ThresholdTrees out;
  out.width = width;
  out.trees.resize(trees.size());
  if (leaf_ids) out.leaf_ids.resize(trees.size());
  for (std::size_t k = 0; k < trees.size(); ++k) {
    const DecisionTree& t = trees[k];
    const std::size_t n = t.split_features.size();
    // Numeric nodes on the row's own columns only, and leaves without terms or tables: anything
    // else the raw walker routes or values otherwise.
    const TreeFlags flags = tree_flags(t);
    bool plain = flags.plain_raw && n <= kMaxIndex;
    for (std::size_t i = 0; i < n && plain; ++i) {
      const uint32_t f = t.split_features[i];
      plain = f == kLeafFeature || (f < width && f < binned.virtual_first_id &&
                                    f < binned.bin_edges.size());
    }
    if (!plain) continue;
    ThresholdTree& tree = out.trees[k];
    tree = threshold_tree(t, binned, {}, true);
    if (leaf_ids) {
      std::vector<double>& ids = out.leaf_ids[k];
      ids.resize(n);
      for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<double>(i);
      tree.values = ids.data();
      for (std::size_t p = 0; p < tree.levels.leaf_nodes.size(); ++p) {
        tree.levels.leaves[p] = static_cast<double>(tree.levels.leaf_nodes[p]);
      }
    }
    out.any_oblivious = out.any_oblivious || tree.levels.oblivious;
  }
  return out;
}

void threshold_codes(const ThresholdTrees& t, const double* rows, std::size_t count, double* out) {
  const std::size_t w = t.width;
  const std::size_t n_coded = t.coded.size();
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t j = 0; j < n_coded; ++j) {
      const CodedFeature& c = t.coded[j];
      const uint16_t code =
          code_cell(*c.edges, c.categorical, rows[r * w + c.feature], c.unmatched);
      out[r * n_coded + j] = code == kMissingCode ? std::numeric_limits<double>::quiet_NaN()
                                                  : static_cast<double>(code);
    }
  }
}

void threshold_columns(const double* rows, std::size_t width, std::size_t count, double* columns) {
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t f = 0; f < width; ++f) columns[f * count + k] = rows[k * width + f];
  }
}

void limit_walk_isa(WalkIsa isa) { walk_isa.store(isa, std::memory_order_relaxed); }

void threshold_values(const ThresholdTree& t, const ThresholdRows& rows, std::size_t count,
                      double* out) {
  std::size_t r = 0;
  const WalkIsa isa = walk_isa.load(std::memory_order_relaxed);
  if (t.levels.depth > 0) {
    r = level_values(t.levels, rows, count, out, isa);
  } else {
#if defined(VARNOLT_THRESHOLD_AVX512)
    static const bool avx512 = processor_has_avx512();
    if (avx512 && isa == WalkIsa::kBest && t.vector_walk && t.depth <= kMaxLockstepDepth) {
      r = vector_values(t, rows, count, out);
    }
#endif
  }
  scalar_values(t, advanced(rows, r), count - r, out + r);
}

void scalar_values(const ThresholdTree& t, const ThresholdRows& rows, std::size_t count,
                   double* out) {
  constexpr std::size_t kLanes = 8;
  const double* values = t.values;
  const ThresholdNode* nodes = t.nodes.data();
  const std::size_t width = rows.width;
  const std::size_t n_coded = rows.n_coded;
  const auto step = [&](uint32_t i, const double* row, const double* codes) -> uint32_t {
    const ThresholdNode& n = nodes[i];
    const double v = ((n.flags & kThresholdReadsCode) != 0 ? codes : row)[n.feature];
    if (n.kind == kPackedCategorical) [[unlikely]]
      return subset_child(t, i, v);
    // NaN fails the comparison, so it goes right unless the node sends missing values left.
    const uint32_t left =
        static_cast<uint32_t>(v <= n.threshold) | ((n.flags & kThresholdMissingLeft) & (v != v));
    return n.child[left];
  };
  std::size_t r = 0;
  for (; t.depth <= kMaxLockstepDepth && r + kLanes <= count; r += kLanes) {
    uint32_t idx[kLanes] = {};
    const double* base = rows.values + r * width;
    const double* code_base = advanced(rows, r).codes;
    for (uint32_t d = 0; d < t.depth; ++d) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kLanes; ++k) {
        idx[k] = step(idx[k], base + k * width, code_base + k * n_coded);
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[r + k] = values[idx[k]];
  }
  for (; r < count; ++r) {
    const double* row = rows.values + r * width;
    const double* codes = advanced(rows, r).codes;
    uint32_t i = 0;
    while (nodes[i].kind != kPackedLeaf) i = step(i, row, codes);
    out[r] = values[i];
  }
}

}  // namespace varnolt
