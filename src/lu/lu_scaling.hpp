// Scaling of a basis matrix before either LU engine factors it.
//
// The scaled matrix is A[k][j] = row_scale[k] · B[scale_perm[k]][j] · col_scale[j]: rows may be
// permuted (only by the matching-based scaling, which brings a maximum-product transversal onto
// the diagonal), columns keep their place. All factors are positive and finite. The engines keep
// the factors and undo them around every solve and update. Nothing here fails except building a
// scaled copy whose entries overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "lu/lu_matrix.hpp"
#include "lu/lu_params.hpp"

namespace kelvo {

struct LuScalingFactors {
  /// Position → row of B; the identity unless the matching-based scaling ran.
  std::vector<std::uint64_t> scale_perm;
  /// Factor of the row at each position (indexed by position, not by row of B).
  std::vector<double> row_scale;
  /// Factor of each column of B.
  std::vector<double> col_scale;
};

/// Passes of the plain equilibration, and of the equilibration after the matching.
inline constexpr int kInfNormPasses = 5;
inline constexpr int kInfNormPassesAfterMc64 = 3;

/// The identity permutation and unit factors.
LuScalingFactors identity_lu_scaling(std::uint64_t n);
/// The scaling that `scaling` names.
LuScalingFactors compute_lu_scaling(const LuMatrix& b, LuScaling scaling);
/// `passes` rounds of row and column equilibration, starting from unit factors; no convergence
/// test.
LuScalingFactors infnorm_lu_scaling(const LuMatrix& b, int passes);
/// Matching-based scaling; a structurally singular pattern falls back to 5 equilibration passes.
LuScalingFactors mc64_lu_scaling(const LuMatrix& b);

/// A as a new matrix; `InvalidInput` "non-finite value" when a scaled entry overflows.
Result<LuMatrix> scale_sparse_columns(const LuScalingFactors& f, const LuMatrix& b);
/// A as n dense columns of n values.
std::vector<std::vector<double>> scale_dense_columns(const LuScalingFactors& f, const LuMatrix& b);

/// The scaling step of the dense engine.
struct DenseLuScaling {
  LuScalingFactors factors;
  /// The scaled columns; absent for `LuScaling::None` (the caller's columns are factored as given).
  std::optional<std::vector<std::vector<double>>> scaled;
};

/// Scales n dense basis columns; the errors are those of `LuMatrix::from_columns`.
Result<DenseLuScaling> dense_lu_scaling(std::span<const std::vector<double>> columns,
                                        std::uint64_t n, LuScaling scaling);

/// True when the factors leave every vector as it is: the identity permutation and every factor
/// exactly 1.0 (a NaN factor is not 1.0). The engines then solve in place.
bool is_trivial_lu_scaling(const LuScalingFactors& f);

}  // namespace kelvo
