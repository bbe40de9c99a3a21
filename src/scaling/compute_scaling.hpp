// The scaling stage: from the caller's `ScalingStrategy` to a vector of factors and its outcome.
//
// `Auto` first applies a structural rule (`auto_scaling_pick`): MC64 is worth trying only when at
// least 30% of the columns hold nothing but their diagonal and some variable has more than 32
// non-zero neighbours. When it is, the inf-norm vector is computed first and kept outright if its
// spread is below 1000; otherwise the MC64 vector is compared with it on the diagonal spread and on
// the largest off-diagonal dominance of the scaled rows, and the inf-norm vector wins (with a
// recorded reason) only when MC64 is degenerate or clearly worse.
#pragma once

#include <span>

#include "error.hpp"
#include "scaling/mc64.hpp"
#include "scaling/scaling_types.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// The scaling of a valid matrix by `strategy`. `cached_matching`, when given, is the matching the
/// symbolic analysis kept; `Mc64Symmetric` and `Auto` take their MC64 factors from it instead of
/// matching again. Fails only for an `External` vector whose length is not n.
Result<ScalingResult> compute_scaling(const CscMatrix& matrix, const ScalingStrategy& strategy,
                                      const Mc64Matching* cached_matching);

/// `InfNorm` or `Mc64Symmetric` by the structure of the matrix (pattern and zero values only).
ScalingStrategy auto_scaling_pick(const CscMatrix& matrix);

/// The largest, over the rows of S·A·S, of the biggest off-diagonal magnitude over the diagonal
/// magnitude (+inf for a row with a zero diagonal and a non-zero off-diagonal); 0 for n = 0. The
/// caller guarantees s has at least n entries.
double max_offdiag_ratio(const CscMatrix& matrix, std::span<const double> s);

}  // namespace kelvo
