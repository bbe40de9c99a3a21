// The threshold pivot step (Bunch-Kaufman choice, threshold test, static pivoting, zero-pivot
// policy, delay, inertia count, elimination) and the pivot operations the panel path shares.
//
// A 2×2 block is accepted only when its determinant is finite: with entries beyond about 1e154
// the plain determinant overflows to ±inf (and every growth test would pass) or becomes NaN, and
// accepting such a block would count no inertia or fill L with NaN. Rejected blocks are delayed or
// handed to the 1×1 rescue like any other rejected block.
#include "dense/pivoting/pivot_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/format.hpp"
#include "base/require.hpp"
#include "dense/kernels/row_kernels_avx2.hpp"
#include "dense/pivoting/rook.hpp"
#include "dense/pivoting/swaps.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

/// Magnitudes below this make a 2×2 block ill-conditioned outright, and the cancellation test
/// never asks for less than this much determinant.
constexpr double kIllConditionedFloor = 1e-20;

// The order of the tests matters: k < last and last ≤ n give n ≥ 1 before the division by n.
// Comparing n with a.size() / n asks for n·n entries without forming a product that could
// overflow.
void require_step(std::span<const double> a, std::uint64_t n, std::uint64_t last, std::uint64_t k,
                  const char* op) {
  KELVO_REQUIRE(k < last && last <= n && n <= a.size() / n,
                base::cat(op, ": column ", k, " with last ", last, " out of range for order ", n,
                          " and ", a.size(), " entries"));
}

CoreError non_finite_block(double d11, double d21, double d22) {
  return CoreError::invalid_input(
      base::cat("non-finite 2x2 pivot block: d11=", d11, ", d21=", d21, ", d22=", d22));
}

/// Eliminates the 1×1 pivot at k, or scales its column and records the update it owes.
void eliminate_or_owe_1x1(std::span<double> a, std::uint64_t n, std::uint64_t k, bool fused,
                          OwedUpdate* owed) {
  // A null `owed` asks for the trailing update now. Otherwise the column is scaled and the update
  // is recorded for later; when the scaling returns false, `owed` keeps the empty value its entry
  // point gave it.
  if (owed == nullptr) {
    eliminate_1x1(a, n, k, fused);
  } else if (scale_1x1_column(a, n, k)) {
    *owed = OwedUpdate{1, {a[k + n * k], 0.0}};
  }
}

// The record carries the two diagonal values only. The off-diagonal d21 is found in subdiag[k],
// which both callers write before coming here.
void eliminate_or_owe_2x2(std::span<double> a, std::uint64_t n, std::uint64_t k, bool fused,
                          double d11, double d21, double d22, OwedUpdate* owed) {
  if (owed == nullptr) {
    eliminate_2x2(a, n, k, fused, d11, d21, d22);
  } else if (scale_2x2_rows(a, n, k, d11, d21, d22)) {
    *owed = OwedUpdate{2, {d11, d22}};
  }
}

// Carries out a decision already made. The sign of a 1×1 pivot was counted when it was accepted,
// so that case adds nothing to `counts`, whereas a 2×2 block has its inertia counted here.
Result<PivotOutcome> apply_pivot_owing(const PivotDecision& decision, std::span<double> a,
                                       std::uint64_t n, std::uint64_t k, bool fused,
                                       std::span<double> subdiag, PivotCounts& counts,
                                       OwedUpdate* owed) {
  switch (decision.kind) {
    case PivotDecision::Kind::Accept1x1:
      eliminate_or_owe_1x1(a, n, k, fused, owed);
      return PivotOutcome::eliminated(1);
    // accept_1x1 has already zeroed the whole column, diagonal included, so there is nothing to
    // scale or subtract, yet the column still counts as one eliminated pivot.
    case PivotDecision::Kind::ZeroPivot: return PivotOutcome::eliminated(1);
    case PivotDecision::Kind::Delay: return PivotOutcome::delayed();
    case PivotDecision::Kind::Accept2x2: break;
  }
  const double d11 = decision.d11;
  const double d21 = decision.d21;
  const double d22 = decision.d22;
  // Computed ahead of the writes below, so a non-finite block returns its error with the counts,
  // subdiag and the front as they were.
  auto inertia = inertia_2x2(d11, d21, d22);
  if (!inertia) return fail(inertia.error());
  KELVO_REQUIRE(k < subdiag.size(),
                base::cat("apply_pivot: column ", k, " beyond subdiag of ", subdiag.size()));
  counts += *inertia;
  subdiag[k] = d21;
  eliminate_or_owe_2x2(a, n, k, fused, d11, d21, d22, owed);
  return PivotOutcome::eliminated(2);
}

// Decides first and eliminates second: an error from the decision returns before any elimination.
// `colmax` has to be the largest off-diagonal magnitude of column k as it stands now, after any
// swap the caller made.
Result<PivotOutcome> one_by_one_via_rescue(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                           std::uint64_t k, double colmax, bool may_delay,
                                           const FrontParams& params, std::span<std::uint64_t> perm,
                                           std::span<double> subdiag, PivotCounts& counts,
                                           OwedUpdate* owed, DeferredRowSwaps* deferred) {
  auto decision =
      accept_1x1_or_rook(a, n, last, k, colmax, may_delay, params, perm, counts, deferred);
  if (!decision) return fail(decision.error());
  return apply_pivot_owing(*decision, a, n, k, params.fused_kernels, subdiag, counts, owed);
}

/// Both growth tests of a 2×2 block, which bound its L columns by 1/u; a non-finite determinant
/// fails them.
bool passes_growth_tests(double u, double d11, double d21, double d22, double m0, double m1,
                         double det) {
  // Multiplying a row (x0, x1) by the block's inverse gives (d22·x0 − d21·x1) / det and (d11·x1 −
  // d21·x0) / det; the tests bound both through m0 and m1. With u = 0.1, d11 = d22 = 0, d21 = 2
  // and m0 = m1 = 3, det is −4 and 0.6 ≤ 4 passes; the L entries reach 1.5, under 1/u = 10.
  const double adet = std::fabs(det);
  return std::isfinite(det) && u * (std::fabs(d22) * m0 + std::fabs(d21) * m1) <= adet &&
         u * (std::fabs(d21) * m0 + std::fabs(d11) * m1) <= adet;
}

// Has three results besides an error: two columns eliminated, a delay, or an empty optional that
// tells the caller to fall back to a 1×1 pivot. The block must already sit in columns k and k+1,
// since no swap happens here.
Result<std::optional<PivotOutcome>> try_2x2_block(std::span<double> a, std::uint64_t n,
                                                  std::uint64_t k, bool may_delay,
                                                  const FrontParams& params,
                                                  std::span<double> subdiag, PivotCounts& counts,
                                                  OwedUpdate* owed) {
  double d11 = a[k + n * k];
  const double d21 = a[k + 1 + n * k];
  double d22 = a[k + 1 + n * (k + 1)];
  if (auto shifted = regularize_2x2(d11, d21, d22, params.static_pivot)) {
    d11 = shifted->first;
    d22 = shifted->second;
    // The shifted diagonal replaces the one in the front as well as the locals, so the stored
    // block and the one tested below are the same. d21 is not changed by the shift.
    a[k + n * k] = d11;
    a[k + 1 + n * (k + 1)] = d22;
    counts.needs_refinement = true;
    counts.n_tiny += 1;
  }
  // The maxima start at row k+2 because the block's own entries do not become L entries. When the
  // block ends the front both are 0, and the growth tests then pass for every finite determinant.
  const double m0 = column_max_value(a, n, k, k + 2);
  const double m1 = column_max_value(a, n, k + 1, k + 2);
  const double det = d22 * d11 - d21 * d21;
  const bool growth_ok = passes_growth_tests(params.pivot_threshold, d11, d21, d22, m0, m1, det);
  // Needed beside the growth tests: with m0 = m1 = 0 a determinant of exactly 0 satisfies 0 ≤ 0,
  // and this test is the one that rejects it.
  const bool ill = is_2x2_ill_conditioned(d11, d21, d22);
  if (growth_ok && !ill) {
    auto inertia = inertia_2x2(d11, d21, d22);
    if (!inertia) return fail(inertia.error());
    counts += *inertia;
    // A nonzero entry here is what marks columns k and k+1 as a pair for the panel update.
    subdiag[k] = d21;
    eliminate_or_owe_2x2(a, n, k, params.fused_kernels, d11, d21, d22, owed);
    return PivotOutcome::eliminated(2);
  }
  // Delay comes before the zero-pivot policy, so an ill-conditioned block fails as rank deficient
  // only once postponing it is no longer allowed.
  if (may_delay) return PivotOutcome::delayed();
  if (ill) {
    if (params.zero_pivot.kind == ZeroPivotPolicy::Kind::Fail) {
      return fail(CoreError::numerically_rank_deficient());
    }
    counts.needs_refinement = true;
  }
  return std::optional<PivotOutcome>{};
}

Result<PivotOutcome> attempt_2x2(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                 std::uint64_t k, double colmax, bool may_delay,
                                 const FrontParams& params, std::span<std::uint64_t> perm,
                                 std::span<double> subdiag, PivotCounts& counts, OwedUpdate* owed,
                                 DeferredRowSwaps* deferred) {
  auto tried = try_2x2_block(a, n, k, may_delay, params, subdiag, counts, owed);
  if (!tried) return fail(tried.error());
  if (*tried) return **tried;
  // Reached only when may_delay is false, because try_2x2_block turns a rejected block into a
  // delay otherwise; hence the literal `false`.
  return one_by_one_via_rescue(a, n, last, k, colmax, false, params, perm, subdiag, counts, owed,
                               deferred);
}

}  // namespace

// Expects x ≥ 0 and gives it d's sign. Zero, negative zero and NaN fail the comparison and yield
// +x, so a zero pivot is replaced by a positive one.
double signed_like(double d, double x) { return d < 0.0 ? -x : x; }

// Settles a column whose off-diagonal maximum is 0 and returns its final diagonal. It never delays
// and owes no update, as a zero column contributes nothing to the trailing ones. The static pivot
// is tested first and so takes precedence over the zero-pivot policy: with static_pivot = 1e-8, d
// = −1e-12 becomes −1e-8 and counts as one tiny, negative pivot.
Result<double> isolated_column(std::span<double> a, std::uint64_t n, std::uint64_t k,
                               const FrontParams& params, PivotCounts& counts) {
  double d = a[k + n * k];
  bool counted_zero = false;
  if (params.static_pivot > 0.0 && std::fabs(d) < params.static_pivot) {
    d = signed_like(d, params.static_pivot);
    counts.n_tiny += 1;
    counts.needs_refinement = true;
  } else if (std::fabs(d) <= params.zero_tol) {
    switch (params.zero_pivot.kind) {
      case ZeroPivotPolicy::Kind::Zero:
        counts.zero += 1;
        counts.needs_refinement = true;
        // Keeps the column out of the sign count below; it would otherwise be entered as zero and
        // as positive or negative too.
        counted_zero = true;
        break;
      case ZeroPivotPolicy::Kind::Fail: return fail(CoreError::numerically_rank_deficient());
      case ZeroPivotPolicy::Kind::Replace:
        // The policy value is a floor on the magnitude: with a value of 1e-10, d = −1e-20 becomes
        // −1e-10, while a d already larger than the value stays.
        d = signed_like(d, std::fmax(std::fabs(d), params.zero_pivot.value));
        counts.n_tiny += 1;
        counts.needs_refinement = true;
        break;
    }
  } else if (params.zero_pivot.kind == ZeroPivotPolicy::Kind::Zero &&
             std::fabs(d) <= params.small_pivot_tol) {
    counts.needs_refinement = true;
  }
  if (!counted_zero) count_1x1_sign(d, counts);
  a[k + n * k] = d;
  // A reported maximum of 0 covers NaN entries as well as zeros of either sign, so this loop is
  // what leaves plain 0.0 below the diagonal.
  for (std::uint64_t i = k + 1; i < n; ++i) a[i + n * k] = 0.0;
  return d;
}

// Columns recorded in counts.zero under the Zero policy do not pass through here, so each is
// counted once.
void count_1x1_sign(double d, PivotCounts& counts) {
  if (d > 0.0) {
    counts.pos += 1;
  } else if (!std::isnan(d)) {
    counts.neg += 1;
  }
  // A NaN pivot is no eigenvalue of either sign: it is left out of every count (the drivers
  // refuse a factor that holds one).
}

namespace {

/// The first strict maximum of |x[i]| over rows from … n−1 of a contiguous column, NaN skipped,
/// given `best` found before them: a scan that replaces best only on a larger value.
ColumnMax column_part_max(const double* col, std::uint64_t from, std::uint64_t n, ColumnMax best) {
  if (from >= n) return best;
  if (has_x86_v3()) {
    std::size_t at = 0;
    const double m = row_kernels_avx2::abs_max(col + from, n - from, &at);
    // abs_max counts from `from`, hence the added offset. If it finds nothing above zero it sets
    // `at` to the length, but m = 0 cannot beat a `best` that starts at 0 or more, so that index
    // is not used. The strict comparison keeps the earlier position on a tie.
    return m > best.value ? ColumnMax{m, from + at} : best;
  }
  for (std::uint64_t i = from; i < n; ++i) {
    const double v = std::fabs(col[i]);
    if (v > best.value) best = {v, i};
  }
  return best;
}

}  // namespace

// A column with nothing above zero, or an empty range, reports value 0 at row `from`; test the
// value before using the row.
ColumnMax column_max(std::span<const double> a, std::uint64_t n, std::uint64_t c,
                     std::uint64_t from) {
  return column_part_max(a.data() + n * c, from, n, ColumnMax{0.0, from});
}

double largest_magnitude(const double* x, std::uint64_t len) {
  // The null pointer skips the second scan that would locate the maximum.
  if (has_x86_v3()) return row_kernels_avx2::abs_max(x, len, nullptr);
  double best = 0.0;
  for (std::uint64_t i = 0; i < len; ++i) {
    const double v = std::fabs(x[i]);
    if (v > best) best = v;
  }
  return best;
}

double column_max_value(std::span<const double> a, std::uint64_t n, std::uint64_t c,
                        std::uint64_t from) {
  // The guard comes first because n − from is unsigned and would wrap to a huge length for from >
  // n.
  return from >= n ? 0.0 : largest_magnitude(a.data() + n * c + from, n - from);
}

// Finds the largest off-diagonal of row and column r in the symmetric front, using the lower
// triangle alone. The part left of the diagonal is read across columns k … r−1, the rest down
// column r; with n = 5, k = 1 and r = 3 that is (3,1), (3,2), then (4,3). Starting at r+1 leaves
// the diagonal out.
ColumnMax row_column_max(std::span<const double> a, std::uint64_t n, std::uint64_t k,
                         std::uint64_t r) {
  ColumnMax best{0.0, k};
  for (std::uint64_t c = k; c < r; ++c) {
    const double v = std::fabs(a[r + n * c]);
    if (v > best.value) best = {v, c};
  }
  return column_part_max(a.data() + n * r, r + 1, n, best);
}

namespace {

// Compares the diagonal with the largest entry below it and, where that is inconclusive, with the
// largest entry of row r. The result is a 1×1 pivot at k, a 1×1 pivot swapped in from r, or a 2×2
// block. Every 1×1 path still goes through the threshold test, so the choice made here is a
// proposal. Columns from `last` on may supply maxima but not pivots.
Result<PivotOutcome> pivot_step_impl(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                     std::uint64_t k, bool may_delay, const FrontParams& params,
                                     std::span<std::uint64_t> perm, std::span<double> subdiag,
                                     PivotCounts& counts, OwedUpdate* owed,
                                     DeferredRowSwaps* deferred) {
  require_step(a, n, last, k, "pivot_step");
  KELVO_REQUIRE(perm.size() >= n && subdiag.size() >= last,
                base::cat("pivot_step: perm (", perm.size(), ") or subdiag (", subdiag.size(),
                          ") too short for order ", n));
  const double alpha = params.alpha;
  const double d = a[k + n * k];
  // The scan runs to row n−1, past `last`, because growth must be bounded in every row of L.
  const ColumnMax cm = column_max(a, n, k, k + 1);
  const double colmax = cm.value;
  auto rescue = [&](double c, bool delay) {
    return one_by_one_via_rescue(a, n, last, k, c, delay, params, perm, subdiag, counts, owed,
                                 deferred);
  };
  // A single remaining column has no partner for a 2×2 block. This precedes the isolated-column
  // test, so a last column with zero off-diagonals takes the 1×1 route and may be delayed.
  if (last - k == 1) return rescue(colmax, may_delay);
  if (colmax == 0.0) {
    auto d_final = isolated_column(a, n, k, params, counts);
    if (!d_final) return fail(d_final.error());
    return PivotOutcome::eliminated(1);
  }
  if (std::fabs(d) >= alpha * colmax) return rescue(colmax, may_delay);
  const std::uint64_t r = cm.row;
  // The scan includes entry (r, k), whose magnitude is colmax, so rowmax is not below colmax.
  const double rowmax = row_column_max(a, n, k, r).value;
  // A large rowmax can justify a small diagonal: with alpha = 0.64, d = 1 and colmax = 10, the
  // right side is 64, so rowmax = 100 keeps the 1×1 pivot and rowmax = 50 does not.
  const bool keeps_1x1 = std::fabs(d) * rowmax >= alpha * colmax * colmax;
  if (r < last) {
    if (std::fabs(a[r + n * r]) >= alpha * rowmax) {
      sym_swap(a, n, k, r, perm, deferred);
      // After the swap column k holds what was row r, so the threshold must be measured against
      // rowmax rather than colmax.
      return rescue(rowmax, may_delay);
    }
    if (keeps_1x1) return rescue(colmax, may_delay);
    // Brings the entry of magnitude colmax next to the diagonal as d21. Column k merely has two of
    // its rows exchanged, so colmax stays valid for the fallback below.
    if (r != k + 1) sym_swap(a, n, k + 1, r, perm, deferred);
    return attempt_2x2(a, n, last, k, colmax, may_delay, params, perm, subdiag, counts, owed,
                       deferred);
  }
  // Row r lies at or past `last` and cannot be swapped in, which leaves column k+1 as the partner.
  // A zero coupling would make that block diagonal and gain nothing over a 1×1 pivot.
  if (keeps_1x1 || a[k + 1 + n * k] == 0.0) return rescue(colmax, may_delay);
  return attempt_2x2(a, n, last, k, colmax, may_delay, params, perm, subdiag, counts, owed,
                     deferred);
}

}  // namespace

Result<PivotOutcome> pivot_step(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                std::uint64_t k, bool may_delay, const FrontParams& params,
                                std::span<std::uint64_t> perm, std::span<double> subdiag,
                                PivotCounts& counts, DeferredRowSwaps* deferred) {
  return pivot_step_impl(a, n, last, k, may_delay, params, perm, subdiag, counts, nullptr,
                         deferred);
}

Result<PivotOutcome> pivot_step_deferring(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                          std::uint64_t k, bool may_delay,
                                          const FrontParams& params, std::span<std::uint64_t> perm,
                                          std::span<double> subdiag, PivotCounts& counts,
                                          OwedUpdate& owed, DeferredRowSwaps* deferred) {
  // Cleared before the step, so a delay, a zero pivot or an error leaves no record from an earlier
  // pivot for the caller to apply.
  owed = OwedUpdate{};
  return pivot_step_impl(a, n, last, k, may_delay, params, perm, subdiag, counts, &owed, deferred);
}

Result<std::optional<PivotOutcome>> try_2x2_pivot_owing(std::span<double> a, std::uint64_t n,
                                                        std::uint64_t k, bool may_delay,
                                                        const FrontParams& params,
                                                        std::span<double> subdiag,
                                                        PivotCounts& counts, OwedUpdate& owed) {
  // There is no `last` argument here: the check covers the front's order only, and keeping k+1
  // within the eligible columns is up to the caller.
  KELVO_REQUIRE(
      k + 1 < n && n <= a.size() / n && k < subdiag.size(),
      base::cat("try_2x2_pivot_owing: columns ", k, " and ", k + 1, " out of range for order ", n));
  owed = OwedUpdate{};
  return try_2x2_block(a, n, k, may_delay, params, subdiag, counts, &owed);
}

Result<PivotOutcome> rescue_1x1_owing(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                      std::uint64_t k, double colmax, bool may_delay,
                                      const FrontParams& params, std::span<std::uint64_t> perm,
                                      std::span<double> subdiag, PivotCounts& counts,
                                      OwedUpdate& owed, DeferredRowSwaps* deferred) {
  owed = OwedUpdate{};
  return one_by_one_via_rescue(a, n, last, k, colmax, may_delay, params, perm, subdiag, counts,
                               &owed, deferred);
}

// Tests run in a fixed order: static replacement, threshold, delay, zero-pivot policy, then
// acceptance despite the failed threshold. `colmax` must be the current off-diagonal maximum of
// column k. The column's sign or zero is counted here, so later steps must not count it again.
Result<PivotDecision> accept_1x1(std::span<double> a, std::uint64_t n, std::uint64_t k,
                                 bool may_delay, double colmax, const FrontParams& params,
                                 PivotCounts& counts) {
  KELVO_REQUIRE(k < n && n <= a.size() / n,
                base::cat("accept_1x1: column ", k, " out of range for order ", n));
  double& dk = a[k + n * k];
  const double d = dk;
  const double ad = std::fabs(d);
  // With pivot_threshold = 0.01, colmax = 50 and a tiny small_pivot_tol, t is 0.5: a pivot of 0.6
  // passes and one of exactly 0.5 does not, as the test is strict.
  const double t = std::fmax(params.pivot_threshold * colmax, params.small_pivot_tol);
  const PivotDecision accept{PivotDecision::Kind::Accept1x1};
  if (params.static_pivot > 0.0 && ad < params.static_pivot) {
    dk = signed_like(d, params.static_pivot);
    counts.n_tiny += 1;
    counts.needs_refinement = true;
    count_1x1_sign(dk, counts);
    return accept;
  }
  if (ad > t) {
    count_1x1_sign(d, counts);
    return accept;
  }
  // Nothing has been written or counted at this point, so a delayed column can be tried again
  // later from the same state.
  if (may_delay) return PivotDecision{PivotDecision::Kind::Delay};
  const ZeroPivotPolicy& policy = params.zero_pivot;
  if (ad <= params.zero_tol) {
    switch (policy.kind) {
      case ZeroPivotPolicy::Kind::Zero:
        counts.zero += 1;
        counts.needs_refinement = true;
        // Starts at k, not k+1: the diagonal is cleared with the rest, and apply_pivot_owing
        // relies on this by doing no elimination for ZeroPivot.
        for (std::uint64_t i = k; i < n; ++i) a[i + n * k] = 0.0;
        return PivotDecision{PivotDecision::Kind::ZeroPivot};
      case ZeroPivotPolicy::Kind::Fail: return fail(CoreError::numerically_rank_deficient());
      case ZeroPivotPolicy::Kind::Replace:
        dk = signed_like(d, std::fmax(ad, policy.value));
        counts.n_tiny += 1;
        counts.needs_refinement = true;
        count_1x1_sign(dk, counts);
        return accept;
    }
  }
  // Catches pivots above zero_tol but below the replacement value: with zero_tol = 1e-14 and a
  // value of 1e-8, d = 1e-10 becomes 1e-8.
  if (policy.kind == ZeroPivotPolicy::Kind::Replace && policy.value > ad) {
    dk = signed_like(d, policy.value);
    counts.n_tiny += 1;
    counts.needs_refinement = true;
    count_1x1_sign(dk, counts);
    return accept;
  }
  // The last resort keeps the value although it failed the threshold, so L entries may exceed the
  // usual bound; the counter and the refinement flag record that. A NaN pivot fails every
  // comparison above and ends here too when it cannot be delayed.
  counts.n_threshold_fail_accepts += 1;
  counts.needs_refinement = true;
  count_1x1_sign(d, counts);
  return accept;
}

Result<PivotOutcome> apply_pivot(const PivotDecision& decision, std::span<double> a,
                                 std::uint64_t n, std::uint64_t k, bool fused,
                                 std::span<double> subdiag, PivotCounts& counts) {
  return apply_pivot_owing(decision, a, n, k, fused, subdiag, counts, nullptr);
}

// Adding one shift to both diagonal entries moves both eigenvalues by that amount, which lifts the
// smaller one to magnitude s. With d11 = d22 = d21 = 1 and s = 0.1, q is 2 and the eigenvalues are
// 0 and 2, so the result is (1.1, 1.1) with eigenvalues 0.1 and 2.1. An empty result means no
// change was needed.
std::optional<std::pair<double, double>> regularize_2x2(double d11, double d21, double d22,
                                                        double s) {
  // Written as a negation so that a NaN s switches the shift off, just as zero or a negative value
  // does.
  if (!(s > 0.0)) return std::nullopt;
  const double two_b = 2.0 * d21;
  const double diff = d11 - d22;
  const double q = std::sqrt(std::max(two_b * two_b + diff * diff, 0.0));
  const double e1 = (d11 + d22 - q) * 0.5;
  const double e2 = (d11 + d22 + q) * 0.5;
  const bool e1_small = std::fabs(e2) > std::fabs(e1);
  const double small = e1_small ? e1 : e2;
  const double large = e1_small ? e2 : e1;
  if (std::fabs(small) >= s) return std::nullopt;
  double target = s;
  // The small eigenvalue keeps its sign, so the shift does not carry it across zero; an exact zero
  // takes the sign of the larger one.
  if (small < 0.0 || (small == 0.0 && large < 0.0)) target = -s;
  const double shift = target - small;
  return std::pair{d11 + shift, d22 + shift};
}

bool is_2x2_ill_conditioned(double d11, double d21, double d22) {
  const double m = std::max({std::fabs(d11), std::fabs(d21), std::fabs(d22)});
  if (m < kIllConditionedFloor) return true;
  const double r = 1.0 / m;
  // Each product is scaled by 1/m before its second factor enters, so the scaled factor is about 1
  // at most and large entries do not overflow as d11·d22 could.
  const double x = d22 * (d11 * r);
  const double y = (r * d21) * d21;
  const double need = std::max({0.5 * std::fabs(x), 0.5 * std::fabs(y), kIllConditionedFloor});
  return need > std::fabs(x - y);
}

// Reads the eigenvalue signs from determinant and trace, returned as positive, negative and zero
// counts. For d11 = d22 = 1 and d21 = 2 the determinant is −3, giving one of each sign.
Result<InertiaCounts> inertia_2x2(double d11, double d21, double d22) {
  if (!std::isfinite(d11) || !std::isfinite(d21) || !std::isfinite(d22)) {
    return fail(non_finite_block(d11, d21, d22));
  }
  // The second fma recovers the rounding error of w, and subtracting it corrects the first. A
  // plain difference of rounded products could get the sign wrong when they nearly cancel.
  auto compensated_det = [](double x11, double x21, double x22) {
    const double w = x21 * x21;
    return std::fma(x11, x22, -w) - std::fma(x21, x21, -w);
  };
  double det = compensated_det(d11, d21, d22);
  double tr = d11 + d22;
  if (std::isnan(det)) {
    // Entries beyond about 1e154 overflow the products (inf − inf); the signs of determinant
    // and trace do not change under a power-of-two scaling that brings the block near 1.
    const double m = std::max({std::fabs(d11), std::fabs(d21), std::fabs(d22)});
    // Scaling by 2^−e puts the largest magnitude in [1, 2): for m = 3·2^600, e is 601 and the
    // scaled value 1.5. The determinant and the trace must both be taken from the scaled entries.
    const int e = std::ilogb(m);
    const double s11 = std::ldexp(d11, -e);
    const double s21 = std::ldexp(d21, -e);
    const double s22 = std::ldexp(d22, -e);
    det = compensated_det(s11, s21, s22);
    tr = s11 + s22;
  }
  if (det < 0.0) return InertiaCounts{1, 1, 0};
  // A positive determinant means both eigenvalues share a sign, which the trace gives. In the
  // zero-determinant cases below, one eigenvalue is 0 and the trace equals the other.
  if (det > 0.0) return tr > 0.0 ? InertiaCounts{2, 0, 0} : InertiaCounts{0, 2, 0};
  if (tr > 0.0) return InertiaCounts{1, 0, 1};
  if (tr < 0.0) return InertiaCounts{0, 1, 1};
  return InertiaCounts{0, 0, 2};
}

}  // namespace kelvo
