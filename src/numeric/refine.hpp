// Iterative refinement of solutions computed through the stored factor.
//
// The factor may carry perturbed pivots (static pivots, cascade breaks, pivots accepted below the
// threshold), so a first solve can be inaccurate. Refinement repeats x ← x + A⁻¹(b − A·x), with
// A⁻¹ applied through the factor and the residual taken with the matrix A itself. It keeps the
// best iterate seen and stops on convergence (residual norm below √n·2⁻⁵²·‖b‖₂, with 1 for a zero
// b), divergence (a residual above 100 times the best) or stagnation (two corrections in a row
// that do not lower the best). Failing to converge is not an error: the caller gets the best
// iterate. Norms are Euclidean, the squares summed in index order from −0.0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numeric/numeric_factor.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// Refines one right-hand side: x = A⁻¹·b with at most `max_iter` corrections. The solves go
/// through a task tree (solve_plan.hpp) when the planning rule accepts the factor; with
/// `in_pool` (the call runs on a thread of the `Solver`'s pool) its tasks may use that pool.
/// `DimensionMismatch` when a's order (expected n) or b's length (expected n) differs from the
/// factor's, or x's length from b's (expected b's length); solve errors are passed on. With
/// `corrections`, the number of corrections made is stored there.
Result<void> refine_one_rhs(const CscMatrix& a, const NumericFactor& factor,
                            std::span<const double> b, std::span<double> x, bool in_pool,
                            std::uint64_t max_iter, std::uint64_t* corrections = nullptr);

/// Refines nrhs column-major right-hand sides together: one blocked solve for all, then passes
/// that correct only the columns still active, in one joint solve per pass; each column stops on
/// its own. `DimensionMismatch` when a's order differs from n, b is not nrhs·n long or x not as
/// long as b. nrhs = 0 or n = 0: x is zero-filled. With `corrections`, it receives the number of
/// corrections each column had.
Result<void> refine_many_rhs(const CscMatrix& a, const NumericFactor& factor,
                             std::span<const double> b, std::uint64_t nrhs, std::span<double> x,
                             std::uint64_t max_iter,
                             std::vector<std::uint64_t>* corrections = nullptr);

/// ‖v‖₂ with the squares summed in index order from −0.0.
double euclidean_norm(std::span<const double> v);

}  // namespace kelvo
