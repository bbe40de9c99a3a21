// The four-wide row-maximum update of the dense inf-norm equilibration (AVX2 translation unit).
//
// Each lane computes h = |s·a·t| with the same two roundings as the portable loop and merges it
// with maxpd(h, r), which keeps r when h is NaN exactly like the portable `if (h > r)`; so both
// loops give the same bits. The last one to three elements go through the partial loads and
// stores of the tail table: lanes beyond the slice read as zero and are never stored.
//
// This unit takes raw pointers and includes nothing that defines shared inline code (no spans, no
// precondition stop): an inline function instantiated here would be compiled with the AVX2 flags
// and the linker could keep that copy for baseline callers too. The checked entry point lives in
// infnorm.cpp.
#include <immintrin.h>

#include <cstddef>

#include "processor/tail_table.hpp"

namespace kelvo {

double row_max_scaled_avx2_kernel(const double* s_ptr, const double* a_ptr, double* r_ptr,
                                  std::size_t m, double t) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d tv = _mm256_set1_pd(t);
  __m256d best = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d prod =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(s_ptr + i), _mm256_loadu_pd(a_ptr + i)), tv);
    const __m256d h = _mm256_andnot_pd(sign, prod);
    _mm256_storeu_pd(r_ptr + i, _mm256_max_pd(h, _mm256_loadu_pd(r_ptr + i)));
    best = _mm256_max_pd(h, best);
  }
  if (i < m) {
    const TailLoadStore& tail = tail_entry(m - i);
    const __m256d prod =
        _mm256_mul_pd(_mm256_mul_pd(tail.load(s_ptr + i), tail.load(a_ptr + i)), tv);
    // Lanes beyond the tail hold |0·0·t| = 0, which cannot raise the running maximum.
    const __m256d h = _mm256_andnot_pd(sign, prod);
    tail.store(r_ptr + i, _mm256_max_pd(h, tail.load(r_ptr + i)));
    best = _mm256_max_pd(h, best);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, best);
  double c = 0.0;
  for (double x : lanes) {
    if (x > c) c = x;
  }
  return c;
}

}  // namespace kelvo
