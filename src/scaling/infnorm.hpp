// Symmetric infinity-norm equilibration.
//
// Computes positive factors s such that every row of S·A·S (A the full symmetric matrix) has its
// largest magnitude close to 1: at most ten sweeps, each measuring the row maxima under the
// current factors and dividing every factor by the square root of its row maximum, stopping once
// all maxima are within 1e-8 of 1. The sparse form works on the stored lower triangle, the dense
// form on the lower triangle of a frontal matrix; both give bit-identical factors, since each
// product is formed as |s[i]·a·s[j]| in the same order and a maximum does not depend on the
// order in which it is taken. Rows without a non-zero entry keep the factor 1.
#pragma once

#include <span>

#include "dense/matrix.hpp"
#include "scaling/scaling_types.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// The equilibration of a valid matrix; outcome `Applied`. Never fails.
ScalingResult infnorm_scaling(const CscMatrix& matrix);

/// The same factors for the lower triangle (diagonal included) of a dense matrix; entries above
/// the diagonal are never read. Outcome `Applied`. Never fails.
ScalingResult infnorm_scaling_dense(const DenseMatrix& front);

/// For every i < m (the common length): h = |s[i]·a[i]·t|, r[i] = max(r[i], h); returns the
/// largest h, 0 when m = 0. The caller guarantees equal lengths and checks `has_x86_v3` first.
double row_max_scaled_avx2(std::span<const double> s, std::span<const double> a,
                           std::span<double> r, double t);

/// The unchecked AVX2 body of `row_max_scaled_avx2` (its own translation unit).
double row_max_scaled_avx2_kernel(const double* s, const double* a, double* r, std::size_t m,
                                  double t);

/// The portable loop with the same results.
double row_max_scaled_portable(std::span<const double> s, std::span<const double> a,
                               std::span<double> r, double t);

}  // namespace kelvo
