// Diagonal and off-diagonal magnitudes of the rows of a symmetrically scaled matrix.
//
// For S·A·S with S = diag(s) and A given by its lower triangle, `diag[i]` is the magnitude of the
// scaled diagonal entry of row i and `off[i]` the largest magnitude of a scaled off-diagonal entry
// in row i of the full symmetric matrix. The automatic scaling choice and the cached-scaling test
// both compare the two, so they share this one pass and this one ratio.
#pragma once

#include <span>
#include <vector>

#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// Fills diag and off (resized to n zeros). Each stored entry (r, j) with value a gives
/// m = |a·s[r]·s[j]| (multiplied in that order): a diagonal entry assigns diag[j] (a later one
/// would overwrite), an off-diagonal entry raises off[r] and off[j]; a NaN m raises nothing.
/// The caller guarantees s has at least n entries.
void scaled_diag_offdiag(const CscMatrix& matrix, std::span<const double> s,
                         std::vector<double>& diag, std::vector<double>& off);

/// off/diag when diag > 0; +inf when diag is not positive (zero) and off > 0; else 0.
inline double dominance_ratio(double diag, double off) noexcept {
  if (diag > 0.0) return off / diag;
  if (off > 0.0) return __builtin_inf();
  return 0.0;
}

}  // namespace kelvo
