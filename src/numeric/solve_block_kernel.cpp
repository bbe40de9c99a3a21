/*
 * Subtracts a panel product from row-interleaved right-hand sides. `solve_block_kernel` is the
 * checked entry: it validates the shapes, then picks the AVX2 or the portable variant, neither of
 * which checks again. The portable one covers whole tiles itself and hands the leftover columns
 * and rows to `solve_block_scalar`.
 */
#include "numeric/solve_block_kernel.hpp"

#include "base/require.hpp"
#include "base/saturate.hpp"
#include "processor/cpu_probe.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kTileRows = 4;
constexpr std::uint64_t kTileCols = 8;

/// The largest element position the view reaches for an m × k shape, plus one; saturates.
std::uint64_t view_extent(const StridedView& a, std::uint64_t m, std::uint64_t k) {
  if (m == 0 || k == 0) return 0;
  // With offset 2, row step 1, column step 10 and a 3 × 2 shape, the last element sits at 2 + 2 +
  // 10 = 14, so the extent is 15.
  const std::uint64_t last = base::saturating_add(base::saturating_mul(m - 1, a.row_stride),
                                                  base::saturating_mul(k - 1, a.column_stride));
  return base::saturating_add(base::saturating_add(a.offset, last), std::uint64_t{1});
}

}  // namespace

void solve_block_scalar(double* dst, const StridedView& a, const double* src, std::uint64_t r0,
                        std::uint64_t r1, std::uint64_t c0, std::uint64_t c1, std::uint64_t k,
                        std::uint64_t nrhs) noexcept {
  for (std::uint64_t r = r0; r < r1; ++r) {
    double* d = dst + r * nrhs;
    const double* arow = a.l + a.offset + r * a.row_stride;
    // t runs outside c, so each destination value still sees its products in increasing t.
    for (std::uint64_t t = 0; t < k; ++t) {
      const double art = arow[t * a.column_stride];
      const double* b = src + t * nrhs;
      for (std::uint64_t c = c0; c < c1; ++c) d[c] = d[c] - art * b[c];
    }
  }
}

void solve_block_kernel_portable(double* dst, const StridedView& a, const double* src,
                                 std::uint64_t m, std::uint64_t k, std::uint64_t nrhs) noexcept {
  // With m = 10 and nrhs = 19, tiles cover rows 0–7 and columns 0–15; the scalar loop takes
  // columns 16–18 of those rows and then rows 8–9 in full.
  const std::uint64_t m4 = m - m % kTileRows;
  const std::uint64_t c8 = nrhs - nrhs % kTileCols;
  for (std::uint64_t r = 0; r < m4; r += kTileRows) {
    for (std::uint64_t c = 0; c < c8; c += kTileCols) {
      double acc[kTileRows][kTileCols];
      for (std::uint64_t i = 0; i < kTileRows; ++i) {
        for (std::uint64_t j = 0; j < kTileCols; ++j) acc[i][j] = dst[(r + i) * nrhs + c + j];
      }
      // The tile stays in acc for all k source rows, so its part of dst is loaded once and stored
      // once.
      for (std::uint64_t t = 0; t < k; ++t) {
        const double* b = src + t * nrhs + c;
        for (std::uint64_t i = 0; i < kTileRows; ++i) {
          const double art = a.l[a.offset + (r + i) * a.row_stride + t * a.column_stride];
          for (std::uint64_t j = 0; j < kTileCols; ++j) acc[i][j] = acc[i][j] - art * b[j];
        }
      }
      for (std::uint64_t i = 0; i < kTileRows; ++i) {
        for (std::uint64_t j = 0; j < kTileCols; ++j) dst[(r + i) * nrhs + c + j] = acc[i][j];
      }
    }
    solve_block_scalar(dst, a, src, r, r + kTileRows, c8, nrhs, k, nrhs);
  }
  solve_block_scalar(dst, a, src, m4, m, 0, nrhs, k, nrhs);
}

void solve_block_kernel(std::span<double> dst, const StridedView& a, std::span<const double> src,
                        std::uint64_t m, std::uint64_t k, std::uint64_t nrhs) {
  // A saturated product keeps an overflowing shape from wrapping to a small size that would pass.
  KELVO_REQUIRE(dst.size() >= base::saturating_mul(m, nrhs),
                "solve_block_kernel: the destination is shorter than m rows");
  KELVO_REQUIRE(src.size() >= base::saturating_mul(k, nrhs),
                "solve_block_kernel: the source is shorter than k rows");
  KELVO_REQUIRE(view_extent(a, m, k) <= a.len,
                "solve_block_kernel: the view reaches past the end of its panel");
  // Placed after the checks, so an empty shape still has its buffers tested.
  if (m == 0 || k == 0 || nrhs == 0) return;
  if (has_x86_v3()) {
    solve_kernels_avx2::block_kernel(dst.data(), a, src.data(), m, k, nrhs);
  } else {
    solve_block_kernel_portable(dst.data(), a, src.data(), m, k, nrhs);
  }
}

}  // namespace kelvo
