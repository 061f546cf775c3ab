// class_pair.hpp: class-pair rounds of the multiclass loop: one tree per round aimed at the two
// classes the model confuses most, added to one class's margins and subtracted from the other's,
// stored as K single-output trees (the pair's two signed copies and zeros elsewhere).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "data/binned_data.hpp"
#include "multiclass/multiclass_run.hpp"
#include "options/model.hpp"

namespace varnolt {

// The pair (a, b), a < b, whose mean cross-confusion C[a][b] / max(n_a, 1) + C[b][a] / max(n_b, 1)
// is largest over the probabilities (n x K); ties keep the earlier pair, and (0, 1) stands when no
// score beats minus infinity. Rows whose class is K or more are skipped. K must be at least 2.
std::pair<uint64_t, uint64_t> most_confused_pair(std::span<const double> probs,
                                                 std::span<const uint64_t> classes, uint64_t K);

// Gradient and hessian of the class-weighted softmax loss along "raise a, lower b" for every row:
// g = w((p_a - t_a) - (p_b - t_b)), h = max(w(p_a + p_b - (p_a - p_b)^2), 1e-16), NaN giving 1e-16;
// targets and weights as class_gradients.
void pair_gradients(std::span<const double> probs, std::span<const uint64_t> classes, uint64_t K,
                    uint64_t a, uint64_t b, double label_smooth,
                    std::span<const double> class_weights, std::span<double> g,
                    std::span<double> h);

// The stored copy of a pair tree for class v: unchanged for a, negated for b, and every value,
// slope and lookup cell exactly zero for any other class (a non-finite leaf must not reach them).
DecisionTree pair_tree_copy(const DecisionTree& tree, uint64_t v, uint64_t a, uint64_t b);

// Round r of the class-pair path: reads run.probs, moves run.margins and run.eval_margins of the
// pair, appends K trees with one weight 1.0 each. Draws the row set, the column mask (unless a
// main-effect feature was found) and the tree seed from run.rng.
void grow_pair_round(MulticlassRun& run, VarnoltModel& model, const BinnedData& binned,
                     uint64_t round);

}  // namespace varnolt
