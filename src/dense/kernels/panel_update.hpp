// The panel Schur update: apply the pivots of one factored panel to a block of trailing columns of
// the same front, so that every entry on or below the diagonal in those columns loses the panel's
// contribution L·D·Lᵀ.
//
// The front is column-major with leading dimension `nrow`. The caller hands it as two disjoint
// slices: `panel` (read only, front columns 0 … row0−1, holding the panel's final L columns
// k0 … k0+n_elim−1) and `block` (whole columns row0, row0+1, …). `panel_d[t]` is D's diagonal at
// panel position t; `subdiag` (indexed by front column) holds the off-diagonal of a 2×2 pair
// starting at k0 + t, which is a pair when t + 1 < n_elim and the entry is nonzero.
//
// With KELVO_PACKED_SCHUR on, the panel is packed into `pack` (or local buffers when none is
// given) and the 8×4 tile computation runs: the AVX2/portable tile kernel when KELVO_PACKED_SIMD
// is on and the work reaches KELVO_PACKED_SIMD_MIN_WORK, the same computation in portable code
// otherwise (same bits). With it off, the strided column kernels run; the caller then passes only
// panels of at least two nonzero 1×1 pivots.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dense/front/front_types.hpp"

namespace kelvo {

/// Updates rows row0 + j … nrow−1 of every block column j. Stops with "apply_schur_panel_range:
/// n_elim {} exceeds MAX_N_ELIM 128" beyond 128 pivots.
void apply_schur_panel_range(std::span<const double> panel, std::span<double> block,
                             std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                             std::uint64_t n_elim, std::span<const double> panel_d,
                             std::span<const double> subdiag, bool fused, PackBuffers* pack);

/// The strided computation of `apply_schur_panel_range` (its path with packing off) whatever the
/// switches: for a panel of nonzero 1×1 pivots only, each destination column skips the pivots
/// whose multiplier L(c, k0+t)·panel_d[t] is zero, as `apply_panel_pivots` does column by column.
void apply_schur_panel_strided(std::span<const double> panel, std::span<double> block,
                               std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                               std::uint64_t n_elim, std::span<const double> panel_d, bool fused);

/// Packs the L rows row0 … nrow−1 of the pivots k0 … k0+n_elim−1 (front columns of `panel`) into
/// `apack` as the packed path does, in 8-row tiles from row0. One packing then serves every block
/// whose first column lies a multiple of 8 rows below row0 (`apply_schur_panel_range_prepacked`),
/// so the column chunks of one update share it instead of each packing its own rows.
void pack_schur_rows(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow,
                     std::uint64_t k0, std::uint64_t n_elim, PackedRows& apack);

/// Row tiles tile0 … tile1−1 of what `pack_schur_rows` writes, into `apack` already sized to the
/// whole packing: disjoint tile ranges may be packed at the same time.
void pack_schur_row_tiles(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow,
                          std::uint64_t k0, std::uint64_t n_elim, std::span<double> apack,
                          std::uint64_t tile0, std::uint64_t tile1);

/// `apply_schur_panel_range` with the L rows taken from `apack`, packed by `pack_schur_rows` from
/// row packed_row0 ≤ row0 (row0 − packed_row0 a multiple of 8); only the block's D-weighted rows
/// are packed, into `pack`. The same bits as `apply_schur_panel_range`. With packing off, `apack`
/// is not read.
void apply_schur_panel_range_prepacked(std::span<const double> panel, std::span<double> block,
                                       std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                                       std::uint64_t n_elim, std::span<const double> panel_d,
                                       std::span<const double> subdiag, bool fused,
                                       std::span<const double> apack, std::uint64_t packed_row0,
                                       PackBuffers& pack);

/// Fills `pack` for an update as the packed path does (apack, bpack0, bpack1): exposed for the
/// benchmarks and tests that drive the tile kernels directly.
void pack_schur_panel(std::span<const double> panel, std::span<const double> block,
                      std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                      std::uint64_t n_elim, std::span<const double> panel_d,
                      std::span<const double> subdiag, PackBuffers& pack);

}  // namespace kelvo
