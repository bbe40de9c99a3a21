// Rook pivot search and the 1×1 rescue built on it.
//
// The search alternates between a column and the row of its largest entry inside the trailing
// matrix until it meets a diagonal that passes the threshold u against its own row maximum, or an
// entry that is the largest of its row and column alike and whose 2×2 block passes both growth
// tests; at most eight passes. Two guards beyond the plain tests: a diagonal is taken only when it
// is non-zero (u·m can underflow to zero and let a zero pivot through), and a 2×2 block only when
// its determinant is finite.
#include "dense/pivoting/rook.hpp"

#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/require.hpp"
#include "dense/pivoting/swaps.hpp"

namespace kelvo {

namespace {

constexpr int kMaxPasses = 8;

/// Entry (i, j) of the symmetric front read from its lower triangle.
double sym_at(std::span<const double> a, std::uint64_t n, std::uint64_t i, std::uint64_t j) {
  return i >= j ? a[i + n * j] : a[j + n * i];
}

/// The largest magnitude of row/column x at positions t = k … n−1 other than p and q.
double cross_max(std::span<const double> a, std::uint64_t n, std::uint64_t k, std::uint64_t x,
                 std::uint64_t p, std::uint64_t q) {
  double best = 0.0;
  for (std::uint64_t t = k; t < n; ++t) {
    if (t == p || t == q) continue;
    const double v = std::fabs(sym_at(a, n, x, t));
    if (v > best) best = v;
  }
  return best;
}

bool diagonal_passes(std::span<const double> a, std::uint64_t n, std::uint64_t e, double u,
                     double m) {
  const double d = a[e + n * e];
  return d != 0.0 && std::fabs(d) >= u * m;
}

RookPivot one_by_one_at(std::uint64_t k, std::uint64_t e) {
  RookPivot out;
  out.kind = RookPivot::Kind::Pivot1x1;
  if (e != k) {
    out.swaps[0] = {k, e};
    out.n_swaps = 1;
  }
  return out;
}

/// Whether the 2×2 block on positions e and r is well conditioned and passes both growth tests.
bool block_passes(std::span<const double> a, std::uint64_t n, std::uint64_t k, std::uint64_t e,
                  std::uint64_t r, double u) {
  const std::uint64_t p = std::min(e, r);
  const std::uint64_t q = std::max(e, r);
  const double d11 = a[p + n * p];
  const double d21 = a[q + n * p];
  const double d22 = a[q + n * q];
  if (is_2x2_ill_conditioned(d11, d21, d22)) return false;
  const double mp = cross_max(a, n, k, p, p, q);
  const double mq = cross_max(a, n, k, q, p, q);
  const double det = std::fabs(d11 * d22 - d21 * d21);
  return std::isfinite(det) && det >= u * (std::fabs(d22) * mp + std::fabs(d21) * mq) &&
         det >= u * (std::fabs(d21) * mp + std::fabs(d11) * mq);
}

}  // namespace

RookPivot rook_pivot_search(std::span<const double> a, std::uint64_t n, std::uint64_t last,
                            std::uint64_t k, const FrontParams& params) {
  const double u = params.pivot_threshold;
  if (!(u > 0.0) || k >= last || k + 1 >= n) return {};
  KELVO_REQUIRE(last <= n && n <= a.size() / n,
                base::cat("rook_pivot_search: last ", last, " or array of ", a.size(),
                          " entries out of range for order ", n));
  const ColumnMax first = column_max(a, n, k, k + 1);
  if (first.value == 0.0) return {};
  std::uint64_t e = k;
  double m_e = first.value;
  std::uint64_t r = first.row;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (e < last && diagonal_passes(a, n, e, u, m_e)) return one_by_one_at(k, e);
    const ColumnMax row = row_column_max(a, n, k, r);
    if (row.value == 0.0) return {};
    if (r < last && diagonal_passes(a, n, r, u, row.value)) return one_by_one_at(k, r);
    if (r < last && e < last && m_e >= row.value && block_passes(a, n, k, e, r, u)) {
      return rook_swap_plan(k, e, r);
    }
    e = r;
    m_e = row.value;
    r = row.row;
  }
  return {};
}

RookPivot rook_swap_plan(std::uint64_t k, std::uint64_t e, std::uint64_t r) {
  RookPivot out;
  out.kind = RookPivot::Kind::Pivot2x2;
  std::uint64_t partner = r;
  if (e != k) {
    out.swaps[out.n_swaps++] = {k, e};
    if (r == k) partner = e;
  }
  if (partner != k + 1) out.swaps[out.n_swaps++] = {k + 1, partner};
  return out;
}

Result<PivotDecision> accept_1x1_or_rook(std::span<double> a, std::uint64_t n, std::uint64_t last,
                                         std::uint64_t k, double colmax, bool may_delay,
                                         const FrontParams& params, std::span<std::uint64_t> perm,
                                         PivotCounts& counts, DeferredRowSwaps* deferred) {
  KELVO_REQUIRE(k < last && last <= n && n <= a.size() / n && perm.size() >= n,
                base::cat("accept_1x1_or_rook: column ", k, " with last ", last,
                          " out of range for order ", n));
  const double d = a[k + n * k];
  const double t = std::fmax(params.pivot_threshold * colmax, params.small_pivot_tol);
  if (std::fabs(d) > t) return accept_1x1(a, n, k, may_delay, colmax, params, counts);
  const RookPivot found = rook_pivot_search(a, n, last, k, params);
  if (found.kind == RookPivot::Kind::NoPivot) {
    return accept_1x1(a, n, k, may_delay, colmax, params, counts);
  }
  counts.rook_rescues += 1;
  for (std::uint64_t s = 0; s < found.n_swaps; ++s) {
    sym_swap(a, n, found.swaps[s].first, found.swaps[s].second, perm, deferred);
  }
  if (found.kind == RookPivot::Kind::Pivot2x2) {
    return PivotDecision{PivotDecision::Kind::Accept2x2, a[k + n * k], a[k + 1 + n * k],
                         a[k + 1 + n * (k + 1)]};
  }
  const double v = a[k + n * k];
  if (std::fabs(v) <= params.small_pivot_tol) {
    counts.needs_refinement = true;
    counts.n_tiny += 1;
  }
  count_1x1_sign(v, counts);
  return PivotDecision{PivotDecision::Kind::Accept1x1};
}

}  // namespace kelvo
