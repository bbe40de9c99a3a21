// The front factorization drivers: the column-by-column path, the blocked path (panels with lazy
// column updates and inline decisions, then one trailing update per panel, optionally split into
// parallel column chunks), and the assembly of the result.
//
// Invariants between panels: columns k … n−1 hold the Schur complement of the k eliminated pivots,
// except for the pending pivots (those of the last pivot step), whose update every column from k
// on still lacks; positions last … ncol−1 hold the delayed columns; `subdiag` is zero except at
// the first column of each accepted 2×2 pair. Inside a panel, column j is brought up to date from
// the pending pivots and the panel's i earlier pivots just before it is decided, and columns
// beyond the panel only in the trailing update, which applies the pending pivots first.
//
// Deferring the pivot step's update saves one pass over the trailing matrix per pivot step and
// changes no bit: the packed update forms each entry's product and difference exactly as the
// immediate update would, in the same pivot order. Only an interchange needs care, since it moves
// entries between the row and column roles that those products depend on: the entries it would
// move across are brought up to date first and then kept out of the pending update.
#include "dense/factor_front.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "dense/kernel_knobs.hpp"
#include "dense/packed_tiles.hpp"
#include "dense/panel_update.hpp"
#include "dense/pivot_step.hpp"
#include "dense/swaps.hpp"
#include "dense/update_kernels.hpp"

namespace kelvo {

namespace {

/// Fewer undecided columns than this go column by column.
constexpr std::uint64_t kMinPanelColumns = 8;
/// Fronts of this order with every column fully summed take the column-by-column path and its
/// leading-dimension-32 kernels.
constexpr std::uint64_t kBlock32 = 32;
/// An L entry above this magnitude marks the factor as needing refinement.
constexpr double kLargeMultiplier = 1e6;
/// Trailing columns at or beyond which an update is split into chunks, however few its pivots.
/// The update touches the whole trailing triangle (m²/2 entries, over 131072 here) even for one
/// pivot, and on indefinite fronts most updates carry only two or three pivots: the pivot steps
/// stop most panels early. Left whole, those thin updates kept large fronts on one thread.
constexpr std::uint64_t kIntraFrontMinColumns = 512;
/// Row interchanges recorded before they are applied to the finished L columns in one sweep.
constexpr std::size_t kDeferredSwapBatch = 64;
/// Chunks per thread of a split update.
constexpr std::uint64_t kChunksPerThread = 4;

using ChunkScratch = tbb::enumerable_thread_specific<PackBuffers>;

/// The working state of one call.
struct FrontRun {
  FrontRun(DenseMatrix& front, std::uint64_t ncol_, bool may_delay_, const FrontParams& params_,
           FrontWorkspace& ws_)
      : a(front.data), n(front.n), ncol(ncol_), may_delay(may_delay_), params(params_), ws(ws_) {}

  std::span<double> a;
  std::uint64_t n = 0;
  std::uint64_t ncol = 0;
  bool may_delay = false;
  const FrontParams& params;
  FrontWorkspace& ws;
  /// Local order, position → assembled index.
  std::vector<std::uint64_t> perm;
  /// End of the undecided part of the fully summed block.
  std::uint64_t last = 0;
  /// Pivots eliminated so far.
  std::uint64_t k = 0;
  PivotCounts counts;
  /// Per-thread packing buffers of split trailing updates, made at the first split.
  std::optional<ChunkScratch> chunk_scratch;
  /// Whether a pivot step leaves its trailing update pending, to be merged into the next update.
  bool defer = false;
  /// The pending pivots (those of the last pivot step): positions pend_k0 … pend_k0+pend_n−1,
  /// just before k, whose update no column from the current panel on has received yet.
  std::uint64_t pend_k0 = 0;
  std::uint64_t pend_n = 0;
  /// D's diagonal of the pivots one trailing update applies: the pending ones, then the panel's.
  std::array<double, MAX_N_ELIM> update_d{};
  /// Packing buffers of single-column catch-ups with the pending pivots.
  PackBuffers refresh_pack;
  /// The packing buffers taken from the workspace for the sequential trailing updates.
  PackBuffers* pack = nullptr;
  /// Row fix_row's entries in columns fix_c0 … fix_c1−1 already hold the pending pivots' update:
  /// an interchange made while pivots were pending moved them there after bringing them up to
  /// date. Every update that reaches them applies only the pivots after the pending ones.
  std::uint64_t fix_row = 0;
  std::uint64_t fix_c0 = 0;
  std::uint64_t fix_c1 = 0;
  /// Saved entries around updates that must not reach them twice (`nrow` entries at most).
  std::vector<double> saved;

  double& at(std::uint64_t i, std::uint64_t j) { return a[i + n * j]; }
  bool fused() const { return params.fused_kernels; }
};

void start_run(FrontRun& s) {
  s.perm.resize(s.n);
  for (std::uint64_t i = 0; i < s.n; ++i) s.perm[i] = i;
  s.last = s.ncol;
  s.ws.subdiag.clear();
  s.ws.subdiag.resize(s.n, 0.0);
}

/// One `pivot_step` on column k: a delayed column moves behind the eligible range. With
/// `deferring` (every column up to date, nothing pending), the step's trailing update is left
/// pending for the next panel's update.
Result<void> column_step(FrontRun& s, bool deferring = false) {
  OwedUpdate owed;
  auto out = deferring ? pivot_step_deferring(s.a, s.n, s.last, s.k, s.may_delay, s.params,
                                              s.perm, s.ws.subdiag, s.counts, owed)
                       : pivot_step(s.a, s.n, s.last, s.k, s.may_delay, s.params, s.perm,
                                    s.ws.subdiag, s.counts);
  if (!out) return fail(out.error());
  if (owed.width > 0) {
    s.pend_k0 = s.k;
    s.pend_n = owed.width;
    s.update_d[0] = owed.d[0];
    s.update_d[1] = owed.d[1];
  }
  if (out->kind == PivotOutcome::Kind::Delayed) {
    sym_swap(s.a, s.n, s.k, s.last - 1, s.perm);
    s.last -= 1;
  } else {
    s.k += out->width;
  }
  return {};
}

FrontFactor assemble(FrontRun& s) {
  const std::uint64_t n = s.n;
  const std::uint64_t nelim = s.k;
  const std::span<const double> sub = s.ws.subdiag;
  FrontFactor f;
  f.l.assign(n * nelim, 0.0);
  f.d_diag.assign(nelim, 0.0);
  f.d_subdiag.assign(sub.begin(), sub.begin() + static_cast<std::ptrdiff_t>(nelim));
  bool large = false;
  auto copy_column = [&](std::uint64_t c, std::uint64_t from) {
    f.l[c + n * c] = 1.0;
    for (std::uint64_t r = from; r < n; ++r) {
      const double v = s.at(r, c);
      f.l[r + n * c] = v;
      large = large || std::fabs(v) > kLargeMultiplier;
    }
  };
  std::uint64_t c = 0;
  while (c < nelim) {
    if (c + 1 < nelim && sub[c] != 0.0) {
      f.d_diag[c] = s.at(c, c);
      f.d_diag[c + 1] = s.at(c + 1, c + 1);
      copy_column(c, c + 2);
      copy_column(c + 1, c + 2);
      c += 2;
    } else {
      f.d_diag[c] = s.at(c, c);
      copy_column(c, c + 1);
      c += 1;
    }
  }
  f.perm = std::move(s.perm);
  f.perm_inv.assign(n, 0);
  for (std::uint64_t p = 0; p < n; ++p) f.perm_inv[f.perm[p]] = p;
  const std::uint64_t ncb = n - nelim;
  std::vector<double> contrib;
  if (s.ws.spare_contrib) {
    contrib = std::move(*s.ws.spare_contrib);
    s.ws.spare_contrib.reset();
  }
  contrib.clear();
  contrib.resize(ncb * ncb, 0.0);
  for (std::uint64_t cc = 0; cc < ncb; ++cc) {
    for (std::uint64_t r = cc; r < ncb; ++r) contrib[r + ncb * cc] = s.at(nelim + r, nelim + cc);
  }
  f.contrib = std::move(contrib);
  f.nrow = n;
  f.ncol = s.ncol;
  f.nelim = nelim;
  f.ncb = ncb;
  f.n_del_out = s.ncol - nelim;
  f.pos = s.counts.pos;
  f.neg = s.counts.neg;
  f.zero = s.counts.zero;
  f.rook_rescues = s.counts.rook_rescues;
  f.n_tiny = s.counts.n_tiny;
  f.n_threshold_fail_accepts = s.counts.n_threshold_fail_accepts;
  f.zero_tol = s.params.zero_tol;
  f.zero_tol_sq = s.params.zero_tol_sq;
  f.needs_refinement = s.counts.needs_refinement || large;
  return f;
}

// ---- one panel ----

void trailing_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail, PackBuffers& pack);
void catch_up_pending(FrontRun& s, std::uint64_t c);

/// Entry (r, c), r ≥ c, starting from value v, after the packed update of the pivots at positions
/// k0 … k0+d.size()−1: the same products, sums and differences in the same order as the tile
/// computation, so the value is the one that update would store.
double updated_entry(const FrontRun& s, double v, std::uint64_t r, std::uint64_t c,
                     std::uint64_t k0, std::span<const double> d) {
  const std::uint64_t n = s.n;
  const std::uint64_t ne = d.size();
  auto l = [&](std::uint64_t row, std::uint64_t t) { return s.a[row + n * (k0 + t)]; };
  std::uint64_t t = 0;
  while (t < ne) {
    if (t + 1 < ne && s.ws.subdiag[k0 + t] != 0.0) {
      const double d21 = s.ws.subdiag[k0 + t];
      const double l1 = l(c, t);
      const double l2 = l(c, t + 1);
      const double b0 = d[t] * l1 + d21 * l2;
      const double b1 = l1 * d21 + l2 * d[t + 1];
      const double a0 = l(r, t);
      const double a1 = l(r, t + 1);
      v = s.fused() ? std::fma(-b1, a1, std::fma(-b0, a0, v)) : v - (b1 * a1 + b0 * a0);
      t += 2;
      continue;
    }
    if (d[t] != 0.0) {
      const double b0 = l(c, t) * d[t];
      const double a0 = l(r, t);
      v = s.fused() ? std::fma(-b0, a0, v) : v - b0 * a0;
    }
    t += 1;
  }
  return v;
}

/// Entry (max(i, j), min(i, j)) as it stands once the pending pivots have reached it.
double pending_entry(const FrontRun& s, std::uint64_t i, std::uint64_t j) {
  const std::uint64_t r = std::max(i, j);
  const std::uint64_t c = std::min(i, j);
  return updated_entry(s, s.a[r + s.n * c], r, c, s.pend_k0,
                       std::span<const double>(s.update_d.data(), s.pend_n));
}

/// row_column_max(j, p) on the values the pending pivots would give; column j is up to date.
double pending_row_column_max(const FrontRun& s, std::uint64_t j, std::uint64_t p) {
  double best = std::fabs(s.a[p + s.n * j]);
  for (std::uint64_t c = j + 1; c < p; ++c) best = std::max(best, std::fabs(pending_entry(s, p, c)));
  for (std::uint64_t i = p + 1; i < s.n; ++i) {
    const double v = std::fabs(pending_entry(s, i, p));
    if (v > best) best = v;
  }
  return best;
}

/// sym_swap(q, p), q < p, while pivots are pending: the entries whose triangle orientation the
/// interchange reverses ((m, q) and (p, m) for q < m < p, and (p, q), whose row and column trade
/// roles) are brought up to date first, since the pending update's products depend on the
/// orientation; column q is then brought up to date around them, and row p's entries in columns
/// q+1 … p−1 are recorded as already updated.
void swap_with_pending(FrontRun& s, std::uint64_t q, std::uint64_t p) {
  const std::uint64_t n = s.n;
  for (std::uint64_t m = q + 1; m < p; ++m) {
    const double col_q = pending_entry(s, m, q);
    const double row_p = pending_entry(s, p, m);
    s.at(m, q) = col_q;
    s.at(p, m) = row_p;
  }
  // (p, q) keeps its place, but its row and column change roles.
  s.at(p, q) = pending_entry(s, p, q);
  sym_swap(s.a, n, q, p, s.perm);
  // Column q's rows q+1 … p are up to date; the others still lack the pending pivots.
  const auto first = s.a.begin() + static_cast<std::ptrdiff_t>(q * n + q + 1);
  s.saved.assign(first, first + static_cast<std::ptrdiff_t>(p - q));
  catch_up_pending(s, q);
  std::copy(s.saved.begin(), s.saved.end(), first);
  s.fix_row = p;
  s.fix_c0 = q + 1;
  s.fix_c1 = p;
}

enum class PanelEnd : std::uint8_t { Full, StopForPivotStep, StopWithDelay };

struct PanelResult {
  /// Pivots the panel eliminated (columns k … k+npiv−1).
  std::uint64_t npiv = 0;
  PanelEnd end = PanelEnd::Full;
  /// The first column the panel did not bring up to date.
  std::uint64_t trail = 0;
};

/// Tries the 2×2 block on columns j, j+1 (both up to date). Returns whether it was accepted.
Result<bool> panel_2x2(FrontRun& s, std::uint64_t j, std::uint64_t i) {
  const FrontParams& p = s.params;
  double d11 = s.at(j, j);
  const double d21 = s.at(j + 1, j);
  double d22 = s.at(j + 1, j + 1);
  if (p.static_pivot > 0.0) {
    if (auto shifted = regularize_2x2(d11, d21, d22, p.static_pivot)) {
      d11 = shifted->first;
      d22 = shifted->second;
      s.at(j, j) = d11;
      s.at(j + 1, j + 1) = d22;
      s.counts.needs_refinement = true;
      s.counts.n_tiny += 1;
    }
  }
  const double m0 = column_max(s.a, s.n, j, j + 2).value;
  const double m1 = column_max(s.a, s.n, j + 1, j + 2).value;
  const double det = d22 * d11 - d21 * d21;
  const double adet = std::fabs(det);
  const double u = p.pivot_threshold;
  // Written so that a NaN or infinite determinant rejects the block.
  const bool rejected = !std::isfinite(det) ||
                        !(u * (std::fabs(d21) * m1 + std::fabs(d22) * m0) <= adet) ||
                        is_2x2_ill_conditioned(d11, d21, d22) ||
                        !(u * (std::fabs(d11) * m1 + std::fabs(d21) * m0) <= adet);
  if (rejected) return false;
  auto inertia = inertia_2x2(d11, d21, d22);
  if (!inertia) return fail(inertia.error());
  s.counts.pos += inertia->pos;
  s.counts.neg += inertia->neg;
  s.counts.zero += inertia->zero;
  s.ws.panel_d[i] = d11;
  s.ws.panel_d[i + 1] = d22;
  s.ws.subdiag[j] = d21;
  if (det != 0.0) {
    const double rdet = 1.0 / det;
    for (std::uint64_t r = j + 2; r < s.n; ++r) {
      const double x0 = s.at(r, j);
      const double x1 = s.at(r, j + 1);
      s.at(r, j) = (d22 * x0 - d21 * x1) * rdet;
      s.at(r, j + 1) = (d11 * x1 - d21 * x0) * rdet;
    }
  }
  return true;
}

Result<PanelResult> factor_panel(FrontRun& s, std::uint64_t w) {
  const FrontParams& p = s.params;
  const std::uint64_t k = s.k;
  const std::uint64_t n = s.n;
  const double alpha = p.alpha;
  const double u = p.pivot_threshold;
  auto stop = [&](std::uint64_t i, PanelEnd end, std::uint64_t trail) {
    return PanelResult{i, end, trail};
  };
  std::uint64_t i = 0;
  while (i < w) {
    const std::uint64_t j = k + i;
    catch_up_pending(s, j);
    apply_panel_pivots(s.a, n, k, i, j, s.ws.panel_d, s.ws.subdiag, s.fused());
    const ColumnMax cm = column_max(s.a, n, j, j + 1);
    const double colmax = cm.value;
    const double d = s.at(j, j);
    const double ad = std::fabs(d);
    if (colmax == 0.0 || j + 1 == n) {
      auto dd = isolated_column(s.a, n, j, p, s.counts);
      if (!dd) return fail(dd.error());
      s.ws.panel_d[i] = *dd;
      i += 1;
      continue;
    }
    if (!(ad < alpha * colmax)) {
      if (u > 0.0 && std::fmax(u * colmax, p.small_pivot_tol) >= ad) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      auto dec = accept_1x1(s.a, n, j, s.may_delay, colmax, p, s.counts);
      if (!dec) return fail(dec.error());
      if (dec->kind == PivotDecision::Kind::Delay) return stop(i, PanelEnd::StopWithDelay, j + 1);
      if (dec->kind == PivotDecision::Kind::ZeroPivot) {
        s.ws.panel_d[i] = 0.0;
      } else {
        const double dj = s.at(j, j);
        if (dj != 0.0) {
          const double r = 1.0 / dj;
          for (std::uint64_t row = j + 1; row < n; ++row) s.at(row, j) *= r;
        }
        s.ws.panel_d[i] = dj;
      }
      i += 1;
      continue;
    }
    const std::uint64_t pr = cm.row;
    if (!(j + 1 < s.last && i + 1 < w && pr < s.last && (pr == j + 1 || i == 0))) {
      return stop(i, PanelEnd::StopForPivotStep, j + 1);
    }
    std::uint64_t trail_if_rejected = j + 1;
    const double keep_bound = alpha * colmax * colmax;
    if (pr == j + 1) {
      catch_up_pending(s, j + 1);
      apply_panel_pivots(s.a, n, k, i, j + 1, s.ws.panel_d, s.ws.subdiag, s.fused());
      const double rowmax =
          std::max(std::fabs(s.at(j + 1, j)), column_max(s.a, n, j + 1, j + 2).value);
      if (std::fabs(s.at(j + 1, j + 1)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 2);
      }
      trail_if_rejected = j + 2;
    } else if (s.pend_n == 0) {
      const double rowmax = row_column_max(s.a, n, j, pr).value;
      if (std::fabs(s.at(pr, pr)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      sym_swap(s.a, n, j + 1, pr, s.perm);
    } else {
      const double rowmax = pending_row_column_max(s, j, pr);
      if (std::fabs(pending_entry(s, pr, pr)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      swap_with_pending(s, j + 1, pr);
      trail_if_rejected = j + 2;
    }
    auto accepted = panel_2x2(s, j, i);
    if (!accepted) return fail(accepted.error());
    if (!*accepted) return stop(i, PanelEnd::StopForPivotStep, trail_if_rejected);
    i += 2;
  }
  return stop(w, PanelEnd::Full, k + w);
}

// ---- trailing update ----

bool plain_panel(const FrontRun& s, std::uint64_t npiv) {
  for (std::uint64_t t = 0; t < npiv; ++t) {
    if (s.ws.panel_d[t] == 0.0) return false;
    if (t + 1 < npiv && s.ws.subdiag[s.k + t] != 0.0) return false;
  }
  return true;
}

bool split_update(const FrontRun& s, std::uint64_t m, std::uint64_t npiv) {
  if (!s.params.intra_front) return false;
  return base::saturating_mul(m, npiv) >= intrafront_min_area() || m >= kIntraFrontMinColumns;
}

/// The pivots one trailing update applies: positions k0 … k0+d.size()−1 with D's diagonal d.
struct UpdatePivots {
  std::uint64_t k0 = 0;
  std::span<const double> d;
};

/// The trailing update in disjoint column chunks of a fixed width, run in parallel on the current
/// arena. Isolation keeps a thread that waits for the chunks from picking up outer work that
/// would want the workspace its front already holds.
void chunked_update(FrontRun& s, const UpdatePivots& piv, std::uint64_t trail) {
  const std::uint64_t n = s.n;
  const std::uint64_t m = n - trail;
  const std::uint64_t threads =
      static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::uint64_t width =
      std::max<std::uint64_t>(1, tile_count(m, kChunksPerThread * threads));
  const std::uint64_t chunks = tile_count(m, width);
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
  ChunkScratch& scratch = *s.chunk_scratch;
  const std::span<const double> panel = s.a.first(trail * n);
  const std::span<const double> subdiag = s.ws.subdiag;
  const bool fused = s.fused();
  const std::span<double> a = s.a;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, chunks, 1),
        [&](const tbb::blocked_range<std::uint64_t>& range) {
          PackBuffers& pack = scratch.local();
          for (std::uint64_t idx = range.begin(); idx != range.end(); ++idx) {
            const std::uint64_t first = trail + idx * width;
            const std::uint64_t cols = std::min(width, n - first);
            apply_schur_panel_range(panel, a.subspan(first * n, cols * n), first, n, piv.k0,
                                    piv.d.size(), piv.d, subdiag, fused, &pack);
          }
        },
        tbb::simple_partitioner());
  });
}

/// The column-by-column trailing update used with packing off for panels the strided kernels do
/// not take (a 2×2 pair, a zero pivot or a single pivot).
void columnwise_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail) {
  const std::uint64_t n = s.n;
  auto seg = [&](std::uint64_t c, std::uint64_t t) { return s.a.subspan(c * n + t, n - t); };
  std::uint64_t pos = 0;
  while (pos < npiv) {
    const std::uint64_t c = s.k + pos;
    const double d11 = s.ws.panel_d[pos];
    if (pos + 1 < npiv && s.ws.subdiag[c] != 0.0) {
      const double d21 = s.ws.subdiag[c];
      const double d22 = s.ws.panel_d[pos + 1];
      for (std::uint64_t t = trail; t < n; ++t) {
        const double x0 = s.at(t, c);
        const double x1 = s.at(t, c + 1);
        const double w0 = d11 * x0 + d21 * x1;
        const double w1 = d21 * x0 + d22 * x1;
        if (s.fused()) {
          axpy2_minus_unroll4(seg(t, t), seg(c, t), seg(c + 1, t), w0, w1);
        } else {
          axpy2_minus_unroll4_nofma(seg(t, t), seg(c, t), seg(c + 1, t), w0, w1);
        }
      }
      pos += 2;
      continue;
    }
    if (d11 != 0.0) {
      for (std::uint64_t t = trail; t < n; ++t) {
        const double wgt = s.at(t, c) * d11;
        if (wgt == 0.0) continue;
        if (s.fused()) {
          axpy_minus_unroll4(seg(t, t), seg(c, t), wgt);
        } else {
          axpy_minus_unroll4_nofma(seg(t, t), seg(c, t), wgt);
        }
      }
    }
    pos += 1;
  }
}

/// Applies the pending pivots and the panel's `npiv` pivots to columns trail … n−1, then clears
/// the pending pivots. The pending ones come first, as an immediate update would have applied
/// them before the panel's.
void trailing_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail, PackBuffers& pack) {
  const std::uint64_t n = s.n;
  const std::uint64_t pending = s.pend_n;
  // Entries already updated by the pending pivots: saved now, given only the panel's after.
  const std::uint64_t fix0 = std::max(s.fix_c0, trail);
  const std::uint64_t fix1 = s.fix_c1;
  if (pending > 0 && fix0 < fix1 && trail < n) {
    s.saved.clear();
    for (std::uint64_t c = fix0; c < fix1; ++c) s.saved.push_back(s.at(s.fix_row, c));
  }
  s.fix_c0 = s.fix_c1 = 0;
  struct RestoreFixed {
    FrontRun& s;
    bool active;
    std::uint64_t row, c0, c1, npiv;
    ~RestoreFixed() {
      if (!active) return;
      const std::span<const double> panel_d(s.ws.panel_d.data(), npiv);
      for (std::uint64_t c = c0; c < c1; ++c) {
        s.at(row, c) = updated_entry(s, s.saved[c - c0], row, c, s.k, panel_d);
      }
    }
  } restore{s, pending > 0 && fix0 < fix1 && trail < n, s.fix_row, fix0, fix1, npiv};
  s.pend_n = 0;
  if (npiv + pending == 0 || trail >= n) return;
  if (!packed_schur_enabled() && !(npiv >= 2 && plain_panel(s, npiv))) {
    columnwise_update(s, npiv, trail);
    return;
  }
  KELVO_REQUIRE(pending == 0 || s.pend_k0 + pending == s.k,
                "factor_front: pending pivots must precede the panel");
  for (std::uint64_t t = 0; t < npiv; ++t) s.update_d[pending + t] = s.ws.panel_d[t];
  const UpdatePivots piv{pending > 0 ? s.pend_k0 : s.k,
                         std::span<const double>(s.update_d.data(), pending + npiv)};
  if (split_update(s, n - trail, piv.d.size())) {
    chunked_update(s, piv, trail);
    return;
  }
  apply_schur_panel_range(s.a.first(trail * n), s.a.subspan(trail * n), trail, n, piv.k0,
                          piv.d.size(), piv.d, s.ws.subdiag, s.fused(), &pack);
}

/// Brings column c (rows c … n−1) up to date with the pending pivots, with the packed update's
/// arithmetic, exactly as the update that would otherwise reach it.
void catch_up_pending(FrontRun& s, std::uint64_t c) {
  if (s.pend_n == 0) return;
  const std::uint64_t n = s.n;
  const bool fixed = c >= s.fix_c0 && c < s.fix_c1;
  const double keep = fixed ? s.at(s.fix_row, c) : 0.0;
  apply_schur_panel_range(s.a.first(c * n), s.a.subspan(c * n, n), c, n, s.pend_k0, s.pend_n,
                          std::span<const double>(s.update_d.data(), s.pend_n), s.ws.subdiag,
                          s.fused(), &s.refresh_pack);
  if (fixed) s.at(s.fix_row, c) = keep;
}

Result<void> blocked_path(FrontRun& s, PackBuffers& pack) {
  const std::uint64_t pw = std::min(s.ncol, s.params.panel_width);
  s.ws.panel_d.clear();
  s.ws.panel_d.resize(pw, 0.0);
  // Row interchanges in the finished L columns wait and go in batches. The columns the loop still
  // reads (the pending pivots', the panel's and everything after) are never deferred.
  DeferredRowSwaps deferred(s.a, s.n);
  while (s.k < s.last) {
    if (deferred.recorded() == 0 || deferred.recorded() >= kDeferredSwapBatch) {
      deferred.defer_left_of(s.pend_n > 0 ? s.pend_k0 : s.k);
    }
    if (s.last - s.k < kMinPanelColumns) {
      trailing_update(s, 0, s.k, pack);
      if (auto r = column_step(s); !r) return r;
      continue;
    }
    const std::uint64_t w = std::min(s.last - s.k, pw);
    auto panel = factor_panel(s, w);
    if (!panel) return fail(panel.error());
    trailing_update(s, panel->npiv, panel->trail, pack);
    s.k += panel->npiv;
    if (panel->end == PanelEnd::StopForPivotStep) {
      if (s.k < s.last) {
        if (auto r = column_step(s, s.defer); !r) return r;
      }
    } else if (panel->end == PanelEnd::StopWithDelay) {
      sym_swap(s.a, s.n, s.k, s.last - 1, s.perm);
      s.last -= 1;
    }
  }
  trailing_update(s, 0, s.k, pack);
  deferred.flush();
  return {};
}

/// The params a front runs with: a copy with `fused_kernels` set when `fused_min_rows` turns the
/// fused family on for this front's order.
std::optional<FrontParams> effective_params(const FrontParams& params, std::uint64_t nrow) {
  if (params.fused_kernels || !params.fused_min_rows || nrow < *params.fused_min_rows) {
    return std::nullopt;
  }
  FrontParams copy = params;
  copy.fused_kernels = true;
  return copy;
}

Result<FrontFactor> run_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                  const FrontParams& params, FrontWorkspace& ws) {
  FrontRun s(front, ncol, may_delay, params, ws);
  start_run(s);
  while (s.k < s.last) {
    if (auto r = column_step(s); !r) return fail(r.error());
  }
  return assemble(s);
}

Result<void> check_entry(const DenseMatrix& front, std::uint64_t ncol, const FrontParams& params,
                         const char* op) {
  require_square_front(front, op);
  KELVO_REQUIRE(params.panel_width <= MAX_N_ELIM,
                base::cat(op, ": panel_width ", params.panel_width, " exceeds MAX_N_ELIM ",
                          MAX_N_ELIM));
  if (ncol > front.n) {
    return fail(CoreError::invalid_input(base::cat("ncol ", ncol, " > nrow ", front.n)));
  }
  return {};
}

}  // namespace

void require_square_front(const DenseMatrix& front, const char* op) {
  const auto size = base::checked_mul(front.n, front.n);
  KELVO_REQUIRE(size.has_value(), base::cat(op, ": front order ", front.n, " overflows"));
  KELVO_REQUIRE(front.data.size() == *size,
                base::cat(op, ": front data holds ", front.data.size(), " entries, need ", *size));
}

FrontFactor front_factor_without_pivots(const DenseMatrix& front, const FrontParams& params) {
  FrontFactor f;
  f.perm.resize(front.n);
  for (std::uint64_t i = 0; i < front.n; ++i) f.perm[i] = i;
  f.perm_inv = f.perm;
  f.contrib = copy_lower_square(front.data, front.n);
  f.nrow = front.n;
  f.ncb = front.n;
  f.zero_tol = params.zero_tol;
  f.zero_tol_sq = params.zero_tol_sq;
  return f;
}

Result<FrontFactor> factor_front_unblocked(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                           const FrontParams& params, FrontWorkspace& ws) {
  if (auto r = check_entry(front, ncol, params, "factor_front_unblocked"); !r) {
    return fail(r.error());
  }
  const std::optional<FrontParams> fused_copy = effective_params(params, front.n);
  return run_unblocked(front, ncol, may_delay, fused_copy ? *fused_copy : params, ws);
}

Result<FrontFactor> factor_front(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                 const FrontParams& params, FrontWorkspace& ws) {
  return factor_front_deferral(front, ncol, may_delay, params, ws, true);
}

Result<FrontFactor> factor_front_deferral(DenseMatrix& front, std::uint64_t ncol, bool may_delay,
                                          const FrontParams& params, FrontWorkspace& ws,
                                          bool defer_pivot_updates) {
  if (auto r = check_entry(front, ncol, params, "factor_front"); !r) return fail(r.error());
  const std::optional<FrontParams> fused_copy = effective_params(params, front.n);
  const FrontParams& p = fused_copy ? *fused_copy : params;
  if (ncol == 0) {
    FrontFactor f = front_factor_without_pivots(front, p);
    f.ncol = 0;
    return f;
  }
  const std::uint64_t n = front.n;
  if ((n == kBlock32 && ncol == kBlock32) || ncol < kMinPanelColumns ||
      std::min(ncol, p.panel_width) < 2) {
    return run_unblocked(front, ncol, may_delay, p, ws);
  }
  FrontRun s(front, ncol, may_delay, p, ws);
  start_run(s);
  // Fronts of order 32 update 1×1 pivots with all-zero column groups skipped, which a merged
  // packed update would not reproduce; without packing, the updates keep their own kernels.
  s.defer = defer_pivot_updates && n != kBlock32 && packed_schur_enabled();
  PackBuffers pack = std::move(ws.pack);
  ws.pack = PackBuffers{};
  s.pack = &pack;
  if (auto r = blocked_path(s, pack); !r) return fail(r.error());
  FrontFactor f = assemble(s);
  ws.pack = std::move(pack);
  return f;
}

}  // namespace kelvo
