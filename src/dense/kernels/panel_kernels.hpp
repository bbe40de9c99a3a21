// The strided panel kernels: subtract a whole panel's contribution from one, two or four
// destination columns of a front, reading the panel's L columns in place.
//
// `src_block` is the front, column-major with leading dimension `stride`; pivot k of the panel
// (0 ≤ k < n_elim) is front column k0 + k, so the source of front row r for pivot k is
// src_block[r + stride·(k0 + k)]. For a destination element x paired with front row r and its
// multiplier m for pivot k, the pivots are applied in increasing k, skipping m = ±0 (without
// reading the source) and applying a NaN m:
//   fused (`_fma_`):     x ← fma(−m, s, x)
//   unfused (`_nofma_`): x ← x − s·m
// One column: dst[i] pairs with front row row0 + i. Two columns: dst0 (len0) from row row0, dst1
// (len0 − 1) from row row0 + 1, both ending on the same row. Four columns: dst_j (len0 − j) from
// row row0 + j. The two- and four-column kernels exist so that one load of a source segment feeds
// every destination of a lower-triangular group of columns.
//
// Broken preconditions stop with "<kernel>: <check>"; the source-length check comes after the
// empty-work returns, so an empty panel accepts any src_block. Portable and AVX2 variants are
// bit-identical. No allocation.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo {

void schur_panel_minus_fma_strided(std::span<double> dst, std::span<const double> src_block,
                                   std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
                                   std::uint64_t row0, std::uint64_t len,
                                   std::span<const double> alphas);
void schur_panel_minus_nofma_strided(std::span<double> dst, std::span<const double> src_block,
                                     std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
                                     std::uint64_t row0, std::uint64_t len,
                                     std::span<const double> alphas);

void schur_panel_minus_fma_strided_dual(std::span<double> dst0, std::span<double> dst1,
                                        std::span<const double> src_block, std::uint64_t k0,
                                        std::uint64_t n_elim, std::uint64_t stride,
                                        std::uint64_t row0, std::span<const double> alphas0,
                                        std::span<const double> alphas1);
void schur_panel_minus_nofma_strided_dual(std::span<double> dst0, std::span<double> dst1,
                                          std::span<const double> src_block, std::uint64_t k0,
                                          std::uint64_t n_elim, std::uint64_t stride,
                                          std::uint64_t row0, std::span<const double> alphas0,
                                          std::span<const double> alphas1);

void schur_panel_minus_fma_strided_quad(
    std::span<double> dst0, std::span<double> dst1, std::span<double> dst2, std::span<double> dst3,
    std::span<const double> src_block, std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
    std::uint64_t row0, std::span<const double> alphas0, std::span<const double> alphas1,
    std::span<const double> alphas2, std::span<const double> alphas3);
void schur_panel_minus_nofma_strided_quad(
    std::span<double> dst0, std::span<double> dst1, std::span<double> dst2, std::span<double> dst3,
    std::span<const double> src_block, std::uint64_t k0, std::uint64_t n_elim, std::uint64_t stride,
    std::uint64_t row0, std::span<const double> alphas0, std::span<const double> alphas1,
    std::span<const double> alphas2, std::span<const double> alphas3);

}  // namespace kelvo
