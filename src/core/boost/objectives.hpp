// objectives.hpp: per-task gradients and hessians, the evaluation loss that early stopping and the
// refinement passes compare, and the row-wise softmax of class margins.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "options/model.hpp"

namespace varnolt {

// Every hessian floor of the logistic and Poisson objectives.
inline constexpr double kHessianFloor = 1e-16;
// The largest mean (and hessian per unit weight) the "poisson" gradients take.
inline constexpr double kPoissonMeanCap = 1e15;
// Rows from which the elementwise objectives run in parallel, and their chunk size.
inline constexpr std::size_t kGradientParallelRows = 4096;
inline constexpr std::size_t kGradientChunkRows = 1024;
// Above this many positive-negative pairs the ranking term is read from a margin histogram.
inline constexpr uint64_t kExactPairLimit = 2000000;

// 1 / (1 + e^-x), exactly as written (no clamp). Inline: the gradient loops call it per row.
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// The clamped logistic of the ranking term: x < -50 counts as -50, x > 50 gives exactly 1.
// Inline: the exact pair loop calls it per pair.
inline double sigmoid50(double x) {
  if (x < -50.0) x = -50.0;
  if (x > 50.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-x));
}

// Binary class weights (negative, positive): entries 0 and 1 of `class_weights` when it holds at
// least two, each replaced by 1 unless finite and > 0; otherwise both 1.
struct ClassWeights {
  double negative = 1.0;
  double positive = 1.0;
};
ClassWeights binary_class_weights(const VarnoltModel& model);
// (2 * clamp(q, 0, 1))^gamma with q = 1 - p for a positive row, p for a negative one; 1 when gamma
// is not above 0 (NaN included).
double focal_factor(double p, bool positive, double gamma);

// The Huber threshold estimated from the residuals f - y of at most 16,384 evenly strided rows:
// 1.345 * 1.4826 * MAD, or 0 with fewer than four finite residuals or a vanishing MAD.
double estimate_huber_delta(std::span<const double> y, std::span<const double> margins,
                            std::size_t n);

// The pairs of the rank objective: a row is paired with the row of the other class its index
// hashes to (Fibonacci hashing, no random draw), so a row's partner depends on the labels alone.
// Without rows of both classes no row has a partner.
class RankPairs {
 public:
  explicit RankPairs(std::span<const double> y);
  bool paired() const { return !pos_.empty() && !neg_.empty(); }
  std::size_t rows() const { return pos_.size() + neg_.size(); }
  // Row i's partner; `positive` is whether row i is positive. Only while paired().
  uint32_t partner(std::size_t i, bool positive) const {
    const std::vector<uint32_t>& other = positive ? neg_ : pos_;
    return other[(static_cast<uint64_t>(i) * 2654435761ull) % other.size()];
  }

 private:
  std::vector<uint32_t> pos_, neg_;
};

// The rank objective's gradients: -ln sigma(f_pos - f_neg) over each row's pair, differentiated in
// the row's own margin with its partner's held (p = sigma(f_i - f_partner); g = p - 1 for a
// positive row, p for a negative one; h = p (1 - p) floored). A row's partner takes nothing of
// the row's pair. Without pairs, the logistic loss of each row alone. y.size() rows; `pairs` made
// from y. Sample weights multiply each row's own term (apply_sample_weights).
void rank_gradients(const RankPairs& pairs, std::span<const double> y, std::span<const double> f,
                    std::span<double> grad, std::span<double> hess);

// Every row's partner under the rank objective (RankPairs of y), or nothing when y holds one
// class only (each row's loss then stands alone).
std::vector<uint32_t> rank_partners(std::span<const double> y);

// Writes grad[i] and hess[i] for every i < y.size() for the task of `model.task` ("rank", "binary",
// "poisson", "regression"; any other string is squared error). margins, grad and hess must hold at
// least y.size() values.
void compute_gradients(const VarnoltModel& model, std::span<const double> y,
                       std::span<const double> margins, std::span<double> grad,
                       std::span<double> hess);

// The gradients of a model whose every row's pair depends on that row's margin and label alone
// (binary without the ranking pair terms, poisson, regression with a fixed Huber threshold or
// none, squared error), written for any range of rows by the formulas compute_gradients uses: a
// range's bits are those of the whole-vector pass.
class RowGradients {
 public:
  // None for ranking, binary with pair terms and an estimated Huber threshold.
  static std::optional<RowGradients> of(const VarnoltModel& model);
  // grad[i] and hess[i] for begin <= i < end.
  void write(std::span<const double> y, std::span<const double> margins, std::span<double> grad,
             std::span<double> hess, std::size_t begin, std::size_t end) const;

 private:
  enum class Kind : uint8_t { kUnitLogistic, kWeightedLogistic, kPoisson, kHuber, kSquared };
  Kind kind_ = Kind::kSquared;
  ClassWeights w_;
  double gamma_ = 0.0;
  double delta_ = 0.0;
};

// The training loss of the loop's weighted objective, one row at a time: the loss every pass
// after the loop judges its changes by, so that a guard weighs the rows as the refits it judges
// do. "binary": the log-loss times the row's class weight and focal factor (the factors its
// gradient carries); the ranking-mix pair terms stay out. "poisson": e^m - y m. "regression" and
// any other single-output task: (m - y)^2, or with a Huber threshold d > 0 the Huber form of the
// same scale (r^2 within d, 2 d |r| - d^2 beyond). "rank": a row's pair term ln(1 + e^-(f_pos -
// f_neg)), or its own logistic loss without pairs. "multiclass" (K > 1): the class weight of the
// row's class times the cross-entropy of the softmax against its (label-smoothed) targets.
class ObjectiveLoss {
 public:
  // `huber_delta`: the threshold of an estimated Huber loss (the model's `huber_delta` < 0) as the
  // caller resolved it once for every margin it compares (objective_huber_delta); unused otherwise.
  ObjectiveLoss(const VarnoltModel& model, std::size_t n_classes, double huber_delta = 0.0);

  // A single-output row at margin m with label y ("rank": the row alone, as without pairs).
  double row(double m, double y) const;
  // "rank": the pair term of a row at margin m against its partner's margin.
  static double pair(double m, double partner, bool positive);
  // "multiclass": a row's K margins z (class k moved by `shift`) and its class y.
  double softmax(const double* z, uint64_t y, std::size_t k = 0, double shift = 0.0) const;
  // "multiclass": how much the loss of a row of class y changes when its class-k margin moves
  // from m + x_old to m + x_new, the other classes fixed, from `probs` (the row's K
  // probabilities at m): w (ln(q + p e^x_new) - ln(q + p e^x_old) - t (x_new - x_old)), with p the
  // class-k probability, q the other classes' summed, w and t the row's class weight and class-k
  // target. 0 when x_new == x_old.
  double softmax_change(const double* probs, uint64_t y, std::size_t k, double x_old,
                        double x_new) const;
  // The softmax loss's weight and target of class k for a row of class y.
  double class_weight(uint64_t y) const;
  double class_target(uint64_t y, std::size_t k) const;

 private:
  enum class Kind : uint8_t { kSquared, kHuber, kLogistic, kPoisson, kRank, kSoftmax };
  Kind kind_ = Kind::kSquared;
  ClassWeights w_;
  double gamma_ = 0.0;
  double delta_ = 0.0;
  std::size_t k_ = 1;
  double smooth_ = 0.0;
  std::span<const double> class_weights_;
};

// The Huber threshold ObjectiveLoss takes for "regression": the model's `huber_delta` when > 0,
// the estimate at `margins` (the first n rows) when it is < 0, else 0 (squared error).
double objective_huber_delta(const VarnoltModel& model, std::span<const double> y,
                             std::span<const double> margins, std::size_t n);

// Loss of the first n rows, lower is better: 1 - AUC or mean log-loss (binary, rank), mean Poisson
// deviance (poisson), mean squared error (everything else). n = 0 gives NaN.
double validation_loss(const VarnoltModel& model, std::span<const double> y,
                       std::span<const double> margins, std::size_t n);
// True when `eval_metric` names the AUC loss (ASCII case ignored): "auc", "1-auc", "roc_auc".
bool is_auc_metric(std::string_view eval_metric);
// Class probabilities of n_rows rows of k margins each, stored row after row.
void softmax_rows(std::span<const double> margins, std::span<double> out, std::size_t n_rows,
                  std::size_t k);
// As softmax_rows on margins / temperature; |temperature - 1| < 1e-9 is exactly softmax_rows.
void softmax_rows_tempered(std::span<const double> margins, std::span<double> out,
                           std::size_t n_rows, std::size_t k, double temperature);

}  // namespace varnolt
