// ensemble_predict.hpp: the per-row value of every prediction method over a model's trees (start
// value, tree weights and scale, walker choice, categorical offsets, the "poisson" exponential,
// the multiclass class mapping and probability averaging) and the evaluation plan built per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/derived_columns.hpp"
#include "fit/vertical_prior.hpp"
#include "options/model.hpp"
#include "tree/leaf_value.hpp"
#include "tree/packed_tree.hpp"
#include "tree/threshold_tree.hpp"

namespace varnolt {

enum class PredictMethod : uint8_t { kPredict, kTruncated, kCheckpoints, kMasked, kPruned };
enum class RowCoding : uint8_t { kRaw, kRowMajor, kColumnMajor };

struct TreeFlags {
  bool row_major_capable = false;  // no oblique, pair or margin node, no lookup table
  bool plain_coded = false;        // ... and no ramp, pair or quadratic terms
  bool plain_raw = false;          // ... and no categorical subset node
  bool has_margin_nodes = false;
};

TreeFlags tree_flags(const DecisionTree& tree);

// The parts of a plan that depend on the trees alone: flags of every tree, and the packed walkers
// (for the width of the training matrix) when every tree can take row-major codes. Prepared once,
// a caller may hand them to the calls that follow for as long as the trees stay unchanged, instead
// of redoing them per call.
struct PreparedTrees {
  std::vector<TreeFlags> flags;    // every tree
  std::vector<PackedTree> packed;  // every tree (plain trees filled), or empty
  // Every tree, when every tree is plain: `predict` then walks raw values and codes only the
  // features the thresholds cannot stand for.
  std::optional<ThresholdTrees> thresholds;
};
// Runs on the current pool. The model must be trained.
PreparedTrees prepare_trees(const VarnoltModel& model);

// Everything the per-row operations read, prepared once per call. Move-only: `rows` may point
// into `widened`, and `flags` and `packed` into `own_flags` and `own_packed`, whose buffers a move
// keeps and a copy would not.
// The soft walks' share floor for `model`: kSoftShareFloor, or 0 when it has a monotone
// constraint.
double soft_share_floor(const VarnoltModel& model);

struct PredictPlan {
  PredictPlan() = default;
  PredictPlan(PredictPlan&&) = default;
  PredictPlan& operator=(PredictPlan&&) = default;
  PredictPlan(const PredictPlan&) = delete;
  PredictPlan& operator=(const PredictPlan&) = delete;

  const VarnoltModel* model = nullptr;
  const BinnedData* binned = nullptr;
  PredictMethod method = PredictMethod::kPredict;
  std::span<const double> input;  // the rows as passed, n_rows x input_width
  std::size_t input_width = 0;
  // Input plus derived columns, and for a coding method the registered derived features' values;
  // empty when the model has neither.
  WidenedRows widened;
  std::span<const double> rows;   // the widened rows: `widened.values`, or the input itself
  std::size_t width = 0;          // their width
  std::size_t n_rows = 0;
  std::size_t n_trees = 0;        // trees considered: the first n_trees of the model
  RowCoding coding = RowCoding::kRaw;
  std::vector<uint16_t> codes;         // row-major or column-major codes of the widened rows
  // Row-major, every tree packed, and the rows coded block by block where they are walked (the
  // whole-call single-output predictions only): `codes` stays empty.
  bool codes_by_block = false;
  std::vector<uint16_t> lookup_codes;  // column-major lookup codes, or empty
  std::span<const TreeFlags> flags;    // per considered tree
  std::span<const PackedTree> packed;  // per considered tree; filled for plain trees on row-major codes
  std::vector<TreeFlags> own_flags;    // what `flags` and `packed` point into, unless prepared
  std::vector<PackedTree> own_packed;  // trees came with the call
  // Threshold trees the whole-call walks take instead of coding the rows (a row-major plan coded
  // by blocks, every tree in threshold form) or instead of the raw walker (a raw plan, the trees
  // that have a form under the raw rule): the prepared ones or `own_thresholds`; null otherwise.
  const ThresholdTrees* thresholds = nullptr;
  std::unique_ptr<ThresholdTrees> own_thresholds;
  double bandwidth = 0.0;              // soft routing when > 0 (predict only)
  std::vector<double> soft_scales;     // per feature with edges (derived ones too), 1 past them
  double soft_share_floor = kSoftShareFloor;  // 0 for models with monotone constraints
  double scale = 0.0;                  // learning rate (x multiclass_tree_lr_scale)
  std::span<const double> init_scores; // empty, n_rows, or n_rows x n_classes values
};

// Builds the plan: widens the rows, decides raw or coded routing, codes the rows (on the current
// pool), computes the per-tree flags and soft scales. `n_trees` is clamped to the tree count.
// `prepared` (the model's current prepare_trees) saves the per-tree work, or is null.
// The model must be trained.
PredictPlan make_predict_plan(const VarnoltModel& model, PredictMethod method,
                              std::span<const double> rows, std::size_t n_rows, std::size_t width,
                              std::size_t n_trees, std::span<const double> init_scores,
                              const PreparedTrees* prepared = nullptr);

// Start value of the vertical prior for an input row (the prior must have effects).
double vertical_prior_value(const VerticalPrior& prior, std::span<const double> row);
// Weight of tree i: dart_tree_weights[i] when present, else 1.0.
double tree_weight(const VarnoltModel& model, std::size_t i);
// Class served by tree i: floor(i / P) mod K.
std::size_t tree_class(std::size_t tree, std::size_t trees_per_class, std::size_t n_classes);

// Per-row operations (r < plan.n_rows). Class variants write n_classes values.
double predict_row(const PredictPlan& plan, std::size_t r);
void predict_row_classes(const PredictPlan& plan, std::size_t r, std::span<double> out);
double predict_truncated_row(const PredictPlan& plan, std::size_t r);
void predict_truncated_row_classes(const PredictPlan& plan, std::size_t r, std::span<double> out);
// One value per checkpoint (tree counts, already clamped to the tree count); 0 is the start value.
void predict_checkpoints_row(const PredictPlan& plan, std::size_t r,
                             std::span<const std::size_t> checkpoints, std::span<double> out);
// Trees whose mask entry is 0 are skipped; trees past the mask's end count.
double predict_masked_row(const PredictPlan& plan, std::size_t r, std::span<const uint8_t> mask);
void predict_masked_row_classes(const PredictPlan& plan, std::size_t r,
                                std::span<const uint8_t> mask, std::span<double> out);
double predict_pruned_row(const PredictPlan& plan, std::size_t r, double tau);
void predict_pruned_row_classes(const PredictPlan& plan, std::size_t r, double tau,
                                std::span<double> out);

// Whole-call entry points for the Python layer: `rows` is the caller's row-major float64 matrix
// (n_rows x width). They run the rows on the current pool (wrap in with_default_pool) and return
// one value per row, or n_classes per row (row after row) for "multiclass". `init_scores` may be
// empty. `prepared`, when not null, must be prepare_trees of the model as it stands. The model must
// be trained.
// Wakes as many workers of the process-wide pool as predict_rows of `n_rows` rows will use, so
// that they are up by the time the call's rows are copied and its walk starts.
void wake_predict_workers(std::size_t n_rows);
std::vector<double> predict_rows(const VarnoltModel& model, std::span<const double> rows,
                                 std::size_t n_rows, std::size_t width,
                                 std::span<const double> init_scores,
                                 const PreparedTrees* prepared = nullptr);
std::vector<double> predict_truncated_rows(const VarnoltModel& model, std::span<const double> rows,
                                           std::size_t n_rows, std::size_t width,
                                           std::size_t n_trees, std::span<const double> init_scores);
// Single output only; checkpoint-major: value of checkpoint c for row r at c * n_rows + r.
std::vector<double> predict_checkpoints_rows(const VarnoltModel& model,
                                             std::span<const double> rows, std::size_t n_rows,
                                             std::size_t width,
                                             std::span<const std::size_t> checkpoints,
                                             std::span<const double> init_scores);
std::vector<double> predict_masked_rows(const VarnoltModel& model, std::span<const double> rows,
                                        std::size_t n_rows, std::size_t width,
                                        std::span<const uint8_t> mask);
std::vector<double> predict_pruned_rows(const VarnoltModel& model, std::span<const double> rows,
                                        std::size_t n_rows, std::size_t width, double tau);

}  // namespace varnolt
