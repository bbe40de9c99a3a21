// The pending pivots: the bookkeeping of which rows and columns hold their update, and the
// catch-ups that bring a row or a few columns up to date just before they are read.
#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

namespace {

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

}  // namespace

void mark_column(FrontRun& s, std::uint64_t c, std::uint64_t held) {
  if (s.pend.col_held[c] == 0) s.pend.held_cols.push_back(c);
  s.pend.col_held[c] = static_cast<std::uint8_t>(held);
}

namespace {

/// Entry (r, c), c < r, of a row with a count: from the row's copy where the interchange left the
/// front's entry behind (a column without a count, from the copy's first column on).
double held_row_entry(const FrontRun& s, const PendingPivots& g, std::uint64_t r, std::uint64_t c) {
  const std::uint64_t lo = g.row_copy_lo[r];
  if (g.col_held[c] == 0 && c >= lo) return g.row_copies[g.row_copy_off[r] + (c - lo)];
  return s.a[r + s.n * c];
}

}  // namespace

std::span<const double> pending_d(const PendingPivots& g, std::uint64_t from) {
  return std::span<const double>(g.d.data() + from, g.count - from);
}

namespace {

/// Row p's entries (p, c), c = from … to−1, held in v[c − from], each given the pending pivots
/// after the first h[c − from]: per entry the products, sums and differences of the packed update
/// in pivot order, so each ends with the bits that update would store. The loops run along the
/// pivot columns, so every pending L column is read once and contiguously; they update every
/// entry from the smallest count on, and the few entries with a larger count are redone from their
/// saved values.
void row_catch_up(const FrontRun& s, CatchUpScratch& sc, std::uint64_t p, std::uint64_t from,
                  std::uint64_t to, double* v, const std::uint8_t* h) {
  const std::uint64_t n = s.n;
  const std::uint64_t k0 = s.pend.k0;
  const std::uint64_t np = s.pend.count;
  const bool fused = s.fused();
  const double* a = s.a.data();
  std::uint8_t hmin = static_cast<std::uint8_t>(np);
  for (std::uint64_t c = from; c < to; ++c) hmin = std::min(hmin, h[c - from]);
  sc.row_fixes.clear();
  for (std::uint64_t c = from; c < to; ++c) {
    if (h[c - from] > hmin) sc.row_fixes.push_back({p, c, v[c - from]});
  }
  std::uint64_t t = hmin;
  while (t < np) {
    const double* l0 = a + n * (k0 + t);
    const std::span<double> vs(v, to - from);
    const std::span<const double> x1(l0 + from, to - from);
    if (t + 1 < np && s.ws.subdiag[k0 + t] != 0.0) {
      const double* l1 = l0 + n;
      row_pair_minus(vs, x1, std::span<const double>(l1 + from, to - from), s.pend.d[t],
                     s.ws.subdiag[k0 + t], s.pend.d[t + 1], l0[p], l1[p], fused);
      t += 2;
      continue;
    }
    const double d = s.pend.d[t];
    if (d != 0.0) row_single_minus(vs, x1, d, l0[p], fused);
    t += 1;
  }
  for (const SavedEntry& f : sc.row_fixes) {
    const std::uint64_t hc = h[f.c - from];
    v[f.c - from] = updated_entry(s, f.v, p, f.c, k0 + hc, pending_d(s.pend, hc));
  }
}

}  // namespace

/// The updates of the pending pivots after the first h, in pivot order, into `steps`: a pair, or
/// a 1×1 pivot with a nonzero D entry (a zero one adds nothing); returns their count.
std::uint64_t pending_steps(const FrontRun& s, const PendingPivots& g, std::uint64_t h,
                            std::array<CatchUpStep, MAX_N_ELIM>& steps) {
  const std::uint64_t np = g.count;
  const double* sub = s.ws.subdiag.data() + g.k0;
  std::uint64_t count = 0;
  for (std::uint64_t t = h; t < np;) {
    const bool pair = t + 1 < np && sub[t] != 0.0;
    if (pair || g.d[t] != 0.0) {
      steps[count++] = {static_cast<std::uint32_t>(t), pair ? 1u : 0u};
    }
    t += pair ? 2 : 1;
  }
  return count;
}

/// Entries from+a … from+b−1 of row p into the row buffer, as `pending_row` describes, with the
/// scratch of the thread that runs it. Each entry's value does not depend on the segments.
void row_segment(FrontRun& s, CatchUpScratch& sc, std::uint64_t p, std::uint64_t from,
                 std::uint64_t a, std::uint64_t b) {
  const std::uint8_t hp = s.pend.row_held[p];
  double* const buf = s.main.row_buf.data();
  std::uint8_t* const counts = s.main.row_h.data();
  const std::uint8_t* const held = s.pend.col_held.data() + from;
  if (hp == 0) {
    // The entries lie a column apart, each a cache miss: a loop that does nothing but copy them
    // keeps many misses in flight at once.
    const std::uint64_t n = s.n;
    const double* const src = s.a.data() + p + n * (from + a);
    for (std::uint64_t i = 0; i < b - a; ++i) buf[a + i] = src[n * i];
  } else {
    for (std::uint64_t i = a; i < b; ++i) buf[i] = held_row_entry(s, s.pend, p, from + i);
  }
  for (std::uint64_t i = a; i < b; ++i) counts[i] = std::max(held[i], hp);
  row_catch_up(s, sc, p, from + a, from + b, buf + a, counts + a);
}

namespace {

/// Columns c0 … c1−1 (at most kCatchUpColumns, rows from each one's diagonal down) given the
/// pending pivots after the first h, reading L in place: per entry the packed update's products,
/// sums and differences in pivot order, so each entry ends with the bits that update would store.
/// For a few columns this beats packing the pending L block, which the update then reads once.
void direct_catch_up(FrontRun& s, const PendingPivots& g, CatchUpScratch& sc, std::uint64_t c0,
                     std::uint64_t c1, std::uint64_t h) {
  const std::uint64_t n = s.n;
  const std::uint64_t k0 = g.k0;
  double* a = s.a.data();
  const double* sub = s.ws.subdiag.data() + k0;
  const double* d = g.d.data();
  // The weights of each column: b0 = l·d for a 1×1 pivot, (b0, b1) = (d11·l1 + d21·l2,
  // l1·d21 + l2·d22) for a pair, as the packed update forms them.
  const std::uint64_t nsteps = pending_steps(s, g, h, sc.steps);
  if (nsteps == 0) return;
  for (std::uint64_t cc = c0; cc < c1; ++cc) {
    double* b0 = sc.weights0.data() + (cc - c0) * MAX_N_ELIM;
    double* b1 = sc.weights1.data() + (cc - c0) * MAX_N_ELIM;
    for (std::uint64_t i = 0; i < nsteps; ++i) {
      const std::uint64_t t = sc.steps[i].t;
      const double l1 = a[cc + n * (k0 + t)];
      if (sc.steps[i].pair != 0) {
        const double l2 = a[cc + n * (k0 + t + 1)];
        b0[t] = d[t] * l1 + sub[t] * l2;
        b1[t] = l1 * sub[t] + l2 * d[t + 1];
      } else {
        b0[t] = l1 * d[t];
      }
    }
  }
  CatchUpBlock block;
  block.a = a;
  block.stride = n;
  block.l = a + n * k0;
  block.steps = sc.steps.data();
  block.nsteps = nsteps;
  block.wstride = MAX_N_ELIM;
  // The triangle above row c1−1 column by column, then every column's rows from c1−1 together.
  for (std::uint64_t cc = c0; cc + 1 < c1; ++cc) {
    block.c0 = cc;
    block.ncols = 1;
    block.row_begin = cc;
    block.row_end = c1 - 1;
    block.w0 = sc.weights0.data() + (cc - c0) * MAX_N_ELIM;
    block.w1 = sc.weights1.data() + (cc - c0) * MAX_N_ELIM;
    catch_up_columns(block, s.fused());
  }
  block.c0 = c0;
  block.ncols = c1 - c0;
  block.row_begin = c1 - 1;
  block.row_end = n;
  block.w0 = sc.weights0.data();
  block.w1 = sc.weights1.data();
  // On the calling thread's own scratch, a long block of the current pending pivots is shared
  // with the helping tasks: each row's entries take the same operations whatever rows go with it.
  if (s.work.helping && &sc == &s.main && &g == &s.pend) {
    SharedJob job;
    job.kind = SharedJob::kCatchUpRows;
    job.w[0] = c0;
    job.w[1] = c1 - c0;
    job.w[2] = nsteps;
    job.w[3] = c1 - 1;
    job.w[4] = n;
    job.w[5] = s.fused() ? 1 : 0;
    if (job.segments() >= 2) {
      share_job(s, job);
      return;
    }
  }
  catch_up_columns(block, s.fused());
}

}  // namespace

/// Brings column c (rows c … n−1) up to date with the pending pivots it lacks, with the packed
/// update's arithmetic, exactly as the update that would otherwise reach it. Entries of rows that
/// hold more of them than the column keep their count and receive only the rest. `catch_up`
/// also lists the column among those with a count.
void catch_up_column(FrontRun& s, PendingPivots& g, CatchUpScratch& sc, std::uint64_t c) {
  const std::uint64_t np = g.count;
  const std::uint64_t h = g.col_held[c];
  sc.saved_entries.clear();
  for (const std::uint64_t r : g.held_rows) {
    if (r > c && g.row_held[r] > h) sc.saved_entries.emplace_back(r, held_row_entry(s, g, r, c));
  }
  direct_catch_up(s, g, sc, c, c + 1, h);
  for (const auto& [r, v] : sc.saved_entries) {
    const std::uint64_t hr = g.row_held[r];
    s.at(r, c) = updated_entry(s, v, r, c, g.k0 + hr, pending_d(g, hr));
  }
  g.col_held[c] = static_cast<std::uint8_t>(np);
}

void catch_up(FrontRun& s, std::uint64_t c) {
  // A column past the front's end is nothing to read: it must not wait for every chunk.
  if (c >= s.n) return;
  wait_behind_through(s, c);
  const std::uint64_t np = s.pend.count;
  if (np == 0 || s.pend.col_held[c] >= np) return;
  if (s.pend.col_held[c] == 0) s.pend.held_cols.push_back(c);
  catch_up_column(s, s.pend, s.main, c);
}

/// Brings columns c0 … c1−1 up to date like `catch_up`, with one packed update per run of
/// columns that hold the same count.
void catch_up_range(FrontRun& s, std::uint64_t c0, std::uint64_t c1) {
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  c1 = std::min(c1, n);
  if (c0 < c1) wait_behind_through(s, c1 - 1);
  if (np == 0) return;
  std::uint64_t c = c0;
  while (c < c1) {
    const std::uint64_t h = s.pend.col_held[c];
    std::uint64_t e = c + 1;
    while (e < c1 && s.pend.col_held[e] == h) ++e;
    if (h < np && e - c == 1) {
      catch_up(s, c);
    } else if (h < np) {
      s.main.saved_fixes.clear();
      for (const std::uint64_t r : s.pend.held_rows) {
        if (s.pend.row_held[r] <= h) continue;
        for (std::uint64_t cc = c; cc < std::min(e, r); ++cc) {
          s.main.saved_fixes.push_back({r, cc, held_row_entry(s, s.pend, r, cc)});
        }
      }
      if (e - c <= kCatchUpColumns) {
        direct_catch_up(s, s.pend, s.main, c, e, h);
      } else {
        apply_schur_panel_range(s.a.first(c * n), s.a.subspan(c * n, (e - c) * n), c, n,
                                s.pend.k0 + h, np - h, pending_d(s.pend, h), s.ws.subdiag,
                                s.fused(), &s.main.pack);
      }
      for (const SavedEntry& f : s.main.saved_fixes) {
        const std::uint64_t hr = s.pend.row_held[f.r];
        s.at(f.r, f.c) = updated_entry(s, f.v, f.r, f.c, s.pend.k0 + hr, pending_d(s.pend, hr));
      }
      for (std::uint64_t cc = c; cc < e; ++cc) mark_column(s, cc, np);
    }
    c = e;
  }
}

namespace {

/// Fills the row buffer with row p's entries (p, c), c = from … p−1, as the pending pivots would
/// leave them, without touching the front. A long row is a job the helping tasks share.
void pending_row(FrontRun& s, std::uint64_t p, std::uint64_t from) {
  wait_behind_through(s, p);
  const std::uint64_t len = p - from;
  if (s.work.helping && len >= 2 * kRowSegment) {
    SharedJob job;
    job.kind = SharedJob::kRowGather;
    job.w[0] = p;
    job.w[1] = from;
    job.w[2] = len;
    share_job(s, job);
  } else {
    row_segment(s, s.main, p, from, 0, len);
  }
  s.buf_row = p;
  s.buf_from = from;
  s.buf_np = s.pend.count;
}

}  // namespace

/// row_column_max(j, p) on the values the pending pivots give: column p is brought up to date in
/// place, row p's entries into the row buffer.
double pending_row_column_max(FrontRun& s, std::uint64_t j, std::uint64_t p) {
  catch_up(s, p);
  if (s.buf_row != p || s.buf_from != j || s.buf_np != s.pend.count) pending_row(s, p, j);
  // A maximum does not depend on the order it is taken in: the row's and the column's parts go
  // through the vector scans.
  return std::max(largest_magnitude(s.main.row_buf.data(), p - j),
                  column_max_value(s.a, s.n, p, p + 1));
}

/// sym_swap(q, p), q < p, while pivots are pending. The interchange moves entries between rows and
/// columns q and p and reverses the triangle orientation of (m, q) and (p, m), q < m < p, on
/// which the update's products depend; so all four lines are brought up to date first (row q's
/// entries lie in columns from k that already are), and then stay so wherever they land: the
/// columns q and p keep their full count, and row p takes a row count for its entries in the
/// columns that still lack the update.
void swap_pending(FrontRun& s, std::uint64_t q, std::uint64_t p) {
  wait_behind_through(s, std::max(q, p));
  const std::uint64_t np = s.pend.count;
  if (np > 0 && q != p) {
    for (std::uint64_t c = s.k; c < q; ++c) {
      KELVO_REQUIRE(s.pend.col_held[c] >= np,
                    base::cat("factor_front: interchange of ", q, " and ", p, " over column ", c,
                              " that lacks the pending update"));
    }
    catch_up(s, q);
    catch_up(s, p);
    if (s.buf_row != p || s.buf_np != np || s.buf_from != s.k) pending_row(s, p, s.k);
    if (s.pend.row_held[p] == 0) s.pend.held_rows.push_back(p);
    s.pend.row_held[p] = static_cast<std::uint8_t>(np);
    // Column q's entries between the two lines become row p's; they are up to date now.
    s.pend.row_copy_lo[p] = q + 1;
    s.pend.row_copy_off[p] = s.pend.row_copies.size();
    s.pend.row_copies.insert(s.pend.row_copies.end(),
                             s.a.begin() + static_cast<std::ptrdiff_t>(q + 1 + s.n * q),
                             s.a.begin() + static_cast<std::ptrdiff_t>(p + s.n * q));
    s.buf_row = s.n;
    // Row p's up-to-date entries go straight to where the interchange puts them.
    sym_swap_with_row(s.a, s.n, q, p, s.perm, s.buf_from,
                      std::span<const double>(s.main.row_buf).first(p - s.buf_from),
                      s.pend.col_held.data(), s.deferred);
    return;
  }
  s.buf_row = s.n;
  sym_swap(s.a, s.n, q, p, s.perm, s.deferred);
}

}  // namespace kelvo::front_run
