// The numeric factorization: scaling, the supernodal drivers, the dense fast path and the dispatch.
//
// `numeric_factorize` picks a driver from the matrix's size, the analysis and the settings alone:
// one dense front for tiny or dense matrices, the task-tree driver for large branching trees with
// enough work, the sequential supernodal driver otherwise. The sequential driver runs a prologue
// (scaling, permuted matrix, absolute tolerances), factors the supernodes in index order (children
// first) and collects their factors into the `NumericFactor`; its prologue steps and that
// collection are separate functions because the task-tree driver runs the same steps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "numeric/factor_supernode.hpp"
#include "numeric/factorization_input.hpp"
#include "numeric/numeric_factor.hpp"
#include "numeric/numeric_workspace.hpp"
#include "numeric/profile.hpp"
#include "numeric/solver_options.hpp"
#include "scaling/scaling_types.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/analysis.hpp"

namespace kelvo {

/// What the prologue hands to the supernode loop.
struct NumericPrologue {
  /// The scaling vector in the order of A, with its outcome.
  ScalingResult scaling;
  /// The same vector in factorization order: entry p is scaling[perm[p]].
  std::vector<double> scaling_f;
  /// The lower triangle of P·A·Pᵀ, unscaled.
  CscMatrix permuted;
  /// The settings with absolute tolerances, when any rule changed them.
  std::optional<SolverOptions> derived;

  /// The settings every front of this factorization uses.
  const SolverOptions& settings(const SolverOptions& received) const {
    return derived ? *derived : received;
  }
};

/// Scaling stage of a supernodal driver: `compute_scaling` with the settings' strategy and the
/// matching the analysis kept; prints the unmatched-variables warning when asked to.
Result<ScalingResult> scale_for_factorization(const CscMatrix& matrix,
                                              const SymbolicAnalysis& analysis,
                                              const SolverOptions& options);

/// "warning: MC64 matching left … unmatched …" on standard error, for a `PartialSingular`
/// outcome when `partial_singular_warning` is set.
void warn_partial_singular(const ScalingOutcome& outcome, std::uint64_t n,
                           const SolverOptions& options);

/// s_f[p] = s[perm[p]].
std::vector<double> scaling_in_factor_order(std::span<const double> s,
                                            std::span<const std::uint64_t> perm);

/// Prologue steps from the scaling to the tolerances. With `timing`, the stages are timed into it
/// (and the permuted matrix's build time asked for); without, no clock is read.
Result<NumericPrologue> run_numeric_prologue(const CscMatrix& matrix,
                                             const SymbolicAnalysis& analysis,
                                             const SolverOptions& options,
                                             PrologueBreakdown* timing);

/// One flag per supernode: true unless some children list names it.
std::vector<bool> supernode_root_flags(const SymbolicAnalysis& analysis);

/// Per supernode the index of its parent (the supernode whose children list names it), none for
/// a root; children indices at or beyond the supernode count are ignored.
std::vector<std::optional<std::uint64_t>> supernode_parents(const SymbolicAnalysis& analysis);

/// A pivot (an entry of D's diagonal, or the off-diagonal of a 2×2 block) that is infinite or NaN.
struct NonFinitePivot {
  /// Factorization position of the pivot's column.
  std::uint64_t position = 0;
  /// Its value.
  double value = 0.0;
};

/// The first entry of D that is not finite among the front's eliminated pivots, if any.
std::optional<NonFinitePivot> first_non_finite_pivot(const SupernodeFactor& f);

/// The sums a driver keeps over its supernode factors.
struct FactorTotals {
  /// The supernodes' inertia summed.
  Inertia inertia;
  bool needs_refinement = false;
  /// The first pivot, in supernode order, that is not finite.
  std::optional<NonFinitePivot> non_finite;

  /// Adds the factor's counts; looks at its n pivots (not at L) for one that is not finite, while
  /// the factor is still in cache.
  void add(const SupernodeFactor& f) {
    inertia += f.inertia();
    needs_refinement = needs_refinement || f.front.needs_refinement;
    if (!non_finite) non_finite = first_non_finite_pivot(f);
  }
};

/// Fails with `InvalidInput` naming the column of A (`perm`: factorization position → index in
/// A) when some pivot is not finite. Values near the largest double can overflow inside the
/// elimination although each is finite; such a factor holds infinities or NaN and counts them in
/// its inertia, so it is never handed out as a success.
Result<void> check_pivots_finite(const FactorTotals& totals, std::span<const std::uint64_t> perm);

/// The result of a supernodal driver: its supernode factors (in supernode order) moved into a
/// `NumericFactor` with the analysis's permutation, the parents, the scaling and the summed
/// inertia; fails as `check_pivots_finite`.
Result<NumericFactor> collect_numeric_factor(const SymbolicAnalysis& analysis,
                                             std::vector<SupernodeFactor> supernodes,
                                             ScalingResult scaling);

/// The same from totals kept while factoring and the parents of `supernode_parents`: the factors,
/// by then long out of cache, are not read again.
Result<NumericFactor> collect_numeric_factor(const SymbolicAnalysis& analysis,
                                             std::vector<SupernodeFactor> supernodes,
                                             ScalingResult scaling,
                                             std::vector<std::optional<std::uint64_t>> parents,
                                             const FactorTotals& totals);

/// The sequential supernodal driver. The workspace is lent exclusively; on success `row_map` is
/// all absent and `marks` all zero again. The analysis numbers its supernodes children first.
Result<NumericFactor> factorize_sequential(const CscMatrix& matrix,
                                           const SymbolicAnalysis& analysis,
                                           const SolverOptions& options,
                                           NumericWorkspace& workspace);

/// The whole matrix as one dense front, identity permutation, no analysis needed. Fails for n = 0.
Result<NumericFactor> dense_fast_factor(const CscMatrix& matrix, const SolverOptions& options,
                                        NumericWorkspace& workspace);

enum class NumericDriver : std::uint8_t { Dense, Parallel, Sequential };

/// Least total supernode work for the task-tree driver when `par_min_flops` is unset.
inline constexpr std::uint64_t kDefaultParMinFlops = 10'000'000;

/// True for n ≥ 1 with n ≤ 16, or n ≤ 128 and 4·nnz ≥ n(n+1)/2: one dense front pays.
bool takes_dense_path(std::uint64_t n, std::uint64_t nnz) noexcept;

/// The driver `numeric_factorize` runs: a pure function of the order, the stored entries, the
/// analysis's supernode tree and `par_min_flops`.
NumericDriver choose_numeric_driver(std::uint64_t n, std::uint64_t nnz,
                                    const SymbolicAnalysis& analysis, const SolverOptions& options);

/// The entry point: dense fast path, task-tree driver or sequential driver. The task-tree driver
/// runs only inside a pool's `execute` (`inside_pool`); a bare call takes the sequential one.
Result<NumericFactor> numeric_factorize(const CscMatrix& matrix, const SymbolicAnalysis& analysis,
                                        const SolverOptions& options, NumericWorkspace& workspace);

}  // namespace kelvo
