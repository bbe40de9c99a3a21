// AVX2 variant of the packed Schur tiles: a tile lives in eight 256-bit registers (each of its four
// columns as two vectors of four rows) while the panel's pivots stream past it; b0 and b1 are
// broadcast across a vector. Tiles that cross the diagonal, the last row or the last column are
// loaded and stored with masks, so no entry outside the block's lower triangle is read or written
// (the last tile of the last column may end beyond the front's data). Arithmetic per entry is the
// portable variant's, operation for operation.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "dense/kernels/packed_tiles.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kTileRows = PACKED_TILE_ROWS;
constexpr std::uint64_t kTileCols = PACKED_TILE_COLS;
/// Rows ahead of the current tile that its kernel asks the cache for.
constexpr std::uint64_t kPrefetchRows = 4 * PACKED_TILE_ROWS;

struct Tile {
  __m256d lo[kTileCols];
  __m256d hi[kTileCols];
};

/// Lane masks of one tile column: lane i is live when its tile row lies on or below the column's
/// diagonal and inside the front.
struct ColumnMask {
  __m256i lo;
  __m256i hi;
};

inline ColumnMask column_mask(std::int64_t first_row, std::int64_t diag, std::int64_t m) {
  const __m256i base = _mm256_set1_epi64x(first_row);
  const __m256i idx_lo = _mm256_add_epi64(base, _mm256_setr_epi64x(0, 1, 2, 3));
  const __m256i idx_hi = _mm256_add_epi64(base, _mm256_setr_epi64x(4, 5, 6, 7));
  const __m256i lower = _mm256_set1_epi64x(diag - 1);
  const __m256i upper = _mm256_set1_epi64x(m);
  return {_mm256_and_si256(_mm256_cmpgt_epi64(idx_lo, lower), _mm256_cmpgt_epi64(upper, idx_lo)),
          _mm256_and_si256(_mm256_cmpgt_epi64(idx_hi, lower), _mm256_cmpgt_epi64(upper, idx_hi))};
}

template <bool Fused>
inline void apply_1x1(Tile& v, const double* a0p, const double* b0p) {
  const __m256d a_lo = _mm256_loadu_pd(a0p);
  const __m256d a_hi = _mm256_loadu_pd(a0p + 4);
#pragma GCC unroll 4
  for (std::uint64_t j = 0; j < kTileCols; ++j) {
    const __m256d b = _mm256_broadcast_sd(b0p + j);
    if constexpr (Fused) {
      v.lo[j] = _mm256_fnmadd_pd(b, a_lo, v.lo[j]);
      v.hi[j] = _mm256_fnmadd_pd(b, a_hi, v.hi[j]);
    } else {
      v.lo[j] = _mm256_sub_pd(v.lo[j], _mm256_mul_pd(b, a_lo));
      v.hi[j] = _mm256_sub_pd(v.hi[j], _mm256_mul_pd(b, a_hi));
    }
  }
}

template <bool Fused>
inline void apply_2x2(Tile& v, const double* a0p, const double* b0p, const double* b1p) {
  const __m256d a0_lo = _mm256_loadu_pd(a0p);
  const __m256d a0_hi = _mm256_loadu_pd(a0p + 4);
  const __m256d a1_lo = _mm256_loadu_pd(a0p + kTileRows);
  const __m256d a1_hi = _mm256_loadu_pd(a0p + kTileRows + 4);
#pragma GCC unroll 4
  for (std::uint64_t j = 0; j < kTileCols; ++j) {
    const __m256d b0 = _mm256_broadcast_sd(b0p + j);
    const __m256d b1 = _mm256_broadcast_sd(b1p + j);
    if constexpr (Fused) {
      v.lo[j] = _mm256_fnmadd_pd(b1, a1_lo, _mm256_fnmadd_pd(b0, a0_lo, v.lo[j]));
      v.hi[j] = _mm256_fnmadd_pd(b1, a1_hi, _mm256_fnmadd_pd(b0, a0_hi, v.hi[j]));
    } else {
      v.lo[j] =
          _mm256_sub_pd(v.lo[j], _mm256_add_pd(_mm256_mul_pd(b1, a1_lo), _mm256_mul_pd(b0, a0_lo)));
      v.hi[j] =
          _mm256_sub_pd(v.hi[j], _mm256_add_pd(_mm256_mul_pd(b1, a1_hi), _mm256_mul_pd(b0, a0_hi)));
    }
  }
}

/// All pivots on one tile, in pivot order: the whole panel when `Plain` (only nonzero 1×1
/// pivots), else run by run, so that no pivot is tested per tile.
template <bool Fused, bool Plain>
inline void apply_pivots(Tile& v, const double* ap, const double* bp0, const double* bp1,
                         const PackedPivotRun* runs, std::uint64_t nruns, std::uint64_t k0,
                         std::uint64_t k1) {
  if constexpr (Plain) {
    for (std::uint64_t k = k0; k < k1; ++k) {
      apply_1x1<Fused>(v, ap + k * kTileRows, bp0 + k * kTileCols);
    }
    return;
  }
  for (std::uint64_t r = 0; r < nruns; ++r) {
    std::uint64_t k = runs[r].start;
    const std::uint64_t count = runs[r].count;
    if (runs[r].pair) {
      for (std::uint64_t i = 0; i < count; ++i, k += 2) {
        apply_2x2<Fused>(v, ap + k * kTileRows, bp0 + k * kTileCols, bp1 + k * kTileCols);
      }
    } else {
      for (std::uint64_t i = 0; i < count; ++i, ++k) {
        apply_1x1<Fused>(v, ap + k * kTileRows, bp0 + k * kTileCols);
      }
    }
  }
}

template <bool Fused, bool Plain>
void tile(const PackedWalk& w, std::uint64_t t, std::uint64_t p) {
  const std::uint64_t m = w.nrow - w.row0;
  const std::uint64_t r0 = kTileRows * t;
  const std::uint64_t c0 = kTileCols * p;
  double* col0 = w.block + c0 * w.nrow + w.row0 + r0;
  const bool full =
      r0 >= c0 + kTileCols - 1 && r0 + kTileRows <= m && c0 + kTileCols <= w.geo.ncols;
  // The block streams from memory down each column in short runs (one row block at a time),
  // too short for the hardware to pick up its four streams: fetch a few tiles ahead while this
  // tile's pivots run. A prefetch past the block's end never faults.
#pragma GCC unroll 4
  for (std::uint64_t j = 0; j < kTileCols; ++j) {
    _mm_prefetch(reinterpret_cast<const char*>(col0 + j * w.nrow + kPrefetchRows), _MM_HINT_T0);
  }
  const double* ap = w.apack + t * w.ne * kTileRows;
  const double* bp0 = w.bpack0 + p * w.ne * kTileCols;
  const double* bp1 = w.bpack1 == nullptr ? nullptr : w.bpack1 + p * w.ne * kTileCols;
  Tile v;
  if (full) {
#pragma GCC unroll 4
    for (std::uint64_t j = 0; j < kTileCols; ++j) {
      v.lo[j] = _mm256_loadu_pd(col0 + j * w.nrow);
      v.hi[j] = _mm256_loadu_pd(col0 + j * w.nrow + 4);
    }
    apply_pivots<Fused, Plain>(v, ap, bp0, bp1, w.runs, w.nruns, w.k0, w.k1);
#pragma GCC unroll 4
    for (std::uint64_t j = 0; j < kTileCols; ++j) {
      _mm256_storeu_pd(col0 + j * w.nrow, v.lo[j]);
      _mm256_storeu_pd(col0 + j * w.nrow + 4, v.hi[j]);
    }
    return;
  }
  ColumnMask mask[kTileCols];
  for (std::uint64_t j = 0; j < kTileCols; ++j) {
    if (c0 + j < w.geo.ncols) {
      mask[j] = column_mask(static_cast<std::int64_t>(r0), static_cast<std::int64_t>(c0 + j),
                            static_cast<std::int64_t>(m));
      v.lo[j] = _mm256_maskload_pd(col0 + j * w.nrow, mask[j].lo);
      v.hi[j] = _mm256_maskload_pd(col0 + j * w.nrow + 4, mask[j].hi);
    } else {
      mask[j] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
      v.lo[j] = _mm256_setzero_pd();
      v.hi[j] = _mm256_setzero_pd();
    }
  }
  apply_pivots<Fused, Plain>(v, ap, bp0, bp1, w.runs, w.nruns, w.k0, w.k1);
  for (std::uint64_t j = 0; j < kTileCols && c0 + j < w.geo.ncols; ++j) {
    _mm256_maskstore_pd(col0 + j * w.nrow, mask[j].lo, v.lo[j]);
    _mm256_maskstore_pd(col0 + j * w.nrow + 4, mask[j].hi, v.hi[j]);
  }
}

template <bool Fused, bool Plain>
void walk(const PackedWalk& w) {
  const std::uint64_t rb = packed_tiles_row_block(w.ne);
  for (std::uint64_t t0 = 0; t0 < w.geo.row_tiles; t0 += rb) {
    const std::uint64_t t1 = std::min(w.geo.row_tiles, t0 + rb);
    const std::uint64_t p_end = std::min(w.geo.col_panels, 2 * t1);
    for (std::uint64_t p = 0; p < p_end; ++p) {
      const std::uint64_t t_first = std::max(t0, (kTileCols * p) / kTileRows);
      for (std::uint64_t t = t_first; t < t1; ++t) tile<Fused, Plain>(w, t, p);
    }
  }
}

}  // namespace

void packed_schur_tiles_avx2(std::span<double> block, std::span<const double> apack,
                             std::span<const double> bpack0, std::span<const double> bpack1,
                             std::span<const double> d_panel, std::span<const double> subdiag_k,
                             std::uint64_t nrow, std::uint64_t row0, const PackedTileGeometry& geo,
                             bool fused) {
  const std::uint64_t ne = d_panel.size();
  bool plain = true;
  for (std::uint64_t k = 0; k < ne && plain; ++k) {
    plain = d_panel[k] != 0.0 && (k + 1 == ne || subdiag_k[k] == 0.0);
  }
  auto walk_fn = fused ? (plain ? walk<true, true> : walk<true, false>)
                       : (plain ? walk<false, true> : walk<false, false>);
  packed_walks(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo, !plain, walk_fn);
}

}  // namespace kelvo
