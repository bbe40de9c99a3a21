// The Solver: the stateful object through which a caller factors a sparse symmetric indefinite
// matrix again and again, solves with the stored factor and reads reports.
//
// A Solver owns its settings, the symbolic analysis of the last pattern (keyed by the pattern's
// fingerprint, with a copy of the pattern so that a re-use is decided by an exact comparison), the
// numeric factor with its inertia, the caches that let a factorization of new values on the same
// pattern skip work (the analysis, the MC64 scaling, the automatic scaling decision), counters,
// profile records and its own thread pool, built at the first factorization that wants it and kept
// for the Solver's life. Nothing is shared between two Solvers. A Solver is used by one thread at
// a time; it is move-only (its pool cannot be copied).
//
// Invariants kept by every member: `pattern_key` and `pattern_copy` are present together;
// `factor` and `inertia` are present together, and with `factor` present so are `nnz_a` and
// `pattern_reused`; the per-pattern state (`auto_cb_armed`, `escalated`, `mc64_retry_off`,
// `auto_scaling_decision`, `mc64_cache`, `prev_max_n_delayed_in`) is forgotten whenever the
// pattern changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "numeric/factor_stats.hpp"
#include "numeric/factor_status.hpp"
#include "numeric/inertia.hpp"
#include "numeric/numeric_factor.hpp"
#include "numeric/numeric_workspace.hpp"
#include "numeric/pattern_fingerprint.hpp"
#include "numeric/profile.hpp"
#include "numeric/solver_options.hpp"
#include "numeric/thread_pool.hpp"
#include "ordering/ordering_method.hpp"
#include "scaling/scaling_types.hpp"
#include "sparse/csc_matrix.hpp"
#include "symbolic/analysis.hpp"
#include "symbolic/stage_timings.hpp"
#include "symbolic/symbolic_types.hpp"

namespace kelvo {

/// Copies of the index arrays of the pattern whose analysis is cached.
struct PatternCopy {
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint64_t> row_idx;
};

/// The MC64 scaling of an earlier factor of one pattern, with what it did to that matrix, so that
/// a later factorization can tell whether the vector still serves the new values.
struct Mc64Cache {
  /// The factor's scaling vector, n entries in the order of A.
  std::vector<double> scaling;
  /// One byte per column: 1 when the column stored a non-zero diagonal entry.
  std::vector<std::uint8_t> diag_mask;
  /// Largest ratio of a column's largest scaled off-diagonal magnitude to its scaled diagonal,
  /// at least 1.
  double max_ratio = 1.0;
  /// Columns whose ratio exceeded 1.
  std::uint64_t count_above_one = 0;
  /// Smallest scaled diagonal magnitude.
  double min_diag = 0.0;
  /// Mean scaled diagonal magnitude.
  double mean_diag = 0.0;
  /// The pattern the vector was computed for.
  PatternKey key;
};

/// The quality-escalation levels of `increase_quality`.
enum class QualityLevel : std::uint8_t {
  Baseline = 0,
  ScalingEnabled = 1,
  PivotRaised = 2,
  Exhausted = 3,
};

/// The thread count of a Solver's pool from the text of `RAYON_NUM_THREADS` (none when unset):
/// the number when the text, trimmed of white space, is a decimal number above zero (digits, one
/// leading '+' allowed); otherwise `fallback`.
std::size_t pool_thread_count(std::optional<std::string_view> env_value, std::size_t fallback);

class Solver {
 public:
  /// A Solver with these settings and nothing else: no analysis, factor, caches or pool.
  /// `parallel` is on when more than one processor is available to the process (off when the
  /// count cannot be read). Reads no environment variable.
  Solver(SolverOptions options, SymbolicOptions symbolic_options);

  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;
  Solver(Solver&&) noexcept;
  Solver& operator=(Solver&&) noexcept;
  ~Solver();

  // Builders; the constructors of the faces call them before the first factorization.
  /// The ordering of every later analysis.
  Solver with_ordering(OrderingMethod ordering) &&;
  /// Keep and re-use the MC64 scaling; false also forgets the cached one.
  Solver with_mc64_cache(bool enabled) &&;
  /// Keep profile records; false also forgets both records.
  Solver with_profiling(bool enabled) &&;

  // Setters the faces use after construction.
  /// Factor (and refine) inside the Solver's own pool.
  void set_parallel(bool parallel) noexcept { parallel_ = parallel; }
  /// β of the automatic cascade break; none switches it off.
  void set_auto_cascade_break(std::optional<double> beta) noexcept { auto_cascade_break_ = beta; }
  /// The settings, to adjust; they take effect at the next factorization.
  SolverOptions& mutable_options() noexcept { return options_; }

  /// Factors `a`, re-using what it can of the last factorization of the same pattern; compares
  /// the inertia with `expected` when given. Fails only by stopping on a broken internal
  /// precondition; the factor is then dropped and every cache stays usable.
  FactorStatus factor(const CscMatrix& a, std::optional<Inertia> expected = std::nullopt);
  /// `factor`, storing `reused` (when given) as the reported `pattern_reused`.
  FactorStatus factor_inner(const CscMatrix& a, std::optional<Inertia> expected,
                            std::optional<bool> reused);

  // Reports; none of them changes anything.
  /// None unless a factor and its bookkeeping and the analysis are all stored.
  std::optional<FactorStats> last_factor_stats() const;
  /// None unless profiling recorded a numeric factorization.
  std::optional<ProfileReport> profile_report() const;
  /// None unless profiling recorded a symbolic analysis in the last factorization.
  std::optional<SymbolicProfileReport> symbolic_profile_report() const;

  // What the Solver keeps, read-only.
  const SolverOptions& options() const noexcept { return options_; }
  const SymbolicOptions& symbolic_options() const noexcept { return symbolic_options_; }
  const std::optional<Inertia>& inertia() const noexcept { return inertia_; }
  const std::optional<PatternKey>& pattern_key() const noexcept { return pattern_key_; }
  const std::optional<double>& pivot_ratio_guard() const noexcept { return pivot_ratio_guard_; }
  const std::optional<double>& auto_cascade_break() const noexcept { return auto_cascade_break_; }
  const std::optional<std::uint64_t>& prev_max_n_delayed_in() const noexcept {
    return prev_max_n_delayed_in_;
  }
  const std::optional<std::uint64_t>& nnz_a() const noexcept { return nnz_a_; }
  const std::optional<NumericFactor>& factor() const noexcept { return factor_; }
  const std::optional<PatternCopy>& pattern_copy() const noexcept { return pattern_copy_; }
  const std::optional<SymbolicAnalysis>& symbolic() const noexcept { return symbolic_; }
  const std::optional<Mc64Cache>& mc64_cache() const noexcept { return mc64_cache_; }
  const std::optional<ScalingStrategy>& auto_scaling_decision() const noexcept {
    return auto_scaling_decision_;
  }
  const OrderingMethod& ordering() const noexcept { return ordering_; }
  double quality_cap() const noexcept { return quality_cap_; }
  std::uint64_t symbolic_call_count() const noexcept { return symbolic_call_count_; }
  std::uint64_t mc64_fallback_count() const noexcept { return mc64_fallback_count_; }
  std::uint64_t mc64_scaling_fallback_count() const noexcept {
    return mc64_scaling_fallback_count_;
  }
  std::uint64_t mc64_retry_attempt_count() const noexcept { return mc64_retry_attempt_count_; }
  std::uint64_t mc64_cache_hit_count() const noexcept { return mc64_cache_hit_count_; }
  /// The pool, or null before the first factorization with `parallel` on (or when it could not
  /// be built).
  ThreadPool* pool() const noexcept { return pool_.get(); }
  const NumericProfileHandle& numeric_profile() const noexcept { return numeric_profile_; }
  const std::shared_ptr<StageTimings>& symbolic_profile() const noexcept {
    return symbolic_profile_;
  }
  bool mc64_retry_off() const noexcept { return mc64_retry_off_; }
  bool parallel() const noexcept { return parallel_; }
  bool escalated() const noexcept { return escalated_; }
  bool auto_cb_armed() const noexcept { return auto_cb_armed_; }
  bool mc64_cache_enabled() const noexcept { return mc64_cache_enabled_; }
  bool profiling() const noexcept { return profiling_; }
  const std::optional<bool>& pattern_reused() const noexcept { return pattern_reused_; }
  std::uint8_t quality_level() const noexcept { return quality_level_; }

  /// The factorization's scratch, lent out so that tests can install the workspace's seams.
  NumericWorkspace& workspace() noexcept { return workspace_; }

  // ---- Operations on the stored factor (defined in solver_operations.cpp) ----
  // Every operation that needs the factor fails with `NoFactor` before anything else when none is
  // stored. The solves take b by reference, never change it and return new vectors. The plain
  // solves and the condition estimate run on the calling thread; a refined solve of one
  // right-hand side, and each column of one of 2 to 15, runs inside the Solver's pool when
  // `parallel` is on and the pool exists (the calling thread waits).
  /// x = A⁻¹·b through the factor, without refinement.
  Result<std::vector<double>> solve(std::span<const double> b) const;
  /// X = A⁻¹·B for nrhs column-major right-hand sides, without refinement.
  Result<std::vector<double>> solve_multi(std::span<const double> b, std::uint64_t nrhs) const;
  /// x = A⁻¹·b refined with `a`, the matrix that was factored, in at most 10 corrections.
  Result<std::vector<double>> solve_refined(const CscMatrix& a, std::span<const double> b) const;
  /// The same for nrhs column-major right-hand sides (`solve_refined_into`).
  Result<std::vector<double>> solve_refined_multi(const CscMatrix& a, std::span<const double> b,
                                                  std::uint64_t nrhs) const;
  /// κ₁(A) estimated as ‖A‖₁ times the estimate of ‖A⁻¹‖₁ through the factor; 0 for n = 0.
  /// `DimensionMismatch` { expected: the factor's n, got: a's n } when the orders differ.
  Result<double> estimate_condition_1norm(const CscMatrix& a) const;
  /// The smallest eigenvalue over D's 1×1 and 2×2 blocks; none without a factor or pivots.
  std::optional<double> min_diagonal() const;
  /// The largest pivot magnitude over D; none without a factor or pivots.
  std::optional<double> max_pivot_magnitude() const;
  /// The smallest pivot magnitude over D; none without a factor or pivots.
  std::optional<double> min_pivot_magnitude() const;
  /// Drops the factor and the inertia; the analysis, its key and copies, the caches and `nnz_a`
  /// stay, so the next factorization of the same pattern re-uses the analysis.
  void invalidate_factors() noexcept;
  /// Drops the analysis with its pattern key and copy; the factor stays usable for solves, and
  /// the next factorization analyses even an unchanged pattern anew.
  void invalidate_symbolic_cache() noexcept;
  /// Raises the quality settings one step for the next factorization: first inf-norm scaling in
  /// place of none, then a higher pivot threshold (never lower) up to `quality_cap`. Returns
  /// whether anything changed; false once the cap is reached.
  bool increase_quality() noexcept;
  // ---- end of the operations on the stored factor ----

 private:
  FactorStatus factor_steps(const CscMatrix& a, const std::optional<Inertia>& expected,
                            std::optional<bool> reused);
  void forget_pattern() noexcept;
  Result<void> analyse(const CscMatrix& a, const PatternKey& key);
  void ensure_pool();
  SolverOptions working_options(bool symbolic_reused);
  void print_auto_cb_line(bool armed, double beta) const;
  bool reuse_mc64_cache(const CscMatrix& a, const PatternKey& key, SolverOptions& work);
  Result<NumericFactor> run_numeric(const CscMatrix& a, const SolverOptions& work);
  void update_mc64_cache(const CscMatrix& a, const PatternKey& key, const NumericFactor& f,
                         const ScalingStrategy& run_scaling);
  bool wants_pivot_ratio_retry(const CscMatrix& a, const NumericFactor& f) const;

  SymbolicOptions symbolic_options_;
  std::optional<Inertia> inertia_;
  std::optional<PatternKey> pattern_key_;
  std::optional<double> pivot_ratio_guard_ = 1e24;
  std::optional<double> auto_cascade_break_;
  std::optional<std::uint64_t> prev_max_n_delayed_in_;
  std::optional<std::uint64_t> nnz_a_;
  std::optional<NumericFactor> factor_;
  std::optional<PatternCopy> pattern_copy_;
  SolverOptions options_;
  std::optional<SymbolicAnalysis> symbolic_;
  NumericWorkspace workspace_;
  std::optional<Mc64Cache> mc64_cache_;
  std::optional<ScalingStrategy> auto_scaling_decision_;
  OrderingMethod ordering_ = OrderingKind::Auto;
  double quality_cap_ = 0.5;
  std::uint64_t symbolic_call_count_ = 0;
  std::uint64_t mc64_fallback_count_ = 0;
  std::uint64_t mc64_scaling_fallback_count_ = 0;
  std::uint64_t mc64_retry_attempt_count_ = 0;
  /// The pool is neither copyable nor movable, so it is held by pointer.
  std::unique_ptr<ThreadPool> pool_;
  std::uint64_t mc64_cache_hit_count_ = 0;
  NumericProfileHandle numeric_profile_;
  std::shared_ptr<StageTimings> symbolic_profile_;
  bool mc64_retry_off_ = false;
  bool parallel_ = false;
  bool escalated_ = false;
  bool auto_cb_armed_ = false;
  bool mc64_cache_enabled_ = true;
  bool profiling_ = false;
  std::optional<bool> pattern_reused_;
  std::uint8_t quality_level_ = 0;
};

/// Refined solves of nrhs column-major right-hand sides with at most `max_iter` corrections: the
/// empty vector for nrhs = 0 (after the `NoFactor` and order checks), else `refine_columns` into
/// zeros.
Result<std::vector<double>> solve_refined_into(const Solver& solver, const CscMatrix& a,
                                               std::span<const double> b, std::uint64_t nrhs,
                                               std::uint64_t max_iter);

/// Refines nrhs right-hand sides into x: fewer than 16 columns one by one (each in the pool when
/// the Solver runs one; the first error ends it), 16 or more together on the calling thread.
/// Checks, in order: `NoFactor`; a's order against the factor; x of nrhs·n entries; nrhs = 0
/// succeeds; b as long as x.
Result<void> refine_columns(const Solver& solver, const CscMatrix& a, std::span<const double> b,
                            std::uint64_t nrhs, std::span<double> x, std::uint64_t max_iter);

}  // namespace kelvo
