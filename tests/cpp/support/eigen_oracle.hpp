// Dense oracles for inertia tests: the eigenvalues of a small full symmetric matrix by cyclic
// Jacobi rotations with their sign counts, and, for larger matrices where Jacobi sweeps take
// too long, the sign counts from an orthogonal reduction to tridiagonal form and Sturm counts.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo::test {

/// Eigenvalues (unordered) of the n×n symmetric matrix `a`, column-major, both triangles stored.
std::vector<double> jacobi_eigenvalues(std::uint64_t n, std::vector<double> a);

struct SignCounts {
  std::uint64_t pos = 0;
  std::uint64_t neg = 0;
  std::uint64_t zero = 0;
};

/// Signs of eigenvalues; those within `tol` of zero count as zero.
SignCounts eigen_signs(const std::vector<double>& lambda, double tol);

/// Eigenvalue signs of the n×n symmetric matrix `a` (column-major, both triangles stored) by
/// Householder reduction to a tridiagonal matrix and Sturm counts at −tol and +tol: eigenvalues
/// within `tol` of zero count as zero.
SignCounts tridiagonal_signs(std::uint64_t n, std::vector<double> a, double tol);

}  // namespace kelvo::test
