// The factorization without pivoting of one frontal matrix that the caller declares symmetric
// quasi-definite: every fully summed column is eliminated in order as a 1×1 pivot, never
// interchanged, delayed or paired, and the front's diagonal LDLᵀ is checked column by column for
// numerical stability instead.
#pragma once

#include <cstdint>

#include "dense/front/front_types.hpp"
#include "dense/matrix.hpp"
#include "error.hpp"

namespace kelvo {

/// The largest multiplier magnitude an SQD column may produce: 1/√ε = 2^26.
inline constexpr double SQD_MAX_MULTIPLIER = 67108864.0;

/// Factors the first `ncol` columns of `front` (exclusive, overwritten) without pivoting. Reads
/// only `zero_tol`, `zero_tol_sq` and `fused_kernels` of the params. Errors: `InvalidInput`
/// "ncol {} > nrow {}" before anything is touched; `SqdContractViolated` { column, pivot } at the
/// first pivot of magnitude at most `zero_tol` (checked before its elimination) or whose
/// multipliers exceed 2^26 (checked after). NaN pivots and multipliers fail neither test.
Result<FrontFactor> factor_front_sqd(DenseMatrix& front, std::uint64_t ncol,
                                     const FrontParams& params);

}  // namespace kelvo
