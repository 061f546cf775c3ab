// fold_ordered.cpp: fold dealing, the copies' gradients and their out-of-fold leaf values.
#include "boost/fold_ordered.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "boost/objectives.hpp"
#include "boost/round_setup.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "platform/rng.hpp"
#include "tree/leaf_ids.hpp"
#include "tree/leaf_value.hpp"
#include "tree/leave_one_out.hpp"
#include "tree/routing.hpp"

namespace varnolt {
namespace {

// Keys the fold stream apart from the run's stream, so dealing folds draws nothing from it.
constexpr uint64_t kFoldSeedOffset = 77178;

}  // namespace

bool fold_ordered_active(const VarnoltModel& model, uint64_t n_rows, bool out_of_bag_state,
                         bool leave_one_out_update) {
  const uint64_t f0 = model.fold_ordered;
  if (f0 < 2 || model.task == "multiclass" || out_of_bag_state || leave_one_out_update) {
    return false;
  }
  if (!(model.ncl_lambda <= 0.0) || !(model.dart_rate <= 0.0)) return false;
  return f0 <= n_rows / 4;  // n_rows >= 4 x F0 without overflow
}

FoldState setup_folds(const VarnoltModel& model, std::span<const double> start_margins) {
  const std::size_t n = start_margins.size();
  FoldState folds;
  folds.fold_count = std::max<uint64_t>(2, std::min<uint64_t>(n / 2, model.fold_ordered));
  VARNOLT_CHECK(folds.fold_count <= 256, "fold count beyond one byte");
  std::vector<uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0U);
  Rng rng(model.seed + kFoldSeedOffset);
  if (n >= 2) shuffle(rng, std::span<uint32_t>(perm));
  folds.fold_of_row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    folds.fold_of_row[perm[i]] = static_cast<uint8_t>(i % folds.fold_count);
  }
  folds.copies.reserve(n * folds.fold_count);
  for (uint64_t f = 0; f < folds.fold_count; ++f) {
    folds.copies.insert(folds.copies.end(), start_margins.begin(), start_margins.end());
  }
  folds.own_margins.assign(start_margins.begin(), start_margins.end());
  return folds;
}

void pack_fold_copies(FoldState& folds) {
  folds.shared_hessian = pack_fold_rows(folds.copy_grad, folds.copy_hess, folds.fold_of_row,
                                        folds.fold_count, folds.split_pack, folds.own_channel);
  folds.hessians_agreed = folds.shared_hessian;
}

namespace {

// Rows packed at a time where gradients are taken row by row: the copies' gradients of a stretch
// stay in the nearest caches until they are packed.
constexpr std::size_t kPackRows = 2048;

// The copies' gradients and hessians a stretch of rows at a time, packed as they are made, in the
// layout with one hessian channel when `shared`. Returns whether every row's hessian is the same
// under every copy: where it is not and `shared` was asked, the pack is unfinished.
bool pack_copies_by_stretch(const RowGradients& task, std::span<const double> y,
                            std::optional<std::span<const double>> sample_weight,
                            FoldState& folds, bool shared) {
  const std::size_t n = folds.fold_of_row.size();
  const std::size_t nf = static_cast<std::size_t>(folds.fold_count);
  const std::size_t P = fold_channels(folds.fold_count, shared).pack();
  folds.split_pack.resize(n * P);
  folds.own_channel.resize(n);
  std::atomic<bool> differ{false};
  for_each_chunk(n, kPackRows, [&](std::size_t lo, std::size_t hi, std::size_t) {
    const std::size_t len = hi - lo;
    thread_local std::vector<double> grad_of_thread, hess_of_thread;
    std::vector<double>& grad = grad_of_thread;
    std::vector<double>& hess = hess_of_thread;
    grad.resize(nf * kPackRows);
    hess.resize(nf * kPackRows);
    const double* g[16];
    const double* h[16];
    for (std::size_t f = 0; f < nf; ++f) {
      const std::span<double> gf(grad.data() + f * kPackRows, len);
      const std::span<double> hf(hess.data() + f * kPackRows, len);
      task.write(y.subspan(lo, len), std::span<const double>(folds.copies).subspan(f * n + lo, len),
                 gf, hf, 0, len);
      if (sample_weight) apply_sample_weights(gf, hf, sample_weight->subspan(lo, len));
      g[f] = gf.data();
      h[f] = hf.data();
    }
    bool same = true;
    for (std::size_t f = 1; f < nf && same; ++f) {
      same = std::memcmp(h[0], h[f], len * sizeof(double)) == 0;
    }
    if (!same) differ.store(true, std::memory_order_relaxed);
    if (shared && !same) return;
    pack_fold_chunk({g, nf}, {h, nf}, folds.fold_of_row.data() + lo, len, shared,
                    folds.split_pack.data() + lo * P, folds.own_channel.data() + lo);
  });
  return !differ.load(std::memory_order_relaxed);
}

}  // namespace

void fold_copy_gradients(const VarnoltModel& model, std::span<const double> y,
                         std::span<const double> margins,
                         std::optional<std::span<const double>> sample_weight, FoldState& folds) {
  const std::size_t n = folds.fold_of_row.size();
  const std::size_t n_folds = static_cast<std::size_t>(folds.fold_count);
  VARNOLT_CHECK(y.size() >= n && folds.copies.size() == n * n_folds && margins.size() == n &&
                    n_folds >= 2 && n_folds <= 16 &&
                    (!sample_weight || sample_weight->size() >= n),
                "fold copy gradients: copies do not match the training rows");
  folds.model_grad.resize(n);
  folds.model_hess.resize(n);
  compute_gradients(model, y.first(n), margins, folds.model_grad, folds.model_hess);
  if (sample_weight) apply_sample_weights(folds.model_grad, folds.model_hess, *sample_weight);
  if (const std::optional<RowGradients> task = RowGradients::of(model)) {
    // The layout the last round's hessians called for first: they rarely start or stop agreeing.
    // Either layout gives the same sums where they agree.
    folds.copy_grad.clear();
    folds.copy_hess.clear();
    bool shared = folds.hessians_agreed;
    const bool same = pack_copies_by_stretch(*task, y, sample_weight, folds, shared);
    if (shared && !same) {
      shared = false;
      pack_copies_by_stretch(*task, y, sample_weight, folds, shared);
    }
    folds.shared_hessian = shared;
    folds.hessians_agreed = same;
    return;
  }
  folds.copy_grad.resize(n * n_folds);
  folds.copy_hess.resize(n * n_folds);
  for (std::size_t f = 0; f < n_folds; ++f) {
    const std::span<double> g = std::span<double>(folds.copy_grad).subspan(f * n, n);
    const std::span<double> h = std::span<double>(folds.copy_hess).subspan(f * n, n);
    compute_gradients(model, y.first(n), std::span<const double>(folds.copies).subspan(f * n, n),
                      g, h);
    if (sample_weight) apply_sample_weights(g, h, *sample_weight);
  }
  pack_fold_copies(folds);
}

FoldSplitInputs fold_split_view(const FoldState& folds, bool on_criterion) {
  FoldSplitInputs in;
  in.own_value_bounds = on_criterion;
  in.fold_count = folds.fold_count;
  in.shared_hessian = folds.shared_hessian;
  in.row_pack = folds.split_pack;
  in.own_channel = folds.own_channel;
  return in;
}

void apply_fold_leaf_correction(const DecisionTree& tree, const BinnedData& binned,
                                FoldState& folds, double lambda, double scale,
                                std::span<const int32_t> row_leaf,
                                std::span<const double> chain_slope,
                                std::span<const double> chain_anchor,
                                std::span<const uint32_t> estimation_rows) {
  const std::size_t n = folds.own_margins.size();
  const std::size_t n_folds = static_cast<std::size_t>(folds.fold_count);
  const std::size_t n_nodes = tree.values.size();
  const FoldChannels lay = fold_channels(folds.fold_count, folds.shared_hessian);
  VARNOLT_CHECK(binned.n_rows == n && folds.fold_of_row.size() == n &&
                    folds.copies.size() == n * n_folds &&
                    folds.split_pack.size() == n * lay.pack(),
                "fold correction: vectors do not match the training rows");
  VARNOLT_CHECK(chain_slope.empty() ||
                    (chain_slope.size() == n_nodes && chain_anchor.size() == n_nodes),
                "fold correction: chain maps do not match the nodes");
  // The node of every row: the grower's record where it knows the row, else routed.
  std::vector<uint32_t> node(n);
  if (row_leaf.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      node[i] =
          row_leaf[i] == -1 ? leaf_index(tree, binned, i) : static_cast<uint32_t>(row_leaf[i]);
    }
  } else {
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0U);
    training_leaf_ids(tree, binned, rows, node);
  }
  uint32_t top = 0;
  for (const uint32_t j : node) top = std::max(top, j);
  VARNOLT_CHECK(n == 0 || top < n_nodes, "fold correction: node index beyond the tree");
  // What prediction adds beyond the node value, on top of each copy's own value (the same on
  // every copy).
  std::vector<double> excess;
  if (tree_has_leaf_excess(tree)) {
    excess.resize(n);
    for (std::size_t i = 0; i < n; ++i) excess[i] = training_leaf_excess(tree, binned, i, node[i]);
  }
  // How often each row enters the sums: once for every row, or as often as it is listed among
  // the estimation rows (a row drawn twice counts twice, as in the stored estimate).
  const bool honest = !estimation_rows.empty();
  std::vector<uint32_t> times;
  if (honest) {
    times.assign(n, 0);
    for (const uint32_t r : estimation_rows) {
      VARNOLT_CHECK(r < n, "fold correction: estimation row beyond the training rows");
      ++times[r];
    }
  }
  // Per node and copy f: sums over the rows and over fold f's rows, each in row order (one pass
  // for every copy); the out-of-fold sum is their difference.
  const std::size_t cells = n_nodes * n_folds;
  std::vector<double> g(cells, 0.0), h(cells, 0.0), g_in(cells, 0.0), h_in(cells, 0.0);
  std::vector<double> count(honest ? cells : 0, 0.0), count_in(honest ? cells : 0, 0.0);
  // The round's gradients come from the rows' packs: copy f's gradient at ga(f), its hessian at
  // ha(f) (one for every copy where they agree), the row's own pair at the pack's end.
  const std::size_t P = lay.pack(), R = lay.row_part();
  const double* pack = folds.split_pack.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = std::size_t{node[i]} * n_folds;
    const std::size_t own = folds.fold_of_row[i];
    const double* p = pack + i * P;
    if (honest) {
      if (times[i] == 0) continue;
      const double t = static_cast<double>(times[i]);
      for (std::size_t f = 0; f < n_folds; ++f) {
        g[at + f] += t * p[lay.ga(f)];
        h[at + f] += t * p[lay.ha(f)];
        count[at + f] += t;
      }
      g_in[at + own] += t * p[R];
      h_in[at + own] += t * p[R + 1];
      count_in[at + own] += t;
      continue;
    }
    for (std::size_t f = 0; f < n_folds; ++f) g[at + f] += p[lay.ga(f)];
    if (folds.shared_hessian) {
      h[at] += p[lay.ha(0)];
    } else {
      for (std::size_t f = 0; f < n_folds; ++f) h[at + f] += p[lay.ha(f)];
    }
    g_in[at + own] += p[R];
    h_in[at + own] += p[R + 1];
  }
  // Hessians the same under every copy sum to the same bits for each: copy 0's sums serve all.
  if (folds.shared_hessian && !honest) {
    for (std::size_t l = 0; l < n_nodes; ++l) {
      for (std::size_t f = 1; f < n_folds; ++f) h[l * n_folds + f] = h[l * n_folds];
    }
  }
  // Per node and copy: the copy's value and whether it has an estimate of its own.
  std::vector<double> value(cells);
  std::vector<uint8_t> has_own(cells);
  for (std::size_t l = 0; l < n_nodes; ++l) {
    for (std::size_t f = 0; f < n_folds; ++f) {
      const std::size_t k = l * n_folds + f;
      const double d = h[k] - h_in[k];
      // The honest estimate weighs the L2 term up in leaves of fewer than 10 rows.
      const double dl =
          honest ? d + std::max(10.0 / (count[k] - count_in[k]), 1.0) * lambda : d + lambda;
      // Rows outside the fold that carry no weight give the leaf no estimate of its own: the
      // Newton value of empty sums, 0. It still passes through the chain, since the stored value
      // holds parts no row of the leaf decides (the parent's value under the shrink toward the
      // parent, a clamp's pin); left where it was, the copy misses them, and the loop refits them
      // round after round while the stored model adds them each time.
      has_own[k] = d > 1e-10 && dl > 1e-10;
      const double own = has_own[k] ? -((g[k] - g_in[k]) / dl) : 0.0;
      value[k] = chain_mapped(chain_slope, chain_anchor, l, own);
    }
  }
  double* copies = folds.copies.data();
  if (excess.empty()) {
    // Each node's step, once: the product a row would take.
    for (double& v : value) v *= scale;
    for (std::size_t i = 0; i < n; ++i) {
      const double* step = value.data() + std::size_t{node[i]} * n_folds;
      for (std::size_t f = 0; f < n_folds; ++f) copies[f * n + i] += step[f];
      folds.own_margins[i] = copies[folds.fold_of_row[i] * n + i];
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = std::size_t{node[i]} * n_folds;
    for (std::size_t f = 0; f < n_folds; ++f) {
      double x = value[at + f];
      // A table cell or extra terms come from the leaf's own rows, like the copy's estimate.
      if (has_own[at + f]) x += excess[i];
      copies[f * n + i] += x * scale;
    }
    folds.own_margins[i] = copies[folds.fold_of_row[i] * n + i];
  }
}

void follow_leaf_correction(FoldState& folds, std::span<const double> margins) {
  const std::size_t n = folds.own_margins.size();
  VARNOLT_CHECK(margins.size() >= n && folds.before_correction.size() >= n &&
                    folds.copies.size() >= folds.fold_count * n,
                "follow_leaf_correction: margins shorter than the copies");
  for_each_chunk(n, kPackRows, [&](std::size_t b, std::size_t e, std::size_t) {
    for (std::size_t i = b; i < e; ++i) {
      const double moved = margins[i] - folds.before_correction[i];
      for (uint64_t f = 0; f < folds.fold_count; ++f) folds.copies[f * n + i] += moved;
      folds.own_margins[i] += moved;
    }
  });
}

}  // namespace varnolt
