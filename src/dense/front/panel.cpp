// One panel of the blocked path (lazy column updates and inline pivot decisions) and the pivot
// steps taken between panels while pivots are pending.
#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

namespace {

/// Panel position at which the pivots so far of an all-1×1 panel go to the panel's remaining
/// columns in one strided pass, four columns at a time: the columns after it then bring in only
/// the pivots from there on, one column at a time. About halves the column-by-column updates of
/// a full 64-column panel, which run on the panel's thread while the other threads update the
/// trailing matrix.
constexpr std::uint64_t kPanelAhead = 32;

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
  const double m0 = column_max_value(s.a, s.n, j, j + 2);
  const double m1 = column_max_value(s.a, s.n, j + 1, j + 2);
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
  s.counts += *inertia;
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

}  // namespace

Result<PanelResult> factor_panel(FrontRun& s, std::uint64_t w) {
  const FrontParams& p = s.params;
  const std::uint64_t k = s.k;
  const std::uint64_t n = s.n;
  const double alpha = p.alpha;
  const double u = p.pivot_threshold;
  // Pivots 0 … ahead−1 have reached columns k+ahead … k+w−1.
  std::uint64_t ahead = 0;
  auto stop = [&](std::uint64_t i, PanelEnd end, std::uint64_t trail) {
    return PanelResult{i, end, trail, ahead, ahead > 0 ? k + w : 0};
  };
  // Only with pending pivots can the columns beyond a stop record that they hold part of them.
  const bool may_go_ahead = s.max_pending > 0 && w > kPanelAhead + 1;
  auto panel_pivots = [&](std::uint64_t i, std::uint64_t j) {
    apply_panel_pivots(s.a, n, k + ahead, i - ahead, j,
                       std::span<const double>(s.ws.panel_d).subspan(ahead), s.ws.subdiag,
                       s.fused());
  };
  // The first columns are brought up to date together: most panels stop within a few columns,
  // and one packed update over several columns costs far less than as many single ones.
  catch_up_range(s, k, k + std::min(w, kCatchUpColumns));
  std::uint64_t i = 0;
  while (i < w) {
    const std::uint64_t j = k + i;
    // An all-1×1 panel reaches position kPanelAhead exactly (a pair would have skipped it only
    // if the panel were not all-1×1).
    if (may_go_ahead && i == kPanelAhead && plain_panel(s, i)) {
      // The remaining columns first take the pending pivots they lack (they come first in every
      // entry's order), then the panel's so far, with the arithmetic of the column-by-column
      // path.
      catch_up_range(s, j, k + w);
      apply_schur_panel_strided(s.a.first(j * n), s.a.subspan(j * n, (k + w - j) * n), j, n, k, i,
                                s.ws.panel_d, s.fused());
      ahead = i;
    }
    catch_up(s, j);
    panel_pivots(i, j);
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
    // A distant row lies beyond the panel's columns: the chunks of the update behind the panel
    // that cover the columns up to it must end first. Those to its right go on: the row maximum,
    // the interchange (rows j+1 and pr of the columns before j+1, and the columns up to pr) and
    // the rest of the panel neither touch their columns nor the rows below them they read.
    if (pr != j + 1) wait_behind_through(s, pr);
    std::uint64_t trail_if_rejected = j + 1;
    const double keep_bound = alpha * colmax * colmax;
    if (pr == j + 1) {
      catch_up(s, j + 1);
      panel_pivots(i, j + 1);
      const double rowmax =
          std::max(std::fabs(s.at(j + 1, j)), column_max_value(s.a, n, j + 1, j + 2));
      if (std::fabs(s.at(j + 1, j + 1)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 2);
      }
      trail_if_rejected = j + 2;
    } else if (s.pend.count == 0) {
      const double rowmax = row_column_max(s.a, n, j, pr).value;
      if (std::fabs(s.at(pr, pr)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      sym_swap(s.a, n, j + 1, pr, s.perm, s.deferred);
    } else {
      // i = 0 here: the panel has no pivots of its own yet, so up to date means the pending ones.
      const double rowmax = pending_row_column_max(s, j, pr);
      if (std::fabs(s.at(pr, pr)) >= alpha * rowmax || rowmax * ad >= keep_bound) {
        return stop(i, PanelEnd::StopForPivotStep, j + 1);
      }
      swap_pending(s, j + 1, pr);
      trail_if_rejected = j + 2;
    }
    auto accepted = panel_2x2(s, j, i);
    if (!accepted) return fail(accepted.error());
    if (!*accepted) return stop(i, PanelEnd::StopForPivotStep, trail_if_rejected);
    i += 2;
  }
  return stop(w, PanelEnd::Full, k + w);
}

namespace {

/// Adds `width` eliminated pivots at k with D's diagonal d to the pending ones.
void add_pending(FrontRun& s, std::uint64_t width, const double* d) {
  KELVO_REQUIRE(
      s.pend.count + width <= MAX_N_ELIM,
      base::cat("factor_front: ", s.pend.count + width, " pending pivots exceed ", MAX_N_ELIM));
  if (s.pend.count == 0) s.pend.k0 = s.k;
  for (std::uint64_t t = 0; t < width; ++t) s.pend.d[s.pend.count + t] = d[t];
  s.pend.count += width;
  if (width > 0) s.buf_row = s.n;
}

}  // namespace

/// The panel's pivots join the pending ones; the columns it brought up to date (k+npiv …
/// trail−1) hold them all.
void absorb_panel(FrontRun& s, const PanelResult& panel) {
  const std::uint64_t held_before = s.pend.count;
  add_pending(s, panel.npiv, s.ws.panel_d.data());
  s.k += panel.npiv;
  if (s.pend.count == 0) return;
  for (std::uint64_t c = s.k; c < std::min(panel.trail, s.n); ++c) mark_column(s, c, s.pend.count);
  // Columns the panel's first pivots reached ahead of it, beyond where it stopped: they hold the
  // pending pivots from before the panel and those first pivots.
  for (std::uint64_t c = std::max(panel.trail, s.k); c < std::min(panel.ahead_end, s.n); ++c) {
    mark_column(s, c, held_before + panel.ahead);
  }
}

namespace {

/// The decision of `pivot_step` at column k (its pivot update owed) while pivots are pending: the
/// same tests on the same values, read from column k and, for a distant row r, from row and column
/// r and column k+1, each brought up to date first, and the same interchanges done by
/// `swap_pending`. Only a search that may read the whole eligible matrix (the rook rescue) makes
/// the pending update run first.
Result<PivotOutcome> pending_pivot_step(FrontRun& s, OwedUpdate& owed) {
  const FrontParams& p = s.params;
  const std::uint64_t k = s.k;
  const std::uint64_t n = s.n;
  const std::uint64_t last = s.last;
  const double alpha = p.alpha;
  catch_up(s, k);
  const double d = s.at(k, k);
  const ColumnMax cm = column_max(s.a, n, k, k + 1);
  const double colmax = cm.value;
  auto rescue = [&](double c, bool delay) {
    const double t = std::fmax(p.pivot_threshold * c, p.small_pivot_tol);
    if (!(std::fabs(s.at(k, k)) > t)) flush_pending(s, k);
    return rescue_1x1_owing(s.a, n, last, k, c, delay, p, s.perm, s.ws.subdiag, s.counts, owed,
                            s.deferred);
  };
  auto two_by_two = [&]() -> Result<PivotOutcome> {
    auto tried = try_2x2_pivot_owing(s.a, n, k, s.may_delay, p, s.ws.subdiag, s.counts, owed);
    if (!tried) return fail(tried.error());
    if (*tried) return **tried;
    return rescue(colmax, false);
  };
  if (last - k == 1) return rescue(colmax, s.may_delay);
  if (colmax == 0.0) {
    owed = OwedUpdate{};
    auto d_final = isolated_column(s.a, n, k, p, s.counts);
    if (!d_final) return fail(d_final.error());
    return PivotOutcome::eliminated(1);
  }
  if (std::fabs(d) >= alpha * colmax) return rescue(colmax, s.may_delay);
  const std::uint64_t r = cm.row;
  const double rowmax = pending_row_column_max(s, k, r);
  const bool keeps_1x1 = std::fabs(d) * rowmax >= alpha * colmax * colmax;
  if (r < last) {
    if (std::fabs(s.at(r, r)) >= alpha * rowmax) {
      swap_pending(s, k, r);
      return rescue(rowmax, s.may_delay);
    }
    if (keeps_1x1) return rescue(colmax, s.may_delay);
    if (r != k + 1) swap_pending(s, k + 1, r);
    catch_up(s, k + 1);
    return two_by_two();
  }
  if (keeps_1x1 || s.at(k + 1, k) == 0.0) return rescue(colmax, s.may_delay);
  catch_up(s, k + 1);
  return two_by_two();
}

}  // namespace

/// One pivot step at column k leaving its update pending (see `pending_pivot_step`).
Result<void> deferred_column_step(FrontRun& s) {
  if (s.pend.count + 2 > MAX_N_ELIM) flush_pending(s, s.k);
  OwedUpdate owed;
  auto out = pending_pivot_step(s, owed);
  if (!out) return fail(out.error());
  if (out->kind == PivotOutcome::Kind::Delayed) {
    swap_pending(s, s.k, s.last - 1);
    s.last -= 1;
    return {};
  }
  const std::uint64_t width = out->width;
  if (owed.width == width) {
    add_pending(s, width, owed.d);
  } else if (width == 1) {
    // No update owed (a zero or isolated pivot, or nothing below): a zero weight adds none.
    const double zero = 0.0;
    add_pending(s, 1, &zero);
  } else {
    // A 2×2 pivot that owes nothing cannot sit among the pending ones: they are applied now,
    // to the columns after it.
    flush_pending(s, s.k + 2);
  }
  s.k += width;
  return {};
}

}  // namespace kelvo::front_run
