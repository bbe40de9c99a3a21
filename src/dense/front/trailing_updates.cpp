// The trailing updates: at once, in parallel column chunks, or merged for the pending pivots and
// applied in one packed pass, part of it in the background behind the next panels.
#include "dense/front/parallel_chunks.hpp"
#include "dense/front/run_state.hpp"

namespace kelvo::front_run {

bool plain_panel(const FrontRun& s, std::uint64_t npiv) {
  for (std::uint64_t t = 0; t < npiv; ++t) {
    if (s.ws.panel_d[t] == 0.0) return false;
    if (t + 1 < npiv && s.ws.subdiag[s.k + t] != 0.0) return false;
  }
  return true;
}

namespace {

bool split_update(const FrontRun& s, std::uint64_t m, std::uint64_t npiv) {
  if (!s.params.intra_front) return false;
  return base::saturating_mul(m, npiv) >= intrafront_min_area() || m >= kIntraFrontMinColumns;
}

/// The pivots one trailing update applies: positions k0 … k0+d.size()−1 with D's diagonal d.
struct UpdatePivots {
  std::uint64_t k0 = 0;
  std::span<const double> d;
};

ChunkList chunk_list(std::uint64_t m) {
  const std::uint64_t threads =
      static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::uint64_t width =
      PACKED_TILE_ROWS *
      std::max<std::uint64_t>(
          1, tile_count(tile_count(m, kChunksPerThread * threads), PACKED_TILE_ROWS));
  return {width, tile_count(m, width)};
}

/// The trailing update in disjoint column chunks of a fixed width, run in parallel on the current
/// arena. Isolation keeps a thread that waits for the chunks from picking up outer work that
/// would want the workspace its front already holds.
void chunked_update(FrontRun& s, const UpdatePivots& piv, std::uint64_t trail) {
  s.work.pause();
  const std::uint64_t n = s.n;
  const ChunkList list = chunk_list(n - trail);
  const std::uint64_t width = list.width;
  const std::uint64_t chunks = list.count;
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
  ChunkScratch& scratch = *s.chunk_scratch;
  const std::span<const double> panel = s.a.first(trail * n);
  const std::span<const double> subdiag = s.ws.subdiag;
  const bool fused = s.fused();
  const std::span<double> a = s.a;
  if (packed_schur_enabled()) {
    pack_schur_rows(panel, trail, n, piv.k0, piv.d.size(), s.rows_pack);
  }
  const std::span<const double> rows = s.rows_pack;
  for_each_chunk(chunks, [&](std::uint64_t idx) {
    const std::uint64_t first = trail + idx * width;
    const std::uint64_t cols = std::min(width, n - first);
    apply_schur_panel_range_prepacked(panel, a.subspan(first * n, cols * n), first, n, piv.k0,
                                      piv.d.size(), piv.d, subdiag, fused, rows, trail,
                                      scratch.local().pack);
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

/// The packed update of `piv` on columns trail … n−1, split into chunks when it is large.
void packed_trailing_update(FrontRun& s, const UpdatePivots& piv, std::uint64_t trail,
                            PackBuffers& pack) {
  const std::uint64_t n = s.n;
  if (split_update(s, n - trail, piv.d.size())) {
    chunked_update(s, piv, trail);
    return;
  }
  apply_schur_panel_range(s.a.first(trail * n), s.a.subspan(trail * n), trail, n, piv.k0,
                          piv.d.size(), piv.d, s.ws.subdiag, s.fused(), &pack);
}

}  // namespace

/// Applies the panel's `npiv` pivots to columns trail … n−1 at once (nothing pending).
void trailing_update(FrontRun& s, std::uint64_t npiv, std::uint64_t trail, PackBuffers& pack) {
  const std::uint64_t n = s.n;
  if (npiv == 0 || trail >= n) return;
  if (!packed_schur_enabled() && !(npiv >= 2 && plain_panel(s, npiv))) {
    columnwise_update(s, npiv, trail);
    return;
  }
  for (std::uint64_t t = 0; t < npiv; ++t) s.pend.d[t] = s.ws.panel_d[t];
  packed_trailing_update(s, {s.k, std::span<const double>(s.pend.d.data(), npiv)}, trail, pack);
}

namespace {

/// The pending update of columns c0 … c1−1, which lack it except for the columns with a count
/// (saved whole around the packed update, then given the rest) and the entries of rows with a
/// count (saved, then given the rest along the row). Touches only those columns, so disjoint
/// ranges may run in parallel, each with its own scratch. The pending L rows come packed from row
/// `packed_row0` in s.rows_pack: one packing serves all chunks of an update.
void flush_columns(FrontRun& s, PendingPivots& g, CatchUpScratch& sc, std::uint64_t c0,
                   std::uint64_t c1, std::uint64_t packed_row0) {
  const std::uint64_t n = s.n;
  const std::uint64_t np = g.count;
  sc.saved.clear();
  sc.saved_cols.clear();
  for (const std::uint64_t c : g.held_cols) {
    if (c < c0 || c >= c1 || g.col_held[c] == 0) continue;
    sc.saved_cols.push_back(c);
    sc.saved.insert(sc.saved.end(), s.a.begin() + static_cast<std::ptrdiff_t>(c * n + c),
                    s.a.begin() + static_cast<std::ptrdiff_t>(c * n + n));
  }
  const std::size_t row_part = sc.saved.size();
  // The entries of a row with a count come from its copy where it has one; the others lie in
  // columns with a count, whose values are not written back.
  for (const std::uint64_t r : g.held_rows) {
    if (r <= c0) continue;
    const std::uint64_t e = std::min(c1, r);
    const std::uint64_t lo = std::clamp(g.row_copy_lo[r], c0, e);
    for (std::uint64_t c = c0; c < lo; ++c) sc.saved.push_back(s.at(r, c));
    if (lo == e) continue;
    const auto copy = g.row_copies.begin() +
                      static_cast<std::ptrdiff_t>(g.row_copy_off[r] + (lo - g.row_copy_lo[r]));
    sc.saved.insert(sc.saved.end(), copy, copy + static_cast<std::ptrdiff_t>(e - lo));
  }
  apply_schur_panel_range_prepacked(s.a.first(c0 * n), s.a.subspan(c0 * n, (c1 - c0) * n), c0, n,
                                    g.k0, np, pending_d(g, 0), s.ws.subdiag, s.fused(), s.rows_pack,
                                    packed_row0, sc.pack);
  // The saved entries of each row with a count take the pivots after its count, with the
  // weights the pass has just packed for these columns; only those in columns without a count
  // are written back (the others are restored with their columns below).
  std::size_t off = row_part;
  for (const std::uint64_t r : g.held_rows) {
    if (r <= c0) continue;
    const std::uint64_t e = std::min(c1, r);
    PackedRowCatchUp row;
    row.v = sc.saved.data() + off;
    row.len = e - c0;
    row.bpack0 = sc.pack.bpack0.data();
    row.bpack1 = sc.pack.bpack1.data();
    row.ne = np;
    row.arow = s.a.data() + r + n * g.k0;
    row.stride = n;
    row.steps = sc.steps.data();
    row.nsteps = pending_steps(s, g, g.row_held[r], sc.steps);
    catch_up_packed_row(row, s.fused());
    for (std::uint64_t c = c0; c < e; ++c) {
      if (g.col_held[c] == 0) s.at(r, c) = row.v[c - c0];
    }
    off += e - c0;
  }
  off = 0;
  for (const std::uint64_t c : sc.saved_cols) {
    std::copy(sc.saved.begin() + static_cast<std::ptrdiff_t>(off),
              sc.saved.begin() + static_cast<std::ptrdiff_t>(off + n - c),
              s.a.begin() + static_cast<std::ptrdiff_t>(c * n + c));
    off += n - c;
    catch_up_column(s, g, sc, c);
  }
}

/// The first column of a pending update's column chunks: a leading run of columns from `from` that
/// hold part of the update (brought up to date ahead of a panel) is finished first, here.
std::uint64_t finish_leading_columns(FrontRun& s, std::uint64_t from) {
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  std::uint64_t first = from;
  while (first < n && s.pend.col_held[first] >= np) ++first;
  std::uint64_t bulk = first;
  while (bulk < n && s.pend.col_held[bulk] > 0) ++bulk;
  catch_up_range(s, first, bulk);
  return bulk;
}

void flush_chunk(FrontRun& s, PendingPivots& g, const PendingChunks& ch, std::uint64_t idx) {
  const std::uint64_t c0 = ch.c0 + idx * ch.list.width;
  flush_columns(s, g, s.chunk_scratch->local(), c0, std::min(s.n, c0 + ch.list.width),
                ch.packed_row0);
}

/// Runs chunks of the update behind the panel, taking them from the left, until every chunk
/// before `upto` is taken. A chunk is marked done even when it stops with an error (the wait of
/// the task group reports it), so that nobody waits for it forever.
void take_behind_chunks(FrontRun& s, std::uint64_t upto) {
  const std::uint64_t end = std::min(upto, s.behind_chunks.list.count);
  while (s.behind_next.load(std::memory_order_relaxed) < end) {
    const std::uint64_t idx = s.behind_next.fetch_add(1, std::memory_order_relaxed);
    if (idx >= s.behind_chunks.list.count) return;
    struct MarkDone {
      std::atomic<std::uint8_t>& flag;
      ~MarkDone() { flag.store(1, std::memory_order_release); }
    } mark{s.behind_done[idx]};
    flush_chunk(s, s.back, s.behind_chunks, idx);
  }
}

}  // namespace

/// Waits until the columns of the update behind the panel up to c are final, running the chunks
/// not yet taken that cover them.
void wait_behind_through(FrontRun& s, std::uint64_t c) {
  const PendingChunks& ch = s.behind_chunks;
  if (!s.update_behind || c < ch.c0) return;
  const std::uint64_t need = std::min(ch.list.count, (c - ch.c0) / ch.list.width + 1);
  if (need <= s.behind_seen) return;
  take_behind_chunks(s, need);
  // While another thread finishes a chunk this one needs, the next chunks are work the calling
  // thread would otherwise leave to the others while it idles.
  for (std::uint64_t idx = s.behind_seen; idx < need; ++idx) {
    while (s.behind_done[idx].load(std::memory_order_acquire) == 0) {
      if (s.behind_next.load(std::memory_order_relaxed) < s.behind_chunks.list.count) {
        take_behind_chunks(s, s.behind_next.load(std::memory_order_relaxed) + 1);
      } else {
        std::this_thread::yield();
      }
    }
  }
  s.behind_seen = need;
}

namespace {

/// Row tiles per piece of a parallel packing of the pending L rows.
constexpr std::uint64_t kPackTiles = 64;

/// Packs the pending L rows from `first` once for all column chunks of a pending update. For a
/// split update the packing itself goes in pieces of row tiles on the arena: a large front's rows
/// take a millisecond or more to pack, which the panel would otherwise wait for on one thread.
void pack_pending_rows(FrontRun& s, std::uint64_t first, bool split) {
  if (!packed_schur_enabled()) return;
  const std::uint64_t n = s.n;
  const std::span<const double> panel = s.a.first(first * n);
  const std::uint64_t tiles = tile_count(n - first, PACKED_TILE_ROWS);
  if (!split || tiles <= kPackTiles) {
    pack_schur_rows(panel, first, n, s.pend.k0, s.pend.count, s.rows_pack);
    return;
  }
  s.rows_pack.resize(s.pend.count * PACKED_TILE_ROWS * tiles);
  for_each_chunk(tile_count(tiles, kPackTiles), [&](std::uint64_t i) {
    pack_schur_row_tiles(panel, first, n, s.pend.k0, s.pend.count, s.rows_pack, i * kPackTiles,
                         std::min(tiles, (i + 1) * kPackTiles));
  });
}

/// Packs the pending L rows for the chunks of a split update and makes the per-thread scratch.
void prepare_chunks(FrontRun& s, std::uint64_t first) {
  pack_pending_rows(s, first, true);
  if (!s.chunk_scratch) s.chunk_scratch.emplace();
}

/// Forgets the pending pivots once every column has them.
void clear_pending(FrontRun& s, PendingPivots& g) {
  for (const std::uint64_t c : g.held_cols) g.col_held[c] = 0;
  for (const std::uint64_t r : g.held_rows) g.row_held[r] = 0;
  g.held_cols.clear();
  g.held_rows.clear();
  g.row_copies.clear();
  g.count = 0;
  s.buf_row = s.n;
}

}  // namespace

/// Applies the pending pivots to every column from `from` on that lacks them, then clears them:
/// in column chunks, in parallel like a split trailing update when it is large.
void flush_pending(FrontRun& s, std::uint64_t from) {
  finish_pending(s);
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  if (np == 0) return;
  const std::uint64_t first = finish_leading_columns(s, from);
  if (first < n) {
    const std::uint64_t m = n - first;
    if (split_update(s, m, np)) {
      s.work.pause();
      prepare_chunks(s, first);
      const PendingChunks ch{chunk_list(m), first, first};
      for_each_chunk(ch.list.count, [&](std::uint64_t idx) { flush_chunk(s, s.pend, ch, idx); });
    } else {
      pack_pending_rows(s, first, false);
      for (std::uint64_t c0 = first; c0 < n; c0 += kFlushColumns) {
        flush_columns(s, s.pend, s.main, c0, std::min(n, c0 + kFlushColumns), first);
      }
    }
  }
  clear_pending(s, s.pend);
}

/// Waits for the chunks of the older pending pivots running behind the panels and clears them;
/// nothing to do when none run.
void finish_pending(FrontRun& s) {
  if (!s.update_behind) return;
  s.work.pause();
  take_behind_chunks(s, s.behind_chunks.list.count);
  s.behind.wait();
  base::sanitizer_acquire(&s);
  s.update_behind = false;
  clear_pending(s, s.back);
}

/// `flush_pending`(k) ahead of a panel of w columns at k, with lookahead when the update is split:
/// the calling thread updates the columns up to the panel's end (whole 8-column tiles) and leaves
/// the rest to column chunks running in the background, so that the decisions of this panel and
/// of those after it overlap the parallel update. The pending pivots become the older set
/// (`back`), and the next ones gather anew. Until `finish_pending`, the calling thread reads and
/// writes only its own columns, which no chunk touches, and those of the chunks it waited for
/// (`wait_behind_through`, which every catch-up, row gather and interchange goes through first).
/// Every column receives the same arithmetic whatever range it falls in. The chunks run in the
/// isolation of the calling thread, which thus helps with them once it waits.
void start_pending_behind_panel(FrontRun& s, std::uint64_t w) {
  finish_pending(s);
  const std::uint64_t np = s.pend.count;
  const std::uint64_t n = s.n;
  if (np == 0) return;
  const std::uint64_t first = finish_leading_columns(s, s.k);
  if (first >= n || !split_update(s, n - first, np)) {
    flush_pending(s, first);
    return;
  }
  s.work.pause();
  prepare_chunks(s, first);
  // The chunks read the pending state as it is now; the catch-ups that follow keep their own.
  std::swap(s.pend, s.back);
  s.buf_row = n;
  const std::uint64_t panel_end = s.k + w;
  const std::uint64_t own_end =
      panel_end > first
          ? std::min(n, first + PACKED_TILE_ROWS * tile_count(panel_end - first, PACKED_TILE_ROWS))
          : first;
  if (own_end < n) {
    s.behind_chunks = PendingChunks{chunk_list(n - own_end), own_end, first};
    const std::uint64_t count = s.behind_chunks.list.count;
    if (count > s.behind_capacity) {
      s.behind_done = std::make_unique<std::atomic<std::uint8_t>[]>(count);
      s.behind_capacity = count;
    }
    for (std::uint64_t idx = 0; idx < count; ++idx) {
      s.behind_done[idx].store(0, std::memory_order_relaxed);
    }
    s.behind_next.store(0, std::memory_order_relaxed);
    s.behind_seen = 0;
    // One taker per other thread of the arena; the calling thread takes chunks once it waits.
    const std::uint64_t others =
        static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency() - 1));
    const std::uint64_t epoch = s.work.pause();
    base::sanitizer_release(&s);
    for (std::uint64_t t = 0; t < std::min(others, count); ++t) {
      s.behind.run([captured = TaskCaptures{&s, epoch}] {
        const TaskCaptures c = base::closure_copy(captured);
        base::sanitizer_acquire(c.s);
        take_behind_chunks(*c.s, c.s->behind_chunks.list.count);
        if (c.s->work.helping) c.s->work.touch_l_pages(c.s->n, c.value);
        base::sanitizer_release(c.s);
      });
    }
    s.update_behind = true;
  }
  if (own_end > first) flush_columns(s, s.back, s.chunk_scratch->local(), first, own_end, first);
  if (!s.update_behind) clear_pending(s, s.back);
}

}  // namespace kelvo::front_run
