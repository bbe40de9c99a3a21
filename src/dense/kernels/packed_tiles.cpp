// Layout check, dispatch and portable variant of the packed Schur tiles.
//
// The walk is cache-blocked: row tiles are taken in blocks whose packed panel rows stay in the
// second-level cache, and within a block every column panel on or left of the block's diagonal
// runs over the block's tiles. Each tile is loaded, receives all pivots in increasing order and
// is stored once, so the order of tiles never changes a bit.
#include "dense/kernels/packed_tiles.hpp"

#include <algorithm>
#include <cmath>

#include "base/require.hpp"
#include "dense/kernels/kernel_stop.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

// A row tile is exactly two column panels wide; the bound 2·t1 in portable_walk relies on this
// ratio.
constexpr std::uint64_t kTileRows = PACKED_TILE_ROWS;
constexpr std::uint64_t kTileCols = PACKED_TILE_COLS;
/// Bytes of packed panel rows one row block may hold (a share of a 2 MiB second-level cache).
constexpr std::uint64_t kRowBlockBytes = 512 * 1024;

/// One 8×4 tile: load the entries on or below the diagonal inside the block, apply every pivot,
/// store the same entries back.
template <bool Fused>
void portable_tile(double* block, const double* ap, const double* bp0, const double* bp1,
                   std::span<const double> d_panel, std::span<const double> subdiag_k,
                   std::uint64_t nrow, std::uint64_t row0, std::uint64_t ncols, std::uint64_t t,
                   std::uint64_t p, std::uint64_t ne) {
  // Lanes outside the block or above the diagonal start at zero and go through the same arithmetic
  // as the others, which keeps the pivot loops free of bounds tests; `live` records which lanes
  // may be written back.
  double v[kTileCols][kTileRows] = {};
  bool live[kTileCols][kTileRows] = {};
  // Tile rows count from row0, so r = c is the diagonal entry of column c. With p = 2 and t = 1
  // the tile covers columns 8 … 11 and rows 8 … 15, and column 10 leaves out rows 8 and 9.
  const std::uint64_t m = nrow - row0;
  for (std::uint64_t j = 0; j < kTileCols; ++j) {
    const std::uint64_t c = kTileCols * p + j;
    if (c >= ncols) continue;
    for (std::uint64_t i = 0; i < kTileRows; ++i) {
      const std::uint64_t r = kTileRows * t + i;
      if (r < m && r >= c) {
        live[j][i] = true;
        v[j][i] = block[c * nrow + row0 + r];
      }
    }
  }
  std::uint64_t k = 0;
  while (k < ne) {
    const double* a0 = ap + k * kTileRows;
    const double* b0 = bp0 + k * kTileCols;
    // A 2×2 pair is recognised by a non-zero subdiagonal at its first pivot. The bound comes
    // first, so a non-zero value at the last pivot has no partner and that pivot counts as a
    // single one. segment_end and pivot_runs apply the same test and must stay in step with it.
    if (k + 1 < ne && subdiag_k[k] != 0.0) {
      const double* a1 = a0 + kTileRows;
      // bp1 is null when bpack1 is empty, so it may be used only inside this branch; `run` has
      // stopped beforehand if a pair meets an empty bpack1.
      const double* b1 = bp1 + k * kTileCols;
      for (std::uint64_t j = 0; j < kTileCols; ++j) {
        for (std::uint64_t i = 0; i < kTileRows; ++i) {
          if constexpr (Fused) {
            v[j][i] = std::fma(-b1[j], a1[i], std::fma(-b0[j], a0[i], v[j][i]));
          } else {
            v[j][i] = v[j][i] - (b1[j] * a1[i] + b0[j] * a0[i]);
          }
        }
      }
      // Both pivots are consumed here, so the subdiagonal and d_panel entries of the second one
      // are never looked at.
      k += 2;
      continue;
    }
    // A single pivot with a zero diagonal is left out altogether rather than subtracted as a zero
    // product, so an infinity or NaN in its packed rows cannot reach the tile. A pair is applied
    // whatever its diagonal values are.
    if (d_panel[k] != 0.0) {
      for (std::uint64_t j = 0; j < kTileCols; ++j) {
        for (std::uint64_t i = 0; i < kTileRows; ++i) {
          if constexpr (Fused) {
            v[j][i] = std::fma(-b0[j], a0[i], v[j][i]);
          } else {
            v[j][i] = v[j][i] - b0[j] * a0[i];
          }
        }
      }
    }
    k += 1;
  }
  for (std::uint64_t j = 0; j < kTileCols; ++j) {
    const std::uint64_t c = kTileCols * p + j;
    for (std::uint64_t i = 0; i < kTileRows; ++i) {
      // Entries above the diagonal keep the bits they had in the block.
      if (live[j][i]) block[c * nrow + row0 + kTileRows * t + i] = v[j][i];
    }
  }
}

// Goes through the row blocks from top to bottom, handing each tile all pivots in one call. Both
// packed layouts are contiguous per tile: row tile t starts at t·ne·8 in apack and column panel p
// at p·ne·4 in bpack0 and bpack1.
template <bool Fused>
void portable_walk(std::span<double> block, std::span<const double> apack,
                   std::span<const double> bpack0, std::span<const double> bpack1,
                   std::span<const double> d_panel, std::span<const double> subdiag_k,
                   std::uint64_t nrow, std::uint64_t row0, const PackedTileGeometry& geo) {
  const std::uint64_t ne = d_panel.size();
  const std::uint64_t rb = packed_tiles_row_block(ne);
  for (std::uint64_t t0 = 0; t0 < geo.row_tiles; t0 += rb) {
    const std::uint64_t t1 = std::min(geo.row_tiles, t0 + rb);
    // Column panel p meets the block when some tile t < t1 has 8t + 8 > 4p.
    const std::uint64_t p_end = std::min(geo.col_panels, 2 * t1);
    for (std::uint64_t p = 0; p < p_end; ++p) {
      const double* bp0 = bpack0.data() + p * ne * kTileCols;
      const double* bp1 = bpack1.empty() ? nullptr : bpack1.data() + p * ne * kTileCols;
      for (std::uint64_t t = t0; t < t1; ++t) {
        // Skips a tile whose last row lies above the panel's first column. For t = 0, panel 2 is
        // skipped (8 <= 8), while panel 1 is kept because rows 4 … 7 reach its diagonal.
        if (kTileRows * t + kTileRows <= kTileCols * p) continue;
        portable_tile<Fused>(block.data(), apack.data() + t * ne * kTileRows, bp0, bp1, d_panel,
                             subdiag_k, nrow, row0, geo.ncols, t, p, ne);
      }
    }
  }
}

/// Pivots per walk of the vector variants, and the size of their run lists.
constexpr std::uint64_t kMaxSegment = 128;

/// The end of the walk that starts at pivot k0: at most kMaxSegment pivots, never splitting a
/// 2×2 pair.
std::uint64_t segment_end(const double* subdiag_k, std::uint64_t k0, std::uint64_t ne) {
  std::uint64_t k1 = k0;
  while (k1 < ne) {
    const std::uint64_t step = k1 + 1 < ne && subdiag_k[k1] != 0.0 ? 2 : 1;
    // A pair that would cross the limit moves whole to the next walk: from k0 = 0 with a pair at
    // 127 and 128, the walk ends at 127. As a step is at most 2, the result exceeds k0 whenever k0
    // < ne, which is what lets the loop in packed_walks finish.
    if (k1 + step > k0 + kMaxSegment) break;
    k1 += step;
  }
  return k1;
}

/// The runs of pivots k0 … k1−1 of a panel of ne pivots (no pair straddles k1), in pivot order;
/// returns their number.
std::uint64_t pivot_runs(const double* d_panel, const double* subdiag_k, std::uint64_t k0,
                         std::uint64_t k1, std::uint64_t ne, PackedPivotRun* runs) {
  std::uint64_t nruns = 0;
  std::uint64_t k = k0;
  while (k < k1) {
    // Tested against ne, not k1, so that pairs are recognised exactly as segment_end recognised
    // them.
    const bool pair = k + 1 < ne && subdiag_k[k] != 0.0;
    if (!pair && d_panel[k] == 0.0) {
      k += 1;
      continue;
    }
    // Extends the last run only if it is of the same kind and ends right at k; a skipped zero
    // pivot therefore breaks a run. `count` is in pairs for a pair run. Singles 0 and 1, pairs 2–3
    // and 4–5, a zero pivot 6 and a single 7 give (0, 2, single), (2, 2, pair), (7, 1, single).
    if (nruns > 0 && runs[nruns - 1].pair == pair &&
        runs[nruns - 1].start + runs[nruns - 1].count * (pair ? 2 : 1) == k) {
      runs[nruns - 1].count += 1;
    } else {
      runs[nruns++] = PackedPivotRun{static_cast<std::uint32_t>(k), 1, pair};
    }
    k += pair ? 2 : 1;
  }
  return nruns;
}

/// Stops with the standard slice-range report when a 2×2 pair meets an empty bpack1.
void require_bpack1_for_pairs(std::span<const double> bpack1, std::span<const double> subdiag_k,
                              std::uint64_t ne) {
  // The values are scanned only when bpack1 is empty. The last subdiagonal entry is exempt, since
  // it can never open a pair.
  if (!bpack1.empty()) return;
  for (std::uint64_t k = 0; k + 1 < ne; ++k) {
    KELVO_REQUIRE(subdiag_k[k] == 0.0,
                  "packed_schur_tiles: range end index out of range for slice of length 0 "
                  "(bpack1 is empty but the panel holds a 2x2 pivot)");
  }
}

// Shared path of both public kernels. The length checks come first and apply even to an empty
// update; the pair check follows the early return, so an update without columns or rows never
// reaches it. The variants receive the checked geometry, and the widest supported one is chosen.
void run(std::span<double> block, std::span<const double> apack, std::span<const double> bpack0,
         std::span<const double> bpack1, std::span<const double> d_panel,
         std::span<const double> subdiag_k, std::uint64_t nrow, std::uint64_t row0, bool fused) {
  const PackedTileGeometry geo =
      packed_schur_tiles(block.size(), apack.size(), bpack0.size(), bpack1.size(), d_panel.size(),
                         subdiag_k.size(), nrow, row0);
  if (geo.ncols == 0 || row0 == nrow) return;
  require_bpack1_for_pairs(bpack1, subdiag_k, d_panel.size());
  if (has_x86_avx512()) {
    packed_schur_tiles_avx512(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo,
                              fused);
  } else if (has_x86_v3()) {
    packed_schur_tiles_avx2(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo,
                            fused);
  } else {
    packed_schur_tiles_portable(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo,
                                fused);
  }
}

}  // namespace

// Splits the panel into walks of at most 128 pivots and calls `walk` once for each, in increasing
// pivot order, so every entry still receives its pivots in order. With 300 single pivots the walks
// are 0 … 127, 128 … 255 and 256 … 299. The pivot indices stay relative to the whole panel, and so
// do the packed pointers.
void packed_walks(std::span<double> block, std::span<const double> apack,
                  std::span<const double> bpack0, std::span<const double> bpack1,
                  std::span<const double> d_panel, std::span<const double> subdiag_k,
                  std::uint64_t nrow, std::uint64_t row0, const PackedTileGeometry& geo,
                  bool list_runs, void (*walk)(const PackedWalk&)) {
  const std::uint64_t ne = d_panel.size();
  if (geo.ncols == 0 || row0 == nrow || ne == 0) return;
  // Lives on this stack frame and is refilled for each walk, so `walk` must not keep the pointer.
  // A segment holds at most 128 pivots, hence never more runs than the array has room for.
  PackedPivotRun runs[kMaxSegment];
  PackedWalk w{block.data(),
               apack.data(),
               bpack0.data(),
               bpack1.empty() ? nullptr : bpack1.data(),
               runs,
               0,
               0,
               0,
               nrow,
               row0,
               ne,
               geo};
  while (w.k0 < ne) {
    w.k1 = segment_end(subdiag_k.data(), w.k0, ne);
    // Without `list_runs` the array stays unwritten and nruns is 0, so such a walk has to find the
    // pivots itself.
    w.nruns = list_runs ? pivot_runs(d_panel.data(), subdiag_k.data(), w.k0, w.k1, ne, runs) : 0;
    walk(w);
    w.k0 = w.k1;
  }
}

// Row tiles per cache block: a tile's packed rows take 64 bytes per pivot, so 128 pivots give
// 524288 / 8192 = 64 tiles. The floor of 2 takes over above 4096 pivots, where the byte budget is
// exceeded; it also keeps the step of portable_walk from becoming zero. Zero pivots count as one
// to avoid dividing by zero.
std::uint64_t packed_tiles_row_block(std::uint64_t n_elim) noexcept {
  const std::uint64_t per_tile = std::max<std::uint64_t>(1, n_elim) * kTileRows * sizeof(double);
  return std::max<std::uint64_t>(2, kRowBlockBytes / per_tile);
}

PackedTileGeometry packed_schur_tiles(std::size_t block_len, std::size_t apack_len,
                                      std::size_t bpack0_len, std::size_t bpack1_len,
                                      std::uint64_t n_elim, std::size_t subdiag_len,
                                      std::uint64_t nrow, std::uint64_t row0) {
  // Must precede the remainder and the division by nrow.
  KELVO_REQUIRE(nrow > 0, "packed_schur_tiles: nrow must be positive");
  require_equal(block_len % nrow, 0, "packed_schur_tiles: block length must be a multiple of nrow");
  PackedTileGeometry geo;
  geo.ncols = block_len / nrow;
  // row0 is compared first because the unsigned difference would wrap otherwise. The second
  // condition guarantees that each column has its diagonal entry inside the block.
  KELVO_REQUIRE(row0 <= nrow && geo.ncols <= nrow - row0,
                "packed_schur_tiles: columns exceed nrow");
  geo.row_tiles = tile_count(nrow - row0, kTileRows);
  geo.col_panels = tile_count(geo.ncols, kTileCols);
  // Packed lengths must match exactly: 3 pivots and 2 row tiles need 3·8·2 = 48 values.
  require_equal(apack_len, n_elim * kTileRows * geo.row_tiles,
                "packed_schur_tiles: apack length mismatch");
  require_equal(bpack0_len, n_elim * kTileCols * geo.col_panels,
                "packed_schur_tiles: bpack0 length mismatch");
  // Only lengths are known here, so an empty bpack1 passes; whether the panel really has no pairs
  // is for `run` to check.
  KELVO_REQUIRE(bpack1_len == 0 || bpack1_len == bpack0_len,
                "packed_schur_tiles: bpack1 must be empty or match bpack0");
  KELVO_REQUIRE(subdiag_len >= n_elim, "packed_schur_tiles: subdiag_k shorter than d_panel");
  return geo;
}

// Checks no length itself: `geo` must come from packed_schur_tiles for these same spans. The
// `fused` flag becomes a template argument once, outside all loops.
void packed_schur_tiles_portable(std::span<double> block, std::span<const double> apack,
                                 std::span<const double> bpack0, std::span<const double> bpack1,
                                 std::span<const double> d_panel, std::span<const double> subdiag_k,
                                 std::uint64_t nrow, std::uint64_t row0,
                                 const PackedTileGeometry& geo, bool fused) {
  if (geo.ncols == 0 || row0 == nrow || d_panel.empty()) return;
  if (fused) {
    portable_walk<true>(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo);
  } else {
    portable_walk<false>(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, geo);
  }
}

// Rounds each product and each difference separately; for a pair, the two products are summed
// before the one subtraction.
void packed_schur_tiles_nofma(std::span<double> block, std::span<const double> apack,
                              std::span<const double> bpack0, std::span<const double> bpack1,
                              std::span<const double> d_panel, std::span<const double> subdiag_k,
                              std::uint64_t nrow, std::uint64_t row0) {
  run(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, false);
}

// Rounds once per pivot term, also for a pair, whose two terms are applied one after the other.
// The flag selects the arithmetic, not the processor: the portable variant honours it through
// std::fma.
void packed_schur_tiles_fma(std::span<double> block, std::span<const double> apack,
                            std::span<const double> bpack0, std::span<const double> bpack1,
                            std::span<const double> d_panel, std::span<const double> subdiag_k,
                            std::uint64_t nrow, std::uint64_t row0) {
  run(block, apack, bpack0, bpack1, d_panel, subdiag_k, nrow, row0, true);
}

}  // namespace kelvo
