// model_check.cpp: the one check of a loaded model, in its order, and the checks of the model's
// own records: fold evidence, classes, and the outputs a fit or the edits would refuse.
#include "io/model_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/binned_data.hpp"
#include "data/derived_columns.hpp"
#include "io/binned_check.hpp"
#include "io/defect.hpp"
#include "io/prior_check.hpp"
#include "io/tree_check.hpp"
#include "io/width_check.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/failure.hpp"
#include "tree/output_bound.hpp"

namespace varnolt {

// The parts of the check live in the files named after what they check.
using namespace model_check_detail;

namespace {

// Prediction applies tuple i through table i, and the tuples, their lengths and K = `cfe_n_out`
// set how many columns the encodings append, so the input width (the matrix's features less the
// appended ones) follows from them alone. A fit writes one table per tuple (and, with residual
// evidence, one residual table per tuple), no empty tuple, and a K of at least 1 with its tuples:
// 1 for a single-output task; for "multiclass" 1 + the largest label rounded, which is
// `n_classes` (1 + the largest label truncated) for the whole-number labels a fit takes, and may
// be one more in a file fitted before fractional labels were refused. A table dropped, a tuple
// emptied or a K lost or changed would leave a file that answers rows of another width than the
// fit's, and refuses rows of its own. Fold evidence then reads K prior values and K sums of every
// table entry it meets, and residual evidence the first sum of an entry.
Defect check_fold_evidence(const VarnoltModel& model) {
  const std::size_t n_tuples = model.cfe_tuples.size();
  const std::string tuples = str(n_tuples) + " tuples of cfe_tuples";
  if (model.cfe_tables.size() != n_tuples) {
    return "cfe_tables holds " + str(model.cfe_tables.size()) + " tables for the " + tuples;
  }
  if (!model.cfe_resid_tables.empty() && model.cfe_resid_tables.size() != n_tuples) {
    return "cfe_resid_tables holds " + str(model.cfe_resid_tables.size()) +
           " tables for the " + tuples;
  }
  for (std::size_t i = 0; i < n_tuples; ++i) {
    if (model.cfe_tuples[i].empty()) return "tuple " + str(i) + " of cfe_tuples reads no column";
  }
  if (n_tuples == 0) return std::nullopt;
  const uint64_t k = model.cfe_n_out;
  if (k == 0) return "cfe_n_out is 0 but cfe_tuples holds " + str(n_tuples) + " tuples";
  if (model.task != "multiclass" && k != 1) {
    return "cfe_n_out is " + str(k) + " but the fold evidence of a " + model.task +
           " model has 1 target";
  }
  const uint64_t classes = model.n_classes;
  // A class count past the limit is refused with its own message below.
  if (model.task == "multiclass" && classes <= kMaxMulticlassClasses &&
      (k < classes || k - classes > 1)) {
    return "cfe_n_out is " + str(k) + " but the fold evidence of a multiclass model of " +
           str(classes) + " classes has " + str(classes) + " or " + str(classes + 1) + " targets";
  }
  if (model.cfe_prior.size() < k) {
    return "cfe_prior has " + str(model.cfe_prior.size()) + " entries for " + str(k) +
           " evidence targets";
  }
  for (std::size_t i = 0; i < n_tuples; ++i) {
    for (const auto& [key, entry] : model.cfe_tables[i].entries) {
      if (entry.sums.size() < k) {
        return "fold-evidence table " + str(i) + " has an entry of " + str(entry.sums.size()) +
               " sums for " + str(k) + " evidence targets";
      }
    }
  }
  for (std::size_t j = 0; j < model.cfe_resid_tables.size(); ++j) {
    for (const auto& [key, entry] : model.cfe_resid_tables[j].entries) {
      if (entry.sums.empty()) {
        return "residual-evidence table " + str(j) + " has an entry without a sum";
      }
    }
  }
  return std::nullopt;
}

// Prediction gives `n_classes` values per row and takes tree t for class
// (t / trees per class) mod n_classes: a fit writes one base score per class and whole rounds of
// n_classes x trees per class, so the output size stays tied to what the file holds.
Defect check_classes(const VarnoltModel& model) {
  const uint64_t k = model.n_classes;
  if (k == 0) return "a multiclass model has no classes";
  if (model.class_base_scores.size() != k) {
    return "a multiclass model of " + str(k) + " classes has " +
           str(model.class_base_scores.size()) + " class base scores";
  }
  const uint64_t per_class = std::max<uint64_t>(model.multiclass_trees_per_class, 1);
  uint64_t per_round = 0;
  if (!checked_mul(k, per_class, per_round) || model.trees.size() % per_round != 0) {
    return "a multiclass model of " + str(k) + " classes and " + str(per_class) +
           " trees per class holds " + str(model.trees.size()) +
           " trees, not a whole number of rounds";
  }
  return std::nullopt;
}

// What a fit or the edits would refuse to make, and a model whose predictions could overflow on
// rows of finite values, under the bound the edits hold their changes to.
Defect check_outputs(const VarnoltModel& model) {
  const double lr = model.learning_rate;
  if (!std::isfinite(lr)) return "learning_rate is " + number_text(lr) + "; it must be finite";
  if (!(lr > 0.0)) return "learning_rate is " + number_text(lr) + "; it must be greater than 0";
  if (model.task == "multiclass") {
    const double scale = model.multiclass_tree_lr_scale;
    if (!std::isfinite(scale) || !(scale > 0.0)) {
      return "multiclass_tree_lr_scale is " + number_text(scale) +
             "; it must be finite and greater than 0";
    }
  }
  // A weight of either sign is a fit's own: the corrective refit writes negative ones.
  const std::vector<double>& weights = model.dart_tree_weights;
  for (std::size_t t = 0; t < weights.size(); ++t) {
    if (!std::isfinite(weights[t])) {
      return "the weight of tree " + str(t) + " is " + number_text(weights[t]) +
             "; tree weights must be finite";
    }
  }
  const OutputBound bound = own_output_bound(model);
  if (!bound.finite()) {
    return "the start scores and the trees' weighted values reach " + number_text(bound.reach()) +
           "; predictions must stay finite";
  }
  return std::nullopt;
}

// What a model predicts beside its trees (a fit of 0 rounds predicts it alone): the vertical
// prior, the category offsets and the class base scores.
bool holds_fitted_start(const VarnoltModel& model) {
  const VerticalPrior& prior = model.vertical_prior;
  return !prior.effects.empty() || !prior.edges.empty() || prior.mean != 0.0 ||
         !model.cat_offset_maps.empty() || !model.class_base_scores.empty();
}

}  // namespace

std::optional<std::string> find_model_defect(const VarnoltModel& model) {
  // Prediction and save_model serve only a model with its training bins; a file without them
  // is an untrained model, which holds no tree (a fit of 0 rounds keeps its bins).
  if (!model.binned.has_value() && !model.trees.empty()) {
    return "the model holds " + str(model.trees.size()) + " trees but no binned section";
  }
  // Likewise a fitted start: loaded without its bins it would be dropped without a word.
  if (!model.binned.has_value() && holds_fitted_start(model)) {
    return "the model holds a fitted start (vertical prior, category offsets or class base "
           "scores) but no binned section";
  }
  // Before the input width is counted from the encodings' state.
  if (Defect d = check_fold_evidence(model)) return d;
  MatrixShape matrix;
  // The matrix's flags and categorical codes are checked after the trees, whose defects name
  // what they read.
  std::optional<InputColumns> input_columns;
  if (model.binned.has_value()) {
    const BinnedData& b = *model.binned;
    if (Defect d = check_binned(b)) return d;
    if (Defect d = check_edges(b)) return d;
    InputColumns columns;
    if (Defect d = check_interaction_columns(model, nullptr, 0)) return d;
    if (Defect d = count_input_columns(model, columns)) return d;
    if (Defect d = check_interaction_columns(model, &b, columns.raw)) return d;
    // A fitted prior holds one edge list and one effect list per raw column of the fit, which ties
    // the width where the encodings' state alone cannot: a fold-evidence tuple dropped with its
    // table, or the first interaction pair with its edges.
    const VerticalPrior& prior = model.vertical_prior;
    if (!prior.effects.empty() &&
        (prior.effects.size() != columns.raw || prior.edges.size() != columns.raw)) {
      return "the vertical prior holds " + str(prior.edges.size()) + " edge lists and " +
             str(prior.effects.size()) + " effect lists for the " + str(columns.raw) +
             " raw input columns";
    }
    if (Defect d = check_vertical_prior(model, b, columns.raw)) return d;
    // Raw rows read every feature from virtual_first_id on as a derived one, missing when it has
    // no definition, while coded rows read the column itself.
    if (columns.derived == 0 && b.virtual_first_id < b.n_features) {
      return "the derived features start at feature " + str(b.virtual_first_id) +
             " but none is defined";
    }
    const uint64_t derived_first = columns.derived > 0 ? b.virtual_first_id : 0;
    matrix = MatrixShape{true, &b, b.n_features, columns.raw + columns.appended, derived_first,
                    derived_first + columns.derived};
    input_columns = columns;
  }
  const bool multiclass = model.task == "multiclass";
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    if (Defect d = check_tree(model.trees[i], i, matrix, multiclass)) return d;
  }
  if (input_columns) {
    if (Defect d = check_flags(model, *input_columns)) return d;
    if (Defect d = check_category_codes(*model.binned)) return d;
  }
  // The fit refuses labels from kMaxMulticlassClasses on, so no trained model has more classes;
  // the prediction methods size their output by this count.
  if (model.n_classes > kMaxMulticlassClasses) {
    return "n_classes " + str(model.n_classes) + " exceeds " + str(kMaxMulticlassClasses);
  }
  if (multiclass) {
    if (Defect d = check_classes(model)) return d;
  }
  // Last, so that an edit the checks above name keeps its own message.
  if (model.binned.has_value()) {
    if (Defect d = check_matrix_width(model, *model.binned)) return d;
  }
  return check_outputs(model);
}

}  // namespace varnolt