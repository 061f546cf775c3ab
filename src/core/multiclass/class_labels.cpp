// class_labels.cpp: label classes, the label checks, softmax gradients and the log-loss.
#include "multiclass/class_labels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "boost/early_stopping.hpp"
#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {

namespace {

// Shortest text that reads back as the label ("70000", "inf", "1e+300").
std::string label_text(double v) {
  // Without a format, std::to_chars writes the shortest text that reads back as the same double;
  // 64 bytes exceed the longest such text, so result.ptr ends the written characters.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

}  // namespace

uint64_t class_of_label(double label) { return saturating_cast<uint64_t>(label); }

// Labels {0, 2.5, 1} give largest class 2 and K = 3; no labels leave largest 0 and K = 1.
uint64_t multiclass_class_count(std::span<const double> labels) {
  uint64_t largest = 0;
  for (const double v : labels) largest = std::max(largest, class_of_label(v));
  // The largest uint64 has no successor; the label checks refuse such labels before a fit.
  return largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1;
}

void check_multiclass_labels(std::span<const double> train_labels,
                             std::span<const double> eval_labels) {
  // The training labels are held to the fixed limit first, because K itself comes from them; a
  // label of 70000 fails here.
  for (const double v : train_labels) {
    if (class_of_label(v) >= kMaxMulticlassClasses) {
      throw ValueError("multiclass labels must be class indices below " +
                       std::to_string(kMaxMulticlassClasses) + "; got " + label_text(v));
    }
  }
  // K is at least 1, so an evaluation label of class 0 (NaN and negatives included) always passes;
  // training labels {0, 1, 2} give K = 3 and reject an evaluation label of 3.
  const uint64_t k = multiclass_class_count(train_labels);
  for (const double v : eval_labels) {
    if (class_of_label(v) >= k) {
      throw ValueError("eval_y holds a label of class " + std::to_string(class_of_label(v)) +
                       ", but the training labels give only " + std::to_string(k) + " classes");
    }
  }
}

namespace {

// class_gradients' rule for one row and class: the target and the class weight it reads.
struct ClassTargets {
  bool smooth;
  double label_smooth, off_target;
  std::span<const double> class_weights;
  bool weighted;

  // With a = 0.1 and K = 4, off_target is 0.025: the row's own class targets 0.925 and each other
  // class 0.025, so the targets still sum to 1. Weights apply only when there is exactly one per
  // class.
  ClassTargets(uint64_t n_classes, double a, std::span<const double> weights)
      : smooth(a > 0.0),
        label_smooth(a),
        off_target(a > 0.0 ? a / static_cast<double>(n_classes) : 0.0),
        class_weights(weights),
        weighted(weights.size() == n_classes) {}

  // The weight comes from the row's class y, not from k, so all K gradients of a row share it.
  // With a = 0, w = 1, p = 0.7 and y = k: t = 1, g = -0.3, h = 0.21.
  void at(double p, uint64_t y, uint64_t k, double& g, double& h) const {
    const double hit = y == k ? 1.0 : 0.0;
    const double t = smooth ? (1.0 - label_smooth) * hit + off_target : hit;
    const double w = weighted && y < class_weights.size() ? class_weights[y] : 1.0;
    g = w * (p - t);
    const double curvature = w * p * (1.0 - p);
    h = curvature > 1e-16 ? curvature : 1e-16;  // NaN fails the test and gives the floor
  }
};

}  // namespace

void class_gradients(std::span<const double> probs, std::span<const uint64_t> classes,
                     uint64_t n_classes, uint64_t k, double label_smooth,
                     std::span<const double> class_weights, std::span<double> g,
                     std::span<double> h) {
  const std::size_t n = classes.size();
  const std::size_t kk = static_cast<std::size_t>(n_classes);
  VARNOLT_CHECK(k < n_classes && probs.size() >= n * kk && g.size() >= n && h.size() >= n,
                "class_gradients: buffers shorter than the rows");
  const ClassTargets rule(n_classes, label_smooth, class_weights);
  // Probabilities are row-major n x K: with K = 3, row 2's class 1 is probs[7].
  for (std::size_t i = 0; i < n; ++i) rule.at(probs[i * kk + k], classes[i], k, g[i], h[i]);
}

double softmax_dispersion(std::span<const double> probs, std::span<const uint64_t> classes,
                          uint64_t n_classes, double label_smooth,
                          std::span<const double> class_weights) {
  const std::size_t n = classes.size();
  const std::size_t kk = static_cast<std::size_t>(n_classes);
  VARNOLT_CHECK(probs.size() >= n * kk, "softmax_dispersion: fewer probabilities than rows");
  const ClassTargets rule(n_classes, label_smooth, class_weights);
  double gg = 0.0, hh = 0.0;
  // Both sums run over all n x K entries before the division, giving a ratio of totals rather than
  // a mean of per-entry ratios.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < kk; ++k) {
      double g, h;
      rule.at(probs[i * kk + k], classes[i], k, g, h);
      gg += g * g;
      hh += h;
    }
  }
  // The 1e-16 hessian floor keeps hh positive whenever there is a row and a class; no rows give 0
  // / 0 and a perfect fit gives gg = 0, and both map to 1.
  const double d = gg / hh;
  return std::isfinite(d) && d > 0.0 ? d : 1.0;
}

double multiclass_logloss(std::span<const double> margins, std::span<const uint64_t> classes,
                          uint64_t n_classes) {
  const std::size_t n = classes.size();
  const std::size_t kk = static_cast<std::size_t>(n_classes);
  VARNOLT_CHECK(margins.size() >= n * kk, "multiclass_logloss: fewer margins than rows x classes");
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    VARNOLT_CHECK(classes[i] < n_classes, "multiclass_logloss: evaluation class beyond K");
    const double* f = margins.data() + i * kk;
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < kk; ++c) m = nan_max(m, f[c]);
    double sum = 0.0;
    // Subtracting the largest margin keeps every exp at most 1. Margins {1000, 1001} with class 0
    // give m = 1001, a sum of about 1.368 and a row loss of about 1.313, where exp(1000) alone
    // would overflow.
    for (std::size_t c = 0; c < kk; ++c) sum += std::exp(f[c] - m);
    total += std::log(sum) - (f[classes[i]] - m);
  }
  return total / static_cast<double>(n);  // 0 / 0 = NaN without rows
}

std::string multiclass_progress_line(uint64_t round_1based, double loss, double best_loss,
                                     uint64_t best_trees) {
  std::string line;
  line.append("[").append(std::to_string(round_1based)).append("]\tvalid-logloss=");
  line.append(format_fixed6(loss)).append("\tbest=").append(format_fixed6(best_loss));
  line.append("\tbest_trees=").append(std::to_string(best_trees)).append("\n");
  return line;
}

}  // namespace varnolt
