// The head rows of the two- and four-column strided kernels, shared by the portable and the AVX2
// bodies: front rows row0 … row0 + heads − 1, where destination j ≤ h holds front row row0 + h at
// index h − j. Scalar, one correctly rounded fma (or a rounded product and difference) per term.
//
// Everything here has internal linkage on purpose: each translation unit that includes it gets its
// own copy compiled with its own instruction set, so the linker can never hand a baseline caller a
// copy built for AVX2. The pivots run in the outer loop so that the head elements form independent
// chains and the few source values of one pivot column are read together.
#pragma once

#include <cstddef>

#include "dense/kernels/kernel_variants.hpp"

namespace kelvo {
namespace {

template <bool Fused, std::size_t Cols, typename Fma>
[[maybe_unused]] inline void strided_head_rows(double* const dst[], const double* src,
                                               std::size_t base, std::size_t stride,
                                               std::size_t n_elim, const double* const alphas[],
                                               Fma fma) {
  constexpr std::size_t kHeads = Cols - 1;
  double x[kHeads][kHeads];
  for (std::size_t h = 0; h < kHeads; ++h) {
    for (std::size_t j = 0; j <= h; ++j) x[h][j] = dst[j][h - j];
  }
  const double* s = src + base;
  for (std::size_t k = 0; k < n_elim; ++k, s += stride) {
    for (std::size_t j = 0; j < kHeads; ++j) {
      const double m = alphas[j][k];
      if (m == 0.0) continue;
      for (std::size_t h = j; h < kHeads; ++h) {
        if constexpr (Fused) {
          x[h][j] = fma(-m, s[h], x[h][j]);
        } else {
          x[h][j] = x[h][j] - s[h] * m;
        }
      }
    }
  }
  for (std::size_t h = 0; h < kHeads; ++h) {
    for (std::size_t j = 0; j <= h; ++j) dst[j][h - j] = x[h][j];
  }
}

// `Cols` destinations from front row row0 (dst[j] is len0 − j long): the head rows as scalars with
// `fma`, then the rows where every destination is present through `body`(dst, len, source,
// alphas) of the including unit.
template <bool Fused, std::size_t Cols, typename Fma, typename Body>
[[maybe_unused]] inline void strided_head_then_body(double* const dst[], std::size_t len0,
                                                    const StridedSource& g,
                                                    const double* const alphas[], Fma fma,
                                                    Body body) {
  constexpr std::size_t kHeads = Cols - 1;
  if constexpr (kHeads > 0) {
    strided_head_rows<Fused, Cols>(dst, g.src, g.base, g.stride, g.n_elim, alphas, fma);
  }
  double* body_dst[Cols];
  for (std::size_t j = 0; j < Cols; ++j) body_dst[j] = dst[j] + (kHeads - j);
  const StridedSource body_g{g.src, g.src_len, g.base + kHeads, g.stride, g.n_elim};
  body(body_dst, len0 - kHeads, body_g, alphas);
}

}  // namespace
}  // namespace kelvo
