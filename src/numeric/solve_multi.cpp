/*
 * Solves for nrhs right-hand sides together by walking the supernodes forward and then backward
 * over one shared block y. Each visit copies the front's rows out of y into w, sweeps them there
 * and copies them back, so a front sees what earlier fronts wrote. The right-hand sides are
 * permuted, and scaled if the factor calls for it, on the way into y and again on the way out to
 * x. The workspace supplies the scratch and must be built for the same n and nrhs, which the solve
 * checks before it writes.
 */
#include "numeric/solve_multi.hpp"

#include <algorithm>
#include <optional>

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "numeric/solve.hpp"
#include "numeric/solve_block_kernel.hpp"

namespace kelvo {

namespace {

/// row_k −= a·row_j over nrhs values.
void row_minus(double* row_k, double a, const double* row_j, std::uint64_t nrhs) {
  for (std::uint64_t c = 0; c < nrhs; ++c) row_k[c] = row_k[c] - a * row_j[c];
}

// perm turns a front position into an entry of rows, which names the row of y. With nrhs = 32, a
// position k = 2 that leads to g = 7 copies y[224..255] to w[64..95]. The range check also covers
// store_rows, which repeats the lookup unchecked and so must follow a load of the same supernode.
void load_rows(const SupernodeFactor& sn, const double* y, double* w, std::uint64_t nrhs,
               std::uint64_t n) {
  for (std::uint64_t k = 0; k < sn.front.nrow; ++k) {
    const std::uint64_t g = sn.rows[sn.front.perm[k]];
    KELVO_REQUIRE(g < n, "solve_blocked_rhs: a front row lies outside the factor");
    std::copy_n(y + g * nrhs, nrhs, w + k * nrhs);
  }
}

void store_rows(const SupernodeFactor& sn, double* y, const double* w, std::uint64_t nrhs) {
  for (std::uint64_t k = 0; k < sn.front.nrow; ++k) {
    std::copy_n(w + k * nrhs, nrhs, y + sn.rows[sn.front.perm[k]] * nrhs);
  }
}

/// Forward sweep of one front on its interleaved rows, then its D solve column by column.
void forward_rows(const FrontFactor& f, double* w, std::uint64_t nrhs) {
  const std::uint64_t nrow = f.nrow;
  const std::uint64_t nelim = f.nelim;
  const double* l = f.l.data();
  const bool blocked = nrhs >= kBlockedRhsMin;
  // Blocked: the pivot block by rows, then every row below it in one panel update that applies
  // the pivot columns in the same order, so these values match the row loops to the bit.
  const std::uint64_t row_end = blocked ? nelim : nrow;
  // Row j has received columns 0 to j − 1 when its turn comes, so it is final before it updates
  // the rows after it.
  for (std::uint64_t j = 0; j < nelim; ++j) {
    for (std::uint64_t k = j + 1; k < row_end; ++k) {
      row_minus(w + k * nrhs, l[j * nrow + k], w + j * nrhs, nrhs);
    }
  }
  if (blocked && nrow > nelim) {
    // Entry (r, t) of the view is l[nelim + r + t·nrow]. With nrow = 5 and nelim = 2, entry (1, 1)
    // is l[8], row 3 of column 1. The panel reads the finished pivot rows, so it has to follow the
    // loop above.
    const StridedView view{l, f.l.size(), nelim, 1, nrow};
    solve_block_kernel(std::span<double>(w + nelim * nrhs, (nrow - nelim) * nrhs), view,
                       std::span<const double>(w, nelim * nrhs), nrow - nelim, nelim, nrhs);
  }
  // D comes last because the rows below need the pivot values from before the D solve. Column c
  // starts at w + c and steps by nrhs.
  for (std::uint64_t c = 0; c < nrhs; ++c) solve_diagonal_strided(w + c, nrhs, f, nelim);
}

/// Backward sweep of one front on its interleaved rows.
void backward_rows(const FrontFactor& f, double* w, double* acc, std::uint64_t nrhs) {
  const std::uint64_t nrow = f.nrow;
  const std::uint64_t nelim = f.nelim;
  const double* l = f.l.data();
  const bool blocked = nrhs >= kBlockedRhsMin;
  // Blocked: the rows below the pivots are applied first, one product at a time, then the sums
  // over the pivot block; that order rounds differently from the row loops.
  if (blocked && nrow > nelim) {
    // The strides are swapped against the forward view, which gives the transpose: entry (r, t) is
    // l[nelim + r·nrow + t]. With nrow = 5 and nelim = 2, entry (1, 2) is l[9], row 4 of column 1.
    const StridedView view{l, f.l.size(), nelim, nrow, 1};
    solve_block_kernel(std::span<double>(w, nelim * nrhs), view,
                       std::span<const double>(w + nelim * nrhs, (nrow - nelim) * nrhs), nelim,
                       nrow - nelim, nrhs);
  }
  const std::uint64_t row_end = blocked ? nelim : nrow;
  // j runs from nelim down to 1 and stands for column j − 1, because an unsigned counter cannot
  // pass below 0 to end the loop.
  for (std::uint64_t j = nelim; j >= 1; --j) {
    std::fill_n(acc, nrhs, 0.0);
    const double* col = l + (j - 1) * nrow;
    for (std::uint64_t k = j; k < row_end; ++k) {
      const double a = col[k];
      const double* row_k = w + k * nrhs;
      for (std::uint64_t c = 0; c < nrhs; ++c) acc[c] = acc[c] + a * row_k[c];
    }
    double* row = w + (j - 1) * nrhs;
    for (std::uint64_t c = 0; c < nrhs; ++c) row[c] = row[c] - acc[c];
  }
}

/// n·nrhs, or none when it overflows.
std::optional<std::uint64_t> block_entries(std::uint64_t n, std::uint64_t nrhs) {
  return base::checked_mul(n, nrhs);
}

}  // namespace

MultiSolveWorkspace MultiSolveWorkspace::make(const NumericFactor& factor, std::uint64_t nrhs) {
  const auto entries = block_entries(factor.n, nrhs);
  const auto front_entries = block_entries(max_front_rows(factor), nrhs);
  // The products are checked, not wrapped: n = 2⁴⁰ with nrhs = 2²⁴ would wrap to 0 and leave empty
  // buffers.
  KELVO_REQUIRE(entries && front_entries,
                "MultiSolveWorkspace: n·nrhs entries cannot be addressed");
  MultiSolveWorkspace ws;
  ws.y.assign(*entries, 0.0);
  ws.w.assign(*front_entries, 0.0);
  ws.acc.assign(nrhs, 0.0);
  if (solve_applies_scaling(factor)) ws.scaled.assign(*entries, 0.0);
  ws.nrhs = nrhs;
  ws.n = factor.n;
  return ws;
}

Result<void> solve_blocked_rhs(const NumericFactor& factor, std::span<const double> b,
                               std::uint64_t nrhs, std::span<double> x, MultiSolveWorkspace& ws) {
  const std::uint64_t n = factor.n;
  const std::uint64_t total = base::saturating_mul(n, nrhs);
  // Both factors are compared, since n = 6 with nrhs = 4 and n = 4 with nrhs = 6 give the same 24
  // entries but another layout.
  if (ws.nrhs != nrhs || ws.n != n) {
    return fail(CoreError::dimension_mismatch(total, base::saturating_mul(ws.n, ws.nrhs)));
  }
  if (b.size() != total) return fail(CoreError::dimension_mismatch(total, b.size()));
  if (x.size() != b.size()) return fail(CoreError::dimension_mismatch(b.size(), x.size()));
  const bool scale = solve_applies_scaling(factor);
  if (!scale && !ws.scaled.empty()) {
    return fail(CoreError::dimension_mismatch(0, ws.scaled.size()));
  }
  if (scale && ws.scaled.size() != total) {
    return fail(CoreError::dimension_mismatch(total, ws.scaled.size()));
  }
  // An empty solve still has to pass the shape checks above; returning here keeps nrhs = 0 away
  // from the division that yields w_rows.
  if (nrhs == 0 || n == 0) return {};
  KELVO_REQUIRE(ws.y.size() >= total && ws.acc.size() >= nrhs && factor.perm.size() >= n &&
                    (!scale || factor.scaling.size() >= n),
                "solve_blocked_rhs: the workspace or the factor is shorter than its order");

  std::span<const double> source = b;
  if (scale) {
    for (std::uint64_t c = 0; c < nrhs; ++c) {
      for (std::uint64_t i = 0; i < n; ++i) {
        ws.scaled[c * n + i] = b[c * n + i] * factor.scaling[i];
      }
    }
    source = ws.scaled;
  }
  double* y = ws.y.data();
  // This gathers row perm[i] and turns column-major input into interleaved rows. b is not read
  // after this loop, and x is not written until both sweeps are done.
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t p = factor.perm[i];
    KELVO_REQUIRE(p < n, "solve_blocked_rhs: the permutation is out of range");
    for (std::uint64_t c = 0; c < nrhs; ++c) y[i * nrhs + c] = source[p + c * n];
  }
  const std::uint64_t w_rows = ws.w.size() / nrhs;
  for (const SupernodeFactor& sn : factor.supernodes) {
    // A front without pivots changes nothing, and updates to its rows already lie in y, so it can
    // be skipped.
    if (sn.front.nelim == 0) continue;
    require_solvable_front(sn, w_rows, "solve_blocked_rhs");
    load_rows(sn, y, ws.w.data(), nrhs, n);
    forward_rows(sn.front, ws.w.data(), nrhs);
    store_rows(sn, y, ws.w.data(), nrhs);
  }
  // Reverse order makes the rows below a front's pivots final before the pivots are solved. The
  // sweep changes pivot rows only, so store_rows puts the other rows back as they were.
  for (auto it = factor.supernodes.rbegin(); it != factor.supernodes.rend(); ++it) {
    if (it->front.nelim == 0) continue;
    load_rows(*it, y, ws.w.data(), nrhs, n);
    backward_rows(it->front, ws.w.data(), ws.acc.data(), nrhs);
    store_rows(*it, y, ws.w.data(), nrhs);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t p = factor.perm[i];
    for (std::uint64_t c = 0; c < nrhs; ++c) x[p + c * n] = y[i * nrhs + c];
  }
  if (scale) {
    for (std::uint64_t c = 0; c < nrhs; ++c) {
      // The scaling is applied a second time, indexed by original row, which is why it waits until
      // x is back in that order.
      for (std::uint64_t i = 0; i < n; ++i) x[c * n + i] = factor.scaling[i] * x[c * n + i];
    }
  }
  return {};
}

Result<std::vector<double>> solve_multi_rhs(const NumericFactor& factor, std::span<const double> b,
                                            std::uint64_t nrhs) {
  if (nrhs == 0) return std::vector<double>{};
  // A b of the wrong length is refused before the workspace is sized from n·nrhs, which may be
  // far larger than anything b could fill.
  const std::uint64_t total = base::saturating_mul(factor.n, nrhs);
  // The overflow test is needed beside the length test because a saturated total is a cap and not
  // the true size.
  if (!block_entries(factor.n, nrhs) || b.size() != total) {
    return fail(CoreError::dimension_mismatch(total, b.size()));
  }
  MultiSolveWorkspace ws = MultiSolveWorkspace::make(factor, nrhs);
  std::vector<double> x(total, 0.0);
  auto done = solve_blocked_rhs(factor, b, nrhs, x, ws);
  if (!done) return fail(std::move(done.error()));
  return x;
}

}  // namespace kelvo
