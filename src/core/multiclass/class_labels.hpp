// class_labels.hpp: what the multiclass task makes of its labels: the class of a label, the class
// count, the label checks a fit makes before any work, the per-class softmax gradients of a round
// and the multiclass log-loss of the evaluation rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varnolt {

// Class counts from this value on would make K x rows margins that no machine holds.
inline constexpr uint64_t kMaxMulticlassClasses = 65536;

// The label truncated toward zero with saturation: NaN and negative labels give class 0, +inf and
// labels beyond the range the largest uint64.
uint64_t class_of_label(double label);

// K = 1 + the largest class over the labels; 1 for no labels.
uint64_t multiclass_class_count(std::span<const double> labels);

// ValueError, before any work of a "multiclass" fit: a training label whose class is
// kMaxMulticlassClasses or more (+inf included), or an evaluation label whose class is K or more,
// K coming from the training labels (it would index a margin that does not exist).
void check_multiclass_labels(std::span<const double> train_labels,
                             std::span<const double> eval_labels);

// Gradient and hessian of class k for every row i of a round: with p = probs[i * K + k], y the
// row's class, target t = (1 - a)[y = k] + a / K when a = label_smooth > 0, else [y = k], and w the
// class weight (class_weights[y] when it holds exactly K entries, else 1):
// g[i] = w (p - t), h[i] = max(w p (1 - p), 1e-16), a NaN product giving 1e-16.
void class_gradients(std::span<const double> probs, std::span<const uint64_t> classes,
                     uint64_t n_classes, uint64_t k, double label_smooth,
                     std::span<const double> class_weights, std::span<double> g,
                     std::span<double> h);

// The loss's dispersion at the gradients of class_gradients, over every row and class: sum g^2 /
// sum h, summed row by row and class by class; 1 when it is not a finite positive value.
double softmax_dispersion(std::span<const double> probs, std::span<const uint64_t> classes,
                          uint64_t n_classes, double label_smooth,
                          std::span<const double> class_weights);

// Mean over the rows of ln(sum_k exp(f_k - m)) - (f_y - m), m the row's largest margin (NaN entries
// ignored; -inf when all are NaN); 0 rows give NaN. Every class must be below K.
double multiclass_logloss(std::span<const double> margins, std::span<const uint64_t> classes,
                          uint64_t n_classes);

// "[{round}]\tvalid-logloss={loss}\tbest={best}\tbest_trees={count}\n", six digits after the point.
std::string multiclass_progress_line(uint64_t round_1based, double loss, double best_loss,
                                     uint64_t best_trees);

}  // namespace varnolt
