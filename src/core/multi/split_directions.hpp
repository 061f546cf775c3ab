// split_directions.hpp: the unit directions in class space along which the multi-output searches
// order a categorical feature's categories: the node's Newton direction, the negative gradient,
// every one-vs-rest contrast and the pairwise contrasts of the classes of largest gradient.
#pragma once

#include <span>
#include <vector>

namespace varnolt {

using DirectionList = std::vector<std::vector<double>>;

// Appends v centred and normalised, unless it is empty, its norm is not a finite number above
// 1e-12, or a direction of the same length already in the list lies within 1e-8 (summed absolute
// difference; the opposite direction is not a duplicate).
void push_direction(DirectionList& list, std::vector<double> v);

// K = the longer input (the shorter counts as zero-padded); empty for K < 2. In order: the seed,
// -class_vector, the K one-vs-rest contrasts in class order, then e_a - e_b for the pairs of the
// classes sorted by |class_vector| (all of them for K <= 8, the leading five from K = 9 on).
DirectionList split_directions(std::span<const double> seed, std::span<const double> class_vector);

}  // namespace varnolt
