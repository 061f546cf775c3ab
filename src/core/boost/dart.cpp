// dart.cpp: tree dropout. The weights live in the model's `dart_tree_weights`; the stored
// predictions live in the run.
#include "boost/dart.hpp"

#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

// Trees past the end of dart_tree_weights count with weight 1.0, so a drop never reads outside the
// vector.
double stored_weight(const VarnoltModel& model, std::size_t t) {
  return t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] : 1.0;
}

// Each row's update is one expression on its own row, so the chunking cannot change a bit; small
// inputs stay on the calling thread.
template <class Body>
void for_margin_rows(std::size_t n, Body&& body) {
  // Below 4,096 rows the whole range runs in one call on this thread; above it, 1,024-row chunks
  // go to the pool and the chunk index it passes is ignored.
  if (n < 4096) {
    body(0, n);
    return;
  }
  for_each_chunk(n, 1024, [&](std::size_t begin, std::size_t end, std::size_t) {
    body(begin, end);
  });
}

}  // namespace

void add_scaled_values(std::span<double> margins, std::span<const double> values, double scale) {
  const std::size_t n = margins.size();
  VARNOLT_CHECK(values.size() >= n, "stored tree outputs shorter than the margins");
  for_margin_rows(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) margins[i] += scale * values[i];
  });
}

void add_scaled_trees(std::span<double> margins, const std::vector<std::vector<double>>& stored,
                      std::span<const std::size_t> trees, std::span<const double> scales) {
  const std::size_t n = margins.size();
  VARNOLT_CHECK(scales.size() == trees.size(), "one scale per stored tree");
  // Every tree is checked before the parallel pass, so a missing or short stored vector throws
  // here and no worker reads out of range.
  for (const std::size_t t : trees) {
    VARNOLT_CHECK(t < stored.size() && stored[t].size() >= n,
                  "stored tree outputs shorter than the margins");
  }
  for_margin_rows(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = 0; k < trees.size(); ++k) {
      const double scale = scales[k];
      const double* values = stored[trees[k]].data();
      for (std::size_t i = begin; i < end; ++i) margins[i] += scale * values[i];
    }
  });
}

bool dart_drop(DartState& state, Rng& rng, const VarnoltModel& model, std::span<double> margins) {
  state.dropped.clear();
  state.new_tree_weight = 1.0;
  const double d = model.dart_rate;
  // Written as !(d > 0) so a NaN rate also turns dropout off; the state was reset just above, so
  // no stale drop list or weight survives.
  if (!(d > 0.0)) return false;
  const std::size_t n_trees = state.tree_predictions.size();
  VARNOLT_CHECK(n_trees == model.trees.size(), "stored tree outputs do not match the trees");
  for (std::size_t t = 0; t < n_trees; ++t) {
    // One draw per tree in tree order, so state.dropped comes out ascending and depends only on
    // the generator's state and the tree count.
    if (rng.gen_float() < d) state.dropped.push_back(t);
  }
  if (state.dropped.empty()) return false;
  double dropped_weight_sum = 0.0;
  state.scales.clear();
  for (const std::size_t t : state.dropped) {
    const double w = stored_weight(model, t);
    dropped_weight_sum += w;
    // A negative scale: adding -learning_rate x weight x stored output removes exactly the tree's
    // current share of the margins.
    state.scales.push_back(-(model.learning_rate * w));
  }
  add_scaled_trees(margins, state.tree_predictions, state.dropped, state.scales);
  // With k dropped trees of summed weight W the new trees weigh W / (k + 1); two dropped trees of
  // weight 1 give 2 / 3.
  state.new_tree_weight =
      dropped_weight_sum / (1.0 + static_cast<double>(state.dropped.size()));
  return true;
}

void dart_put_back(DartState& state, VarnoltModel& model, std::span<double> margins,
                   std::span<double> eval_margins) {
  if (state.dropped.empty()) return;
  const double k = static_cast<double>(state.dropped.size());
  // Example with k = 2: f = 2/3 and a tree of weight 1 drops to 2/3; the training margins, which
  // lost learning_rate x 1 in dart_drop, get back learning_rate x 2/3, while the evaluation
  // margins, which still hold learning_rate x 1, move by learning_rate x (2/3 - 1).
  const double f = k / (k + 1.0);
  const bool with_eval = !eval_margins.empty();
  state.scales.clear();
  state.eval_scales.clear();
  for (const std::size_t t : state.dropped) {
    VARNOLT_CHECK(t < model.dart_tree_weights.size() && t < state.tree_predictions.size() &&
                      t < model.trees.size(),
                  "dropped tree without a weight or stored outputs");
    VARNOLT_CHECK(!with_eval || t < state.eval_predictions.size(),
                  "dropped tree without stored evaluation outputs");
    const double old_weight = model.dart_tree_weights[t];
    model.dart_tree_weights[t] *= f;
    state.scales.push_back(model.learning_rate * model.dart_tree_weights[t]);
    // The evaluation rows never lost the tree: they only change its weight.
    state.eval_scales.push_back(model.learning_rate * (model.dart_tree_weights[t] - old_weight));
  }
  add_scaled_trees(margins, state.tree_predictions, state.dropped, state.scales);
  if (with_eval) {
    add_scaled_trees(eval_margins, state.eval_predictions, state.dropped, state.eval_scales);
  }
  // Clearing the list makes a second put-back in the same round do nothing.
  state.dropped.clear();
}

}  // namespace varnolt
