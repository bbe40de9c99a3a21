// The symmetric scaling from an MC64 matching: one factor per variable such that S·A·S has its
// matched entries at magnitude 1 and every other entry at most 1 (up to rounding), for a matrix
// whose matching is perfect.
#pragma once

#include "scaling/mc64.hpp"
#include "scaling/scaling_types.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// The factor exponent is clamped to this magnitude, so every factor is a finite, non-zero double.
inline constexpr double kMc64MaxLogScale = 709.0;

/// s_j = exp(clamp((u_j + v_j − log_col_max_j) / 2, ±709)) where column j is matched, row j is
/// matched and log_col_max_j is finite; 1 otherwise. Outcome `Applied` when every column was
/// matched, else `PartialSingular` with the number unmatched. Never fails.
ScalingResult mc64_scaling_from_matching(const Mc64Matching& matching);

/// mc64_scaling_from_matching of a fresh mc64_matching of the matrix.
ScalingResult mc64_scaling(const CscMatrix& matrix);

}  // namespace kelvo
