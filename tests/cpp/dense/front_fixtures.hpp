// Generated fronts and checkers of the front factorization tests: random indefinite, KKT and
// well-separated symmetric matrices and their reconstruction from a FrontFactor. The eigenvalue
// oracle for inertia checks lives in support/eigen_oracle.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "dense/front/front_types.hpp"
#include "dense/matrix.hpp"
#include "support/splitmix.hpp"

namespace kelvo::test {

/// A full symmetric matrix (both triangles), column-major.
struct FullMatrix {
  std::uint64_t n = 0;
  std::vector<double> a;
  double& at(std::uint64_t i, std::uint64_t j) { return a[i + n * j]; }
  double at(std::uint64_t i, std::uint64_t j) const { return a[i + n * j]; }
};

/// Deterministic uniform draws in [-1, 1) from a 64-bit seed (splitmix64).
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : bits_{seed} {}
  double uniform();
  std::uint64_t below(std::uint64_t bound);

 private:
  SplitMix bits_;
};

/// Entries uniform in [-1, 1).
FullMatrix random_indefinite(std::uint64_t n, std::uint64_t seed);
/// [[H, Bᵀ], [B, 0]] with H (n − m square, diagonally dominant positive) and B random.
FullMatrix kkt_matrix(std::uint64_t n, std::uint64_t m, std::uint64_t seed);
/// The matrix in reversed order (last row and column first).
FullMatrix reversed(const FullMatrix& m);
/// Q·diag(λ)·Qᵀ with |λ| in [1, 4], `npos` of them positive, Q a product of random reflections.
FullMatrix well_separated(std::uint64_t n, std::uint64_t npos, std::uint64_t seed);

/// The front of a full matrix: its lower triangle, NaN above the diagonal (no kernel may read it).
DenseMatrix front_of(const FullMatrix& m);

/// ‖A(perm, perm) − (L·D·Lᵀ + diag(0, contrib))‖_F / ‖A‖_F (0 for an all-zero A).
double reconstruction_error(const FullMatrix& a, const FrontFactor& f);
/// ‖A(perm, perm) − (L·D·Lᵀ + diag(0, contrib))‖_F, absolute, leaving out the rows and columns
/// of zero pivots (|D| ≤ zero_tol outside 2×2 blocks): a zero pivot decouples its column, so the
/// whole perturbation it applies sits there.
double reconstruction_residual(const FullMatrix& a, const FrontFactor& f,
                               bool skip_zero_pivots = false);
/// ‖ |L|·|D|·|Lᵀ| ‖_F: the scale of the rounding errors of the factorization.
double factor_scale(const FrontFactor& f);
double frobenius(const FullMatrix& a);

/// The contribution block as a full symmetric matrix.
FullMatrix contribution(const FrontFactor& f);

}  // namespace kelvo::test
