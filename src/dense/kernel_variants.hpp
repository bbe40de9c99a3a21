// The portable and AVX2 bodies of the update and strided panel kernels, behind the checked entry
// points of update_kernels.hpp and panel_kernels.hpp.
//
// Both sets take raw pointers and lengths and check nothing: the entry points have checked every
// length before they dispatch. This header declares plain non-inline functions only, so that no
// inline or template code compiled with AVX2 flags can be picked by the linker for baseline
// callers.
//
// Strided bodies: `src` is the whole source block of `src_len` values; `base` is the offset of
// front row row0's source for pivot 0 (row0 + stride·k0), so pivot k's source for front row
// row0 + i is src[base + stride·k + i]. `len` is the length of the first destination; destination
// j of the dual and quad bodies is j shorter and starts j rows lower. They update their head rows
// (where not every destination is present yet) as scalars, then the body rows as vectors.
#pragma once

#include <cstddef>

namespace kelvo {

#define KELVO_DENSE_KERNEL_VARIANTS                                                                \
  void axpy_minus_fma(double* dst, const double* src, std::size_t len, double a) noexcept;         \
  void axpy_minus_nofma(double* dst, const double* src, std::size_t len, double a) noexcept;       \
  void axpy2_minus_fma(double* dst, const double* src0, const double* src1, std::size_t len,       \
                       double a0, double a1) noexcept;                                             \
  void axpy2_minus_nofma(double* dst, const double* src0, const double* src1, std::size_t len,     \
                         double a0, double a1) noexcept;                                           \
  void strided1_fma(double* dst, std::size_t len, const double* src, std::size_t src_len,          \
                    std::size_t base, std::size_t stride, std::size_t n_elim,                      \
                    const double* alphas) noexcept;                                                \
  void strided1_nofma(double* dst, std::size_t len, const double* src, std::size_t src_len,        \
                      std::size_t base, std::size_t stride, std::size_t n_elim,                    \
                      const double* alphas) noexcept;                                              \
  void strided2_fma(double* dst0, double* dst1, std::size_t len, const double* src,                \
                    std::size_t src_len, std::size_t base, std::size_t stride, std::size_t n_elim, \
                    const double* alphas0, const double* alphas1) noexcept;                        \
  void strided2_nofma(double* dst0, double* dst1, std::size_t len, const double* src,              \
                      std::size_t src_len, std::size_t base, std::size_t stride,                   \
                      std::size_t n_elim, const double* alphas0, const double* alphas1) noexcept;  \
  void strided4_fma(double* const dst[4], std::size_t len, const double* src, std::size_t src_len, \
                    std::size_t base, std::size_t stride, std::size_t n_elim,                      \
                    const double* const alphas[4]) noexcept;                                       \
  void strided4_nofma(double* const dst[4], std::size_t len, const double* src,                    \
                      std::size_t src_len, std::size_t base, std::size_t stride,                   \
                      std::size_t n_elim, const double* const alphas[4]) noexcept;

namespace kernels_portable {
KELVO_DENSE_KERNEL_VARIANTS
}  // namespace kernels_portable

namespace kernels_avx2 {
KELVO_DENSE_KERNEL_VARIANTS
}  // namespace kernels_avx2

#undef KELVO_DENSE_KERNEL_VARIANTS

}  // namespace kelvo
