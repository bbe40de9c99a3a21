// What the supernodal drivers factor: the matrix in factorization order, and the relative pivoting
// settings made absolute.
//
// The drivers build the lower triangle of P·A·Pᵀ once (values unscaled: the scaling is applied
// entry by entry when a front is assembled), measure the infinity norm of the scaled, permuted
// matrix, and scale the small-pivot, static-pivot and cascade-break tolerances by it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "numeric/solver_options.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// A′(p, q) = A(perm[p], perm[q]) for p ≥ q, and the whole microseconds of its compressed-column
/// build when `profiling` (else 0). The caller guarantees perm_inv covers every index of A.
Result<std::pair<CscMatrix, std::uint64_t>> build_permuted_lower(
    const CscMatrix& matrix, std::span<const std::uint64_t> perm_inv, bool profiling);

/// The largest absolute row sum of the scaled symmetric matrix, s in factorization order
/// (NaN sums skipped; 0 for order 0). The caller guarantees s has at least n entries.
double scaled_inf_norm(const CscMatrix& permuted, std::span<const double> s);

/// The settings with tolerances made absolute by `norm`, or none when no rule applies:
/// small pivots at √n·2^-52·norm (unless the policy is `Fail`, and only when that is finite and
/// larger than the current tolerance), the static pivot at norm·`static_pivot_rel`, the cascade
/// epsilon at norm·`cascade_break_eps` (each only when positive and finite).
std::optional<SolverOptions> derive_absolute_tolerances(const SolverOptions& options,
                                                        std::uint64_t n, double norm);

}  // namespace kelvo
