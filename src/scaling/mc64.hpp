// MC64: a maximum-product matching of a symmetric matrix, with the duals of the assignment.
//
// The matrix is given by its lower triangle; the matching is taken over the full pattern of both
// triangles. Maximizing the product of matched magnitudes is a minimum-cost assignment on the
// costs ln(max |column|) − ln|a_ij| >= 0, solved by `hungarian_match`. Stored zeros are left out.
// The duals feed the symmetric scaling (mc64_scaling.hpp); the matching also feeds the 2x2 pairing
// of the symbolic analysis.
#pragma once

#include <cstdint>
#include <vector>

#include "scaling/hungarian.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

struct Mc64Matching {
  /// Per column, its matched row or kUnmatched.
  std::vector<std::uint64_t> matching;
  /// Per row, its dual; 0 for an unmatched row.
  std::vector<double> u;
  /// Per column, its dual; 0 for an unmatched column.
  std::vector<double> v;
  /// Per column, ln of the largest magnitude in the full column; −inf for an empty column.
  std::vector<double> log_col_max;
  /// Number of matched columns.
  std::uint64_t n_matched = 0;
};

/// The full-pattern cost graph of a valid matrix: per column the non-zero entries of both
/// triangles (NaN counts as non-zero), rows ascending, cost = log_col_max[j] − ln|a_ij|.
Mc64CostGraph mc64_build_costs(const CscMatrix& matrix);

/// The maximum-product matching of a valid matrix. Never fails. For n > 0 it counts the call in
/// the process-wide counter and, when KELVO_MC64_TRACE is exactly "1" or "on", prints
/// "[kelvo mc64] call #C n=N nnz=NNZ matching T ms" (T with one decimal) on standard error.
Mc64Matching mc64_matching(const CscMatrix& matrix);

/// The number of matchings with n > 0 run so far in this process (it numbers the trace lines).
std::uint64_t mc64_call_count() noexcept;

}  // namespace kelvo
