// The dense LU engine: full n × n factors for small or dense basis matrices.
//
// The scaled basis A (see lu_scaling.hpp) is factored by right-looking elimination with threshold
// row pivoting, A[row_perm[i]][col_perm[j]] = (L·U)[i][j], L unit lower triangular and U upper
// triangular, both stored as full column-major arrays. Solves with B and Bᵀ undo the scaling around
// cores that run through L, the eta file and U. A column replacement puts the new column's spike
// last in U, restores triangular form with adjacent row operations and records them as `EtaOp`s:
// after updates P·A·Q = L·(Eₘ⋯E₁)⁻¹·U.
//
// Failure guarantees: a failed factorization builds nothing; a failed refactorization, a refused
// update and a failed solve leave the engine (and the caller's vector) exactly as they were. The
// engine's two work vectors carry no state between calls. Solves allocate nothing; an update
// allocates only its candidate arrays the first time and the eta file when it outgrows its room.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "lu/eta_op.hpp"
#include "lu/lu_params.hpp"
#include "lu/lu_scaling.hpp"

namespace kelvo {

class DenseLu {
 public:
  /// Factors the basis given as n dense columns (column j holds the n values of column j).
  /// Errors: the settings' `InvalidInput`; `DimensionMismatch` for a wrong number or length of
  /// columns; "LU basis column contains non-finite entries"; `InvalidInput` when n·n values cannot
  /// be addressed; `SingularBasis` { column } under `OnSingular::Fail`.
  static Result<DenseLu> factor(std::span<const std::vector<double>> columns, std::uint64_t n,
                                const LuParams& params);

  /// Factors new columns with the engine's own settings and dimension. All or nothing: on error
  /// the old factor, eta file and counters stay and keep solving.
  Result<void> refactor(std::span<const std::vector<double>> columns);

  /// x := B⁻¹·x. `DimensionMismatch` for a wrong length; `SingularBasis` { basis column } for a
  /// zero or non-finite diagonal of U (the highest position met first); x unchanged on error.
  Result<void> ftran(std::span<double> x);
  /// y := B⁻ᵀ·y; as `ftran`, but the lowest bad position is reported.
  Result<void> btran(std::span<double> y);
  /// The cores of `ftran` and `btran` on the scaled matrix A.
  Result<void> ftran_unscaled(std::span<double> x);
  Result<void> btran_unscaled(std::span<double> y);
  /// v (in A's row coordinates) := the eta file applied to L⁻¹ times the row-permuted v: the spike
  /// of an entering column, in position coordinates.
  Result<void> ftran_spike(std::span<double> v);

  /// Replaces the basis column `slot` by `column` (n values in B's row order). Errors, checked in
  /// this order: `DimensionMismatch`; "leaving_slot {} out of range for basis dimension {}";
  /// "LU entering column contains non-finite entries"; `NeedsRefactor` when the update budget is
  /// spent, a pivot is not safely nonzero and finite, or the growth of U passes `max_growth`.
  /// A refused update changes nothing.
  Result<void> update(std::uint64_t slot, std::span<const double> column);

  std::uint64_t n() const noexcept { return n_; }
  const LuParams& params() const noexcept { return params_; }
  /// n × n column-major; entry (i, j) at [j·n + i].
  std::span<const double> l() const noexcept { return l_; }
  std::span<const double> u() const noexcept { return u_; }
  /// Position → row of A.
  std::span<const std::uint64_t> row_perm() const noexcept { return row_perm_; }
  /// Position → column of A (a basis position), and its inverse.
  std::span<const std::uint64_t> col_perm() const noexcept { return col_perm_; }
  std::span<const std::uint64_t> col_perm_inv() const noexcept { return col_perm_inv_; }
  std::span<const EtaOp> eta_file() const noexcept { return eta_file_; }
  const LuScalingFactors& scaling() const noexcept { return scaling_; }
  std::uint64_t updates_since_refactor() const noexcept { return updates_since_refactor_; }
  /// Largest |U| over `u_ref` reached by the updates since the factorization; 1 right after it.
  double growth() const noexcept { return growth_; }
  /// Largest |U| at the factorization, at least 2⁻¹⁰²².
  double u_ref() const noexcept { return u_ref_; }
  /// Largest |A| at the factorization (0 for n = 0): updates measure pivots against it.
  double zero_ref() const noexcept { return zero_ref_; }

 private:
  DenseLu() = default;

  /// What one factorization produces; committed to the engine only as a whole.
  struct Factored {
    std::vector<double> l;
    std::vector<double> u;
    std::vector<std::uint64_t> row_perm;
    /// The identity and its inverse, built here so that committing allocates nothing.
    std::vector<std::uint64_t> col_perm;
    std::vector<std::uint64_t> col_perm_inv;
    LuScalingFactors scaling;
    double zero_ref = 0.0;
    double u_ref = 0.0;
  };
  static Result<Factored> factor_fresh(std::span<const std::vector<double>> columns,
                                       std::uint64_t n, const LuParams& params);
  /// Moves a complete factorization in; allocates nothing, so it cannot stop half-way.
  void commit(Factored f) noexcept;

  /// Runs the triangular steps of the forward core on the work vector w, which holds the gathered
  /// right-hand side. The caller guarantees w.size() == n.
  void forward_l_and_etas(std::span<double> w) const;

  LuParams params_;
  std::vector<double> l_;
  std::vector<double> u_;
  std::vector<std::uint64_t> row_perm_;
  std::vector<std::uint64_t> col_perm_;
  std::vector<std::uint64_t> col_perm_inv_;
  std::vector<EtaOp> eta_file_;
  LuScalingFactors scaling_;
  /// True when the scaling leaves every vector as it is, so solves work in place.
  bool trivial_scaling_ = true;
  /// n values: the solve cores' gathered vector.
  std::vector<double> work_;
  /// n values: the scaled copy of a right-hand side or entering column.
  std::vector<double> scaled_work_;
  /// n·n values: the candidate U of an update, swapped in when the update is accepted.
  std::vector<double> u_candidate_;
  /// n entries: the candidate column order of an update.
  std::vector<std::uint64_t> col_perm_candidate_;
  /// The row operations of the update in progress (at most 2(n−1)).
  std::vector<EtaOp> new_etas_;
  std::uint64_t n_ = 0;
  std::uint64_t updates_since_refactor_ = 0;
  double growth_ = 1.0;
  double u_ref_ = 0x1p-1022;
  double zero_ref_ = 0.0;
};

/// Right-looking LU with threshold row pivoting, in place on the n × n column-major array `a`:
/// afterwards L's multipliers lie below the diagonal and U on and above it, and `row_perm` (n
/// entries, the caller's initial order) is permuted by the interchanges. A zero pivot (magnitude
/// at most `zero_pivot_tol` times the largest |entry|) is `SingularBasis` { step } under `Fail`
/// and is raised to a floor under `Perturb`. The caller guarantees a.size() == n·n and
/// row_perm.size() == n.
Result<void> dense_lu_in_place(const LuParams& params, std::span<double> a,
                               std::span<std::uint64_t> row_perm, std::uint64_t n);

struct SplitLu {
  std::vector<double> l;
  std::vector<double> u;
};
/// Splits a factored array into a unit lower triangular L and an upper triangular U (zeros
/// elsewhere). The caller guarantees a.size() == n·n.
SplitLu split_lu(std::span<const double> a, std::uint64_t n);

/// True when `size` is exactly n·n (and n·n does not overflow).
bool holds_square(std::uint64_t size, std::uint64_t n) noexcept;

/// Largest |entry| with NaN ignored (0 for an empty array): the reference magnitudes of the
/// engine.
double max_abs_ignoring_nan(std::span<const double> a) noexcept;

/// Moves column t of the n × n column-major array to the last place, shifting columns t+1 … n−1
/// one place left; nothing happens when t + 1 ≥ n. The caller guarantees a.size() == n·n.
void rotate_column_to_end(std::span<double> a, std::uint64_t n, std::uint64_t t);

}  // namespace kelvo
