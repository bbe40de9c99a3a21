// The AVX2 body of the solve's panel update. A 4 × 8 tile is 32 doubles: eight 256-bit
// accumulators, which with the two source vectors and one broadcast fit the 16 registers. Each
// product is formed by a multiply and then subtracted: this file is compiled where fused
// multiply-adds exist, and the build checks its object code for them (none may appear). The edges
// the tiles leave run through the baseline scalar loop.
#include <immintrin.h>

#include "numeric/solve_block_kernel.hpp"

namespace kelvo::solve_kernels_avx2 {

namespace {

constexpr std::uint64_t kTileRows = 4;
constexpr std::uint64_t kTileCols = 8;

void tile(double* dst, const StridedView& a, const double* src, std::uint64_t r, std::uint64_t c,
          std::uint64_t k, std::uint64_t nrhs) noexcept {
  double* d0 = dst + r * nrhs + c;
  double* d1 = d0 + nrhs;
  double* d2 = d1 + nrhs;
  double* d3 = d2 + nrhs;
  __m256d a0l = _mm256_loadu_pd(d0), a0h = _mm256_loadu_pd(d0 + 4);
  __m256d a1l = _mm256_loadu_pd(d1), a1h = _mm256_loadu_pd(d1 + 4);
  __m256d a2l = _mm256_loadu_pd(d2), a2h = _mm256_loadu_pd(d2 + 4);
  __m256d a3l = _mm256_loadu_pd(d3), a3h = _mm256_loadu_pd(d3 + 4);
  const double* arow = a.l + a.offset + r * a.row_stride;
  const std::uint64_t rs = a.row_stride;
  for (std::uint64_t t = 0; t < k; ++t) {
    const double* b = src + t * nrhs + c;
    const __m256d bl = _mm256_loadu_pd(b);
    const __m256d bh = _mm256_loadu_pd(b + 4);
    const double* at = arow + t * a.column_stride;
    __m256d x = _mm256_broadcast_sd(at);
    a0l = _mm256_sub_pd(a0l, _mm256_mul_pd(x, bl));
    a0h = _mm256_sub_pd(a0h, _mm256_mul_pd(x, bh));
    x = _mm256_broadcast_sd(at + rs);
    a1l = _mm256_sub_pd(a1l, _mm256_mul_pd(x, bl));
    a1h = _mm256_sub_pd(a1h, _mm256_mul_pd(x, bh));
    x = _mm256_broadcast_sd(at + 2 * rs);
    a2l = _mm256_sub_pd(a2l, _mm256_mul_pd(x, bl));
    a2h = _mm256_sub_pd(a2h, _mm256_mul_pd(x, bh));
    x = _mm256_broadcast_sd(at + 3 * rs);
    a3l = _mm256_sub_pd(a3l, _mm256_mul_pd(x, bl));
    a3h = _mm256_sub_pd(a3h, _mm256_mul_pd(x, bh));
  }
  _mm256_storeu_pd(d0, a0l), _mm256_storeu_pd(d0 + 4, a0h);
  _mm256_storeu_pd(d1, a1l), _mm256_storeu_pd(d1 + 4, a1h);
  _mm256_storeu_pd(d2, a2l), _mm256_storeu_pd(d2 + 4, a2h);
  _mm256_storeu_pd(d3, a3l), _mm256_storeu_pd(d3 + 4, a3h);
}

}  // namespace

void block_kernel(double* dst, const StridedView& a, const double* src, std::uint64_t m,
                  std::uint64_t k, std::uint64_t nrhs) noexcept {
  const std::uint64_t m4 = m - m % kTileRows;
  const std::uint64_t c8 = nrhs - nrhs % kTileCols;
  for (std::uint64_t r = 0; r < m4; r += kTileRows) {
    for (std::uint64_t c = 0; c < c8; c += kTileCols) tile(dst, a, src, r, c, k, nrhs);
    solve_block_scalar(dst, a, src, r, r + kTileRows, c8, nrhs, k, nrhs);
  }
  solve_block_scalar(dst, a, src, m4, m, 0, nrhs, k, nrhs);
}

}  // namespace kelvo::solve_kernels_avx2
