// The panel update of the multi-right-hand-side solve: destination rows −= A·source rows, with A a
// strided view of a front's L panel and every row holding nrhs right-hand sides side by side.
//
// Each product A(r, t)·B(t, c) is rounded before it is subtracted, and t runs in increasing order
// for every destination value, so the result does not depend on the tiling nor on the variant.
// The destination is processed in tiles of 4 rows × 8 columns held in registers while t runs; the
// columns past the last multiple of 8 in those rows, and the rows past the last multiple of 4,
// run through a scalar loop with the same order of operations. An AVX2 variant of the tile is
// chosen at run time; both variants give the same bits.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo {

/// A strided view of a panel: element (r, c) is l[offset + r·row_stride + c·column_stride].
struct StridedView {
  /// The panel.
  const double* l = nullptr;
  /// Entries of the panel.
  std::uint64_t len = 0;
  /// Position of element (0, 0).
  std::uint64_t offset = 0;
  /// Step between rows.
  std::uint64_t row_stride = 0;
  /// Step between columns.
  std::uint64_t column_stride = 0;
};

/// D(r, c) −= A(r, t)·B(t, c) for t = 0 … k−1 in order: D of m rows and B of k rows, both with
/// nrhs values per row (row-interleaved), A the m × k view. Stops when a buffer or the view is too
/// short for the shape.
void solve_block_kernel(std::span<double> dst, const StridedView& a, std::span<const double> src,
                        std::uint64_t m, std::uint64_t k, std::uint64_t nrhs);

/// The scalar loop of both variants on destination rows r0 … r1−1 and columns c0 … c1−1: the
/// edges a tile does not cover. Baseline code, which the AVX2 variant calls too.
void solve_block_scalar(double* dst, const StridedView& a, const double* src, std::uint64_t r0,
                        std::uint64_t r1, std::uint64_t c0, std::uint64_t c1, std::uint64_t k,
                        std::uint64_t nrhs) noexcept;

/// The portable variant without the checks, for the tests that compare the variants.
void solve_block_kernel_portable(double* dst, const StridedView& a, const double* src,
                                 std::uint64_t m, std::uint64_t k, std::uint64_t nrhs) noexcept;

namespace solve_kernels_avx2 {
/// The AVX2 variant without the checks; runs only where `has_x86_v3()` holds.
void block_kernel(double* dst, const StridedView& a, const double* src, std::uint64_t m,
                  std::uint64_t k, std::uint64_t nrhs) noexcept;
}  // namespace solve_kernels_avx2

}  // namespace kelvo
