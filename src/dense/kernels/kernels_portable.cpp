// The portable bodies of the update and strided panel kernels, for processors without AVX2.
//
// Every destination element goes through the same operations in the same order as in the AVX2
// bodies, so both give the same bits: the grouping of rows below only keeps values in registers
// while the pivots run, it changes no rounding. The fused family calls std::fma, which is
// correctly rounded whether the library routine uses an instruction or software.
#include <cmath>
#include <cstddef>

#include "dense/kernels/kernel_variants.hpp"
#include "dense/kernels/strided_head_rows.hpp"

namespace kelvo::kernels_portable {
namespace {

// x − m·s, as one fused operation or as a rounded product and a rounded difference.
template <bool Fused>
inline double minus_term(double x, double m, double s) {
  if constexpr (Fused) {
    return std::fma(-m, s, x);
  } else {
    return x - s * m;
  }
}

template <bool Fused>
void axpy_minus(double* dst, const double* src, std::size_t len, double a) {
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    dst[i] = minus_term<Fused>(dst[i], a, src[i]);
    dst[i + 1] = minus_term<Fused>(dst[i + 1], a, src[i + 1]);
    dst[i + 2] = minus_term<Fused>(dst[i + 2], a, src[i + 2]);
    dst[i + 3] = minus_term<Fused>(dst[i + 3], a, src[i + 3]);
  }
  for (; i < len; ++i) dst[i] = minus_term<Fused>(dst[i], a, src[i]);
}

// One element of the 2×2 update: fma(−a1, s1, fma(−a0, s0, d)), or d − (a0·s0 + a1·s1).
template <bool Fused>
inline double minus_two_terms(double d, double a0, double s0, double a1, double s1) {
  if constexpr (Fused) {
    return std::fma(-a1, s1, std::fma(-a0, s0, d));
  } else {
    return d - (a0 * s0 + a1 * s1);
  }
}

template <bool Fused>
void axpy2_minus(double* dst, const double* s0, const double* s1, std::size_t len, double a0,
                 double a1) {
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    for (std::size_t j = i; j < i + 4; ++j)
      dst[j] = minus_two_terms<Fused>(dst[j], a0, s0[j], a1, s1[j]);
  }
  for (; i < len; ++i) dst[i] = minus_two_terms<Fused>(dst[i], a0, s0[i], a1, s1[i]);
}

// Rows [i, i + Rows) of `Cols` destinations that share one source row per body row; a pivot
// whose multipliers are all zero is skipped, otherwise each destination takes it when its own
// multiplier is non-zero.
template <bool Fused, std::size_t Cols, std::size_t Rows>
void strided_group_rows(double* const dst[], std::size_t i, const StridedSource& g,
                        const double* const alphas[]) {
  double x[Cols][Rows];
  for (std::size_t c = 0; c < Cols; ++c) {
    for (std::size_t r = 0; r < Rows; ++r) x[c][r] = dst[c][i + r];
  }
  for (std::size_t k = 0; k < g.n_elim; ++k) {
    double m[Cols];
    bool any = false;
    for (std::size_t c = 0; c < Cols; ++c) {
      m[c] = alphas[c][k];
      any = any || m[c] != 0.0;
    }
    if (!any) continue;
    const double* s = g.src + g.base + g.stride * k + i;
    for (std::size_t c = 0; c < Cols; ++c) {
      if (m[c] == 0.0) continue;
      for (std::size_t r = 0; r < Rows; ++r) x[c][r] = minus_term<Fused>(x[c][r], m[c], s[r]);
    }
  }
  for (std::size_t c = 0; c < Cols; ++c) {
    for (std::size_t r = 0; r < Rows; ++r) dst[c][i + r] = x[c][r];
  }
}

// `len` body rows: `Group` rows of each destination per pass, then single rows.
template <bool Fused, std::size_t Cols, std::size_t Group>
void strided_group(double* const dst[], std::size_t len, const StridedSource& g,
                   const double* const alphas[]) {
  std::size_t i = 0;
  for (; i + Group <= len; i += Group) strided_group_rows<Fused, Cols, Group>(dst, i, g, alphas);
  for (; i < len; ++i) strided_group_rows<Fused, Cols, 1>(dst, i, g, alphas);
}

// `Cols` destinations from front row row0: the head rows as scalars, then the body rows.
template <bool Fused, std::size_t Cols, std::size_t Group>
void strided_columns(double* const dst[], std::size_t len0, const StridedSource& g,
                     const double* const alphas[]) {
  strided_head_then_body<Fused, Cols>(
      dst, len0, g, alphas, [](double a, double b, double c) { return std::fma(a, b, c); },
      strided_group<Fused, Cols, Group>);
}

}  // namespace

KELVO_DEFINE_DENSE_KERNEL_BODIES

}  // namespace kelvo::kernels_portable
