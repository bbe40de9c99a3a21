// Solves of many right-hand sides at once with a stored factor.
//
// The right-hand sides are gathered row-interleaved (the nrhs values of one permuted row side by
// side), so every row update of a front runs over contiguous memory. Up to 31 right-hand sides
// each column sees exactly the operations of the one-vector solve (solve.hpp), in the same order,
// and so the same bits. From 32 on, the rows below a front's pivots are updated by the blocked
// panel kernel (solve_block_kernel.hpp), which sums in another order: each column then agrees with
// the one-vector solve within rounding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numeric/numeric_factor.hpp"

namespace kelvo {

/// From this many right-hand sides on the off-diagonal panel goes through the blocked kernel.
inline constexpr std::uint64_t kBlockedRhsMin = 32;

/// Scratch of one multi-right-hand-side solve, built for one shape.
struct MultiSolveWorkspace {
  /// n·nrhs entries: the right-hand sides in permuted order, entry (i, c) at y[i·nrhs + c].
  std::vector<double> y;
  /// (largest front's nrow)·nrhs entries: one front's rows, interleaved like `y`.
  std::vector<double> w;
  /// nrhs entries: one row of sums in the backward solve.
  std::vector<double> acc;
  /// n·nrhs entries, or none when the factor's scaling was not applied: b·s, column-major.
  std::vector<double> scaled;
  /// The number of right-hand sides the workspace was built for.
  std::uint64_t nrhs = 0;
  /// The order it was built for.
  std::uint64_t n = 0;

  /// A zero-filled workspace for `factor` and `nrhs` right-hand sides. Stops when n·nrhs entries
  /// cannot be addressed.
  static MultiSolveWorkspace make(const NumericFactor& factor, std::uint64_t nrhs);
};

/// X = A⁻¹·B in a new column-major vector of n·nrhs entries; the empty vector when nrhs = 0,
/// whatever b holds. Otherwise the errors of `solve_blocked_rhs`.
Result<std::vector<double>> solve_multi_rhs(const NumericFactor& factor, std::span<const double> b,
                                            std::uint64_t nrhs);

/// X = A⁻¹·B into x (column-major, column c at c·n) with the workspace's buffers.
/// `DimensionMismatch` when the workspace was built for another shape, b is not n·nrhs long, x
/// not as long as b, or the workspace's scaled buffer does not match the factor's scaling; nothing
/// is written then.
Result<void> solve_blocked_rhs(const NumericFactor& factor, std::span<const double> b,
                               std::uint64_t nrhs, std::span<double> x,
                               MultiSolveWorkspace& workspace);

}  // namespace kelvo
