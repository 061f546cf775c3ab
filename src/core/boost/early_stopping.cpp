// early_stopping.cpp: best-loss bookkeeping, progress lines and truncation at the best tree count.
#include "boost/early_stopping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "options/model.hpp"
#include "platform/failure.hpp"

namespace varnolt {

void refuse_diverged(const VarnoltModel& model, const std::string& what) {
  // A split criterion other than Newton's grows trees on values of its own: it is named too.
  const std::string criterion =
      model.split_criterion != "newton" ? ", split_criterion '" + model.split_criterion + "'" : "";
  throw ValueError("the training diverged: " + what +
                   "; learning_rate, ortho_alpha, refine_alpha, max_delta_step, lambda_reg" +
                   criterion +
                   " and the scale of the labels can cause it (the model is kept as it was "
                   "before the call)");
}

void refuse_non_finite_loss(const VarnoltModel& model, double start, double loss,
                            const std::string& which) {
  // Throws only when a finite start loss has become non-finite; a non-finite start or a finite
  // loss returns without effect.
  if (!std::isfinite(start) || std::isfinite(loss)) return;
  refuse_diverged(model, which + " is " + format_fixed6(loss));
}

void refuse_non_finite_validation_loss(const VarnoltModel& model, double start, double loss,
                                       uint64_t round) {
  // The test is repeated here so the round's name string is built only when the call is about to
  // throw.
  if (!std::isfinite(start) || std::isfinite(loss)) return;
  refuse_non_finite_loss(model, start, loss,
                         "the validation loss of round " + std::to_string(round));
}

bool record_round_loss(EarlyStopState& state, double loss, uint64_t n_trees,
                       uint64_t early_stopping_rounds) {
  // Strict comparison: an equal loss or NaN counts as a round without improvement. With
  // early_stopping_rounds = 3, a best at round 2 followed by three rounds that do not beat it
  // returns true on the third; 0 never stops.
  if (loss < state.best_loss) {
    state.best_loss = loss;
    state.best_tree_count = n_trees;
    state.rounds_since_best = 0;
    return false;
  }
  state.rounds_since_best += 1;
  return early_stopping_rounds > 0 && state.rounds_since_best >= early_stopping_rounds;
}

bool progress_line_due(uint64_t round, uint64_t verbose, bool stops) {
  if (verbose == 0) return false;
  // With verbose = 10, rounds 0, 9, 19, ... print (1-based 1, 10, 20, ...), and the stopping round
  // prints whatever its number.
  return round == 0 || (round + 1) % verbose == 0 || stops;
}

std::string format_fixed6(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double needs 309 digits before the point.
  char buffer[400];
  // A negative return from snprintf yields an empty string instead of a bad length.
  const int n = std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string progress_line(uint64_t round_1based, double loss, const EarlyStopState& state) {
  std::string line;
  line.append("[").append(std::to_string(round_1based)).append("]\tvalid-loss=");
  line.append(format_fixed6(loss)).append("\tbest=").append(format_fixed6(state.best_loss));
  line.append("\tbest_trees=").append(std::to_string(state.best_tree_count)).append("\n");
  return line;
}

std::string early_stop_line(uint64_t round_1based, uint64_t best_tree_count) {
  std::string line;
  line.append("early stopping at round ").append(std::to_string(round_1based));
  line.append(", best_trees=").append(std::to_string(best_tree_count)).append("\n");
  return line;
}

void write_log_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

BestModelKeeper::BestModelKeeper(const VarnoltModel& model, bool has_eval, bool dropout,
                                 bool backfit) {
  // These are the conditions under which truncate_to_best_trees can cut; without them nothing is
  // ever recorded.
  const bool cut_possible = has_eval && model.early_stopping_rounds > 0 && !model.keep_all_trees;
  weights_active_ = cut_possible && dropout;
  trees_active_ = cut_possible && backfit;
}

void BestModelKeeper::new_best(const VarnoltModel& model, uint64_t best_tree_count) {
  if (!weights_active_ && !trees_active_) return;
  has_best_ = true;
  // Clamped to the trees present, so a best count beyond the model's size never reads past the
  // weights.
  const std::size_t keep = static_cast<std::size_t>(
      std::min<uint64_t>(best_tree_count, model.trees.size()));
  if (weights_active_) {
    const std::size_t n = std::min(keep, model.dart_tree_weights.size());
    weights_.assign(model.dart_tree_weights.begin(),
                    model.dart_tree_weights.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (trees_active_) {
    // The trees as they stand are the best's: nothing kept earlier is needed any more.
    for (std::optional<DecisionTree>& kept : trees_) kept.reset();
    // Resizing to the kept count confines before_refit to trees the cut keeps, with every slot
    // empty.
    trees_.resize(keep);
  }
}

void BestModelKeeper::before_refit(const DecisionTree& tree, std::size_t t) {
  // Only the first refit after a best stores the tree: a filled slot already holds the tree as it
  // was at the best.
  if (!trees_active_ || !has_best_ || t >= trees_.size() || trees_[t]) return;
  trees_[t] = tree;
}

void BestModelKeeper::restore(VarnoltModel& model, uint64_t best_tree_count) {
  // Nothing happens without a recorded best, with a zero count, or when the model holds fewer
  // trees than the best; trees_ stays empty unless tree keeping was active, so the loop below then
  // restores nothing.
  if (!has_best_ || best_tree_count == 0 || best_tree_count > model.trees.size()) return;
  if (weights_active_) {
    for (std::size_t t = 0; t < weights_.size() && t < model.dart_tree_weights.size(); ++t) {
      model.dart_tree_weights[t] = weights_[t];
    }
  }
  for (std::size_t t = 0; t < trees_.size() && t < model.trees.size(); ++t) {
    if (!trees_[t]) continue;
    // Moved out and reset, so a later restore cannot put the same tree back twice.
    model.trees[t] = std::move(*trees_[t]);
    trees_[t].reset();
  }
}

void truncate_to_best_trees(VarnoltModel& model, uint64_t best_tree_count, bool has_eval) {
  model.best_round = best_tree_count;
  if (!has_eval || model.early_stopping_rounds == 0 || model.keep_all_trees) return;
  // A count of 0 or at least the number of trees leaves the vectors as they are; best_round was
  // still set above.
  if (best_tree_count == 0 || best_tree_count >= model.trees.size()) return;
  const std::size_t keep = static_cast<std::size_t>(best_tree_count);
  model.trees.resize(keep);
  // tree_in_sample is cut only when it holds at least keep entries, and dart_tree_weights only
  // when longer than keep, so shorter or empty vectors are left alone.
  if (!model.tree_in_sample.empty() && model.tree_in_sample.size() >= keep) {
    model.tree_in_sample.resize(keep);
  }
  if (model.dart_tree_weights.size() > keep) model.dart_tree_weights.resize(keep);
}

}  // namespace varnolt
