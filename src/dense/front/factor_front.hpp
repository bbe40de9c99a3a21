// The partial LDLᵀ factorization of one frontal matrix with Bunch-Kaufman 1×1/2×2 pivoting, the
// relative threshold test, rook rescue, static pivoting, the zero-pivot policy and delayed
// columns.
//
// The front's first `ncol` columns are fully summed. As many of them as the pivoting rules allow
// are eliminated in place; the rest are delayed to the parent and sit, in reverse order of their
// delay, at local positions nelim … ncol−1. The result carries L, D, the local order, the Schur
// complement of the remaining rows and the counts (front_types.hpp). The front is overwritten.
//
// Small or narrow fronts go column by column (each decision updates the whole trailing matrix).
// Larger ones go in panels of `panel_width` columns: inside a panel each column is brought up to
// date lazily and simple decisions are taken inline; the trailing updates of several panels and
// pivot steps wait and then run as one pass over every later column, split into parallel column
// chunks on the current oneTBB arena when `intra_front` is set and the update is large. The
// chunks are a fixed list of disjoint column ranges, so the result never depends on scheduling or
// on the number of threads.
#pragma once

#include <cstdint>

#include "dense/front/front_types.hpp"
#include "dense/matrix.hpp"
#include "error.hpp"

namespace kelvo {

/// Factors `front` (exclusive, overwritten) with `ncol` fully summed columns. Errors:
/// `InvalidInput` "ncol {} > nrow {}" (before anything is touched), `NumericallyRankDeficient`
/// under the `Fail` policy, `InvalidInput` "non-finite 2x2 pivot block: …". After an error the
/// front is partly overwritten and the workspace's packing buffers are empty. The caller
/// guarantees front.data.size() = nrow² and panel_width ≤ MAX_N_ELIM (checked, stops otherwise).
Result<FrontFactor> factor_front(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                 const FrontParams& params, FrontWorkspace& ws);

/// `factor_front` with the trailing updates of panels and pivot steps taken at once
/// (`max_pending` 0) or left pending until `max_pending` pivots (at most MAX_N_ELIM) wait, then
/// applied in one pass (what `factor_front` does, with its own limit). Every limit gives the same
/// bits: each column and row is brought up to date before it is read, with the packed update's
/// products and differences per entry in pivot order. Exposed for the tests that hold them equal.
Result<FrontFactor> factor_front_deferral(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                          const FrontParams& params, FrontWorkspace& ws,
                                          std::uint64_t max_pending);

/// The column-by-column path alone (one `pivot_step` per decision).
Result<FrontFactor> factor_front_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                           const FrontParams& params, FrontWorkspace& ws);

/// The result of a front with no fully summed column: empty L and D, identity orders, the whole
/// lower triangle as contribution block, zero counts. Touches neither the front nor a workspace.
FrontFactor front_factor_without_pivots(const DenseMatrix& front, const FrontParams& params);

/// Stops unless front.data holds exactly nrow² entries (nrow² must not overflow).
void require_square_front(const DenseMatrix& front, const char* op);

}  // namespace kelvo
