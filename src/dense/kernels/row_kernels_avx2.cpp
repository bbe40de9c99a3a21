// AVX2 bodies of the row kernels: four entries per vector, the tail entry by entry, with the
// portable bodies' operations in the same order.
#include "dense/kernels/row_kernels_avx2.hpp"

#include <immintrin.h>

#include <cmath>

namespace kelvo::row_kernels_avx2 {

namespace {

template <bool Fused>
void single(double* v, const double* l0, std::size_t len, double d, double a0) {
  const __m256d vd = _mm256_set1_pd(d);
  const __m256d va0 = _mm256_set1_pd(a0);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const __m256d b0 = _mm256_mul_pd(_mm256_loadu_pd(l0 + i), vd);
    const __m256d x = _mm256_loadu_pd(v + i);
    if constexpr (Fused) {
      _mm256_storeu_pd(v + i, _mm256_fnmadd_pd(b0, va0, x));
    } else {
      _mm256_storeu_pd(v + i, _mm256_sub_pd(x, _mm256_mul_pd(b0, va0)));
    }
  }
  for (; i < len; ++i) {
    const double b0 = l0[i] * d;
    v[i] = Fused ? std::fma(-b0, a0, v[i]) : v[i] - b0 * a0;
  }
}

template <bool Fused>
void pair(double* v, const double* l0, const double* l1, std::size_t len, double d11, double d21,
          double d22, double a0, double a1) {
  const __m256d v11 = _mm256_set1_pd(d11);
  const __m256d v21 = _mm256_set1_pd(d21);
  const __m256d v22 = _mm256_set1_pd(d22);
  const __m256d va0 = _mm256_set1_pd(a0);
  const __m256d va1 = _mm256_set1_pd(a1);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const __m256d x1 = _mm256_loadu_pd(l0 + i);
    const __m256d x2 = _mm256_loadu_pd(l1 + i);
    const __m256d b0 = _mm256_add_pd(_mm256_mul_pd(v11, x1), _mm256_mul_pd(v21, x2));
    const __m256d b1 = _mm256_add_pd(_mm256_mul_pd(x1, v21), _mm256_mul_pd(x2, v22));
    const __m256d x = _mm256_loadu_pd(v + i);
    if constexpr (Fused) {
      _mm256_storeu_pd(v + i, _mm256_fnmadd_pd(b1, va1, _mm256_fnmadd_pd(b0, va0, x)));
    } else {
      _mm256_storeu_pd(
          v + i, _mm256_sub_pd(x, _mm256_add_pd(_mm256_mul_pd(b1, va1), _mm256_mul_pd(b0, va0))));
    }
  }
  for (; i < len; ++i) {
    const double b0 = d11 * l0[i] + d21 * l1[i];
    const double b1 = l0[i] * d21 + l1[i] * d22;
    v[i] = Fused ? std::fma(-b1, a1, std::fma(-b0, a0, v[i])) : v[i] - (b1 * a1 + b0 * a0);
  }
}

}  // namespace

void single_minus(double* v, const double* l0, std::size_t len, double d, double a0,
                  bool fused) noexcept {
  if (fused) {
    single<true>(v, l0, len, d, a0);
  } else {
    single<false>(v, l0, len, d, a0);
  }
}

void pair_minus(double* v, const double* l0, const double* l1, std::size_t len, double d11,
                double d21, double d22, double a0, double a1, bool fused) noexcept {
  if (fused) {
    pair<true>(v, l0, l1, len, d11, d21, d22, a0, a1);
  } else {
    pair<false>(v, l0, l1, len, d11, d21, d22, a0, a1);
  }
}

double abs_max(const double* x, std::size_t len, std::size_t* first) noexcept {
  // max(v, acc) yields acc when v is NaN, so NaN entries drop out as in a scalar `v > best`
  // scan; the maximum of a set does not depend on the order it is taken in.
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d m0 = _mm256_setzero_pd();
  __m256d m1 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    m0 = _mm256_max_pd(_mm256_and_pd(_mm256_loadu_pd(x + i), magnitude), m0);
    m1 = _mm256_max_pd(_mm256_and_pd(_mm256_loadu_pd(x + i + 4), magnitude), m1);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_max_pd(m0, m1));
  double best = 0.0;
  for (const double v : lanes) best = v > best ? v : best;
  for (; i < len; ++i) {
    const double v = std::fabs(x[i]);
    if (v > best) best = v;
  }
  // Finding where the maximum lies takes a second scan, which callers after the value alone skip.
  if (first == nullptr) {
    _mm256_zeroupper();
    return best;
  }
  *first = len;
  if (best != 0.0) {
    const __m256d target = _mm256_set1_pd(best);
    std::size_t at = len;
    i = 0;
    for (; i + 4 <= len && at == len; i += 4) {
      const __m256d v = _mm256_and_pd(_mm256_loadu_pd(x + i), magnitude);
      const int hits = _mm256_movemask_pd(_mm256_cmp_pd(v, target, _CMP_EQ_OQ));
      if (hits != 0) at = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
    for (; i < len && at == len; ++i) {
      if (std::fabs(x[i]) == best) at = i;
    }
    *first = at;
  }
  // The scalar code after the return pays no false dependency on the upper halves, whatever the
  // optimisation level (an unoptimised build inserts no vzeroupper of its own).
  _mm256_zeroupper();
  return best;
}

}  // namespace kelvo::row_kernels_avx2
