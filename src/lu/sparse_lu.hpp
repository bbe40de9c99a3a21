// The sparse LU engine for the basis matrices of a simplex-type method.
//
// B is scaled (A[i][j] = r[i]·B[S[i]][j]·c[j]), factored once by the Markowitz search and stored
// in pivot numbering: A[P[k]][Q[l]] = (L·U)[k][l], L unit lower triangular by columns, U by rows.
// Column replacements keep L and the permutations and edit U, which stays triangular in the order
// `u_order` (position → pivot number; `u_pos` is its inverse), recording each update's row
// operations as one eta list. A basis is then solved as
//   x = diag(c)·Q·U⁻¹·Eₘ⋯E₁·L⁻¹·Pᵀ·diag(r)·S·b.
// Updates are refused with `NeedsRefactor` once the budget is spent or stability is at risk; the
// caller then refactors.
//
// Every work vector, mark array and index list lives in the engine, sized once by the
// factorization. An operation borrows what it needs and returns it cleared on every path, so a
// refused update, a failed solve or a failed refactorization leaves the engine exactly as it was,
// and solves allocate nothing once their lists have grown to the longest reach seen.
// Single-threaded: one engine belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "lu/eta_op.hpp"
#include "lu/lu_matrix.hpp"
#include "lu/lu_params.hpp"
#include "lu/lu_scaling.hpp"
#include "lu/lu_symbolic.hpp"
#include "lu/markowitz.hpp"
#include "lu/sparse_accumulator.hpp"

namespace kelvo {

class SparseLu {
 public:
  /// Validates the settings, checks the ordering's dimension against the matrix
  /// (`DimensionMismatch` { matrix n, symbolic n }), scales, factors and assembles the engine.
  static Result<SparseLu> factor(const LuMatrix& b, const LuSymbolic& symbolic,
                                 const LuParams& params);
  /// Factors a new basis with the settings this engine was built with. On error the engine is
  /// exactly as it was.
  Result<void> refactor(const LuMatrix& b, const LuSymbolic& symbolic);

  /// Solves B·x = b in place. `DimensionMismatch` for a wrong length, `SingularBasis` for a U
  /// row without a usable diagonal; on error b is unchanged.
  Result<void> ftran(std::span<double> b);
  /// Solves Bᵀ·y = c in place; errors as `ftran`.
  Result<void> btran(std::span<double> c);

  /// Solves B·x = b for b given as (row of B, value) pairs in any order (repeats add up); `out`
  /// receives the nonzeros of x as (column of B, value), strictly ascending. The work follows the
  /// reach of b's pattern unless it passes ⌊sparse_rhs_max_density · n⌋ positions.
  /// `DimensionMismatch` { n, index + 1 } for the first index ≥ n, `SingularBasis` for a U row
  /// without a usable diagonal; on error `out` is empty. Either way the workspace is left at rest.
  Result<void> ftran_sparse(std::span<const std::pair<std::uint64_t, double>> rhs,
                            std::vector<std::pair<std::uint64_t, double>>& out);
  /// Solves Bᵀ·y = c for c given as (column of B, value) pairs; `out` holds (row of B, value).
  /// As `ftran_sparse` otherwise.
  Result<void> btran_sparse(std::span<const std::pair<std::uint64_t, double>> rhs,
                            std::vector<std::pair<std::uint64_t, double>>& out);

  /// Replaces column `slot` of B by the entering column given as (row, value) pairs in any order
  /// (repeats add up). `InvalidInput` for a bad slot, row or value; `NeedsRefactor` when the
  /// update is refused. On error the engine is exactly as it was.
  Result<void> update_sparse(std::uint64_t slot,
                             std::span<const std::pair<std::uint64_t, double>> entering);
  /// The same with a dense entering column of length n.
  Result<void> update(std::uint64_t slot, std::span<const double> entering);

  std::uint64_t n() const noexcept { return n_; }
  /// Stored entries of L below the diagonal plus all entries of U with its diagonal.
  std::uint64_t factor_nnz() const noexcept;
  /// Eta steps over all updates since the factorization.
  std::uint64_t eta_ops() const noexcept;
  /// Updates applied since the factorization.
  std::uint64_t updates_since_refactor() const noexcept { return eta_file_.size(); }
  /// Steps of the last update's eta list (0 without updates).
  std::uint64_t last_eta_ops() const noexcept {
    return eta_file_.empty() ? 0 : eta_file_.back().size();
  }
  /// Work count of the last solve with a sparse right-hand side.
  std::uint64_t last_sparse_solve_work() const noexcept { return sparse_ws_.last_work; }
  /// Growth of U since the factorization (1.0 right after it).
  double growth() const noexcept { return growth_; }
  /// Pivot number → row of the scaled matrix A.
  std::span<const std::uint64_t> row_perm() const noexcept { return row_perm_; }
  /// Pivot number → column of B.
  std::span<const std::uint64_t> col_perm() const noexcept { return col_perm_; }
  const LuParams& params() const noexcept { return params_; }
  /// Column k of L below its unit diagonal: row pivot numbers (ascending) and their values. The
  /// caller guarantees k < n.
  std::span<const std::uint64_t> l_column_rows(std::uint64_t k) const noexcept {
    return std::span(l_row_idx_).subspan(l_col_ptr_[k], l_col_ptr_[k + 1] - l_col_ptr_[k]);
  }
  std::span<const double> l_column_values(std::uint64_t k) const noexcept {
    return std::span(l_values_).subspan(l_col_ptr_[k], l_col_ptr_[k + 1] - l_col_ptr_[k]);
  }
  /// Row i of U: its diagonal first, then (column, value) pairs in ascending column. The caller
  /// guarantees i < n.
  std::span<const LuEntry> u_row(std::uint64_t i) const noexcept { return u_rows_[i]; }

  /// For tests: the first broken invariant of the stored factor and workspaces, or nothing. Checks
  /// the shape of every U row (diagonal first, then strictly ascending columns, each at a later
  /// position than the row), that `u_order` and `u_pos` are inverse, that the column lists are the
  /// transpose of the rows, and that every work vector is at rest.
  std::optional<std::string> check_invariants() const;

 private:
  SparseLu() = default;
  void assemble(const LuParams& params, MarkowitzFactors&& f, LuScalingFactors&& scaling);

  // Solve kernels in pivot numbering (sparse_lu_solve.cpp).
  Result<void> ftran_kernel(std::span<double> x);
  Result<void> btran_kernel(std::span<double> y);
  Result<void> u_row_step(std::uint64_t i);
  bool try_hyper_sparse_u();
  bool try_hyper_sparse_lt();
  Result<void> solve_u_reach();
  void build_l_row_pattern();
  // Solves with sparse right-hand sides (sparse_lu_hyper.cpp): sizes `sparse_ws_`, sets its cap,
  // builds L's row pattern when missing and zeroes the work count.
  void prepare_sparse_solve();

  // Column replacement (sparse_lu_update.cpp, spike_elimination.cpp).
  /// What an accepted spike-row elimination hands back besides `eta_scratch_` (its eta list)
  /// and `interchanged_` (the rows it interchanged).
  struct SpikeRowResult {
    double growth;
  };
  void compute_spike(std::uint64_t slot,
                     std::span<const std::pair<std::uint64_t, double>> entering);
  void set_pair(std::vector<LuEntry>& row, std::uint64_t j, double x);
  std::vector<LuEntry> take_row_vector(std::vector<std::vector<LuEntry>>& pool);
  void add_to_spike_row(std::uint64_t j, double v, std::uint64_t last);
  std::optional<SpikeRowResult> eliminate_spike_row(std::uint64_t t, std::uint64_t last,
                                                    double spike_t,
                                                    std::span<const std::uint64_t> affected);
  void clear_spike_row() noexcept;
  void rollback(std::uint64_t p_t) noexcept;
  void commit_column_lists(std::uint64_t t, bool interchanged);
  void rebuild_column_lists();

  /// The settings the engine was built with; never changed.
  LuParams params_;
  /// L by columns in pivot numbering: n+1 offsets, rows strictly ascending and below the diagonal.
  std::vector<std::uint64_t> l_col_ptr_;
  std::vector<std::uint64_t> l_row_idx_;
  std::vector<double> l_values_;
  /// U by rows in pivot numbering: the diagonal first, then strictly ascending columns.
  std::vector<std::vector<LuEntry>> u_rows_;
  /// Pivot number → row of A, and its inverse.
  std::vector<std::uint64_t> row_perm_;
  std::vector<std::uint64_t> row_perm_inv_;
  /// Position → pivot number in the order in which U is triangular, and its inverse.
  std::vector<std::uint64_t> u_order_;
  std::vector<std::uint64_t> u_pos_;
  /// Pivot number → column of B, and its inverse.
  std::vector<std::uint64_t> col_perm_;
  std::vector<std::uint64_t> col_perm_inv_;
  /// Per column of U, the rows other than its own holding an entry in it, ascending.
  std::vector<std::vector<std::uint64_t>> u_col_lists_;
  /// One eta list per update since the factorization, in the order applied.
  std::vector<std::vector<EtaOp>> eta_file_;
  /// The row-wise pattern of L (n+1 offsets, columns ascending); built on first need when the
  /// hyper-sparse steps are off at the factorization.
  std::vector<std::uint64_t> l_row_ptr_;
  std::vector<std::uint64_t> l_row_cols_;
  /// Workspace of the solves with sparse right-hand sides.
  SparseAccumulator sparse_ws_;
  /// Workspace of the hyper-sparse steps of the dense solves: n bytes (empty when those steps
  /// were off at the factorization), the search stack and the reach.
  std::vector<std::uint8_t> hyper_marks_;
  std::vector<std::uint64_t> hyper_stack_;
  std::vector<std::uint64_t> hyper_reach_;
  /// The scaling: position → row of B, row factors by position, column factors, and S⁻¹.
  std::vector<std::uint64_t> scale_perm_;
  std::vector<double> row_scale_;
  std::vector<double> col_scale_;
  std::vector<std::uint64_t> scale_perm_inv_;
  /// Identity permutation and unit factors: the solves then skip the scaled copy.
  bool trivial_scaling_ = true;
  /// The solves' work vector and the scaled copy of a right-hand side, n reals each.
  std::vector<double> work_;
  std::vector<double> scratch_;
  /// Update workspaces: the spike (n reals, rest 0), marks of the spike's pattern and of the
  /// heap's columns (n bytes), the spike row as a two-part sum (n reals each), the columns it
  /// touched (list and n marks), copies of the rows an update may change, and spare row vectors.
  std::vector<double> spike_;
  std::vector<std::uint8_t> update_marks_;
  std::vector<double> acc_;
  std::vector<double> comp_;
  std::vector<std::uint64_t> touched_;
  std::vector<std::uint8_t> touched_marks_;
  std::vector<std::pair<std::uint64_t, std::vector<LuEntry>>> saved_rows_;
  std::vector<std::vector<LuEntry>> row_pool_;
  std::vector<std::vector<LuEntry>> save_pool_;
  /// Update index lists: the spike's pattern in marking order, the search stack, the reach
  /// through L, the spike's nonzero rows, the affected rows, the saved slice of `u_order`, and the
  /// heap of positions of the spike-row elimination.
  std::vector<std::uint64_t> spike_pattern_;
  std::vector<std::uint64_t> spike_stack_;
  std::vector<std::uint64_t> spike_reach_;
  std::vector<std::uint64_t> spike_nz_;
  std::vector<std::uint64_t> affected_;
  std::vector<std::uint64_t> saved_order_;
  std::vector<std::uint64_t> position_heap_;
  /// The eta list and the interchanged rows of the update in progress.
  std::vector<EtaOp> eta_scratch_;
  std::vector<std::uint64_t> interchanged_;
  /// The dimension.
  std::uint64_t n_ = 0;
  /// Growth of U since the factorization, 1.0 right after it.
  double growth_ = 1.0;
  /// Largest |entry| of U right after the factorization (NaN ignored), at least 2⁻¹⁰²².
  double u_ref_ = 0x1p-1022;
  /// Largest |stored value| of the factored matrix A: new diagonals are tested against
  /// zero_pivot_tol times this.
  double zero_ref_ = 0.0;
};

}  // namespace kelvo
