// Sparse LU by right-looking elimination with Markowitz pivot choice.
//
// Each step takes, in this order of preference: a column singleton, a row singleton, the best
// candidate of a Markowitz search over the sparsest columns (threshold test against the column's
// largest entry, ties to the candidate found first), and finally the zero-pivot rule (fail, or
// perturb a pivot into being). The row and column permutations are chosen here. A = L·U in pivot
// numbering: A[row_perm[k]][col_perm[l]] = (L·U)[k][l].
//
// The matrix is trusted to be valid (finite values, rows in range). Entries that cancel to exactly
// zero leave the structure at once; nothing else is dropped. One call owns all its work state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "error.hpp"
#include "lu/lu_matrix.hpp"
#include "lu/lu_params.hpp"

namespace kelvo {

/// One (index, value) entry of a factor row or column.
using LuEntry = std::pair<std::uint64_t, double>;

struct MarkowitzFactors {
  /// Pivot number → row of A pivoted at that step.
  std::vector<std::uint64_t> row_perm;
  /// Pivot number → column of A pivoted at that step.
  std::vector<std::uint64_t> col_perm;
  /// L by columns, one per pivot number, unit diagonal not stored: n+1 offsets, rows of A, the
  /// multipliers, in the order of the pivot column's active list.
  std::vector<std::uint64_t> l_col_ptr;
  std::vector<std::uint64_t> l_row_idx;
  std::vector<double> l_values;
  /// U by rows, one per pivot number: (column of A, value), the pivot first, the rest unsorted.
  std::vector<std::vector<LuEntry>> u_rows;
  /// Largest |value| over all stored values of A (NaN ignored; 0 when there is none).
  double zero_ref = 0.0;
};

/// The settings the factorization reads.
struct MarkowitzSettings {
  /// Columns with a nonzero maximum the search examines (at least 1).
  std::uint64_t max_search = 8;
  OnSingular on_singular = OnSingular::Fail;
  /// Threshold u of the search and of row singletons, in (0, 1].
  double threshold = 0.1;
  /// Pivots of magnitude at most zero_pivot_tol · zero_ref are zero.
  double zero_pivot_tol = 1e-13;
  double perturb_floor = 1e-13;

  static MarkowitzSettings from(const LuParams& p) {
    return {p.markowitz_max_search, p.on_singular, p.markowitz_threshold, p.zero_pivot_tol,
            p.perturb_floor};
  }
};

/// The factors, or `SingularBasis` { column of A } under `OnSingular::Fail` when no usable pivot
/// exists.
Result<MarkowitzFactors> markowitz_factor(const LuMatrix& a, const MarkowitzSettings& settings);

}  // namespace kelvo
