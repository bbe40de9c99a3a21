// The panel Schur update: packing, the choice between the tile kernel and its portable twin, and
// the strided column path used when packing is switched off.
//
// The packed path packs the panel's L rows once per call (apack, 8-row tiles) and the D-weighted L
// rows of the block's columns (bpack0/bpack1, 4-column panels); the tile computation then loads
// and stores each block entry once. Buffers keep their allocations between calls.
#include "dense/kernels/panel_update.hpp"

#include <algorithm>
#include <array>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "dense/kernels/kernel_knobs.hpp"
#include "dense/kernels/packed_tiles.hpp"
#include "dense/kernels/panel_kernels.hpp"

namespace kelvo {

namespace {

// Buffer sizes, tile offsets and zero padding below all derive from these two constants, so the
// packers stay in step with the shared tile shape.
constexpr std::uint64_t kTileRows = PACKED_TILE_ROWS;
constexpr std::uint64_t kTileCols = PACKED_TILE_COLS;

bool starts_pair(std::span<const double> subdiag, std::uint64_t k0, std::uint64_t t,
                 std::uint64_t ne) {
  // A nonzero subdiagonal entry joins pivots t and t + 1 into a 2×2 pivot. The range test comes
  // first, so the last pivot of the panel is never paired with a column outside it. Note that
  // subdiag is indexed by front column, while panel_d is indexed from the panel's first pivot.
  return t + 1 < ne && subdiag[k0 + t] != 0.0;
}

/// Multiplier list of the destination with front column c: α[t] = L(c, k0+t)·panel_d[t]. Returns
/// whether any entry is nonzero.
bool multipliers(std::span<const double> panel, std::uint64_t nrow, std::uint64_t k0,
                 std::uint64_t ne, std::uint64_t c, std::span<const double> panel_d,
                 std::span<double> out) {
  bool any = false;
  for (std::uint64_t t = 0; t < ne; ++t) {
    out[t] = panel[c + nrow * (k0 + t)] * panel_d[t];
    // A NaN compares unequal to zero and so counts as work, while −0 does not. The loop runs on
    // after the first hit because the whole list must be filled for the kernel.
    any = any || out[t] != 0.0;
  }
  return any;
}

void strided_update(std::span<const double> panel, std::span<double> block, std::uint64_t row0,
                    std::uint64_t nrow, std::uint64_t k0, std::uint64_t ne,
                    std::span<const double> panel_d, bool fused) {
  if (ne == 0) return;
  const std::uint64_t ncols = block.size() / nrow;
  // Fixed stack storage for up to four lists, which is why the public callers reject n_elim above
  // MAX_N_ELIM before coming here.
  std::array<std::array<double, MAX_N_ELIM>, 4> alpha{};
  auto list = [&](int q) { return std::span<double>(alpha[q].data(), ne); };
  // Block column b from front row c down to the last row. With c = row0 + b this starts on the
  // front's diagonal, so entries above it are not written: nrow=10, row0=6 and b=1 give c=7,
  // offset 17 and length 3.
  auto dst = [&](std::uint64_t b, std::uint64_t c) {
    return block.subspan(b * nrow + c, nrow - c);
  };
  std::uint64_t b = 0;
  // Columns go in fours, then at most one pair, then at most one single: seven columns are handled
  // as 4 + 2 + 1.
  for (; b + 4 <= ncols; b += 4) {
    const std::uint64_t c = row0 + b;
    bool any = false;
    for (int q = 0; q < 4; ++q) {
      // The call has to stand to the left of the ||. On the right it would be skipped once any is
      // true, and list q would keep the values of an earlier group.
      any = multipliers(panel, nrow, k0, ne, c + q, panel_d, list(q)) || any;
    }
    // A group is skipped only if all four lists are zero; otherwise the kernel itself passes over
    // the single zero multipliers.
    if (!any) continue;
    auto quad = fused ? schur_panel_minus_fma_strided_quad : schur_panel_minus_nofma_strided_quad;
    // Each destination starts one row lower than the one before, which gives the exact length
    // differences the kernel demands. The front row c is passed as the kernel's row0 and nrow as
    // its stride.
    quad(dst(b, c), dst(b + 1, c + 1), dst(b + 2, c + 2), dst(b + 3, c + 3), panel, k0, ne, nrow, c,
         list(0), list(1), list(2), list(3));
  }
  // A plain if is enough, since the loop above leaves at most three columns.
  if (b + 2 <= ncols) {
    const std::uint64_t c = row0 + b;
    bool any = multipliers(panel, nrow, k0, ne, c, panel_d, list(0));
    any = multipliers(panel, nrow, k0, ne, c + 1, panel_d, list(1)) || any;
    if (any) {
      auto dual = fused ? schur_panel_minus_fma_strided_dual : schur_panel_minus_nofma_strided_dual;
      dual(dst(b, c), dst(b + 1, c + 1), panel, k0, ne, nrow, c, list(0), list(1));
    }
    b += 2;
  }
  if (b < ncols) {
    const std::uint64_t c = row0 + b;
    if (multipliers(panel, nrow, k0, ne, c, panel_d, list(0))) {
      auto one = fused ? schur_panel_minus_fma_strided : schur_panel_minus_nofma_strided;
      one(dst(b, c), panel, k0, ne, nrow, c, nrow - c, list(0));
    }
  }
}

/// Row tiles tau0 … tau1−1 of the packed L rows (see pack_a) into `apack`, already sized.
void pack_a_tiles(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow,
                  std::uint64_t k0, std::uint64_t ne, double* apack, std::uint64_t tau0,
                  std::uint64_t tau1) {
  for (std::uint64_t tau = tau0; tau < tau1; ++tau) {
    const std::uint64_t r0 = row0 + kTileRows * tau;
    const std::uint64_t rows = std::min(kTileRows, nrow - r0);
    for (std::uint64_t t = 0; t < ne; ++t) {
      // Within a tile the pivots follow each other, eight rows apiece: with ne=3, tile 2 and pivot
      // 1 start at (2·3 + 1)·8 = 56. Different tile ranges write disjoint parts of apack, so the
      // buffer can be filled by several calls.
      double* out = apack + (tau * ne + t) * kTileRows;
      const double* src = panel.data() + r0 + nrow * (k0 + t);
      for (std::uint64_t i = 0; i < rows; ++i) out[i] = src[i];
      // The last tile may be short. With row0=2 and nrow=21, tile 2 starts at row 18 and holds
      // three rows, so five zeros follow; without them a reused buffer would show old values
      // there.
      for (std::uint64_t i = rows; i < kTileRows; ++i) out[i] = 0.0;
    }
  }
}

void pack_a(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
            std::uint64_t ne, PackedRows& apack) {
  const std::uint64_t m = nrow - row0;
  const std::uint64_t tiles = tile_count(m, kTileRows);
  // Every entry is written below, so a buffer kept from an earlier update is only resized.
  apack.resize(ne * kTileRows * tiles);
  pack_a_tiles(panel, row0, nrow, k0, ne, apack.data(), 0, tiles);
}

/// The weights of one column panel for every pivot (see pack_b): its first `lanes` columns from
/// their L entries, which start at lc (pivot t's at lc + nrow·t), the other lanes zero. On raw
/// pointers, so that no store makes the compiler reload a vector's data.
[[gnu::always_inline]] inline void pack_b_panel(
    const double* lc, std::uint64_t nrow, std::uint64_t k0, std::uint64_t ne, std::uint64_t lanes,
    std::span<const double> panel_d, std::span<const double> subdiag, double* o0, double* o1) {
  std::uint64_t t = 0;
  while (t < ne) {
    const double* const x = lc + nrow * t;
    double* const b0 = o0 + t * kTileCols;
    // The branch must use the same pair test as panel_has_pair, because o1 is null when that
    // function found no pair.
    if (starts_pair(subdiag, k0, t, ne)) {
      const double* const y = x + nrow;
      double* const b1 = o1 + t * kTileCols;
      const double d11 = panel_d[t];
      const double d21 = subdiag[k0 + t];
      const double d22 = panel_d[t + 1];
      for (std::uint64_t j = 0; j < lanes; ++j) {
        const double l1 = x[j];
        const double l2 = y[j];
        // The two L entries of a row are multiplied by the symmetric block [d11 d21; d21 d22].
        // With d11=2, d21=1, d22=3, l1=4 and l2=5, b0 gets 8 + 5 = 13 and b1 gets 4 + 15 = 19.
        // Both weights are stored at the slot of the pair's first pivot.
        b0[j] = d11 * l1 + d21 * l2;
        b1[j] = l1 * d21 + l2 * d22;
      }
      for (std::uint64_t j = lanes; j < kTileCols; ++j) {
        b0[j] = 0.0;
        b1[j] = 0.0;
      }
      t += 2;
      continue;
    }
    const double d = panel_d[t];
    for (std::uint64_t j = 0; j < lanes; ++j) b0[j] = x[j] * d;
    for (std::uint64_t j = lanes; j < kTileCols; ++j) b0[j] = 0.0;
    t += 1;
  }
}

void pack_b(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
            std::uint64_t ne, std::uint64_t ncols, std::span<const double> panel_d,
            std::span<const double> subdiag, bool has_pair, PackBuffers& pack) {
  // Buffers kept from an earlier update are only resized: every slot the tiles read for a live
  // column is written below, and the lanes past the last column are set to zero. (bpack0 at the
  // second pivot of a pair and bpack1 at a 1×1 pivot are never read.)
  const std::uint64_t len = ne * kTileCols * tile_count(ncols, kTileCols);
  pack.bpack0.resize(len);
  if (has_pair) {
    pack.bpack1.resize(len);
  } else {
    // The buffer is emptied instead of keeping its old length, because its size travels with it to
    // the tile computation.
    pack.bpack1.clear();
  }
  const double* const lk = panel.data() + nrow * k0;
  const std::uint64_t full = ncols / kTileCols;
  for (std::uint64_t p = 0; p < tile_count(ncols, kTileCols); ++p) {
    // Column panels have the same offset in both buffers: with ne=3, panel 2 starts at 2·3·4 = 24.
    // A pair's two weights are thus found at the same index.
    const std::uint64_t at = p * ne * kTileCols;
    double* const o1 = has_pair ? pack.bpack1.data() + at : nullptr;
    // Whole panels take the body with the lane count fixed, which the compiler lays out straight.
    if (p < full) {
      // Block column b is front column row0 + b, so its L entries sit in panel row row0 + b; each
      // column panel moves four rows down.
      pack_b_panel(lk + row0 + p * kTileCols, nrow, k0, ne, kTileCols, panel_d, subdiag,
                   pack.bpack0.data() + at, o1);
    } else {
      // The last panel has one to three live lanes, for example 10 − 8 = 2 for ten columns.
      pack_b_panel(lk + row0 + p * kTileCols, nrow, k0, ne, ncols - p * kTileCols, panel_d, subdiag,
                   pack.bpack0.data() + at, o1);
    }
  }
}

bool panel_has_pair(std::span<const double> subdiag, std::uint64_t k0, std::uint64_t ne) {
  // This looks at every t, including second pivots that the packing loop steps over, so it can
  // report a pair too many but never miss one that pack_b_panel would take.
  for (std::uint64_t t = 0; t + 1 < ne; ++t) {
    if (subdiag[k0 + t] != 0.0) return true;
  }
  return false;
}

void require_rows(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow,
                  std::uint64_t k0, std::uint64_t n_elim, const char* who) {
  KELVO_REQUIRE(
      nrow >= 1 && row0 <= nrow && k0 + n_elim <= row0 && panel.size() / nrow >= k0 + n_elim,
      base::cat(who, ": panel of ", panel.size(), " entries does not cover columns ", k0, " to ",
                k0 + n_elim, " left of row ", row0));
}

void require_panel(std::span<const double> panel, std::span<const double> block, std::uint64_t row0,
                   std::uint64_t nrow, std::uint64_t k0, std::uint64_t ne,
                   std::span<const double> panel_d, std::span<const double> subdiag) {
  // This has to stop a zero nrow before the division on the next line.
  KELVO_REQUIRE(nrow >= 1, "apply_schur_panel_range: nrow must be at least 1");
  const std::uint64_t ncols = block.size() / nrow;
  // row0 <= nrow is tested first so that nrow − row0 cannot wrap. A trailing partial column does
  // not count, as ncols is rounded down.
  KELVO_REQUIRE(row0 <= nrow && ncols <= nrow - row0,
                base::cat("apply_schur_panel_range: block of ", block.size(),
                          " entries exceeds the columns from ", row0, " of ", nrow));
  KELVO_REQUIRE(panel_d.size() >= ne && subdiag.size() >= k0 + ne,
                base::cat("apply_schur_panel_range: panel_d (", panel_d.size(), ") or subdiag (",
                          subdiag.size(), ") too short for ", ne, " pivots from column ", k0));
  // An empty panel of pivots needs no panel storage, so ne = 0 passes with any panel.
  KELVO_REQUIRE(ne == 0 || (k0 + ne <= row0 && panel.size() / nrow >= k0 + ne),
                base::cat("apply_schur_panel_range: panel of ", panel.size(),
                          " entries does not cover columns ", k0, " to ", k0 + ne));
}

}  // namespace

void pack_schur_panel(std::span<const double> panel, std::span<const double> block,
                      std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                      std::uint64_t n_elim, std::span<const double> panel_d,
                      std::span<const double> subdiag, PackBuffers& pack) {
  require_panel(panel, block, row0, nrow, k0, n_elim, panel_d, subdiag);
  // Only the packing half of the packed path runs here. The block's contents are not read; its
  // size alone gives the column count.
  pack_a(panel, row0, nrow, k0, n_elim, pack.apack);
  pack_b(panel, row0, nrow, k0, n_elim, block.size() / nrow, panel_d, subdiag,
         panel_has_pair(subdiag, k0, n_elim), pack);
}

namespace {

/// The packed path on L rows packed from row0 (`apack`) and the block's D-weighted rows packed
/// into `buf`.
void packed_update(std::span<double> block, std::span<const double> apack, std::uint64_t row0,
                   std::uint64_t nrow, std::uint64_t n_elim, std::span<const double> panel_d,
                   std::span<const double> subdiag, std::uint64_t k0, bool fused,
                   PackBuffers& buf) {
  const std::uint64_t ncols = block.size() / nrow;
  const std::uint64_t m = nrow - row0;
  // Pivots times rows times columns, so 16 pivots, 100 rows and 20 columns make 32000. Saturation
  // keeps a huge product above the threshold instead of wrapping to a small one.
  const std::uint64_t work = base::saturating_mul(base::saturating_mul(n_elim, m), ncols);
  // The kernels get no separate pivot count, so d is cut to exactly n_elim entries. sub is rebased
  // in the same spirit, so that index t means the same pivot in both.
  const std::span<const double> d = panel_d.first(n_elim);
  const std::span<const double> sub = subdiag.subspan(k0);
  // Small updates go to the portable twin even when the tile kernel is enabled.
  if (packed_simd_enabled() && work >= packed_simd_min_work()) {
    auto kernel = fused ? packed_schur_tiles_fma : packed_schur_tiles_nofma;
    kernel(block, apack, buf.bpack0, buf.bpack1, d, sub, nrow, row0);
    return;
  }
  if (m > 0) {
    // The portable twin takes its geometry as an argument, worked out here from the buffer sizes;
    // the kernels above are called without one.
    const PackedTileGeometry geo =
        packed_schur_tiles(block.size(), apack.size(), buf.bpack0.size(), buf.bpack1.size(), n_elim,
                           sub.size(), nrow, row0);
    packed_schur_tiles_portable(block, apack, buf.bpack0, buf.bpack1, d, sub, nrow, row0, geo,
                                fused);
  }
}

}  // namespace

void apply_schur_panel_strided(std::span<const double> panel, std::span<double> block,
                               std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                               std::uint64_t n_elim, std::span<const double> panel_d, bool fused) {
  KELVO_REQUIRE(n_elim <= MAX_N_ELIM, base::cat("apply_schur_panel_strided: n_elim ", n_elim,
                                                " exceeds MAX_N_ELIM ", MAX_N_ELIM));
  // The conditions rely on short-circuiting: nrow ≥ 1 guards the divisions, and row0 <= nrow
  // guards the subtraction.
  KELVO_REQUIRE(nrow >= 1 && row0 <= nrow && block.size() / nrow <= nrow - row0 &&
                    panel_d.size() >= n_elim &&
                    (n_elim == 0 || (k0 + n_elim <= row0 && panel.size() / nrow >= k0 + n_elim)),
                base::cat("apply_schur_panel_strided: ", n_elim, " pivots from column ", k0,
                          " do not fit a panel of ", panel.size(), " entries, a block of ",
                          block.size(), " from column ", row0, " or order ", nrow));
  strided_update(panel, block, row0, nrow, k0, n_elim, panel_d, fused);
}

void apply_schur_panel_range(std::span<const double> panel, std::span<double> block,
                             std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                             std::uint64_t n_elim, std::span<const double> panel_d,
                             std::span<const double> subdiag, bool fused, PackBuffers* pack) {
  KELVO_REQUIRE(n_elim <= MAX_N_ELIM, base::cat("apply_schur_panel_range: n_elim ", n_elim,
                                                " exceeds MAX_N_ELIM ", MAX_N_ELIM));
  require_panel(panel, block, row0, nrow, k0, n_elim, panel_d, subdiag);
  // Whole columns only: a partial trailing column is never touched.
  const std::uint64_t ncols = block.size() / nrow;
  block = block.first(ncols * nrow);
  if (!packed_schur_enabled()) {
    strided_update(panel, block, row0, nrow, k0, n_elim, panel_d, fused);
    return;
  }
  // With nothing to do, the function returns before the caller's buffers are resized.
  if (n_elim == 0 || ncols == 0) return;
  PackBuffers local;
  // A caller that passes pack keeps the allocations for its next update; otherwise the local
  // buffers are freed on return.
  PackBuffers& buf = pack != nullptr ? *pack : local;
  pack_a(panel, row0, nrow, k0, n_elim, buf.apack);
  pack_b(panel, row0, nrow, k0, n_elim, ncols, panel_d, subdiag,
         panel_has_pair(subdiag, k0, n_elim), buf);
  packed_update(block, buf.apack, row0, nrow, n_elim, panel_d, subdiag, k0, fused, buf);
}

void pack_schur_rows(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow,
                     std::uint64_t k0, std::uint64_t n_elim, PackedRows& apack) {
  require_rows(panel, row0, nrow, k0, n_elim, "pack_schur_rows");
  // The result can serve several later calls of apply_schur_panel_range_prepacked, as long as
  // their row0 lies a whole number of tiles below this one.
  pack_a(panel, row0, nrow, k0, n_elim, apack);
}

void pack_schur_row_tiles(std::span<const double> panel, std::uint64_t row0, std::uint64_t nrow,
                          std::uint64_t k0, std::uint64_t n_elim, std::span<double> apack,
                          std::uint64_t tile0, std::uint64_t tile1) {
  require_rows(panel, row0, nrow, k0, n_elim, "pack_schur_row_tiles");
  // The buffer must already have the size for all tiles, not just for the requested range, because
  // each tile is written at its final place. An empty range with tile0 equal to tile1 is accepted
  // and writes nothing.
  KELVO_REQUIRE(tile0 <= tile1 && tile1 <= tile_count(nrow - row0, kTileRows) &&
                    apack.size() == n_elim * kTileRows * tile_count(nrow - row0, kTileRows),
                base::cat("pack_schur_row_tiles: tiles ", tile0, " to ", tile1, " of a buffer of ",
                          apack.size(), " entries"));
  pack_a_tiles(panel, row0, nrow, k0, n_elim, apack.data(), tile0, tile1);
}

void apply_schur_panel_range_prepacked(std::span<const double> panel, std::span<double> block,
                                       std::uint64_t row0, std::uint64_t nrow, std::uint64_t k0,
                                       std::uint64_t n_elim, std::span<const double> panel_d,
                                       std::span<const double> subdiag, bool fused,
                                       std::span<const double> apack, std::uint64_t packed_row0,
                                       PackBuffers& pack) {
  // With packing switched off the prepacked rows are ignored and the update works from panel
  // directly.
  if (!packed_schur_enabled()) {
    apply_schur_panel_range(panel, block, row0, nrow, k0, n_elim, panel_d, subdiag, fused, &pack);
    return;
  }
  KELVO_REQUIRE(n_elim <= MAX_N_ELIM, base::cat("apply_schur_panel_range: n_elim ", n_elim,
                                                " exceeds MAX_N_ELIM ", MAX_N_ELIM));
  require_panel(panel, block, row0, nrow, k0, n_elim, panel_d, subdiag);
  // Tiles start every eight rows from packed_row0, so row0 has to fall on a tile start; otherwise
  // no suffix of apack would begin at that row.
  KELVO_REQUIRE(
      packed_row0 <= row0 && (row0 - packed_row0) % kTileRows == 0 &&
          apack.size() == n_elim * kTileRows * tile_count(nrow - packed_row0, kTileRows),
      base::cat("apply_schur_panel_range_prepacked: rows packed from ", packed_row0, " (",
                apack.size(), " entries) do not serve row ", row0, " with ", n_elim, " pivots"));
  const std::uint64_t ncols = block.size() / nrow;
  block = block.first(ncols * nrow);
  if (n_elim == 0 || ncols == 0) return;
  // Only the D-weighted rows are packed here. pack.apack is left alone, since the L rows come from
  // the caller's span.
  pack_b(panel, row0, nrow, k0, n_elim, ncols, panel_d, subdiag,
         panel_has_pair(subdiag, k0, n_elim), pack);
  // Skips the tiles above row0: packed_row0=16, row0=32 and n_elim=3 give 2·3·8 = 48 entries. What
  // remains has the layout a fresh packing from row0 would have.
  const std::uint64_t skip = (row0 - packed_row0) / kTileRows * n_elim * kTileRows;
  packed_update(block, apack.subspan(skip), row0, nrow, n_elim, panel_d, subdiag, k0, fused, pack);
}

}  // namespace kelvo
