// One pivot decision of the dense partial LDLᵀ factorization at column k of a front, and the
// operations it shares with the panel path of the front factorization.
//
// `pivot_step` makes a Bunch-Kaufman choice between a 1×1 pivot at k, a 1×1 pivot brought in from
// a later eligible column and a 2×2 pivot on columns k, k+1; it then applies the relative threshold
// test, static pivoting, the zero-pivot policy, the rook rescue and delaying, counts the accepted
// pivot's inertia and eliminates it with an immediate update of the whole trailing matrix.
//
// The front is a column-major array of order n, lower triangle significant, entry (i, j) at
// i + n·j. Eligible columns are k … last−1 (the caller keeps k < last ≤ n); rows last … n−1 never
// become pivots here. Maxima of magnitudes skip NaN entries and take the first row on ties.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "dense/front/front_types.hpp"
#include "dense/pivoting/swaps.hpp"
#include "error.hpp"

namespace kelvo {

/// The running counts of one front, updated in place; they become the `FrontFactor` fields of the
/// same names.
struct PivotCounts {
  /// Eliminated pivots counted as positive eigenvalues.
  std::uint64_t pos = 0;
  /// Eliminated pivots counted as negative eigenvalues.
  std::uint64_t neg = 0;
  /// Eliminated pivots counted as zero eigenvalues.
  std::uint64_t zero = 0;
  /// 1×1 threshold failures rescued by the rook search.
  std::uint64_t rook_rescues = 0;
  /// Pivots perturbed or taken although tiny: 1×1 pivots raised to the static pivot or by the
  /// `Replace` zero-pivot policy, 2×2 blocks whose diagonal the static pivot shifted, and 1×1
  /// pivots at or below `small_pivot_tol` accepted after a rook rescue.
  std::uint64_t n_tiny = 0;
  /// 1×1 pivots accepted although they failed the threshold test.
  std::uint64_t n_threshold_fail_accepts = 0;
  /// Set, never cleared, when a pivot is perturbed or accepted against the tests.
  bool needs_refinement = false;
};

/// What the final 1×1 test or the rook rescue decides for column k.
struct PivotDecision {
  enum class Kind : std::uint8_t {
    /// Eliminate the 1×1 pivot now at (k, k).
    Accept1x1,
    /// Column k has been cleared; count it as eliminated without an update.
    ZeroPivot,
    /// Leave column k for the parent front.
    Delay,
    /// Eliminate the 2×2 pivot now at columns k, k+1 with the block (d11, d21, d22).
    Accept2x2,
  };
  Kind kind = Kind::Delay;
  /// `Accept2x2` only: the block.
  double d11 = 0.0;
  double d21 = 0.0;
  double d22 = 0.0;
};

/// The result of `pivot_step` and `apply_pivot`.
struct PivotOutcome {
  enum class Kind : std::uint8_t {
    /// Columns k (width 1) or k and k+1 (width 2) are eliminated.
    Eliminated,
    /// Nothing was eliminated; the caller moves column k out of the eligible range.
    Delayed,
  };
  Kind kind = Kind::Delayed;
  /// `Eliminated`: 1 or 2.
  std::uint64_t width = 0;

  static PivotOutcome eliminated(std::uint64_t w) { return {Kind::Eliminated, w}; }
  static PivotOutcome delayed() { return {Kind::Delayed, 0}; }
  friend bool operator==(const PivotOutcome&, const PivotOutcome&) = default;
};

/// The counts of one 2×2 pivot block, added to the `PivotCounts` fields of the same names.
struct InertiaCounts {
  /// Eliminated pivots counted as positive eigenvalues.
  std::uint64_t pos = 0;
  /// Eliminated pivots counted as negative eigenvalues.
  std::uint64_t neg = 0;
  /// Eliminated pivots counted as zero eigenvalues.
  std::uint64_t zero = 0;
  friend bool operator==(const InertiaCounts&, const InertiaCounts&) = default;
};

/// Adds a 2×2 block's counts to the front's running counts.
inline PivotCounts& operator+=(PivotCounts& counts, const InertiaCounts& block) {
  counts.pos += block.pos;
  counts.neg += block.neg;
  counts.zero += block.zero;
  return counts;
}

/// One pivot decision at column k, carried out. Errors: `NumericallyRankDeficient` (the `Fail`
/// policy meets a zero pivot) and `InvalidInput` for a non-finite 2×2 block; the front is then
/// left in an intermediate state. On `Delayed` the front may hold interchanges and a shifted 2×2
/// diagonal; the caller moves column k behind the eligible range. Interchanges go through
/// `deferred` when given (see `sym_swap`).
Result<PivotOutcome> pivot_step(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                std::uint64_t k, bool may_delay, const FrontParams& params,
                                std::span<std::uint64_t> perm, std::span<double> subdiag,
                                PivotCounts& counts, DeferredRowSwaps* deferred = nullptr);

/// The trailing update an eliminated pivot still owes when its step was told to leave it: none
/// (width 0: a zero or isolated pivot, a zero determinant, nothing below), a 1×1 pivot d[0], or a
/// 2×2 pivot with diagonal d[0], d[1] (its off-diagonal is in `subdiag`).
struct OwedUpdate {
  std::uint64_t width = 0;
  double d[2] = {0.0, 0.0};
};

/// `pivot_step` that leaves the trailing update of an eliminated pivot to the caller: the pivot
/// column (or the pair's rows) are scaled to L as usual, and `owed` says which update the
/// trailing columns still need. Applied as a packed update, it gives the bits the immediate
/// update would (the same products and differences per entry), so the front factorization merges
/// it into the next panel's update. Fronts of order 32 must not use it (their 1×1 update skips
/// all-zero column groups).
Result<PivotOutcome> pivot_step_deferring(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                          std::uint64_t k, bool may_delay,
                                          const FrontParams& params, std::span<std::uint64_t> perm,
                                          std::span<double> subdiag, PivotCounts& counts,
                                          OwedUpdate& owed, DeferredRowSwaps* deferred = nullptr);

/// The pieces of `pivot_step_deferring` for a caller that decides the interchanges itself and
/// must see every read coming (the front factorization with many pivots pending):
///
/// `try_2x2_pivot_owing` tests the 2×2 block already in place on columns k, k+1 (static pivot
/// shift, growth and conditioning tests) and eliminates it owing its update, or reports the
/// delay; nullopt when the block is rejected without delay and column k goes on to
/// `rescue_1x1_owing` with its column maximum and no delay (a `Fail` policy meeting an
/// ill-conditioned block stops first with `NumericallyRankDeficient`).
Result<std::optional<PivotOutcome>> try_2x2_pivot_owing(std::span<double> a, std::uint64_t n,
                                                        std::uint64_t k, bool may_delay,
                                                        const FrontParams& params,
                                                        std::span<double> subdiag,
                                                        PivotCounts& counts, OwedUpdate& owed);

/// `rescue_1x1_owing` is the 1×1 decision at column k with the rook rescue (which reads and may
/// interchange any eligible row and column when |(k, k)| ≤ max(u·colmax, small_pivot_tol)),
/// carried out owing its update.
Result<PivotOutcome> rescue_1x1_owing(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                      std::uint64_t k, double colmax, bool may_delay,
                                      const FrontParams& params, std::span<std::uint64_t> perm,
                                      std::span<double> subdiag, PivotCounts& counts,
                                      OwedUpdate& owed, DeferredRowSwaps* deferred = nullptr);

/// The final test of the 1×1 pivot at (k, k) with the column maximum `colmax`: static pivot,
/// strict threshold test, delay, zero-pivot policy, threshold-fail acceptance.
Result<PivotDecision> accept_1x1(std::span<double> a, std::uint64_t n, std::uint64_t k,
                                 bool may_delay, double colmax, const FrontParams& params,
                                 PivotCounts& counts);

/// Carries out a decision at column k (eliminating it, or reporting the delay).
Result<PivotOutcome> apply_pivot(const PivotDecision& decision, std::span<double> a,
                                 std::uint64_t n, std::uint64_t k, bool fused,
                                 std::span<double> subdiag, PivotCounts& counts);

/// Shifts both diagonal entries of [[d11, d21], [d21, d22]] so that its small eigenvalue reaches
/// magnitude s (static pivot); nothing when s ≤ 0 or the small eigenvalue is already that large.
std::optional<std::pair<double, double>> regularize_2x2(double d11, double d21, double d22,
                                                        double s);

/// True when the block's determinant loses more than half of its larger product to cancellation
/// (or the block is below 1e-20 in magnitude).
bool is_2x2_ill_conditioned(double d11, double d21, double d22);

/// The inertia of a 2×2 block from the signs of its (compensated) determinant and trace.
/// `InvalidInput` "non-finite 2x2 pivot block: …" when an entry is not finite.
Result<InertiaCounts> inertia_2x2(double d11, double d21, double d22);

/// The largest |(i, c)| over rows from … n−1, NaN skipped, and the first row attaining it (`from`
/// when the maximum is 0 or the range is empty).
struct ColumnMax {
  double value = 0.0;
  std::uint64_t row = 0;
};
ColumnMax column_max(std::span<const double> a, std::uint64_t n, std::uint64_t c,
                     std::uint64_t from);

/// The largest |x[i]| over i < len, NaN skipped, 0 when there is none above zero.
double largest_magnitude(const double* x, std::uint64_t len);

/// column_max(a, n, c, from).value, without the search for its row that only the pivot's row
/// needs.
double column_max_value(std::span<const double> a, std::uint64_t n, std::uint64_t c,
                        std::uint64_t from);

/// The largest off-diagonal magnitude of row and column r in the trailing matrix from column k:
/// (r, c) for c = k … r−1, then (i, r) for i = r+1 … n−1; NaN skipped, first position on ties.
ColumnMax row_column_max(std::span<const double> a, std::uint64_t n, std::uint64_t k,
                         std::uint64_t r);

/// The isolated-column rule (no nonzero entry below the diagonal of column k): static pivot,
/// zero-pivot policy and sign count without threshold test; the column below is set to 0.0 and no
/// update is owed. Returns the final diagonal value, or `NumericallyRankDeficient` under `Fail`.
Result<double> isolated_column(std::span<double> a, std::uint64_t n, std::uint64_t k,
                               const FrontParams& params, PivotCounts& counts);

/// Adds one accepted 1×1 pivot to the counts: positive when d > 0, negative when d ≤ 0 (zero and
/// negative zero included); a NaN pivot is counted as neither.
void count_1x1_sign(double d, PivotCounts& counts);

/// −x when d < 0, +x otherwise (a zero, negative-zero or NaN pivot takes the positive sign).
double signed_like(double d, double x);

}  // namespace kelvo
