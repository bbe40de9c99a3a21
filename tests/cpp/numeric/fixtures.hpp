// Generated symmetric matrices with known inertia, and dense checkers of a numeric factor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "numeric/numeric_factor.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo::test {

struct Fixture {
  std::string name;
  CscMatrix a;
  Inertia inertia;
};

/// Row-major n×n full symmetric matrix from its lower triangle.
std::vector<double> dense_full(const CscMatrix& a);
/// The lower triangle of a full n×n matrix, entries exactly zero left out.
CscMatrix lower_of(const std::vector<double>& full, std::uint64_t n);

/// Sparse, diagonally dominant and badly scaled SPD matrix: inertia (n, 0, 0).
Fixture spd_fixture(std::uint64_t n, std::uint64_t seed);
/// [[H, Bᵀ], [B, 0]] with H SPD and B of full row rank, symmetrically permuted: (np, md, 0).
Fixture kkt_fixture(std::uint64_t np, std::uint64_t md, std::uint64_t seed);
/// [[H, Bᵀ], [B, −C]] with C positive diagonal (quasi-definite), permuted: (np, md, 0).
Fixture saddle_fixture(std::uint64_t np, std::uint64_t md, std::uint64_t seed);
/// G·Λ·Gᵀ with G unit lower triangular and sparse and Λ with n_neg negative entries, permuted.
Fixture congruence_fixture(std::uint64_t n, std::uint64_t n_neg, std::uint64_t seed);
/// The 5-point Laplacian of a k×k grid: SPD.
Fixture laplacian_2d(std::uint64_t k);

/// ‖P·S·A·S·Pᵀ − L·D·Lᵀ‖_F / ‖S·A·S‖_F through `export_factors`, and the growth
/// max|L|·max|D| / ‖S·A·S‖_F.
struct Reconstruction {
  double rel_error = 0.0;
  double growth = 0.0;
};
Reconstruction reconstruct(const CscMatrix& a, const NumericFactor& f);

/// x with A·x = b solved through the exported L, D, permutation and scaling.
std::vector<double> solve_with_export(const NumericFactor& f, const std::vector<double>& b);

/// ‖A·x − b‖∞ / (‖A‖∞·‖x‖∞ + ‖b‖∞).
double backward_error(const CscMatrix& a, const std::vector<double>& x,
                      const std::vector<double>& b);

}  // namespace kelvo::test
