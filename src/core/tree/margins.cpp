// margins.cpp: adding a tree's scaled output to margin vectors, serially or in fixed chunks.
#include "tree/margins.hpp"

#include <algorithm>
#include <string>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "tree/coded_row.hpp"
#include "tree/leaf_value.hpp"
#include "tree/packed_tree.hpp"
#include "tree/routing.hpp"

namespace varnolt {

namespace {

// Chunks of the leaf-id update hold at most this many rows: it is the cheapest of the updates, and
// threads that join it late still find rows left to take.
constexpr std::size_t kMaxLeafIdChunk = 8192;
// All bits set, so `std::min(max_chunk, ...)` in run_rows leaves the computed chunk size as it is.
constexpr std::size_t kNoMaxChunk = ~std::size_t{0};

// Runs body(begin, end) over [0, n): serially below `serial_below`, else in consecutive chunks
// (at most max_chunk rows each).
template <class Body>
void run_rows(std::size_t n, std::size_t serial_below, std::size_t min_chunk,
              std::size_t max_chunk, Body&& body) {
  // An empty range never calls `body`.
  if (n == 0) return;
  // Small ranges run as one call in the calling thread, so no pool work is started for them.
  if (n < serial_below) {
    body(std::size_t{0}, n);
    return;
  }
  // Example: n = 100,000 on 8 threads with min_chunk 1,024 gives 12,500 rows a chunk; the leaf-id
  // update's max_chunk of 8,192 cuts that to 8,192.
  const std::size_t chunk =
      std::min(max_chunk, margin_chunk_size(n, current_num_threads(), min_chunk));
  // The third argument of for_each_chunk is dropped, so `body` sees only its row range.
  for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end, std::size_t) { body(begin, end); });
}

// Only a tree with no ramp slopes and no lookups can take a row's value straight from
// `tree.values` at its leaf.
inline bool fast_path(const DecisionTree& tree) {
  return tree.ramp_slopes.empty() && !tree_has_lookups(tree);
}

// `stride` is the row count of the column-major matrix, so the `n` outputs must fit within it.
void check_coded(std::span<const uint16_t> codes, std::size_t stride, std::size_t n,
                 const char* who) {
  // With n == 0 any stride passes, including 0.
  VARNOLT_CHECK(n == 0 || (stride >= n && stride > 0),
                std::string(who) + ": " + std::to_string(n) + " outputs for a coded matrix of " +
                    std::to_string(stride) + " rows");
  // Example: 3,000 codes with stride 1,000 is three features; 3,100 codes fails.
  VARNOLT_CHECK(stride == 0 || codes.size() % stride == 0,
                std::string(who) + ": coded matrix length is not a multiple of its row count");
}

// Plain trees on training codes: blocks of rows walk the packed tree in lockstep. The values are
// those of the general walk, and each row's update is the same expression. `fill(b, len, v)`
// writes the values of rows b .. b + len into v.
template <class Fill>
void add_packed_blocks(std::span<double> outputs, double scale, Fill&& fill) {
  // Each fill writes at most 64 values into the stack buffer `v`; a chunk's last block may be
  // shorter, and `len` covers that.
  constexpr std::size_t kBlock = 64;
  run_rows(outputs.size(), 4096, 1024, kNoMaxChunk, [&](std::size_t begin, std::size_t end) {
    double v[kBlock];
    for (std::size_t b = begin; b < end; b += kBlock) {
      const std::size_t len = std::min(kBlock, end - b);
      fill(b, len, v);
      // The same multiply-add as the row-by-row paths, so each path gives a row the same result.
      for (std::size_t k = 0; k < len; ++k) outputs[b + k] = v[k] * scale + outputs[b + k];
    }
  });
}

// Over the column-major 16-bit matrix.
void add_packed(const PackedTree& packed, const uint16_t* codes, std::size_t stride,
                std::span<double> outputs, double scale) {
  add_packed_blocks(outputs, scale, [&](std::size_t b, std::size_t len, double* v) {
    // Row b's code of the first feature lies at `codes + b` in the column-major layout.
    packed_values(packed, codes + b, 1, stride, len, v);
  });
}

// Over narrowed per-feature columns.
void add_packed_columns(const PackedTree& packed, const CodeColumn* columns,
                        std::span<double> outputs, double scale) {
  add_packed_blocks(outputs, scale, [&](std::size_t b, std::size_t len, double* v) {
    packed_values(packed, columns, b, len, v);
  });
}

}  // namespace

void add_tree_to_predictions(const DecisionTree& tree, const BinnedData& binned,
                             std::span<double> outputs, double scale) {
  check_tree_shape(tree);
  const std::size_t n = outputs.size();
  // Only the first `n` training rows are read, so `n` may be smaller than `n_rows` but never
  // larger.
  VARNOLT_CHECK(n <= binned.n_rows, "add_tree_to_predictions: " + std::to_string(n) +
                                        " outputs for " + std::to_string(binned.n_rows) + " rows");
  // Narrowed per-feature columns are tried first, then the 16-bit matrix, then the per-row coded
  // walk; trees with ramps or lookups fall through to leaf_value.
  if (fast_path(tree) && packable_tree(tree) && codes_narrowed(binned)) {
    const std::vector<CodeColumn> columns = code_columns(binned);
    add_packed_columns(pack_plain_tree(tree, binned.n_features), columns.data(), outputs, scale);
  } else if (fast_path(tree) && packable_tree(tree)) {
    // The packed walk reads `bin_indices` through a raw pointer, so its length is checked first.
    VARNOLT_CHECK(binned.bin_indices.size() >= binned.n_rows * binned.n_features,
                  "add_tree_to_predictions: bin_indices shorter than n_rows * n_features");
    // The stride is `n_rows` because each feature's column holds every training row, even when
    // fewer outputs are updated.
    add_packed(pack_plain_tree(tree, binned.n_features), binned.bin_indices.data(), binned.n_rows,
               outputs, scale);
  } else if (fast_path(tree)) {
    run_rows(n, 4096, 1024, kNoMaxChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        outputs[r] = tree.values[leaf_index_coded(tree, training_row(binned, r))] * scale + outputs[r];
      }
    });
  } else {
    run_rows(n, 4096, 1024, kNoMaxChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        // leaf_value covers ramp slopes and lookups, which the other paths exclude.
        outputs[r] = leaf_value(tree, binned, r) * scale + outputs[r];
      }
    });
  }
}

void add_tree_to_predictions_bin_rows(const DecisionTree& tree, std::span<const uint16_t> codes,
                                      std::size_t stride, std::span<double> outputs, double scale,
                                      std::span<const uint16_t> lookup_codes) {
  check_tree_shape(tree);
  const std::size_t n = outputs.size();
  check_coded(codes, stride, n, "add_tree_to_predictions_bin_rows");
  const bool with_lookup = !lookup_codes.empty();
  // The `n > 0` test keeps `codes.size() / stride` from dividing by a zero stride, which
  // check_coded allows only when n is 0; the quotient is the feature count.
  if (n > 0 && fast_path(tree) && !has_extra_terms(tree) && packable_tree(tree)) {
    add_packed(pack_plain_tree(tree, codes.size() / stride), codes.data(), stride, outputs, scale);
    return;
  }
  run_rows(n, 4096, 1024, kNoMaxChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const CodedRow row = column_major_row(codes, stride, i);
      // Without lookup codes, `lookup` is a placeholder copy of `row`, and null is passed in its
      // place.
      const CodedRow lookup = with_lookup ? column_major_row(lookup_codes, stride, i) : row;
      outputs[i] = tree_value_bin_rows(tree, row, with_lookup ? &lookup : nullptr) * scale + outputs[i];
    }
  });
}

void add_tree_from_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const int32_t> leaf_ids, std::span<double> outputs,
                            double scale, const SettledRows* settled) {
  check_tree_shape(tree);
  const std::size_t n = outputs.size();
  // When the ids cannot be used, every row is routed and `settled` runs afterwards in a second
  // pass over the same chunking, once all outputs are written.
  if (!fast_path(tree) || leaf_ids.size() != n) {
    add_tree_to_predictions(tree, binned, outputs, scale);
    if (settled != nullptr) {
      run_rows(n, 8192, 2048, kMaxLeafIdChunk,
               [&](std::size_t begin, std::size_t end) { (*settled)(begin, end); });
    }
    return;
  }
  VARNOLT_CHECK(n <= binned.n_rows, "add_tree_from_leaf_ids: more outputs than rows");
  // Every recorded id must name a node below this count.
  const std::size_t n_nodes = tree.split_features.size();
  run_rows(n, 8192, 2048, kMaxLeafIdChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const int32_t id = leaf_ids[r];
      uint32_t leaf;
      // -1 marks a row whose leaf was not recorded, and that row is routed through the coded walk.
      // Any other negative id, or one past the nodes, is an internal failure.
      if (id == -1) {
        leaf = leaf_index_coded(tree, training_row(binned, r));
      } else {
        if (id < 0 || static_cast<std::size_t>(id) >= n_nodes) {
          internal_failure("recorded leaf id " + std::to_string(id) + " of row " +
                           std::to_string(r) + " is not a node of the tree");
        }
        leaf = static_cast<uint32_t>(id);
      }
      outputs[r] = tree.values[leaf] * scale + outputs[r];
    }
    // Runs in the task that just wrote this chunk, after all its rows, so a row's output is final
    // before `settled` sees it.
    if (settled != nullptr) (*settled)(begin, end);
  });
}

void add_margin_tree_bin_rows(const DecisionTree& tree, std::span<const uint16_t> codes,
                              std::size_t stride, std::span<double> outputs, double scale,
                              std::span<const uint16_t> lookup_codes) {
  check_tree_shape(tree);
  const std::size_t n = outputs.size();
  check_coded(codes, stride, n, "add_margin_tree_bin_rows");
  const bool with_lookup = !lookup_codes.empty();
  run_rows(n, 4096, 1024, kNoMaxChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const CodedRow row = column_major_row(codes, stride, i);
      const CodedRow lookup = with_lookup ? column_major_row(lookup_codes, stride, i) : row;
      // Margin nodes route by the output as it was before this tree, so the old value is read once
      // and used both for routing and as the base of the update.
      const double before = outputs[i];
      outputs[i] = tree_value_bin_rows_with_margin(tree, row, with_lookup ? &lookup : nullptr,
                                                   before) * scale + before;
    }
  });
}

}  // namespace varnolt
