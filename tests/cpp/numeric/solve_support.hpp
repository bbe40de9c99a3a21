// Factors and matrices the solve tests share: factors of generated matrices through the library's
// own analysis and sequential driver, a 3-D Laplacian large enough for the task tree, and factors
// built by hand where a test needs exact control of L and D.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numeric/numeric_factor.hpp"
#include "numeric/solver.hpp"
#include "numeric/solver_options.hpp"
#include "ordering/ordering_method.hpp"
#include "sparse/csc_matrix.hpp"
#include "support/same_bits.hpp"

namespace kelvo::test {

/// The 7-point Laplacian of a k×k×k grid minus shift·I: indefinite for a shift inside its
/// spectrum (0 … 12).
CscMatrix laplacian_3d(std::uint64_t k, double shift = 0.0);

/// A well-conditioned saddle-point system [[H, Bᵀ], [B, 0]]: H diagonally dominant with a
/// unit-sized diagonal, B of full row rank with a dominant entry per row; rows interleaved so
/// that the ordering meets both kinds. Inertia (np, md, 0).
CscMatrix well_conditioned_kkt(std::uint64_t np, std::uint64_t md, std::uint64_t seed);

/// a + shift·diag(|a_ii|).
CscMatrix shifted_diagonal(const CscMatrix& a, double shift);

/// The factor of `a` by the analysis with `ordering` and the sequential supernodal driver.
NumericFactor factor_sequential(const CscMatrix& a, SolverOptions options = SolverOptions{},
                                OrderingKind ordering = OrderingKind::Amd);

/// A right-hand side with entries in [−1, 1) from `seed`, `count` values.
std::vector<double> random_vector(std::uint64_t count, std::uint64_t seed);

/// A factor of one n×n front with identity orders, a unit L with the given strictly lower
/// column-major entries (nrow × nrow, entries on and above the diagonal ignored) and D.
NumericFactor one_front_factor(std::uint64_t n, std::span<const double> l_lower,
                               std::span<const double> d_diag, std::span<const double> d_subdiag);

/// Column c of a column-major block of n-long columns.
std::vector<double> column(const std::vector<double>& m, std::uint64_t n, std::uint64_t c);

/// A Solver that runs the sequential driver, with default symbolic options.
Solver sequential_solver(SolverOptions options = SolverOptions::python_defaults());

/// max |x_i − y_i| / max(max |y_i|, tiny).
double relative_difference(std::span<const double> x, std::span<const double> y);

}  // namespace kelvo::test
