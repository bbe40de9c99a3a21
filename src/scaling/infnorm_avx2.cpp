// The four-wide row-maximum update of the dense inf-norm equilibration (AVX2 translation unit).
//
// Each lane computes h = |s·a·t| with the same two roundings as the portable loop and merges it
// with maxpd(h, r), which keeps r when h is NaN exactly like the portable `if (h > r)`; so both
// loops give the same bits. The last one to three elements are loaded with the lanes beyond the
// slice masked off (read as zero, never touched in memory) and only the slice's lanes are stored.
#include <immintrin.h>

#include "base/require.hpp"
#include "scaling/infnorm.hpp"

namespace kelvo {

namespace {

/// Lane masks for a tail of 1, 2 or 3 doubles: the sign bit selects a lane.
__m256i tail_mask(std::size_t t) {
  const long long on = -1;
  return _mm256_setr_epi64x(on, t > 1 ? on : 0, t > 2 ? on : 0, 0);
}

}  // namespace

double row_max_scaled_avx2(std::span<const double> s, std::span<const double> a,
                           std::span<double> r, double t) {
  KELVO_REQUIRE(a.size() == s.size() && r.size() == s.size(),
                "row_max_scaled_avx2: slice length mismatch");
  const std::size_t m = s.size();
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d tv = _mm256_set1_pd(t);
  __m256d best = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d prod = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(s.data() + i),
                                                     _mm256_loadu_pd(a.data() + i)),
                                       tv);
    const __m256d h = _mm256_andnot_pd(sign, prod);
    _mm256_storeu_pd(r.data() + i, _mm256_max_pd(h, _mm256_loadu_pd(r.data() + i)));
    best = _mm256_max_pd(h, best);
  }
  if (i < m) {
    const __m256i mask = tail_mask(m - i);
    const __m256d prod = _mm256_mul_pd(_mm256_mul_pd(_mm256_maskload_pd(s.data() + i, mask),
                                                     _mm256_maskload_pd(a.data() + i, mask)),
                                       tv);
    const __m256d h = _mm256_andnot_pd(sign, prod);
    _mm256_maskstore_pd(r.data() + i, mask, _mm256_max_pd(h, _mm256_maskload_pd(r.data() + i, mask)));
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
