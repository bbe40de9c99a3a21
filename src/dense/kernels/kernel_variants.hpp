// The portable and AVX2 bodies of the update and strided panel kernels, behind the checked entry
// points of update_kernels.hpp and panel_kernels.hpp.
//
// Both sets take raw pointers and lengths and check nothing: the entry points have checked every
// length before they dispatch. This header declares plain non-inline functions and one aggregate
// only, so that no inline or template code compiled with AVX2 flags can be picked by the linker for
// baseline callers.
#pragma once

#include <cstddef>

namespace kelvo {

/// The panel of a strided body: front column k0 + k of `src` (`src_len` values, leading dimension
/// `stride`) holds pivot k; `base` = row0 + stride·k0 is the offset of front row row0 in the
/// panel's first column, so pivot k's source for front row row0 + i is src[base + stride·k + i].
struct StridedSource {
  const double* src;
  std::size_t src_len;
  std::size_t base;
  std::size_t stride;
  std::size_t n_elim;
};

// Strided bodies take `Cols` = 1, 2 or 4 destinations: dst[j] (with alphas[j]) is `len0` − j long
// and starts at front row row0 + j. They update the head rows (where not every destination is
// present yet) as scalars, then the body rows as vectors.
#define KELVO_DENSE_KERNEL_VARIANTS                                                            \
  void axpy_minus_fma(double* dst, const double* src, std::size_t len, double a) noexcept;     \
  void axpy_minus_nofma(double* dst, const double* src, std::size_t len, double a) noexcept;   \
  void axpy2_minus_fma(double* dst, const double* src0, const double* src1, std::size_t len,   \
                       double a0, double a1) noexcept;                                         \
  void axpy2_minus_nofma(double* dst, const double* src0, const double* src1, std::size_t len, \
                         double a0, double a1) noexcept;                                       \
  void strided1_fma(double* const dst[], std::size_t len0, const StridedSource& g,             \
                    const double* const alphas[]) noexcept;                                    \
  void strided1_nofma(double* const dst[], std::size_t len0, const StridedSource& g,           \
                      const double* const alphas[]) noexcept;                                  \
  void strided2_fma(double* const dst[], std::size_t len0, const StridedSource& g,             \
                    const double* const alphas[]) noexcept;                                    \
  void strided2_nofma(double* const dst[], std::size_t len0, const StridedSource& g,           \
                      const double* const alphas[]) noexcept;                                  \
  void strided4_fma(double* const dst[], std::size_t len0, const StridedSource& g,             \
                    const double* const alphas[]) noexcept;                                    \
  void strided4_nofma(double* const dst[], std::size_t len0, const StridedSource& g,           \
                      const double* const alphas[]) noexcept;

namespace kernels_portable {
KELVO_DENSE_KERNEL_VARIANTS
}  // namespace kernels_portable

namespace kernels_avx2 {
KELVO_DENSE_KERNEL_VARIANTS
}  // namespace kernels_avx2

#undef KELVO_DENSE_KERNEL_VARIANTS

// Defines the exported bodies in a variant unit from its own templates axpy_minus<Fused>,
// axpy2_minus<Fused> and strided_columns<Fused, Cols, RowGroup> (RowGroup: rows, or vectors, per
// pass).
#define KELVO_DEFINE_DENSE_KERNEL_BODIES                                                       \
  void axpy_minus_fma(double* dst, const double* src, std::size_t len, double a) noexcept {    \
    axpy_minus<true>(dst, src, len, a);                                                        \
  }                                                                                            \
  void axpy_minus_nofma(double* dst, const double* src, std::size_t len, double a) noexcept {  \
    axpy_minus<false>(dst, src, len, a);                                                       \
  }                                                                                            \
  void axpy2_minus_fma(double* dst, const double* src0, const double* src1, std::size_t len,   \
                       double a0, double a1) noexcept {                                        \
    axpy2_minus<true>(dst, src0, src1, len, a0, a1);                                           \
  }                                                                                            \
  void axpy2_minus_nofma(double* dst, const double* src0, const double* src1, std::size_t len, \
                         double a0, double a1) noexcept {                                      \
    axpy2_minus<false>(dst, src0, src1, len, a0, a1);                                          \
  }                                                                                            \
  void strided1_fma(double* const dst[], std::size_t len0, const StridedSource& g,             \
                    const double* const alphas[]) noexcept {                                   \
    strided_columns<true, 1, 4>(dst, len0, g, alphas);                                         \
  }                                                                                            \
  void strided1_nofma(double* const dst[], std::size_t len0, const StridedSource& g,           \
                      const double* const alphas[]) noexcept {                                 \
    strided_columns<false, 1, 4>(dst, len0, g, alphas);                                        \
  }                                                                                            \
  void strided2_fma(double* const dst[], std::size_t len0, const StridedSource& g,             \
                    const double* const alphas[]) noexcept {                                   \
    strided_columns<true, 2, 4>(dst, len0, g, alphas);                                         \
  }                                                                                            \
  void strided2_nofma(double* const dst[], std::size_t len0, const StridedSource& g,           \
                      const double* const alphas[]) noexcept {                                 \
    strided_columns<false, 2, 4>(dst, len0, g, alphas);                                        \
  }                                                                                            \
  void strided4_fma(double* const dst[], std::size_t len0, const StridedSource& g,             \
                    const double* const alphas[]) noexcept {                                   \
    strided_columns<true, 4, 2>(dst, len0, g, alphas);                                         \
  }                                                                                            \
  void strided4_nofma(double* const dst[], std::size_t len0, const StridedSource& g,           \
                      const double* const alphas[]) noexcept {                                 \
    strided_columns<false, 4, 2>(dst, len0, g, alphas);                                        \
  }

}  // namespace kelvo
