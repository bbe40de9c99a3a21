/*
 * Runs the triangular and block-diagonal solves of a stored factor on one right-hand side.
 * `solve_scaled` checks lengths and applies the scaling around `solve_permuted_ldlt`, which
 * gathers b into y and visits the fronts twice: in stored order for the forward and D solves, then
 * in reverse for the backward one. Each visit copies the front's entries from y to w, works on
 * them there and writes them back, so y alone carries values from front to front. Both buffers are
 * overwritten before they are read, which lets one workspace serve many solves in turn.
 */
#include "numeric/solve.hpp"

#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

namespace {

/// A 2×2 block whose entries all lie below this magnitude counts as zero.
constexpr double kNegligibleBlock = 1e-20;
/// 2⁻⁵²: the off-diagonal of a 2×2 block above this times max(|f| + |g|, 1) is large enough to
/// divide every entry by it first, which keeps the products of a badly scaled block in range.
constexpr double kEpsilon = 2.220446049250313e-16;

/// Solves one 2×2 block [[f, e], [e, g]] in place on (*v0, *v1), or leaves it when the block is
/// negligible or its determinant vanishes against its entries. Maxima pass over NaN operands
/// (std::fmax); a NaN determinant does not count as vanishing.
void solve_two_by_two(double f, double e, double g, double* v0, double* v1) {
  const double s = std::fmax(std::fmax(std::fabs(e), std::fabs(f)), std::fabs(g));
  if (s < kNegligibleBlock) return;
  const double q = 1.0 / s;
  // a, c and d are f·g, e² and the determinant, all divided by s; as |f·q| and |q·e| are at most
  // about 1, the products stay near the size of the entries. For f = g = 1 and e = 0.9 they are 1,
  // 0.81 and 0.19: half of a exceeds |d|, so the block is left alone.
  const double a = (f * q) * g;
  const double c = (q * e) * e;
  const double d = a - c;
  if (std::fmax(0.5 * std::fabs(c), std::fmax(0.5 * std::fabs(a), kNegligibleBlock)) >
      std::fabs(d)) {
    return;
  }
  const double r0 = *v0;
  const double r1 = *v1;
  if (std::fabs(e) > std::fmax(std::fabs(f) + std::fabs(g), 1.0) * kEpsilon) {
    const double fe = f / e;
    const double ge = g / e;
    // t equals e²/(f·g − e²). With f = g = 0, e = 2 and entries (4, 6), t = −1 and the result is
    // (3, 2).
    const double t = 1.0 / (fe * ge - 1.0);
    *v0 = t * ((r0 / e) * ge - r1 / e);
    *v1 = t * (fe * (r1 / e) - r0 / e);
  } else {
    // Here e is too small to divide by, as f/e could overflow, so the determinant is formed
    // directly.
    const double det = f * g - e * e;
    *v0 = (g * r0 - e * r1) / det;
    *v1 = (f * r1 - e * r0) / det;
  }
}

/// Loads the front's entries w[k] = y[g(k)] for k < count, g(k) = rows[perm[k]].
void load_front(const SupernodeFactor& sn, std::span<const double> y, double* w,
                std::uint64_t count) {
  const std::uint64_t* perm = sn.front.perm.data();
  const std::uint64_t* rows = sn.rows.data();
  const std::uint64_t n = y.size();
  // perm maps a local position to a row slot and rows maps that slot to y: rows = {2, 5, 9} with
  // perm = {1, 0, 2} loads y[5], y[2], y[9].
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t g = rows[perm[k]];
    KELVO_REQUIRE(g < n, "solve: a front row lies outside the factor");
    w[k] = y[g];
  }
}

// The inverse of `load_front`, without range checks: both callers have loaded the same front with
// the same count before.
void store_front(const SupernodeFactor& sn, std::span<double> y, const double* w,
                 std::uint64_t count) {
  const std::uint64_t* perm = sn.front.perm.data();
  const std::uint64_t* rows = sn.rows.data();
  for (std::uint64_t k = 0; k < count; ++k) y[rows[perm[k]]] = w[k];
}

}  // namespace

void solve_front_forward(const FrontFactor& front, double* w) {
  const std::uint64_t nrow = front.nrow;
  const double* l = front.l.data();
  for (std::uint64_t j = 0; j < front.nelim; ++j) {
    // w[j] is final here, since the columns before j have already been subtracted from it. The
    // diagonal of L is taken as 1 and never read.
    const double wj = w[j];
    const double* col = l + j * nrow;
    for (std::uint64_t k = j + 1; k < nrow; ++k) w[k] = w[k] - col[k] * wj;
  }
}

void solve_front_backward(const FrontFactor& front, double* w) {
  const std::uint64_t nrow = front.nrow;
  const double* l = front.l.data();
  // j runs one ahead of the pivot index because an unsigned counter cannot go below 0. Entries
  // from j on already hold solution values when w[j − 1] is updated.
  for (std::uint64_t j = front.nelim; j >= 1; --j) {
    const double* col = l + (j - 1) * nrow;
    double t = 0.0;
    for (std::uint64_t k = j; k < nrow; ++k) t = t + col[k] * w[k];
    w[j - 1] = w[j - 1] - t;
  }
}

void require_solvable_front(const SupernodeFactor& sn, std::uint64_t w_len, const char* what) {
  const FrontFactor& f = sn.front;
  KELVO_REQUIRE(f.nelim <= f.nrow && sn.rows.size() == f.nrow && f.perm.size() == f.nrow,
                base::cat(what, ": a front's rows and local order disagree with its size"));
  // Dividing the panel length by nrow avoids overflow in nrow·nelim: 14 entries with nrow = 5 hold
  // 2 whole columns. An empty front divides by 1.
  KELVO_REQUIRE(f.l.size() / (f.nrow == 0 ? 1 : f.nrow) >= f.nelim && f.d_diag.size() >= f.nelim &&
                    f.d_subdiag.size() >= f.nelim,
                base::cat(what, ": a front's L panel or D is shorter than its pivots"));
  KELVO_REQUIRE(f.nrow <= w_len, base::cat(what, ": a front is larger than the workspace"));
  for (std::uint64_t k = 0; k < f.nrow; ++k) {
    KELVO_REQUIRE(f.perm[k] < f.nrow, base::cat(what, ": a front's local order is out of range"));
  }
}

bool solve_applies_scaling(const NumericFactor& factor) noexcept {
  return factor.scaling_outcome.kind != ScalingOutcome::Kind::NotApplied;
}

std::uint64_t max_front_rows(const NumericFactor& factor) noexcept {
  std::uint64_t m = 0;
  for (const SupernodeFactor& sn : factor.supernodes) m = std::max(m, sn.front.nrow);
  return m;
}

SolveWorkspace SolveWorkspace::make(const NumericFactor& factor) {
  SolveWorkspace ws;
  ws.y.assign(factor.n, 0.0);
  ws.w.assign(max_front_rows(factor), 0.0);
  if (solve_applies_scaling(factor)) ws.scaled.assign(factor.n, 0.0);
  return ws;
}

void solve_diagonal_strided(double* v, std::uint64_t stride, const FrontFactor& front,
                            std::uint64_t m) {
  const double* delta = front.d_diag.data();
  const double* eps = front.d_subdiag.data();
  // A nonzero eps[p] couples p with p + 1: with m = 3 and eps = {0, 3, 0}, entry 0 is divided
  // alone and entries 1 and 2 are solved together.
  std::uint64_t p = 0;
  while (p < m) {
    // A NaN off-diagonal compares unequal to zero and so opens a 2×2 block; the last position
    // is a 1×1 pivot whatever its off-diagonal entry holds.
    if (p + 1 < m && eps[p] != 0.0) {
      solve_two_by_two(delta[p], eps[p], delta[p + 1], v + p * stride, v + (p + 1) * stride);
      p += 2;
      continue;
    }
    // A zero pivot of either sign leaves its entry; a NaN pivot divides.
    if (delta[p] != 0.0) v[p * stride] = v[p * stride] / delta[p];
    p += 1;
  }
}

void solve_diagonal(std::span<double> v, const FrontFactor& front, std::uint64_t m) {
  KELVO_REQUIRE(v.size() >= m && front.d_diag.size() >= m && front.d_subdiag.size() >= m,
                "solve_diagonal: fewer entries than pivots");
  solve_diagonal_strided(v.data(), 1, front, m);
}

void solve_permuted_ldlt(const NumericFactor& factor, std::span<const double> b,
                         std::span<double> x, std::span<double> y, std::span<double> w) {
  const std::uint64_t n = factor.n;
  KELVO_REQUIRE(b.size() >= n && x.size() >= n && y.size() >= n && factor.perm.size() >= n,
                "solve_permuted_ldlt: a vector is shorter than the factor");
  y = y.first(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    KELVO_REQUIRE(factor.perm[i] < n, "solve_permuted_ldlt: the permutation is out of range");
    y[i] = b[factor.perm[i]];
  }
  for (const SupernodeFactor& sn : factor.supernodes) {
    const FrontFactor& f = sn.front;
    if (f.nelim == 0) continue;
    require_solvable_front(sn, w.size(), "solve_permuted_ldlt");
    load_front(sn, y, w.data(), f.nrow);
    solve_front_forward(f, w.data());
    // D applies to this front's pivots only; the rows below go back to y undivided, as their own
    // pivots are still to come.
    solve_diagonal_strided(w.data(), 1, f, f.nelim);
    store_front(sn, y, w.data(), f.nrow);
  }
  // Reverse order makes the rows below a front's pivots final before its backward sweep reads
  // them. The front checks of the forward loop are not repeated, since it covered the same fronts.
  for (auto it = factor.supernodes.rbegin(); it != factor.supernodes.rend(); ++it) {
    const FrontFactor& f = it->front;
    if (f.nelim == 0) continue;
    load_front(*it, y, w.data(), f.nrow);
    solve_front_backward(f, w.data());
    store_front(*it, y, w.data(), f.nrow);
  }
  for (std::uint64_t i = 0; i < n; ++i) x[factor.perm[i]] = y[i];
}

Result<void> solve_scaled(const NumericFactor& factor, std::span<const double> b,
                          std::span<double> x, SolveWorkspace& workspace) {
  const std::uint64_t n = factor.n;
  if (b.size() != n) return fail(CoreError::dimension_mismatch(n, b.size()));
  if (x.size() != n) return fail(CoreError::dimension_mismatch(n, x.size()));
  if (n == 0) return {};
  const bool scale = solve_applies_scaling(factor);
  KELVO_REQUIRE(!scale || (factor.scaling.size() >= n && workspace.scaled.size() >= n),
                "solve_scaled: the scaling vector or its workspace is shorter than the factor");
  std::span<const double> r = b;
  if (scale) {
    for (std::uint64_t i = 0; i < n; ++i) workspace.scaled[i] = b[i] * factor.scaling[i];
    r = std::span<const double>(workspace.scaled).first(n);
  }
  solve_permuted_ldlt(factor, r, x, workspace.y, workspace.w);
  if (scale) {
    for (std::uint64_t i = 0; i < n; ++i) x[i] = factor.scaling[i] * x[i];
  }
  return {};
}

Result<std::vector<double>> solve_new(const NumericFactor& factor, std::span<const double> b) {
  // A nonempty b with n = 0 goes past this shortcut and gets the mismatch error from
  // `solve_scaled`.
  if (factor.n == 0 && b.empty()) return std::vector<double>{};
  SolveWorkspace workspace = SolveWorkspace::make(factor);
  std::vector<double> x(factor.n, 0.0);
  auto done = solve_scaled(factor, b, x, workspace);
  if (!done) return fail(std::move(done.error()));
  return x;
}

}  // namespace kelvo
