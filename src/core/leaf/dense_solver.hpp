// dense_solver.hpp: the one solver of small symmetric positive definite systems (leaf experts,
// multiclass joint leaf solve, refinement and the corrective refit all share it).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varnolt {

// Solves A x = b for an n x n row-major matrix (only its first n*n values are read) and the first n
// values of b. Up to 64 unknowns: Cholesky on the lower triangle. From 65 on: at most 12 steps of
// Jacobi-preconditioned conjugate gradients starting at 0; after the twelfth step the current
// iterate counts as the solution.
//
// The three buffers are caller-owned so that a loop over many systems allocates once; each is
// resized to what the path needs (direct: n*n, n, n; iterative: 3n, n, n), old contents ignored.
// Returns false when the system is rejected: n = 0, short inputs (buffers untouched), a pivot not
// above 1e-30 (NaN included), a non-finite right-hand side, inner product or curvature. After
// false, x must not be used.
bool solve_spd(std::size_t n, std::span<const double> a, std::span<const double> b,
               std::vector<double>& factor, std::vector<double>& step, std::vector<double>& x);

// solve_spd with private buffers; a rejected system gives n zeros (n = 0 gives an empty vector).
std::vector<double> solve_spd_checked(std::size_t n, std::span<const double> a,
                                      std::span<const double> b);

}  // namespace varnolt
