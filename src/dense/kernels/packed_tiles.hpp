// The packed Schur tiles: subtract a factored panel's contribution L·D·Lᵀ from a block of trailing
// columns of a front in one pass, walking the block's lower triangle in tiles of 8 rows × 4
// columns and applying all the panel's pivots to a tile held in registers before writing it back
// once.
//
// The block is `ncols` whole columns of a column-major front of `nrow` rows, the first being front
// column `row0`; only entries with row0 ≤ front row < nrow on or below the diagonal change. The
// panel enters through three buffers packed by the caller (panel_update.hpp):
//   apack[(t·n_elim + k)·8 + i]  = L(row0 + 8t + i, pivot k), 0 beyond nrow;
//   bpack0[(p·n_elim + k)·4 + j] = D-weighted L row of block column 4p + j for pivot k;
//   bpack1, same layout, the second weight of a 2×2 pair (may be empty without pairs).
// Pivot k is the first of a 2×2 pair when k + 1 < n_elim and subdiag_k[k] ≠ 0 (NaN counts as
// nonzero); a 1×1 pivot with d_panel[k] = 0 is skipped. Per entry v, pivots in increasing k:
//   unfused: 1×1  v ← v − b0·a0          2×2  v ← v − (b1·a1 + b0·a0)
//   fused:   1×1  v ← fma(−b0, a0, v)    2×2  v ← fma(−b1, a1, fma(−b0, a0, v))
// so every tile order gives the same bits, and so do the portable, AVX2 and 512-bit variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo {

/// Rows of a tile (8) and columns of a column panel (4).
inline constexpr std::uint64_t PACKED_TILE_ROWS = 8;
inline constexpr std::uint64_t PACKED_TILE_COLS = 4;

/// Tiles of b needed to cover a: ⌈a / b⌉ for b > 0.
constexpr std::uint64_t tile_count(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

/// The shape of one packed update, as the layout check derives it.
struct PackedTileGeometry {
  /// Block columns (block length / nrow).
  std::uint64_t ncols = 0;
  /// ⌈(nrow − row0)/8⌉ tiles of 8 rows.
  std::uint64_t row_tiles = 0;
  /// ⌈ncols/4⌉ panels of 4 columns.
  std::uint64_t col_panels = 0;
};

/// The layout check both kernels run first; stops with "packed_schur_tiles: …" on a mismatch.
PackedTileGeometry packed_schur_tiles(std::size_t block_len, std::size_t apack_len,
                                      std::size_t bpack0_len, std::size_t bpack1_len,
                                      std::uint64_t n_elim, std::size_t subdiag_len,
                                      std::uint64_t nrow, std::uint64_t row0);

/// The unfused packed update (see the file comment).
void packed_schur_tiles_nofma(std::span<double> block, std::span<const double> apack,
                              std::span<const double> bpack0, std::span<const double> bpack1,
                              std::span<const double> d_panel, std::span<const double> subdiag_k,
                              std::uint64_t nrow, std::uint64_t row0);

/// The fused packed update (see the file comment).
void packed_schur_tiles_fma(std::span<double> block, std::span<const double> apack,
                            std::span<const double> bpack0, std::span<const double> bpack1,
                            std::span<const double> d_panel, std::span<const double> subdiag_k,
                            std::uint64_t nrow, std::uint64_t row0);

/// The same tile computation in portable code, without the layout check (the caller has run
/// it): the portable variant of both kernels and the small-update path of the panel update.
void packed_schur_tiles_portable(std::span<double> block, std::span<const double> apack,
                                 std::span<const double> bpack0, std::span<const double> bpack1,
                                 std::span<const double> d_panel, std::span<const double> subdiag_k,
                                 std::uint64_t nrow, std::uint64_t row0,
                                 const PackedTileGeometry& geo, bool fused);

/// The AVX2 variants (packed_tiles_avx2.cpp); call only when has_x86_v3() holds and after the
/// layout check.
void packed_schur_tiles_avx2(std::span<double> block, std::span<const double> apack,
                             std::span<const double> bpack0, std::span<const double> bpack1,
                             std::span<const double> d_panel, std::span<const double> subdiag_k,
                             std::uint64_t nrow, std::uint64_t row0, const PackedTileGeometry& geo,
                             bool fused);

/// The 512-bit variants (packed_tiles_avx512.cpp), taken in the AVX2 variants' place; call only
/// when has_x86_avx512() holds and after the layout check.
void packed_schur_tiles_avx512(std::span<double> block, std::span<const double> apack,
                               std::span<const double> bpack0, std::span<const double> bpack1,
                               std::span<const double> d_panel, std::span<const double> subdiag_k,
                               std::uint64_t nrow, std::uint64_t row0,
                               const PackedTileGeometry& geo, bool fused);

/// A run of consecutive pivots of one kind, as the vector variants apply them: `count` 1×1
/// pivots, or `count` 2×2 pairs, from pivot `start` on. Zero 1×1 pivots, which change nothing, are
/// left out.
struct PackedPivotRun {
  std::uint32_t start;
  std::uint32_t count;
  bool pair;
};

/// One walk of a vector variant over the block: the buffers, the pivots k0 … k1−1 as `nruns` runs
/// (the AVX2 variant leaves them out for a panel of nonzero 1×1 pivots only), and the shape.
struct PackedWalk {
  double* block;
  const double* apack;
  const double* bpack0;
  /// Null when the panel has no 2×2 pair.
  const double* bpack1;
  const PackedPivotRun* runs;
  std::uint64_t nruns;
  std::uint64_t k0;
  std::uint64_t k1;
  std::uint64_t nrow;
  std::uint64_t row0;
  /// Pivots of the whole panel, which the packed buffers' layout is built on.
  std::uint64_t ne;
  PackedTileGeometry geo;
};

/// Runs `walk` on the block once per segment of at most 128 pivots, in pivot order (a 2×2 pair is
/// never split: a tile stored and loaded again between two walks keeps its bits), with the
/// segment's pivots set in k0, k1 and, when `list_runs`, listed as runs (else nruns = 0). Nothing
/// runs for an empty block or panel.
void packed_walks(std::span<double> block, std::span<const double> apack,
                  std::span<const double> bpack0, std::span<const double> bpack1,
                  std::span<const double> d_panel, std::span<const double> subdiag_k,
                  std::uint64_t nrow, std::uint64_t row0, const PackedTileGeometry& geo,
                  bool list_runs, void (*walk)(const PackedWalk&));

/// Tiles per row block of the cache-blocked walk: the panel's apack rows of one row block fit a
/// core's second-level cache while every column panel streams past them. Any tile order gives
/// the same bits, so the blocking is free to follow the cache.
std::uint64_t packed_tiles_row_block(std::uint64_t n_elim) noexcept;

}  // namespace kelvo
