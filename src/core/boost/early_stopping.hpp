// early_stopping.hpp: the evaluation bookkeeping at the end of a round (best loss, best tree
// count, the stop decision), its progress lines, and the cut of the ensemble to the best count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tree/decision_tree.hpp"

namespace varnolt {

struct VarnoltModel;

struct EarlyStopState {
  double best_loss = 1.7976931348623157e308;  // the largest finite double: any finite loss wins
  uint64_t best_tree_count = 0;               // trees, not rounds
  uint64_t rounds_since_best = 0;
};

// ValueError "the training diverged: <what>; learning_rate, ortho_alpha, refine_alpha,
// max_delta_step, lambda_reg ... and the scale of the labels can cause it (the model is kept as it
// was before the call)", naming `split_criterion` too when it is not Newton's.
[[noreturn]] void refuse_diverged(const VarnoltModel& model, const std::string& what);

// Refuses the fit (refuse_diverged) when a loss that was finite at the start margins (`start`) is
// not finite (`loss`): early stopping would otherwise keep the trees of its best round without a
// word, where the same fit without it is refused for the model it ends with. A loss that never was
// finite (no rows, labels the caller left unchecked) says nothing of the training. `which` names
// the loss ("the validation loss of round 5").
void refuse_non_finite_loss(const VarnoltModel& model, double start, double loss,
                            const std::string& which);
// The same for the validation loss of round `round` (from 1): its name is made only for a
// refusal, not every round.
void refuse_non_finite_validation_loss(const VarnoltModel& model, double start, double loss,
                                       uint64_t round);

// Records one round's loss with `n_trees` trees in the model (this round's included). Returns true
// when the run stops here. Only a strictly lower loss improves, so a NaN loss never does.
bool record_round_loss(EarlyStopState& state, double loss, uint64_t n_trees,
                       uint64_t early_stopping_rounds);

// Whether round r (from 0) prints its progress line under `verbose` = v > 0.
bool progress_line_due(uint64_t round, uint64_t verbose, bool stops);

// "[{round}]\tvalid-loss={loss}\tbest={best}\tbest_trees={count}\n", six digits after the point.
std::string progress_line(uint64_t round_1based, double loss, const EarlyStopState& state);
// "early stopping at round {round}, best_trees={count}\n".
std::string early_stop_line(uint64_t round_1based, uint64_t best_tree_count);

// Fixed-point with six digits after the point; NaN and infinities print as NaN, inf and -inf.
std::string format_fixed6(double value);

// Writes a whole line to standard error in one call, so lines of concurrent fits do not interleave
// within a line.
void write_log_line(const std::string& line);

// What the rounds after a new best change in the trees the cut keeps, as it was at the best: the
// weights tree dropout shrinks at its put-backs, and the trees a backfit refits. A refit moves more
// than the leaf values: hessian sums and counts (which prediction reads for unseen categories),
// and its count shrink scales extra terms and lookup tables, so a tree is kept whole, once, before
// its first refit after the best. Restored before the cut, the kept trees are the model the best
// loss was taken on. Records nothing unless a cut can follow (an evaluation set,
// `early_stopping_rounds` > 0, `keep_all_trees` off) and dropout or the backfit runs, so the
// default fit never pays for it.
class BestModelKeeper {
 public:
  BestModelKeeper() = default;
  BestModelKeeper(const VarnoltModel& model, bool has_eval, bool dropout, bool backfit);

  // A round set a new best with `best_tree_count` trees: the model as it stands is the one to keep.
  void new_best(const VarnoltModel& model, uint64_t best_tree_count);
  // Tree t is about to be refitted: keeps it when the cut keeps it and nothing has changed it
  // since the best.
  void before_refit(const DecisionTree& tree, std::size_t t);
  // Gives the first `best_tree_count` trees back their weights and their state at the best, when
  // a new best was recorded and the model still holds that many trees.
  void restore(VarnoltModel& model, uint64_t best_tree_count);

 private:
  bool weights_active_ = false;
  bool trees_active_ = false;
  bool has_best_ = false;
  std::vector<double> weights_;  // dart_tree_weights of the kept trees at the best
  // Per kept tree: the tree at the best, once a refit after the best changed it.
  std::vector<std::optional<DecisionTree>> trees_;
};

// End of the run: `best_round` = best_tree_count, then, when an evaluation set was present,
// `early_stopping_rounds` > 0, `keep_all_trees` is off and 0 < best_tree_count < number of trees,
// `trees`, `tree_in_sample` and `dart_tree_weights` are cut to the first best_tree_count entries.
// A run in which no round ever improved (best_tree_count 0) keeps every tree: cutting to zero
// would silently throw the whole model away.
void truncate_to_best_trees(VarnoltModel& model, uint64_t best_tree_count, bool has_eval);

}  // namespace varnolt
