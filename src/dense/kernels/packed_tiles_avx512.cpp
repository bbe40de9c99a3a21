// 512-bit variant of the packed Schur tiles: one tile column (8 rows) is one 512-bit register, and
// a group of up to three row tiles × two column panels (24 registers) stays in registers while
// the panel's pivots stream past it, so that each pivot's apack vectors and b weights serve up to
// 24 vector updates. The b weights are broadcast straight from bpack.
//
// Where the processor runs unfused 512-bit updates below the rate of 256-bit ones
// (`unfused_in_256bit_halves`), the unfused walk holds two row tiles × one column panel as sixteen
// 256-bit registers instead (a tile column as two halves of four rows), which the AVX-512 vector
// length extension lets live beside the operands in the 32 registers.
//
// The tiles of the group lie wholly on or below the diagonal and inside the block; the others (the
// one diagonal tile of each column panel pair, the last partial row tile, a panel cut by the
// block's last column) go one tile at a time with masked loads and stores, so no entry outside the
// block's lower triangle is read or written; the last tile may end beyond the front's data, and
// masked lanes never fault. In the walk of halves, the diagonal tile instead leads the group
// below it, its loads and stores masked. Arithmetic per entry is the portable variant's,
// operation for operation, in the same pivot order, so every tile grouping gives the same bits.
//
// Everything here has internal linkage and calls no standard-library template: this translation
// unit is compiled for AVX-512, and a shared out-of-line copy could be picked by the linker for
// callers on processors without it.
#include <immintrin.h>

#include <cstdint>

#include "dense/kernels/packed_tiles.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kTileRows = PACKED_TILE_ROWS;
constexpr std::uint64_t kTileCols = PACKED_TILE_COLS;
/// Row tiles of a register group.
constexpr int kGroupTiles = 3;
/// Tiles ahead of the current group whose block rows are asked for from the cache.
constexpr std::uint64_t kPrefetchTiles = 4;

constexpr std::uint64_t lesser(std::uint64_t a, std::uint64_t b) { return a < b ? a : b; }
constexpr std::uint64_t greater(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

/// R row tiles × P column panels of the block in registers: v[r][c] is block column 4p + c,
/// rows 8(t + r) … 8(t + r) + 7 of the block.
template <int R, int P>
struct Group {
  static constexpr int kCols = static_cast<int>(kTileCols) * P;
  __m512d v[R][kCols];
};

/// Lanes of one tile column that lie on or below the diagonal and inside the block's rows.
inline __mmask8 column_mask(std::uint64_t first_row, std::uint64_t col, std::uint64_t m) {
  const std::uint64_t low = col > first_row ? col - first_row : 0;
  const std::uint64_t high = lesser(kTileRows, m - first_row);
  if (low >= high) return 0;
  const unsigned bits = ((1u << high) - 1u) & ~((1u << low) - 1u);
  return static_cast<__mmask8>(bits);
}

/// One 1×1 pivot on the group: a0 holds the pivot's L rows of each tile, b0 its weights.
template <bool Fused, int R, int P>
inline void apply_1x1(Group<R, P>& g, const __m512d (&a0)[R], const double* b0,
                      std::uint64_t panel_stride) {
#pragma GCC unroll 8
  for (int c = 0; c < Group<R, P>::kCols; ++c) {
    const double* b = b0 + (c / kTileCols) * panel_stride + c % kTileCols;
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      if constexpr (Fused) {
        g.v[r][c] = _mm512_fnmadd_pd(_mm512_set1_pd(*b), a0[r], g.v[r][c]);
      } else {
        g.v[r][c] = _mm512_sub_pd(g.v[r][c], _mm512_mul_pd(_mm512_set1_pd(*b), a0[r]));
      }
    }
  }
}

/// One 2×2 pair on the group, both halves at once, as the AVX2 variant computes it.
template <bool Fused, int R, int P>
inline void apply_2x2(Group<R, P>& g, const __m512d (&a0)[R], const __m512d (&a1)[R],
                      const double* b0, const double* b1, std::uint64_t panel_stride) {
#pragma GCC unroll 8
  for (int c = 0; c < Group<R, P>::kCols; ++c) {
    const std::uint64_t at = (c / kTileCols) * panel_stride + c % kTileCols;
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      const __m512d w0 = _mm512_set1_pd(b0[at]);
      const __m512d w1 = _mm512_set1_pd(b1[at]);
      if constexpr (Fused) {
        g.v[r][c] = _mm512_fnmadd_pd(w1, a1[r], _mm512_fnmadd_pd(w0, a0[r], g.v[r][c]));
      } else {
        g.v[r][c] = _mm512_sub_pd(
            g.v[r][c], _mm512_add_pd(_mm512_mul_pd(w1, a1[r]), _mm512_mul_pd(w0, a0[r])));
      }
    }
  }
}

/// Every pivot of the walk on the group, run by run, in pivot order.
template <bool Fused, int R, int P>
inline void apply_pivots(Group<R, P>& g, const PackedWalk& w, std::uint64_t t, std::uint64_t p) {
  const std::uint64_t tile_stride = w.ne * kTileRows;
  const std::uint64_t panel_stride = w.ne * kTileCols;
  const double* ap = w.apack + t * tile_stride;
  const double* bp0 = w.bpack0 + p * panel_stride;
  const double* bp1 = w.bpack1 == nullptr ? nullptr : w.bpack1 + p * panel_stride;
  for (std::uint64_t run = 0; run < w.nruns; ++run) {
    std::uint64_t k = w.runs[run].start;
    const std::uint64_t count = w.runs[run].count;
    if (w.runs[run].pair) {
      for (std::uint64_t i = 0; i < count; ++i, k += 2) {
        __m512d a0[R];
        __m512d a1[R];
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) {
          a0[r] = _mm512_loadu_pd(ap + r * tile_stride + k * kTileRows);
          a1[r] = _mm512_loadu_pd(ap + r * tile_stride + (k + 1) * kTileRows);
        }
        apply_2x2<Fused>(g, a0, a1, bp0 + k * kTileCols, bp1 + k * kTileCols, panel_stride);
      }
    } else {
      for (std::uint64_t i = 0; i < count; ++i, ++k) {
        __m512d a0[R];
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) a0[r] = _mm512_loadu_pd(ap + r * tile_stride + k * kTileRows);
        apply_1x1<Fused>(g, a0, bp0 + k * kTileCols, panel_stride);
      }
    }
  }
}

/// Each column is read in short runs (one row block at a time), too short for the hardware to
/// follow the many streams: asks for the rows a few tiles below a group of R row tiles × kCols
/// columns at `top` while its pivots run. A prefetch past the block's end never faults.
template <int R, int kCols>
inline void prefetch_ahead(const PackedWalk& w, const double* top) {
#pragma GCC unroll 8
  for (int c = 0; c < kCols; ++c) {
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      _mm_prefetch(
          reinterpret_cast<const char*>(top + c * w.nrow + (r + kPrefetchTiles) * kTileRows),
          _MM_HINT_T0);
    }
  }
}

/// A group wholly on or below the diagonal and inside the block: plain loads and stores.
template <bool Fused, int R, int P>
[[gnu::noinline]] void full_group(const PackedWalk& w, std::uint64_t t, std::uint64_t p) {
  constexpr int kCols = Group<R, P>::kCols;
  double* top = w.block + kTileCols * p * w.nrow + w.row0 + kTileRows * t;
  prefetch_ahead<R, kCols>(w, top);
  Group<R, P> g;
#pragma GCC unroll 8
  for (int c = 0; c < kCols; ++c) {
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) g.v[r][c] = _mm512_loadu_pd(top + c * w.nrow + r * kTileRows);
  }
  apply_pivots<Fused>(g, w, t, p);
#pragma GCC unroll 8
  for (int c = 0; c < kCols; ++c) {
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) _mm512_storeu_pd(top + c * w.nrow + r * kTileRows, g.v[r][c]);
  }
}

/// Row tiles of a group of 256-bit halves.
constexpr int kHalfGroupTiles = 2;

/// A group wholly on or below the diagonal and inside the block, R row tiles of column panel p
/// held as 256-bit halves: h[2r + i][c] is block column 4p + c, rows 8(t + r) + 4i … + 3. The
/// unfused products, sums and differences per entry are those of `apply_1x1` and `apply_2x2`.
/// With `Diagonal`, the first tile is the one the diagonal crosses (the block's rows and columns
/// contain it): its lanes above the diagonal are neither read nor written, and compute on zeros.
/// Alone, that tile would hold four registers against a whole pass of pivots, at a fraction of
/// the rate of a group.
template <int R, bool Diagonal = false>
[[gnu::noinline]] void unfused_half_group(const PackedWalk& w, std::uint64_t t, std::uint64_t p) {
  constexpr int kHalves = 2 * R;
  constexpr int kCols = static_cast<int>(kTileCols);
  double* top = w.block + kTileCols * p * w.nrow + w.row0 + kTileRows * t;
  prefetch_ahead<R, kCols>(w, top);
  __m256d h[kHalves][kCols];
  // Per column, the lanes of the first tile's two halves on or below the diagonal.
  [[maybe_unused]] __mmask8 low_half[kCols];
  [[maybe_unused]] __mmask8 high_half[kCols];
#pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
    if constexpr (Diagonal) {
      const __mmask8 lanes = column_mask(kTileRows * t, kTileCols * p + c, w.nrow - w.row0);
      low_half[c] = static_cast<__mmask8>(lanes & 0xF);
      high_half[c] = static_cast<__mmask8>(lanes >> 4);
      h[0][c] = _mm256_maskz_loadu_pd(low_half[c], top + c * w.nrow);
      h[1][c] = _mm256_maskz_loadu_pd(high_half[c], top + c * w.nrow + 4);
    }
#pragma GCC unroll 8
    for (int i = Diagonal ? 2 : 0; i < kHalves; ++i) {
      h[i][c] = _mm256_loadu_pd(top + c * w.nrow + i * 4);
    }
  }
  const std::uint64_t tile_stride = w.ne * kTileRows;
  const double* ap = w.apack + t * tile_stride;
  const double* bp0 = w.bpack0 + p * w.ne * kTileCols;
  const double* bp1 = w.bpack1 == nullptr ? nullptr : w.bpack1 + p * w.ne * kTileCols;
  // Half i of a tile's pivot column: rows 4(i mod 2) … of row tile i / 2.
  auto half_of = [tile_stride](const double* column, int i) {
    return _mm256_loadu_pd(column + static_cast<std::uint64_t>(i / 2) * tile_stride +
                           static_cast<std::uint64_t>(i % 2) * 4);
  };
  for (std::uint64_t run = 0; run < w.nruns; ++run) {
    std::uint64_t k = w.runs[run].start;
    const std::uint64_t count = w.runs[run].count;
    if (w.runs[run].pair) {
      for (std::uint64_t n = 0; n < count; ++n, k += 2) {
        const double* a0 = ap + k * kTileRows;
        const double* a1 = a0 + kTileRows;
#pragma GCC unroll 4
        for (int c = 0; c < kCols; ++c) {
          const __m256d w0 = _mm256_broadcast_sd(bp0 + k * kTileCols + c);
          const __m256d w1 = _mm256_broadcast_sd(bp1 + k * kTileCols + c);
#pragma GCC unroll 8
          for (int i = 0; i < kHalves; ++i) {
            h[i][c] = _mm256_sub_pd(h[i][c], _mm256_add_pd(_mm256_mul_pd(w1, half_of(a1, i)),
                                                           _mm256_mul_pd(w0, half_of(a0, i))));
          }
        }
      }
    } else {
      for (std::uint64_t n = 0; n < count; ++n, ++k) {
        const double* a0 = ap + k * kTileRows;
#pragma GCC unroll 4
        for (int c = 0; c < kCols; ++c) {
          const __m256d b = _mm256_broadcast_sd(bp0 + k * kTileCols + c);
#pragma GCC unroll 8
          for (int i = 0; i < kHalves; ++i) {
            h[i][c] = _mm256_sub_pd(h[i][c], _mm256_mul_pd(b, half_of(a0, i)));
          }
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
    if constexpr (Diagonal) {
      _mm256_mask_storeu_pd(top + c * w.nrow, low_half[c], h[0][c]);
      _mm256_mask_storeu_pd(top + c * w.nrow + 4, high_half[c], h[1][c]);
    }
#pragma GCC unroll 8
    for (int i = Diagonal ? 2 : 0; i < kHalves; ++i) {
      _mm256_storeu_pd(top + c * w.nrow + i * 4, h[i][c]);
    }
  }
}

/// One tile of P panels that crosses the diagonal, the block's last row or its last column:
/// masked loads and stores; columns beyond the block are never addressed.
template <bool Fused, int P>
void masked_tile(const PackedWalk& w, std::uint64_t t, std::uint64_t p) {
  constexpr int kCols = Group<1, P>::kCols;
  const std::uint64_t m = w.nrow - w.row0;
  const std::uint64_t r0 = kTileRows * t;
  const std::uint64_t c0 = kTileCols * p;
  double* top = w.block + c0 * w.nrow + w.row0 + r0;
  Group<1, P> g;
  __mmask8 mask[kCols];
  for (int c = 0; c < kCols; ++c) {
    if (c0 + c < w.geo.ncols) {
      mask[c] = column_mask(r0, c0 + c, m);
      g.v[0][c] = _mm512_maskz_loadu_pd(mask[c], top + c * w.nrow);
    } else {
      mask[c] = 0;
      g.v[0][c] = _mm512_setzero_pd();
    }
  }
  apply_pivots<Fused>(g, w, t, p);
  for (int c = 0; c < kCols && c0 + c < w.geo.ncols; ++c) {
    _mm512_mask_storeu_pd(top + c * w.nrow, mask[c], g.v[0][c]);
  }
}

/// Row tiles t0 … t1−1 of column panels p … p+P−1: the masked diagonal tile, full groups of
/// three tiles, then two or one, then the masked tiles at the bottom. In `Halves`, the diagonal
/// tile leads a masked group of two tiles as 256-bit halves when a full tile follows it, and the
/// full groups hold two tiles, then one.
template <bool Fused, int P, bool Halves = false>
void column_span(const PackedWalk& w, std::uint64_t t0, std::uint64_t t1, std::uint64_t p) {
  const std::uint64_t c0 = kTileCols * p;
  const std::uint64_t last_col = c0 + kTileCols * P - 1;
  // The first tile that meets the panels, and the tiles whose first row lies on or below the
  // last column, whose rows lie inside the block, with every column inside it.
  const std::uint64_t first = greater(t0, c0 / kTileRows);
  std::uint64_t full_begin = greater(first, (last_col + kTileRows - 1) / kTileRows);
  std::uint64_t full_end = lesser(t1, (w.nrow - w.row0) / kTileRows);
  if (last_col >= w.geo.ncols || full_end < full_begin) {
    full_begin = lesser(full_begin, t1);
    full_end = full_begin;
  }
  std::uint64_t t = first;
  if constexpr (Halves) {
    // The one tile the diagonal crosses joins the group below it, when there is one.
    if (full_begin == first + 1 && full_begin < full_end) {
      unfused_half_group<kHalfGroupTiles, true>(w, first, p);
      t = first + kHalfGroupTiles;
    }
  }
  for (; t < full_begin; ++t) masked_tile<Fused, P>(w, t, p);
  if constexpr (Halves) {
    static_assert(P == 1 && !Fused, "groups of halves: unfused, one column panel");
    for (; t + kHalfGroupTiles <= full_end; t += kHalfGroupTiles) {
      unfused_half_group<kHalfGroupTiles>(w, t, p);
    }
    if (t < full_end) unfused_half_group<1>(w, t++, p);
  }
  for (; t + kGroupTiles <= full_end; t += kGroupTiles) full_group<Fused, kGroupTiles, P>(w, t, p);
  if (full_end - t == 2) full_group<Fused, 2, P>(w, t, p);
  if (full_end - t == 1) full_group<Fused, 1, P>(w, t, p);
  for (t = full_end; t < t1; ++t) masked_tile<Fused, P>(w, t, p);
}

/// The cache-blocked walk of the AVX2 variant, over pairs of column panels, or over single
/// column panels in groups of halves when `Halves` (unfused only).
template <bool Fused, bool Halves>
void walk(const PackedWalk& w) {
  const std::uint64_t rb = packed_tiles_row_block(w.ne);
  for (std::uint64_t t0 = 0; t0 < w.geo.row_tiles; t0 += rb) {
    const std::uint64_t t1 = lesser(w.geo.row_tiles, t0 + rb);
    // Column panel p meets the row block when some tile t < t1 has 8t + 8 > 4p.
    const std::uint64_t p_end = lesser(w.geo.col_panels, 2 * t1);
    std::uint64_t p = 0;
    if constexpr (Halves) {
      for (; p < p_end; ++p) column_span<Fused, 1, true>(w, t0, t1, p);
    } else {
      for (; p + 2 <= p_end; p += 2) column_span<Fused, 2>(w, t0, t1, p);
      if (p < p_end) column_span<Fused, 1>(w, t0, t1, p);
    }
  }
}

}  // namespace

void packed_schur_tiles_avx512(std::span<double> block, std::span<const double> apack,
                               std::span<const double> bpack0, std::span<const double> bpack1,
                               std::span<const double> d_panel, std::span<const double> subdiag_k,
                               std::uint64_t nrow, std::uint64_t row0,
                               const PackedTileGeometry& geo, bool fused) {
  packed_walks(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo, true,
               fused                        ? walk<true, false>
               : unfused_in_256bit_halves() ? walk<false, true>
                                            : walk<false, false>);
}

}  // namespace kelvo
