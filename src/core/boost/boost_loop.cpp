// boost_loop.cpp: the round skeleton of the single-output boosting loop and the end of the run.
// Every step of a round runs in a fixed order; steps behind options whose machinery comes later
// are marked where they belong, and leave their option without effect until then.
#include "boost/boost_loop.hpp"

#include <cmath>

#include "boost/after_loop.hpp"
#include "boost/clamped_options.hpp"
#include "boost/dart.hpp"
#include "boost/early_stopping.hpp"
#include "boost/gain_unit.hpp"
#include "boost/margins.hpp"
#include "boost/objectives.hpp"
#include "boost/round_setup.hpp"
#include "boost/tree_step.hpp"
#include "leaf/monotone_order.hpp"
#include "split/split_gain.hpp"

namespace varnolt {
namespace {

// The split rules' strengths take the units of the gradients the round's trees split on, the leaf
// steps' those of the task's own gradients, which the leaves are valued on.
void set_gain_unit(const BoostRun& run, const VarnoltModel& model, BinnedData& binned) {
  if (!gain_unit_read(model, binned)) return;
  const double own = loss_dispersion(run.grad, run.hess);
  binned.gain_unit = run.split.present ? loss_dispersion(run.split.grad, run.split.hess) : own;
  binned.leaf_gain_unit = own;
}

void end_of_run(BoostRun& run, VarnoltModel& model, const BinnedData& binned,
                const BoostInputs& in) {
  // The round windows overwrote these two options; the record gets the values of the call back.
  model.rank_mix_alpha = run.saved_rank_mix_alpha;
  model.binary_focus_gamma = run.saved_binary_focus_gamma;
  // 1. best_round and the cut at the best tree count, the kept trees as the best round left them.
  run.best_kept.restore(model, run.stop.best_tree_count);
  truncate_to_best_trees(model, run.stop.best_tree_count, in.eval != nullptr);
  // Each pass polls the stop request between its own passes; it is polled between them too.
  leaf_split_passes(model, binned, in);           // 2
  refine_and_collapse(model, binned, in);         // 3
  in.stop.throw_if_requested();
  linear_terms_keep_test(model, binned, in);      // 4
  in.stop.throw_if_requested();
  soft_leaf_bandwidth_search(model, binned, in);  // 5
  in.stop.throw_if_requested();
  fit_cat_offset_maps(model, binned, in);         // 6
  // Every tree is held once more: the refinement, the collapse and the passes after them move
  // values and terms. Within the step cap, as the loop held them: what the order moves lands
  // within it, and what the passes left past it moves only inward (a lookup's cells, kept past
  // the cap, would otherwise draw the leaves beside them out past it).
  hold_every_tree(model.trees, binned, run.monotone, model.max_delta_step);
}

}  // namespace

void fit_boosting(VarnoltModel& model, BinnedData& binned, std::span<const double> y,
                  uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                  std::span<const double> x_raw, uint64_t n_raw_columns,
                  std::optional<std::span<const double>> init_score,
                  std::optional<std::span<const double>> eval_init_score,
                  std::optional<std::span<const double>> sample_weight, StopToken stop) {
  // A model read from a file trains with the clamps the constructor would have applied.
  ClampedOptionsScope clamped(model);
  const BoostInputs in{y,          n_rows,          n_features,    n_rounds,
                       eval,       x_raw,           n_raw_columns, init_score,
                       eval_init_score, sample_weight, stop};
  BoostRun run(model.seed);
  setup_run(run, model, binned, in);
  run_rounds(run, model, binned, in);
  // The cut at the best round may drop the trees that took the training rows out of the finite
  // numbers: a fit that can be cut is refused for them here, as it would be without the cut.
  if (eval != nullptr) {
    const double end = validation_loss(model, y, run.margins, static_cast<std::size_t>(n_rows));
    if (!std::isfinite(end)) {
      refuse_non_finite_loss(model, start_training_loss(model, in), end,
                             "the training loss after the last round");
    }
  }
  // The passes after the loop split and refit leaves on the task's own gradients, whatever the
  // rounds' trees split on.
  binned.gain_unit = value_unit(binned);
  end_of_run(run, model, binned, in);
}

void run_rounds(BoostRun& run, VarnoltModel& model, BinnedData& binned, const BoostInputs& in) {
  for (uint64_t round = 0; round < in.n_rounds; ++round) {
    in.stop.throw_if_requested();
    start_round(run, model, binned, in, round);   // steps 1-7
    round_gradients(run, model, binned, in);      // steps 8-9
    drop_round_trees(run, model, in);             // step 10
    round_split_gradients(run, model, in);        // step 11
    set_gain_unit(run, model, binned);
    choose_round_tree_count(run, model, binned);  // step 12
    choose_round_features(run, model, binned);    // steps 13-14
    const std::size_t trees_at_start = model.trees.size();
    run_tree_step(run, model, binned, in);  // steps 15-16
    constrain_score_column(run, model, trees_at_start);
    dart_put_back(run.dart, model, run.margins, run.eval_margins);  // step 17
    // 18. The sibling block correction, the backfit every `refine_every` rounds, then
    // evaluation and early stopping. The backfit comes first so that the round's loss, the best
    // tree count and the cut judge the model as the round leaves it.
    correct_round_block(run, model, binned, in, trees_at_start);
    if (model.refine_every > 0 && (round + 1) % model.refine_every == 0) {
      backfit_trees(run, model, binned, in);  // step 20
    }
    if (evaluate_round(run, model, in, round)) break;
    monitor_round_out_of_bag(run, model, in);          // step 19
    advance_ortho_window(run, model, trees_at_start);  // step 21
  }
}

}  // namespace varnolt
