// The 1-norm condition number κ₁(A) = ‖A‖₁·‖A⁻¹‖₁, estimated without forming A⁻¹.
//
// ‖A‖₁ is exact, from the stored lower triangle. ‖A⁻¹‖₁ is estimated by Hager's method in Higham's
// refinement: a few solves with the stored factor steer a unit vector towards the column of A⁻¹
// of largest 1-norm, and one more solve with an alternating vector guards against the cases that
// fool the search. A is symmetric, so the transposed solves of the method are ordinary solves. At
// most eleven solves run; the estimate never exceeds the true norm by more than rounding.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "numeric/numeric_factor.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// ‖A‖₁ of the symmetric matrix whose lower triangle `a` stores: an off-diagonal entry counts in
/// both its column sums. 0 for n = 0; a NaN column sum is passed over.
double matrix_one_norm(const CscMatrix& a);

/// The estimate of ‖A⁻¹‖₁ through plain solves with `factor`; 0 for n = 0. A solve's error is
/// passed on. With `solve_count`, the number of solves run is stored there.
Result<double> estimate_inverse_one_norm(const NumericFactor& factor,
                                         std::uint64_t* solve_count = nullptr);

}  // namespace kelvo
